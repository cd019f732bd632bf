// Crafted datagrams through the classifier, the receive path of one node and its subprotocol
// dispatch: each kind and id goes where it belongs, and nothing is delivered twice.
#include <gtest/gtest.h>

#include <atomic>

#include "core/endian.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/intake/classify.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/receive_loop.h"
#include "mesh/node/internal/intake/session_packet.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "transport/batched_io.h"
#include "unit/node/intake_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using intake::DatagramKind;
using intake::DatagramOutcome;
using intake::PacketOutcome;
using testing::eventually;
using testing::Recorder;
using transport::Datagram;
using transport::SharedBytes;
using transport::SocketAddress;

Bytes with_magic(std::size_t size, std::uint16_t magic, std::uint8_t byte63 = 0) {
  Bytes b(size, 0);
  if (size >= 2) core::store_le<std::uint16_t>(b.data(), magic);
  if (size > 63) b[63] = byte63;
  return b;
}

TEST(IntakeClassify, LengthAndFirstBytesDecideTheKind) {
  struct Case {
    const char* what;
    Bytes bytes;
    DatagramKind kind;
  };
  const std::vector<Case> cases = {
      {"empty", {}, DatagramKind::kDrop},
      {"one byte", {0x59}, DatagramKind::kDrop},
      {"72 bytes under VY", with_magic(72, intake::kMagicSession, 9), DatagramKind::kSession},
      {"72 bytes, kind 3", with_magic(72, 0x1234, 3), DatagramKind::kPingwave},
      {"72 bytes under HR, kind below 4", with_magic(72, intake::kMagicProtectedHop, 0), DatagramKind::kPingwave},
      {"72 bytes under HR, kind 4", with_magic(72, intake::kMagicProtectedHop, 4), DatagramKind::kProtectedHop},
      {"72 bytes, unknown magic, kind 4", with_magic(72, 0x1234, 4), DatagramKind::kDrop},
      {"14 bytes under PH", with_magic(14, intake::kMagicKeepalive), DatagramKind::kKeepalive},
      {"14 bytes under VY", with_magic(14, intake::kMagicSession), DatagramKind::kSession},
      {"14 bytes under RT", with_magic(14, intake::kMagicRouted), DatagramKind::kDrop},
      {"15 bytes under PH", with_magic(15, intake::kMagicKeepalive), DatagramKind::kDrop},
      {"85 bytes under RT", with_magic(85, intake::kMagicRouted), DatagramKind::kDrop},
      {"86 bytes under RT", with_magic(86, intake::kMagicRouted), DatagramKind::kRouted},
      {"51 bytes under HR", with_magic(51, intake::kMagicProtectedHop), DatagramKind::kDrop},
      {"52 bytes under HR", with_magic(52, intake::kMagicProtectedHop), DatagramKind::kProtectedHop},
      {"68 bytes under VY", with_magic(68, intake::kMagicSession), DatagramKind::kSession},
      {"200 bytes, unknown magic", with_magic(200, 0xBEEF), DatagramKind::kDrop},
  };
  for (const auto& c : cases) EXPECT_EQ(intake::classify(c.bytes), c.kind) << c.what;
}

TEST(IntakeClassify, KeepalivesAndRoutingHeadersRoundTrip) {
  const intake::KeepaliveFrame k{0x0102030405060708, 0xA0B0C0D0};
  const auto wire = k.encode();
  EXPECT_EQ(wire[0], 0x50);
  EXPECT_EQ(wire[1], 0x48);
  EXPECT_EQ(intake::KeepaliveFrame::decode(wire), k);
  intake::RoutingHeader h;
  h.src_id = 0xDEADBEEF;
  h.dest = 0x1122334455667788;
  const auto rh = h.encode();
  EXPECT_EQ(rh[0], 0x52);
  EXPECT_EQ(rh[1], 0x54);
  EXPECT_EQ(rh[2], 16);
  EXPECT_EQ(intake::RoutingHeader::decode(rh), h);
}

class IntakeTable : public testing::IntakeTest {
 protected:
  void SetUp() override {
    a = make();
    b = make();
    pair(*a, *b);
    ctx.emplace(b->dispatch_context());
  }

