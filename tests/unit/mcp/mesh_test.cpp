// Publication and the gateway on real loopback nodes: provider P, consumer C and an
// equivalent provider E.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "core/rt/time.h"
#include "mcp/codes.h"
#include "mcp/gateway.h"
#include "mcp/publish.h"
#include "mesh/capability/filter.h"
#include "sdk/delegation/delegation_chain.h"
#include "unit/sdk/mesh_fixture.h"

namespace vyx::mcp {
namespace {

using sdk::testing::eventually;
namespace id = mesh::identity;

// Echoes its arguments; "fail" answers a tool-level error; "hang" never answers.
class EchoInvoker : public ToolInvoker {
 public:
  std::atomic<int> calls{0};
  rt::awaitable<std::expected<CallToolResult, McpError>> call_tool(std::string name, boost::json::value args) override {
    ++calls;
    if (name == "fail") co_return CallToolResult::text_error("boom");
    if (name == "hang") {
      auto waiting = rt::sleep(std::chrono::hours(1));
      co_await std::move(waiting);
    }
    co_return CallToolResult::text_ok(name + ":" + boost::json::serialize(args));
  }
};

spec::Tool tool(std::string name, std::string schema = "{}") {
  auto t = spec::parse_tool(R"({"name":)" + boost::json::serialize(boost::json::value(name)) + R"(,"inputSchema":)" +
                            schema + "}");
  EXPECT_TRUE(t);
  return *t;
}

class McpMesh : public sdk::testing::MeshTest {
 protected:
  std::shared_ptr<EchoInvoker> invoker = std::make_shared<EchoInvoker>();

  // Nodes whose announcements go out at once: publication re-announces on every change.
  std::shared_ptr<mesh::node::MeshNode> node() {
    auto config = mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{1, 2, 3});
    config.heartbeat_interval = std::chrono::seconds(60);
    config.session_timeout = std::chrono::seconds(120);
    config.permissive_channels = true;
    config.capability_announce_min_interval = std::chrono::milliseconds(0);
    auto made = rt::block_on(runtime, mesh::node::MeshNode::create(id::EntityKeypair::generate(), std::move(config)));
    EXPECT_TRUE(made.has_value());
    nodes.push_back(*made);
    return *made;
  }
  // Consumer first, provider second, connected and started.
  std::pair<std::shared_ptr<mesh::node::MeshNode>, std::shared_ptr<mesh::node::MeshNode>> two() {
    auto c = node(), p = node();
    connect(*p, *c);
    start(*c);
    start(*p);
    return {c, p};
  }

  std::shared_ptr<const sdk::Veva> handle(const std::shared_ptr<mesh::node::MeshNode>& node) {
    return std::make_shared<const sdk::Veva>(veva(node));
  }

  std::expected<std::unique_ptr<LocalPublicationHandle>, WrapError> publish(
      const std::shared_ptr<mesh::node::MeshNode>& node, std::vector<spec::Tool> tools, WrapConfig config,
      LoweringContext ctx = {}) {
    ServerPublisher publisher(handle(node), PublisherShared::for_node(node));
    return run(publisher.publish_tools(std::move(tools), std::move(ctx), std::move(config), invoker));
  }

  static WrapConfig open_config() {
    WrapConfig c;
    c.allow_any_caller = true;
    return c;
  }

