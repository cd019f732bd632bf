/*
 * Tests the proximity graph and the feed that passes pingwaves from authenticated peers into it. A
 * wave is encoded, admitted by the feed under the peer's session address, and then recorded by the
 * graph as nodes and edges or turned away. The result kind says whether it is to be forwarded.
 * Every time is an offset from one fixed start, so ageing and expiry are tested without waiting.
 */
#include <gtest/gtest.h>

#include <map>

#include "mesh/fold/proximity.h"
#include "support.h"

namespace {

using namespace vyx;
using namespace vyx::mesh::fold;
using Kind = PingwaveAdmission::Kind;

const MonoTime start = std::chrono::steady_clock::now();
constexpr std::uint64_t kWall = 1'000'000'000;

// The two clocks are independent: moving the monotonic one leaves the wall time at kWall unless a
// test passes another value.
ProximityClock clock_at(std::chrono::milliseconds after, std::uint64_t unix_us = kWall) {
  return {start + after, unix_us};
}

struct Sessions final : AuthenticatedSessions {
  std::map<std::uint64_t, PeerAddress> peers;
  std::optional<PeerAddress> session_address(std::uint64_t node) const override {
    auto it = peers.find(node);
    return it == peers.end() ? std::nullopt : std::optional(it->second);
  }
};

struct Graph {
  std::shared_ptr<ProximityGraph> graph;
  std::shared_ptr<Sessions> sessions = std::make_shared<Sessions>();
  // Has to stay below graph and sessions: members are initialized in declaration order, and the
  // feed is built from both.
  ProximityFeed feed;
  explicit Graph(ProximityConfig config = {})
      : graph(std::make_shared<ProximityGraph>(proximity_id(1), config)), feed(graph, sessions) {
    sessions->peers[2] = PeerAddress::v4({10, 0, 0, 2}, 2000);
    sessions->peers[3] = PeerAddress::v4({10, 0, 0, 3}, 3000);
  }
  PingwaveAdmission admit(std::uint64_t peer, Pingwave pw, ProximityClock at = clock_at({})) {
    // Going through the encoded form makes each admission test cover decoding as well.
    const auto bytes = pw.encode();
    return feed.admit_from_session(peer, bytes, at);
  }
};

// With the default timestamp, a wave admitted at kWall is 500 microseconds old, which is the
// latency the tests expect.
Pingwave wave(std::uint64_t origin, std::uint64_t sequence, std::uint8_t ttl = 3,
              std::uint8_t hops = 0, std::uint64_t ts = kWall - 500) {
  Pingwave p;
  p.origin = proximity_id(origin);
  p.sequence = sequence;
  p.ttl = ttl;
  p.hop_count = hops;
  p.timestamp_us = ts;
  return p;
}

TEST(Proximity, CreatedPingwaves) {
  ProximityGraph g(proximity_id(1), {});
  auto first = g.create_pingwave(5);
  EXPECT_EQ(first.sequence, 1u);
  EXPECT_EQ(first.ttl, 3);
  EXPECT_EQ(first.capability_hash, 0u);
  EXPECT_EQ(first.capability_version, 0u);
  EXPECT_EQ(first.primary, PrimaryCapabilities{});
  EXPECT_EQ(g.create_pingwave().sequence, 2u);
  capability::HardwareCapabilities hw;
  hw.memory_gb = 129;
  g.set_local_capabilities(capability::CapabilitySet{}.with_hardware(hw));
  // Setting an identical set again still raises the version, which reaches 2 below.
  g.set_local_capabilities(capability::CapabilitySet{}.with_hardware(hw));
  auto third = g.create_pingwave();
  EXPECT_EQ(third.capability_version, 2u);
  EXPECT_EQ(third.primary.memory_class, 7);
  EXPECT_EQ(Pingwave::decode(third.encode()), third);
  // The upper bounds belong to the lower class: 4 GB is still class 1 and 5 GB is class 2, 128 GB
  // is class 6 and 129 GB is class 7.
  for (auto [gb, cls] : std::initializer_list<std::pair<std::uint32_t, int>>{
           {1, 0}, {2, 1}, {4, 1}, {5, 2}, {128, 6}, {129, 7}}) {
    hw.memory_gb = gb;
    EXPECT_EQ(PrimaryCapabilities::from_capability_set(capability::CapabilitySet{}.with_hardware(hw)).memory_class, cls) << gb;
  }
}

TEST(Proximity, AdmissionOnlyThroughSessions) {
  Graph g;
  EXPECT_EQ(g.admit(9, wave(5, 1)).kind, Kind::Dropped);  // no session with 9
  EXPECT_FALSE(g.graph->get_node(proximity_id(5)).has_value());
  Bytes short_payload(71, 0);
  EXPECT_EQ(g.feed.admit_from_session(2, short_payload).kind, Kind::Dropped);
  // The encoded bytes are altered directly to produce waves that the feed must refuse on arrival.
  auto bad_kind = wave(5, 1).encode();
  bad_kind[63] = 4;
  EXPECT_EQ(g.feed.admit_from_session(2, bad_kind).kind, Kind::Dropped);
  auto far = wave(5, 1).encode();
  far[41] = 16;
  EXPECT_EQ(g.feed.admit_from_session(2, far).kind, Kind::Dropped);

  auto r = g.admit(2, wave(5, 1));
  ASSERT_EQ(r.kind, Kind::Forward);
  EXPECT_EQ(r.forward.ttl, 2);
  EXPECT_EQ(r.forward.hop_count, 1);
  auto node = g.graph->get_node(proximity_id(5));
  ASSERT_TRUE(node.has_value());
  EXPECT_EQ(node->hops, 1);
  EXPECT_EQ(node->via_addr, g.sessions->peers[2]);  // the session's address, not a datagram's
  EXPECT_EQ(node->latency_us, 500u);
  // One relayed wave yields two edges, from the local node to the relaying peer and from that peer
  // to the origin.
  EXPECT_TRUE(g.graph->get_edge(proximity_id(1), proximity_id(2)).has_value());
  EXPECT_EQ(g.graph->get_edge(proximity_id(2), proximity_id(5))->latency_us, 500u);

  EXPECT_EQ(g.admit(2, wave(5, 1)).kind, Kind::Ignored);
  EXPECT_EQ(g.admit(2, wave(1, 9)).kind, Kind::Ignored);  // our own
  // The new sequence number keeps this from being a duplicate; with a ttl of 0 it is taken in but
  // not passed on.
  EXPECT_EQ(g.admit(3, wave(5, 2, 0, 0)).kind, Kind::Absorbed);
  const auto s = g.graph->stats();
  // Counts the forwarded wave, its duplicate, our own and the absorbed one. The dropped counter
  // below is not the number of Dropped results, of which the feed returned four.
  EXPECT_EQ(s.pingwaves_received, 4u);  // refused at the feed: never reached the graph
  EXPECT_EQ(s.pingwaves_dropped, 1u);
  EXPECT_EQ(s.nodes_discovered, 1u);
}

TEST(Proximity, BestPathAndCapabilityVersion) {
  Graph g;
  auto base = wave(5, 1, 3, 2);
  base.capability_version = 3;
  base.capability_hash = 77;
  g.admit(2, base);
  auto longer = wave(5, 2, 3, 4);
  longer.capability_version = 3;
  longer.capability_hash = 99;
  g.admit(3, longer);
  auto n = g.graph->get_node(proximity_id(5));
  // The first wave arrived with 2 hops and is stored as 3. The second would be 5, so the path
  // through peer 2 stays while the sequence still advances. Its hash of 99 is ignored because the
  // capability version did not rise.
  EXPECT_EQ(n->hops, 3);
  EXPECT_EQ(n->via_addr, g.sessions->peers[2]);
  EXPECT_EQ(n->capability_hash, 77u);
  EXPECT_EQ(n->last_sequence, 2u);
  g.admit(3, wave(5, 3, 3, 2));  // equally short: replaces the path
  EXPECT_EQ(g.graph->get_node(proximity_id(5))->via_addr, g.sessions->peers[3]);
  auto wide = wave(6, 1, 0, 255);
  // hop counts of 16 or more never arrive; the graph still saturates what it is given
  EXPECT_EQ(Pingwave::decode(wide.encode()), std::nullopt);
}

TEST(Proximity, EdgesAverageAndRefreshOncePerSecond) {
  ProximityGraph g(proximity_id(1), {});
  const NodeId32 a = proximity_id(2), b = proximity_id(3);
  g.insert_or_update_edge(a, b, 800, start);
  g.insert_or_update_edge(a, b, 1600, start + 1ms);
  // A new sample weighs one eighth: (7 * 800 + 1600) / 8 = 900.
  EXPECT_EQ(g.get_edge(a, b)->latency_us, 900u);
  // A latency of 0 leaves the average alone but still refreshes the edge.
  g.insert_or_update_edge(a, b, 0, start + 2ms);
  EXPECT_EQ(g.get_edge(a, b)->latency_us, 900u);
  EXPECT_EQ(g.get_edge(a, b)->last_updated, start + 2ms);

  Graph fed;
  fed.admit(2, wave(5, 1), clock_at(0ms));
  const auto first = fed.graph->get_edge(proximity_id(1), proximity_id(2))->last_updated;
  fed.admit(2, wave(5, 2), clock_at(500ms));
  EXPECT_EQ(fed.graph->get_edge(proximity_id(1), proximity_id(2))->last_updated, first);
  // The peer is also the origin here, so the edge from the local node is refreshed, a full second
  // having passed, and no edge from node 2 to itself may appear.
  fed.admit(2, wave(2, 3), clock_at(1000ms));  // relayed by its own origin
  EXPECT_GT(fed.graph->get_edge(proximity_id(1), proximity_id(2))->last_updated, first);
  EXPECT_FALSE(fed.graph->get_edge(proximity_id(2), proximity_id(2)).has_value());
}

TEST(Proximity, TableLimits) {
  ProximityConfig config;
  config.max_seen = 8;  // new origins stop at 6, known ones at 8
  config.max_nodes = 3;
  Graph g(config);
  // Six sequence numbers of one origin make six seen pairs, which is where new origins stop. Two
  // more from the known origin reach 8, and then it is refused too.
  for (std::uint64_t i = 0; i < 6; ++i) EXPECT_EQ(g.admit(2, wave(10, 100 + i)).kind, Kind::Forward);
  EXPECT_EQ(g.admit(2, wave(11, 1)).kind, Kind::Dropped);   // new origin, 6 pairs seen
  EXPECT_EQ(g.admit(2, wave(10, 200)).kind, Kind::Forward);  // known origin
  EXPECT_EQ(g.admit(2, wave(10, 201)).kind, Kind::Forward);
  EXPECT_EQ(g.admit(2, wave(10, 202)).kind, Kind::Dropped);  // 8 seen: everyone

  ProximityConfig small;
  small.max_nodes = 1;
  Graph full(small);
  EXPECT_EQ(full.admit(2, wave(10, 1)).kind, Kind::Forward);
  EXPECT_EQ(full.admit(2, wave(11, 1)).kind, Kind::Dropped);
  // The pair is recorded before the node limit is checked, so a refusal there still uses up room
  // in the seen table.
  EXPECT_EQ(full.graph->seen_count(), 2u);  // the refused pair stays recorded
}

TEST(Proximity, PathsAndExpiry) {
  Graph g;
  // Relaying a wave does not make the peer a node, as the single discovered node in
  // AdmissionOnlyThroughSessions shows. This call accounts for the second node swept below.
  g.feed.session_established(2, clock_at(0ms));
  g.admit(2, wave(5, 1), clock_at(0ms));
  auto path = g.graph->bfs_path_to(proximity_id(5), {}, start);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, (std::vector<NodeId32>{proximity_id(1), proximity_id(2), proximity_id(5)}));
  EXPECT_EQ(g.graph->bfs_path_to(proximity_id(1), {}, start)->size(), 1u);
  EXPECT_FALSE(g.graph->bfs_path_to(proximity_id(9), {}, start));
  // Excluding the edge from 2 to 5 removes the only route.
  EXPECT_FALSE(g.graph->bfs_path_to(proximity_id(5), std::pair{proximity_id(2), proximity_id(5)}, start));
  // Edges nobody refreshes stop steering paths and are swept.
  EXPECT_FALSE(g.graph->bfs_path_to(proximity_id(5), {}, start + 30s));
  const auto swept = g.graph->sweep(start + 31s);
  EXPECT_EQ(swept.edges, 2u);
  EXPECT_EQ(swept.nodes, 2u);
  EXPECT_EQ(g.graph->edge_count(), 0u);
  EXPECT_EQ(g.graph->node_count(), 0u);
  EXPECT_EQ(g.graph->stats().nodes_expired, 2u);
}

}  // namespace
