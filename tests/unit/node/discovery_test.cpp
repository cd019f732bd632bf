/*
 * Checks discovery from the capability fold up to target choice, session routing, tool listings
 * and the scoped relay. Many of the tests write entries straight into the fold through `put` and
 * then query the node, so no announcement has to travel; the nearest-selection test is the one
 * that calls `start` and connects real peers. The routing tests fill the peer and entity tables,
 * republish, and look entities up in the resulting projection. The tool tests encode tools as tags
 * and metadata, then expect the listing or a watch to rebuild them from those.
 */
#include <gtest/gtest.h>

#include <limits>

#include "mesh/capability/tag_codec.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/announce/inbound.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/discovery/discovery_state.h"
#include "mesh/node/internal/discovery/queries.h"
#include "mesh/node/internal/discovery/scoped_relay.h"
#include "mesh/node/internal/discovery/session_routing.h"
#include "mesh/node/internal/discovery/tools.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/failure.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/org/slot_source.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/node/membership_requests.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/error.h"
#include "support/node_access.h"
#include "unit/fold/support.h"
#include "unit/node/intake_link.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using capability::CapabilityFilter;
using capability::CapabilityRequirement;
using capability::ScopeFilter;
using discovery::ScopeFilterFields;
using testing::eventually;

// Shared by the whole test binary and raised before use, so the first entry gets generation 2 and
// no two calls of `put` use the same one.
std::uint64_t g_generation = 1;

// One fold entry for `node`, as an announcement leaves it.
void put(fold::CapabilityFoldHandle& fold, std::uint64_t node, std::vector<std::string> tags,
         std::uint64_t membership = 0, std::optional<std::uint32_t> memory_gb = std::nullopt,
         capability::Metadata metadata = {}) {
  // The higher generation lets a later `put` take the place of an earlier entry with the same node
  // and membership, as when node 9 goes from 8 to 64 GB in the best-node test.
  auto ann = fold::test::membership(node, ++g_generation, std::move(tags));
  // Entries of one node under different membership ids stand side by side: node 40 with
  // memberships 0 and 7 has two entries.
  ann.payload.membership_id = membership;
  // Without a memory argument the hardware summary stays absent instead of holding a zero; the
  // memory minimum test depends on that difference.
  if (memory_gb) ann.payload.hardware = fold::HardwareSummary{std::nullopt, 0, memory_gb, std::nullopt};
  ann.payload.metadata = std::move(metadata);
  // A failed ASSERT returns from this helper but not from the calling test, which goes on and then
  // fails at its own expectations.
  ASSERT_TRUE(fold.apply(std::move(ann)));
}

// Gives each test a node and a fold of its own, so entries put by one test are not seen by
// another. The fold is the one the node's queries read, which is why a `put` shows up in the next
// query.
class Discovery : public testing::NodeTest {
 protected:
  void SetUp() override {
    node = make();
    ASSERT_TRUE(node);
  }
  fold::CapabilityFoldHandle& fold() { return *node_access::announce(*node).capability_fold(); }
  std::shared_ptr<MeshNode> node;
};