  SocketAddress a_addr() const { return a->local_address(); }
  DatagramOutcome deliver(const SharedBytes& bytes, std::optional<SocketAddress> from = std::nullopt) {
    return intake::dispatch_packet(*ctx, Datagram{SharedBytes::copy_of(bytes.view()), from.value_or(a_addr())});
  }
  DatagramOutcome deliver(const Bytes& bytes, std::optional<SocketAddress> from = std::nullopt) {
    return deliver(SharedBytes::copy_of(bytes), from);
  }
  // The session step alone, for its reasons.
  PacketOutcome open(const SharedBytes& bytes) {
    auto p = transport::ParsedPacket::parse(SharedBytes::copy_of(bytes.view()), a_addr());
    if (!p) return PacketOutcome::kLength;
    auto peer = intake::find_session_peer(*ctx, a_addr(), p->header.session_id);
    EXPECT_TRUE(peer);
    return intake::process_local_packet(*ctx, std::move(*p), peer->node_id, peer->session, peer->staged);
  }
  Bytes pingwave(std::uint64_t origin, std::uint8_t hops, std::uint8_t ttl = 3, std::uint64_t seq = 1) {
    fold::Pingwave pw;
    pw.origin = fold::proximity_id(origin);
    pw.sequence = seq;
    pw.ttl = ttl;
    pw.hop_count = hops;
    const auto w = pw.encode();
    return Bytes(w.begin(), w.end());
  }

  std::shared_ptr<MeshNode> a, b;
  std::optional<intake::DispatchCtx> ctx;
};

TEST_F(IntakeTable, EachSubprotocolIdReachesItsOwnHandlerOnceAndOthersAreDropped) {
  std::vector<std::uint16_t> order;
  std::mutex m;
  for (std::uint16_t id : intake::kSubprotocolIds) {
    ASSERT_TRUE(node_access::intake(*b).set_handler(id, [&, id](const intake::DispatchCtx&, const intake::SessionPayload& p) {
      EXPECT_EQ(p.packet.header.subprotocol_id, id);
      EXPECT_EQ(p.sender, a->node_id());
      std::lock_guard lock(m);
      order.push_back(id);
    }));
  }
  EXPECT_FALSE(node_access::intake(*b).set_handler(0x0C05, [](const intake::DispatchCtx&, const intake::SessionPayload&) {}));
  for (std::uint16_t id : intake::kSubprotocolIds) {
    const auto p = packet(*a, *b, id, {Bytes{1}});
    EXPECT_EQ(deliver(p), DatagramOutcome::kSessionPacket);
    // A copy that arrives again is not new: no second delivery.
    EXPECT_EQ(open(p), PacketOutcome::kReplay);
  }
  EXPECT_EQ(order, std::vector<std::uint16_t>(intake::kSubprotocolIds.begin(), intake::kSubprotocolIds.end()));

  // Unknown ids consume their counter: the second copy is a replay.
  for (std::uint16_t id : {std::uint16_t{0x0C05}, std::uint16_t{0x0900}}) {
    const auto p = packet(*a, *b, id, {Bytes{1}});
    EXPECT_EQ(open(p), PacketOutcome::kUnknownId);
    EXPECT_EQ(open(p), PacketOutcome::kReplay);
  }
  EXPECT_EQ(order.size(), intake::kSubprotocolIds.size());
}

// A packet refused for falling below the replay window is counted as too old; a repeat is not.
TEST_F(IntakeTable, PacketsBelowTheReplayWindowAreCounted) {
  node_access::intake(*b).set_handler(intake::SUBPROTOCOL_EVENTS, [](const intake::DispatchCtx&, const intake::SessionPayload&) {});
  const auto old = packet(*a, *b, intake::SUBPROTOCOL_EVENTS, {Bytes{1}});
  const auto edge = packet(*a, *b, intake::SUBPROTOCOL_EVENTS, {Bytes{2}});
  for (std::size_t i = 0; i < transport::ReplayWindow::kBits - 1; ++i) {
    ASSERT_EQ(open(packet(*a, *b, intake::SUBPROTOCOL_EVENTS, {Bytes{3}})), PacketOutcome::kDelivered);
  }
  EXPECT_EQ(open(edge), PacketOutcome::kDelivered) << "the 1,023rd below the highest";
  EXPECT_EQ(open(edge), PacketOutcome::kReplay);
  EXPECT_EQ(b->stats().packets_too_old, 0u) << "a repeat is not too old";
  EXPECT_EQ(open(old), PacketOutcome::kReplay);
  EXPECT_EQ(b->stats().packets_too_old, 1u);
}

