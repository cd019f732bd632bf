/*
 * Checks how islands are matched to a request across two folds: the capability fold decides which
 * hosts qualify by tag, and the island fold supplies those hosts' islands, which are then filtered
 * by record limits and ordered by a selection policy. Entries are applied at explicit times, so
 * expiry is tested without waiting. Filtering, ordering and index upkeep are tested apart, the
 * ordering partly on hand-built records with no fold.
 */
#include <gtest/gtest.h>

#include "mesh/fold/gang.h"
#include "support.h"

namespace {

using namespace vyx;
using namespace vyx::mesh::fold;
using test::at;

const MonoTime t0 = std::chrono::steady_clock::now();

// Both helpers apply generation 1, so a second call for the same node or island would be rejected
// and fail the expectation; a test that updates an entry must apply a higher generation itself.
struct Folds {
  std::shared_ptr<CapabilityFoldHandle> caps = CapabilityFoldHandle::create();
  std::shared_ptr<IslandFoldHandle> islands = IslandFoldHandle::create();

  void host(std::uint64_t node, std::vector<std::string> tags) {
    EXPECT_EQ(caps->apply(test::membership(node, 1, std::move(tags)), at(t0)), ApplyOutcome::Inserted);
  }
  void island(std::uint64_t host, std::uint64_t id, float load, std::size_t units = 4,
              std::vector<std::string> capabilities = {}, std::uint32_t latency = 100) {
    auto a = test::island(host, 1, id, load);
    // Only the number of units matters to these tests: min_units = 3 admits the islands with 3 and
    // 4 units and drops the one with 2.
    a.payload.units.assign(units, 1);
    a.payload.capabilities = std::move(capabilities);
    a.payload.p50_latency_us = latency;
    EXPECT_EQ(islands->apply(a, at(t0)), ApplyOutcome::Inserted);
  }
};

TEST(GangMatching, HostFilterAndRecordLimits) {
  Folds f;
  f.host(1, {"gpu"});
  f.host(2, {"gpu"});
  f.host(3, {"cpu"});
  f.island(1, 10, 0.5F, 2, {"a", "b"}, 100);
  f.island(1, 11, 0.6F, 3, {"a"}, 200);
  f.island(2, 12, 0.7F, 4, {"b"}, 300);
  f.island(3, 13, 0.1F, 9, {"a", "b"}, 50);

  auto ids = [&](MatchCriteria c, HostSet excluded = {}) {
    auto r = match_island_records(*f.caps, *f.islands, c, excluded);
    std::vector<std::uint64_t> out;
    for (const auto& rec : r) out.push_back(rec.id);
    // Sorting by id keeps these filter checks independent of the selection policy's order.
    std::sort(out.begin(), out.end());
    return out;
  };
  MatchCriteria gpu;
  gpu.tags_all = {"gpu"};
  // Island 13 has the lowest load and the most units, yet stays out because its host carries only
  // "cpu".
  EXPECT_EQ(ids(gpu), (std::vector<std::uint64_t>{10, 11, 12}));
  EXPECT_EQ(ids(gpu, {1, 2}), std::vector<std::uint64_t>{});

  auto with = [&](auto change) {
    MatchCriteria c = gpu;
    change(c);
    return ids(c);
  };
  // Limits are inclusive: a load of 0.6 passes max_load = 0.6, while island 12 at 0.7 does not.
  EXPECT_EQ(with([](auto& c) { c.max_load = 0.6F; }), (std::vector<std::uint64_t>{10, 11}));
  EXPECT_EQ(with([](auto& c) { c.max_load = 0.5F; }), (std::vector<std::uint64_t>{10}));
  EXPECT_EQ(with([](auto& c) { c.max_p50_latency_us = 200; }), (std::vector<std::uint64_t>{10, 11}));
  EXPECT_EQ(with([](auto& c) { c.min_units = 3; }), (std::vector<std::uint64_t>{11, 12}));
  EXPECT_EQ(with([](auto& c) { c.require_all = {"a", "b"}; }), (std::vector<std::uint64_t>{10}));
  EXPECT_EQ(with([](auto& c) { c.require_any = {"a", "b"}; }), (std::vector<std::uint64_t>{10, 11, 12}));

  // With no qualifying host, matching must return before it queries the island fold, so that
  // fold's query counter stays put.
  const auto island_queries = f.islands->counters().queries.load();
  MatchCriteria nobody;
  nobody.tags_all = {"tpu"};
  EXPECT_TRUE(ids(nobody).empty());
  EXPECT_EQ(f.islands->counters().queries.load(), island_queries);
}

TEST(GangMatching, SelectionPolicies) {
  // Islands 7 and 3 tie on load and stand in descending id order, so a policy that left ties in
  // input order would fail.
  const std::vector<IslandRecord> recs = {
      {7, {}, 1, {}, 0.2F, 0}, {3, {}, 1, {}, 0.2F, 0}, {1, {}, 1, {}, 0.9F, 0}};
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(select_islands(recs, IslandSelection::LeastLoaded, 0.5F), (V{3, 7, 1}));
  EXPECT_EQ(select_islands(recs, IslandSelection::Pack, 0.5F), (V{1, 3, 7}));
  EXPECT_EQ(select_islands(recs, IslandSelection::LowestId, 0.5F), (V{1, 3, 7}));
  EXPECT_EQ(select_islands(recs, IslandSelection::LoadBand, MatchCriteria{}.load_band_target),
            (V{3, 7, 1}));
  EXPECT_EQ(selection_from_name("pack"), IslandSelection::Pack);
  EXPECT_EQ(selection_from_name("Pack"), std::nullopt);
}

// LeastLoaded is the telling case: by load alone island 21 at 0.1 would precede island 20 at 0.9.
TEST(GangMatching, PreferredCapabilityRanksFirstUnderEveryPolicy) {
  Folds f;
  f.host(1, {"gpu"});
  f.island(1, 20, 0.9F, 4, {"model:x"});
  f.island(1, 21, 0.1F, 4, {});
  for (auto policy : {IslandSelection::LeastLoaded, IslandSelection::Pack, IslandSelection::LoadBand,
                      IslandSelection::LowestId}) {
    MatchCriteria c;
    c.tags_all = {"gpu"};
    c.prefer_capability = "model:x";
    c.selection = policy;
    EXPECT_EQ(match_islands(*f.caps, *f.islands, c, {}), (std::vector<std::uint64_t>{20, 21}));
  }
}

// Matching reads each host's islands from the fold's index: a replacement, an expiry and a
// publisher's removal must all reach it.
TEST(GangMatching, FollowsReplacementExpiryAndRemoval) {
  Folds f;
  f.host(1, {"gpu"});
  f.host(2, {"gpu"});
  f.island(1, 10, 0.9F);
  f.island(2, 11, 0.5F);
  f.island(2, 12, 0.6F);
  MatchCriteria c;
  c.tags_all = {"gpu"};
  using V = std::vector<std::uint64_t>;
  EXPECT_EQ(match_islands(*f.caps, *f.islands, c, {}), (V{11, 12, 10}));
  auto lighter = test::island(1, 2, 10, 0.1F);
  lighter.payload.units.assign(4, 1);
  // The replacement at t0 + 10s also restarts the lifetime, so island 10 outlives the sweep at t0
  // + 30s that takes 11 and 12.
  ASSERT_EQ(f.islands->apply(lighter, at(t0 + 10s)), ApplyOutcome::Replaced);
  EXPECT_EQ(match_islands(*f.caps, *f.islands, c, {}), (V{10, 11, 12}));
  c.max_load = 0.55F;
  EXPECT_EQ(match_islands(*f.caps, *f.islands, c, {}), (V{10, 11}));
  // Without the load limit island 12 is eligible again, so its absence after the sweep can come
  // only from expiry.
  c.max_load.reset();
  f.islands->sweep_expired(t0 + 30s);
  EXPECT_EQ(match_islands(*f.caps, *f.islands, c, {}), (V{10})) << "host 2's islands expired";
  f.islands->remove_publisher(1);
  EXPECT_TRUE(match_islands(*f.caps, *f.islands, c, {}).empty());
  // A host's key must go with its last island, not stay behind with an empty set.
  f.islands->read_indexed([](const auto&, const IslandIndex& index) { EXPECT_TRUE(index.by_host.empty()); });
}

}  // namespace
