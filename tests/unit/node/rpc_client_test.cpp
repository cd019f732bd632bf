#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "core/endian.h"
#include "mesh/fold/proximity.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/discovery/discovery_state.h"
#include "mesh/node/internal/discovery/queries.h"
#include "mesh/node/internal/discovery/scoped_relay.h"
#include "mesh/node/internal/discovery/session_routing.h"
#include "mesh/node/internal/discovery/tools.h"
#include "mesh/node/internal/intake/auth_throttle.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/failure.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/liveness/retransmit.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/node/membership_requests.h"
#include "mesh/node/rpc_client.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/error.h"
#include "mesh/rpc/observer.h"
#include "support/node_access.h"
#include "transport/stream_control.h"
#include "unit/fold/support.h"
#include "unit/node/rpc_client_fixture.h"
#include "unit/rpc/rpc_test_util.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using rpc::RpcError;
using rpc_client::CallOptions;
using RpcErrKind = rpc::RpcError::Kind;
using RpcCallResult = std::expected<rpc_client::RpcReply, RpcError>;

// Observed outbound calls, by status kind.
struct RpcRecordingObserver final : rpc::RpcObserver {
  std::mutex mu;
  std::vector<rpc::RpcCallEvent> events;
  void on_call(rpc::RpcCallEvent e) override {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  std::vector<rpc::RpcCallStatus::Kind> kinds() {
    std::lock_guard lock(mu);
    std::vector<rpc::RpcCallStatus::Kind> out;
    for (const auto& e : events) out.push_back(e.status.kind);
    return out;
  }
};

// A caller and a server on one session; the server's channel configurations carry the
// defaults of every service it serves (what serving installs).
class RpcCalls : public testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> caller = make(testing::rpc_node_config());
  std::shared_ptr<MeshNode> server = make(testing::rpc_node_config());
  std::shared_ptr<channel::ChannelConfigRegistry> configs = std::make_shared<channel::ChannelConfigRegistry>();
  std::shared_ptr<testing::ScriptedUnary> echo = std::make_shared<testing::ScriptedUnary>("server");
  std::unique_ptr<testing::Served> served;

  void SetUp() override {
    for (const char* s : {"echo", "silent", "count", "join", "duo"}) ASSERT_TRUE(configs->install_rpc_service_defaults(s));
    server->set_channel_configs(configs);
    testing::link_rpc_nodes(*caller, *server);
    ASSERT_EQ(start(*caller), StartOutcome::kStarted);
    ASSERT_EQ(start(*server), StartOutcome::kStarted);
    served = testing::serve_unary(server, "echo", echo);
  }
  void TearDown() override {
    served.reset();
    shutdown(*caller);
    shutdown(*server);
  }

  RpcCallResult call(std::string service, std::string_view body, CallOptions options = {},
                  std::optional<std::uint64_t> target = std::nullopt) {
    return rt::block_on(runtime, caller->call(target.value_or(server->node_id()), std::move(service), testing::rpc_text(body),
                                              std::move(options)));
  }
  static CallOptions within(std::chrono::milliseconds ms) {
    CallOptions o;
    o.deadline = CallOptions::deadline_in(ms);
    return o;
  }
};

TEST_F(RpcCalls, AUnaryCallCarriesTraceHeadersFirstAndSubscribesItsReplyChannelOnce) {
  CallOptions o;
  o.trace = rpc::TraceContext{"00-abc-01", ""};
  o.headers = {{"x-a", {'1'}}, {"x-a", {'2'}}};
  auto reply = call("echo", "echo:hi", std::move(o));
  ASSERT_TRUE(reply) << rpc::message(reply.error());
  EXPECT_EQ(testing::rpc_text_of(reply->body), "hi");
  EXPECT_GT(reply->elapsed_ns, 0u);
  auto seen = echo->last_request();
  ASSERT_TRUE(seen);
  std::vector<std::string> names;
  for (const auto& h : seen->headers) names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"traceparent", "x-a", "x-a"}));
  EXPECT_EQ(testing::rpc_text_of(seen->headers[2].value), "2");
  EXPECT_EQ(seen->flags, rpc::kFlagTraceContext);
  EXPECT_EQ(seen->deadline_ns, 0u);

  // A tracestate follows the traceparent; the deadline travels as wall-clock time.
  CallOptions traced = within(5s);
  traced.trace = rpc::TraceContext{"00-abc-01", "k=v"};
  const std::uint64_t before = core::unix_ns();
  ASSERT_TRUE(call("echo", "echo:again", std::move(traced)));
  seen = echo->last_request();
  ASSERT_EQ(seen->headers.size(), 2u);
  EXPECT_EQ(seen->headers[1].name, "tracestate");
  EXPECT_GT(seen->deadline_ns, before + 4'000'000'000ull);
  EXPECT_LT(seen->deadline_ns, before + 6'000'000'000ull);

  // Both calls shared one subscription and one reply callback.
  EXPECT_EQ(node_access::rpc(*caller).reply_subscriptions()->size(), 1u);
  const auto route = caller->rpc_route_or_no_route(server->node_id(), "echo");
  ASSERT_TRUE(route);
  const auto hint = static_cast<std::uint16_t>((*route)->reply_hash & 0xFFFF);
  EXPECT_EQ(node_access::rpc(*caller).inbound_handlers()->read(hint, [](const auto* l) { return l ? l->size() : 0; }), 1u);
  const auto metrics = node_access::rpc(*caller).metrics()->snapshot();
  ASSERT_EQ(metrics.services.size(), 1u);
  EXPECT_EQ(metrics.services[0].calls_total, 2u);
  EXPECT_EQ(metrics.services[0].in_flight, 0);
}

// A node whose batch brought the answer to the last call it awaited grants that answer at
// once: held back for more of its stream, which comes only after the next request, the grant
// no longer kept the serving node's receive thread looking for that request.
TEST_F(RpcCalls, ALoneCallersNodeGrantsEveryAnswerAsItArrives) {
  const std::uint64_t reply_stream = rpc::channel_stream_id(
      channel::channel_hash(rpc::reply_channel_name("echo", caller->identity_origin_hash())));
  ASSERT_TRUE(call("echo", "echo:first", within(5s)));
  auto granted = [&] { return caller->stream_stats(server->node_id(), reply_stream)->credit_grants_sent; };
  ASSERT_TRUE(testing::eventually([&] { return granted() == 1; }, 2000ms));
  // Each answer brings a grant before the next request leaves. Counted per call, not in all: an
  // answer and a resend of the one before it (the caller's acknowledgement late on a busy
  // machine) may come in one batch and be granted together. Held, some one in three waited.
  constexpr std::uint64_t kCalls = 32;
  for (std::uint64_t i = 0; i < kCalls; ++i) {
    const auto before = granted();
    ASSERT_TRUE(call("echo", "echo:again", within(5s)));
    EXPECT_TRUE(testing::eventually([&] { return granted() > before; }, 2000ms)) << "the answer of call " << i;
  }
}

TEST_F(RpcCalls, ServerStatusesBecomeTheirErrorsAndApplicationBodiesPassUnchanged) {
  auto denied = call("echo", "deny");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, RpcErrKind::CapabilityDenied);
  EXPECT_EQ(denied.error().target, server->node_id());
  EXPECT_EQ(denied.error().text, "echo");

  auto app = call("echo", "app:42");
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().kind, RpcErrKind::Server);
  EXPECT_EQ(app.error().status, 42);
  EXPECT_EQ(app.error().text, "<3 bytes of non-utf8 body>");
  EXPECT_EQ(app.error().body, rpc::shared_copy(Bytes{0xFF, 0xFE, 0xFD}));

  // A code among the fixed statuses cannot pass for an application's.
  auto fixed = call("echo", "app:7");
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().status, 6);
}