TEST_F(IntakeTable, FailedLengthAndAuthenticationLeaveTheCounterForTheGenuinePacket) {
  Recorder got;
  node_access::intake(*b).set_handler(intake::SUBPROTOCOL_EVENTS, got.handler());
  const auto p = packet(*a, *b, intake::SUBPROTOCOL_EVENTS, {Bytes{9, 9}});
  const ByteView v = p.view();
  Bytes shorter(v.begin(), v.end() - 1);
  Bytes longer(v.begin(), v.end());
  longer.push_back(0);
  Bytes flipped(v.begin(), v.end());
  flipped[transport::HEADER_SIZE] ^= 0x01;
  Bytes other_header(v.begin(), v.end());
  other_header[transport::header_offset::kSequence] ^= 0x01;
  EXPECT_EQ(open(SharedBytes::copy_of(shorter)), PacketOutcome::kLength);
  EXPECT_EQ(open(SharedBytes::copy_of(longer)), PacketOutcome::kLength);
  EXPECT_EQ(open(SharedBytes::copy_of(flipped)), PacketOutcome::kNotAuthentic);
  EXPECT_EQ(open(SharedBytes::copy_of(other_header)), PacketOutcome::kNotAuthentic);
  EXPECT_EQ(got.count(), 0u);

  // Byte 6 is outside the authentication: changing it in transit does not stop the packet.
  Bytes relayed(v.begin(), v.end());
  relayed[transport::header_offset::kRelayByte] = 0x7F;
  EXPECT_EQ(open(SharedBytes::copy_of(relayed)), PacketOutcome::kDelivered);
  EXPECT_EQ(open(p), PacketOutcome::kReplay);
  ASSERT_EQ(got.count(), 1u);
  EXPECT_EQ(got.seen()[0].frames, std::vector<Bytes>{Bytes({9, 9})});
}

TEST_F(IntakeTable, SessionPacketsAreFoundByTheirSessionWhateverTheAddress) {
  Recorder got;
  node_access::intake(*b).set_handler(intake::SUBPROTOCOL_FOLD, got.handler());
  const SocketAddress elsewhere = SocketAddress::v4(0x7f000001, 9);
  EXPECT_EQ(deliver(packet(*a, *b, intake::SUBPROTOCOL_FOLD, {Bytes{1}}), elsewhere), DatagramOutcome::kSessionPacket);
  EXPECT_EQ(got.count(), 1u);
  // The address maps are not changed by a packet from another address.
  EXPECT_FALSE(node_access::peers(*b).addr_to_node()->contains(elsewhere));

  // A session id nobody holds is dropped, even from a known address.
  auto p = packet(*a, *b, intake::SUBPROTOCOL_FOLD, {Bytes{1}});
  Bytes unknown(p.view().begin(), p.view().end());
  core::store_le<std::uint64_t>(unknown.data() + transport::header_offset::kSessionId, 0x5555);
  EXPECT_EQ(deliver(unknown), DatagramOutcome::kDropped);
  EXPECT_EQ(got.count(), 1u);
}