  // Waits until `viewer` has folded `provider`'s announcement carrying `tag`.
  static bool sees(const mesh::node::MeshNode& viewer, std::uint64_t provider, std::string_view tag) {
    mesh::capability::CapabilityFilter f;
    f.require_tags.emplace_back(tag);
    return eventually([&] {
      auto nodes = viewer.find_nodes(f);
      return std::find(nodes.begin(), nodes.end(), provider) != nodes.end();
    });
  }
};

TEST_F(McpMesh, PublishSearchDescribeInvoke) {
  auto c = node(), p = node(), outsider = node();
  connect(*p, *c);
  connect(*p, *outsider);
  start(*c);
  start(*p);
  start(*outsider);
  WrapConfig config;
  config.owner_scope = {c->identity_origin_hash()};
  auto pub = publish(p, {tool("echo", R"({"type":"object","required":["x"]})"), tool("  "), tool("Get Weather")}, config);
  ASSERT_TRUE(pub) << pub.error().message();
  EXPECT_EQ((*pub)->tools(), (std::vector<std::string>{"echo", "get_weather_13e290"}));
  EXPECT_EQ((*pub)->skipped_tools(), std::vector<std::string>{"  "});
  ASSERT_TRUE(sees(*c, p->node_id(), "echo"));

  auto gw = MeshGateway::create(handle(c), {});
  auto found = run(gw->search("WEATHER"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].cap_id.display(), std::to_string(p->node_id()) + "/get_weather_13e290");
  EXPECT_EQ((*found)[0].providers, std::vector<std::uint64_t>{p->node_id()});
  EXPECT_EQ(run(gw->search(""))->size(), 2u);
  // Only a gateway that fails over to equivalent providers keeps the fingerprints it read.
  EXPECT_FALSE(gw->known_fingerprint("echo", p->node_id()));

  const std::string provider = std::to_string(p->node_id());
  auto detail = run(gw->describe(CapabilityId(provider, "echo")));
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(boost::json::serialize(detail->input_schema), R"({"required":["x"],"type":"object"})");
  EXPECT_EQ(run(gw->describe(CapabilityId(provider, "nope"))).error().message(),
            "no capability found for `" + provider + "/nope`");
  EXPECT_EQ(run(gw->describe(CapabilityId("abc", "tool"))).error().message(),
            "no capability found for `provider `abc` is not a node id`");

  auto result = run(gw->invoke(CapabilityId(provider, "echo"), boost::json::parse(R"({"x":1})"), std::nullopt, false));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text(), R"(echo:{"x":1})");

  // A caller outside the owner scope sees no part of the catalog.
  ASSERT_TRUE(sees(*outsider, p->node_id(), "echo"));
  auto og = MeshGateway::create(handle(outsider), {});
  auto denied = run(og->describe(CapabilityId(provider, "echo")));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, GatewayError::Kind::Denied);
  EXPECT_EQ(denied.error().message(), "caller root identity does not match owner scope");
  auto refused = run(og->invoke(CapabilityId(provider, "echo"), boost::json::object(), std::nullopt, false));
  EXPECT_EQ(refused.error().kind, GatewayError::Kind::Denied);
}

// Caller - relay - provider. The relayed announcement puts the far provider in the caller's
// index, but every call needs a session with its target, and the gateway cannot make one (it
// would need the provider's static key): until the host has one, the provider is left out of
// the search like any provider that cannot be asked. A routed session through the relay is
// enough for the search to list the far tool and for the invoke to reach it.
TEST_F(McpMesh, AFarProviderIsSearchedAndInvokedOverARoutedSession) {
  auto c = node(), r = node(), p = node();
  connect(*r, *c);
  connect(*p, *r);
  start(*c);
  start(*r);
  start(*p);
  auto pub = publish(p, {tool("far_echo")}, open_config());
  ASSERT_TRUE(pub) << pub.error().message();
  ASSERT_TRUE(sees(*c, p->node_id(), "far_echo"));
  auto gw = MeshGateway::create(handle(c), {});
  EXPECT_TRUE(run(gw->search("far"))->empty());
  const CapabilityId far(std::to_string(p->node_id()), "far_echo");
  auto unreachable = run(gw->invoke(far, boost::json::object(), std::nullopt, false));
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, GatewayError::Kind::Transport);

  auto routed = rt::block_on(runtime, c->connect_via(r->local_address(), p->keys().static_keypair.public_key, p->node_id()));
  ASSERT_TRUE(routed) << mesh::node::message(routed.error());
  auto found = run(gw->search("far"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].cap_id.display(), far.display());
  EXPECT_EQ((*found)[0].providers, std::vector<std::uint64_t>{p->node_id()});
  auto result = run(gw->invoke(far, boost::json::parse(R"({"n":7})"), std::nullopt, false));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->text(), R"(far_echo:{"n":7})");
}

