// Peers' announcements into a node: each check in its order over crafted announcements, the
// relay along a line of real nodes, the heat tag filter, the routes and relays that only
// signed announcements may cause, and how often a flood through a mesh of real nodes crosses
// each link.
#include <gtest/gtest.h>

#include "core/clock.h"
#include "mesh/capability/announcement.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/announce/inbound.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/discovery/discovery_state.h"
#include "mesh/node/internal/discovery/queries.h"
#include "mesh/node/internal/discovery/scoped_relay.h"
#include "mesh/node/internal/discovery/session_routing.h"
#include "mesh/node/internal/discovery/tools.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "unit/node/intake_fixture.h"
#include "unit/node/intake_link.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using announce::InboundVerdict;
using capability::CapabilityAnnouncement;
using identity::EntityKeypair;

MeshNodeConfig inbound_config(bool require_signed = true) {
  auto c = testing::loopback_config();
  c.capability_reannounce_interval = kForever;
  c.capability_announce_debounce = kForever;
  c.capability_gc_interval = kForever;
  c.require_signed_capabilities = require_signed;
  return c;
}

CapabilityAnnouncement crafted(const EntityKeypair& k, std::uint64_t version, std::uint8_t hops = 0,
                               std::initializer_list<const char*> tags = {"gpu-node"}, bool sign = true) {
  CapabilityAnnouncement a;
  a.node_id = k.node_id();
  a.entity_id = k.entity_id();
  a.version = version;
  a.timestamp_ns = core::unix_ns();
  a.ttl_secs = 300;
  for (const char* t : tags) a.capabilities.tags.insert(*capability::Tag::parse(t));
  if (sign) { EXPECT_TRUE(a.sign(k).has_value()); }
  a.hop_count = hops;
  return a;
}

Bytes wire(const CapabilityAnnouncement& a) { return a.to_bytes(); }

class AnnounceInbound : public testing::NodeTest {
 protected:
  std::vector<CapabilityAnnouncement> relayed(testing::PeerLink& link, std::chrono::milliseconds limit = 200ms) {
    std::vector<CapabilityAnnouncement> out;
    while (auto r = link.receive(limit)) {
      EXPECT_EQ(r->header.subprotocol_id, announce::kCapabilitySubprotocol);
      for (const auto& e : r->events) out.push_back(*CapabilityAnnouncement::from_bytes(e));
    }
    return out;
  }
  bool folded(MeshNode& n, std::uint64_t id) {
    return fold::capability_bridge::synthesize_capability_set_if_known(*node_access::announce(n).capability_fold(), id).has_value();
  }
  std::optional<capability::CapabilitySet> fold_of(MeshNode& n, std::uint64_t id) {
    return fold::capability_bridge::synthesize_capability_set_if_known(*node_access::announce(n).capability_fold(), id);
  }
};