// The session id is in the clear: a packet that carries it and does not open may come from
// anyone, and is not the peer heard from (nor activity on its session).
TEST_F(IntakeTable, APacketThatDoesNotOpenIsNotThePeerHeardFrom) {
  Recorder got;
  node_access::intake(*b).set_handler(intake::SUBPROTOCOL_FOLD, got.handler());
  auto session = node_access::peers(*b).session_of(a->node_id());
  ASSERT_TRUE(session);
  const auto p = packet(*a, *b, intake::SUBPROTOCOL_FOLD, {Bytes{1}});
  Bytes flipped(p.view().begin(), p.view().end());
  flipped[transport::HEADER_SIZE] ^= 0x01;
  Bytes shorter(p.view().begin(), p.view().end() - 1);
  session->set_last_activity_ns(1);
  const auto heard = session->heard_at();
  for (const Bytes* bad : {&flipped, &shorter}) {
    EXPECT_EQ(deliver(*bad), DatagramOutcome::kDropped);
    EXPECT_EQ(session->heard_at(), heard);
    EXPECT_EQ(session->last_activity_ns(), 1u);
  }
  EXPECT_EQ(deliver(p), DatagramOutcome::kSessionPacket);
  EXPECT_GT(session->heard_at(), heard);
  EXPECT_GT(session->last_activity_ns(), 1u);
  EXPECT_EQ(got.count(), 1u);
}

TEST_F(IntakeTable, HeartbeatsReachTheFailureDetectorOnceEach) {
  auto session = node_access::peers(*a).session_of(b->node_id());
  const auto hb = session->build_heartbeat();
  EXPECT_EQ(deliver(hb), DatagramOutcome::kHeartbeat);
  EXPECT_EQ(deliver(hb), DatagramOutcome::kDropped);  // replayed
  Bytes forged(hb.view().begin(), hb.view().end());
  forged.back() ^= 1;
  EXPECT_EQ(deliver(forged), DatagramOutcome::kDropped);
}

TEST_F(IntakeTable, HandshakeRepliesGoOnlyToAWaitingConnect) {
  transport::PacketBuilder builder(std::array<std::uint8_t, 32>{});
  const Bytes message(48, 7);
  const auto hs = builder.build_handshake(message);
  EXPECT_EQ(deliver(hs), DatagramOutcome::kDropped);

  auto [tx, rx] = rt::oneshot<SharedBytes>();
  node_access::connect(*b).pending_handshakes()->write(a_addr(), [&](auto& m) { m.insert_or_assign(a_addr(), connect::HandshakeWaiter{1, std::move(tx), {}}); });
  // Handshake and heartbeat flags together: a handshake.
  Bytes both(hs.view().begin(), hs.view().end());
  both[transport::header_offset::kFlags] |= transport::kFlagHeartbeat;
  EXPECT_EQ(deliver(both), DatagramOutcome::kHandshakeReply);
  auto payload = rx.try_recv();
  ASSERT_TRUE(payload.has_value());
  EXPECT_EQ(Bytes(payload->view().begin(), payload->view().end()), message);
  EXPECT_FALSE(node_access::connect(*b).pending_handshakes()->contains(a_addr()));
}

TEST_F(IntakeTable, KeepalivesCompleteOnlyTheWaiterOfTheirNode) {
  auto [tx, rx] = rt::oneshot<connect::Keepalive>();
  node_access::connect(*b).keepalive_waiters()->write(a_addr(), [&](auto& m) { m.insert_or_assign(a_addr(), std::pair{42, std::move(tx)}); });
  const auto other = intake::KeepaliveFrame{41, 0}.encode();
  EXPECT_EQ(deliver(Bytes(other.begin(), other.end())), DatagramOutcome::kDropped);
  EXPECT_TRUE(node_access::connect(*b).keepalive_waiters()->contains(a_addr()));
  const auto mine = intake::KeepaliveFrame{42, 0x01020304}.encode();
  EXPECT_EQ(deliver(Bytes(mine.begin(), mine.end())), DatagramOutcome::kKeepalive);
  auto k = rx.try_recv();
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(k->node_id, 42u);
  EXPECT_EQ(k->reserved, 0x01020304u);
  EXPECT_FALSE(node_access::connect(*b).keepalive_waiters()->contains(a_addr()));
}

