// Services served by one node on loopback and called by another: every call shape, the
// registration refusals, overload refusal, organisation admission and unknown services. The
// caller side here is hand-built frames and a reply-channel callback, so every byte the
// server sends is what a caller would see.
#include "mesh/node/config.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/announce/inbound.h"
#include "mesh/node/internal/announce/local_services.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/discovery/discovery_state.h"
#include "mesh/node/internal/discovery/queries.h"
#include "mesh/node/internal/discovery/scoped_relay.h"
#include "mesh/node/internal/discovery/session_routing.h"
#include "mesh/node/internal/discovery/subnet_control.h"
#include "mesh/node/internal/discovery/subnets.h"
#include "mesh/node/internal/discovery/tools.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/org/ingest.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/membership_requests.h"
#include "mesh/node/rpc_client.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/error.h"
#include "support/node_access.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "core/clock.h"
#include "core/rt/time.h"
#include "mesh/capability/announcement.h"
#include "mesh/channel/channel_name.h"
#include "mesh/channel/config_registry.h"
#include "mesh/org/call_proof.h"
#include "mesh/rpc/frame.h"
#include "mesh/subnet/admission_gate.h"
#include "unit/node/authority_fixture.h"
#include "unit/node/node_link.h"
#include "unit/rpc/rpc_test_util.h"

namespace vyx::mesh::node::rpc_server_test {
namespace {

using namespace std::chrono_literals;
using rpc::RpcStatus;
using rpc::shared_text;
using rpc::testing::FnHandler;
using rpc::testing::Gate;
using rpc_server::ServeAccess;
using rpc_server::ServeLimits;

// One frame that came back to the caller.
struct Received {
  // Kept as the raw byte, so frames of other kinds than responses are recorded too. `responses()`
  // filters on it and `count()` does not.
  std::uint8_t dispatch;
  std::uint64_t call_id;
  // Stays default-made for any other frame kind, so its status and body mean nothing until the
  // dispatch byte has been checked.
  rpc::RpcResponsePayload response;  // responses only
  // Copies the text out of the shared buffer, so the string stays usable after this frame object
  // is gone.
  std::string body() const { return std::string(as_text(response.body.view())); }
  bool ends_stream() const { return rpc::streaming_response_is_terminal(response); }
};

// The calling node's side: frames to the server's request channels and a callback on each
// reply channel it listens on.
class Caller {
 public:
  // Shares ownership of both nodes but holds the runtime by reference, so the runtime has to
  // outlive this object.
  Caller(rt::Runtime& runtime, std::shared_ptr<MeshNode> node, std::shared_ptr<MeshNode> server)
      : runtime_(runtime), node_(std::move(node)), server_(std::move(server)) {}
  // Each registered callback captures `this`, so the registrations have to go before the members
  // they write to. The fixtures destroy the caller ahead of the node shutdowns for the same
  // reason.
  ~Caller() {
    for (const auto& [hash, id] : registrations_) (void)node_->unregister_rpc_inbound(hash, id);
  }

  // Call this before the request whose answer matters: a frame is recorded only through a callback
  // registered here. The channel depends on the service name and this node's origin hash and not
  // on any registration at the server, so one listen still works after the service is closed and
  // served again.
  void listen(std::string_view service) {
    const std::uint64_t hash = channel::channel_hash(rpc::reply_channel_name(service, node_->identity_origin_hash()));
    auto id = node_->register_rpc_inbound(hash, [this](const rpc::RpcInboundEvent& e) { take(e); });
    // A fatal assertion in a helper leaves just the helper. The test body runs on, and the missing
    // registration then shows up as replies that do not arrive.
    ASSERT_TRUE(id.has_value());
    registrations_.emplace_back(hash, *id);
  }

  // Blocks until the publish is accepted or has failed for good, so frames sent one after another
  // from one thread are handed to the node in that order. The CANCEL and chunk tests build on
  // this.
  void send(std::string_view service, Bytes frame) {
    const std::uint64_t hash = channel::channel_hash(rpc::request_channel_name(service));
    // A burst of requests can find the stream without credit for a moment on a loaded machine:
    // the server's grant clears it, so a refused publish is tried again.
    std::expected<void, NodeError> sent;
    // At most 500 tries with 10 ms between them, so a stream that stays without credit fails the
    // test after roughly five seconds instead of hanging it.
    for (int attempt = 0; attempt < 500; ++attempt) {
      // Built anew in each round because the publish consumes it, while `frame` stays intact for
      // the next try.
      channels::Events events{transport::SharedBytes::copy_of(frame)};
      sent = rt::block_on(runtime_, node_->publish_to_peer(std::move(events), server_->node_id(), hash,
                                                           rpc::channel_stream_id(hash), 1));
      // Lack of credit is the one error worth another try. Any other error ends the loop at once
      // and is reported by the assertion below.
      if (sent || sent.error().code != NodeErrc::kStreamBackpressured) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(sent.has_value()) << bus::message(to_adapter_error(sent.error()));
  }
  // `named` puts another service name into the payload than the one whose channel carries the
  // frame. Left empty, both are `service`.
  void request(std::string_view service, std::uint64_t call_id, std::string_view body, std::uint16_t flags = 0,
               rpc::Headers headers = {}, std::string_view named = {}) {
    send(service, rpc::build_request_frame(node_->identity_origin_hash(), call_id, route(service),
                                           make_request(named.empty() ? service : named, body, flags, headers)));
  }
  // The opening request already carries the first piece of a client stream, so chunks start with
  // the second. `last` sets the end flag on the chunk itself, so no separate end frame follows.
  void chunk(std::string_view service, std::uint64_t call_id, std::string_view body, bool last) {
    send(service, rpc::build_request_chunk_frame(
                      node_->identity_origin_hash(), call_id, route(service),
                      rpc::RpcRequestChunkPayload{call_id, last ? rpc::kFlagRequestEnd : std::uint16_t{0}, {},
                                                  shared_text(body)}));
  }
  void cancel(std::string_view service, std::uint64_t call_id) {
    send(service, rpc::build_cancel_frame(node_->identity_origin_hash(), call_id, route(service)));
  }

  // Static and separate from `request()` so that a test can build the payload, sign it, append the
  // proof header and only then frame it. The deadline is left at its default.
  static rpc::RpcRequestPayload make_request(std::string_view service, std::string_view body, std::uint16_t flags,
                                             rpc::Headers headers) {
    rpc::RpcRequestPayload r;
    r.service = std::string(service);
    r.flags = flags;
    r.headers = std::move(headers);
    r.body = shared_text(body);
    return r;
  }

  // The responses of `call_id` once `n` arrived (fewer after the limit).
  std::vector<Received> responses(std::uint64_t call_id, std::size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu_);
    // Copies the matching frames in the order they arrived. It reads `received_`, so it must run
    // with `mu_` held, as it does both in the wait predicate and in the return below.
    auto of_call = [&] {
      std::vector<Received> out;
      for (const auto& r : received_) {
        // Credit grants can carry the same call id as the answer, so the id alone does not pick
        // out responses.
        if (r.call_id == call_id && r.dispatch == static_cast<std::uint8_t>(rpc::Dispatch::Response)) out.push_back(r);
      }
      return out;
    };
    // The predicate is tested before the first wait, so frames that are already here return at
    // once. The result is ignored on purpose: after a time-out the caller sees a shorter vector
    // and judges by its size.
    cv_.wait_for(lock, limit, [&] { return of_call().size() >= n; });
    return of_call();
  }
  Received response(std::uint64_t call_id) {
    auto r = responses(call_id, 1);
    EXPECT_EQ(r.size(), 1u) << "call " << call_id;
    return r.empty() ? Received{0, call_id, {}} : r.front();
  }
  // The stream of `call_id` up to its terminal frame.
  std::vector<Received> stream(std::uint64_t call_id, std::chrono::milliseconds limit = 5s) {
    // One deadline covers the whole stream. Each round below gets what is left of it, clamped to
    // zero, so a slow trickle of chunks cannot stretch the wait beyond `limit`.
    const auto end = std::chrono::steady_clock::now() + limit;
    // `n` is the number of frames to wait for, but a round returns every frame present. If all
    // four frames of a stream have arrived, the first round with n = 1 already sees the terminal
    // one and returns.
    for (std::size_t n = 1;; ++n) {
      auto got = responses(call_id, n, std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::max(end - std::chrono::steady_clock::now(), std::chrono::nanoseconds(0))));
      // Fewer than `n` frames means the time ran out. That test has to come first: `n` is at least
      // 1, so it also keeps `back()` from being called on an empty vector.
      if (got.size() < n || got.back().ends_stream()) return got;
    }
  }
  // Counts frames of every kind and does not wait. A test for silence therefore has to leave time
  // for a stray frame before it asks.
  std::size_t count(std::uint64_t call_id) {
    std::lock_guard lock(mu_);
    return std::count_if(received_.begin(), received_.end(), [&](const Received& r) { return r.call_id == call_id; });
  }