TEST_F(RpcCalls, DeadlinesCancelsAndDroppedCallsEndTheWaitAndTellTheServer) {
  auto observer = std::make_shared<RpcRecordingObserver>();
  node_access::rpc(*caller).observer()->set(observer);
  auto& arrivals = *served->arrivals;

  const auto started = std::chrono::steady_clock::now();
  auto late = call("echo", "sleep:3000", within(150ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, RpcErrKind::Timeout);
  // The error counts from the request's leaving, which a loaded machine may delay a little
  // after the call began; the wait itself lasts until the deadline.
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 149ms);
  EXPECT_LE(late.error().millis, static_cast<std::uint64_t>(
                                     std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
  EXPECT_LT(waited, 2s);
  EXPECT_TRUE(testing::eventually([&] { return arrivals.cancels == 1; }));

  // A deadline already passed still sends the request; the call then times out unless the
  // answer (the server's refusal of the late request, or its reply) beat the timer.
  auto past = call("echo", "echo:x", within(-10ms));
  const bool past_timed_out = !past && past.error().kind == RpcErrKind::Timeout;
  if (!past && !past_timed_out) {
    EXPECT_EQ(past.error().status, 3);
  }
  const int cancels = past_timed_out ? 2 : 1;
  EXPECT_TRUE(testing::eventually([&] { return arrivals.requests == 2 && arrivals.cancels == cancels; }));

  // A token fired while the call waits, and one fired before the call began.
  CallOptions with_token;
  with_token.cancel = rpc::next_cancel_token();
  const std::uint64_t token = *with_token.cancel;
  auto waiting = runtime.spawn(caller->call(server->node_id(), "echo", testing::rpc_text("sleep:3000"), std::move(with_token)));
  ASSERT_TRUE(testing::eventually([&] { return arrivals.requests == 3; }));
  // The receive thread looks longer for a datagram while a call awaits its response; every way
  // a wait ends (timeout, cancel, drop) takes the call out of that count. The call counts itself
  // once its send returned, which can be after the server already has the request.
  EXPECT_TRUE(testing::eventually([&] { return node_access::rpc(*caller).replies_awaited()->load() == 1u; }));
  caller->cancel(token);
  auto cancelled = waiting.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, RpcErrKind::Cancelled);
  CallOptions early;
  early.cancel = rpc::next_cancel_token();
  caller->cancel(*early.cancel);
  auto pre = call("echo", "sleep:3000", std::move(early));
  ASSERT_FALSE(pre);
  EXPECT_EQ(pre.error().kind, RpcErrKind::Cancelled);
  EXPECT_TRUE(testing::eventually([&] { return arrivals.cancels == cancels + 2; }));

  // A caller that drops the call while it waits withdraws it too, and nothing is reported.
  rt::block_on(runtime, [](MeshNode& n, std::uint64_t target) -> rt::awaitable<void> {
    auto op = n.call(target, "echo", testing::rpc_text("sleep:3000"), CallOptions{});
    (void)co_await rt::timeout(100ms, std::move(op));
  }(*caller, server->node_id()));
  EXPECT_TRUE(testing::eventually([&] { return arrivals.cancels == cancels + 3; }));
  EXPECT_EQ(node_access::rpc(*caller).pending()->size(), 0u);
  EXPECT_EQ(node_access::rpc(*caller).replies_awaited()->load(), 0u);

  using K = rpc::RpcCallStatus::Kind;
  EXPECT_TRUE(testing::eventually([&] { return observer->kinds().size() == 4; }));
  const auto kinds = observer->kinds();
  ASSERT_EQ(kinds.size(), 4u);
  EXPECT_EQ(kinds[0], K::Timeout);
  EXPECT_EQ(kinds[1], past_timed_out ? K::Timeout : (past ? K::Ok : K::Error));
  EXPECT_EQ(kinds[2], K::Canceled);
  EXPECT_EQ(kinds[3], K::Canceled);
  const auto m = node_access::rpc(*caller).metrics()->snapshot().services.at(0);
  EXPECT_EQ(m.errors_timeout, past_timed_out ? 2u : 1u);
  EXPECT_EQ(m.in_flight, 0);
}

// The unary deadlines of a node share one timer: a call whose deadline comes before every one
// registered re-arms it, a call with a cancel token times out as well, and calls that end
// leave the table.
TEST_F(RpcCalls, UnaryDeadlinesOnOneTimerEndEachCallAtItsOwnDeadline) {
  using Clock = std::chrono::steady_clock;
  // Each call's time runs from just before its options set their deadline (which reads the
  // clock then): the call's coroutine may start later on a loaded runtime, and time taken from
  // there fell short of the deadline.
  auto timed = [this](std::string body, CallOptions o, Clock::time_point set) {
    return runtime.spawn([](std::shared_ptr<MeshNode> n, std::uint64_t target, std::string body,
                            CallOptions o, Clock::time_point set) -> rt::awaitable<std::pair<RpcCallResult, Clock::duration>> {
      auto op = n->call(target, "echo", testing::rpc_text(body), std::move(o));
      auto got = co_await std::move(op);
      co_return std::pair{std::move(got), Clock::now() - set};
    }(caller, server->node_id(), std::move(body), std::move(o), set));
  };
  ASSERT_TRUE(call("echo", "echo:warm", within(5s)));
  const auto slow_set = Clock::now();
  auto slow = timed("sleep:4000", within(2500ms), slow_set);
  ASSERT_TRUE(testing::eventually([&] { return node_access::rpc(*caller).call_deadlines()->size() == 1; }));
  const auto early_set = Clock::now();
  CallOptions tokened = within(200ms);
  tokened.cancel = rpc::next_cancel_token();
  auto early = timed("sleep:4000", std::move(tokened), early_set);
  const auto answered_set = Clock::now();
  auto answered = timed("echo:fine", within(3s), answered_set);

  auto [early_got, early_took] = early.join();
  ASSERT_FALSE(early_got);
  EXPECT_EQ(early_got.error().kind, RpcErrKind::Timeout);
  EXPECT_GE(early_took, 199ms);
  EXPECT_LT(early_took, 2s) << "the later call's earlier deadline re-armed the timer";
  auto [answered_got, answered_took] = answered.join();
  ASSERT_TRUE(answered_got) << rpc::message(answered_got.error());
  EXPECT_EQ(testing::rpc_text_of(answered_got->body), "fine");
  auto [slow_got, slow_took] = slow.join();
  ASSERT_FALSE(slow_got);
  EXPECT_EQ(slow_got.error().kind, RpcErrKind::Timeout);
  EXPECT_GE(slow_took, 2499ms);
  EXPECT_EQ(node_access::rpc(*caller).call_deadlines()->size(), 0u);
  EXPECT_EQ(node_access::rpc(*caller).pending()->size(), 0u);
}

TEST_F(RpcCalls, UnknownServicesBadNamesAndMissingSessionsFailWithoutAReply) {
  struct Case {
    const char* name;
    std::string service;
    std::uint64_t target;
    RpcErrKind kind;
    std::string text;  // a part of the error's text
  };
  const std::vector<Case> cases = {
      // Nothing serves "nobody": the server knows no such reply channel.
      {"unknown service", "nobody", server->node_id(), RpcErrKind::NoRoute, "Some(UnknownChannel)"},
      // "silent" is configured but nothing answers it: only the deadline ends the call.
      {"unanswered", "silent", server->node_id(), RpcErrKind::Timeout, "timeout after"},
      {"bad name", "Bad Name", server->node_id(), RpcErrKind::NoRoute, "invalid service name: "},
      // Never asked: the text says so, not that the target has not pinned this node's identity.
      {"no session", "echo", 0x1234, RpcErrKind::NoRoute,
       "not sent (connection error: no session to publisher 0x1234): this node holds no session with it"},
  };
  for (const auto& c : cases) {
    auto r = call(c.service, "echo:x", within(200ms), c.target);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_NE(rpc::message(r.error()).find(c.text), std::string::npos) << c.name << ": " << rpc::message(r.error());
  }
  EXPECT_EQ(node_access::rpc(*caller).pending()->size(), 0u);
}

// A target whose session stands but which answers nothing (never started): the reply-channel
// subscribe would wait for its acknowledgements far past the call's deadline.
TEST_F(RpcCalls, TheDeadlineBoundsTheReplySubscribeToATargetThatDoesNotAnswer) {
  auto mute = make(testing::rpc_node_config());
  testing::link_rpc_nodes(*caller, *mute);
  const auto started = std::chrono::steady_clock::now();
  auto r = call("echo", "echo:x", within(300ms), mute->node_id());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcErrKind::Timeout) << rpc::message(r.error());
  EXPECT_GE(took, 299ms);
  EXPECT_LT(took, 1500ms);
  EXPECT_EQ(node_access::rpc(*caller).reply_subscribe_flights()->size(), 0u);
  EXPECT_EQ(node_access::rpc(*caller).pending()->size(), 0u);
}