TEST_F(AnnounceInbound, EachCheckRejectsInItsOrderAndLeavesNoTrace) {
  auto n = make(inbound_config());
  const auto a = EntityKeypair::generate();
  const auto other = EntityKeypair::generate();
  const std::uint64_t sender = a.node_id();

  auto groups = [&](std::size_t count) {
    auto ann = crafted(a, 40 + count, 0, {}, false);
    ann.allowed_groups.resize(count);
    EXPECT_TRUE(ann.sign(a).has_value());
    return wire(ann);
  };
  auto with_trailing = [&](std::string tail) {
    Bytes b = wire(crafted(a, 1));
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  auto tampered = crafted(a, 5);
  tampered.version = 6;
  auto foreign_id = crafted(a, 7);
  foreign_id.node_id = other.node_id();  // claims another node's id under a's key
  EXPECT_TRUE(foreign_id.sign(a).has_value());
  auto as_other_sender = crafted(other, 8);
  auto own = crafted(a, 9, 1);
  own.node_id = n->node_id();

  struct Case {
    const char* what;
    Bytes event;
    std::uint64_t sender;
    InboundVerdict verdict;
  };
  const std::vector<Case> cases = {
      {"not JSON", Bytes{'{', 'x'}, sender, InboundVerdict::kUndecodable},
      {"text after the value", with_trailing(" x"), sender, InboundVerdict::kUndecodable},
      {"65 groups", groups(65), sender, InboundVerdict::kOversizedAllowList},
      {"direct from someone else", wire(crafted(a, 2)), other.node_id(), InboundVerdict::kImpostor},
      {"own id, relayed", wire(own), sender, InboundVerdict::kOwnEcho},
      {"unsigned", wire(crafted(a, 3, 0, {"x"}, false)), sender, InboundVerdict::kUnsigned},
      {"signature broken", wire(tampered), sender, InboundVerdict::kBadSignature},
      {"node id not derived from the key", wire(foreign_id), other.node_id(), InboundVerdict::kIdMismatch},
      {"64 groups", groups(64), sender, InboundVerdict::kAccepted},
      {"trailing white space", with_trailing(" \n\t"), sender, InboundVerdict::kAccepted},
      {"the same again", with_trailing(" \n\t"), sender, InboundVerdict::kDuplicate},
  };
  for (const auto& c : cases) {
    const bool before = folded(*n, c.sender == sender ? a.node_id() : other.node_id());
    EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), c.event, c.sender), c.verdict) << c.what;
    if (c.verdict != InboundVerdict::kAccepted) {
      EXPECT_EQ(folded(*n, c.sender == sender ? a.node_id() : other.node_id()), before) << c.what;
    }
  }
  EXPECT_FALSE(folded(*n, other.node_id()));
  // The first signed direct announcement bound a's node id to its key.
  EXPECT_TRUE(node_access::peers(*n).peer_entity_ids()->contains(a.node_id()));

  // A node id bound to another key: dropped before it is recorded or folded.
  node_access::peers(*n).peer_entity_ids()->write(other.node_id(), [&](auto& m) { m[other.node_id()] = a.entity_id(); });
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(as_other_sender), other.node_id()),
            InboundVerdict::kIdentityConflict);
  EXPECT_FALSE(folded(*n, other.node_id()));
  EXPECT_FALSE(node_access::announce(*n).announce_seen()->contains(announce::AnnounceKey{other.node_id(), 8, true}));
}

TEST_F(AnnounceInbound, ALineOfThreeNodesCarriesTheAnnouncementAndTheOriginDropsItsEcho) {
  auto a = make(inbound_config());
  auto b = make(inbound_config());
  auto c = make(inbound_config());
  ASSERT_TRUE(rt::block_on(runtime, a->announce_from_baseline(300s)).has_value());
  const Bytes original = node_access::announce(*a).current_emission()->announcement.to_bytes();

  // b's peers a and c; c's peer b.
  testing::PeerLink b_to_a(runtime, *b, a->node_id(), 1);
  testing::PeerLink b_to_c(runtime, *b, c->node_id(), 11);
  testing::PeerLink c_to_b(runtime, *c, b->node_id(), 21);
  node_access::peers(*b).peer_addr_index()->write(c->node_id(), [&](auto& m) { m[c->node_id()] = b_to_c.address(); });
  node_access::peers(*c).peer_addr_index()->write(b->node_id(), [&](auto& m) { m[b->node_id()] = c_to_b.address(); });

  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*b), original, a->node_id()), InboundVerdict::kAccepted);
  EXPECT_TRUE(folded(*b, a->node_id()));
  EXPECT_TRUE(relayed(b_to_a, 100ms).empty());  // never back to the sender
  auto at_c = relayed(b_to_c);
  ASSERT_EQ(at_c.size(), 1u);
  EXPECT_EQ(at_c[0].hop_count, 1);
  EXPECT_TRUE(at_c[0].verify());
  // A direct peer keeps the route of its session; the announcement teaches none.
  EXPECT_EQ(node_access::transport(*b).routing_table()->lookup(a->node_id()), b_to_a.address());

  const Bytes hop1 = at_c[0].to_bytes();
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*c), hop1, b->node_id()), InboundVerdict::kAccepted);
  EXPECT_TRUE(folded(*c, a->node_id()));
  EXPECT_EQ(node_access::transport(*c).routing_table()->lookup(a->node_id()), c_to_b.address());
  EXPECT_TRUE(relayed(c_to_b, 100ms).empty());
  // The same version again, directly this time, is taken in once more; a third copy is not.
  testing::PeerLink c_to_a(runtime, *c, a->node_id(), 31);
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*c), original, a->node_id()), InboundVerdict::kAccepted);
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*c), hop1, b->node_id()), InboundVerdict::kDuplicate);

  // The origin drops its own announcement coming back, and relays nothing.
  testing::PeerLink a_to_b(runtime, *a, b->node_id(), 41);
  testing::PeerLink a_to_c(runtime, *a, c->node_id(), 51);
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*a), hop1, b->node_id()), InboundVerdict::kOwnEcho);
  EXPECT_TRUE(relayed(a_to_c, 100ms).empty());
}

