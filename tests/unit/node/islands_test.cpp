// Islands and reservations between nodes on loopback: signed records and reservations applied
// locally and sent as fold broadcasts over real sealed packets.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/clock.h"
#include "core/rt/block_on.h"
#include "mesh/capability/capability_set.h"
#include "mesh/fold/gang.h"
#include "mesh/fold/island.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/islands/islands.h"
#include "support/node_access.h"
#include "unit/node/node_fixture.h"
#include "unit/node/node_link.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using islands::ReservationOutcome;

constexpr std::uint64_t kFar = std::numeric_limits<std::uint64_t>::max();

class Islands : public testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> node(identity::EntityKeypair id = identity::EntityKeypair::generate()) {
    auto n = create(testing::loopback_config(), std::move(id));
    EXPECT_TRUE(n.has_value());
    nodes.push_back(*n);
    return *n;
  }
  // Started, and in its own capability fold, so that matching sees its islands.
  void up(MeshNode& n) {
    EXPECT_EQ(start(n), StartOutcome::kStarted);
    auto r = rt::block_on(runtime, n.announce_capabilities(capability::CapabilitySet{}.add_tag("gpu")));
    (void)r;
  }
  std::vector<std::shared_ptr<MeshNode>> full_mesh(std::size_t count) {
    std::vector<std::shared_ptr<MeshNode>> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(node());
    for (std::size_t i = 0; i < count; ++i) {
      for (std::size_t j = i + 1; j < count; ++j) testing::link_nodes(*out[i], *out[j]);
    }
    for (auto& n : out) up(*n);
    return out;
  }
  template <class T>
  T run(rt::awaitable<T> a) {
    return rt::block_on(runtime, std::move(a));
  }
  ReservationOutcome reserve(MeshNode& n, std::uint64_t island, std::uint64_t until = kFar) {
    auto r = run(n.reserve_island(island, until));
    EXPECT_TRUE(r.has_value());
    return r ? *r : ReservationOutcome::kLost;
  }
  ReservationOutcome release(MeshNode& n, std::uint64_t island) {
    auto r = run(n.release_island(island));
    EXPECT_TRUE(r.has_value());
    return r ? *r : ReservationOutcome::kLost;
  }
  static std::optional<fold::IslandRecord> record_in(MeshNode& n, std::uint64_t id) {
    return node_access::announce(n).island_fold()->read([&](const auto& s) -> std::optional<fold::IslandRecord> {
      auto it = s.entries.find(id);
      if (it == s.entries.end()) return std::nullopt;
      return it->second.payload;
    });
  }
  static std::optional<fold::FoldEntry<fold::ReservationAnnouncement>> reservation_in(MeshNode& n, std::uint64_t id) {
    return node_access::announce(n).reservation_fold()->read(
        [&](const auto& s) -> std::optional<fold::FoldEntry<fold::ReservationAnnouncement>> {
          auto it = s.entries.find(id);
          if (it == s.entries.end()) return std::nullopt;
          return it->second;
        });
  }
  void TearDown() override {
    for (auto& n : nodes) shutdown(*n);
  }

  std::vector<std::shared_ptr<MeshNode>> nodes;
};

fold::IslandRecord island(std::uint64_t id, float load, std::uint64_t host = 0) {
  return fold::IslandRecord{id, {0, 1}, host, {"model:ab"}, load, 900};
}