TEST_F(Discovery, ScopeFiltersDecideWhichNodesAreListed) {
  // The node's own id is read at run time, so its place among 10 to 40 is unknown and the expected
  // lists are sorted after they are built.
  const std::uint64_t self = node->node_id();
  put(fold(), self, {"vrpc:echo"});
  put(fold(), 10, {"scope:subnet-local", "vrpc:echo"});
  put(fold(), 20, {"scope:tenant:acme"});
  put(fold(), 30, {"scope:region:eu"});
  put(fold(), 40, {"vrpc:echo"});
  put(fold(), 40, {"other"}, 7);  // a second entry of the same node
  std::vector<std::uint64_t> all{10, 20, 30, 40, self};
  std::sort(all.begin(), all.end());
  // `n` must be in `all`: otherwise find returns end(), and erasing end() is undefined.
  const auto without = [&](std::uint64_t n) {
    auto v = all;
    v.erase(std::find(v.begin(), v.end(), n));
    return v;
  };
  struct Case {
    const char* name;
    ScopeFilter scope;
    std::vector<std::uint64_t> expected;
  };
  // With `any`, only node 10 drops out, because of its subnet-local tag; the tenant and region
  // tags of 20 and 30 do not hide them there. The empty lists for tenant and region are
  // placeholders that the loop never compares.
  const std::vector<Case> cases = {
      {"any", ScopeFilter::any(), without(10)},
      {"tenant", ScopeFilter::tenant("acme"), std::vector<std::uint64_t>{}},
      {"region", ScopeFilter::region("eu"), std::vector<std::uint64_t>{}},
      // Without a subnet policy only the node itself is in its subnet.
      {"same_subnet", ScopeFilter::same_subnet(), {self}},
  };
  for (const auto& c : cases) {
    auto got = node->find_nodes_by_filter_scoped(CapabilityFilter{}, c.scope);
    // The string_view makes this a comparison of text; two `const char*` would be compared by
    // address.
    if (std::string_view(c.name) == "tenant" || std::string_view(c.name) == "region") {
      // Untagged nodes are visible in every scope but same_subnet; a node of another tenant or
      // region is not, nor is a subnet-local one.
      EXPECT_TRUE(std::find(got.begin(), got.end(), 10) == got.end()) << c.name;
      EXPECT_TRUE(std::find(got.begin(), got.end(), self) != got.end()) << c.name;
      EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << c.name;
      continue;
    }
    // Compares the order as well as the members, so the query has to return ascending ids without
    // duplicates.
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // Node 20 carries the acme tenant tag, so the same unfiltered query must list it for acme and
  // leave it out for another tenant.
  const auto acme = node->find_nodes_by_filter_scoped(CapabilityFilter{}, ScopeFilter::tenant("acme"));
  const auto other = node->find_nodes_by_filter_scoped(CapabilityFilter{}, ScopeFilter::tenant("other"));
  EXPECT_TRUE(std::find(acme.begin(), acme.end(), 20) != acme.end());
  EXPECT_TRUE(std::find(other.begin(), other.end(), 20) == other.end());

  // The subnet-local node is left out of a filtered query too; the node with two entries is
  // listed once.
  CapabilityFilter echo;
  echo.require_tags = {"vrpc:echo"};
  // Nodes 20 and 30 lack the required tag and node 10 is subnet-local, which leaves the node
  // itself and 40. Node 40 matches through its first entry although its second one has no such
  // tag.
  std::vector<std::uint64_t> echoing{self, 40};
  std::sort(echoing.begin(), echoing.end());
  EXPECT_EQ(node->find_nodes_by_filter_scoped(echo, ScopeFilter::any()), echoing);
}

TEST_F(Discovery, ServiceNodesIncludeTheNodeItselfAndUnknownServicesNone) {
  const std::uint64_t self = node->node_id();
  // A service called "echo" is found through the tag "vrpc:echo"; the query takes the bare name,
  // and node 6 with another service must not appear.
  put(fold(), self, {"vrpc:echo"});
  put(fold(), 5, {"vrpc:echo"});
  put(fold(), 6, {"vrpc:other"});
  std::vector<std::uint64_t> expected{5, self};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(node->find_service_nodes("echo"), expected);
  EXPECT_TRUE(node->find_service_nodes("missing").empty());
}

TEST_F(Discovery, MemoryMinimumsCountAnAbsentSummaryAsZero) {
  put(fold(), 1, {"a"});
  put(fold(), 2, {"a"}, 0, 16);
  CapabilityFilter f;
  // Node 1 has no summary and counts as 0 GB, which still meets a minimum of 0, so the comparison
  // is inclusive. At 1 it drops out and node 2 with 16 GB stays.
  f.min_memory_gb = 0;
  EXPECT_EQ(node->find_nodes_by_filter_scoped(f, ScopeFilter::any()), (std::vector<std::uint64_t>{1, 2}));
  f.min_memory_gb = 1;
  EXPECT_EQ(node->find_nodes_by_filter_scoped(f, ScopeFilter::any()), (std::vector<std::uint64_t>{2}));
  // One above the largest amount in the fold: 16 is less than 17, so nothing is left.
  f.min_memory_gb = 17;
  EXPECT_TRUE(node->find_nodes_by_filter_scoped(f, ScopeFilter::any()).empty());
}

TEST_F(Discovery, TheBestNodeTiesToTheLowestIdAndNoMatchIsNoNode) {
  CapabilityRequirement r;
  // The empty fold has to give nullopt and not 0, since 0 is a valid node id, as the tie below
  // shows.
  EXPECT_EQ(node->find_best_node(r), std::nullopt);
  put(fold(), 9, {"a"}, 0, 8);
  put(fold(), 3, {"a"}, 0, 8);
  put(fold(), 0, {"a"}, 0, 8);
  EXPECT_EQ(node->find_best_node(r), 0u);  // node 0 is a node, and the lowest
  // With this preference set, memory outweighs the tie rule: node 9 with 64 GB must beat nodes 0
  // and 3 with 8 GB, although its id is the highest.
  r.prefer_more_memory = 1;
  capability::HardwareCapabilities big;
  big.memory_gb = 64;
  std::vector<std::string> tags{"a"};
  // The entry states its 64 GB twice, as hardware tags here and as the summary passed to `put`, so
  // both forms agree.
  for (const auto& t : capability::tag_codec::hardware_tags(big)) tags.push_back(t.to_string());
  put(fold(), 9, tags, 0, 64);
  EXPECT_EQ(node->find_best_node(r), 9u);
  // The filter applies before any preference: 64 GB is the most on offer, so a minimum of 100
  // leaves no candidate to rank.
  r.filter.min_memory_gb = 100;
  EXPECT_EQ(node->find_best_node(r), std::nullopt);
  // Lifting the minimum makes nodes 0, 3 and 9 eligible again, so the empty result that follows
  // can come only from the scope.
  r.filter.min_memory_gb.reset();
  r.prefer_more_memory = 0;
  EXPECT_EQ(node->find_best_node_scoped(r, ScopeFilter::same_subnet()), std::nullopt);  // no own entry yet
}

TEST_F(Discovery, TargetPolicies) {
  const std::vector<std::uint64_t> c{7, 8, 9};
  std::set<std::uint64_t> seen;
  // Three picks over three candidates must cover each of them once, wherever the rotation happens
  // to start; the set therefore checks coverage and not order.
  for (int i = 0; i < 3; ++i) seen.insert(node->select_target(c, discovery::TargetPolicy::round_robin()));
  EXPECT_EQ(seen, (std::set<std::uint64_t>{7, 8, 9}));
  // Which candidate key 42 maps to is left open; what counts is that the same key and the same
  // candidates give the same node every time.
  const auto keyed = node->select_target(c, discovery::TargetPolicy::key_hash(42));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(node->select_target(c, discovery::TargetPolicy::key_hash(42)), keyed);
  // This node has no peers and so no proximity records; with nothing to compare, the choice falls
  // to 7, the first candidate.
  EXPECT_EQ(node->select_target(c, discovery::TargetPolicy::lowest_latency()), 7u);
  const auto r = node->select_target(c, discovery::TargetPolicy::random());
  EXPECT_TRUE(r == 7 || r == 8 || r == 9);
}

// Nearest selection reads the records the node's real peers leave in its proximity graph: b
// and c connect to the node, which records each under the origin their pingwaves carry; a
// later pingwave of b, a second old, makes b the farther one.
TEST_F(Discovery, NearestSelectionFindsThePeersPingwaveRecords) {
  auto b = make();
  auto c = make();
  ASSERT_EQ(start(*node), StartOutcome::kStarted);
  for (auto* peer : {b.get(), c.get()}) {
    // The accepting side is spawned first because the handshake needs both ends running: block_on
    // waits for connect, and nobody would answer if accept came after it.
    auto accepted = runtime.spawn(peer->accept(node->node_id()));
    auto connected = rt::block_on(runtime, node->connect(peer->local_address(),
                                                         peer->keys().static_keypair.public_key, peer->node_id()));
    ASSERT_TRUE(connected) << bus::message(to_adapter_error(connected.error()));
    ASSERT_TRUE(rt::block_on(runtime, accepted.result()));
  }
  auto& graph = *node_access::announce(*node).proximity_graph();
  // The records come from pingwaves that arrive some time after the handshake, so a successful
  // connect does not mean that they exist yet.
  ASSERT_TRUE(eventually([&] {
    return discovery::proximity_record(graph, b->node_id()) && discovery::proximity_record(graph, c->node_id());
  }));
  // Taken once, before the retries. A wave sent again later still carries the first timestamp, so
  // it looks more than a second old and the wait below can only get easier to meet.
  const auto now_us = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // Sent again while not yet seen: b's own fresh pingwaves, or a slow receiver, can come between.
  ASSERT_TRUE(eventually([&] {
    // The wave is stamped 1'000'000 µs in the past, so its latency comes out at about a second or
    // more. The 900'000 limit sits a little below that and far above what a local connection
    // takes, so a fresh record of b does not pass for the aged one.
    const auto r = discovery::proximity_record(graph, b->node_id());
    if (r && r->latency_us >= 900'000) return true;
    // Built from b's own graph and sent through b's socket, so the node receives it from the
    // address of its real peer and files it under b.
    const auto bytes = node_access::announce(*b).proximity_graph()->create_pingwave(now_us - 1'000'000).encode();
    (void)node_access::transport(*b).socket().try_send_to(bytes, node->local_address());
    return false;
  }, 5000ms));
  // The farther node b is placed first, so a selection that merely took the first candidate would
  // fail here.
  const std::vector<std::uint64_t> candidates{b->node_id(), c->node_id()};
  EXPECT_EQ(node->select_target(candidates, discovery::TargetPolicy::lowest_latency()), c->node_id());
  // A candidate without a record never wins over one with a record.
  const std::vector<std::uint64_t> with_stranger{0x5151, b->node_id()};
  EXPECT_EQ(node->select_target(with_stranger, discovery::TargetPolicy::lowest_latency()), b->node_id());
  shutdown(*node);
}

TEST(ScopeFilterFields, KindsAndTheirExactRefusals) {
  // The result is dereferenced unchecked by the expectations below, so this helper is meant for
  // fields that must be accepted; refusals are looked at separately.
  const auto ok = [](ScopeFilterFields f) { return discovery::scope_filter_from_fields(f); };
  EXPECT_EQ(ok({})->kind, ScopeFilter::Kind::Any);
  // Camel-case spellings are accepted as well, although the refusal text lists the snake-case
  // ones. Matching is still exact on case: "Tenant" is among the refusals.
  EXPECT_EQ(ok({.kind = "globalOnly"})->kind, ScopeFilter::Kind::GlobalOnly);
  EXPECT_EQ(ok({.kind = "sameSubnet"})->kind, ScopeFilter::Kind::SameSubnet);
  // Empty names are dropped and "a" is kept. When nothing remains after dropping, as with two
  // empty names below, the filter is refused.
  EXPECT_EQ(ok({.kind = "tenants", .tenants = std::vector<std::string>{"", "a", ""}})->names,
            std::vector<std::string>{"a"});
  struct Case {
    ScopeFilterFields fields;
    std::string text;
  };
  // Starts with the quote that closes the field name, so each refusal ends its own text with the
  // bare name: "'tenant" plus this tail reads 'tenant'; refusing and so on.
  const std::string widen = "'; refusing to widen the query to the whole mesh";
  const std::vector<Case> refusals = {
      {{.kind = "Tenant"},
       "unknown scope filter kind \"Tenant\"; expected one of: any, global_only, same_subnet, tenant, tenants, region, "
       "regions"},
      {{.kind = "tenant"}, "scope filter {'kind': 'tenant'} requires a non-empty 'tenant" + widen},
      {{.kind = "tenant", .tenant = ""}, "scope filter {'kind': 'tenant'} requires a non-empty 'tenant" + widen},
      {{.kind = "tenants", .tenants = std::vector<std::string>{"", ""}},
       "scope filter {'kind': 'tenants'} requires a non-empty 'tenants" + widen},
      {{.kind = "region"}, "scope filter {'kind': 'region'} requires a non-empty 'region" + widen},
      {{.kind = "regions"}, "scope filter {'kind': 'regions'} requires a non-empty 'regions" + widen},
  };
  for (const auto& c : refusals) {
    auto r = discovery::scope_filter_from_fields(c.fields);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
}

// ---- session routing ----

std::shared_ptr<transport::VyxSession> session_with_id(std::uint64_t id) {
  // Only the session id is set, since the projection is compared by that id and no traffic goes
  // over these sessions.
  transport::SessionKeys keys;
  keys.session_id = id;
  return *transport::VyxSession::create(keys, *transport::SocketAddress::parse("127.0.0.1:9"), 4, false);
}

// Fills all 32 bytes with `b`, so different bytes give different entities; no key pair is needed,
// as nothing is signed with them.
identity::EntityId entity_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return identity::EntityId(a);
}

TEST(SessionRouting, OnlyEntitiesReachedOverExactlyOnePeerSessionAreProjected) {
  intake::PeerTables peers;
  discovery::NodeSessionRouting routing;
  // `republish_locked` expects the caller to hold the routing lock, and it builds the projection
  // from the two peer tables as they are at that moment.
  const auto republish = [&] {
    std::lock_guard lock(routing.routing_lock());
    return routing.republish_locked(*peers.peers(), *peers.peer_entity_ids());
  };
  // No peers: an empty projection is still published.
  auto r = republish();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->generation, 1u);
  EXPECT_TRUE(routing.projection()->entries().empty());

  const auto add = [&](std::uint64_t node, intake::PeerPath path, std::uint64_t session, std::uint8_t entity) {
    // A peer needs both writes to be projected: the record gives path and session, the second
    // table gives the entity the projection is keyed by.
    peers.peers()->write(node, [&](auto& m) { m[node] = intake::PeerInfo{path, {}, session_with_id(session), 1, node}; });
    peers.peer_entity_ids()->write(node, [&](auto& m) { m[node] = entity_of(entity); });
  };
  add(1, intake::PeerPath::kDirect, 101, 0xA1);
  add(2, intake::PeerPath::kRelayed, 102, 0xA2);
  add(3, intake::PeerPath::kDirect, 103, 0xA3);
  add(4, intake::PeerPath::kDirect, 104, 0xA3);  // a second node id for one entity
  peers.peer_entity_ids()->write(5, [&](auto& m) { m[5] = entity_of(0xA5); });  // bound, but no peer record
  r = republish();
  ASSERT_TRUE(r);
  // One call covers the five table changes above, so the generation rises by one per publication
  // and not per peer.
  EXPECT_EQ(r->generation, 2u);
  const auto p = routing.projection();
  using Tag = discovery::NodeDirectEligibility::Tag;
  EXPECT_EQ(p->lookup(entity_of(0xA1)), (discovery::NodeDirectEligibility{Tag::kDirect, 1, 101}));
  EXPECT_EQ(p->lookup(entity_of(0xA2)), (discovery::NodeDirectEligibility{Tag::kRelayed, 2, 102}));
  // Entity 0xA3 is reachable over sessions 103 and 104, and the projection picks neither instead
  // of choosing one of them.
  EXPECT_EQ(p->lookup(entity_of(0xA3)).tag, Tag::kNone);
  EXPECT_EQ(p->lookup(entity_of(0xA5)).tag, Tag::kNone);
  // For an entity that is not projected, `lookup` returns a value tagged kNone while `eligibility`
  // returns a null pointer, so callers of the latter have to test for null.
  EXPECT_EQ(p->eligibility(entity_of(0xA5)), nullptr);
  EXPECT_EQ(routing.publish_count(), 2u);

  // The generation stops short of the maximum, which is never published.
  routing.set_generation_for_test(std::numeric_limits<std::uint64_t>::max() - 1);
  // The counter was set to the maximum less one, so the next generation would be the maximum
  // itself, and the call is refused.
  EXPECT_FALSE(republish());
  EXPECT_EQ(routing.generation(), std::numeric_limits<std::uint64_t>::max());
  // A refusal moves the counter but leaves the last published projection in place, still marked
  // with generation 2.
  EXPECT_EQ(routing.projection()->generation(), 2u);
  // With the counter already at the maximum it must refuse again and not wrap round to 0, which
  // would make a new projection look older than the existing one.
  EXPECT_FALSE(republish());
  EXPECT_EQ(routing.publish_count(), 2u);
}

TEST_F(Discovery, APeerTransitionRepublishesTheProjectionTheSlotSourceOffers) {
  ASSERT_TRUE(node_access::org(*node).routing());
  ASSERT_TRUE(node_access::org(*node).slot_source());
  // Written straight into the tables, past the installer that normally sets up sessions, so the
  // explicit republish below is what brings the peer into the projection.
  node_access::peers(*node).peers()->write(8, [&](auto& m) { m[8] = intake::PeerInfo{intake::PeerPath::kDirect, {}, session_with_id(77), 1, 8}; });
  node_access::peers(*node).peer_entity_ids()->write(8, [&](auto& m) { m[8] = entity_of(0x08); });
  auto r = node->republish_session_routing();
  ASSERT_TRUE(r);
  const auto view = node_access::org(*node).slot_source()->session_view();
  EXPECT_EQ(view.generation, r->generation);
  // The view holds the generation it was taken at and a pointer to the running counter; directly
  // after a republish the two are equal.
  EXPECT_EQ(view.current_generation->load(), r->generation);
  // The view hands out eligibility through a base type, so the cast is needed to reach the session
  // id.
  auto e = std::dynamic_pointer_cast<const discovery::NodeDirectEligibility>(view.view->eligibility(entity_of(0x08)));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->session_id, 77u);
}