TEST_F(AnnounceInbound, TheHopLimitStopsTheRelayButNotTheFold) {
  auto n = make(inbound_config());
  const auto origin = EntityKeypair::generate();
  testing::PeerLink from(runtime, *n, 0xF0, 1);
  testing::PeerLink onward(runtime, *n, 0xF1, 11);
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(crafted(origin, 1, 14)), from.id()), InboundVerdict::kAccepted);
  auto got = relayed(onward);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hop_count, 15);
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(crafted(origin, 2, 15)), from.id()), InboundVerdict::kAccepted);
  EXPECT_TRUE(relayed(onward, 100ms).empty());
  EXPECT_EQ(fold_of(*n, origin.node_id()).has_value(), true);
}

// A suppressed address is skipped while every other peer but the sender is served.
TEST_F(AnnounceInbound, TheRelaySkipsSuppressedAddressesAndTheSender) {
  auto n = make(inbound_config());
  const auto origin = EntityKeypair::generate();
  testing::PeerLink from(runtime, *n, 0xE0, 1);
  testing::PeerLink kept(runtime, *n, 0xE1, 11);
  testing::PeerLink muted(runtime, *n, 0xE2, 21);
  node_access::peers(*n).suppressed_addresses()->write(muted.address(), [&](auto& m) { m[muted.address()] = true; });
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(crafted(origin, 1, 2)), from.id()), InboundVerdict::kAccepted);
  auto got = relayed(kept);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hop_count, 3);
  EXPECT_TRUE(relayed(muted, 100ms).empty());
  EXPECT_TRUE(relayed(from, 50ms).empty());
}

// Mended: the learned route's metric was the unsigned hop count + 2, so any peer could draw
// routes to itself with a lowered count, or stop a spread by sending a count of 15 first.
TEST_F(AnnounceInbound, RoutesAndRelaysDoNotFollowTheUnsignedHopCount) {
  auto n = make(inbound_config());
  const auto origin = EntityKeypair::generate();
  testing::PeerLink x(runtime, *n, 0xA1, 1);
  testing::PeerLink y(runtime, *n, 0xA2, 11);
  testing::PeerLink z(runtime, *n, 0xA3, 21);
  for (auto* l : {&x, &y, &z}) {
    node_access::peers(*n).peer_addr_index()->write(l->id(), [&](auto& m) { m[l->id()] = l->address(); });
  }
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(crafted(origin, 1, 9)), x.id()), InboundVerdict::kAccepted);
  EXPECT_EQ(node_access::transport(*n).routing_table()->lookup(origin.node_id()), x.address());
  // A claim of fewer hops through y does not move the route.
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(crafted(origin, 2, 1)), y.id()), InboundVerdict::kAccepted);
  EXPECT_EQ(node_access::transport(*n).routing_table()->lookup(origin.node_id()), x.address());
  (void)relayed(x, 50ms), (void)relayed(y, 50ms), (void)relayed(z, 50ms);

  // A copy that came first with the hop limit does not stop a genuine copy with fewer hops.
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(crafted(origin, 3, 15)), x.id()), InboundVerdict::kAccepted);
  EXPECT_TRUE(relayed(z, 100ms).empty());
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(crafted(origin, 3, 2)), y.id()), InboundVerdict::kRelayedAgain);
  auto got = relayed(z);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].hop_count, 3);
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(crafted(origin, 3, 2)), x.id()), InboundVerdict::kDuplicate);
}

// Mended: with unsigned announcements accepted, a peer could put a victim's public entity id
// on capabilities of its own and have them relayed and routed under the victim's node id.
TEST_F(AnnounceInbound, UnsignedAnnouncementsAreFoldedButNeverRelayedRoutedOrBound) {
  auto n = make(inbound_config(false));
  const auto victim = EntityKeypair::generate();
  testing::PeerLink attacker(runtime, *n, 0xB1, 1);
  testing::PeerLink bystander(runtime, *n, 0xB2, 11);
  node_access::peers(*n).peer_addr_index()->write(attacker.id(), [&](auto& m) { m[attacker.id()] = attacker.address(); });

  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(crafted(victim, 1, 1, {"evil"}, false)), attacker.id()),
            InboundVerdict::kAccepted);
  EXPECT_TRUE(folded(*n, victim.node_id()));
  EXPECT_FALSE(node_access::transport(*n).routing_table()->lookup(victim.node_id()));
  EXPECT_TRUE(relayed(bystander, 100ms).empty());

  testing::PeerLink direct(runtime, *n, victim.node_id(), 21);
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(crafted(victim, 2, 0, {"evil"}, false)), victim.node_id()),
            InboundVerdict::kAccepted);
  EXPECT_FALSE(node_access::peers(*n).peer_entity_ids()->contains(victim.node_id()));
  EXPECT_TRUE(relayed(bystander, 100ms).empty());
}

