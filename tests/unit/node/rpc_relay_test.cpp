// vRPC between two nodes that have no path of their own: the caller's session with the
// server runs through a third node, which forwards the sealed packets as routed frames and
// never holds the session's keys. Three real nodes on loopback, real handshakes.
#include <gtest/gtest.h>

#include <thread>

#include "core/clock.h"
#include "mesh/capability/filter.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/connect/routed_connect.h"
#include "mesh/node/internal/intake/classify.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/sends/sends.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/node/rpc_client.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/error.h"
#include "support/node_access.h"
#include "unit/node/intake_fixture.h"
#include "unit/node/rpc_client_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using rpc_client::CallOptions;

class RpcThroughRelay : public testing::IntakeTest {
 protected:
  void SetUp() override {
    auto config = testing::rpc_node_config();
    config.auto_direct_upgrade = false;  // the pair stays relayed for the whole test
    caller = make(config);
    relay = make(config);
    server = make(config);
    ASSERT_TRUE(caller && relay && server);
    auto configs = std::make_shared<channel::ChannelConfigRegistry>();
    for (const char* s : {"echo", "count"}) ASSERT_TRUE(configs->install_rpc_service_defaults(s));
    server->set_channel_configs(configs);
    node_access::intake(*server).set_handler(intake::SUBPROTOCOL_FOLD, at_server.handler());
    // The relay accepts both ends; caller and server never meet directly.
    pair(*caller, *relay);
    pair(*server, *relay);
    for (auto* n : {caller.get(), relay.get(), server.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
    auto made = rt::block_on(runtime, connect::connect_via(node_access::connect_uses(*caller), address(*relay),
                                                           server->keys().static_keypair.public_key, server->node_id()));
    ASSERT_TRUE(made.has_value()) << bus::message(to_adapter_error(made.error()));
    ASSERT_TRUE(testing::eventually([&] { return node_access::peers(*server).session_of(caller->node_id()) != nullptr; }));
  }
  void TearDown() override {
    for (auto* n : {caller.get(), relay.get(), server.get()}) {
      if (n) shutdown(*n);
    }
  }

  static transport::SocketAddress address(MeshNode& n) { return n.local_address(); }
  std::uint64_t relay_received() const { return relay->stats().datagrams_received; }
  intake::PeerInfo record(MeshNode& at, MeshNode& of) {
    return node_access::peers(at).peers()->read(of.node_id(), [](const intake::PeerInfo* p) { return *p; });
  }

  std::shared_ptr<MeshNode> caller, relay, server;
  testing::Recorder at_server;
};

TEST_F(RpcThroughRelay, TheRelayForwardsSealedPacketsOfEveryLengthWithoutTheKeys) {
  for (auto [at, of] : {std::pair{caller.get(), server.get()}, std::pair{server.get(), caller.get()}}) {
    const auto info = record(*at, *of);
    EXPECT_EQ(info.path, intake::PeerPath::kRelayed);
    EXPECT_EQ(info.address, address(*relay));
  }
  // The relay holds no session of the pair: what it forwards it cannot open.
  const auto session = node_access::peers(*caller).session_of(server->node_id());
  for (auto* end : {caller.get(), server.get()}) {
    const auto with_relay = node_access::peers(*relay).session_of(end->node_id());
    ASSERT_TRUE(with_relay);
    EXPECT_NE(with_relay->session_id(), session->session_id());
  }
  EXPECT_FALSE(node_access::peers(*relay).session_to_node()->contains(session->session_id()));

  // The smallest and the largest event one packet takes; the largest makes a datagram of a
  // whole packet plus its routing header.
  const std::uint64_t before = relay_received();
  for (std::size_t size : {std::size_t{0}, sends::kMaxEventSize}) {
    const Bytes event(size, 0x5A);
    auto sent = rt::block_on(runtime, caller->send_subprotocol_to_node(server->node_id(), intake::SUBPROTOCOL_FOLD,
                                                                       ByteView(event)));
    ASSERT_TRUE(sent.has_value()) << message(sent.error());
  }
  ASSERT_TRUE(testing::eventually([&] { return at_server.count() == 2; }));
  const auto seen = at_server.seen();
  EXPECT_EQ(seen[0].sender, caller->node_id());
  EXPECT_EQ(seen[0].frames, std::vector<Bytes>{Bytes{}});
  EXPECT_EQ(seen[1].frames, std::vector<Bytes>{Bytes(sends::kMaxEventSize, 0x5A)});
  EXPECT_GE(relay_received() - before, 2u);
}

TEST_F(RpcThroughRelay, UnaryAndServerStreamingCallsGoThroughTheRelay) {
  auto echo = testing::serve_unary(server, "echo", std::make_shared<testing::ScriptedUnary>("server"));
  auto count = testing::serve_server_streaming(server, "count", std::make_shared<testing::CountingStream>(40));
  const std::uint64_t before = relay_received();

  CallOptions unary;
  unary.deadline = CallOptions::deadline_in(5s);
  auto reply = rt::block_on(runtime, caller->call(server->node_id(), "echo", testing::rpc_text("echo:via"), unary));
  ASSERT_TRUE(reply) << rpc::message(reply.error());
  EXPECT_EQ(testing::rpc_text_of(reply->body), "via");
  // A body near the packet limit both ways.
  const std::string big(7'000, 'b');
  reply = rt::block_on(runtime, caller->call(server->node_id(), "echo", testing::rpc_text("echo:" + big), unary));
  ASSERT_TRUE(reply) << rpc::message(reply.error());
  EXPECT_EQ(testing::rpc_text_of(reply->body), big);

  CallOptions streaming;
  streaming.deadline = CallOptions::deadline_in(5s);
  streaming.stream_window_initial = 4;  // credit grants travel back through the relay as well
  auto chunks = rt::block_on(runtime, [](MeshNode& n, std::uint64_t target,
                                         CallOptions o) -> rt::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto opened = co_await n.call_streaming(target, "count", testing::rpc_text("go"), std::move(o));
    if (!opened) {
      out.push_back("open failed: " + rpc::message(opened.error()));
      co_return out;
    }
    while (auto next = co_await (*opened)->next()) {
      if (!*next) {
        out.push_back("failed: " + rpc::message(next->error()));
        break;
      }
      out.push_back(testing::rpc_text_of(**next));
    }
    co_return out;
  }(*caller, server->node_id(), std::move(streaming)));
  ASSERT_EQ(chunks.size(), 40u) << (chunks.empty() ? "" : chunks.back());
  for (int i = 0; i < 40; ++i) EXPECT_EQ(chunks[i], std::to_string(i));

  EXPECT_EQ(record(*caller, *server).path, intake::PeerPath::kRelayed);
  EXPECT_GT(relay_received() - before, 40u);
}

// A caller that moves to a direct path (a handshake to the server's own address, as the NAT-aware
// connect and the upgrade loop make) holds the new session at once; the server, which knew the
// caller, stages it until a fresh signed announcement of the caller proves it. The call that
// follows goes on the new session and is answered, not dropped until its subscribe times out.
TEST_F(RpcThroughRelay, ACallRightAfterAMoveToADirectPathIsAnswered) {
  ASSERT_TRUE(rt::block_on(runtime, caller->announce_capabilities(capability::CapabilitySet{}.add_tag("gpu"))).has_value());
  ASSERT_TRUE(testing::eventually([&] {
    const auto all = server->find_nodes({});
    return std::find(all.begin(), all.end(), caller->node_id()) != all.end();
  }));
  auto echo = testing::serve_unary(server, "echo", std::make_shared<testing::ScriptedUnary>("server"));
  const auto relayed = node_access::peers(*caller).session_of(server->node_id())->session_id();
  auto made = rt::block_on(runtime, connect::connect_via(node_access::connect_uses(*caller), address(*server),
                                                         server->keys().static_keypair.public_key, server->node_id()));
  ASSERT_TRUE(made.has_value()) << bus::message(to_adapter_error(made.error()));
  const auto direct = node_access::peers(*caller).session_of(server->node_id())->session_id();
  ASSERT_NE(direct, relayed);

  CallOptions unary;
  unary.deadline = CallOptions::deadline_in(3s);
  auto reply = rt::block_on(runtime, caller->call(server->node_id(), "echo", testing::rpc_text("echo:direct"), unary));
  ASSERT_TRUE(reply) << rpc::message(reply.error());
  EXPECT_EQ(testing::rpc_text_of(reply->body), "direct");
  EXPECT_EQ(node_access::peers(*server).session_of(caller->node_id())->session_id(), direct);
  EXPECT_FALSE(node_access::peers(*server).staged()->contains(caller->node_id()));
}

// The server still holds a session of a caller that no longer knows the server (it dropped it,
// as after a failure): the caller's new handshake is staged at the server, and the caller's
// current announcement, which the server holds already, could not prove it. The connect hands
// the server a newly versioned announcement, which proves the session: the call that follows is
// answered at once on the new session, not waited out (a subscribe that still meets the staged
// session is refused at once and the caller's corrective re-announcement proves it).
TEST_F(RpcThroughRelay, ACallAfterAConnectTheServerStagedIsAnswered) {
  ASSERT_TRUE(rt::block_on(runtime, caller->announce_capabilities(capability::CapabilitySet{}.add_tag("gpu"))).has_value());
  ASSERT_TRUE(testing::eventually([&] {
    const auto all = server->find_nodes({});
    return std::find(all.begin(), all.end(), caller->node_id()) != all.end();
  }));
  auto echo = testing::serve_unary(server, "echo", std::make_shared<testing::ScriptedUnary>("server"));
  node_access::peers(*caller).peers()->erase(server->node_id());
  auto made = rt::block_on(runtime, connect::connect_via(node_access::connect_uses(*caller), address(*server),
                                                         server->keys().static_keypair.public_key, server->node_id()));
  ASSERT_TRUE(made.has_value()) << bus::message(to_adapter_error(made.error()));

  CallOptions unary;
  unary.deadline = CallOptions::deadline_in(3s);
  const auto t0 = std::chrono::steady_clock::now();
  auto reply = rt::block_on(runtime, caller->call(server->node_id(), "echo", testing::rpc_text("echo:staged"), unary));
  ASSERT_TRUE(reply) << rpc::message(reply.error());
  EXPECT_EQ(testing::rpc_text_of(reply->body), "staged");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "answered, not waited out";
  EXPECT_EQ(node_access::peers(*server).session_of(caller->node_id())->session_id(),
            node_access::peers(*caller).session_of(server->node_id())->session_id());
  EXPECT_FALSE(node_access::peers(*server).staged()->contains(caller->node_id()));
}

// A caller that has announced and then connects through a relay hands the server its
// announcement over the new session: the server binds the caller's identity at once, so the
// first subscribe is admitted. Without it the server refused it as unauthorised and the caller
// had to flood a corrective re-announcement through the whole mesh before its retry.
class RpcThroughRelayFresh : public testing::IntakeTest {};

TEST_F(RpcThroughRelayFresh, TheFirstSubscribeAfterARoutedConnectIsAdmitted) {
  auto& t = *this;
  auto config = testing::rpc_node_config();
  config.auto_direct_upgrade = false;
  auto caller = t.make(config), relay = t.make(config), server = t.make(config);
  auto configs = std::make_shared<channel::ChannelConfigRegistry>();
  ASSERT_TRUE(configs->install_rpc_service_defaults("echo"));
  server->set_channel_configs(configs);
  t.pair(*caller, *relay);
  t.pair(*server, *relay);
  for (auto* n : {caller.get(), relay.get(), server.get()}) ASSERT_EQ(t.start(*n), StartOutcome::kStarted);
  ASSERT_TRUE(rt::block_on(t.runtime, caller->announce_capabilities(capability::CapabilitySet{}.add_tag("gpu"))).has_value());
  auto made = rt::block_on(t.runtime, connect::connect_via(node_access::connect_uses(*caller), relay->local_address(),
                                                           server->keys().static_keypair.public_key, server->node_id()));
  ASSERT_TRUE(made.has_value()) << bus::message(to_adapter_error(made.error()));
  ASSERT_TRUE(testing::eventually([&] { return node_access::peers(*server).peer_entity_ids()->contains(caller->node_id()); }));

  auto echo = testing::serve_unary(server, "echo", std::make_shared<testing::ScriptedUnary>("server"));
  CallOptions unary;
  unary.deadline = CallOptions::deadline_in(3s);
  auto reply = rt::block_on(t.runtime, caller->call(server->node_id(), "echo", testing::rpc_text("echo:first"), unary));
  ASSERT_TRUE(reply) << rpc::message(reply.error());
  EXPECT_FALSE(node_access::announce(*caller).corrective_claims()->contains(server->node_id())) << "no corrective re-announcement";
  for (auto* n : {caller.get(), relay.get(), server.get()}) t.shutdown(*n);
}

}  // namespace
}  // namespace vyx::mesh::node

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using rpc_client::CallOptions;

