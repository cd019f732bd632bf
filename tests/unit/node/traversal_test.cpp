// NAT traversal between nodes on loopback: reflex probes and the classification sweep, routed
// frames through a relay (and none for strangers), routed connect, the coordinator's checks,
// hole punching between two peers of a coordinator, unsolicited introductions, and the
// upgrade loop moving a relayed peer to a direct path.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/endian.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/connect/direct.h"
#include "mesh/node/internal/connect/punch.h"
#include "mesh/node/internal/connect/reflex.h"
#include "mesh/node/internal/connect/routed_connect.h"
#include "mesh/node/internal/discovery/subnet_control.h"
#include "mesh/node/internal/discovery/subnets.h"
#include "mesh/node/internal/intake/classify.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "transport/route_hop.h"
#include "transport/traversal/rendezvous.h"
#include "unit/node/intake_fixture.h"
#include "unit/node/traversal_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using connect::NatClass;
using connect::TraversalErrc;
using testing::announce_into;
using testing::eventually;
using testing::loopback_config;
using testing::RawUdp;
using testing::Recorder;
using transport::RendezvousMsg;
using transport::SocketAddress;

class Traversal : public testing::IntakeTest {
 protected:
  static SocketAddress addr_of(MeshNode& n) { return n.local_address(); }
  static connect::TraversalHandles handles(MeshNode& n) { return connect::traversal_handles(node_access::connect_uses(n)); }

  std::expected<SocketAddress, connect::TraversalError> probe(MeshNode& from, std::uint64_t peer) {
    return rt::block_on(runtime, connect::probe_reflex(handles(from), peer));
  }
  std::expected<std::uint64_t, NodeError> connect_via(MeshNode& from, const SocketAddress& relay, MeshNode& to) {
    return rt::block_on(runtime, connect::connect_via(node_access::connect_uses(from), relay, to.keys().static_keypair.public_key, to.node_id()));
  }
  // Two nodes that share only a relay, all three started with start_arc: `low` has the smaller
  // id, the side that upgrades. `before_start` runs on each node before it starts.
  struct Trio {
    std::shared_ptr<MeshNode> low, relay, high;
    std::vector<MeshNode*> all() const { return {low.get(), relay.get(), high.get()}; }
  };
  template <class F = void (*)(MeshNode&)>
  Trio relayed_trio(F before_start = [](MeshNode&) {}) {
    Trio t{make(), make(), make()};
    if (t.low->node_id() > t.high->node_id()) std::swap(t.low, t.high);
    pair(*t.low, *t.relay);
    pair(*t.high, *t.relay);
    for (auto* n : t.all()) {
      before_start(*n);
      EXPECT_EQ(start_arc(*n), StartOutcome::kStarted);
    }
    return t;
  }
  // Sends `msg` from `from` to `to` on their session, as one rendezvous event.
  void rendezvous(MeshNode& from, MeshNode& to, const RendezvousMsg& msg) {
    send(from, to, packet(from, to, transport::SUBPROTOCOL_RENDEZVOUS, {msg.encode()}, transport::SUBPROTOCOL_RENDEZVOUS));
  }
  static std::vector<RendezvousMsg> decoded(const Recorder& r) {
    std::vector<RendezvousMsg> out;
    for (const auto& seen : r.seen()) {
      for (const auto& f : seen.frames) {
        if (auto m = RendezvousMsg::decode(f)) out.push_back(*m);
      }
    }
    return out;
  }
};

// An "RT" frame: the routing header, then `inner` (a made-up session packet when empty).
Bytes routed_frame(std::uint64_t dest, std::uint8_t ttl, std::uint8_t hops, std::uint8_t flags, Bytes inner = {}) {
  intake::RoutingHeader h;
  h.ttl = ttl;
  h.hop_count = hops;
  h.flags = flags;
  h.src_id = 0x11223344;
  h.dest = dest;
  if (inner.empty()) inner.assign(80, 0x5A);
  Bytes frame(intake::kRoutingHeaderSize);
  h.encode(frame.data());
  frame.insert(frame.end(), inner.begin(), inner.end());
  return frame;
}

TEST_F(Traversal, ProbesAnswerWithTheObservedAddressAndASweepOfTwoPeersCommits) {
  auto a = make();
  auto b = make();
  auto c = make();
  pair(*a, *b);
  // One peer is not enough for a sweep.
  rt::block_on(runtime, connect::reclassify_nat(handles(*a)));
  EXPECT_EQ(node_access::connect(*a).traversal()->own_class(), NatClass::kUnknown);
  pair(*a, *c);
  for (auto* n : {a.get(), b.get(), c.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);

  auto seen = probe(*a, b->node_id());
  ASSERT_TRUE(seen.has_value()) << connect::message(seen.error());
  EXPECT_EQ(*seen, addr_of(*a));
  EXPECT_FALSE(node_access::connect(*a).traversal()->awaits_reflex_probe(b->node_id()));
  const auto missing = probe(*a, 0x5151);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, TraversalErrc::kPeerNotReachable);

  // Bound to 127.0.0.1 and seen there by both peers: open, at that address.
  rt::block_on(runtime, connect::reclassify_nat(handles(*a)));
  EXPECT_EQ(node_access::connect(*a).traversal()->own_class(), NatClass::kOpen);
  EXPECT_EQ(node_access::connect(*a).traversal()->reflex_addr(), addr_of(*a));
  EXPECT_FALSE(node_access::connect(*a).traversal()->reclassify_in_flight());
  for (auto* n : {a.get(), b.get(), c.get()}) shutdown(*n);
}