TEST_F(McpMesh, PublicationsShareTheNodesDescribeServiceAndAnnouncement) {
  auto [c, p] = two();
  auto first = publish(p, {tool("alpha")}, open_config());
  ASSERT_TRUE(first) << first.error().message();
  // A second publication on the same node: the describe service is already there and the
  // announcement keeps the first publication's tools.
  auto second = publish(p, {tool("beta")}, open_config());
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(sees(*c, p->node_id(), "alpha"));
  ASSERT_TRUE(sees(*c, p->node_id(), "beta"));
  auto gw = MeshGateway::create(handle(c), {});
  auto ids = [&] {
    std::vector<std::string> out;
    auto tools = run(gw->fetch_catalog(p->node_id(), std::nullopt));
    if (tools) {
      for (const auto& t : *tools) out.push_back(t.tool_id);
    }
    return out;
  };
  EXPECT_EQ(ids(), (std::vector<std::string>{"alpha", "beta"}));

  auto shared = PublisherShared::for_node(p);
  EXPECT_EQ(shared->contribution_count(), 2u);
  ASSERT_TRUE(run(LocalPublicationHandle::withdraw(std::move(*first))));
  EXPECT_TRUE(shared->describe_served());
  EXPECT_EQ(ids(), std::vector<std::string>{"beta"});
  ASSERT_TRUE(run(LocalPublicationHandle::withdraw(std::move(*second))));
  EXPECT_FALSE(shared->describe_served());
}

TEST_F(McpMesh, FailedRegistrationRollsBack) {
  auto [c, p] = two();
  (void)c;
  // Something else already serves the third tool's id.
  auto taken = rt::block_on(runtime, [](std::shared_ptr<mesh::node::MeshNode> n) -> rt::awaitable<mesh::node::rpc_server::ServeResult> {
    co_return mesh::node::MeshNode::serve_rpc_unary_impl(
        n, "c", std::make_shared<DescribeHandler>(std::make_shared<CatalogCell>()),
        mesh::node::rpc_server::ServeAccess::make_public());
  }(p));
  ASSERT_TRUE(taken);
  auto keep = publish(p, {tool("kept")}, open_config());
  ASSERT_TRUE(keep);
  auto failed = publish(p, {tool("a"), tool("b"), tool("c")}, open_config());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "serving tool \"c\" failed: already serving service `c` on this node");
  auto shared = PublisherShared::for_node(p);
  EXPECT_EQ(shared->contribution_count(), 1u);
  // "a" and "b" were released: the names can be served again.
  auto again = publish(p, {tool("a"), tool("b")}, open_config());
  EXPECT_TRUE(again) << again.error().message();

  WrapError cause{WrapError::Kind::Serve, "x", "t"};
  const auto both = rollback_result(cause, std::unexpected(WrapError{WrapError::Kind::Announce, "down"}));
  EXPECT_EQ(both.message(), "serving tool \"t\" failed: x; ALSO failed to roll back the announcement (the mesh may "
                            "still advertise stale tools): capability announce failed: down");
}

TEST_F(McpMesh, PricingChecksLeaveNoTrace) {
  auto p = node();
  start(*p);
  struct Case {
    std::map<std::string, std::string> ctx_pricing, cfg_pricing;
    bool gate;
    std::string message;
  } cases[] = {
      {{{"a", "X"}}, {{"a", "Y"}}, true,
       "pricing maps disagree between LoweringContext.pricing and WrapConfig.pricing \xE2\x80\x94 supply one source of "
       "truth (or identical maps)"},
      {{{"b", "X"}}, {{"a", "X"}}, true, ""},
      {{}, {{"a", "X"}}, false,
       "config prices 1 tool(s) but has no payment_admission gate \xE2\x80\x94 a priced tool cannot serve without "
       "payment verification"},
      {{}, {{"get_weather_13e290", "X"}}, true,
       "pricing keys matched no discovered tool: [\"get_weather_13e290\"] \xE2\x80\x94 price a tool by its wrapped name "
       "(not its sanitized channel id), and check for typos/renames"},
  };
  class NoAdmission : public PaymentAdmission {
    rt::awaitable<std::expected<void, PaymentRefusal>> redeem(std::string, std::string, std::optional<Bytes>) override {
      co_return std::unexpected(PaymentRefusal{"no", FailureSchematic::missing_quote("a")});
    }
  };
  for (const auto& c : cases) {
    WrapConfig config = open_config();
    config.pricing = c.cfg_pricing;
    if (c.gate) config.payment_admission = std::make_shared<NoAdmission>();
    LoweringContext ctx;
    ctx.pricing = c.ctx_pricing;
    auto r = publish(p, {tool("a"), tool("Get Weather")}, config, ctx);
    ASSERT_FALSE(r);
    if (!c.message.empty()) {
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      EXPECT_EQ(r.error().kind, WrapError::Kind::PricingConflict);
    }
  }
  EXPECT_EQ(PublisherShared::for_node(p)->contribution_count(), 0u);
  EXPECT_FALSE(PublisherShared::for_node(p)->describe_served());
}

