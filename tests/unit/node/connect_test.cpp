// Direct connect and accept between real nodes on loopback: retries and every error, the
// prologue's node ids, the waiter of a started node, and a second holder of the mesh key
// claiming a connected node's id.
#include <gtest/gtest.h>

#include "core/endian.h"
#include "mesh/capability/filter.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/intake/classify.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/handshake_guard.h"
#include "mesh/node/internal/intake/handshake_responder.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/receive_loop.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "unit/node/intake_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::loopback_config;
using testing::Recorder;
using transport::SocketAddress;

MeshNodeConfig quick(std::chrono::milliseconds timeout, std::uint64_t attempts = 3) {
  auto c = loopback_config();
  c.handshake_timeout = timeout;
  c.handshake_max_attempts = attempts;
  return c;
}

class Connect : public testing::IntakeTest {
 protected:
  std::string error_of(const std::expected<std::uint64_t, NodeError>& r) {
    return r ? std::string("ok") : bus::message(to_adapter_error(r.error()));
  }
};

TEST_F(Connect, NothingAnsweringFailsAfterThreeAttemptsWithTheirSleeps) {
  auto a = make(quick(100ms));
  auto silent = transport::VyxSocket::with_config(runtime.handle().executor(), SocketAddress::v4(0x7f000001, 0), 65536, 65536);
  ASSERT_TRUE(silent);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = rt::block_on(runtime, a->connect(silent->local_address(), Key32{7}, 99));
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(error_of(r), "connection error: handshake timeout");
  // Three time-outs of 100 ms and sleeps of 100 ms and 200 ms.
  EXPECT_GE(took, 590ms);
  EXPECT_LT(took, 2000ms);
  EXPECT_FALSE(node_access::peers(*a).connected(99));
}

TEST_F(Connect, AStartedNodeConnectsThroughTheReceiveLoopsWaiter) {
  auto a = make();
  auto b = make();
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  pair(*a, *b);
  EXPECT_FALSE(node_access::connect(*a).pending_handshakes()->contains(b->local_address()));
  auto session = node_access::peers(*a).session_of(b->node_id());
  ASSERT_TRUE(session);
  // The failure detector holds a record of this very session.
  EXPECT_TRUE(node_access::liveness(*a).failure_detector()->remove_node(b->node_id(), session->session_id()));
  // The proximity graph knows the new neighbour.
  EXPECT_TRUE(node_access::announce(*a).proximity_graph()->get_node(fold::proximity_id(b->node_id())));
  // Only the initiator's view is proved: it authenticated the responder's static key.
  EXPECT_TRUE(node_access::peers(*a).peers()->read(b->node_id(), [](const intake::PeerInfo* p) { return p && p->proved; }));
  EXPECT_FALSE(node_access::peers(*b).peers()->read(a->node_id(), [](const intake::PeerInfo* p) { return p && p->proved; }));
  shutdown(*a);
}

TEST_F(Connect, AStartedPeerIsReachedThroughTheHandshakeARunningNodeAnswers) {
  // A running node answers no direct handshake: the connect falls back to the routed one, sent
  // straight to the peer's address, and the session it makes runs on a direct path. Toward an
  // address where nothing answers, that fallback ends with the direct handshake's error.
  auto a = make(quick(100ms));
  auto b = make(quick(100ms));
  auto silent = transport::VyxSocket::with_config(runtime.handle().executor(), SocketAddress::v4(0x7f000001, 0), 65536, 65536);
  ASSERT_TRUE(silent);
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  ASSERT_EQ(start(*b), StartOutcome::kStarted);
  EXPECT_EQ(error_of(rt::block_on(runtime, a->connect(silent->local_address(), Key32{7}, 99))),
            "connection error: handshake timeout");
  auto r = rt::block_on(runtime, a->connect(b->local_address(), b->keys().static_keypair.public_key, b->node_id()));
  ASSERT_EQ(error_of(r), "ok");
  EXPECT_TRUE(node_access::peers(*a).peers()->read(b->node_id(), [&](const intake::PeerInfo* p) {
    return p && p->session && p->proved && p->path == intake::PeerPath::kDirect && p->address == b->local_address();
  }));
  EXPECT_EQ(node_access::peers(*a).node_at(b->local_address()), std::optional<std::uint64_t>(b->node_id()));
  auto session = node_access::peers(*a).session_of(b->node_id());
  ASSERT_TRUE(session);
  EXPECT_TRUE(eventually([&] {
    auto there = node_access::peers(*b).session_of(a->node_id());
    return there && there->session_id() == session->session_id();
  }));
  EXPECT_TRUE(node_access::liveness(*a).failure_detector()->remove_node(b->node_id(), session->session_id()));
  shutdown(*a);
  shutdown(*b);
}