 private:
  // The same hash that `send()` publishes to, repeated inside the frame as its route.
  static std::uint64_t route(std::string_view service) {
    return channel::channel_hash(rpc::request_channel_name(service));
  }
  // Decodes before taking the lock, so `mu_` covers just the append and the wake-up.
  void take(const rpc::RpcInboundEvent& e) {
    auto env = rpc::read_envelope(e.payload.view());
    // The length check comes before the payload size is worked out by subtraction below, which
    // would wrap around for a frame shorter than the header.
    if (!env || e.payload.size() < rpc::kFrameHeaderSize) return;
    Received r{env->dispatch, env->call_id, {}};
    if (env->dispatch == static_cast<std::uint8_t>(rpc::Dispatch::Response)) {
      auto decoded = rpc::RpcResponsePayload::decode(
          e.payload.slice(rpc::off::kPayload, e.payload.size() - rpc::off::kPayload));
      // A response that does not decode is not recorded, so to a test it looks like a missing
      // reply.
      if (!decoded) return;
      r.response = std::move(*decoded);
    }
    std::lock_guard lock(mu_);
    received_.push_back(std::move(r));
    cv_.notify_all();
  }

  rt::Runtime& runtime_;
  std::shared_ptr<MeshNode> node_, server_;
  // Channel hash and registration id of each callback, both needed to unregister it in the
  // destructor.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> registrations_;
  // Guards `received_`, which the reply callbacks fill while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  // Frames in arrival order, kept for the life of the caller. A reused call id therefore still
  // finds its old replies, which is why tests take a fresh id for each call or ask for a second
  // response explicitly.
  std::vector<Received> received_;
};

// The prefix lets a test tell which of several registrations answered. The coroutine reads
// `prefix` from the lambda object, not from a copy in its own frame, so the handler object has to
// live until the call has ended.
std::shared_ptr<rpc::RpcHandler> echo_handler(std::string prefix = "echo:") {
  return std::make_shared<FnHandler>([prefix](rpc::RpcContext ctx) -> rt::awaitable<rpc::HandlerResult<rpc::RpcResponsePayload>> {
    co_return rpc::RpcResponsePayload::with_text(RpcStatus::Fixed::Ok, prefix + std::string(as_text(ctx.request.body.view())));
  });
}

// A server node and a caller node with a session between them, both started.
class RpcServerTest : public testing::NodeTest {
 protected:
  // The session and both origin tables are in place before either node starts, and the caller
  // comes last because it needs both finished nodes.
  void SetUp() override {
    server = make();
    caller_node = make();
    // A fatal failure here skips the test body but not `TearDown()`, so the teardown has to cope
    // with nodes that were not created.
    ASSERT_TRUE(server && caller_node);
    link(*server, *caller_node);
    start(*server);
    start(*caller_node);
    caller = std::make_unique<Caller>(runtime, caller_node, server);
  }
  // The caller unregisters its callbacks through `caller_node`, so it goes while that node still
  // runs. Service handles are locals of the test bodies and are already gone by now.
  void TearDown() override {
    caller.reset();
    if (server) shutdown(*server);
    if (caller_node) shutdown(*caller_node);
  }
  // A session as connection setup leaves it, with each side's origin table filled.
  static void link(MeshNode& a, MeshNode& b) {
    // After the session is made, each side records the other's identity origin hash against its
    // node id. Frames carry the sender's origin hash while the session knows it by node id, and
    // these entries connect the two.
    testing::link_nodes(a, b);
    node_access::peers(a).origin_to_node()->write(b.identity_origin_hash(), [&](auto& m) { m[b.identity_origin_hash()] = b.node_id(); });
    node_access::peers(b).origin_to_node()->write(a.identity_origin_hash(), [&](auto& m) { m[a.identity_origin_hash()] = a.node_id(); });
  }

  // A refused registration is recorded as a failure and yields a default handle, so the test
  // continues. Tests that expect a refusal call `serve_rpc_unary_impl` directly instead.
  rpc_server::ServeHandle serve(std::string_view service, std::shared_ptr<rpc::RpcHandler> h,
                                ServeAccess access = ServeAccess::make_public(), ServeLimits limits = {}) {
    auto r = MeshNode::serve_rpc_unary_impl(server, service, std::move(h), std::move(access), limits);
    EXPECT_TRUE(r.has_value()) << (r ? "" : rpc::message(r.error()));
    return r ? std::move(*r) : rpc_server::ServeHandle{};
  }

  std::shared_ptr<MeshNode> server, caller_node;
  std::unique_ptr<Caller> caller;
};

// Two calls share one reply channel and are told apart by call id alone, so the order in which the
// answers arrive does not matter.
TEST_F(RpcServerTest, UnaryServiceAnswersEachCallOnItsReplyChannel) {
  auto handle = serve("echo", echo_handler());
  caller->listen("echo");
  caller->request("echo", 1, "one");
  caller->request("echo", 2, "two");
  const auto first = caller->response(1), second = caller->response(2);
  EXPECT_EQ(first.response.status, RpcStatus(RpcStatus::Fixed::Ok));
  EXPECT_EQ(first.body(), "echo:one");
  EXPECT_EQ(second.body(), "echo:two");
  auto names = node_access::announce(*server).local_services()->public_snapshot();
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  // The first two answers are already in, so both handler runs have been counted by the time this
  // reads the counter.
  EXPECT_GE(node_access::rpc(*server).metrics()->for_service("echo")->handler_invocations_total.load(), 2u);
}

TEST_F(RpcServerTest, RegistrationRefusalsLeaveNothingBehindAndTheNameReusable) {
  {
    // Differs from the name accepted further down only by its capital letter.
    auto bad = MeshNode::serve_rpc_unary_impl(server, "Echo", echo_handler(), ServeAccess::make_public());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, rpc::ServeError::Kind::InvalidServiceName);
    // Just the start of the message is compared, so the explanation after the colon may change
    // freely.
    EXPECT_TRUE(rpc::message(bad.error()).starts_with("invalid service name: ")) << rpc::message(bad.error());
    EXPECT_EQ(node_access::announce(*server).local_services()->size(), 0u);
  }
  // Zero as the first argument is what gets these two refused, with the same message for both. The
  // access class test registers `protected_with(1)` and succeeds.
  for (const auto& access : {ServeAccess::protected_with(0), ServeAccess::subnet_exported(0, {})}) {
    auto refused = MeshNode::serve_rpc_unary_impl(server, "echo", echo_handler(), access);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(rpc::message(refused.error()),
              "invalid protected registration: protected registration requires an org-protected admission mode, not "
              "PublicAuthenticated");
    EXPECT_EQ(node_access::announce(*server).local_services()->size(), 0u);
  }
  // From here on the prefix in the answer shows which registration is live.
  auto first = serve("echo", echo_handler("first:"));
  ASSERT_TRUE(first.is_open());
  // The same request channel is refused whatever the call shape.
  auto again = MeshNode::serve_rpc_unary_impl(server, "echo", echo_handler(), ServeAccess::make_public());
  // A null handler is enough here, because the taken name is what has to refuse this registration.
  auto duplex = MeshNode::serve_rpc_duplex(server, "echo", nullptr);
  for (const auto* r : {&again, &duplex}) {
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(rpc::message(r->error()), "already serving service `echo` on this node");
  }
  caller->listen("echo");
  caller->request("echo", 1, "x");
  // The two refused attempts must not have disturbed the service that was there first.
  EXPECT_EQ(caller->response(1).body(), "first:x");

  // Closing has to free the name at once: the next line registers it again without waiting.
  first.close();
  auto second = serve("echo", echo_handler("second:"));
  // No new `listen()` is needed, as the reply channel is the same for the second registration.
  caller->request("echo", 2, "y");
  EXPECT_EQ(caller->response(2).body(), "second:y");
  // The first registration's late clean-up must not remove the second's entry.
  first.close();
  // Full equality, so this fails if the second closing removed the live entry and also if the name
  // were listed twice.
  EXPECT_EQ(node_access::announce(*server).local_services()->public_snapshot(), std::vector<std::string>{"echo"});
}

