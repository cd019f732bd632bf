#include <gtest/gtest.h>

#include <thread>

#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/intake/announce_intake.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/withdrawal.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "unit/node/intake_link.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using capability::CapabilityAnnouncement;
using intake::IntakePacket;
using testing::eventually;
using testing::le64;
using testing::PeerLink;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// An identity and the announcements it signs.
struct Publisher {
  identity::EntityKeypair key = identity::EntityKeypair::generate();
  std::uint64_t id() const { return identity::node_id_of(key.entity_id()); }
  CapabilityAnnouncement announcement(std::uint64_t version, std::uint8_t hops = 0, bool sign = true) const {
    CapabilityAnnouncement a;
    a.node_id = id();
    a.entity_id = key.entity_id();
    a.version = version;
    a.timestamp_ns = now_ns();
    a.ttl_secs = 60;
    a.capabilities.add_tag("software.os=linux");
    if (sign) {
      EXPECT_TRUE(a.sign(key).has_value());
    }
    a.hop_count = hops;
    return a;
  }
};

class AnnounceIntake : public testing::NodeTest {
 protected:
  void SetUp() override { build(testing::loopback_config()); }
  void build(MeshNodeConfig config) {
    node = make(std::move(config));
    ctx = std::make_unique<intake::AnnounceIntakeCtx>(intake::announce_intake_ctx(node_access::intake_uses(*node)));
  }
  void announce(PeerLink& from, const CapabilityAnnouncement& a, bool staged = false,
                std::shared_ptr<transport::VyxSession> session = nullptr) {
    auto h = from.header(intake::SUBPROTOCOL_CAPABILITY_ANNOUNCEMENT, 0x0C00, 0, 1);
    const auto plain = testing::framed({a.to_bytes()});
    const auto& s = session ? session : from.node_side;
    intake::handle_capability_announcement(*ctx, IntakePacket{h, plain, s, from.id(), from.address(), staged});
  }
  bool in_fold(std::uint64_t id) {
    return node_access::announce(*node).capability_fold()->read([&](const auto& s) { return s.by_publisher.contains(id); });
  }
  // The hop counts of the announcements `link` was sent.
  std::vector<int> forwarded(PeerLink& link) {
    std::vector<int> hops;
    while (auto r = link.receive(150ms)) {
      auto a = CapabilityAnnouncement::from_bytes(r->events.at(0));
      if (a) hops.push_back(a->hop_count);
    }
    return hops;
  }

  std::shared_ptr<MeshNode> node;
  std::unique_ptr<intake::AnnounceIntakeCtx> ctx;
};

TEST_F(AnnounceIntake, ADirectAnnouncementBindsItsPeerAndIsForwardedAndFolded) {
  Publisher p;
  PeerLink origin(runtime, *node, p.id(), 1);
  PeerLink other(runtime, *node, 0xAB, 11);
  announce(origin, p.announcement(1));
  EXPECT_TRUE(in_fold(p.id()));
  const auto bound = node_access::peers(*node).peer_entity_ids()->read(p.id(), [](const identity::EntityId* e) { return e != nullptr; });
  EXPECT_TRUE(bound);
  EXPECT_TRUE(node_access::peers(*node).origin_to_node()->contains(identity::origin_hash_of(p.key.entity_id())));
  EXPECT_EQ(forwarded(other), (std::vector<int>{1}));
  EXPECT_TRUE(forwarded(origin).empty());  // never back to its sender

  // Once per path kind: the same version relayed is new, a second relayed copy is not.
  announce(other, p.announcement(1, 1));
  EXPECT_EQ(ctx->seen->size(), 2u);
  announce(other, p.announcement(1, 1));
  EXPECT_EQ(ctx->seen->size(), 2u);
  // The origin is the next hop toward itself: nothing goes back that way.
  EXPECT_TRUE(forwarded(origin).empty());
  // A relayed announcement routes to its origin through the relaying peer, metric hops + 2.
  Publisher far;
  announce(other, far.announcement(1, 1));
  auto obs = node_access::transport(*node).routing_table()->observe(far.id());
  ASSERT_TRUE(obs);
  ASSERT_TRUE(obs->authenticated.present);
  EXPECT_EQ(obs->authenticated.metric, 3);
  EXPECT_EQ(obs->authenticated.learned_from, other.id());
}