TEST_F(RpcCalls, ARequestThatCannotLeaveLeavesNothingPending) {
  // Subscribed while the session stood; then the session goes.
  ASSERT_TRUE(call("echo", "echo:x"));
  node_access::peers(*caller).peers()->erase(server->node_id());
  auto unary = call("echo", "echo:x", within(1s));
  ASSERT_FALSE(unary);
  EXPECT_EQ(unary.error().kind, RpcErrKind::NoRoute);
  EXPECT_NE(unary.error().text.find("no session for subscriber"), std::string::npos);
  // A streaming call reports the same as a transport error.
  auto streaming = rt::block_on(runtime, caller->call_streaming(server->node_id(), "echo", testing::rpc_text("x"), {}));
  ASSERT_FALSE(streaming);
  EXPECT_EQ(streaming.error().kind, RpcErrKind::Transport);
  EXPECT_EQ(node_access::rpc(*caller).pending()->size(), 0u);
  EXPECT_EQ(node_access::rpc(*caller).metrics()->snapshot().services.at(0).errors_no_route, 1u);
}

// The caller's announcement composed and its broadcast recorded, though nothing was sent.
void as_if_broadcast(MeshNode& node) {
  ASSERT_TRUE(announce::compose(node_access::announce_uses(node), {}, announce::kDefaultAnnounceTtl, true));
  (void)node_access::announce(node).rate().decide(std::chrono::steady_clock::now(), 0, 0s, true, false);
}

// A caller that has announced nothing (it only calls) is not pinned at a target it connected
// to: it announces itself before its first subscribe, which the target then accepts at once
// (no corrective announcement can go: the claim is taken). Before, the subscribe was refused
// first, and the call waited for a corrective announcement and a pause.
TEST_F(RpcCalls, ACallerThatAnnouncedNothingAnnouncesItselfBeforeItsFirstSubscribe) {
  node_access::peers(*server).peer_entity_ids()->erase(caller->node_id());
  ASSERT_TRUE(announce::claim_corrective_announce(node_access::announce_uses(*caller), server->node_id()));
  auto reply = call("echo", "echo:x", within(2s));
  ASSERT_TRUE(reply) << rpc::message(reply.error());
  EXPECT_TRUE(server->peer_entity_id(caller->node_id()));
  // Each first subscribe goes after the push while the node has broadcast nothing (first calls
  // to several targets at once each push): a second target, connected before, is pinned too.
  auto second = make(testing::rpc_node_config());
  second->set_channel_configs(configs);
  testing::link_rpc_nodes(*caller, *second);
  node_access::peers(*second).peer_entity_ids()->erase(caller->node_id());
  ASSERT_TRUE(announce::claim_corrective_announce(node_access::announce_uses(*caller), second->node_id()));
  ASSERT_EQ(start(*second), StartOutcome::kStarted);
  auto also = testing::serve_unary(second, "echo", echo);
  auto answered = call("echo", "echo:y", within(2s), second->node_id());
  EXPECT_TRUE(answered) << rpc::message(answered.error());
  for (auto* target : {server.get(), second.get()}) {
    const auto failures = node_access::intake(*target).auth_failures()->read(
        caller->node_id(), [](const intake::AuthFailureState* s) { return s ? s->failures : 0; });
    EXPECT_EQ(failures, 0);
  }
  also.reset();
  shutdown(*second);
}

// The round trip an acknowledgement shows is that of the copy sent last: copies leave at 0,
// 100, 300, 700, 1500 and 2500 ms.
TEST(MembershipResends, TheAnsweredCopysRoundTripLeavesOutTheGapsBeforeTheResends) {
  using std::chrono::milliseconds;
  for (const auto& [elapsed, shown] : std::vector<std::pair<int, int>>{
           {0, 0}, {40, 40}, {99, 99}, {100, 0}, {140, 40}, {340, 40}, {760, 60}, {1540, 40}, {2540, 40}, {3600, 100}}) {
    EXPECT_EQ(channels::since_latest_copy(milliseconds(elapsed)), milliseconds(shown)) << elapsed;
  }
}

TEST_F(RpcCalls, ASubscriptionRetriesUnauthorizedRefusalsAndIsRenewedAfterTheTargetFailed) {
  // Without the caller's identity the server cannot match the reply channel's origin suffix.
  // With this target's corrective claim already taken nothing re-announces the caller (which
  // has broadcast its announcement, so its first subscribe is not preceded by one): three
  // refusals, 8 and 16 ms apart.
  as_if_broadcast(*caller);
  node_access::peers(*server).peer_entity_ids()->erase(caller->node_id());
  ASSERT_TRUE(announce::claim_corrective_announce(node_access::announce_uses(*caller), server->node_id()));
  const auto started = std::chrono::steady_clock::now();
  auto refused = call("echo", "echo:x", within(2s));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RpcErrKind::NoRoute);
  EXPECT_NE(refused.error().text.find("reply-channel subscribe rejected by"), std::string::npos);
  EXPECT_NE(refused.error().text.find("Some(Unauthorized)"), std::string::npos) << refused.error().text;
  EXPECT_GE(std::chrono::steady_clock::now() - started, 24ms);
  EXPECT_EQ(node_access::rpc(*caller).reply_subscriptions()->size(), 0u);
  EXPECT_EQ(served->arrivals->requests, 0);

  // With the claim free, the corrective announcement pins the caller at the server again and
  // the retry is accepted.
  node_access::announce(*caller).corrective_claims()->erase(server->node_id());
  auto retried = call("echo", "echo:x", within(2s));
  ASSERT_TRUE(retried) << rpc::message(retried.error());
  EXPECT_TRUE(server->peer_entity_id(caller->node_id()));
  ASSERT_EQ(node_access::rpc(*caller).reply_subscriptions()->size(), 1u);
  // The target's failure drops its subscriptions; the next call subscribes again.
  liveness::RetainedChains chains;
  liveness::evict_failed_peer_channel_state(server->node_id(), chains, *node_access::rpc(*caller).reply_subscriptions(),
                                            *node_access::liveness(*caller).peer_failure_generations());
  EXPECT_EQ(node_access::rpc(*caller).reply_subscriptions()->size(), 0u);
  ASSERT_TRUE(call("echo", "echo:x"));
  EXPECT_EQ(node_access::rpc(*caller).reply_subscriptions()->size(), 1u);

  // At the cap a new pair is refused; a pair already subscribed still calls.
  for (std::uint64_t i = 1; node_access::rpc(*caller).reply_subscriptions()->size() < rpc_tables::kReplySubscriptionCap; ++i) {
    const std::pair key{i, i};
    node_access::rpc(*caller).reply_subscriptions()->write(key, [&](auto& m) {
      m[key] = rpc_tables::ReplySubscription{std::make_shared<const std::string>("filler"), 0};
    });
  }
  auto capped = call("count", "x");
  ASSERT_FALSE(capped);
  EXPECT_NE(capped.error().text.find("reply-subscription registry at cap (1024 entries)"), std::string::npos);
  EXPECT_NE(capped.error().text.find("service=\"count\""), std::string::npos);
  EXPECT_TRUE(call("echo", "echo:x"));
}