TEST_F(Traversal, ANewerProbeOfThePeerEndsTheOlderOneAtOnce) {
  auto a = make();
  auto b = make();
  pair(*a, *b);
  // b takes probes in and never answers.
  node_access::intake(*b).set_handler(intake::SUBPROTOCOL_REFLEX, [](const intake::DispatchCtx&, const intake::SessionPayload&) {});
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  ASSERT_EQ(start(*b), StartOutcome::kStarted);
  auto first = runtime.spawn(connect::probe_reflex(handles(*a), b->node_id()));
  ASSERT_TRUE(eventually([&] { return node_access::connect(*a).traversal()->awaits_reflex_probe(b->node_id()); }));
  const auto t0 = std::chrono::steady_clock::now();
  auto second = runtime.spawn(connect::probe_reflex(handles(*a), b->node_id()));
  auto older = rt::block_on(runtime, first.result());
  ASSERT_TRUE(older.has_value());
  ASSERT_FALSE(older->has_value());
  EXPECT_EQ(older->error().kind, TraversalErrc::kReflexTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  auto newer = rt::block_on(runtime, second.result());
  ASSERT_TRUE(newer.has_value());
  ASSERT_FALSE(newer->has_value());
  EXPECT_EQ(newer->error().kind, TraversalErrc::kReflexTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_FALSE(node_access::connect(*a).traversal()->awaits_reflex_probe(b->node_id()));
  shutdown(*a);
  shutdown(*b);
}

// Mended: routed frames were forwarded for any source address, which made every node an open
// relay. Only frames from a connected peer go on.
TEST_F(Traversal, RoutedFramesAreForwardedForConnectedPeersOnly) {
  auto a = make();
  auto r = make();
  pair(*a, *r);
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  ASSERT_EQ(start(*r), StartOutcome::kStarted);
  RawUdp sink, stranger;
  constexpr std::uint64_t kDest = 0xD0D0D0D0D0;
  node_access::transport(*r).routing_table()->add_route(kDest, sink.address());
  const Bytes frame = routed_frame(kDest, 1, 255, 0xF3);

  stranger.send(frame, addr_of(*r));
  EXPECT_FALSE(sink.recv(300ms)) << "a stranger's frame is not relayed";

  (void)node_access::transport(*a).socket().try_send_to(ByteView(frame), addr_of(*r));
  auto got = sink.recv(2s);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), frame.size());
  EXPECT_EQ((*got)[2], 0) << "ttl lowered";
  EXPECT_EQ((*got)[3], 255) << "hop count stays at 255";
  EXPECT_EQ((*got)[4], 0x03) << "flags above the low four cleared";
  EXPECT_TRUE(std::equal(got->begin() + 5, got->end(), frame.begin() + 5));

  // The frame as the next relay would get it: ttl 0 is not forwarded again.
  (void)node_access::transport(*a).socket().try_send_to(ByteView(*got), addr_of(*r));
  EXPECT_FALSE(sink.recv(300ms));
  shutdown(*a);
  shutdown(*r);
}

TEST_F(Traversal, RoutedConnectThroughARelayCarriesDataBothWays) {
  auto a = make();
  auto r = make();
  auto b = make();
  pair(*a, *r);
  pair(*b, *r);
  Recorder at_b;
  node_access::intake(*b).set_handler(intake::SUBPROTOCOL_FOLD, at_b.handler());
  for (auto* n : {a.get(), r.get(), b.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);

  auto made = connect_via(*a, addr_of(*r), *b);
  ASSERT_TRUE(made.has_value()) << bus::message(to_adapter_error(made.error()));
  EXPECT_EQ(*made, b->node_id());
  ASSERT_TRUE(eventually([&] { return node_access::peers(*b).session_of(a->node_id()) != nullptr; }));
  const auto sa = node_access::peers(*a).session_of(b->node_id());
  const auto sb = node_access::peers(*b).session_of(a->node_id());
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->session_id(), sb->session_id());
  for (auto [from, to] : {std::pair{a.get(), b.get()}, std::pair{b.get(), a.get()}}) {
    const auto info = node_access::peers(*from).peers()->read(to->node_id(), [](const intake::PeerInfo* p) { return *p; });
    EXPECT_EQ(info.path, intake::PeerPath::kRelayed);
    EXPECT_EQ(info.address, addr_of(*r));
    EXPECT_EQ(node_access::peers(*from).peer_addr_index()->read(to->node_id(), [](const SocketAddress* s) { return *s; }), addr_of(*r));
    EXPECT_FALSE(node_access::peers(*from).addr_to_node()->contains(addr_of(*to)));
  }
  EXPECT_EQ(node_access::peers(*a).peers()->read(b->node_id(), [](const intake::PeerInfo* p) { return p->via; }), r->node_id());

  // A packet sealed on the routed session is a routed frame to the peer already, its sender's
  // id in the header; the relay forwards it.
  const auto p = packet(*a, *b, intake::SUBPROTOCOL_FOLD, {Bytes{7, 7}});
  const auto header = intake::RoutingHeader::decode(p.view());
  ASSERT_TRUE(header);
  EXPECT_EQ(*header, (intake::RoutingHeader{16, 0, 0, 0, static_cast<std::uint32_t>(a->node_id()), b->node_id()}));
  EXPECT_EQ(core::load_le<std::uint16_t>(p.view().data() + intake::kRoutingHeaderSize), transport::HEADER_MAGIC);
  (void)node_access::transport(*a).socket().try_send_to(p.view(), addr_of(*r));
  ASSERT_TRUE(eventually([&] { return at_b.count() == 1; }));
  EXPECT_EQ(at_b.seen()[0].sender, a->node_id());
  EXPECT_EQ(at_b.seen()[0].frames, std::vector<Bytes>{Bytes({7, 7})});
  for (auto* n : {a.get(), r.get(), b.get()}) shutdown(*n);
}