TEST_F(Islands, RecordsReachDirectPeersOnlyWithTheirOwnHost) {
  // a - b - c: what a publishes reaches b, which passes nothing on.
  auto a = node(), b = node(), c = node();
  testing::link_nodes(*a, *b);
  testing::link_nodes(*b, *c);
  for (auto* n : {a.get(), b.get(), c.get()}) up(*n);

  auto sent = run(a->publish_island_topology(island(7, 0.25F, /*host=*/12345)));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(*sent, 1u);
  ASSERT_TRUE(record_in(*a, 7));
  EXPECT_EQ(record_in(*a, 7)->host, a->node_id()) << "the caller's host is replaced";
  ASSERT_TRUE(testing::eventually([&] { return record_in(*b, 7).has_value(); }));
  EXPECT_EQ(*record_in(*b, 7), *record_in(*a, 7));

  // Again: the next generation replaces b's entry.
  ASSERT_TRUE(run(a->publish_island_topology(island(7, 0.75F))).has_value());
  ASSERT_TRUE(testing::eventually([&] { return record_in(*b, 7)->load == 0.75F; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(record_in(*c, 7)) << "never relayed";

  // A load every fold would refuse is not signed, applied or sent.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto refused = run(a->publish_island_topology(island(7, bad)));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(to_adapter_error(refused.error()).code, bus::AdapterErrc::kConnection);
    EXPECT_EQ(message(refused.error()), "island: load must be finite");
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(record_in(*b, 7)->load, 0.75F);
  EXPECT_EQ(node_access::announce(*b).island_fold()->counters().rejected.load(), 0u) << "nothing refused reached b";

  // Alone, a node still sees its own island at once.
  auto d = node();
  up(*d);
  auto alone = run(d->publish_island_topology(island(8, 0.5F)));
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(*alone, 0u);
  EXPECT_EQ(d->match_islands(fold::MatchCriteria{}), std::vector<std::uint64_t>{8});
}

// A record the node's own fold keeps out goes nowhere and fails; one kept under the node's
// own newer record is no refusal and goes out as before.
TEST_F(Islands, ARecordTheOwnFoldRefusesIsNotSent) {
  auto ns = full_mesh(2);
  MeshNode& a = *ns[0];
  MeshNode& b = *ns[1];
  ASSERT_TRUE(run(b.publish_island_topology(island(7, 0.5F))).has_value());
  ASSERT_TRUE(testing::eventually([&] { return record_in(a, 7).has_value(); }));
  const auto rejected_at_b = node_access::announce(b).island_fold()->counters().rejected.load();
  auto refused = run(a.publish_island_topology(island(7, 0.25F)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(to_adapter_error(refused.error()).code, bus::AdapterErrc::kFatal);
  EXPECT_EQ(message(refused.error()), "gang: island 7 is held by another host");
  EXPECT_TRUE(islands::is_refusal(refused.error()));
  EXPECT_EQ(record_in(a, 7)->host, b.node_id());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(node_access::announce(b).island_fold()->counters().rejected.load(), rejected_at_b) << "nothing was sent";

  // a's fold holds a's record 8 under a generation above the one a publishes next.
  fold::SignedAnnouncement<fold::IslandRecord> newer;
  newer.header.kind_id = fold::kIslandKind;
  newer.header.node_id = a.node_id();
  newer.header.generation = kFar - 1;
  newer.header.issued_at_us = core::unix_us();
  newer.payload = island(8, 0.75F, a.node_id());
  newer.sign(*a.keys().identity);
  ASSERT_TRUE(node_access::announce(a).island_fold()->apply(newer).has_value());
  auto kept = run(a.publish_island_topology(island(8, 0.25F)));
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(*kept, 1u);
  EXPECT_EQ(record_in(a, 8)->load, 0.75F);
}

TEST_F(Islands, ReserveReleaseAndTakeover) {
  auto ns = full_mesh(2);
  MeshNode& a = *ns[0];
  MeshNode& b = *ns[1];
  auto holder_everywhere = [&](std::optional<std::uint64_t> h) {
    return testing::eventually([&] { return a.island_holder(3) == h && b.island_holder(3) == h; });
  };

  EXPECT_EQ(release(a, 3), ReservationOutcome::kLost) << "nobody holds it";
  const auto t = std::chrono::steady_clock::now();
  EXPECT_EQ(reserve(a, 3), ReservationOutcome::kWon);
  EXPECT_GE(std::chrono::steady_clock::now() - t, fold::kReservationSettleWindow) << "won only once settled";
  EXPECT_TRUE(holder_everywhere(a.node_id()));

  const auto sent_before = node_access::announce(a).reservation_fold()->counters().rejected.load();
  EXPECT_EQ(reserve(b, 3), ReservationOutcome::kLost);
  EXPECT_EQ(release(b, 3), ReservationOutcome::kLost);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(node_access::announce(a).reservation_fold()->counters().rejected.load(), sent_before) << "a lost claim is not sent";

  // Renewing a standing claim answers at once and extends it everywhere.
  const std::uint64_t later = core::unix_us() + 3'600'000'000ULL;
  const auto renew = std::chrono::steady_clock::now();
  EXPECT_EQ(reserve(a, 3, later), ReservationOutcome::kWon);
  EXPECT_LT(std::chrono::steady_clock::now() - renew, fold::kReservationSettleWindow);
  EXPECT_TRUE(testing::eventually([&] { return reservation_in(b, 3)->payload.state.until_unix_us == later; }));

  EXPECT_EQ(release(a, 3), ReservationOutcome::kWon);
  EXPECT_TRUE(holder_everywhere(std::nullopt));

  // A reservation that runs out is taken over by the next claim issued after its end.
  const std::uint64_t ends = core::unix_us() + 1'500'000;
  EXPECT_EQ(reserve(a, 3, ends), ReservationOutcome::kWon);
  EXPECT_EQ(reserve(b, 3), ReservationOutcome::kLost);
  while (core::unix_us() <= ends) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(reserve(b, 3), ReservationOutcome::kWon);
  EXPECT_TRUE(holder_everywhere(b.node_id()));
}

TEST_F(Islands, ClaimSkipsHeldIslandsAndReturnsNoneWithoutMatches) {
  auto ns = full_mesh(2);
  MeshNode& a = *ns[0];
  MeshNode& b = *ns[1];
  ASSERT_TRUE(run(a.publish_island_topology(island(1, 0.1F))).has_value());
  ASSERT_TRUE(run(a.publish_island_topology(island(2, 0.2F))).has_value());
  ASSERT_TRUE(testing::eventually([&] { return b.match_islands({}).size() == 2; }));

  fold::MatchCriteria none;
  none.tags_all = {"tpu"};
  auto nothing = run(b.claim_island(none, kFar));
  ASSERT_TRUE(nothing.has_value());
  EXPECT_EQ(*nothing, std::nullopt);

  EXPECT_EQ(reserve(a, 1), ReservationOutcome::kWon);
  ASSERT_TRUE(testing::eventually([&] { return b.island_holder(1) == a.node_id(); }));
  auto claimed = run(b.claim_island({}, kFar));
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(*claimed, 2u) << "the least loaded island is held by a";
  EXPECT_EQ(a.island_holder(2), b.node_id());
}

// Claims of the same free island at the same moment from two nodes: exactly one is told won,
// and every node of the mesh names that one as the holder once both calls have answered.
TEST_F(Islands, RacingClaimsEndWithOneHolderOnEveryNode) {
  auto ns = full_mesh(3);
  for (std::uint64_t round = 0; round < 12; ++round) {
    const std::uint64_t id = 100 + round;
    MeshNode& x = *ns[round % 3];
    MeshNode& y = *ns[(round + 1) % 3];
    auto both = [&]() -> rt::awaitable<std::pair<ReservationOutcome, ReservationOutcome>> {
      auto group = rt::TaskGroup(*rt::Runtime::current());
      auto hx = group.spawn(x.reserve_island(id, kFar));
      auto hy = group.spawn(y.reserve_island(id, kFar));
      auto rx = co_await hx.wait();
      auto ry = co_await hy.wait();
      co_return std::pair{rx.value_or(ReservationOutcome::kLost), ry.value_or(ReservationOutcome::kLost)};
    };
    const auto [ox, oy] = run(both());
    ASSERT_NE(ox == ReservationOutcome::kWon, oy == ReservationOutcome::kWon) << "round " << round;
    const std::uint64_t winner = ox == ReservationOutcome::kWon ? x.node_id() : y.node_id();
    for (auto& n : ns) EXPECT_EQ(n->island_holder(id), winner) << "round " << round;
  }
}

// A node restarted with its identity goes on with generations above those its peers hold, so
// its first reservation and record after the restart are taken at once.
TEST_F(Islands, ARestartedNodeIsHeardAtOnce) {
  const auto identity = identity::EntityKeypair::generate();
  auto a = node(identity);
  auto b = node();
  testing::link_nodes(*a, *b);
  up(*a);
  up(*b);
  ASSERT_EQ(reserve(*a, 9, kFar - 1), ReservationOutcome::kWon);
  ASSERT_TRUE(run(a->publish_island_topology(island(9, 0.5F))).has_value());
  ASSERT_TRUE(testing::eventually([&] { return b->island_holder(9) && record_in(*b, 9); }));

  // The restart: the node goes away mid-reservation and comes back under the same id.
  shutdown(*a);
  std::erase(nodes, a);
  a.reset();
  auto again = node(identity);
  testing::link_nodes(*again, *b);
  up(*again);
  ASSERT_EQ(reserve(*again, 9, 77), ReservationOutcome::kWon);
  EXPECT_TRUE(testing::eventually([&] { return reservation_in(*b, 9)->payload.state.until_unix_us == 77; }));
  ASSERT_TRUE(run(again->publish_island_topology(island(9, 0.125F))).has_value());
  EXPECT_TRUE(testing::eventually([&] { return record_in(*b, 9)->load == 0.125F; }));
}

// The 30-s hold of every fold: a reservation nobody renews leaves all of them after 30 s,
// however far its reserved-until time lies; one renewed every 10 s is still held after 90 s.
using IslandLease = Islands;

TEST_F(IslandLease, OnlyRenewalKeepsAReservation) {
  auto ns = full_mesh(3);
  MeshNode& a = *ns[0];
  MeshNode& b = *ns[1];
  ASSERT_EQ(reserve(a, 1), ReservationOutcome::kWon);
  ASSERT_EQ(reserve(b, 2), ReservationOutcome::kWon);
  const auto start = std::chrono::steady_clock::now();
  auto held_everywhere = [&](std::uint64_t id, std::optional<std::uint64_t> holder) {
    for (auto& n : ns) {
      if (n->island_holder(id) != holder) return false;
    }
    return true;
  };
  for (int tick = 1; tick <= 9; ++tick) {
    std::this_thread::sleep_until(start + tick * 10s);
    ASSERT_EQ(reserve(b, 2), ReservationOutcome::kWon) << tick;
    if (tick == 3) {
      // 30 s after the last apply, plus a sweep period.
      EXPECT_TRUE(testing::eventually([&] { return held_everywhere(1, std::nullopt); }, 2s));
      EXPECT_EQ(release(a, 1), ReservationOutcome::kLost) << "no holder is recorded any more";
    }
  }
  EXPECT_TRUE(held_everywhere(2, b.node_id())) << "renewed every 10 s";
  EXPECT_EQ(reserve(*ns[2], 1), ReservationOutcome::kWon) << "a lapsed entry is free for anyone";
}

}  // namespace
}  // namespace vyx::mesh::node