// Concurrent first calls of a pair share one subscribe: a target that refuses it (it has not
// pinned the caller yet) counts one subscribe's refusals, not one per call, and locks nobody
// out; a target that does throttle the caller is reported as a rate limit.
TEST_F(RpcCalls, ConcurrentFirstCallsShareOneSubscribeAndARateLimitSaysSo) {
  as_if_broadcast(*caller);
  node_access::peers(*server).peer_entity_ids()->erase(caller->node_id());
  ASSERT_TRUE(announce::claim_corrective_announce(node_access::announce_uses(*caller), server->node_id()));
  constexpr int kCalls = 40;
  std::vector<rt::JoinHandle<RpcCallResult>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(runtime.spawn(caller->call(server->node_id(), "echo", testing::rpc_text("echo:x"), within(5s))));
  }
  for (auto& c : calls) {
    auto refused = c.join();
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text.find("Some(Unauthorized)"), std::string::npos) << refused.error().text;
  }
  const auto failures = node_access::intake(*server).auth_failures()->read(
      caller->node_id(), [](const intake::AuthFailureState* s) { return s ? s->failures : 0; });
  EXPECT_EQ(failures, 4) << "one subscribe, four attempts";
  EXPECT_EQ(node_access::rpc(*caller).reply_subscribe_flights()->size(), 0u);

  // Pinned again, a burst of first calls all go through on one subscribe.
  node_access::announce(*caller).corrective_claims()->erase(server->node_id());
  calls.clear();
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(runtime.spawn(caller->call(server->node_id(), "echo", testing::rpc_text("echo:y"), within(5s))));
  }
  for (auto& c : calls) {
    auto reply = c.join();
    ASSERT_TRUE(reply) << rpc::message(reply.error());
    EXPECT_EQ(testing::rpc_text_of(reply->body), "y");
  }
  EXPECT_EQ(node_access::rpc(*caller).reply_subscriptions()->size(), 1u);

  // Throttled at the target, a first call of another service learns of the rate limit.
  const auto settings = intake::AuthThrottleSettings::of(server->config());
  for (int i = 0; i < settings.threshold; ++i) {
    intake::record_auth_failure(*node_access::intake(*server).auth_failures(), caller->node_id(), settings);
  }
  auto limited = call("count", "x", within(2s));
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, RpcErrKind::NoRoute);
  EXPECT_NE(limited.error().text.find("reply-channel subscribe rate limited by"), std::string::npos)
      << limited.error().text;
  EXPECT_NE(limited.error().text.find("Some(RateLimited)"), std::string::npos);
  EXPECT_EQ(limited.error().text.find("pinned"), std::string::npos);
}

TEST_F(RpcCalls, RoutesAreCachedPerServiceAndNameTheCallersOrigin) {
  auto a = caller->rpc_route_or_no_route(1, "echo");
  auto b = caller->rpc_route_or_no_route(2, "echo");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ(*(*a)->request_channel, "echo.requests");
  EXPECT_EQ(*(*a)->reply_channel, "echo.replies." + identity::origin_hash_hex(caller->identity_origin_hash()));
  EXPECT_EQ((*a)->request_stream, (*a)->request_hash | (1ull << 48));

  const std::size_t cached = node_access::rpc(*caller).cached_routes();
  auto upper = caller->rpc_route_or_no_route(9, "Echo");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().target, 9u);
  EXPECT_TRUE(upper.error().text.starts_with("invalid service name: "));
  EXPECT_TRUE(caller->rpc_route_or_no_route(9, std::string(230, 'a')));
  auto long_name = caller->rpc_route_or_no_route(9, std::string(231, 'a'));
  ASSERT_FALSE(long_name);
  EXPECT_TRUE(long_name.error().text.starts_with("invalid reply channel name: "));
  EXPECT_EQ(node_access::rpc(*caller).cached_routes(), cached + 1);

  for (int i = 0; node_access::rpc(*caller).cached_routes() < rpc_tables::kRouteCacheCap; ++i) {
    ASSERT_TRUE(caller->rpc_route_or_no_route(9, "svc" + std::to_string(i)));
  }
  auto first = caller->rpc_route_or_no_route(9, "overflow");
  auto again = caller->rpc_route_or_no_route(9, "overflow");
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*(*first)->request_channel, "overflow.requests");
  EXPECT_NE(first->get(), again->get());
  EXPECT_EQ(node_access::rpc(*caller).cached_routes(), rpc_tables::kRouteCacheCap);

  // The serving side's check of a direct caller.
  const std::uint64_t origin = caller->identity_origin_hash();
  EXPECT_EQ(server->resolve_direct_caller(0, origin).error(), rpc_client::DirectCallerError::UnknownCaller);
  EXPECT_EQ(server->resolve_direct_caller(caller->node_id(), origin ^ 1).error(),
            rpc_client::DirectCallerError::OriginMismatch);
  EXPECT_EQ(server->resolve_direct_caller(caller->node_id(), origin).value(), caller->keys().identity->entity_id());
}

// ---- streaming shapes ----

using RpcStreamNext = std::optional<std::expected<transport::SharedBytes, RpcError>>;

rt::awaitable<std::vector<RpcStreamNext>> drain_stream(std::unique_ptr<rpc::RpcStream> stream, std::size_t at_most) {
  std::vector<RpcStreamNext> out;
  while (out.size() < at_most) {
    auto n = co_await stream->next();
    const bool last = !n || !*n;
    out.push_back(std::move(n));
    if (last) break;
  }
  co_return out;
}

class RpcStreams : public RpcCalls {
 protected:
  std::vector<RpcStreamNext> stream(std::string service, CallOptions options, std::size_t at_most,
                                 std::function<void()> after_first = {}) {
    return rt::block_on(runtime, [](MeshNode& n, std::uint64_t target, std::string service, CallOptions o,
                                    std::size_t at_most, std::function<void()> after_first)
                                     -> rt::awaitable<std::vector<RpcStreamNext>> {
      auto opened = co_await n.call_streaming(target, std::move(service), testing::rpc_text("go"), std::move(o));
      if (!opened) co_return std::vector<RpcStreamNext>{RpcStreamNext(std::unexpected(opened.error()))};
      auto first = co_await (*opened)->next();
      if (after_first) after_first();
      auto rest = co_await drain_stream(std::move(*opened), at_most);
      rest.insert(rest.begin(), std::move(first));
      co_return rest;
    }(*caller, server->node_id(), std::move(service), std::move(options), at_most, std::move(after_first)));
  }
};