// A describe record longer than a describe reply can carry (the codec's body limit less the
// reply's frame): the tool could be announced and served but never described, so never called
// through a gateway. Publishing it refuses the whole call; a record of exactly the limit is
// served, described and found by search.
TEST_F(McpMesh, ARecordPastTheReplyLimitIsRefusedWhole) {
  auto [c, p] = two();
  auto wide = [](std::size_t padding) {
    return tool("edge", R"({"type":"object","description":")" + std::string(padding, 's') + R"("})");
  };
  auto record_size = [](const spec::Tool& t) {
    auto info = to_bridged_tool_info(lower_tool(t, {}));
    EXPECT_TRUE(info);
    std::string out;
    append_describe_record(out, *info);
    return out.size();
  };
  const std::size_t at_limit = kMaxDescribeRecord - record_size(wide(0));
  ASSERT_EQ(record_size(wide(at_limit)), kMaxDescribeRecord);

  auto refused = publish(p, {tool("small"), wide(at_limit + 1)}, open_config());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, WrapError::Kind::RecordTooLarge);
  EXPECT_EQ(refused.error().message(),
            "tool \"edge\" (id \"edge\"): its describe record is 4194293 bytes, past the 4194292 a describe reply "
            "can carry (a reply body stops at 4194304 bytes); nothing was published");
  auto shared = PublisherShared::for_node(p);
  EXPECT_EQ(shared->contribution_count(), 0u);
  EXPECT_FALSE(shared->describe_served());
  EXPECT_TRUE(p->list_tools().empty());

  // One byte less: published, and the whole catalogue (past the body limit with "small") is
  // gathered tool by tool.
  auto pub = publish(p, {tool("small"), wide(at_limit)}, open_config());
  ASSERT_TRUE(pub) << pub.error().message();
  ASSERT_TRUE(sees(*c, p->node_id(), "edge"));
  auto gw = MeshGateway::create(handle(c), {});
  const std::string provider = std::to_string(p->node_id());
  auto detail = run(gw->describe(CapabilityId(provider, "edge")));
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->input_schema.at("description").as_string().size(), at_limit);
  auto found = run(gw->search(""));
  ASSERT_TRUE(found) << found.error().message();
  std::vector<std::string> names;
  for (const auto& row : *found) names.push_back(row.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"edge", "small"}));

  // A provider whose catalogue still holds such a record (written by a node that took it): the
  // record is left out of a search, and its describe is the provider's error.
  auto snapshot = std::make_shared<std::vector<CatalogPart>>(*shared->catalog()->load());
  for (auto& part : *snapshot) {
    for (auto& t : part.tools) {
      if (t.tool_id == "edge") t.input_schema.as_object()["description"] = std::string(at_limit + 1, 's');
    }
  }
  shared->catalog()->store(std::move(snapshot));
  auto gw2 = MeshGateway::create(handle(c), {});
  found = run(gw2->search(""));
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].name, "small");
  auto gone = run(gw2->describe(CapabilityId(provider, "edge")));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("describe on node " + provider + ": response length "))
      << gone.error().message();
}