// Registers one service for each access class and looks each up in the snapshot for its
// visibility. It checks presence there, not absence from the other snapshots.
TEST_F(RpcServerTest, AccessClassesAreEnteredWithTheirVisibility) {
  struct Case {
    const char* service;
    ServeAccess access;
    announce::LocalServiceVisibility visibility;
  };
  // A protected service is listed as public like an open one: its protection lies in the admission
  // of calls, not in hiding the name.
  const Case cases[] = {
      {"pub", ServeAccess::make_public(), announce::LocalServiceVisibility::Public},
      {"prot", ServeAccess::protected_with(1), announce::LocalServiceVisibility::Public},
      {"same", ServeAccess::same_org(), announce::LocalServiceVisibility::OwnerScoped},
      {"grant", ServeAccess::granted(), announce::LocalServiceVisibility::Granted},
  };
  // Holds the registrations open until the snapshots have been read, since a closed service leaves
  // them.
  std::vector<rpc_server::ServeHandle> handles;
  for (const auto& c : cases) handles.push_back(serve(c.service, echo_handler(), c.access));
  auto listed = [&](announce::LocalServiceVisibility v) {
    auto& reg = *node_access::announce(*server).local_services();
    return v == announce::LocalServiceVisibility::Public        ? reg.public_snapshot()
           : v == announce::LocalServiceVisibility::OwnerScoped ? reg.owner_scoped_snapshot()
                                                                : reg.granted_snapshot();
  };
  for (const auto& c : cases) {
    auto names = listed(c.visibility);
    EXPECT_NE(std::find(names.begin(), names.end(), c.service), names.end()) << c.service;
  }
}

TEST_F(RpcServerTest, UnknownServicesAndForeignRequestsGetNoReply) {
  auto handle = serve("echo", echo_handler());
  caller->listen("echo");
  // Nobody serves this name. The caller listens anyway, so that a reply would be seen if one were
  // sent.
  caller->listen("nosuch");
  caller->request("nosuch", 1, "lost");
  // A request on echo's channel that names another service is dropped by the pre-check.
  caller->request("echo", 2, "lost", 0, {}, "other");
  // Sent after the two bad requests. Its answer shows that the dropped frame did not stop the
  // service.
  caller->request("echo", 3, "kept");
  EXPECT_EQ(caller->response(3).body(), "echo:kept");
  // Silence cannot be waited for on a condition, so a fixed pause gives a wrong reply time to
  // arrive before the counts are read.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(caller->count(1), 0u);
  EXPECT_EQ(caller->count(2), 0u);
}

// The announcement is signed with the server's own key and replaces the entry the server holds
// about itself, which is what its gate consults for an incoming call.
TEST_F(RpcServerTest, ACallerTheNodesOwnAnnouncementLeavesOutIsDeniedByTheCapabilityGate) {
  auto handle = serve("gated", echo_handler());
  // The node's own entry now lets only another node call it.
  capability::CapabilityAnnouncement ann;
  ann.node_id = server->node_id();
  ann.entity_id = server->keys().identity->entity_id();
  ann.version = node_access::announce(*server).announce_version() + 1'000'000;  // above the node's own
  ann.timestamp_ns = core::unix_ns();
  ann.ttl_secs = 300;
  ann.capabilities.add_tag(rpc::service_tag("gated"));
  // Any node id other than the caller's will do: a list that is not empty and lacks the caller
  // shuts the caller out.
  ann.allowed_nodes = {caller_node->node_id() + 1};
  // Signing comes after the last field is set. The second announcement below changes three fields
  // and so has to be signed again.
  ASSERT_TRUE(ann.sign(*server->keys().identity));
  announce::ingest_with_owner_projection(node_access::announce_uses(*server), ann, true);

  caller->listen("gated");
  caller->request("gated", 1, "x");
  const auto denied = caller->response(1);
  EXPECT_EQ(denied.response.status, RpcStatus(RpcStatus::Fixed::CapabilityDenied));
  EXPECT_EQ(denied.body(), "callee-side capability-auth gate denied vrpc:gated");
  // One denial and no handler run: the gate decides before the handler is reached.
  EXPECT_EQ(node_access::rpc(*server).metrics()->for_service("gated")->capability_denied_total.load(), 1u);
  EXPECT_EQ(node_access::rpc(*server).metrics()->for_service("gated")->handler_invocations_total.load(), 0u);

  // Listed beside another node, the caller passes.
  ann.version += 1;
  // The second announcement must count as newer than the first to replace it, so its version was
  // raised by one and its time is taken afresh.
  ann.timestamp_ns = core::unix_ns();
  ann.allowed_nodes = {caller_node->node_id() + 1, caller_node->node_id()};
  ASSERT_TRUE(ann.sign(*server->keys().identity));
  announce::ingest_with_owner_projection(node_access::announce_uses(*server), ann, true);
  caller->request("gated", 2, "y");
  EXPECT_EQ(caller->response(2).body(), "echo:y");
}

// The fixed names the SDK and payment layers serve under are valid service names.
TEST_F(RpcServerTest, TheSdkAndPaymentServicesCanBeServed) {
  // Kept together so that all these services are open at the same time, which also shows that
  // their names do not clash.
  std::vector<rpc_server::ServeHandle> handles;
  for (std::string_view name : rpc_server::kSdkServiceNames) handles.push_back(serve(name, echo_handler()));
  for (const auto& h : handles) EXPECT_TRUE(h.is_open()) << h.service();
  caller->listen("vyx.payments.quote.v1");
  caller->request("vyx.payments.quote.v1", 1, "q");
  EXPECT_EQ(caller->response(1).body(), "echo:q");
}

// Two calls are parked in the handler to use up a limit of two, so the third has to be refused
// while they still run.
TEST_F(RpcServerTest, CallsBeyondTheServiceLimitAreRefusedAsOverloaded) {
  auto gate = std::make_shared<Gate>();
  // The gate is captured as a shared pointer, so parked calls and the test keep it alive between
  // them.
  auto handler = std::make_shared<FnHandler>([gate](rpc::RpcContext) -> rt::awaitable<rpc::HandlerResult<rpc::RpcResponsePayload>> {
    co_await gate->wait();
    co_return rpc::RpcResponsePayload::with_text(RpcStatus::Fixed::Ok, "done");
  });
  auto handle = serve("slow", handler, ServeAccess::make_public(), ServeLimits{.max_in_flight = 2});
  caller->listen("slow");
  caller->request("slow", 1, "");
  caller->request("slow", 2, "");
  // Without this wait the third request could be judged before both others were counted, and the
  // refusal would depend on timing.
  ASSERT_TRUE(testing::eventually([&] { return node_access::rpc(*server).metrics()->for_service("slow")->handler_in_flight.load() == 2; }));
  caller->request("slow", 3, "");
  // Answered while the gate is still closed, so a refusal does not wait for a place to become
  // free.
  EXPECT_EQ(caller->response(3).response.status, RpcStatus(RpcStatus::Fixed::Overloaded));
  gate->open();
  EXPECT_EQ(caller->response(1).body(), "done");
  EXPECT_EQ(caller->response(2).body(), "done");
}

// A handler kind that runs its work on the blocking pool under a time-out, as the foreign
// callable handlers do: a job that hangs keeps its thread after its call answered.
struct BlockingJobHandler final : rpc::RpcHandler {
  rt::Handle runtime;
  // Shared, so that a single `set_value()` releases every job waiting on it.
  std::shared_future<void> release;
  // Raised on threads of the blocking pool and read by the test thread.
  std::atomic<int> jobs_started{0};
  BlockingJobHandler(rt::Handle h, std::shared_future<void> r) : runtime(std::move(h)), release(std::move(r)) {}

  rt::awaitable<rpc::HandlerResult<rpc::RpcResponsePayload>> call(rpc::RpcContext ctx) override {
    // The place is taken before any job is spawned. A call that finds none answers as overloaded
    // and does not touch the blocking pool.
    auto place = rpc::BlockingWorkLimit::try_take(ctx.blocking);
    if (!place) co_return std::unexpected(rpc::RpcHandlerError::overloaded(rpc::blocking_overload_text(ctx.blocking->limit())));
    // The place moves into the job, so it is given back when the job ends and not when the call
    // answers. Held by the coroutine instead, it would be free again after the time-out while its
    // thread was still stuck.
    auto job = runtime.spawn_blocking([this, place = std::move(place), release = release] {
      ++jobs_started;
      release.wait();
    });
    // The time-out ends the wait for the job, not the job itself, which goes on blocking its
    // thread until `release` is set.
    if (!co_await rt::timeout(50ms, job.wait())) {
      co_return std::unexpected(rpc::RpcHandlerError::internal("handler did not respond within 50 ms"));
    }
    co_return rpc::RpcResponsePayload::with_text(RpcStatus::Fixed::Ok, "ran");
  }
};