TEST_F(RpcStreams, AServerStreamArrivesWholeUnderAWindowAndEndsCleanly) {
  auto s = testing::serve_server_streaming(server, "count", std::make_shared<testing::CountingStream>(7));
  CallOptions o = within(5s);
  o.stream_window_initial = 2;
  auto got = stream("count", std::move(o), 20);
  ASSERT_EQ(got.size(), 8u);
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(got[i] && *got[i]) << i;
    EXPECT_EQ(testing::rpc_text_of(**got[i]), std::to_string(i));
  }
  EXPECT_FALSE(got[7]);
}

// Found by the streaming benchmark: long streams stopped after a few hundred chunks and the
// pair of nodes stopped answering; each stream here must arrive whole and in order.
TEST_F(RpcStreams, LongStreamsArriveWholeWithOrWithoutAWindowAndThePairKeepsAnswering) {
  constexpr int kChunks = 5000;
  auto s = testing::serve_server_streaming(server, "count", std::make_shared<testing::CountingStream>(kChunks));
  for (std::optional<std::uint32_t> window : {std::optional<std::uint32_t>(), std::optional<std::uint32_t>(256u),
                                              std::optional<std::uint32_t>(1000u)}) {
    CallOptions o = within(30s);
    o.stream_window_initial = window;
    auto got = stream("count", std::move(o), kChunks + 10);
    const std::string label = window ? std::to_string(*window) : "none";
    // Without a window the server does not wait for the reader: a stream may end early as
    // truncated when the reader fell behind, after an unbroken run of chunks.
    const bool cut = !window && got.size() <= std::size_t{kChunks} && got.back() && !*got.back() &&
                     rpc::message(got.back()->error()).find("fell behind") != std::string::npos;
    if (!cut) {
      ASSERT_EQ(got.size(), std::size_t{kChunks} + 1)
          << "window " << label << ", last: "
          << (got.back() ? (*got.back() ? std::string("a chunk") : rpc::message(got.back()->error())) : std::string("the end"));
    }
    for (int i = 0; i + 1 < static_cast<int>(got.size()) && i < kChunks; ++i) {
      ASSERT_TRUE(got[i] && *got[i]) << "window " << label << " chunk " << i
                                     << (got[i] ? " error: " + rpc::message(got[i]->error()) : std::string(" end"));
      ASSERT_EQ(testing::rpc_text_of(**got[i]), std::to_string(i)) << "window " << label;
    }
    if (!cut) {
      EXPECT_FALSE(got[kChunks]) << "window " << label;
    }
    auto after = call("echo", "echo:after", within(5s));
    ASSERT_TRUE(after) << "window " << label << ": " << rpc::message(after.error());
    EXPECT_EQ(testing::rpc_text_of(after->body), "after");
  }
}

// Mended: a stream cut short for a slow reader left its unsent chunks going out on the reply
// stream it shares with later calls, next to theirs; two senders that both saw room for the
// last packet of the stream's window sent one beyond it, never resent once lost, and every
// later stream on the pair stopped a few dozen chunks in.
TEST_F(RpcStreams, AStreamCutShortForASlowReaderLeavesLaterStreamsAndCallsWhole) {
  constexpr int kCutChunks = 20000;
  // The later streams only have to overlap the cut one's tail and outlast a few dozen chunks.
  constexpr int kChunks = 4000;
  // The first call counts to kCutChunks, every later one to kChunks.
  struct LongThenShort final : rpc::RpcStreamingHandler {
    testing::CountingStream first{kCutChunks};
    testing::CountingStream rest{kChunks};
    std::atomic<int> calls{0};
    rt::awaitable<rpc::HandlerResult<void>> call(rpc::RpcContext ctx, rpc::RpcResponseSink sink) override {
      auto& counting = calls.fetch_add(1) == 0 ? first : rest;
      co_return co_await counting.call(std::move(ctx), std::move(sink));
    }
  };
  auto s = testing::serve_server_streaming(server, "count", std::make_shared<LongThenShort>());
  // No window and a reader that pauses after the first chunk: the item queue overflows, and the
  // server is still sending the rest of that stream when the next one starts.
  // (A slow build may not outpace even a paused reader by a whole queue: then the stream is whole.)
  auto cut = stream("count", within(60s), kCutChunks + 10, [] { std::this_thread::sleep_for(1s); });
  if (cut.size() <= std::size_t{kCutChunks}) {
    ASSERT_TRUE(cut.back() && !*cut.back()) << "a shortened stream ends with an error";
    EXPECT_NE(rpc::message(cut.back()->error()).find("fell behind"), std::string::npos)
        << rpc::message(cut.back()->error());
  } else {
    EXPECT_FALSE(cut[kCutChunks]);
  }
  for (std::uint32_t window : {256u, 256u, 1000u}) {
    CallOptions o = within(60s);
    o.stream_window_initial = window;
    auto got = stream("count", std::move(o), kChunks + 10);
    ASSERT_EQ(got.size(), std::size_t{kChunks} + 1)
        << "window " << window << ", last: "
        << (got.back() ? (*got.back() ? std::string("a chunk") : rpc::message(got.back()->error())) : std::string("the end"));
    for (int i = 0; i < kChunks; ++i) {
      ASSERT_TRUE(got[i] && *got[i]) << "window " << window << " chunk " << i
                                     << (got[i] ? " error: " + rpc::message(got[i]->error()) : std::string(" end"));
      ASSERT_EQ(testing::rpc_text_of(**got[i]), std::to_string(i)) << "window " << window;
    }
    EXPECT_FALSE(got[kChunks]) << "window " << window;
    auto after = call("echo", "echo:after", within(5s));
    ASSERT_TRUE(after) << "window " << window << ": " << rpc::message(after.error());
    EXPECT_EQ(testing::rpc_text_of(after->body), "after");
  }
}

// The reset a node sends for a stream on which it gave up resending a packet, from `from` to
// `to`, as a real control packet.
rt::awaitable<void> send_stream_reset(std::shared_ptr<MeshNode> from, std::shared_ptr<MeshNode> to, std::uint64_t stream_id) {
  auto session = node_access::peers(*from).session_of(to->node_id());
  if (!session) co_return;
  std::vector<Bytes> frames{Bytes(8)};
  core::store_le<std::uint64_t>(frames[0].data(), stream_id);
  channels::StreamControlCounters counters;
  auto builder = session->builder_pool().get();
  const transport::SocketAddress addr = to->local_address();
  co_await liveness::emit_control_chunks(frames, addr, node_access::transport(*from).socket(), builder.builder(), *session, counters,
                                         channels::ControlFamily::kResets, transport::SUBPROTOCOL_STREAM_RESET);
}

// Mended: a server whose node gave up resending a chunk reset the reply stream, but nothing
// told the call: its reader waited for the missing frame until the deadline (or took the
// chunks after the gap as if the stream were whole).
TEST_F(RpcStreams, AResetOfTheReplyStreamEndsTheStreamWithAnErrorBeforeItsDeadline) {
  auto s = testing::serve_server_streaming(server, "count", std::make_shared<testing::CountingStream>(50, 100ms));
  const std::uint64_t reply_stream = rpc::channel_stream_id(
      channel::channel_hash(rpc::reply_channel_name("count", caller->identity_origin_hash())));
  std::optional<rt::JoinHandle<void>> reset;
  const auto started = std::chrono::steady_clock::now();
  auto got = stream("count", within(20s), 60,
                    [&] { reset.emplace(runtime.spawn(send_stream_reset(server, caller, reply_stream))); });
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_GE(got.size(), 2u);
  ASSERT_LE(got.size(), 4u) << "chunks already on their way may still come first";
  ASSERT_TRUE(got[0] && *got[0]);
  ASSERT_TRUE(got.back() && !*got.back()) << "the stream ends with an error, not as complete";
  EXPECT_EQ(got.back()->error().kind, RpcErrKind::Transport);
  EXPECT_NE(rpc::message(got.back()->error()).find(rpc::kResponseStreamBrokenText), std::string::npos)
      << rpc::message(got.back()->error());
  EXPECT_LT(took, 3s) << "not at the 20 s deadline, nor after the 5 s the server takes";
  EXPECT_TRUE(testing::eventually([&] { return s->arrivals->cancels == 1; })) << "the server is told to stop";
  auto after = call("echo", "echo:after", within(5s));
  ASSERT_TRUE(after) << rpc::message(after.error());
}