TEST_F(Discovery, EveryPeerTransitionThatChangesASessionRepublishesTheRouting) {
  using Tag = discovery::NodeDirectEligibility::Tag;
  auto& routing = *node_access::discovery(*node).session_routing();
  const auto key = identity::EntityKeypair::generate();
  const std::uint64_t id = key.node_id();
  const auto projected = [&] { return routing.projection()->lookup(key.entity_id()); };
  // Later checks count from this value because the node may have published before. The steps add
  // one each for the new session, the binding, the takeover and the unbinding, and nothing for the
  // staged claim.
  const auto g = routing.generation();

  // A new session; its peer is not bound to an entity yet, so nothing is projected.
  testing::PeerLink link(runtime, *node, id, 1);
  EXPECT_EQ(routing.generation(), g + 1);
  EXPECT_EQ(projected().tag, Tag::kNone);
  // Its signed announcement binds it: reached directly over that session.
  capability::CapabilityAnnouncement ann;
  // The id is derived from the same key that signs, so node id, entity and signature belong
  // together. Signing comes last, once the fields it vouches for are set.
  ann.node_id = id;
  ann.entity_id = key.entity_id();
  ann.version = 1;
  ann.timestamp_ns = core::unix_ns();
  ann.ttl_secs = 300;
  ASSERT_TRUE(ann.sign(key).has_value());
  ASSERT_EQ(announce::handle_one_announcement(node_access::announce_uses(*node), ann.to_bytes(), id), announce::InboundVerdict::kAccepted);
  EXPECT_EQ(routing.generation(), g + 2);
  EXPECT_EQ(projected(), (discovery::NodeDirectEligibility{Tag::kDirect, id, link.node_side->session_id()}));

  // A session that only claims the id is staged: nothing moves until its proof replaces the
  // current session.
  transport::SessionKeys claim;
  // This session id is what ties the steps together: it is staged with the claim, named again in
  // `prove`, and must then appear in the projection in place of the first session's id.
  claim.session_id = 0xC1A1;
  claim.tx_key = testing::fill_key(40);
  claim.rx_key = testing::fill_key(41);
  claim.route_hop_tx_key = testing::fill_key(42);
  claim.route_hop_rx_key = testing::fill_key(43);
  auto& installer = *node_access::intake(*node).installer();
  ASSERT_TRUE(installer
                  .install_peer_transition(id, intake::PathSpec{intake::PeerPath::kDirect, link.address()}, claim,
                                           std::nullopt, intake::Claim::kClaimed)
                  .staged);
  EXPECT_EQ(routing.generation(), g + 2);
  ASSERT_EQ(installer.prove(id, 0xC1A1), intake::Proof::kTakenOver);
  EXPECT_EQ(routing.generation(), g + 3);
  EXPECT_EQ(projected(), (discovery::NodeDirectEligibility{Tag::kDirect, id, 0xC1A1}));

  // The failure path unbinds the peer: no longer projected.
  liveness::unbind_peer_entity(liveness::failure_handles(node_access::liveness_uses(*node)), id);
  EXPECT_EQ(routing.generation(), g + 4);
  EXPECT_EQ(projected().tag, Tag::kNone);
}

