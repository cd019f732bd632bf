/*
 * Drives ActionEmitter with planned actions and a sink callback that accepts or refuses each one.
 * An action takes an id whether or not the sink accepts it, but only accepted ones enter the
 * recent list; refused ones add to a drop counter shared with the caller.
 */
#include <gtest/gtest.h>

#include "supervisor/action.h"

namespace {

using namespace vyx::supervisor;

std::vector<ZiveVoAction> plan(std::size_t n) {
  std::vector<ZiveVoAction> p;
  // Built in place: g++ 12 takes the move of a temporary variant for a read of the other
  // alternatives' members (-Wmaybe-uninitialized).
  for (std::size_t i = 0; i < n; ++i) p.emplace_back(std::in_place_type<act::DropReplica>, act::DropReplica{i});
  return p;
}

TEST(ActionEmission, AFullQueueDropsTheRestButTheyStillTakeIds) {
  auto dropped = std::make_shared<std::atomic<std::uint64_t>>(0);
  ActionEmitter e(1024, dropped);
  std::vector<PendingAction> queue;
  auto cap2 = [&](PendingAction a) {
    if (queue.size() >= 2) return false;
    queue.push_back(std::move(a));
    return true;
  };
  // An empty plan uses up no id.
  e.emit({}, 1, cap2);
  EXPECT_EQ(e.peek_next_id(), 1u);
  // Five actions take ids 1 to 5; the sink keeps two, and three are counted as dropped. The single
  // action refused further down takes id 6, which leaves 7 as the next.
  e.emit(plan(5), 7, cap2);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].id, 1u);
  EXPECT_EQ(queue[1].id, 2u);
  EXPECT_EQ(queue[1].emitted_at, 7u);
  EXPECT_EQ(dropped->load(), 3u);
  EXPECT_EQ(e.recently_emitted().size(), 2u);
  e.emit(plan(1), 8, [](PendingAction) { return false; });  // closed
  EXPECT_EQ(e.peek_next_id(), 7u);
  EXPECT_EQ(dropped->load(), 4u);
  EXPECT_EQ(e.recently_emitted().size(), 2u);
}

TEST(ActionEmission, TheRecentListKeepsTheNewestCapacityEntries) {
  ActionEmitter e(1024, std::make_shared<std::atomic<std::uint64_t>>(0));
  for (int tick = 0; tick < 3; ++tick) {
    e.emit(plan(500), tick, [](PendingAction) { return true; });
    e.trim();
  }
  ASSERT_EQ(e.recently_emitted().size(), 1024u);
  // Ids run from 1 to 1500, so keeping the newest 1024 makes 477 the oldest one left.
  EXPECT_EQ(e.recently_emitted().front().id, 1500u - 1024u + 1u);
  EXPECT_EQ(e.recently_emitted().back().id, 1500u);
}

TEST(ActionEmission, KindNames) {
  EXPECT_STREQ(action_kind_name(ZiveVoAction{act::StartDaemon{}}), "start_daemon");
  EXPECT_STREQ(action_kind_name(ZiveVoAction{act::CommitMaintenanceTransition{}}), "commit_maintenance_transition");
  EXPECT_STREQ(action_kind_name(ZiveVoAction{act::MarkAvoid{}}), "mark_avoid");
}

}  // namespace