// Mended: a unary call whose reply stream was reset waited for its deadline, though its
// response could be the frame given up, and none arrives on the reset stream after it.
TEST_F(RpcStreams, AResetOfTheReplyStreamFailsAWaitingUnaryCallAtOnce) {
  const std::uint64_t reply_stream = rpc::channel_stream_id(
      channel::channel_hash(rpc::reply_channel_name("echo", caller->identity_origin_hash())));
  ASSERT_TRUE(call("echo", "echo:first", within(5s))) << "the reply channel is subscribed";
  auto reset = runtime.spawn([](std::shared_ptr<MeshNode> from, std::shared_ptr<MeshNode> to,
                                std::uint64_t stream) -> rt::awaitable<void> {
    co_await rt::sleep(300ms);
    co_await send_stream_reset(std::move(from), std::move(to), stream);
  }(server, caller, reply_stream));
  const auto started = std::chrono::steady_clock::now();
  auto got = call("echo", "sleep:4000", within(20s));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, RpcErrKind::Transport) << rpc::message(got.error());
  // Before, "rpc client pending sender dropped", which did not say that the server's node reset it.
  EXPECT_NE(rpc::message(got.error()).find(rpc::kResponseStreamBrokenText), std::string::npos)
      << rpc::message(got.error());
  EXPECT_LT(took, 3s) << "neither at the 20 s deadline nor when the handler answers";
  reset.join();
}

