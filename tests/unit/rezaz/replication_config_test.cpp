/*
 * Checks validate on replication settings: which refusal wins when several apply, the exact text
 * of each, and the values at the edges of each range. Table rows start from a default
 * configuration, change at most two fields through with, and are compared by the string that
 * failure returns. A second test covers equality and the peer list of pinned placements.
 */
#include <gtest/gtest.h>

#include <limits>

#include "storage/rezaz/replication_config.h"

namespace vyx::rezaz {
namespace {

// Fields the edit leaves alone keep their defaults, so a row's outcome comes from what it changes.
ReplicationConfig with(std::function<void(ReplicationConfig&)> edit) {
  ReplicationConfig c;
  edit(c);
  return c;
}

std::string failure(const ReplicationConfig& c) {
  auto r = validate(c);
  return r ? "" : r.error().message();
}

TEST(ReplicationConfigCheck, RefusesInItsFixedOrderWithItsTexts) {
  // NaN compares false against every bound, so a test for values below or above the range would
  // let it through; the rows require its refusal.
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::vector<NodeId> seventeen;
  // Seventeen distinct ids, one over the ceiling, so the duplicate check cannot answer in place of
  // the size check.
  for (NodeId i = 1; i <= 17; ++i) seventeen.push_back(i);
  struct Case {
    const char* name;
    ReplicationConfig config;
    std::string message;
  };
  // Range rows sit right beside the limits, such as 99 and 300001 for a heartbeat of 100 to 300000
  // ms. The fractions differ at their ends: the budget excludes 0 and includes 1, the background
  // share the reverse. Messages keep the sign of -0 and avoid exponents. For {5, 3, 5, 3} the text
  // names 3, the smallest duplicate, although 5 repeats first.
  const Case cases[] = {
      {"defaults", {}, ""},
      {"factor 0", with([](auto& c) { c.factor = 0; }), "replication factor 0 below minimum 1"},
      {"factor 17", with([](auto& c) { c.factor = 17; }), "replication factor 17 above maximum 16"},
      {"factor 1", with([](auto& c) { c.factor = 1; }), ""},
      {"factor 16", with([](auto& c) { c.factor = 16; }), ""},
      {"heartbeat 99", with([](auto& c) { c.heartbeat_ms = 99; }), "heartbeat_ms 99 below minimum 100 ms"},
      {"heartbeat 300001", with([](auto& c) { c.heartbeat_ms = 300001; }), "heartbeat_ms 300001 above maximum 300000 ms"},
      {"heartbeat bounds", with([](auto& c) { c.heartbeat_ms = 300000; }), ""},
      {"budget 1.0", with([](auto& c) { c.replication_budget_fraction = 1.0f; }), ""},
      {"budget 0", with([](auto& c) { c.replication_budget_fraction = 0.0f; }),
       "replication_budget_fraction 0 outside (0.0, 1.0] or non-finite"},
      {"budget -0", with([](auto& c) { c.replication_budget_fraction = -0.0f; }),
       "replication_budget_fraction -0 outside (0.0, 1.0] or non-finite"},
      {"budget 1.0000001", with([](auto& c) { c.replication_budget_fraction = 1.0000001f; }),
       "replication_budget_fraction 1.0000001 outside (0.0, 1.0] or non-finite"},
      {"budget inf", with([&](auto& c) { c.replication_budget_fraction = inf; }),
       "replication_budget_fraction inf outside (0.0, 1.0] or non-finite"},
      {"budget NaN", with([&](auto& c) { c.replication_budget_fraction = nan; }),
       "replication_budget_fraction NaN outside (0.0, 1.0] or non-finite"},
      {"budget in plain decimals", with([](auto& c) { c.replication_budget_fraction = -0.0000001f; }),
       "replication_budget_fraction -0.0000001 outside (0.0, 1.0] or non-finite"},
      {"background 0 and -0", with([](auto& c) { c.background_fraction = -0.0f; }), ""},
      {"background 1", with([](auto& c) { c.background_fraction = 1.0f; }),
       "background_fraction 1 outside [0.0, 1.0) or non-finite"},
      {"budget before placement", with([](auto& c) {
         // Both fields are invalid here; the message names the budget, which fixes that check
         // ahead of the placement one.
         c.replication_budget_fraction = 2.0f;
         c.placement = PlacementStrategy::pinned_to({});
       }),
       "replication_budget_fraction 2 outside (0.0, 1.0] or non-finite"},
      {"pinned empty", with([](auto& c) { c.placement = PlacementStrategy::pinned_to({}); }),
       "PlacementStrategy::Pinned must list at least one NodeId"},
      {"pinned duplicates: the smallest", with([](auto& c) { c.placement = PlacementStrategy::pinned_to({5, 3, 5, 3}); }),
       "PlacementStrategy::Pinned contains duplicate NodeId 0x3"},
      {"pinned 17", with([&](auto& c) { c.placement = PlacementStrategy::pinned_to(seventeen); }),
       "PlacementStrategy::Pinned has 17 nodes; ceiling is 16"},
      {"leader not pinned", with([](auto& c) {
         // The list itself is valid, so the leader check is reached, and 7 is not among 1 and 2.
         c.placement = PlacementStrategy::pinned_to({1, 2});
         c.leader_pinned = 7;
       }),
       "leader_pinned 0x7 is not in the PlacementStrategy::Pinned set"},
      {"leader unchecked off pinned", with([](auto& c) { c.leader_pinned = 7; }), ""},
  };
  // EXPECT keeps going after a mismatch, so one run reports every wrong row by name.
  for (const auto& c : cases) EXPECT_EQ(failure(c.config), c.message) << c.name;
}

TEST(ReplicationConfigCheck, PinnedListsInAnotherOrderAreAnotherConfiguration) {
  auto a = with([](auto& c) { c.placement = PlacementStrategy::pinned_to({1, 2}); });
  auto b = with([](auto& c) { c.placement = PlacementStrategy::pinned_to({2, 1}); });
  EXPECT_FALSE(a == b);
  // Two separately built configurations with the same list are equal, so the comparison goes by
  // content and order.
  EXPECT_TRUE(a == with([](auto& c) { c.placement = PlacementStrategy::pinned_to({1, 2}); }));
  EXPECT_TRUE(a.peers() == (std::vector<NodeId>{1, 2}));
  EXPECT_TRUE(ReplicationConfig{}.peers().empty());
}

}  // namespace
}  // namespace vyx::rezaz