TEST_F(AnnounceIntake, RefusalsLeaveNoTrace) {
  Publisher p, stranger;
  PeerLink origin(runtime, *node, p.id(), 1);
  PeerLink other(runtime, *node, 0xAB, 11);
  auto with_list = [&](std::size_t n) {
    auto a = p.announcement(1, 0, false);
    a.allowed_nodes.assign(n, 5);
    EXPECT_TRUE(a.sign(p.key).has_value());
    return a;
  };
  auto bad_sig = p.announcement(2);
  (*bad_sig.signature)[0] ^= 1;
  announce(origin, with_list(65));
  announce(origin, stranger.announcement(1));  // hop 0 from a peer that is not its origin
  announce(origin, p.announcement(3, 0, false));  // unsigned while signatures are required
  announce(origin, bad_sig);
  EXPECT_FALSE(in_fold(p.id()));
  EXPECT_FALSE(in_fold(stranger.id()));
  EXPECT_EQ(ctx->seen->size(), 0u);
  EXPECT_TRUE(forwarded(other).empty());
  announce(origin, with_list(64));
  EXPECT_TRUE(in_fold(p.id()));
}

// Mended: unsigned announcements (accepted when signatures are not required) were relayed, so
// any peer could spread capabilities under a victim's id; they are folded and nothing more.
TEST_F(AnnounceIntake, HopFifteenIsRoutedButNotForwardedAndUnsignedIsNeitherBoundNorRelayed) {
  ctx->require_signed = false;
  Publisher p, relayed;
  PeerLink origin(runtime, *node, p.id(), 1);
  PeerLink other(runtime, *node, 0xAB, 11);
  announce(origin, p.announcement(1, 0, false));
  EXPECT_TRUE(in_fold(p.id()));
  EXPECT_FALSE(node_access::peers(*node).peer_entity_ids()->contains(p.id()));
  EXPECT_TRUE(forwarded(other).empty());

  announce(other, relayed.announcement(1, 14));
  EXPECT_EQ(forwarded(origin), (std::vector<int>{15}));
  announce(other, relayed.announcement(2, 15));
  EXPECT_TRUE(forwarded(origin).empty());
  EXPECT_TRUE(node_access::transport(*node).routing_table()->lookup(relayed.id()).has_value());
}

// Mended: seen announcements were never forgotten, so the table grew by one entry per
// announcement for the node's whole life.
TEST_F(AnnounceIntake, SeenAnnouncementsAgeOutWithTheCapabilityCleanUp) {
  auto config = testing::loopback_config();
  config.capability_gc_interval = 50ms;
  build(std::move(config));
  auto clock = std::make_shared<transport::ManualClock>();
  node_access::announce(*node).set_clock(clock);
  ctx->clock = clock;
  ASSERT_EQ(start(*node), StartOutcome::kStarted);
  Publisher p;
  PeerLink origin(runtime, *node, p.id(), 1);
  announce(origin, p.announcement(1));
  EXPECT_EQ(ctx->seen->size(), 1u);
  clock->advance(599s);
  std::this_thread::sleep_for(200ms);  // a few clean-up passes
  EXPECT_EQ(ctx->seen->size(), 1u);
  clock->advance(1s);
  EXPECT_TRUE(eventually([&] { return ctx->seen->size() == 0; }, 2000ms));
  shutdown(*node);
}