TEST_F(Connect, AcceptOnAStartedNodeFailsAtOnce) {
  auto b = make();
  ASSERT_EQ(start(*b), StartOutcome::kStarted);
  auto r = rt::block_on(runtime, b->accept(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(bus::message(to_adapter_error(r.error())),
            "fatal error: Veva::accept called after start() \u2014 the dispatch loop is already consuming inbound "
            "packets and would race the responder handshake. Call accept() for every peer BEFORE invoking start().");
  shutdown(*b);
}

TEST_F(Connect, AWrongNodeIdOnEitherSideFailsTheHandshake) {
  auto a = make(quick(150ms, 1));
  auto b = make(quick(150ms, 1));
  auto accepted = runtime.spawn(b->accept(a->node_id() ^ 1));
  auto r = rt::block_on(runtime, a->connect(b->local_address(), b->keys().static_keypair.public_key,
                                            b->node_id()));
  EXPECT_EQ(error_of(r), "connection error: handshake timeout");
  auto got = rt::block_on(runtime, accepted.result());
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->has_value());
  EXPECT_TRUE(bus::message(to_adapter_error(got->error())).starts_with("connection error: read_message failed: "))
      << bus::message(to_adapter_error(got->error()));
}

// Both ids are cut to their low 32 bits: ids that differ only above bit 31 bind the same bytes.
TEST(ConnectPrologue, CarriesTheLow32BitsOfEachNodeId) {
  const auto p = connect::handshake_prologue(0xdead'beef'0000'0005, 0x2'0000'0007);
  EXPECT_EQ(std::string(p.begin(), p.begin() + 16), "vyx-handshake-v1");
  EXPECT_EQ(core::load_le<std::uint64_t>(p.data() + 16), 0x5u);
  EXPECT_EQ(core::load_le<std::uint64_t>(p.data() + 24), 0x7u);
  EXPECT_EQ(p, connect::handshake_prologue(0x5, 0x7));
  EXPECT_NE(p, connect::handshake_prologue(0x6, 0x7));
}

// A second holder of the mesh key, with a hand-made handshake that claims A's node id.
struct Impostor {
  transport::VyxSocket socket;
  std::shared_ptr<transport::VyxSession> session;
};

rt::awaitable<std::optional<Impostor>> impersonate(transport::VyxSocket socket, SocketAddress target, Key32 target_key,
                                                   std::uint64_t target_id, std::uint64_t claimed_id, Key32 psk) {
  const auto prologue = connect::handshake_prologue(claimed_id, target_id);
  auto hs = transport::NoiseHandshake::initiator_with_prologue(psk, target_key, prologue);
  if (!hs) co_return std::nullopt;
  auto first = hs->write_message({});
  transport::PacketBuilder builder(std::array<std::uint8_t, 32>{});
  const auto packet = builder.build_handshake(*first);
  (void)co_await socket.send_to(packet.view(), target);
  auto reply = co_await rt::timeout(2s, socket.recv_from());
  if (!reply || !*reply) co_return std::nullopt;
  auto parsed = transport::ParsedPacket::parse(std::move((*reply)->bytes), (*reply)->source);
  if (!parsed || !hs->read_message(parsed->payload.view())) co_return std::nullopt;
  auto keys = std::move(*hs).into_session_keys();
  if (!keys) co_return std::nullopt;
  auto session = transport::VyxSession::create(*keys, target, 4, false);
  if (!session) co_return std::nullopt;
  co_return Impostor{std::move(socket), *session};
}

TEST_F(Connect, ASecondKeyHolderClaimingAConnectedIdDoesNotTakeOverItsSession) {
  auto a = make();
  auto b = make();
  pair(*a, *b);
  const auto genuine = node_access::peers(*b).session_of(a->node_id())->session_id();

  // B answers a second handshake for A's id; the impostor starts it.
  auto accepted = runtime.spawn(b->accept(a->node_id()));
  auto sock = transport::VyxSocket::with_config(runtime.handle().executor(), SocketAddress::v4(0x7f000001, 0), 65536, 65536);
  ASSERT_TRUE(sock);
  auto m = rt::block_on(runtime, impersonate(*sock, b->local_address(),
                                             b->keys().static_keypair.public_key, b->node_id(), a->node_id(),
                                             loopback_config().psk));
  ASSERT_TRUE(m);
  auto got = rt::block_on(runtime, accepted.result());
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ(node_access::peers(*b).session_of(a->node_id())->session_id(), genuine);
  EXPECT_TRUE(node_access::peers(*b).staged()->contains(a->node_id()));

  Recorder events, announcements;
  node_access::intake(*b).set_handler(intake::SUBPROTOCOL_EVENTS, events.handler());
  node_access::intake(*b).set_handler(intake::SUBPROTOCOL_CAPABILITY_ANNOUNCEMENT, announcements.handler());
  ASSERT_EQ(start(*b), StartOutcome::kStarted);

  // The impostor's traffic: events and heartbeats are refused; only an announcement, which
  // would have to prove A's id, is handed over, marked as coming from a staged session.
  auto send_m = [&](std::uint16_t id, Bytes frame) {
    std::vector<ByteView> v{frame};
    const auto p = intake::build_session_packet(*m->session, 3, id, v);
    (void)m->socket.try_send_to(p.view(), b->local_address());
  };
  send_m(intake::SUBPROTOCOL_EVENTS, Bytes{6, 6});
  const auto hb = m->session->build_heartbeat();
  (void)m->socket.try_send_to(hb.view(), b->local_address());
  send_m(intake::SUBPROTOCOL_CAPABILITY_ANNOUNCEMENT, Bytes{1});
  ASSERT_TRUE(eventually([&] { return announcements.count() == 1; }));
  EXPECT_TRUE(announcements.seen()[0].staged);
  EXPECT_EQ(announcements.seen()[0].sender, a->node_id());

  // A's own session still carries A's events.
  send(*a, *b, packet(*a, *b, intake::SUBPROTOCOL_EVENTS, {Bytes{1, 1}}));
  ASSERT_TRUE(eventually([&] { return events.count() == 1; }));
  std::this_thread::sleep_for(30ms);
  ASSERT_EQ(events.count(), 1u);
  EXPECT_EQ(events.seen()[0].frames, std::vector<Bytes>{Bytes({1, 1})});
  EXPECT_EQ(events.seen()[0].session_id, genuine);
  EXPECT_EQ(node_access::peers(*b).session_of(a->node_id())->session_id(), genuine);
  shutdown(*b);
}

// A node restarted on the same identity and address announces above every version it used
// before, so the peer's fold takes its new announcement at once rather than keeping the old
// one until it expires.
TEST_F(Connect, ARestartedPeerIsHeardAtOnceWithItsNewAnnouncement) {
  auto a = make();
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  const auto identity = identity::EntityKeypair::generate();
  auto announce = [&](MeshNode& n, const char* tag) {
    capability::CapabilitySet set;
    set.tags.insert(*capability::Tag::parse(tag));
    ASSERT_TRUE(rt::block_on(runtime, n.announce_capabilities(std::move(set))).has_value());
  };
  auto holders = [&](const char* tag) {
    capability::CapabilityFilter f;
    f.require_tags = {tag};
    return a->find_nodes_by_filter_scoped(f, capability::ScopeFilter::any());
  };
  auto b = [&] {
    auto first = create(loopback_config(), identity);
    return first ? *first : nullptr;
  }();
  ASSERT_TRUE(b);
  const auto address = b->local_address();
  const auto id = b->node_id();
  pair(*a, *b);
  ASSERT_EQ(start(*b), StartOutcome::kStarted);
  announce(*b, "old");
  ASSERT_TRUE(eventually([&] { return holders("old") == std::vector<std::uint64_t>{id}; }));
  shutdown(*b);
  b.reset();

  auto config = loopback_config();
  config.bind_addr = address;
  // The old node's last tasks let go of its socket shortly after shutdown.
  std::shared_ptr<MeshNode> b2;
  ASSERT_TRUE(eventually([&] {
    auto second = create(config, identity);
    if (second) b2 = *second;
    return b2 != nullptr;
  }, 3s));
  ASSERT_EQ(b2->node_id(), id);
  pair(*a, *b2);
  ASSERT_EQ(start(*b2), StartOutcome::kStarted);
  announce(*b2, "new");
  EXPECT_TRUE(eventually([&] { return holders("new") == std::vector<std::uint64_t>{id}; }));
  EXPECT_TRUE(holders("old").empty());
  shutdown(*b2);
  shutdown(*a);
}

// ---- routed handshakes ----

struct RoutedInitiator {
  transport::NoiseHandshake noise;
  Bytes frame;  // the routed frame around message 1
  Key32 ephemeral{};
};

RoutedInitiator routed_first(std::uint64_t initiator, std::uint64_t claimed_full_id, const MeshNode& responder, Key32 psk,
                             std::size_t payload_size = 8) {
  const auto prologue = connect::handshake_prologue(intake::low32(initiator), responder.node_id());
  auto hs = transport::NoiseHandshake::initiator_with_prologue(psk, responder.keys().static_keypair.public_key, prologue);
  Bytes payload(payload_size, 0);
  if (payload_size >= 8) core::store_le<std::uint64_t>(payload.data(), claimed_full_id);
  auto first = hs->write_message(payload);
  transport::PacketBuilder builder(std::array<std::uint8_t, 32>{});
  const auto packet = builder.build_handshake(*first);
  RoutedInitiator r{std::move(*hs), intake::routed_handshake_frame(initiator, responder.node_id(), packet.view()), {}};
  std::copy_n(first->begin(), 32, r.ephemeral.begin());
  return r;
}

class RoutedHandshake : public testing::IntakeTest {
 protected:
  void SetUp() override {
    b = make();
    ctx.emplace(b->dispatch_context());
    auto s = transport::VyxSocket::with_config(runtime.handle().executor(), SocketAddress::v4(0x7f000001, 0), 65536, 65536);
    relay.emplace(*s);
  }
  intake::RoutedHandshakeOutcome offer(const Bytes& frame) {
    return rt::block_on(runtime, [](RoutedHandshake& t, Bytes f) -> rt::awaitable<intake::RoutedHandshakeOutcome> {
      auto h = intake::RoutingHeader::decode(f);
      auto inner = transport::ParsedPacket::parse(
          transport::SharedBytes::copy_of(ByteView(f).subspan(intake::kRoutingHeaderSize)), t.relay->local_address());
      co_return intake::handle_routed_handshake(*t.ctx, std::move(*inner), h->src_id, t.relay->local_address());
    }(*this, frame));
  }
  std::optional<transport::Datagram> reply() {
    auto d = rt::block_on(runtime, rt::timeout(500ms, relay->recv_from()));
    if (!d || !*d) return std::nullopt;
    return std::move(**d);
  }

  std::shared_ptr<MeshNode> b;
  std::optional<intake::DispatchCtx> ctx;
  std::optional<transport::VyxSocket> relay;
  static constexpr std::uint64_t kInitiator = 0xAB'0000'1234;
};

TEST_F(RoutedHandshake, IsAnsweredThroughTheRelayAndInstallsOneSession) {
  auto first = routed_first(kInitiator, kInitiator, *b, loopback_config().psk);
  EXPECT_EQ(offer(first.frame), intake::RoutedHandshakeOutcome::kAnswered);
  auto d = reply();
  ASSERT_TRUE(d);
  const auto header = intake::RoutingHeader::decode(d->bytes.view());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->dest, kInitiator);
  EXPECT_EQ(header->src_id, intake::low32(b->node_id()));
  EXPECT_EQ(header->ttl, 16);
  auto inner = transport::ParsedPacket::parse(
      transport::SharedBytes::copy_of(d->bytes.view().subspan(intake::kRoutingHeaderSize)), d->source);
  ASSERT_TRUE(inner && inner->header.is_handshake());
  ASSERT_TRUE(first.noise.read_message(inner->payload.view()));
  auto keys = std::move(first.noise).into_session_keys();
  ASSERT_TRUE(keys);
  auto session = node_access::peers(*b).session_of(kInitiator);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->session_id(), keys->session_id);
  EXPECT_EQ(node_access::transport(*b).routing_table()->lookup(kInitiator), relay->local_address());
  // The very same message 1 again at once (no initiator resends that soon) is refused without a
  // reply; sent again later (its answer lost), it gets the same answer again and installs
  // nothing new. The wait for a reply that does not come outlasts the answers' spacing.
  EXPECT_EQ(offer(first.frame), intake::RoutedHandshakeOutcome::kRefused);
  EXPECT_FALSE(reply());
  static_assert(intake::HandshakeGuard::kAnswerSpacing < 500ms);
  EXPECT_EQ(offer(first.frame), intake::RoutedHandshakeOutcome::kAnswered);
  auto again = reply();
  ASSERT_TRUE(again);
  EXPECT_TRUE(std::ranges::equal(again->bytes.view(), d->bytes.view()));
  EXPECT_EQ(node_access::peers(*b).session_of(kInitiator)->session_id(), keys->session_id);
}