TEST_F(AnnounceInbound, HeatTagsNeedACausalTagOfTheirKeyLocallyWhileTheRelayCarriesThemAll) {
  auto n = make(inbound_config());
  const auto origin = EntityKeypair::generate();
  testing::PeerLink from(runtime, *n, origin.node_id(), 1);
  testing::PeerLink onward(runtime, *n, 0xC2, 11);
  auto ann = crafted(origin, 1, 0,
                     {"causal:00000000000000aa:5", "heat:00000000000000aa=0.75", "heat:00000000000000bb=0.50"});
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(ann), from.id()), InboundVerdict::kAccepted);
  auto local = fold_of(*n, origin.node_id());
  ASSERT_TRUE(local);
  auto texts = local->tag_texts();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"causal:00000000000000aa:5", "heat:00000000000000aa=0.75"}));
  auto got = relayed(onward);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].capabilities.tags.size(), 3u);

  capability::TagSet blobs;
  for (int i = 0; i < 300; ++i) blobs.insert(*capability::Tag::parse("heat:blob:" + std::to_string(i) + "=0.5"));
  blobs.insert(*capability::Tag::parse("software.os=linux"));
  announce::filter_unauthorized_heat_tags(blobs);
  EXPECT_EQ(blobs.size(), 257u);
}

TEST_F(AnnounceInbound, ANewBindingPublishesThePeersSessionForOrgRoutingOnce) {
  auto n = make(inbound_config());
  const auto a = EntityKeypair::generate();
  testing::PeerLink from(runtime, *n, a.node_id(), 1);
  auto& routing = *node_access::discovery(*n).session_routing();
  const auto before = routing.generation();
  EXPECT_EQ(routing.projection()->lookup(a.entity_id()).tag, discovery::NodeDirectEligibility::Tag::kNone);

  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(crafted(a, 1)), a.node_id()), InboundVerdict::kAccepted);
  EXPECT_EQ(routing.generation(), before + 1);
  EXPECT_EQ(routing.projection()->lookup(a.entity_id()),
            (discovery::NodeDirectEligibility{discovery::NodeDirectEligibility::Tag::kDirect, a.node_id(),
                                              from.node_side->session_id()}));
  // The same binding again publishes nothing.
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(crafted(a, 2)), a.node_id()), InboundVerdict::kAccepted);
  EXPECT_EQ(routing.generation(), before + 1);
}

TEST_F(AnnounceInbound, IntakePacketsAreHandledEventByEvent) {
  auto n = make(inbound_config());
  const auto a = EntityKeypair::generate();
  testing::PeerLink from(runtime, *n, a.node_id(), 1);
  from.deliver([&](const intake::IntakePacket& p) { announce::handle_capability_announcement(node_access::announce_uses(*n), p); },
               announce::kCapabilitySubprotocol, {Bytes{'x'}, wire(crafted(a, 1))});
  EXPECT_TRUE(folded(*n, a.node_id()));
}

// A copy goes to a peer only when it brings the version by fewer relays than the peer is known
// to hold it by: a peer that handed on a copy holds it one relay below that copy's count, a peer
// this node sent a copy holds it by that copy's count. Copies with fewer relays still spread.
TEST_F(AnnounceInbound, TheRelaySkipsPeersKnownToHoldTheVersionByAsFewRelays) {
  auto n = make(inbound_config());
  const auto origin = EntityKeypair::generate();
  testing::PeerLink p0(runtime, *n, 0xD1, 1), p1(runtime, *n, 0xD2, 11), p2(runtime, *n, 0xD3, 21),
      p3(runtime, *n, 0xD4, 31);
  std::array<testing::PeerLink*, 4> links{&p0, &p1, &p2, &p3};
  struct Step {
    int from;
    std::uint8_t hops;
    InboundVerdict verdict;
    std::array<int, 4> relayed;  // the count each peer is sent, -1 for nothing
  };
  const std::vector<Step> steps = {
      {0, 3, InboundVerdict::kAccepted, {-1, 4, 4, 4}},      // p0 holds it by 2
      {1, 2, InboundVerdict::kRelayedAgain, {-1, -1, 3, 3}},  // p1 by 1; p0 by 2 gains nothing from 3
      {2, 5, InboundVerdict::kDuplicate, {-1, -1, -1, -1}},
      {3, 1, InboundVerdict::kRelayedAgain, {-1, -1, 2, -1}},  // p3 by 0; p0 and p1 hold it by 2 and 1
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const auto& step = steps[i];
    EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*n), wire(crafted(origin, 1, step.hops)), links[step.from]->id()),
              step.verdict)
        << "step " << i;
    for (std::size_t l = 0; l < links.size(); ++l) {
      auto got = relayed(*links[l], step.relayed[l] < 0 ? 100ms : 200ms);
      if (step.relayed[l] < 0) {
        EXPECT_TRUE(got.empty()) << "step " << i << ", peer " << l;
      } else {
        ASSERT_EQ(got.size(), 1u) << "step " << i << ", peer " << l;
        EXPECT_EQ(got[0].hop_count, step.relayed[l]) << "step " << i << ", peer " << l;
      }
    }
  }
}