// A session that only claims a connected node's id takes over only with a fresh announcement
// signed by that node's key.
TEST_F(AnnounceIntake, AStagedSessionIsProvedOnlyByAFreshSignedAnnouncementOfItsNode) {
  Publisher p, impostor;
  PeerLink origin(runtime, *node, p.id(), 1);
  announce(origin, p.announcement(1));
  const auto current = node_access::peers(*node).session_of(p.id())->session_id();

  transport::SessionKeys claim;
  claim.session_id = 0xC1A1;
  claim.tx_key = testing::fill_key(40);
  claim.rx_key = testing::fill_key(41);
  claim.route_hop_tx_key = testing::fill_key(42);
  claim.route_hop_rx_key = testing::fill_key(43);
  auto staged = node_access::intake(*node).installer()->install_peer_transition(
      p.id(), intake::PathSpec{intake::PeerPath::kDirect, origin.address()}, claim, std::nullopt,
      intake::Claim::kClaimed);
  ASSERT_TRUE(staged.staged);
  auto staged_session = node_access::peers(*node).staged()->read(p.id(), [](const intake::PeerInfo* i) { return i->session; });

  // The announcement already taken in, an older one, and one of another key claiming the id.
  announce(origin, p.announcement(1), true, staged_session);
  ctx->seen->for_each_shard_mut([](auto& m) { m.clear(); });  // as after the clean-up
  announce(origin, p.announcement(1), true, staged_session);
  auto forged = impostor.announcement(7);
  forged.node_id = p.id();
  EXPECT_TRUE(forged.sign(impostor.key).has_value());
  announce(origin, forged, true, staged_session);
  EXPECT_EQ(node_access::peers(*node).session_of(p.id())->session_id(), current);

  announce(origin, p.announcement(2), true, staged_session);
  EXPECT_EQ(node_access::peers(*node).session_of(p.id())->session_id(), 0xC1A1u);
}

TEST_F(AnnounceIntake, AWithdrawalOfTheLastRouteFloodsOnAndOddFramesAreIgnored) {
  PeerLink sender(runtime, *node, 0x51, 1);
  PeerLink other(runtime, *node, 0x52, 11);
  const std::uint64_t dest = 0xD0;
  auto routes = node_access::transport(*node).routing_table();
  routes->add_authenticated_route_with_metric(dest, sender.address(), sender.id(), 3);
  auto withdraw = [&](std::vector<Bytes> frames) {
    auto h = sender.header(intake::SUBPROTOCOL_ROUTE_WITHDRAWAL, 0x0C01, 0, static_cast<std::uint16_t>(frames.size()));
    const auto plain = testing::framed(frames);
    intake::handle_route_withdrawal(*ctx, IntakePacket{h, plain, sender.node_side, sender.id(), sender.address()});
  };
  auto frame = [](std::uint64_t d, std::uint64_t seq) {
    Bytes f = le64(d);
    const Bytes s = le64(seq);
    f.insert(f.end(), s.begin(), s.end());
    return f;
  };
  Bytes short_frame = frame(dest, 1);
  short_frame.pop_back();
  Bytes long_frame = frame(dest, 1);
  long_frame.push_back(0);
  withdraw({short_frame, long_frame, frame(node->node_id(), 1), frame(sender.id(), 1)});
  EXPECT_TRUE(routes->lookup(dest).has_value());

  withdraw({frame(dest, 4)});
  EXPECT_FALSE(routes->lookup(dest).has_value());
  auto flood = other.receive(1000ms);
  ASSERT_TRUE(flood);
  EXPECT_EQ(flood->header.subprotocol_id, intake::SUBPROTOCOL_ROUTE_WITHDRAWAL);
  ASSERT_EQ(flood->events.size(), 1u);
  EXPECT_EQ(core::load_le<std::uint64_t>(flood->events[0].data()), dest);
  EXPECT_FALSE(sender.receive(100ms));  // not back to the peer that withdrew it

  // The same sequence again is stale; a route through another peer is left alone.
  routes->add_authenticated_route_with_metric(dest, other.address(), other.id(), 3);
  withdraw({frame(dest, 4), frame(dest, 5)});
  EXPECT_TRUE(routes->lookup(dest).has_value());
  EXPECT_FALSE(other.receive(100ms));
}

}  // namespace
}  // namespace vyx::mesh::node