TEST_F(RoutedHandshake, MismatchedOrShortFirstMessagesAreDropped) {
  auto psk = loopback_config().psk;
  // The payload's full id disagrees with the header in its low 32 bits.
  auto wrong = routed_first(kInitiator, kInitiator + 1, *b, psk);
  EXPECT_EQ(offer(wrong.frame), intake::RoutedHandshakeOutcome::kDropped);
  auto short_payload = routed_first(kInitiator, kInitiator, *b, psk, 7);
  EXPECT_EQ(offer(short_payload.frame), intake::RoutedHandshakeOutcome::kDropped);
  auto other_key = routed_first(kInitiator, kInitiator, *b, Key32{9, 9});
  EXPECT_EQ(offer(other_key.frame), intake::RoutedHandshakeOutcome::kDropped);
  Bytes cut(routed_first(kInitiator, kInitiator, *b, psk).frame);
  cut.resize(intake::kRoutingHeaderSize + transport::HEADER_SIZE + 31);
  core::store_le<std::uint16_t>(cut.data() + intake::kRoutingHeaderSize + transport::header_offset::kPayloadLen, 31);
  EXPECT_EQ(offer(cut), intake::RoutedHandshakeOutcome::kDropped);
  EXPECT_FALSE(reply());
  EXPECT_FALSE(node_access::peers(*b).connected(kInitiator));
}