TEST_F(IntakeTable, PingwavesComeOnlyFromDirectPeersAndInstallRoutesByHops) {
  const auto& table = *node_access::transport(*b).routing_table();
  constexpr std::uint64_t kFar = 0xFA12;
  EXPECT_EQ(deliver(pingwave(kFar, 16)), DatagramOutcome::kDropped);
  EXPECT_EQ(deliver(pingwave(b->node_id(), 0)), DatagramOutcome::kDropped);
  EXPECT_EQ(deliver(pingwave(kFar, 0), SocketAddress::v4(0x7f000001, 9)), DatagramOutcome::kDropped);
  EXPECT_FALSE(table.lookup(kFar));
  EXPECT_EQ(deliver(pingwave(kFar, 15)), DatagramOutcome::kPingwave);
  auto obs = table.observe(kFar);
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->direct.metric, 17);
  EXPECT_EQ(obs->direct.next_hop, a_addr());
  // The same origin and sequence again is a duplicate.
  EXPECT_EQ(deliver(pingwave(kFar, 15)), DatagramOutcome::kDropped);
  constexpr std::uint64_t kNear = 0xFA13;
  EXPECT_EQ(deliver(pingwave(kNear, 0)), DatagramOutcome::kPingwave);
  EXPECT_EQ(table.observe(kNear)->direct.metric, 2);
}

TEST_F(IntakeTable, RoutedAndProtectedHopFramesGoToTheirSlots) {
  const Bytes rt = with_magic(100, intake::kMagicRouted);
  const Bytes hr = with_magic(60, intake::kMagicProtectedHop);
  // A table without relay handlers drops both kinds.
  auto table = std::make_shared<intake::DispatchTable>();
  ctx->table = table;
  EXPECT_EQ(deliver(rt), DatagramOutcome::kDropped);
  EXPECT_EQ(deliver(hr), DatagramOutcome::kDropped);
  int routed = 0, hop = 0;
  table->set_routed([&](const intake::DispatchCtx&, SharedBytes f, const SocketAddress&) { routed += f.size() == 100; });
  table->set_protected_hop([&](const intake::DispatchCtx&, SharedBytes f, const SocketAddress&) { hop += f.size() == 60; });
  EXPECT_EQ(deliver(rt), DatagramOutcome::kRouted);
  EXPECT_EQ(deliver(hr), DatagramOutcome::kProtectedHop);
  EXPECT_EQ(routed, 1);
  EXPECT_EQ(hop, 1);
}

// Retransmitted datagrams through the real loop: events and calls are handed over once.
TEST_F(IntakeTable, ARetransmittedPacketIsDeliveredOnceThroughTheRunningLoop) {
  Recorder got;
  node_access::intake(*b).set_handler(intake::SUBPROTOCOL_EVENTS, got.handler());
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  ASSERT_EQ(start(*b), StartOutcome::kStarted);
  const auto first = packet(*a, *b, intake::SUBPROTOCOL_EVENTS, {Bytes{1}});
  const auto second = packet(*a, *b, intake::SUBPROTOCOL_EVENTS, {Bytes{2}});
  for (int i = 0; i < 3; ++i) send(*a, *b, first);
  send(*a, *b, second);
  send(*a, *b, first);
  ASSERT_TRUE(eventually([&] { return got.count() >= 2; }));
  std::this_thread::sleep_for(50ms);
  const auto seen = got.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].frames, std::vector<Bytes>{Bytes{1}});
  EXPECT_EQ(seen[1].frames, std::vector<Bytes>{Bytes{2}});
  shutdown(*a);
  shutdown(*b);
}