TEST_F(McpMesh, RefusalsAndToolErrorsComeBackMapped) {
  auto [c, p] = two();
  // A priced tool without a payment gate cannot be published; a gate that refuses answers
  // every call with its record.
  class Refusing : public PaymentAdmission {
    rt::awaitable<std::expected<void, PaymentRefusal>> redeem(std::string t, std::string, std::optional<Bytes>) override {
      auto s = FailureSchematic::missing_quote(t);
      s.reason = "quote_unpaid";
      co_return std::unexpected(PaymentRefusal{"quote is not paid", s});
    }
  };
  WrapConfig config = open_config();
  config.pricing = {{"paid", R"({"price":"1"})"}};
  config.payment_admission = std::make_shared<Refusing>();
  auto pub = publish(p, {tool("paid"), tool("fail")}, config);
  ASSERT_TRUE(pub) << pub.error().message();
  ASSERT_TRUE(sees(*c, p->node_id(), "fail"));
  auto gw = MeshGateway::create(handle(c), {});
  const std::string provider = std::to_string(p->node_id());

  auto detail = run(gw->describe(CapabilityId(provider, "paid")));
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->pricing_terms, R"({"price":"1"})");
  auto unpaid = run(gw->invoke(CapabilityId(provider, "paid"), boost::json::object(), std::nullopt, true));
  ASSERT_FALSE(unpaid);
  EXPECT_EQ(unpaid.error().message(), "paid tool invoked without a payment quote header");
  ASSERT_TRUE(unpaid.error().schematic);
  EXPECT_EQ(unpaid.error().schematic->reason, "missing_quote");
  auto refused = run(gw->invoke(CapabilityId(provider, "paid"), boost::json::object(), PaymentProof{"q", {}}, true));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "quote is not paid");
  EXPECT_EQ(refused.error().schematic->reason, "quote_unpaid");
  EXPECT_EQ(refused.error().status_word(), "denied");

  auto tool_error = run(gw->invoke(CapabilityId(provider, "fail"), boost::json::object(), std::nullopt, false));
  ASSERT_TRUE(tool_error);
  EXPECT_TRUE(tool_error->is_error);
  EXPECT_EQ(tool_error->text(), "boom");
  // A status the adapter does not define is a tool-level error naming it.
  class Odd : public mesh::rpc::RpcHandler {
    rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext) override {
      co_return std::unexpected(mesh::rpc::RpcHandlerError::application(0x9000, "m"));
    }
  };
  auto odd = rt::block_on(runtime, [](std::shared_ptr<mesh::node::MeshNode> n) -> rt::awaitable<mesh::node::rpc_server::ServeResult> {
    co_return mesh::node::MeshNode::serve_rpc_unary_impl(n, "odd", std::make_shared<Odd>(),
                                                         mesh::node::rpc_server::ServeAccess::make_public());
  }(p));
  ASSERT_TRUE(odd);
  auto unknown = run(gw->invoke(CapabilityId(provider, "odd"), boost::json::object(), std::nullopt, false));
  ASSERT_TRUE(unknown) << unknown.error().message();
  EXPECT_TRUE(unknown->is_error);
  EXPECT_EQ(unknown->text(), "provider error 0x9000: m");

  auto bad_args = run(gw->invoke(CapabilityId(provider, "fail"), boost::json::array(), std::nullopt, false));
  ASSERT_TRUE(bad_args);
  EXPECT_TRUE(bad_args->is_error);
  EXPECT_EQ(bad_args->text(), "tool arguments must be a JSON object");
}

TEST_F(McpMesh, DelegatedCallerIsAdmittedAndRevocationEndsIt) {
  auto [c, p] = two();
  auto root_keys = std::make_shared<const id::EntityKeypair>(id::EntityKeypair::generate());
  auto root = sdk::Identity::from_keypair(root_keys);
  auto device = id::EntityKeypair::generate();
  auto chain = sdk::DelegationChain::derive_device(root, device.entity_id(), std::chrono::hours(1), 1);
  ASSERT_TRUE(chain);
  DelegationGateConfig gcfg;
  gcfg.root = root_keys->entity_id();
  auto registry = gcfg.registry;
  WrapConfig config;  // owner scope empty: only delegations get in
  config.delegation_gate = std::make_shared<DelegationGate>(gcfg);
  auto pub = publish(p, {tool("echo")}, config);
  ASSERT_TRUE(pub);
  ASSERT_TRUE(sees(*c, p->node_id(), "echo"));
  const CapabilityId cap(std::to_string(p->node_id()), "echo");

  auto plain = MeshGateway::create(handle(c), {});
  EXPECT_EQ(run(plain->invoke(cap, boost::json::object(), std::nullopt, false)).error().message(),
            "caller root identity does not match owner scope");
  MeshGateway::Options opts;
  opts.delegation_signer = *DelegationSigner::create(chain->chain().to_bytes(), device);
  auto gw = MeshGateway::create(handle(c), opts);
  auto ok = run(gw->invoke(cap, boost::json::parse(R"({"k":"v"})"), std::nullopt, false));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->text(), R"(echo:{"k":"v"})");
  registry->revoke_below(device.entity_id(), 1);
  EXPECT_EQ(run(gw->invoke(cap, boost::json::object(), std::nullopt, false)).error().message(),
            "delegation chain does not verify: Revoked");
}