// ---- tools ----

std::vector<std::string> tool_tag_texts(std::vector<capability::ToolCapability> tools) {
  // Turns tools into the tag text an announcement would carry, so the listing has to parse them
  // back instead of being handed the descriptors.
  std::vector<std::string> out;
  for (const auto& t : capability::tag_codec::tool_tags(tools)) out.push_back(t.to_string());
  return out;
}

capability::ToolCapability tool(std::string id, std::string version, std::optional<std::string> input = {}) {
  capability::ToolCapability t;
  t.tool_id = std::move(id);
  t.name = t.tool_id + "-name";
  t.version = std::move(version);
  t.input_schema = std::move(input);
  return t;
}

TEST_F(Discovery, ToolsAreListedOncePerIdAndVersionWithTheirNodeCount) {
  // Metadata keys have the form tool::id::field. The tags value is split at commas, trimmed, and
  // its blank parts are dropped, so " a, ,b ,, c ," becomes a, b, c.
  capability::Metadata meta{{"tool::grep::streaming", "1"},
                            {"tool::grep::tags", " a, ,b ,, c ,"},
                            {"tool::grep::input_schema", "{\"from\":\"metadata\"}"},
                            {"tool::grep::description", "finds"}};
  put(fold(), 1, tool_tag_texts({tool("grep", "1.0.0")}), 0, std::nullopt, meta);
  put(fold(), 2, tool_tag_texts({tool("grep", "1.0.0"), tool("grep", "2.0.0")}), 0, std::nullopt,
      {{"tool::grep::streaming", "10"}});
  put(fold(), 2, tool_tag_texts({tool("grep", "1.0.0")}), 5);  // the same node through a second entry
  const auto tools = node->list_tools();
  // Two rows for one tool id: 1.0.0 on nodes 1 and 2, and 2.0.0 on node 2 alone. Node 2 offers
  // 1.0.0 through two entries, and counting entries instead of nodes would give 3.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].version, "1.0.0");
  EXPECT_EQ(tools[0].node_count, 2u);
  EXPECT_EQ(tools[1].version, "2.0.0");
  EXPECT_EQ(tools[1].node_count, 1u);
  EXPECT_FALSE(tools[1].streaming);  // "10" is not "1"

  // The details of one entry, alone in a fold.
  auto other = make();
  put(*node_access::announce(*other).capability_fold(), 3, tool_tag_texts({tool("grep", "1.0.0")}), 0, std::nullopt, meta);
  put(*node_access::announce(*other).capability_fold(), 4, tool_tag_texts({tool("cat", "1.0.0")}), 0, std::nullopt,
      {{"tool::cat::output_schema", "{\"out\":1}"}});
  const auto listed = other->list_tools();
  ASSERT_EQ(listed.size(), 2u);
  // "cat" comes first although it was put in second and by the higher node, because the listing is
  // ordered by tool id.
  EXPECT_EQ(listed[0].tool_id, "cat");
  EXPECT_EQ(listed[0].input_schema, std::nullopt);
  EXPECT_EQ(listed[0].output_schema, "{\"out\":1}");
  EXPECT_EQ(listed[1].input_schema, "{\"from\":\"metadata\"}");
  EXPECT_TRUE(listed[1].streaming);
  EXPECT_EQ(listed[1].tags, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(listed[1].description, "finds");
  EXPECT_EQ(listed[1].pricing_terms, std::nullopt);
}

// What a publication of the MCP tool adapter announces: the bridge tag, each tool id as a plain
// tag and its "tool::" metadata; the tools are listed from exactly those bytes.
TEST_F(Discovery, ToolsAnnouncedByAPublicationAreListed) {
  const capability::Metadata published{{"tool::get_weather::compat_tier", "mcp_bridge"},
                                       {"tool::get_weather::description", "the weather"},
                                       {"tool::get_weather::schema_hash", "c037b78fe4d5b8306d697512856dbcab"},
                                       {"tool::get_weather::pricing_terms", "{\"p\":1}"},
                                       {"tool::search/web::compat_tier", "mcp_bridge"}};
  put(fold(), 1, {"mcp-bridge", "get_weather", "search/web", "gpu-node"}, 0, std::nullopt, published);
  put(fold(), 2, {"mcp-bridge", "get_weather"}, 0, std::nullopt, {{"tool::get_weather::compat_tier", "mcp_bridge"}});
  // Without the bridge tag, or without the tier, a plain tag is only a tag.
  put(fold(), 3, {"get_weather"}, 0, std::nullopt, {{"tool::get_weather::compat_tier", "mcp_bridge"}});
  put(fold(), 4, {"mcp-bridge", "lonely"}, 0, std::nullopt, {{"tool::lonely::description", "x"}});
  const auto tools = node->list_tools();
  // "gpu-node" has no tool metadata and "lonely" has no tier, so neither becomes a tool.
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].tool_id, "get_weather");
  EXPECT_EQ(tools[0].name, "get_weather");
  // A plain tag carries no version, so it stays empty, and the name falls back to the tool id.
  EXPECT_EQ(tools[0].version, "");
  // Nodes 1 and 2 count; node 3 has the same tag and tier but lacks the bridge tag, so it does not
  // raise the count to 3.
  EXPECT_EQ(tools[0].node_count, 2u);
  EXPECT_EQ(tools[0].input_schema, std::nullopt);
  EXPECT_FALSE(tools[0].stateless);
  EXPECT_EQ(tools[1].tool_id, "search/web");
  EXPECT_EQ(tools[1].node_count, 1u);
  // The descriptor is the entry visited last; node 1's carried the description and terms.
  auto alone = make();
  put(*node_access::announce(*alone).capability_fold(), 1, {"mcp-bridge", "get_weather"}, 0, std::nullopt, published);
  const auto one = alone->list_tools();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].description, "the weather");
  EXPECT_EQ(one[0].pricing_terms, "{\"p\":1}");
}