TEST_F(RpcStreams, AWithdrawnStreamEndsWithAnErrorAndEachPullHonoursTheDeadline) {
  auto s = testing::serve_server_streaming(server, "count", std::make_shared<testing::CountingStream>(50, 100ms));
  // Mended: a stream whose token fired used to end as if complete.
  CallOptions o;
  o.cancel = rpc::next_cancel_token();
  const std::uint64_t token = *o.cancel;
  auto got = stream("count", std::move(o), 50, [&] { caller->cancel(token); });
  ASSERT_GE(got.size(), 2u);
  ASSERT_LE(got.size(), 3u);  // a chunk already on its way may still come first
  ASSERT_TRUE(got[0] && *got[0]);
  ASSERT_TRUE(got.back() && !*got.back());
  EXPECT_EQ(got.back()->error().kind, RpcErrKind::Cancelled);
  EXPECT_TRUE(testing::eventually([&] { return s->arrivals->cancels == 1; }));

  // Mended: the deadline bounded nothing once the stream was open.
  auto slow = testing::serve_server_streaming(server, "silent", std::make_shared<testing::CountingStream>(3, 2000ms));
  const auto started = std::chrono::steady_clock::now();
  got = stream("silent", within(300ms), 10);
  ASSERT_EQ(got.size(), 2u);
  ASSERT_TRUE(got[0] && *got[0]);
  ASSERT_TRUE(got[1] && !*got[1]);
  EXPECT_EQ(got[1]->error().kind, RpcErrKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
}

TEST_F(RpcStreams, AClientStreamIsJoinedUnderRequestCreditAndASendWaitingForCreditEndsOnCancel) {
  auto join = testing::serve_client_streaming(server, "join", std::make_shared<testing::Joining>());
  // Opening sends nothing, and a call dropped before its first send owes the server nothing.
  rt::block_on(runtime, [](MeshNode& n, std::uint64_t target) -> rt::awaitable<void> {
    auto opened = co_await n.call_client_stream(target, "join", CallOptions{});
    EXPECT_TRUE(opened);
  }(*caller, server->node_id()));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(join->arrivals->requests, 0);
  EXPECT_EQ(join->arrivals->cancels, 0);
  EXPECT_EQ(node_access::rpc(*caller).pending()->size(), 0u);
  auto joined = rt::block_on(runtime, [](MeshNode& n, std::uint64_t target) -> rt::awaitable<std::string> {
    CallOptions o;
    o.request_window_initial = 1;
    o.deadline = CallOptions::deadline_in(5s);
    auto opened = co_await n.call_client_stream(target, "join", std::move(o));
    if (!opened) co_return "open: " + rpc::message(opened.error());
    for (const char* part : {"a", "b", "c"}) {
      auto sent = co_await (*opened)->send(testing::rpc_text(part));
      if (!sent) co_return "send: " + rpc::message(sent.error());
    }
    auto done = co_await (*opened)->finish();
    co_return done ? testing::rpc_text_of(*done) : "finish: " + rpc::message(done.error());
  }(*caller, server->node_id()));
  EXPECT_EQ(joined, "abc");

  // Mended: a send waiting for credit kept waiting after the call's token fired.
  auto stalled = testing::serve_client_streaming(server, "duo", std::make_shared<testing::Joining>(3000ms));
  const auto token = rpc::next_cancel_token();
  auto canceller = runtime.spawn([](MeshNode& n, std::uint64_t t) -> rt::awaitable<void> {
    co_await rt::sleep(200ms);
    n.cancel(t);
  }(*caller, token));
  const auto started = std::chrono::steady_clock::now();
  auto second = rt::block_on(runtime, [](MeshNode& n, std::uint64_t target,
                                         std::uint64_t t) -> rt::awaitable<std::expected<void, RpcError>> {
    CallOptions o;
    o.request_window_initial = 1;
    o.cancel = t;
    auto opened = co_await n.call_client_stream(target, "duo", std::move(o));
    if (!opened) co_return std::unexpected(opened.error());
    auto first = co_await (*opened)->send(testing::rpc_text("a"));
    if (!first) co_return first;
    co_return co_await (*opened)->send(testing::rpc_text("b"));
  }(*caller, server->node_id(), token));
  canceller.join();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, RpcErrKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(RpcStreams, ADuplexCallAnswersEachChunkInTurn) {
  auto duo = testing::serve_duplex(server, "duo", std::make_shared<testing::Shouting>());
  auto heard = rt::block_on(runtime, [](MeshNode& n, std::uint64_t target) -> rt::awaitable<std::vector<std::string>> {
    CallOptions o;
    o.request_window_initial = 2;
    o.stream_window_initial = 2;
    o.deadline = CallOptions::deadline_in(5s);
    auto opened = co_await n.call_duplex(target, "duo", std::move(o));
    std::vector<std::string> out;
    if (!opened) co_return std::vector<std::string>{"open: " + rpc::message(opened.error())};
    for (const char* part : {"x", "yz", "w"}) {
      if (!co_await opened->sink->send(testing::rpc_text(part))) co_return out;
      auto echoed = co_await opened->stream->next();
      out.push_back(echoed && *echoed ? testing::rpc_text_of(**echoed) : "?");
    }
    (void)co_await opened->sink->finish_sending();
    auto end = co_await opened->stream->next();
    out.push_back(end ? "more" : "end");
    co_return out;
  }(*caller, server->node_id()));
  EXPECT_EQ(heard, (std::vector<std::string>{"X", "YZ", "W", "end"}));
}

TEST_F(RpcStreams, EachDuplexPullHonoursTheDeadline) {
  // Mended: a duplex pull waited for ever whatever the call's deadline.
  // A server that takes the request and never answers: the caller's deadline alone ends the pull.
  const std::uint64_t channel = channel::channel_hash(rpc::request_channel_name("duo"));
  auto registration = server->register_rpc_inbound(channel, [](const rpc::RpcInboundEvent&) {});
  ASSERT_TRUE(registration);
  const auto started = std::chrono::steady_clock::now();
  auto pulled = rt::block_on(runtime, [](MeshNode& n, std::uint64_t target) -> rt::awaitable<RpcStreamNext> {
    CallOptions o;
    o.deadline = CallOptions::deadline_in(300ms);
    auto opened = co_await n.call_duplex(target, "duo", std::move(o));
    if (!opened) co_return RpcStreamNext(std::unexpected(opened.error()));
    (void)co_await opened->sink->send(testing::rpc_text("x"));
    co_return co_await opened->stream->next();
  }(*caller, server->node_id()));
  ASSERT_TRUE(pulled && !*pulled);
  EXPECT_EQ(pulled->error().kind, RpcErrKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  (void)server->unregister_rpc_inbound(channel, *registration);
}

TEST_F(RpcStreams, StreamingShapesRefuseAZeroWindowAndAnAdmissionProofBeforeAnyLookup) {
  // "Bad Name" has no route: each refusal below comes before the route is looked at.
  CallOptions proof;
  proof.org_proof_intent = rpc::OrgCallAdmission{};
  CallOptions zero_stream;
  zero_stream.stream_window_initial = 0;
  CallOptions zero_request;
  zero_request.request_window_initial = 0;
  const std::string unary_only = "org admission (org_proof_intent) is unary-only; use `call` for a protected service";
  const std::string stream_zero = "stream_window_initial must be None or >= 1; Some(0) deadlocks the response pump";
  const std::string request_zero = "request_window_initial must be None or >= 1; Some(0) deadlocks send";
  const std::uint64_t t = server->node_id();
  auto run = [&](int shape, CallOptions o) -> RpcError {
    return rt::block_on(runtime, [](MeshNode& n, std::uint64_t t, int shape, CallOptions o) -> rt::awaitable<RpcError> {
      if (shape == 0) co_return (co_await n.call_streaming(t, "Bad Name", testing::rpc_text(""), std::move(o))).error();
      if (shape == 1) co_return (co_await n.call_client_stream(t, "Bad Name", std::move(o))).error();
      co_return (co_await n.call_duplex(t, "Bad Name", std::move(o))).error();
    }(*caller, t, shape, std::move(o)));
  };
  const std::vector<std::tuple<int, CallOptions, std::string>> cases = {
      {0, proof, unary_only},        {1, proof, unary_only},        {2, proof, unary_only},
      {0, zero_stream, stream_zero}, {2, zero_stream, stream_zero}, {1, zero_request, request_zero},
      {2, zero_request, request_zero},
  };
  for (const auto& [shape, options, expected] : cases) {
    const RpcError e = run(shape, options);
    EXPECT_EQ(e.kind, RpcErrKind::Codec) << shape << " " << expected;
    EXPECT_EQ(e.text, expected) << shape;
  }
  // The same request window on a server-streaming call means nothing.
  EXPECT_EQ(run(0, zero_request).kind, RpcErrKind::NoRoute);
}

// ---- service-addressed calls over three nodes ----

class RpcServiceCalls : public testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> caller = make(testing::rpc_node_config());
  std::shared_ptr<MeshNode> b = make(testing::rpc_node_config());
  std::shared_ptr<MeshNode> c = make(testing::rpc_node_config());
  std::vector<std::unique_ptr<testing::Served>> served;

  void SetUp() override {
    for (auto* s : {b.get(), c.get()}) {
      auto configs = std::make_shared<channel::ChannelConfigRegistry>();
      ASSERT_TRUE(configs->install_rpc_service_defaults("who"));
      s->set_channel_configs(configs);
      testing::link_rpc_nodes(*caller, *s);
    }
    for (auto* n : {caller.get(), b.get(), c.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
    served.push_back(testing::serve_unary(b, "who", std::make_shared<testing::ScriptedUnary>("b")));
    served.push_back(testing::serve_unary(c, "who", std::make_shared<testing::ScriptedUnary>("c")));
  }
  void TearDown() override {
    served.clear();
    for (auto* n : {caller.get(), b.get(), c.get()}) shutdown(*n);
  }
  // What the caller's capability index holds of `node` after its announcement.
  void advertise(std::uint64_t node, std::vector<std::string> tags, std::vector<std::uint64_t> allowed = {}) {
    static std::uint64_t generation = 100;
    auto ann = fold::test::membership(node, ++generation, std::move(tags));
    ann.payload.allowed_nodes = std::move(allowed);
    ASSERT_TRUE(node_access::announce(*caller).capability_fold()->apply(std::move(ann)));
  }
  RpcCallResult call_service(std::string service, CallOptions o = {}) {
    if (!o.deadline) o.deadline = CallOptions::deadline_in(3s);
    return rt::block_on(runtime, caller->call_service(std::move(service), testing::rpc_text("who"), std::move(o)));
  }
};

TEST_F(RpcServiceCalls, CallsGoToTheNodesThatAdvertiseTheServiceByTheSelectionPolicy) {
  advertise(b->node_id(), {"vrpc:who"});
  advertise(c->node_id(), {"vrpc:who"});
  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) {
    auto r = call_service("who");
    ASSERT_TRUE(r) << rpc::message(r.error());
    answered.insert(testing::rpc_text_of(r->body));
  }
  EXPECT_EQ(answered, (std::set<std::string>{"b", "c"}));

  CallOptions keyed;
  keyed.selection_policy = discovery::TargetPolicy::Kind::KeyHash;
  keyed.selection_key = 77;
  auto first = call_service("who", keyed);
  auto second = call_service("who", keyed);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(testing::rpc_text_of(first->body), testing::rpc_text_of(second->body));
}

TEST_F(RpcServiceCalls, TheHealthFilterLeavesOutNodesTheProximityGraphMarksUnhealthy) {
  advertise(b->node_id(), {"vrpc:who"});
  advertise(c->node_id(), {"vrpc:who"});
  // b's next pingwave, as its graph makes it and its socket sends it, reports a health level
  // of 2; the caller keeps it under the origin the pingwave carries.
  fold::Pingwave wave = node_access::announce(*b).proximity_graph()->create_pingwave();
  wave.reserved_level = 2;
  const auto bytes = wave.encode();
  ASSERT_TRUE(node_access::transport(*b).socket().try_send_to(bytes, caller->local_address()));
  ASSERT_TRUE(testing::eventually([&] { return node_access::announce(*caller).proximity_graph()->get_node(wave.origin).has_value(); }));
  for (int i = 0; i < 4; ++i) {
    auto r = call_service("who");
    ASSERT_TRUE(r) << rpc::message(r.error());
    EXPECT_EQ(testing::rpc_text_of(r->body), "c");
  }
  CallOptions unfiltered;
  unfiltered.health_filter = false;
  std::set<std::string> answered;
  for (int i = 0; i < 2; ++i) {
    auto r = call_service("who", unfiltered);
    ASSERT_TRUE(r);
    answered.insert(testing::rpc_text_of(r->body));
  }
  EXPECT_EQ(answered, (std::set<std::string>{"b", "c"}));
}

TEST_F(RpcServiceCalls, NoAdvertiserNoAllowedCandidateAndNoBoundProviderEndTheCallBeforeItStarts) {
  auto none = call_service("who");
  ASSERT_FALSE(none);
  EXPECT_EQ(rpc::message(none.error()),
            "no route to target 0x0: no nodes advertise `vrpc:who` (have any servers for this service called "
            "serve_rpc + announce_capabilities?)");

  // Both candidates admit someone else only: denied, naming the smaller id.
  advertise(b->node_id(), {"vrpc:who"}, {0xDEAD});
  advertise(c->node_id(), {"vrpc:who"}, {0xDEAD});
  auto denied = call_service("who");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind, RpcErrKind::CapabilityDenied);
  EXPECT_EQ(denied.error().target, std::min(b->node_id(), c->node_id()));

  // A proof bound to a provider that none of them is.
  CallOptions proof;
  proof.org_proof_intent = rpc::OrgCallAdmission{};
  proof.org_proof_intent->provider_entity_id.fill(7);
  auto unbound = call_service("who", proof);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().text,
            "org admission: no advertising candidate for `vrpc:who` matches the proof's bound provider");
  auto streaming = rt::block_on(runtime, caller->call_service_streaming("who", testing::rpc_text(""), proof));
  ASSERT_FALSE(streaming);
  EXPECT_EQ(streaming.error().text,
            "org admission (org_proof_intent) is unary-only; use `call_service` for a protected service");
}

// ---- calls to this node itself ----

// What a served handler saw of its calls.
struct SeenCalls {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> callers;  // (node, origin)
  std::atomic<int> cancelled{0};
};

// The server calls the services it serves: each call is served here, through the same gates as
// a peer's, and meets the same deadline, cancellation and codec limits.
TEST_F(RpcStreams, ANodeCallsItsOwnServicesAsAPeerCallsThem) {
  auto seen = std::make_shared<SeenCalls>();
  auto handler = std::make_shared<rpc::testing::FnHandler>(
      [seen](rpc::RpcContext ctx) -> rt::awaitable<rpc::HandlerResult<rpc::RpcResponsePayload>> {
        {
          std::lock_guard lock(seen->mu);
          seen->callers.emplace_back(ctx.caller_node, ctx.caller_origin);
        }
        const std::string body = testing::rpc_text_of(ctx.request.body);
        if (body == "wait") {
          using namespace boost::asio::experimental::awaitable_operators;
          co_await (rt::sleep(3s) || ctx.cancel.cancelled());
          if (ctx.cancel.is_cancelled()) ++seen->cancelled;
        }
        co_return rpc::RpcResponsePayload{rpc::RpcStatus::Fixed::Ok, {}, testing::rpc_text("self:" + body)};
      });
  // The node's own public service: its callee-side capability gate admits this node as it admits
  // a peer, from the node's own announcement.
  auto handle = MeshNode::serve_rpc_unary_impl(server, "selfie", handler, rpc_server::ServeAccess::make_public());
  ASSERT_TRUE(handle) << rpc::message(handle.error());
  auto self_call = [&](std::string body, CallOptions o) {
    return rt::block_on(runtime, server->call(server->node_id(), "selfie", testing::rpc_text(body), std::move(o)));
  };
  ASSERT_TRUE(testing::eventually([&] { return self_call("warm", within(1s)).has_value(); }));

  auto reply = self_call("hi", within(5s));
  ASSERT_TRUE(reply) << rpc::message(reply.error());
  EXPECT_EQ(testing::rpc_text_of(reply->body), "self:hi");
  {
    std::lock_guard lock(seen->mu);
    EXPECT_EQ(seen->callers.back(), std::pair(server->node_id(), server->identity_origin_hash()));
  }
  // Nothing was subscribed at a peer, and the caller's reply channel has its one callback.
  EXPECT_EQ(node_access::rpc(*server).reply_subscriptions()->size(), 0u);

  // The deadline ends the wait and tells the handler, as a CANCEL from a peer would.
  const auto started = std::chrono::steady_clock::now();
  auto late = self_call("wait", within(200ms));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, RpcErrKind::Timeout);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_TRUE(testing::eventually([&] { return seen->cancelled.load() == 1; }));

  // A cancel token does the same.
  CallOptions tokened;
  tokened.cancel = rpc::next_cancel_token();
  const std::uint64_t token = *tokened.cancel;
  auto waiting = runtime.spawn(server->call(server->node_id(), "selfie", testing::rpc_text("wait"), std::move(tokened)));
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(seen->mu);
    return seen->callers.size() >= 4;
  }));
  server->cancel(token);
  auto cancelled = waiting.join();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, RpcErrKind::Cancelled);
  EXPECT_TRUE(testing::eventually([&] { return seen->cancelled.load() == 2; }));

  // The codec's bounds hold before anything is handed over.
  CallOptions oversized = within(1s);
  oversized.headers.push_back({std::string(rpc::kMaxHeaderName + 1, 'h'), Bytes{'v'}});
  auto refused = self_call("x", std::move(oversized));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RpcErrKind::Codec) << rpc::message(refused.error());

  // A stream comes back whole, its credit looping back as well.
  auto counting = testing::serve_server_streaming(server, "count", std::make_shared<testing::CountingStream>(40));
  auto got = rt::block_on(runtime, [](MeshNode& n) -> rt::awaitable<std::vector<RpcStreamNext>> {
    CallOptions o;
    o.deadline = CallOptions::deadline_in(5s);
    o.stream_window_initial = 4;
    auto opened = co_await n.call_streaming(n.node_id(), "count", testing::rpc_text("go"), std::move(o));
    if (!opened) co_return std::vector<RpcStreamNext>{RpcStreamNext(std::unexpected(opened.error()))};
    co_return co_await drain_stream(std::move(*opened), 50);
  }(*server));
  ASSERT_EQ(got.size(), 41u);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(got[i] && *got[i]) << i << (got[i] ? ": " + rpc::message(got[i]->error()) : std::string());
    EXPECT_EQ(testing::rpc_text_of(**got[i]), std::to_string(i));
  }
  EXPECT_FALSE(got[40]);
  EXPECT_EQ(node_access::rpc(*server).pending()->size(), 0u);
}