// A long batch: its sealed packets are opened ahead on helper threads (on a machine with the
// processors for them) while the earlier ones are dispatched in arrival order. Queued before
// the receive loop starts, they reach it in receives of 64 datagrams, of which one at least
// holds data packets only (opened ahead). Copies, forged and cut copies among them change nothing:
// each genuine packet is delivered once, in order, and a bad copy ahead of its genuine packet
// does not cost that packet its counter.
TEST_F(IntakeTable, ALongBatchIsDeliveredOnceInOrderWhateverCopiesItHolds) {
  Recorder got;
  node_access::intake(*b).set_handler(intake::SUBPROTOCOL_EVENTS, got.handler());
  constexpr std::uint8_t kCount = 120;
  std::vector<SharedBytes> packets;
  for (std::uint8_t i = 0; i < kCount; ++i) packets.push_back(packet(*a, *b, intake::SUBPROTOCOL_EVENTS, {Bytes{i}}));
  auto altered = [](const SharedBytes& p, auto change) {
    Bytes bytes(p.view().begin(), p.view().end());
    change(bytes);
    return SharedBytes::copy_of(bytes);
  };
  for (std::uint8_t i = 0; i < kCount; ++i) {
    if (i % 10 == 3) send(*a, *b, altered(packets[i], [](Bytes& x) { x.back() ^= 0x40; }));  // forged tag
    // Cut copies only among the last packets: a receive of 64 datagrams that holds one is not
    // opened ahead, and the ones before should be.
    if (i >= 100 && i % 10 == 6) send(*a, *b, altered(packets[i], [](Bytes& x) { x.pop_back(); }));  // cut short
    send(*a, *b, packets[i]);
    if (i % 10 == 8) send(*a, *b, packets[i]);      // a copy right behind
    if (i >= 40 && i % 10 == 1) send(*a, *b, packets[i - 40]);  // a copy long after
  }
  ASSERT_EQ(start(*b), StartOutcome::kStarted);
  ASSERT_TRUE(eventually([&] { return got.count() >= kCount; }));
  std::this_thread::sleep_for(50ms);
  const auto seen = got.seen();
  ASSERT_EQ(seen.size(), kCount);
  for (std::uint8_t i = 0; i < kCount; ++i) EXPECT_EQ(seen[i].frames, std::vector<Bytes>{Bytes{i}}) << int(i);
  shutdown(*b);
}

// The packets of a long batch are dispatched in runs of one session's, looked up once a run. A
// packet between them whose handler drops the peer's session ends the run: what the batch
// holds after it under that session is dropped, as if each packet had been looked up alone.
// The packets leave in runs of one system call; the receive after the first (which may hold
// a datagram of the pairing too) holds 64 data packets, the drop among them, and is opened
// ahead.
TEST_F(IntakeTable, APacketThatDropsTheSessionMidBatchStopsThePacketsAfterIt) {
  Recorder got;
  node_access::intake(*b).set_handler(intake::SUBPROTOCOL_EVENTS, got.handler());
  std::atomic<int> dropped{0};
  const std::uint64_t peer = a->node_id();
  node_access::intake(*b).set_handler(intake::SUBPROTOCOL_MIGRATION,
                                      [&, peer](const intake::DispatchCtx& c, const intake::SessionPayload&) {
                                        c.peers.peers()->erase(peer);
                                        dropped.fetch_add(1);
                                      });
  constexpr std::uint8_t kCount = 200;
  constexpr std::uint8_t kDropAt = 90;
  std::vector<SharedBytes> packets;
  for (std::uint8_t i = 0; i < kCount; ++i) {
    if (i == kDropAt) packets.push_back(packet(*a, *b, intake::SUBPROTOCOL_MIGRATION, {Bytes{0xEE}}));
    packets.push_back(packet(*a, *b, intake::SUBPROTOCOL_EVENTS, {Bytes{i}}));
  }
  std::vector<ByteView> views;
  for (const auto& p : packets) views.push_back(p.view());
  auto sender = transport::BatchedTransport::new_send_only(node_access::transport(*a).socket().native_handle());
  ASSERT_EQ(sender.send_batch(b->local_address(), views).value_or(0), views.size());
  ASSERT_EQ(start(*b), StartOutcome::kStarted);
  ASSERT_TRUE(eventually([&] { return dropped.load() == 1 && got.count() >= kDropAt; }));
  std::this_thread::sleep_for(100ms);
  const auto seen = got.seen();
  ASSERT_EQ(seen.size(), kDropAt);
  for (std::uint8_t i = 0; i < kDropAt; ++i) EXPECT_EQ(seen[i].frames, std::vector<Bytes>{Bytes{i}}) << int(i);
  shutdown(*b);
}

}  // namespace
}  // namespace vyx::mesh::node