TEST_F(RpcServerTest, HungBlockingJobsKeepTheirPlacesSoPeersCannotDrainThePool) {
  std::promise<void> release;
  auto handler = std::make_shared<BlockingJobHandler>(runtime.handle(), release.get_future().share());
  auto handle = serve("py", handler, ServeAccess::make_public(), ServeLimits{.max_blocking_jobs = 2});
  caller->listen("py");
  // One call at a time: each answers after its 50 ms time-out and leaves a stuck job behind. After
  // the second, both places are taken although no call is open any more.
  for (std::uint64_t id : {1, 2}) {
    caller->request("py", id, "");
    const auto r = caller->response(id);
    EXPECT_EQ(r.response.status, RpcStatus(RpcStatus::Fixed::Internal)) << r.body();
  }
  // Both calls answered, both jobs still hold their threads: the next call takes none.
  caller->request("py", 3, "");
  const auto refused = caller->response(3);
  EXPECT_EQ(refused.response.status, RpcStatus(RpcStatus::Fixed::Overloaded));
  EXPECT_EQ(refused.body(), "service overloaded: all 2 blocking handler places are taken");
  // Still two, so the refused call did not start a job that merely went unnoticed.
  EXPECT_EQ(handler->jobs_started.load(), 2);

  // Once the jobs return, their places are free again.
  release.set_value();
  // Raised before each use, so the first retry is call 4. A fresh id each time keeps an earlier
  // refusal from being read as the answer to a later try.
  std::uint64_t id = 3;
  EXPECT_TRUE(testing::eventually([&] {
    caller->request("py", ++id, "");
    // The jobs give their places back some time after the release, so a refusal or a missing
    // answer within 200 ms just means another try.
    const auto r = caller->responses(id, 1, 200ms);
    return r.size() == 1 && r.front().body() == "ran";
  }));
}

TEST_F(RpcServerTest, DroppingTheHandleLetsRunningCallsAnswerAndRefusesNewFrames) {
  auto gate = std::make_shared<Gate>();
  auto handler = std::make_shared<FnHandler>([gate](rpc::RpcContext) -> rt::awaitable<rpc::HandlerResult<rpc::RpcResponsePayload>> {
    co_await gate->wait();
    co_return rpc::RpcResponsePayload::with_text(RpcStatus::Fixed::Ok, "late");
  });
  auto handle = serve("drain", handler);
  caller->listen("drain");
  caller->request("drain", 1, "");
  // The close has to meet a call that is already running. Closing earlier could refuse call 1 as
  // well.
  ASSERT_TRUE(testing::eventually([&] { return node_access::rpc(*server).metrics()->for_service("drain")->handler_in_flight.load() == 1; }));
  handle.close();
  // The name leaves the listing with the close itself, not when the last running call ends.
  EXPECT_TRUE(node_access::announce(*server).local_services()->public_snapshot().empty());
  caller->request("drain", 2, "");
  // A request after the close is refused at once, its handler never run (it was left
  // unanswered, to its caller's deadline).
  const auto refused = caller->response(2);
  EXPECT_EQ(refused.response.status.code(), 4);
  EXPECT_EQ(refused.body(), rpc::kServiceClosedText);
  gate->open();
  // The call that was running at the close still delivers its answer through the closed service.
  EXPECT_EQ(caller->response(1).body(), "late");
  std::this_thread::sleep_for(200ms);
  // Exactly one frame for call 2: the refusal, with no second answer after the gate opened.
  EXPECT_EQ(caller->count(2), 1u);
}

// Handler jobs still running when the server node shuts down: shutdown waits for those that
// end by themselves, cuts short, at its bound, one that never would, and leaves no task of the
// node running.
TEST_F(RpcServerTest, ShutdownWaitsForTheHandlerJobsInFlightAndLeavesNoTaskRunning) {
  // Sixteen slow calls and one stuck call make the 17 handlers that are awaited below.
  constexpr int kSlow = 16;
  // The handlers hold these locals by reference, so no handler may outlive the test body. The
  // shutdown checked below is what ends them in time.
  std::atomic<int> started{0}, finished{0};
  auto slow = std::make_shared<FnHandler>([&](rpc::RpcContext) -> rt::awaitable<rpc::HandlerResult<rpc::RpcResponsePayload>> {
    ++started;
    co_await rt::sleep(300ms);  // deaf to the node's stop
    ++finished;
    co_return rpc::RpcResponsePayload::with_text(RpcStatus::Fixed::Ok, "done");
  });
  auto stuck = std::make_shared<FnHandler>([&](rpc::RpcContext) -> rt::awaitable<rpc::HandlerResult<rpc::RpcResponsePayload>> {
    ++started;
    co_await rt::sleep(1h);
    co_return rpc::RpcResponsePayload::with_text(RpcStatus::Fixed::Ok, "never");
  });
  auto slow_handle = serve("slow", slow);
  auto stuck_handle = serve("stuck", stuck);
  // The call ids of the two services overlap at 1. The test listens on neither reply channel,
  // since it judges by the counters and not by the answers.
  for (int i = 1; i <= kSlow; ++i) caller->request("slow", i, "");
  caller->request("stuck", 1, "");
  // Shutdown must find every handler already inside its sleep, as a request that had not started
  // yet would not be counted in `finished`.
  ASSERT_TRUE(testing::eventually([&] { return started.load() == kSlow + 1; }));
  // A lower bound, because the task set may hold other work of the node besides these handlers.
  EXPECT_GE(node_access::rpc(*server).tasks().size(), std::size_t{kSlow + 1});

  const auto t0 = std::chrono::steady_clock::now();
  // `TearDown()` calls shutdown on this node once more, so a second call has to be harmless.
  shutdown(*server);
  const auto took = std::chrono::steady_clock::now() - t0;
  // The slow handlers need 300 ms, so shutdown has to wait for them rather than cancel everything
  // at once.
  EXPECT_EQ(finished.load(), kSlow);
  // The stuck job held shutdown to its bound, then was cancelled.
  EXPECT_GE(took, lifecycle::Lifecycle::kStopDeadline - 100ms);
  // The upper bound shows that one job sleeping for an hour costs no more than the stop deadline
  // plus some slack.
  EXPECT_LT(took, 2 * lifecycle::Lifecycle::kStopDeadline);
  EXPECT_EQ(node_access::rpc(*server).tasks().size(), 0u);
  EXPECT_EQ(node_access::lifecycle(*server).group().size(), 0u);
}

// ---- streaming shapes ----

struct ChunkingHandler final : rpc::RpcStreamingHandler {
  // Has to be set before the service is called, as the handler reads it without a lock. Left null,
  // the handler runs straight through.
  std::shared_ptr<Gate> hold;  // set: wait there after the first chunk
  std::mutex mu;
  std::vector<bool> sent;  // what each send reported
  // Sends the request body with an index added, so a body of "t" gives "t0", "t1" and "t2".
  // Returning is what ends the stream; the handler sends no end marker itself.
  rt::awaitable<rpc::HandlerResult<void>> call(rpc::RpcContext ctx, rpc::RpcResponseSink sink) override {
    const std::string body(as_text(ctx.request.body.view()));
    for (int i = 0; i < 3; ++i) {
      const bool queued = sink.send(shared_text(body + std::to_string(i)));
      {
        // The lock lives in a block of its own so that it is released before the wait below. A
        // mutex must not be held across a suspension, because the coroutine may resume on another
        // thread.
        std::lock_guard lock(mu);
        sent.push_back(queued);
      }
      if (hold && i == 0) co_await hold->wait();
    }
    co_return rpc::HandlerResult<void>{};
  }
  // Returns a copy made under the lock, so the caller can compare it while the handler may still
  // be running.
  std::vector<bool> reports() {
    std::lock_guard lock(mu);
    return sent;
  }
};