// A frame refused for credit waits for the server's grant. Credit that comes back without a
// wake-up for it (the one a rise leaves went to another sender of the stream, or the rise
// stayed below what another sender waits for) still lets it go soon, not at its 10 s limit.
TEST_F(RpcCalls, AFrameShortOfCreditGoesOnceTheCreditIsBackThoughNoWakeUpReachedIt) {
  constexpr std::uint64_t kHash = 0x5eed;
  const std::uint64_t stream_id = channels::publish_stream_id(kHash);
  auto session = node_access::peers(*caller).session_of(server->node_id());
  ASSERT_TRUE(session);
  (void)session->open_stream_full(stream_id, true, 1, 4096);
  auto state = session->find_stream(stream_id);
  ASSERT_TRUE(state && state->try_take_credit(4096));  // all of it spent
  auto port = testing::rpc_port_of(caller);
  const auto t0 = std::chrono::steady_clock::now();
  auto sending = runtime.handle().spawn(
      rpc::publish_to_peer_with_credit(*port, server->node_id(), kHash, stream_id, testing::rpc_text("x")));
  std::this_thread::sleep_for(300ms);
  // Half of the credit back, below what another sender of the stream waits for: no wake-up.
  (void)state->wake_at_credit(4096, 4096);
  state->apply_credit_grant(2048, 0);
  ASSERT_EQ(state->tx_credit_remaining(), 2048u);
  auto sent = rt::block_on(runtime, sending.result());
  const auto took = std::chrono::steady_clock::now() - t0;
  state->wake_at_credit(0);
  ASSERT_TRUE(sent && *sent) << (sent && !*sent ? bus::message(sent->error()) : "abandoned");
  EXPECT_EQ(**sent, rpc::PeerSend::Sent);
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
}

}  // namespace
}  // namespace vyx::mesh::node