rt::awaitable<std::optional<rpc::ToolListChange>> next_change(discovery::ToolWatch& w) {
  // Both a timeout and a closed channel end up as nullopt, and the two-second limit keeps a
  // missing change from hanging the test.
  auto r = co_await rt::timeout(std::chrono::seconds(2), w.changes.next());
  co_return r ? *r : std::nullopt;
}

TEST_F(Discovery, AToolWatchSendsCountChangesAndRemovalsAndEndsWhenStopped) {
  // Put in before the watch begins, so this tool belongs to the starting state and the first
  // change reported is the rise from one node to two.
  put(fold(), 1, tool_tag_texts({tool("grep", "1.0.0")}));
  auto watch = node->watch_tools(std::nullopt, std::chrono::milliseconds(0));
  put(fold(), 2, tool_tag_texts({tool("grep", "1.0.0")}));
  auto change = rt::block_on(runtime, next_change(watch));
  ASSERT_TRUE(change);
  EXPECT_EQ(change->kind, rpc::ToolListChange::Kind::NodeCountChanged);
  EXPECT_EQ(change->tool.node_count, 2u);
  EXPECT_EQ(change->prev_node_count, 1u);

  // Each change is read before the fold is edited again, so every previous count is known: here it
  // falls from 2 to 1.
  fold().remove_publisher(2);
  change = rt::block_on(runtime, next_change(watch));
  ASSERT_TRUE(change);
  EXPECT_EQ(change->kind, rpc::ToolListChange::Kind::NodeCountChanged);
  EXPECT_EQ(change->prev_node_count, 2u);
  fold().remove_publisher(1);
  change = rt::block_on(runtime, next_change(watch));
  ASSERT_TRUE(change);
  // Losing the last node is reported as a removal and not as a count change down to zero.
  EXPECT_EQ(change->kind, rpc::ToolListChange::Kind::Removed);
  EXPECT_EQ(change->tool.node_count, 1u);  // the descriptor it had

  watch.stop();
  EXPECT_EQ(rt::block_on(runtime, next_change(watch)), std::nullopt);  // the channel closes
  // The watcher may let go of the stopped watch a little after the channel has closed, hence the
  // polling.
  EXPECT_TRUE(eventually([&] { return watch.watcher->size() == 0; }));
}

}  // namespace
}  // namespace vyx::mesh::node

namespace vyx::mesh::node {
namespace {

TEST(ScopedRelay, TheRelayedCopyCountsOneMoreHopUntilFifteen) {
  // The second byte is the hop count, raised from 14 to 15. The first byte comes out as 1 whatever
  // it was, here 9, and the remaining bytes are copied unchanged.
  const Bytes fourteen{9, 14, 0xAA, 0xBB};
  const auto relayed = discovery::relayed_scoped_event(fourteen);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(*relayed, (Bytes{1, 15, 0xAA, 0xBB}));
  // At 15 hops no further copy is made, which ends the spread of an event that keeps being
  // relayed.
  EXPECT_FALSE(discovery::relayed_scoped_event(*relayed));
  // A single byte has no room for a hop count, so the result is empty.
  EXPECT_FALSE(discovery::relayed_scoped_event(Bytes{1}));
}

}  // namespace
}  // namespace vyx::mesh::node