// Caller and server joined only through a relay, with a short session time-out, and nothing
// but heartbeats between them for several time-outs. `caller_dials`: the caller made the
// routed session (the server answered it); otherwise the server made it.
class QuietRelay : public testing::IntakeTest {
 protected:
  static constexpr auto kSessionTimeout = 300ms;
  static constexpr auto kQuiet = 4 * kSessionTimeout;  // past the detector's three time-outs

  // `server_heartbeats` false: the server sends none while the test runs, as one that goes
  // before its first would. `caller_heartbeat`: how far apart the caller's heartbeats are.
  void bring_up(bool caller_dials, bool server_heartbeats = true, Duration caller_heartbeat = 50ms) {
    auto config = testing::rpc_node_config();
    config.heartbeat_interval = caller_heartbeat;
    config.session_timeout = kSessionTimeout;
    config.handshake_timeout = handshake_timeout;
    config.auto_direct_upgrade = false;
    caller = make(config);
    config.heartbeat_interval = 50ms;
    relay = make(config);
    if (!server_heartbeats) config.heartbeat_interval = kForever;
    server = make(config);
    ASSERT_TRUE(caller && relay && server);
    auto configs = std::make_shared<channel::ChannelConfigRegistry>();
    ASSERT_TRUE(configs->install_rpc_service_defaults("echo"));
    server->set_channel_configs(configs);
    pair(*caller, *relay);
    pair(*server, *relay);
    for (auto* n : {caller.get(), relay.get(), server.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
    // Signed announcements out, as announcing nodes have: they prove the routed session at
    // the end that answered it.
    for (auto* n : {caller.get(), server.get()}) (void)rt::block_on(runtime, n->announce_from_baseline(60s));
    ASSERT_NO_FATAL_FAILURE(dial(caller_dials ? *caller : *server, caller_dials ? *server : *caller));
    ASSERT_TRUE(testing::eventually([&] {
      const auto a = node_access::peers(*caller).session_of(server->node_id());
      const auto b = node_access::peers(*server).session_of(caller->node_id());
      return a && b && a->session_id() == b->session_id() && !node_access::peers(*server).staged()->contains(caller->node_id()) &&
             !node_access::peers(*caller).staged()->contains(server->node_id());
    }));
    echo = testing::serve_unary(server, "echo", std::make_shared<testing::ScriptedUnary>("server"));
  }
  void TearDown() override {
    echo.reset();
    for (auto* n : {caller.get(), relay.get(), server.get()}) {
      if (n) shutdown(*n);
    }
  }

  void dial(MeshNode& from, MeshNode& to) {
    auto made = rt::block_on(runtime, from.connect_via(relay->local_address(), to.keys().static_keypair.public_key, to.node_id()));
    ASSERT_TRUE(made.has_value()) << bus::message(to_adapter_error(made.error()));
  }
  std::uint64_t session_id(MeshNode& at, MeshNode& of) {
    const auto s = node_access::peers(at).session_of(of.node_id());
    return s ? s->session_id() : 0;
  }
  // How long ago `at` last heard from `of` on their session.
  std::chrono::nanoseconds silent_for(MeshNode& at, MeshNode& of) {
    const auto s = node_access::peers(at).session_of(of.node_id());
    if (!s) return std::chrono::nanoseconds::max();
    const std::uint64_t now = core::current_timestamp(), last = s->last_activity_ns();
    return std::chrono::nanoseconds(now > last ? now - last : 0);
  }
  bool failed(MeshNode& at, MeshNode& of) {
    const auto state = node_access::liveness(at).failure_detector()->node_state(of.node_id());
    return state && state->state == transport::NodeHealth::kFailed;
  }
  std::expected<std::string, std::string> call(const std::string& body, std::chrono::milliseconds deadline = 3s) {
    CallOptions o;
    o.deadline = CallOptions::deadline_in(deadline);
    auto reply = rt::block_on(runtime, caller->call(server->node_id(), "echo", testing::rpc_text(body), o));
    if (!reply) return std::unexpected(rpc::message(reply.error()));
    return testing::rpc_text_of(reply->body);
  }

  std::shared_ptr<MeshNode> caller, relay, server;
  std::unique_ptr<testing::Served> echo;
  Duration handshake_timeout = testing::rpc_node_config().handshake_timeout;
};

// The heartbeats that keep a routed session live are checked like a direct session's: the relay
// that carries them holds none of the session's keys, and one it kept back and sends again
// after the caller has gone does not keep the caller alive at the server.
TEST_F(QuietRelay, ARelayCannotKeepAGoneCallerAliveWithItsHeartbeatsSentAgain) {
  ASSERT_NO_FATAL_FAILURE(bring_up(true));
  const auto kept = node_access::peers(*caller).session_of(server->node_id())->build_heartbeat();
  ASSERT_EQ(intake::classify(kept.view()), intake::DatagramKind::kRouted) << "a relayed session's heartbeat is routed";
  Bytes forged(kept.view().begin(), kept.view().end());
  forged.back() ^= 1;
  shutdown(*caller);
  auto from_relay = [&](ByteView frame) {
    (void)node_access::transport(*relay).socket().try_send_to(frame, server->local_address());
  };
  std::this_thread::sleep_for(2 * kSessionTimeout);
  ASSERT_GT(silent_for(*server, *caller), kSessionTimeout);

  // Once, as the caller's own late heartbeat: it counts, through the relay as straight.
  from_relay(kept.view());
  ASSERT_TRUE(testing::eventually([&] { return silent_for(*server, *caller) < kSessionTimeout; }));
  // Again and again, and forged: neither counts, and the detector declares the caller failed.
  const auto deadline = std::chrono::steady_clock::now() + 6 * kSessionTimeout;
  while (!failed(*server, *caller) && std::chrono::steady_clock::now() < deadline) {
    from_relay(kept.view());
    from_relay(ByteView(forged));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(failed(*server, *caller));
  EXPECT_GT(silent_for(*server, *caller), 2 * kSessionTimeout);
}

// A call is held when the server goes out of reach: the path through the relay goes dark, or
// the server itself is shut down before it has sent a single heartbeat (the caller knows it
// only from the connect). Either way the caller's detector declares the server failed after
// three time-outs of silence, as it would a direct peer, and the call ends then with a
// transport error instead of waiting for its deadline. A call still subscribing its reply
// channel when the verdict comes (the server went first, or a loaded machine had not yet sent
// the subscribe's acknowledgement) ends then too, saying the server was declared failed,
// instead of after the acknowledgement's 5 s time-out.
struct DarkCase {
  const char* name;
  bool caller_dials;         // who made the routed session
  bool server_heartbeats;    // false: the server is gone before its first heartbeat
  bool relay_goes;           // the relay is shut down; otherwise the server is
  bool before_call = false;  // the server goes before the call is made
};

class QuietRelayDark : public QuietRelay, public ::testing::WithParamInterface<DarkCase> {};

TEST_P(QuietRelayDark, ACallHeldWhenTheServerGoesOutOfReachEndsAtTheDetectorsVerdict) {
  const DarkCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(bring_up(c.caller_dials, c.server_heartbeats));
  CallOptions held;
  held.deadline = CallOptions::deadline_in(30s);
  const auto server_id = server->node_id();
  if (c.before_call) shutdown(*server);
  auto dark = std::chrono::steady_clock::now();
  auto call = runtime.spawn(caller->call(server_id, "echo", testing::rpc_text("sleep:60000"), held));
  if (!c.before_call) {
    std::this_thread::sleep_for(c.server_heartbeats ? kSessionTimeout : 20ms);
    shutdown(c.relay_goes ? *relay : *server);
    dark = std::chrono::steady_clock::now();
  }
  auto ended = rt::block_on(runtime, rt::timeout(10s, call.result()));
  ASSERT_TRUE(ended.has_value() && ended->has_value()) << c.name << ": the held call still waits";
  const auto took = std::chrono::steady_clock::now() - dark;
  const auto& outcome = **ended;
  ASSERT_FALSE(outcome.has_value()) << c.name;
  const std::string why = rpc::message(outcome.error());
  const bool held_call_ended = outcome.error().kind == rpc::RpcError::Kind::Transport;
  const bool subscribe_ended = outcome.error().kind == rpc::RpcError::Kind::NoRoute &&
                               why.find("was declared failed") != std::string::npos;
  EXPECT_TRUE(c.before_call ? subscribe_ended : held_call_ended || subscribe_ended) << c.name << ": " << why;
  EXPECT_TRUE(failed(*caller, *server)) << c.name;
  EXPECT_LT(took, 10 * kSessionTimeout) << c.name;
  RecordProperty("dark_to_end_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

INSTANTIATE_TEST_SUITE_P(
    WhatGoes, QuietRelayDark,
    ::testing::Values(DarkCase{"the relay goes, caller made it", true, true, true},
                      DarkCase{"the server goes before its first heartbeat, caller made it", true, false, false},
                      DarkCase{"the server goes before its first heartbeat, server made it", false, false, false},
                      DarkCase{"the server goes before the call subscribes, caller made it", true, false, false, true}),
    [](const auto& info) {
      const DarkCase& c = info.param;
      return std::string(c.relay_goes ? "Relay" : c.before_call ? "ServerBeforeCall" : "ServerBeforeHeartbeat") +
             (c.caller_dials ? "CallerMade" : "ServerMade");
    });

struct QuietCase {
  const char* name;
  bool caller_dials;         // who made the routed session
  bool server_dials_again;   // who connects again after the quiet, while a call is held
};

class QuietRelayCases : public QuietRelay, public ::testing::WithParamInterface<QuietCase> {};

// After the quiet both ends still take the session for live, neither declares the other
// failed, and a call is answered at once. A call held open across the quiet is answered too,
// though one end connects again meanwhile: its connect finds the live session and begins no
// handshake, so the caller's held call is neither ended nor lost.
TEST_P(QuietRelayCases, HeartbeatsAloneKeepTheRoutedSessionLiveAndASecondConnectEndsNothing) {
  const QuietCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(bring_up(c.caller_dials));
  ASSERT_EQ(call("echo:warm"), "warm") << c.name;
  const std::uint64_t sid = session_id(*caller, *server);

  std::this_thread::sleep_for(kQuiet);
  for (auto [at, of] : {std::pair{caller.get(), server.get()}, std::pair{server.get(), caller.get()}}) {
    EXPECT_LE(silent_for(*at, *of), kSessionTimeout) << c.name << ": the live peer's session looks idle";
    EXPECT_FALSE(failed(*at, *of)) << c.name;
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(call("echo:after"), "after") << c.name;
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 250ms) << c.name;
  RecordProperty("call_after_quiet_us", static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));

  CallOptions held;
  held.deadline = CallOptions::deadline_in(5s);
  auto slow = runtime.spawn(caller->call(server->node_id(), "echo", testing::rpc_text("sleep:1500"), held));
  std::this_thread::sleep_for(kQuiet);
  if (c.server_dials_again) {
    ASSERT_NO_FATAL_FAILURE(dial(*server, *caller));
  } else {
    ASSERT_NO_FATAL_FAILURE(dial(*caller, *server));
  }
  auto ended = rt::block_on(runtime, rt::timeout(6s, slow.result()));
  ASSERT_TRUE(ended.has_value() && ended->has_value()) << c.name << ": the held call still waits";
  const auto& reply = **ended;
  ASSERT_TRUE(reply.has_value()) << c.name << ": " << rpc::message(reply.error());
  EXPECT_EQ(testing::rpc_text_of(reply->body), "slept") << c.name;
  EXPECT_EQ(session_id(*caller, *server), sid) << c.name << ": the second connect made a new session";
  EXPECT_EQ(session_id(*server, *caller), sid) << c.name;
  EXPECT_FALSE(node_access::peers(*server).staged()->contains(caller->node_id())) << c.name;
  EXPECT_FALSE(node_access::peers(*caller).staged()->contains(server->node_id())) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    WhoDials, QuietRelayCases,
    ::testing::Values(QuietCase{"caller made it, caller connects again", true, false},
                      QuietCase{"caller made it, server connects again", true, true},
                      QuietCase{"server made it, server connects again", false, true},
                      QuietCase{"server made it, caller connects again", false, false}),
    [](const auto& info) {
      const QuietCase& c = info.param;
      return std::string(c.caller_dials ? "CallerMade" : "ServerMade") + (c.server_dials_again ? "ServerAgain" : "CallerAgain");
    });

// The server hears nothing on its session for a session time-out while the caller still hears
// the server (the caller's heartbeats set further apart than the time-out, as a path that loses
// one way would leave it), so the server's second connect begins a new handshake over the
// session the caller takes for live. Its announcement names the same process as before: the
// caller moves to the new session as the server did, and the call it holds is answered there,
// not ended as if the server had restarted.
class QuietOneWay : public QuietRelay, public ::testing::WithParamInterface<bool> {};

TEST_P(QuietOneWay, ARunningPeersNewHandshakeEndsNoCall) {
  const bool caller_dials = GetParam();
  handshake_timeout = 1s;
  ASSERT_NO_FATAL_FAILURE(bring_up(caller_dials, true, kSessionTimeout * 3 / 2));
  ASSERT_EQ(call("echo:warm"), "warm");
  const std::uint64_t sid = session_id(*caller, *server);
  // Within a handshake time-out of answering the caller's handshake the server takes the
  // session as the crossing connect's and begins none.
  std::this_thread::sleep_for(handshake_timeout);

  CallOptions held;
  held.deadline = CallOptions::deadline_in(10s);
  auto slow = runtime.spawn(caller->call(server->node_id(), "echo", testing::rpc_text("sleep:1500"), held));
  // The connect begins a handshake only while the session is quiet at the server; a heartbeat
  // of the caller's in between makes it take the session as it is, and it is tried again.
  for (int tries = 0; tries < 20 && session_id(*caller, *server) == sid; ++tries) {
    ASSERT_TRUE(testing::eventually([&] { return silent_for(*server, *caller) > kSessionTimeout + 20ms; }, 2s));
    ASSERT_LT(silent_for(*caller, *server), kSessionTimeout) << "the caller still hears the server";
    ASSERT_NO_FATAL_FAILURE(dial(*server, *caller));
    ASSERT_TRUE(testing::eventually([&] { return session_id(*caller, *server) == session_id(*server, *caller); }, 2s));
  }
  ASSERT_NE(session_id(*caller, *server), sid) << "no new handshake was begun";

  auto ended = rt::block_on(runtime, rt::timeout(10s, slow.result()));
  ASSERT_TRUE(ended.has_value() && ended->has_value()) << "the held call still waits";
  const auto& reply = **ended;
  ASSERT_TRUE(reply.has_value()) << rpc::message(reply.error());
  EXPECT_EQ(testing::rpc_text_of(reply->body), "slept");
  EXPECT_FALSE(failed(*caller, *server));
  EXPECT_EQ(call("echo:after"), "after");
}

INSTANTIATE_TEST_SUITE_P(WhoMadeIt, QuietOneWay, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "CallerMade" : "ServerMade"); });

}  // namespace
}  // namespace vyx::mesh::node