TEST_F(RpcServerTest, ServerStreamingSendsEveryChunkThenOneCleanEnd) {
  auto h = std::make_shared<ChunkingHandler>();
  auto handle = MeshNode::serve_rpc_streaming(server, "ticks", h);
  ASSERT_TRUE(handle.has_value());
  caller->listen("ticks");
  caller->request("ticks", 1, "t", rpc::kFlagStreamingResponse);
  const auto frames = caller->stream(1);
  // Three chunks and the terminal frame. The count also shows that nothing is doubled or left out.
  ASSERT_EQ(frames.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(frames[i].body(), "t" + std::to_string(i));
  EXPECT_EQ(frames.back().response.status, RpcStatus(RpcStatus::Fixed::Ok));
  EXPECT_TRUE(frames.back().ends_stream());
  EXPECT_EQ(h->reports(), (std::vector<bool>{true, true, true}));
}

// A cancelled flow-controlled stream: the pump stops, so the chunks sent after the CANCEL are
// discarded, their sends say so, and the stream ends as cancelled.
TEST_F(RpcServerTest, ACancelledServerStreamEndsWithCancelledAndLaterSendsReportTheDrop) {
  auto gate = std::make_shared<Gate>();
  auto h = std::make_shared<ChunkingHandler>();
  h->hold = gate;
  auto handle = MeshNode::serve_rpc_streaming(server, "ticks", h);
  ASSERT_TRUE(handle.has_value());
  caller->listen("ticks");
  // A window of one chunk, and the test grants no more. The first chunk uses it up, so later
  // chunks depend on the pump, which the CANCEL stops.
  rpc::Headers window{{std::string(rpc::kHeaderStreamWindowInitial), rpc::testing::bytes_of("1")}};
  caller->request("ticks", 1, "t", rpc::kFlagStreamingResponse, window);
  // Waiting for the first chunk puts the CANCEL between the first and the second send, where the
  // handler is held at the gate.
  ASSERT_EQ(caller->responses(1, 1).size(), 1u);
  caller->cancel("ticks", 1);
  // The CANCEL must leave the handler running at its gate, as its two later sends are what this
  // test is about.
  ASSERT_TRUE(testing::eventually([&] { return node_access::rpc(*server).metrics()->for_service("ticks")->handler_in_flight.load() == 1; }));
  // The in-flight count was already 1 before the CANCEL, so it cannot show that the CANCEL has
  // arrived. The pause gives it time to stop the pump before the handler goes on.
  std::this_thread::sleep_for(50ms);
  gate->open();
  const auto frames = caller->stream(1);
  // The first chunk and the terminal frame, with "t1" and "t2" missing from between them.
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames.front().body(), "t0");
  EXPECT_EQ(frames.back().response.status, RpcStatus(RpcStatus::Fixed::Cancelled));
  // The handler learns of the drop from the result of each send and is not interrupted: it still
  // makes all three.
  EXPECT_EQ(h->reports(), (std::vector<bool>{true, false, false}));
}

struct ConcatHandler final : rpc::RpcClientStreamingHandler {
  rt::awaitable<rpc::HandlerResult<rpc::RpcResponsePayload>> call(rpc::RpcStreamingContext,
                                                                  rpc::RequestStream requests) override {
    // `recv()` gives nothing once the request stream has ended, which closes the loop. The body of
    // the opening request comes out as the first chunk, so "a", "b" and "c" fold into "abc".
    std::string all;
    while (auto chunk = co_await requests.recv()) all += std::string(as_text(chunk->view()));
    co_return rpc::RpcResponsePayload::with_text(RpcStatus::Fixed::Ok, all);
  }
};

TEST_F(RpcServerTest, ClientStreamingFoldsEveryChunkIntoOneResponse) {
  auto handle = MeshNode::serve_rpc_client_stream(server, "concat", std::make_shared<ConcatHandler>());
  ASSERT_TRUE(handle.has_value());
  caller->listen("concat");
  // The request window asks for credit: each chunk read returns one grant.
  rpc::Headers window{{std::string(rpc::kHeaderRequestWindowInitial), rpc::testing::bytes_of("4")}};
  // Sent without the end flag, so the handler goes on waiting for chunks until the one marked as
  // last.
  caller->request("concat", 1, "a", rpc::kFlagClientStreamingRequest, window);
  caller->chunk("concat", 1, "b", false);
  caller->chunk("concat", 1, "c", true);
  const auto r = caller->response(1);
  EXPECT_EQ(r.response.status, RpcStatus(RpcStatus::Fixed::Ok));
  EXPECT_EQ(r.body(), "abc");
  // The single response accounts for one frame. Any further frame under this call id is of another
  // kind, which `count()` includes and `responses()` would hide.
  EXPECT_TRUE(testing::eventually([&] { return caller->count(1) > 1; })) << "no request credit came back";
}

// As a relay delivers them: the server knows the delivering peer under another identity than
// the one whose origin the frames carry.
TEST_F(RpcServerTest, RelayedRequestsThatAskForRequestCreditAreDroppedOthersServed) {
  auto concat = MeshNode::serve_rpc_client_stream(server, "concat", std::make_shared<ConcatHandler>());
  auto ticks = MeshNode::serve_rpc_streaming(server, "ticks", std::make_shared<ChunkingHandler>());
  ASSERT_TRUE(concat.has_value() && ticks.has_value());
  const auto relay = identity::EntityKeypair::generate().entity_id();
  // Replaces the identity recorded for the delivering peer while the frames keep the caller's own
  // origin, so the two no longer match. It has to happen before the first request is sent.
  node_access::peers(*server).peer_entity_ids()->write(caller_node->node_id(), [&](auto& m) { m[caller_node->node_id()] = relay; });
  caller->listen("concat");
  caller->listen("ticks");

  rpc::Headers request_window{{std::string(rpc::kHeaderRequestWindowInitial), rpc::testing::bytes_of("4")}};
  // Carries the end flag too, so opening and end are one frame and no chunk has to follow. Call 2
  // is the same but for the window header, which leaves that header as the one reason for a drop.
  caller->request("concat", 1, "windowed", rpc::kFlagClientStreamingRequest | rpc::kFlagRequestEnd, request_window);
  caller->request("concat", 2, "plain", rpc::kFlagClientStreamingRequest | rpc::kFlagRequestEnd);
  // This window governs the response direction, so it is not a request for request credit. Eight
  // is more than the three chunks need, so the stream ends without any grant from the caller.
  rpc::Headers stream_window{{std::string(rpc::kHeaderStreamWindowInitial), rpc::testing::bytes_of("8")}};
  caller->request("ticks", 3, "t", rpc::kFlagStreamingResponse, stream_window);

  // The two calls that are served are awaited first, so the server has had time for the earlier
  // call 1 before its silence is judged.
  EXPECT_EQ(caller->response(2).body(), "plain");
  EXPECT_EQ(caller->stream(3).size(), 4u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(caller->count(1), 0u);
  // Counted exactly once, so the silence on call 1 is a deliberate drop and neither of the other
  // calls was taken for one.
  EXPECT_EQ(node_access::rpc(*server).metrics()->for_service("concat")->relayed_flow_control_rejections.load(), 1u);
}

struct EchoDuplex final : rpc::RpcDuplexHandler {
  rt::awaitable<rpc::HandlerResult<void>> call(rpc::RpcStreamingContext, rpc::RequestStream requests,
                                               rpc::RpcResponseSink sink) override {
    // Each chunk is answered before the next one is read, so the echoes keep the order of the
    // requests. The result of the send is not needed, as the loop ends with the request stream.
    while (auto chunk = co_await requests.recv()) {
      (void)co_await sink.send_wait(shared_text("<" + std::string(as_text(chunk->view())) + ">"));
    }
    co_return rpc::HandlerResult<void>{};
  }
};

TEST_F(RpcServerTest, DuplexEchoesChunksAndEndsOnceTheRequestsEnd) {
  auto handle = MeshNode::serve_rpc_duplex(server, "pipe", std::make_shared<EchoDuplex>());
  ASSERT_TRUE(handle.has_value());
  caller->listen("pipe");
  // Both flags together ask for the duplex shape. "x" travels in the opening frame and "y" in the
  // chunk that ends the requests, which gives two echoes and one terminal frame.
  caller->request("pipe", 1, "x", rpc::kFlagClientStreamingRequest | rpc::kFlagStreamingResponse);
  caller->chunk("pipe", 1, "y", true);
  const auto frames = caller->stream(1);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].body(), "<x>");
  EXPECT_EQ(frames[1].body(), "<y>");
  EXPECT_EQ(frames[2].response.status, RpcStatus(RpcStatus::Fixed::Ok));
  EXPECT_TRUE(frames[2].ends_stream());
}

// A server with channel configurations, as hosts run it: its services install their request
// and reply channels there, so callers may subscribe to their reply channels.
class RpcServerWithConfigs : public RpcServerTest {
 protected:
  // Repeats the base set-up instead of calling it, because the registry has to be installed after
  // the server is made and before it is linked and started.
  void SetUp() override {
    server = make();
    caller_node = make();
    ASSERT_TRUE(server && caller_node);
    server->set_channel_configs(std::make_shared<channel::ChannelConfigRegistry>());
    link(*server, *caller_node);
    start(*server);
    start(*caller_node);
    caller = std::make_unique<Caller>(runtime, caller_node, server);
  }
};