TEST_F(McpMesh, RetryCountsFollowThePredicate) {
  auto [c, p] = two();
  auto pub = publish(p, {tool("hang")}, open_config());
  ASSERT_TRUE(pub);
  ASSERT_TRUE(sees(*c, p->node_id(), "hang"));
  MeshGateway::Options opts;
  opts.call_timeout = std::chrono::milliseconds(150);
  auto gw = MeshGateway::create(handle(c), opts);
  const CapabilityId cap(std::to_string(p->node_id()), "hang");

  const auto before = gw->attempts();
  const auto started = std::chrono::steady_clock::now();
  auto retried = run(gw->invoke(cap, boost::json::object(), std::nullopt, false));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(gw->attempts() - before, 4u);
  EXPECT_GE(took, std::chrono::milliseconds(4 * 150 + 3 * 120));
  ASSERT_FALSE(retried);
  EXPECT_EQ(retried.error().message(), "transport error: all providers for `" + cap.display() +
                                           "` are unreachable (primary: timeout after 150ms)");

  const auto mid = gw->attempts();
  auto once = run(gw->invoke(cap, boost::json::object(), std::nullopt, true));
  EXPECT_EQ(gw->attempts() - mid, 1u);
  EXPECT_FALSE(once);

  // A node this one has no route to: retried even for send-once calls.
  const auto last = gw->attempts();
  auto missing = run(gw->invoke(CapabilityId("12345", "absent"), boost::json::object(), std::nullopt, true));
  EXPECT_EQ(gw->attempts() - last, 4u) << missing.error().message();
  EXPECT_EQ(missing.error().kind, GatewayError::Kind::Transport) << missing.error().message();
}

// A long-lived gateway gives, query after query and as catalogues and providers change, what a
// gateway built just then gives: what one search read or merged never shows in the next one's
// result where its input differs.
TEST_F(McpMesh, SearchesAgreeWithAFreshGatewayAsQueriesAndCatalogsChange) {
  auto c = node(), p = node(), q = node();
  connect(*p, *c);
  connect(*q, *c);
  start(*c);
  start(*p);
  start(*q);
  auto described = [](std::string name, std::string description) {
    auto t = tool(std::move(name));
    t.description = std::move(description);
    return t;
  };
  LoweringContext equivalent;
  equivalent.substitutability = Substitutability::ProviderEquivalent;
  equivalent.credential_status = CredentialStatus::None;
  auto on_p = publish(p, {described("echo", "Repeats ÉTÉ"), tool("Get Weather"), described("zeta", "last")},
                      open_config(), equivalent);
  auto on_q = publish(q, {described("echo", "repeats été"), described("alpha", "first")}, open_config(), equivalent);
  ASSERT_TRUE(on_p && on_q);
  ASSERT_TRUE(sees(*c, p->node_id(), "zeta") && sees(*c, q->node_id(), "alpha"));

  auto listed = [](const std::expected<std::vector<CapabilitySummary>, GatewayError>& found) {
    std::vector<std::string> out;
    if (!found) return std::vector<std::string>{"error: " + found.error().message()};
    for (const auto& s : *found) {
      std::string row = s.cap_id.display() + "|" + s.name + "|" + s.description.value_or("-") + "|" + s.compat_tier +
                        "|" + s.credential_status + "|";
      for (auto n : s.providers) row += std::to_string(n) + ",";
      out.push_back(std::move(row));
    }
    return out;
  };
  // Each query twice over, the first one the last one too: a search that follows a change
  // asks what the one before it asked.
  const std::vector<std::string> queries = {"", "ECHO", "été", "weather", "first", "nothing is called this", "e", ""};
  for (const bool grouped : {false, true}) {
    SCOPED_TRACE(grouped ? "equivalence grouping" : "per provider");
    MeshGateway::Options options;
    options.equivalence_failover = grouped;
    auto kept = MeshGateway::create(handle(c), options);
    auto fresh = [&](const std::string& query) {
      return listed(run(MeshGateway::create(handle(c), options)->search(query)));
    };
    auto agree = [&](const char* step) {
      SCOPED_TRACE(step);
      for (const auto& query : queries) {
        const auto expected = fresh(query);
        EXPECT_EQ(listed(run(kept->search(query))), expected) << "query \"" << query << "\"";
        EXPECT_EQ(listed(run(kept->search(query))), expected) << "query \"" << query << "\" again";
      }
    };
    agree("as published");
    // One provider's catalogue changes, the other's stays.
    auto more = publish(p, {described("beta", "added ÉTÉ")}, open_config());
    ASSERT_TRUE(more);
    ASSERT_TRUE(eventually([&] { return fresh("beta").size() == 1; }));
    agree("a tool added");
    ASSERT_TRUE(run(LocalPublicationHandle::withdraw(std::move(*more))));
    ASSERT_TRUE(eventually([&] { return fresh("beta").empty(); }));
    agree("the tool withdrawn");
    // One provider goes: the same catalogue from the other one is no longer merged with it.
    if (grouped) {
      ASSERT_TRUE(run(LocalPublicationHandle::withdraw(std::move(*on_q))));
      ASSERT_TRUE(eventually([&] { return fresh("alpha").empty(); }));
      agree("a provider gone");
    }
  }
}