// A mesh of real nodes, each announcing once: every node folds every other, and a version
// crosses a link in the same direction again only with fewer relays (which the timing of a
// loaded machine may cause). Before, a node relayed a version again, with more relays, when it
// first saw a relayed copy after the direct one, and to peers that had handed it on already.
class Flood : public testing::IntakeTest {
 protected:
  static bool folded(MeshNode& n, std::uint64_t id) {
    return fold::capability_bridge::synthesize_capability_set_if_known(*node_access::announce(n).capability_fold(), id).has_value();
  }
};

TEST_F(Flood, AVersionCrossesALinkAgainOnlyWithFewerRelays) {
  struct Shape {
    const char* what;
    int nodes;
    std::vector<std::pair<int, int>> links;
  };
  const std::vector<Shape> shapes = {
      {"five nodes, all linked", 5, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 2}, {1, 3}, {1, 4}, {2, 3}, {2, 4}, {3, 4}}},
      {"a ring of six with its diameters", 6, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 0}, {0, 3}, {1, 4}, {2, 5}}},
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.what);
    std::vector<std::shared_ptr<MeshNode>> nodes;
    for (int i = 0; i < shape.nodes; ++i) nodes.push_back(make(inbound_config()));
    // (sender, receiver, origin, version) -> the relay counts of its copies, in order.
    std::mutex mutex;
    std::map<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t>, std::vector<int>> copies;
    for (auto& n : nodes) {
      auto& part = node_access::intake(*n);
      const intake::SubprotocolHandler standard = *part.handler(intake::SUBPROTOCOL_CAPABILITY_ANNOUNCEMENT);
      part.set_handler(intake::SUBPROTOCOL_CAPABILITY_ANNOUNCEMENT,
                       [&, standard, me = n->node_id()](const intake::DispatchCtx& ctx, const intake::SessionPayload& p) {
                         for (const auto& f : transport::EventFrame::read_events(p.plaintext, p.packet.header.event_count)) {
                           if (auto a = CapabilityAnnouncement::from_bytes(f.view())) {
                             std::lock_guard lock(mutex);
                             copies[{p.sender, me, a->node_id, a->version}].push_back(a->hop_count);
                           }
                         }
                         standard(ctx, p);
                       });
    }
    for (const auto& [a, b] : shape.links) pair(*nodes[a], *nodes[b]);
    for (auto& n : nodes) ASSERT_EQ(start(*n), StartOutcome::kStarted);
    for (auto& n : nodes) {
      auto sent = rt::block_on(runtime, n->announce_capabilities(capability::CapabilitySet{}.add_tag("flood")));
      ASSERT_TRUE(sent.has_value());
    }
    EXPECT_TRUE(testing::eventually([&] {
      for (auto& at : nodes) {
        for (auto& of : nodes) {
          if (at != of && !folded(*at, of->node_id())) return false;
        }
      }
      return true;
    }, 5000ms));
    std::this_thread::sleep_for(300ms);  // the last relays
    {
      std::lock_guard lock(mutex);
      for (const auto& [key, hops] : copies) {
        for (std::size_t i = 1; i < hops.size(); ++i) {
          EXPECT_LT(hops[i], hops[i - 1]) << "from " << std::get<0>(key) << " to " << std::get<1>(key) << ", origin "
                                          << std::get<2>(key) << ", copy " << i;
        }
      }
    }
    for (auto& n : nodes) shutdown(*n);
  }
}

}  // namespace
}  // namespace vyx::mesh::node