TEST_F(RoutedHandshake, AnAnswerToThisNodesOwnConnectGoesToItsWaiter) {
  auto [tx, rx] = rt::oneshot<std::expected<transport::SessionKeys, transport::CryptoError>>();
  connect::PendingHandshake pending{nullptr, std::move(tx)};
  node_access::connect(*b).pending_routed_handshakes()->write(intake::low32(kInitiator),
                                                  [&](auto& m) { m.insert_or_assign(intake::low32(kInitiator), std::move(pending)); });
  // An answer is a message without payload.
  auto answer = routed_first(kInitiator, kInitiator, *b, loopback_config().psk, 0);
  EXPECT_EQ(offer(answer.frame), intake::RoutedHandshakeOutcome::kAnswerDelivered);
  auto outcome = rx.try_recv();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->has_value());
  EXPECT_FALSE(node_access::connect(*b).pending_routed_handshakes()->contains(intake::low32(kInitiator)));
  EXPECT_FALSE(reply());
}

// A first message from the peer this node is connecting to crossed this node's own: the end
// with the lower id (low 32 bits) wins. Here the peer's is lower, so this node answers it and
// tells its own waiting connect that the answer made the session.
TEST_F(RoutedHandshake, ACrossingFirstMessageOfALowerIdIsAnsweredAndEndsTheOwnConnect) {
  ASSERT_GT(intake::low32(b->node_id()), intake::low32(kInitiator));
  auto [tx, rx] = rt::oneshot<std::expected<transport::SessionKeys, transport::CryptoError>>();
  node_access::connect(*b).pending_routed_handshakes()->write(intake::low32(kInitiator), [&](auto& m) {
    m.insert_or_assign(intake::low32(kInitiator), connect::PendingHandshake{nullptr, std::move(tx)});
  });
  auto first = routed_first(kInitiator, kInitiator, *b, loopback_config().psk);
  EXPECT_EQ(offer(first.frame), intake::RoutedHandshakeOutcome::kAnswered);
  auto outcome = rx.try_recv();
  ASSERT_TRUE(outcome && !outcome->has_value());
  EXPECT_EQ(outcome->error(), connect::crossed_handshake());
  EXPECT_FALSE(node_access::connect(*b).pending_routed_handshakes()->contains(intake::low32(kInitiator)));
  EXPECT_TRUE(reply());
  EXPECT_TRUE(node_access::peers(*b).session_of(kInitiator));
}

}  // namespace
}  // namespace vyx::mesh::node
