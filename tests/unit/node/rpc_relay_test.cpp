// vRPC between two nodes that have no path of their own: the caller's session with the
// server runs through a third node, which forwards the sealed packets as routed frames and
// never holds the session's keys. Three real nodes on loopback, real handshakes.
#include <gtest/gtest.h>

#include "mesh/capability/filter.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/connect/routed_connect.h"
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