// Routes differ by direction: the hop a routed first message came from may route the
// initiator back through the responder. Here a's first message reaches b from h, whose route
// to a runs through b, while b's own route to a goes through x. b's session with a sends the
// way b routes to a, as its answer did; sent back to h, every packet went round between h and
// b until its hop limit ran out.
TEST_F(Traversal, ARoutedSessionAnswersTheWayTheResponderRoutesNotTheWayItCame) {
  auto a = make();
  auto h = make();
  auto b = make();
  auto x = make();
  pair(*a, *h);
  pair(*h, *b);
  pair(*b, *x);
  pair(*a, *x);
  Recorder at_a, at_b;
  node_access::intake(*a).set_handler(intake::SUBPROTOCOL_FOLD, at_a.handler());
  node_access::intake(*b).set_handler(intake::SUBPROTOCOL_FOLD, at_b.handler());
  for (auto* n : {a.get(), h.get(), b.get(), x.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
  (void)node_access::transport(*h).routing_table()->add_authenticated_route(a->node_id(), addr_of(*b), b->node_id());
  (void)node_access::transport(*b).routing_table()->add_authenticated_route_with_metric(a->node_id(), addr_of(*x), x->node_id(), 2);

  auto made = connect_via(*a, addr_of(*h), *b);
  ASSERT_TRUE(made.has_value()) << bus::message(to_adapter_error(made.error()));
  ASSERT_TRUE(eventually([&] { return node_access::peers(*b).session_of(a->node_id()) != nullptr; }));
  for (auto [from, to, at] : {std::tuple{a.get(), b.get(), &at_b}, std::tuple{b.get(), a.get(), &at_a}}) {
    const Bytes event{4, 2};
    auto sent = rt::block_on(runtime, from->send_subprotocol_to_node(to->node_id(), intake::SUBPROTOCOL_FOLD, ByteView(event)));
    ASSERT_TRUE(sent.has_value()) << message(sent.error());
    ASSERT_TRUE(eventually([&] { return at->count() == 1; })) << "nothing arrived at " << (to == a.get() ? "a" : "b");
    EXPECT_EQ(at->seen()[0].sender, from->node_id());
  }
  for (auto* n : {a.get(), h.get(), b.get(), x.get()}) shutdown(*n);
}

// Two nodes that start a routed connect towards each other at once send each other a first
// message while each waits for an answer. One of the two handshakes must win, or neither ends:
// the lower id's is answered, the other end's connect learns that answering made the session.
TEST_F(Traversal, RoutedConnectsThatCrossMakeOneSession) {
  for (int run = 0; run < 8; ++run) {
    auto a = make();
    auto r = make();
    auto b = make();
    pair(*a, *r);
    pair(*b, *r);
    for (auto* n : {a.get(), r.get(), b.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
    std::atomic<bool> go{false};
    std::expected<std::uint64_t, NodeError> from_a = std::unexpected(NodeError::connection("unset"));
    std::expected<std::uint64_t, NodeError> from_b = from_a;
    std::thread ta([&] {
      while (!go.load()) {}
      from_a = connect_via(*a, addr_of(*r), *b);
    });
    std::thread tb([&] {
      while (!go.load()) {}
      from_b = connect_via(*b, addr_of(*r), *a);
    });
    go.store(true);
    ta.join();
    tb.join();
    ASSERT_TRUE(from_a.has_value()) << "run " << run << ": " << bus::message(to_adapter_error(from_a.error()));
    ASSERT_TRUE(from_b.has_value()) << "run " << run << ": " << bus::message(to_adapter_error(from_b.error()));
    ASSERT_TRUE(eventually([&] {
      const auto sa = node_access::peers(*a).session_of(b->node_id());
      const auto sb = node_access::peers(*b).session_of(a->node_id());
      return sa && sb && sa->session_id() == sb->session_id();
    })) << "run " << run;
    for (auto* n : {a.get(), r.get(), b.get()}) shutdown(*n);
  }
}

// The widest crossing: a's connect has finished before b's begins. b answered a's handshake
// and a holds that session, so a answers no handshake of b's; b's connect takes the session
// its answer made while that answer is within a handshake time-out, and tries a handshake
// once it is older.
TEST_F(Traversal, ARoutedConnectJustAfterThePeersTakesTheSessionItsAnswerMade) {
  auto config = loopback_config();
  config.handshake_timeout = 300ms;
  auto a = make(config);
  auto r = make(config);
  auto b = make(config);
  pair(*a, *r);
  pair(*b, *r);
  for (auto* n : {a.get(), r.get(), b.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
  auto first = connect_via(*a, addr_of(*r), *b);
  ASSERT_TRUE(first.has_value()) << bus::message(to_adapter_error(first.error()));
  ASSERT_TRUE(eventually([&] { return node_access::peers(*b).session_of(a->node_id()) != nullptr; }));
  const auto made = node_access::peers(*a).session_of(b->node_id());

  auto second = connect_via(*b, addr_of(*r), *a);
  ASSERT_TRUE(second.has_value()) << bus::message(to_adapter_error(second.error()));
  EXPECT_EQ(*second, a->node_id());
  EXPECT_EQ(node_access::peers(*a).session_of(b->node_id()), made);
  EXPECT_EQ(node_access::peers(*b).session_of(a->node_id())->session_id(), made->session_id());

  std::this_thread::sleep_for(400ms);
  auto late = runtime.spawn(connect::connect_via(node_access::connect_uses(*b), addr_of(*r), a->keys().static_keypair.public_key, a->node_id()));
  EXPECT_TRUE(eventually([&] { return node_access::connect(*b).pending_routed_handshakes()->contains(intake::low32(a->node_id())); }));
  (void)rt::block_on(runtime, late.result());
  for (auto* n : {a.get(), r.get(), b.get()}) shutdown(*n);
}

TEST_F(Traversal, RoutedConnectErrors) {
  auto config = loopback_config();
  config.handshake_timeout = 150ms;
  auto a = make(config);
  auto silent = make();
  RawUdp nowhere;
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  const Key32 key = silent->keys().static_keypair.public_key;
  constexpr std::uint64_t kPeer = 0x1234'0000'0000'00ABULL;

  // One attempt waits; another to a node id with the same low 32 bits is refused meanwhile.
  auto waiting = runtime.spawn(connect::try_connect_via_once(node_access::connect_uses(*a), nowhere.address(), key, kPeer));
  ASSERT_TRUE(eventually([&] { return node_access::connect(*a).pending_routed_handshakes()->contains(intake::low32(kPeer)); }));
  auto twin = rt::block_on(runtime, connect::try_connect_via_once(node_access::connect_uses(*a), nowhere.address(), key, 0x9999'0000'0000'00ABULL));
  ASSERT_FALSE(twin.has_value());
  EXPECT_EQ(bus::message(to_adapter_error(twin.error())), "connection error: connect_via: handshake already in flight for peer 0x99990000000000ab");
  auto first = rt::block_on(runtime, waiting.result());
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(bus::message(to_adapter_error(first->error())), "connection error: handshake timeout");
  EXPECT_FALSE(node_access::connect(*a).pending_routed_handshakes()->contains(intake::low32(kPeer))) << "the entry went with it";

  // Three attempts, 100 ms and 200 ms apart, then the last error.
  const auto t0 = std::chrono::steady_clock::now();
  auto all = rt::block_on(runtime, connect::connect_via(node_access::connect_uses(*a), nowhere.address(), key, kPeer));
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(bus::message(to_adapter_error(all.error())), "connection error: handshake timeout");
  EXPECT_GE(took, 3 * 150ms + 300ms);
  EXPECT_LT(took, 3 * 150ms + 300ms + 1s);
  EXPECT_EQ(nowhere.drain(100ms).size(), 1u + 3u) << "the single attempt's frame, then one per attempt";
  EXPECT_FALSE(node_access::peers(*a).connected(kPeer)) << "nothing installed";
  shutdown(*a);
}

TEST_F(Traversal, TheCoordinatorChecksEachRequestAndIntroducesBothEnds) {
  auto req = make();
  auto coord = make();
  auto target = make();
  pair(*req, *coord);
  pair(*target, *coord);
  Recorder at_req, at_target;
  node_access::intake(*req).set_handler(transport::SUBPROTOCOL_RENDEZVOUS, at_req.handler());
  node_access::intake(*target).set_handler(transport::SUBPROTOCOL_RENDEZVOUS, at_target.handler());
  for (auto* n : {req.get(), coord.get(), target.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
  const SocketAddress target_reflex = *SocketAddress::parse("127.0.0.1:40123");
  constexpr std::uint64_t kAbsent = 0x7777;

  using transport::PunchRefusal;
  using transport::PunchRefusalReason;
  using transport::PunchRequest;
  auto refusal = [&](std::size_t n) {
    EXPECT_TRUE(eventually([&] { return decoded(at_req).size() >= n; }));
    return std::get<PunchRefusal>(decoded(at_req).at(n - 1).body);
  };
  const SocketAddress stated = addr_of(*req);
  rendezvous(*req, *coord, RendezvousMsg{PunchRequest{target->node_id(), 1, stated}});
  EXPECT_EQ(refusal(1), (PunchRefusal{target->node_id(), 1, PunchRefusalReason::kUnknownTargetReflex}));

  announce_into(*coord, target->node_id(), {}, target_reflex);
  announce_into(*coord, kAbsent, {}, target_reflex);
  rendezvous(*req, *coord, RendezvousMsg{PunchRequest{kAbsent, 2, stated}});
  EXPECT_EQ(refusal(2), (PunchRefusal{kAbsent, 2, PunchRefusalReason::kNoSessionWithTarget}));
  rendezvous(*req, *coord, RendezvousMsg{PunchRequest{target->node_id(), 3, *SocketAddress::parse("127.0.0.9:1")}});
  EXPECT_EQ(refusal(3), (PunchRefusal{target->node_id(), 3, PunchRefusalReason::kReflexMismatch}));

  // Another port than the observed one is fine, and the target is told the stated port.
  const SocketAddress other_port = SocketAddress::v4(0x7f000001, static_cast<std::uint16_t>(stated.port() + 1));
  const std::uint64_t before = connect::unix_ms_now();
  rendezvous(*req, *coord, RendezvousMsg{PunchRequest{target->node_id(), 4, other_port}});
  ASSERT_TRUE(eventually([&] { return decoded(at_req).size() == 4 && decoded(at_target).size() == 1; }));
  const auto to_req = std::get<transport::PunchIntroduce>(decoded(at_req)[3].body);
  const auto to_target = std::get<transport::PunchIntroduce>(decoded(at_target)[0].body);
  EXPECT_EQ(to_req.peer, target->node_id());
  EXPECT_EQ(to_req.peer_reflex, target_reflex);
  EXPECT_EQ(to_target.peer, req->node_id());
  EXPECT_EQ(to_target.peer_reflex, other_port);
  EXPECT_EQ(to_req.fire_at_ms, to_target.fire_at_ms);
  EXPECT_GE(to_req.fire_at_ms, before + 500);
  EXPECT_LE(to_req.fire_at_ms, connect::unix_ms_now() + 500);

  // The fifth request within the window: over budget.
  rendezvous(*req, *coord, RendezvousMsg{PunchRequest{target->node_id(), 5, stated}});
  EXPECT_EQ(refusal(5), (PunchRefusal{target->node_id(), 5, PunchRefusalReason::kRateLimited}));
  for (auto* n : {req.get(), coord.get(), target.get()}) shutdown(*n);
}

// An unsolicited introduction is checked against the introduced peer's announced address when
// the fold holds one (same IP, any port), and admitted when it holds none.
TEST_F(Traversal, UnsolicitedIntroductionsPunchTowardsAnAddressTheFoldDoesNotContradict) {
  auto target = make();
  auto coord = make();
  pair(*target, *coord);
  ASSERT_EQ(start(*target), StartOutcome::kStarted);
  ASSERT_EQ(start(*coord), StartOutcome::kStarted);
  RawUdp victim;
  auto introduce = [&](std::uint64_t peer, RawUdp& to) {
    rendezvous(*coord, *target, RendezvousMsg{transport::PunchIntroduce{peer, to.address(), connect::unix_ms_now()}});
  };
  auto keepalives_at = [&](RawUdp& at, std::chrono::milliseconds wait) {
    std::size_t n = 0;
    for (const auto& d : at.drain(wait)) {
      const auto k = intake::KeepaliveFrame::decode(d);
      n += k && k->node_id == target->node_id();
    }
    return n;
  };
  auto keepalives = [&](std::chrono::milliseconds wait) { return keepalives_at(victim, wait); };

  RawUdp unknown_peer;  // a punch of its own: its keepalives go on for seconds
  introduce(0x4141, unknown_peer);
  EXPECT_GE(keepalives_at(unknown_peer, 600ms), 3u) << "nothing known of the peer";
  announce_into(*target, 0x4242, {}, *SocketAddress::parse("127.0.0.2:5000"));
  introduce(0x4242, victim);
  EXPECT_EQ(keepalives(600ms), 0u) << "the peer announced another IP address";

  announce_into(*target, 0x4242, {}, SocketAddress::v4(0x7f000001, 5000));  // same IP, any port
  introduce(0x4242, victim);
  EXPECT_GE(keepalives(600ms), 3u);

  // An introduction this node asked for needs no vouching.
  auto [tx, rx] = rt::oneshot<connect::PunchIntroduceOutcome>();
  node_access::connect(*target).traversal()->register_introduction(0x4343, connect::IntroductionWaiter{1, coord->node_id(), 9, std::move(tx)});
  introduce(0x4343, victim);
  EXPECT_GE(keepalives(600ms), 3u);
  auto outcome = rx.try_recv();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(outcome->introduced);
  EXPECT_EQ(outcome->introduced->peer, 0x4343u);
  shutdown(*target);
  shutdown(*coord);
}

TEST_F(Traversal, TwoPeersOfACoordinatorPunchADirectPath) {
  auto req = make();
  auto coord = make();
  auto target = make();
  auto other = make();
  pair(*req, *coord);
  pair(*target, *coord);
  pair(*other, *coord);
  for (auto* n : {req.get(), coord.get(), target.get(), other.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
  // Both classified cone, each announcing its socket's address as the reflexive one.
  for (auto* n : {req.get(), target.get()}) {
    node_access::connect(*n).traversal()->publish_nat_class(NatClass::kCone, addr_of(*n));
  }
  testing::announce_nat(*req, *target);
  testing::announce_nat(*coord, *target);
  testing::announce_nat(*target, *req);

  auto made = rt::block_on(runtime, connect::connect_direct(node_access::connect_uses(*req), target->node_id(),
                                                            target->keys().static_keypair.public_key, coord->node_id()));
  ASSERT_TRUE(made.has_value()) << connect::message(made.error());
  const auto stats = node_access::connect(*req).traversal()->stats().snapshot();
  EXPECT_EQ(stats.punches_attempted, 1u);
  EXPECT_EQ(stats.punches_succeeded, 1u);
  EXPECT_EQ(stats.relay_fallbacks, 0u);
  EXPECT_EQ(node_access::peers(*req).peers()->read(target->node_id(), [](const intake::PeerInfo* p) { return p->address; }),
            addr_of(*target));
  EXPECT_FALSE(node_access::connect(*req).traversal()->awaits_punch_ack(target->node_id()));

  // Asked again: the peer is reached on a direct path already, so nothing is punched and no
  // handshake made.
  const auto session = node_access::peers(*req).session_of(target->node_id());
  auto again = rt::block_on(runtime, connect::connect_direct(node_access::connect_uses(*req), target->node_id(),
                                                             target->keys().static_keypair.public_key, coord->node_id()));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(node_access::peers(*req).session_of(target->node_id()), session);

  // A coordinator that cannot help (it knows no reflexive address of this target): the
  // punch is refused and the call falls back to a session through the coordinator.
  testing::announce_into(*req, other->node_id(), {"nat:cone"});
  const auto before = node_access::connect(*req).traversal()->stats().snapshot();
  auto fell_back = rt::block_on(runtime, connect::connect_direct(node_access::connect_uses(*req), other->node_id(),
                                                                 other->keys().static_keypair.public_key, coord->node_id()));
  ASSERT_TRUE(fell_back.has_value()) << connect::message(fell_back.error());
  const auto after = node_access::connect(*req).traversal()->stats().snapshot();
  EXPECT_EQ(after.punch_rejections, before.punch_rejections + 1);
  EXPECT_EQ(after.punches_attempted, before.punches_attempted);
  EXPECT_EQ(after.relay_fallbacks, before.relay_fallbacks + 1);
  EXPECT_EQ(node_access::peers(*req).peers()->read(other->node_id(), [](const intake::PeerInfo* p) { return p->address; }),
            addr_of(*coord));
  for (auto* n : {req.get(), coord.get(), target.get(), other.get()}) shutdown(*n);
}

TEST_F(Traversal, DirectConnectErrorsReachTheCaller) {
  auto a = make();
  auto c = make();
  pair(*a, *c);
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  ASSERT_EQ(start(*c), StartOutcome::kStarted);
  const Key32 key{};
  // Unknown/unknown is a direct attempt: without an announced address nothing is tried.
  auto no_address = rt::block_on(runtime, connect::connect_direct(node_access::connect_uses(*a), 0xAB, key, 0));
  ASSERT_FALSE(no_address.has_value());
  EXPECT_EQ(connect::message(no_address.error()), "traversal: peer-not-reachable");
  // A punch through a coordinator this node has no path to: nothing registered.
  announce_into(*a, 0xAB, {"nat:cone"});
  auto no_coordinator = rt::block_on(runtime, connect::connect_direct(node_access::connect_uses(*a), 0xAB, key, 0xCD));
  ASSERT_FALSE(no_coordinator.has_value());
  EXPECT_EQ(no_coordinator.error().kind, TraversalErrc::kPeerNotReachable);
  EXPECT_FALSE(node_access::connect(*a).traversal()->awaits_punch_ack(0xAB));
  EXPECT_FALSE(node_access::connect(*a).traversal()->awaits_introduction(0xAB));
  // Symmetric against unknown wants a relay; the only direct peer is the target itself.
  node_access::connect(*a).traversal()->publish_nat_class(NatClass::kSymmetric);
  auto no_relay = rt::block_on(runtime, connect::connect_direct_auto(node_access::connect_uses(*a), c->node_id(), key));
  ASSERT_FALSE(no_relay.has_value());
  EXPECT_EQ(connect::message(no_relay.error()), "traversal: rendezvous-no-relay");
  EXPECT_EQ(node_access::connect(*a).traversal()->stats().rendezvous_no_relay.load(), 1u);
  EXPECT_EQ(connect::select_punch_coordinator(node_access::connect_uses(*a), 0xAB), c->node_id());
  EXPECT_FALSE(connect::select_punch_coordinator(node_access::connect_uses(*a), c->node_id()));
  shutdown(*a);
  shutdown(*c);
}

TEST_F(Traversal, TheUpgradeLoopMovesARelayedPeerToADirectPath) {
  // The initiator of the routed session has the smaller id: it knows the other's static key
  // (the responder of a handshake learns none) and is the side that upgrades.
  auto t = relayed_trio();
  auto &a = t.low, &r = t.relay, &b = t.high;
  ASSERT_TRUE(connect_via(*a, addr_of(*r), *b).has_value());
  ASSERT_TRUE(eventually([&] { return node_access::peers(*b).session_of(a->node_id()) != nullptr; }));
  MeshNode& low = *a;
  MeshNode& high = *b;
  const auto& stats = node_access::connect(low).traversal()->stats();
  // A session with an open stream is busy: put off by a second each pass, not a failure.
  const auto routed = node_access::peers(low).session_of(high.node_id());
  (void)routed->get_or_create_stream(5);
  ASSERT_TRUE(eventually([&] { return stats.upgrades_deferred_busy.load() >= 2; }, 6s));
  EXPECT_EQ(stats.upgrades_attempted.load(), 0u);
  EXPECT_EQ(node_access::connect(low).traversal()->upgrade_cache()->read(high.node_id(), [](const auto* e) { return e->failures; }), 0u);
  routed->close_stream(5);
  announce_into(low, high.node_id(), {}, addr_of(high));
  announce_into(high, low.node_id(), {}, addr_of(low));

  ASSERT_TRUE(eventually([&] { return stats.upgrades_succeeded.load() == 1; }, 5s));
  EXPECT_EQ(stats.upgrades_attempted.load(), 1u);
  const auto info = node_access::peers(low).peers()->read(high.node_id(), [](const intake::PeerInfo* p) { return *p; });
  EXPECT_EQ(info.path, intake::PeerPath::kDirect);
  EXPECT_EQ(info.address, addr_of(high));
  EXPECT_EQ(node_access::peers(low).addr_to_node()->read(addr_of(high), [](const std::uint64_t* id) { return *id; }), high.node_id());
  EXPECT_TRUE(node_access::connect(low).traversal()->upgrade_cache()->read(high.node_id(), [](const auto* e) { return e->done; }));
  // The other side never attempts towards the smaller id.
  EXPECT_FALSE(node_access::connect(high).traversal()->upgrade_cache()->contains(low.node_id()));
  EXPECT_EQ(node_access::connect(high).traversal()->stats().upgrades_attempted.load(), 0u);
  for (auto* n : t.all()) shutdown(*n);
}


// With every peer on a direct path the loop passes once and then sleeps (an idle node takes no
// wake-ups for it); installing a relayed session wakes it, and the upgrade follows.
TEST_F(Traversal, AnIdleUpgradeLoopSleepsUntilAPeerSessionIsInstalled) {
  auto t = relayed_trio();
  auto &a = t.low, &r = t.relay, &b = t.high;
  const auto& tr = *node_access::connect(*a).traversal();
  ASSERT_TRUE(eventually([&] { return tr.upgrade_passes() >= 1; }, 4s));
  const auto passes = tr.upgrade_passes();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(tr.upgrade_passes(), passes);
  announce_into(*a, b->node_id(), {}, addr_of(*b));
  announce_into(*b, a->node_id(), {}, addr_of(*a));
  ASSERT_TRUE(connect_via(*a, addr_of(*r), *b).has_value());
  ASSERT_TRUE(eventually([&] { return tr.stats().upgrades_succeeded.load() == 1; }, 5s));
  EXPECT_GT(tr.upgrade_passes(), passes);
  // Direct again: the loop goes back to sleep.
  ASSERT_TRUE(eventually([&] { return !a->try_direct_upgrades(); }));
  for (auto* n : t.all()) shutdown(*n);
}

// Real announcements, not written into the folds: each node knows its public address (an
// override) and announces it to the other over the relayed session. The announcements leave
// the node's own subprotocol streams on both sessions, which do not make a peer busy.
TEST_F(Traversal, AnnouncementsThatCrossARelayedSessionLeadToAnUpgrade) {
  auto t = relayed_trio([](MeshNode& n) { node_access::connect(n).traversal()->set_reflex_override(addr_of(n), [] {}); });
  auto &a = t.low, &r = t.relay, &b = t.high;
  ASSERT_TRUE(connect_via(*a, addr_of(*r), *b).has_value());
  ASSERT_TRUE(eventually([&] { return node_access::peers(*b).session_of(a->node_id()) != nullptr; }));
  for (auto* n : {a.get(), b.get()}) ASSERT_TRUE(rt::block_on(runtime, n->announce_capabilities({})).has_value());
  const auto& st = node_access::connect(*a).traversal()->stats();
  ASSERT_TRUE(eventually([&] { return st.upgrades_succeeded.load() == 1; }, 6s))
      << "attempted " << st.upgrades_attempted.load() << " busy " << st.upgrades_deferred_busy.load() << " reflex "
      << (node_access::connect(*a).traversal()->reflex_addr() ? 1 : 0) << " b's reflex in a's fold "
      << (handles(*a).announced_reflex(b->node_id()) ? 1 : 0) << " nat "
      << static_cast<int>(node_access::connect(*a).traversal()->own_class()) << "/"
      << static_cast<int>(handles(*a).peer_nat_class(b->node_id()));
  EXPECT_EQ(st.upgrades_deferred_busy.load(), 0u);
  const auto info = node_access::peers(*a).peers()->read(b->node_id(), [](const intake::PeerInfo* p) { return *p; });
  EXPECT_EQ(info.path, intake::PeerPath::kDirect);
  EXPECT_EQ(info.address, addr_of(*b));
  for (auto* n : t.all()) shutdown(*n);
}

// The upgraded end installs the direct session at once; the other end, which holds the relayed
// one, stages the direct session until the upgraded end's fresh announcement proves it. Until
// then each end would drop what the other sends: both must soon hold the same session.
TEST_F(Traversal, AfterAnUpgradeBothEndsHoldTheDirectSession) {
  auto t = relayed_trio([](MeshNode& n) { node_access::connect(n).traversal()->set_reflex_override(addr_of(n), [] {}); });
  auto &a = t.low, &r = t.relay, &b = t.high;
  ASSERT_TRUE(connect_via(*a, addr_of(*r), *b).has_value());
  ASSERT_TRUE(eventually([&] { return node_access::peers(*b).session_of(a->node_id()) != nullptr; }));
  for (auto* n : {a.get(), b.get()}) ASSERT_TRUE(rt::block_on(runtime, n->announce_capabilities({})).has_value());
  ASSERT_TRUE(eventually([&] { return node_access::connect(*a).traversal()->stats().upgrades_succeeded.load() == 1; }, 6s));
  ASSERT_TRUE(eventually([&] {
    const auto at_a = node_access::peers(*a).session_of(b->node_id());
    const auto at_b = node_access::peers(*b).session_of(a->node_id());
    return at_a && at_b && at_a->session_id() == at_b->session_id();
  }, 3s)) << "staged at b: " << node_access::peers(*b).staged()->contains(a->node_id());
  EXPECT_FALSE(node_access::peers(*b).staged()->contains(a->node_id()));
  for (auto* n : t.all()) shutdown(*n);
}

// The side with the smaller id answered the routed handshake, so it lacks the other's static
// key: it never attempts, and records nothing to retry.
TEST_F(Traversal, AResponderWithoutThePeersStaticKeyLeavesThePairOnItsRelay) {
  auto t = relayed_trio();
  auto &a = t.low, &r = t.relay, &b = t.high;
  ASSERT_TRUE(connect_via(*b, addr_of(*r), *a).has_value());  // the larger id initiates
  ASSERT_TRUE(eventually([&] { return node_access::peers(*a).session_of(b->node_id()) != nullptr; }));
  announce_into(*a, b->node_id(), {}, addr_of(*b));
  const auto& tr = *node_access::connect(*a).traversal();
  // Passes find nothing to try towards the pair, and tell the loop it may sleep.
  EXPECT_FALSE(a->try_direct_upgrades());
  EXPECT_FALSE(a->try_direct_upgrades());
  EXPECT_EQ(tr.stats().upgrades_attempted.load(), 0u);
  EXPECT_FALSE(tr.upgrade_cache()->contains(b->node_id()));
  for (auto* n : t.all()) shutdown(*n);
}

// A protected hop from a member through its gateway: relayed under the next hop's session once
// both hop sessions carry a subnet context and the transition is granted; a refused transition
// is counted by its reason; a gateway relays no plain routed frames.
TEST_F(Traversal, AGatewayRelaysProtectedHopsItMayAndNoRoutedFrames) {
  auto a = make();
  auto g = make();
  auto b = make();
  pair(*a, *g);
  pair(*b, *g);
  for (auto* n : {a.get(), g.get(), b.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
  const Key32 authority{7, 7, 7};
  const std::uint64_t far = 4'000'000'000ULL;
  subnet::VerifiedGatewayContext own{};
  own.authority = authority;
  own.not_after = far;
  own.scope = subnet::SubnetId::from_levels(1);
  own.rights = subnet::SubnetRights::MEMBER | subnet::SubnetRights::TRANSIT;
  auto set = subnet::VerifiedGatewayContextSet::build(std::span(&own, 1));
  ASSERT_TRUE(set.has_value());
  node_access::subnets(*g).subnet_gateway_authority()->store(
      std::make_shared<const subnet::SubnetGatewayAuthorityState>(subnet::SubnetGatewayAuthorityState{*set, nullptr}));
  auto context = [&](MeshNode& peer, std::uint8_t leaf, subnet::SubnetRights rights) {
    subnet::VerifiedSubnetContext c{};
    c.authority = authority;
    c.session_id = node_access::peers(*g).session_of(peer.node_id())->session_id();
    c.expires_at = far;
    c.subnet = subnet::SubnetId::from_levels(1, leaf);
    c.rights = rights;
    node_access::subnets(*g).subnet_contexts()->insert(peer.node_id(), c);
  };
  context(*b, 2, subnet::SubnetRights::MEMBER);

  // What a member sends its gateway: the frame sealed for this hop under a's session with g.
  auto hop_frame = [&](ByteView payload) {
    auto session = node_access::peers(*a).session_of(g->node_id());
    const std::uint64_t seq = session->next_route_hop_sequence();
    Bytes f(36 + payload.size() + 16);
    core::store_le<std::uint16_t>(f.data(), intake::kMagicProtectedHop);
    core::store_le<std::uint64_t>(f.data() + 2, session->session_id());
    core::store_le<std::uint64_t>(f.data() + 10, seq);
    intake::RoutingHeader h;
    h.src_id = intake::low32(a->node_id());
    h.dest = b->node_id();
    h.encode(f.data() + 18);
    std::copy(payload.begin(), payload.end(), f.begin() + 36);
    const auto tag = transport::route_hop::compute_tag(session->route_hop_tx_key().view(), session->session_id(), seq,
                                                       std::span<const std::uint8_t, 18>(f.data() + 18, 18), payload);
    std::copy(tag.begin(), tag.end(), f.begin() + 36 + static_cast<std::ptrdiff_t>(payload.size()));
    return f;
  };
  auto& counters = *node_access::subnets(*g).protected_hop_counters();
  const Bytes payload(40, 0x33);

  // No context for a's session yet: dropped, nothing counted.
  (void)node_access::transport(*a).socket().try_send_to(ByteView(hop_frame(payload)), addr_of(*g));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counters[0].load(), 0u);

  context(*a, 1, subnet::SubnetRights::TRANSIT);  // not a member
  (void)node_access::transport(*a).socket().try_send_to(ByteView(hop_frame(payload)), addr_of(*g));
  ASSERT_TRUE(eventually([&] { return counters[1 + 1].load() == 1; }));  // reason 1: not a member
  EXPECT_EQ(counters[0].load(), 0u);

  context(*a, 1, subnet::SubnetRights::MEMBER);
  const auto to_b = node_access::peers(*g).session_of(b->node_id());
  const std::uint64_t next_seq = to_b->next_route_hop_sequence() + 1;
  for (int i = 0; i < 2; ++i) (void)node_access::transport(*a).socket().try_send_to(ByteView(hop_frame(payload)), addr_of(*g));
  ASSERT_TRUE(eventually([&] { return counters[0].load() == 2; }));
  EXPECT_EQ(to_b->next_route_hop_sequence(), next_seq + 2) << "consecutive hop sequences on the next session";
  const Bytes replayed = hop_frame(payload);
  (void)node_access::transport(*a).socket().try_send_to(ByteView(replayed), addr_of(*g));
  (void)node_access::transport(*a).socket().try_send_to(ByteView(replayed), addr_of(*g));
  ASSERT_TRUE(eventually([&] { return counters[0].load() == 3; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counters[0].load(), 3u) << "a replayed hop is dropped";
  for (std::size_t r = 1; r < 5; ++r) EXPECT_EQ(counters[r].load(), r == 2 ? 1u : 0u);

  // Transit routed frames stop at a gateway.
  RawUdp sink;
  node_access::transport(*g).routing_table()->add_route(0xD1D1, sink.address());
  (void)node_access::transport(*a).socket().try_send_to(ByteView(routed_frame(0xD1D1, 4, 0, 0)), addr_of(*g));
  EXPECT_FALSE(sink.recv(300ms));
  for (auto* n : {a.get(), g.get(), b.get()}) shutdown(*n);
}

}  // namespace
}  // namespace vyx::mesh::node