// The node's own call paths against its servers: a server stream and a unary call.
TEST_F(RpcServerWithConfigs, TheNodesCallPathsReachItsServers) {
  auto unary = serve("echo", echo_handler());
  auto ticks = MeshNode::serve_rpc_streaming(server, "ticks", std::make_shared<ChunkingHandler>());
  ASSERT_TRUE(ticks.has_value());
  // Serving announces the new tags from a task of its own; the callee's gate admits calls only
  // once they are announced, so announce them here before calling.
  ASSERT_TRUE(rt::block_on(runtime, server->announce_from_baseline(std::chrono::seconds(300))).has_value());
  std::vector<std::string> chunks;
  // The lambda captures nothing and takes all it needs as parameters. The references stay valid
  // because `block_on` does not return before the coroutine has finished.
  auto reply = rt::block_on(runtime, [](MeshNode& n, std::uint64_t target, std::vector<std::string>& chunks)
                                         -> rt::awaitable<std::expected<rpc_client::RpcReply, rpc::RpcError>> {
    rpc_client::CallOptions options;
    // Worked out once and used for both calls, so stream and unary call share the same options.
    options.deadline = rpc_client::CallOptions::deadline_in(5s);
    auto stream = co_await n.call_streaming(target, "ticks", shared_text("s"), options);
    // A non-fatal check, because the fatal kind uses a plain `return`, which a coroutine does not
    // allow.
    EXPECT_TRUE(stream.has_value());
    if (stream) {
      // An empty result is the end of the stream, whereas an item may itself hold an error. Errors
      // are reported and left out of `chunks`, so the comparison at the end fails as well.
      while (auto item = co_await (*stream)->next()) {
        EXPECT_TRUE(*item) << rpc::message(item->error());
        if (*item) chunks.emplace_back(as_text((*item)->view()));
      }
    }
    co_return co_await n.call(target, "echo", shared_text("hi"), options);
  }(*caller_node, server->node_id(), chunks));
  ASSERT_TRUE(reply.has_value()) << rpc::message(reply.error());
  EXPECT_EQ(std::string(as_text(reply->body.view())), "echo:hi");
  EXPECT_EQ(chunks, (std::vector<std::string>{"s0", "s1", "s2"}));
}

// ---- organisation admission ----

// The server node holds a node authority of org O; the caller node's identity is a member.
class ProtectedServiceTest : public testing::NodeAuthorityFixture {
 protected:
  // The parent set-up comes first, since `create_with_authority()` and the keys used here belong
  // to that fixture.
  void SetUp() override {
    testing::NodeAuthorityFixture::SetUp();
    auto created = create_with_authority();
    ASSERT_TRUE(created.has_value()) << bus::message(to_adapter_error(created.error()));
    server = *created;
    // The node runs under the same key that `proof_for()` certifies and signs with, so the proof
    // and the sending node name the same identity.
    caller_node = make(testing::loopback_config(), member_key);
    ASSERT_TRUE(caller_node);
    testing::link_nodes(*server, *caller_node);
    start(*server);
    start(*caller_node);
    caller = std::make_unique<Caller>(runtime, caller_node, server);
  }
  void TearDown() override {
    caller.reset();
    if (server) shutdown(*server);
    if (caller_node) shutdown(*caller_node);
  }
  // Unlike the fixture's `create`, this returns the bare node and null on failure, which the
  // set-up then checks.
  std::shared_ptr<MeshNode> make(MeshNodeConfig config, identity::EntityKeypair id) {
    auto n = create(std::move(config), std::move(id));
    EXPECT_TRUE(n.has_value());
    return n ? *n : nullptr;
  }

