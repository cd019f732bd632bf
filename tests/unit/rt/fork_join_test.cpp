#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/rt/fork_join.h"

namespace vyx::rt {
namespace {

// Every item of every piece runs exactly once, and what the items wrote is there when run()
// returns: whatever the helpers, the grain and the count (below a grain, a grain's multiple,
// neither), and with pieces back to back (helpers still spinning) or apart (helpers asleep).
TEST(ForkJoinTeam, EveryItemRunsOnceAndIsDoneOnReturn) {
  for (int helpers : {0, 1, 3}) {
    ForkJoinTeam team(helpers);
    EXPECT_EQ(team.helpers(), helpers);
    for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{64}, std::size_t{257}}) {
      for (std::size_t grain : {std::size_t{1}, std::size_t{4}}) {
        for (int round = 0; round < 50; ++round) {
          std::vector<int> runs(count, 0);
          std::vector<std::uint64_t> out(count, 0);
          auto item = [&](std::size_t i) {
            ++runs[i];  // each index belongs to one item: no two threads write it
            out[i] = i * 2654435761u;
          };
          team.for_each(count, grain, item);
          for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(runs[i], 1) << "helpers " << helpers << " count " << count << " item " << i;
            ASSERT_EQ(out[i], i * 2654435761u);
          }
          if (round % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // let helpers sleep
        }
      }
    }
  }
}

// The helpers share the work: with items that wait a moment, more than one thread runs them.
// A team whose helpers sleep ends at once.
TEST(ForkJoinTeam, HelpersTakeItemsAndASleepingTeamEndsAtOnce) {
  ForkJoinTeam team(2);
  std::vector<std::thread::id> by(32);
  auto item = [&](std::size_t i) {
    by[i] = std::this_thread::get_id();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  };
  team.for_each(by.size(), 1, item);
  std::vector<std::thread::id> distinct;
  for (auto id : by) {
    if (std::find(distinct.begin(), distinct.end(), id) == distinct.end()) distinct.push_back(id);
  }
  EXPECT_GE(distinct.size(), 2u);

  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto t0 = std::chrono::steady_clock::now();
  {
    ForkJoinTeam idle(3);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace vyx::rt