using McpMeshSlow = McpMesh;
TEST_F(McpMeshSlow, EquivalentProvidersGroupAndTakeOverWhenOneDies) {
  auto c = node(), p = node(), e = node();
  connect(*p, *c);
  connect(*e, *c);
  start(*c);
  start(*p);
  start(*e);
  LoweringContext ctx;
  ctx.substitutability = Substitutability::ProviderEquivalent;
  ctx.credential_status = CredentialStatus::None;
  auto on_p = publish(p, {tool("echo")}, open_config(), ctx);
  auto on_e = publish(e, {tool("echo")}, open_config(), ctx);
  ASSERT_TRUE(on_p && on_e);
  ASSERT_TRUE(sees(*c, p->node_id(), "echo") && sees(*c, e->node_id(), "echo"));

  MeshGateway::Options opts;
  opts.equivalence_failover = true;
  opts.call_timeout = std::chrono::milliseconds(200);
  auto gw = MeshGateway::create(handle(c), opts);
  auto found = run(gw->search("echo"));
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  const auto providers = (*found)[0].providers;
  ASSERT_EQ(providers.size(), 2u);
  EXPECT_EQ((*found)[0].cap_id.provider(), std::to_string(std::min(p->node_id(), e->node_id())));
  EXPECT_TRUE(gw->known_fingerprint("echo", p->node_id()) && gw->known_fingerprint("echo", e->node_id()));

  auto off = MeshGateway::create(handle(c), {});
  EXPECT_EQ(run(off->search("echo"))->size(), 2u);

  // P goes away; a call addressed to P is served by E.
  on_p->reset();
  ASSERT_TRUE(run(p->shutdown()));
  nodes.erase(std::find(nodes.begin(), nodes.end(), p));
  // Each attempt at P, its reply-channel subscribe included, ends at the call time-out: four
  // attempts and three pauses, not the subscribe's own acknowledgement waits.
  const CapabilityId cap(std::to_string(p->node_id()), "echo");
  const auto started = std::chrono::steady_clock::now();
  auto served = run(gw->invoke(cap, boost::json::parse(R"({"n":1})"), std::nullopt, false));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->text(), R"(echo:{"n":1})");
  EXPECT_GE(took, 4 * opts.call_timeout + 3 * std::chrono::milliseconds(120));
  EXPECT_LT(took, std::chrono::seconds(3));
  // Describe fails over too, once the dead provider's describe attempts have timed out.
  auto detail = run(gw->describe(cap));
  ASSERT_TRUE(detail) << detail.error().message();
  EXPECT_EQ(detail->cap_id, cap);
}

}  // namespace
}  // namespace vyx::mcp