  // The "vyx-org-admission" header a member of O sends for `request` as call `call_id`.
  rpc::Header proof_for(std::string_view service, std::uint64_t call_id, const rpc::RpcRequestPayload& request) {
    // The certificate and the dispatcher grant run from 100 s before now to 1,000 s after it,
    // which leaves room for clock rounding. The proof itself expires 20 s from now and is given in
    // nanoseconds, hence the factor. Its signature starts empty and is filled in last.
    const std::uint64_t now = org::current_timestamp();
    org::OrgCallProof proof{org::testing::signed_cert(org_key, member_key.entity_id(), now - 100, now + 1000, 5),
                            org::testing::signed_dispatcher(org_key, member_key.entity_id(),
                                                            org::DispatcherScope::any(), now - 100, now + 1000),
                            std::nullopt, (now + 20) * 1'000'000'000ull, {}};
    // Views into `request`, used just for the digest below. They cover the headers present at this
    // moment, so the proof header has to be appended after this method returns, as all its callers
    // do.
    std::vector<subnet::RpcHeaderView> headers;
    for (const auto& h : request.headers) headers.push_back({h.name, ByteView(h.value)});
    // Takes in the service name, deadline, flags, headers and body. A change to any of these after
    // signing gives another digest, and the signature no longer fits.
    const auto digest = *subnet::org_admission_gate::org_request_digest(
        {request.service, request.deadline_ns, request.flags, headers, request.body.view()});
    // Ties the signature to the org, the serving node, the call id, the service and the digest. A
    // proof made for call 99 therefore does not fit a frame sent as call 3.
    const auto binding = proof.binding_for_verify(org, node_key.entity_id(), call_id,
                                                  org::CapabilityAuthorityId::for_service(service), digest);
    proof.signature = binding.sign(member_key);
    return rpc::Header{std::string(rpc::kHeaderOrgAdmission), proof.encode()};
  }

  // Both the identity of the caller node and the signer of the proofs. The two uses have to stay
  // the same key for a call to be admitted.
  identity::EntityKeypair member_key = org::testing::key_of(0x33);
  std::shared_ptr<MeshNode> server, caller_node;
  std::unique_ptr<Caller> caller;
};

TEST_F(ProtectedServiceTest, SameOrgMembersAreAdmittedAndEveryRefusalIsACoarseDenial) {
  // Read by the admission policy on the server's side and switched by the test thread, hence
  // atomic.
  std::atomic<bool> policy_admits{true};
  // Written inside the handler and read by the test, both under `seen_mu`.
  std::optional<rpc::OrgAdmissionRecord> seen;
  std::mutex seen_mu;
  auto handler = std::make_shared<FnHandler>([&](rpc::RpcContext ctx) -> rt::awaitable<rpc::HandlerResult<rpc::RpcResponsePayload>> {
    {
      std::lock_guard lock(seen_mu);
      seen = ctx.admission;
    }
    // The handler must not get to see the proof header. What it finds goes back as the body, so
    // the check itself is made on the test thread.
    const bool stripped = std::none_of(ctx.request.headers.begin(), ctx.request.headers.end(),
                                       [](const rpc::Header& h) { return h.name == rpc::kHeaderOrgAdmission; });
    co_return rpc::RpcResponsePayload::with_text(RpcStatus::Fixed::Ok, stripped ? "in" : "header leaked");
  });
  auto served = MeshNode::serve_rpc_unary_impl(
      server, "vault", handler, ServeAccess::same_org([&](const org::OrgCallProof&) { return policy_admits.load(); }));
  ASSERT_TRUE(served.has_value()) << rpc::message(served.error());
  caller->listen("vault");

  // Signs for `id`, while the id on the frame is chosen separately in `send`. The mismatch case
  // relies on the two being independent.
  auto signed_request = [&](std::uint64_t id, std::uint16_t flags = 0) {
    auto r = Caller::make_request("vault", "body", flags, {});
    r.headers.push_back(proof_for("vault", id, r));
    return r;
  };
  const std::uint64_t route = channel::channel_hash(rpc::request_channel_name("vault"));
  // Goes past `Caller::request()`, which would build a new payload and so lose the signed one.
  auto send = [&](std::uint64_t id, const rpc::RpcRequestPayload& r) {
    caller->send("vault", rpc::build_request_frame(caller_node->identity_origin_hash(), id, route, r));
  };

  send(1, signed_request(1));
  const auto admitted = caller->response(1);
  EXPECT_EQ(admitted.response.status, RpcStatus(RpcStatus::Fixed::Ok));
  EXPECT_EQ(admitted.body(), "in");
  {
    std::lock_guard lock(seen_mu);
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(seen->caller_entity, member_key.entity_id().bytes());
  }

  struct Denial {
    const char* name;
    std::uint64_t call_id;
    // A function rather than a finished request, so each proof is signed just before it is sent
    // and its short life does not run out during the earlier cases.
    std::function<rpc::RpcRequestPayload()> request;
    std::uint8_t coarse;  // 0 denied, 1 not supported, 2 unavailable
  };
  const Denial denials[] = {
      {"no proof", 2, [&] { return Caller::make_request("vault", "body", 0, {}); }, 0},
      {"proof for another call", 3, [&] { return signed_request(99); }, 0},
      {"body changed after signing",
       4,
       [&] {
         // Signed with the original body first and altered afterwards, so the proof is genuine but
         // its digest is not that of the request sent.
         auto r = signed_request(4);
         r.body = shared_text("other");
         return r;
       },
       0},
      {"streaming request", 5, [&] { return signed_request(5, rpc::kFlagStreamingResponse); }, 1},
      {"replayed proof", 1, [&] { return signed_request(1); }, 0},
  };
  for (const auto& d : denials) {
    send(d.call_id, d.request());
    // Call 1 already has its Ok answer from the first send, so the replay has to wait for a second
    // response. `back()` then picks the refusal and not the old answer.
    const auto r = caller->responses(d.call_id, d.call_id == 1 ? 2 : 1);
    ASSERT_FALSE(r.empty()) << d.name;
    EXPECT_EQ(r.back().response.status, RpcStatus(RpcStatus::Fixed::AdmissionRefused)) << d.name;
    // Fatal, because the next line reads the first byte of the body.
    ASSERT_EQ(r.back().response.body.size(), 1u) << d.name;
    EXPECT_EQ(r.back().response.body[0], d.coarse) << d.name;
  }

  // The proof for call 6 is in order, so this refusal can come from the policy alone.
  policy_admits = false;
  send(6, signed_request(6));
  const auto rejected = caller->response(6);
  EXPECT_EQ(rejected.response.status, RpcStatus(RpcStatus::Fixed::AdmissionRefused));
  // Of all the requests sent, just the first reached the handler.
  EXPECT_EQ(node_access::rpc(*server).metrics()->for_service("vault")->handler_invocations_total.load(), 1u);
}

// Signed calls sent back to back, with a CANCEL right behind the first: every call is
// admitted, and the CANCEL reaches the first call's handler after its REQUEST did, whether a
// frame was admitted where it arrived or waited for the request loop.
TEST_F(ProtectedServiceTest, ABurstOfSignedCallsIsAdmittedInFullAndKeepsItsFrameOrder) {
  auto gate = std::make_shared<Gate>();
  auto handler = std::make_shared<FnHandler>([gate](rpc::RpcContext) -> rt::awaitable<rpc::HandlerResult<rpc::RpcResponsePayload>> {
    co_await gate->wait();
    co_return rpc::RpcResponsePayload::with_text(RpcStatus::Fixed::Ok, "done");
  });
  auto served = MeshNode::serve_rpc_unary_impl(server, "vault", handler, ServeAccess::same_org());
  ASSERT_TRUE(served.has_value()) << rpc::message(served.error());
  caller->listen("vault");
  const std::uint64_t route = channel::channel_hash(rpc::request_channel_name("vault"));
  constexpr std::uint64_t kCalls = 24;
  std::vector<Bytes> frames;
  // Every frame is signed before the first is sent, so that signing does not space out the burst.
  for (std::uint64_t id = 1; id <= kCalls; ++id) {
    auto r = Caller::make_request("vault", "x", 0, {});
    r.headers.push_back(proof_for("vault", id, r));
    frames.push_back(rpc::build_request_frame(caller_node->identity_origin_hash(), id, route, r));
  }
  caller->send("vault", std::move(frames[0]));
  caller->cancel("vault", 1);
  for (std::uint64_t id = 2; id <= kCalls; ++id) caller->send("vault", std::move(frames[id - 1]));
  // The gate is still closed, so no call can have finished by itself. Reaching 24 means that call
  // 1 was started too, although its CANCEL came right behind it.
  ASSERT_TRUE(testing::eventually([&] {
    return node_access::rpc(*server).metrics()->for_service("vault")->handler_invocations_total.load() == kCalls;
  }));
  gate->open();
  // Had the CANCEL overtaken its REQUEST, it would have found no call to cancel and call 1 would
  // have answered "done" like the rest.
  EXPECT_EQ(caller->response(1).response.status, RpcStatus(RpcStatus::Fixed::Cancelled));
  for (std::uint64_t id = 2; id <= kCalls; ++id) {
    const auto r = caller->response(id);
    EXPECT_EQ(r.response.status, RpcStatus(RpcStatus::Fixed::Ok)) << "call " << id;
    EXPECT_EQ(r.body(), "done") << "call " << id;
  }
}

// A flood delivered on two intake threads while admission is slow: the requests the full
// inbound queue cannot take are answered at once with the overload status, before anything is
// admitted, and every other call is admitted and answered once admission goes on.
TEST_F(ProtectedServiceTest, RequestsAFullInboundQueueCannotTakeAreRefusedAsOverloadedAtOnce) {
  // Admission is held closed by a policy that waits for this promise, so the test decides when
  // calls move on from the queue.
  std::promise<void> open;
  const std::shared_future<void> opened = open.get_future().share();
  std::atomic<int> in_policy{0};
  auto served = MeshNode::serve_rpc_unary_impl(server, "vault", echo_handler(),
                                               ServeAccess::same_org([opened, &in_policy](const org::OrgCallProof&) {
                                                 // Counted before the wait, so the number shows how
                                                 // many calls have entered the policy, including
                                                 // those stuck in it.
                                                 in_policy.fetch_add(1);
                                                 opened.wait();
                                                 return true;
                                               }));
  ASSERT_TRUE(served.has_value()) << rpc::message(served.error());
  caller->listen("vault");
  const std::uint64_t route = channel::channel_hash(rpc::request_channel_name("vault"));
  // The service's callback, as the packet intake finds it by the header's channel hint.
  const auto registrations = node_access::rpc(*server).inbound_handlers()->read(
      static_cast<std::uint16_t>(route & 0xFFFF),
      [](const std::vector<rpc_tables::InboundRegistration>* v) { return v ? *v : std::vector<rpc_tables::InboundRegistration>{}; });
  // The lookup uses the low 16 bits of the channel hash, which different channels can share. The
  // full hash picks the right registration.
  const auto found = std::find_if(registrations.begin(), registrations.end(), [&](const auto& r) { return r.channel_hash == route; });
  ASSERT_NE(found, registrations.end());
  const rpc_tables::InboundHandler& deliver = *found->handler;

  // 1,024 places in the queue and 80 calls more, so 1,104 in all. Two are held in the policy and
  // 1,024 wait, which leaves 78 to be refused.
  constexpr std::uint64_t kQueue = 1024, kCalls = kQueue + 80;
  // Built and signed in advance, so that the flood is delivered without pauses between the calls.
  std::vector<rpc::RpcInboundEvent> events;
  for (std::uint64_t id = 1; id <= kCalls; ++id) {
    auto r = Caller::make_request("vault", "x", 0, {});
    r.headers.push_back(proof_for("vault", id, r));
    events.push_back({transport::SharedBytes::copy_of(rpc::build_request_frame(caller_node->identity_origin_hash(), id, route, r)),
                      route, caller_node->identity_origin_hash(), caller_node->node_id()});
  }
  // Call 1 is admitted where it arrives and holds that thread in the policy; call 2 queues, and
  // the request loop takes it into the policy too; calls 3 to 1,026 fill the queue.
  std::thread first([&] { deliver(events[0]); });
  // Makes the release below work once. It runs from the test and again from the exit guard, and a
  // second `set_value()` or `join()` would throw.
  bool opened_once = false;
  auto open_admission = [&] {
    if (std::exchange(opened_once, true)) return;
    // The promise comes before the join: the thread is stuck in the policy until it is set, so the
    // other order would wait forever.
    open.set_value();
    first.join();
  };
  // An assertion that ends the test early still lets the held thread go.
  struct OnExit {
    std::function<void()> run;
    // Also covers a failed assertion, where destroying a thread that was not joined would end the
    // whole program.
    ~OnExit() { run(); }
  } release_on_exit{open_admission};
  // Call 1 must be inside the policy before call 2 is delivered, or it would be open which of them
  // holds the delivering thread.
  ASSERT_TRUE(testing::eventually([&] { return in_policy.load() == 1; }));
  deliver(events[1]);
  // Now the request loop has taken call 2 off the queue, which is empty again. Call 3 gets the
  // first place and call 1,026 the last.
  ASSERT_TRUE(testing::eventually([&] { return in_policy.load() == 2; }));
  // Runs on the test thread, so each delivery has to return at once, with the queue full or not.
  for (std::size_t i = 2; i < events.size(); ++i) deliver(events[i]);
  ASSERT_EQ(caller->responses(kCalls, 1).size(), 1u) << "the last call was dropped unanswered";
  // Starts at 1,027, the first call without a place, and runs to 1,104.
  for (std::uint64_t id = kQueue + 3; id <= kCalls; ++id) {
    const auto r = caller->response(id);
    EXPECT_EQ(r.response.status, RpcStatus(RpcStatus::Fixed::Overloaded)) << "call " << id;
    EXPECT_EQ(r.body(), "service overloaded: 1024 calls already in flight") << "call " << id;
  }
  // The refused calls did not reach the policy. It still holds the same two as before the flood.
  EXPECT_EQ(in_policy.load(), 2);
  // Call 1,026 got the last place in the queue, so it must be waiting and not refused. This pins
  // the limit from the other side.
  EXPECT_EQ(caller->count(kQueue + 2), 0u);
  // 1,104 less 1,024 less 2 gives the 78 calls refused above.
  EXPECT_EQ(node_access::rpc(*server).metrics()->for_service("vault")->overload_rejections.load(), kCalls - kQueue - 2);
  open_admission();
  // The queued calls are admitted and served; the service's own limit of 1,024 calls in flight
  // may refuse the last of them, with the same status.
  std::size_t served_ok = 0;
  for (std::uint64_t id = 1; id <= kQueue + 2; ++id) {
    const auto r = caller->response(id);
    served_ok += r.response.status == RpcStatus(RpcStatus::Fixed::Ok);
    EXPECT_TRUE(r.response.status == RpcStatus(RpcStatus::Fixed::Ok) || r.response.status == RpcStatus(RpcStatus::Fixed::Overloaded))
        << "call " << id;
  }
  // Of the 1,026 admitted calls at most two may meet the in-flight limit.
  EXPECT_GE(served_ok, kQueue);
}

TEST_F(ProtectedServiceTest, ANodeWithoutAuthorityRefusesProtectedCallsAsUnavailable) {
  // The caller's node serves here: it holds no node authority.
  auto served = MeshNode::serve_rpc_unary_impl(caller_node, "vault", echo_handler(), ServeAccess::same_org());
  ASSERT_TRUE(served.has_value());
  // The roles are swapped: the node with the authority now calls the one without.
  Caller reverse(runtime, server, caller_node);
  reverse.listen("vault");
  // Sent without a proof, which a node with authority would answer with reason 0. Reason 2 here
  // shows that the missing authority is found before the proof is looked at.
  reverse.request("vault", 1, "x");
  const auto r = reverse.response(1);
  EXPECT_EQ(r.response.status, RpcStatus(RpcStatus::Fixed::AdmissionRefused));
  ASSERT_EQ(r.response.body.size(), 1u);
  EXPECT_EQ(r.response.body[0], 2);
}

// A service exported at a subnet boundary: open to the org's callers only while the node
// holds gateway credentials that give it BOUNDARY at the declared boundary of the binding.
TEST_F(ProtectedServiceTest, AnExportedServiceAdmitsCallsOnlyWhileTheNodeMayExportAtItsBoundary) {
  const Key32 authority{0xA1, 0xA2};
  const subnet::SubnetId boundary = subnet::SubnetId::from_levels(3, 1);
  const std::uint32_t epoch = 0;  // the node's topology epoch
  auto served = MeshNode::serve_rpc_unary_impl(server, "vault", echo_handler(),
                                               ServeAccess::subnet_exported(1, {authority, boundary, epoch}));
  ASSERT_TRUE(served.has_value()) << rpc::message(served.error());
  caller->listen("vault");
  const std::uint64_t route = channel::channel_hash(rpc::request_channel_name("vault"));
  // A fresh id for each call, so a proof is not taken for a replay and an answer is not mixed up
  // with an earlier one.
  std::uint64_t next_id = 1;
  // The coarse reason of a refused signed call, or "ok:<body>" for an answer.
  auto call = [&](bool signed_call = true) -> std::string {
    const std::uint64_t id = next_id++;
    auto r = Caller::make_request("vault", "x", 0, {});
    if (signed_call) r.headers.push_back(proof_for("vault", id, r));
    caller->send("vault", rpc::build_request_frame(caller_node->identity_origin_hash(), id, route, r));
    const auto got = caller->response(id);
    if (got.response.status == RpcStatus(RpcStatus::Fixed::Ok)) return "ok:" + got.body();
    // Any other status or a body of another size becomes a text that matches no expectation, so it
    // cannot pass for a refusal.
    if (got.response.status != RpcStatus(RpcStatus::Fixed::AdmissionRefused) || got.response.body.size() != 1) {
      return "unexpected";
    }
    return "denied:" + std::to_string(got.response.body[0]);
  };
  // Credentials of the node as gateway: one scope with `rights`, valid until `not_after`.
  auto install = [&](subnet::SubnetId scope, subnet::SubnetRights rights, std::uint64_t not_after,
                     std::uint64_t authorization_epoch = 0) {
    subnet::VerifiedGatewayContext c;
    c.authority = authority;
    c.subject = server->keys().identity->entity_id().bytes();
    c.authorization_epoch = authorization_epoch;
    c.not_after = not_after;
    c.scope = scope;
    c.topology_epoch = epoch;
    c.rights = rights;
    // The set holds this one scope, so each install replaces the earlier credentials instead of
    // adding to them.
    auto set = subnet::VerifiedGatewayContextSet::build(std::vector{c});
    ASSERT_TRUE(set.has_value());
    // Swaps in the new credentials and carries the declared boundaries over. Without that, each
    // install would undo the declaration and every later refusal would have the wrong cause.
    discovery::publish_authority_member(
        *node_access::subnets(*server).subnet_gateway_authority(),
        [&](const subnet::SubnetGatewayAuthorityState& s) { return subnet::SubnetGatewayAuthorityState{*set, s.boundaries}; },
        {});
  };
  const std::uint64_t now = org::current_timestamp();

  // No credentials, no boundary declaration: unavailable, before any proof is looked at.
  EXPECT_EQ(call(), "denied:2");
  // Good credentials alone do not open the service. The node also has to declare the boundary,
  // which the next step does.
  install(boundary, subnet::SubnetRights::BOUNDARY, now + 3600);
  EXPECT_EQ(call(), "denied:2") << "no declared boundary";
  server->declare_subnet_boundaries(authority, epoch, {boundary.raw()});
  EXPECT_EQ(call(), "ok:echo:x");
  // The org admission still applies to an exported service.
  EXPECT_EQ(call(false), "denied:0");

  struct Case {
    const char* name;
    subnet::SubnetId scope;
    subnet::SubnetRights rights;
    std::uint64_t not_after;
  };
  // Each case spoils one thing in credentials that are otherwise good: the right, the scope or the
  // expiry. The declared boundary stays in place throughout.
  const Case refused[] = {
      {"member and transit but no boundary right", boundary, subnet::SubnetRights::MEMBER | subnet::SubnetRights::TRANSIT,
       now + 3600},
      {"boundary right at the parent only", subnet::SubnetId::from_levels(3), subnet::SubnetRights::BOUNDARY, now + 3600},
      {"expired credentials", boundary, subnet::SubnetRights::BOUNDARY, now - 1},
  };
  for (const auto& c : refused) {
    install(c.scope, c.rights, c.not_after);
    EXPECT_EQ(call(), "denied:2") << c.name;
  }
  // Back to the good credentials. The call passing again shows that the refusals came from the
  // credentials and not from something left behind by the cases.
  install(boundary, subnet::SubnetRights::BOUNDARY, now + 3600);
  EXPECT_EQ(call(), "ok:echo:x");
  // A raised revocation floor outdates credentials verified before it.
  ASSERT_TRUE(node_access::subnets(*server).subnet_floors()->apply_floor({authority, epoch, boundary}, 1, 1));
  EXPECT_EQ(call(), "denied:2");
  // The same credentials with the authorization epoch now in force. The earlier ones carried 0,
  // which the raised floor no longer accepts.
  install(boundary, subnet::SubnetRights::BOUNDARY, now + 3600, node_access::subnets(*server).subnet_floors()->auth_epoch(authority));
  EXPECT_EQ(call(), "ok:echo:x");
  // Another topology epoch than the binding's closes it again.
  node_access::subnets(*server).topology_epoch()->store(epoch + 1);
  EXPECT_EQ(call(), "denied:2");
  // Three calls were answered with "ok:echo:x", and no refused call ran the handler.
  EXPECT_EQ(node_access::rpc(*server).metrics()->for_service("vault")->handler_invocations_total.load(), 3u);
}

}  // namespace
}  // namespace vyx::mesh::node::rpc_server_test
