#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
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

// Pieces asked for by one thread after another (each holding the team in turn, as a sealer
// shared by several senders does), back to back, with more threads about than processors:
// still every item of every piece runs once, and run() returns once they all have. (A helper
// late to a piece whose items were all claimed could claim items of the next one as its own,
// past its end, while the next one was being set up: they ran twice, and its run() never
// returned, counting more items done than it had.)
TEST(ForkJoinTeam, PiecesFromThreadsTakingTurnsRunEveryItemOnce) {
  ForkJoinTeam team(3);
  std::mutex turn;
  std::atomic<bool> bad{false};
  const unsigned callers = std::max(8u, 2 * std::thread::hardware_concurrency());
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < callers; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::atomic<int>> runs(64);
      for (int round = 0; round < 3000 && !bad; ++round) {
        const std::size_t count = 8 + (round * 7 + t) % 57;
        for (std::size_t i = 0; i < count; ++i) runs[i].store(0, std::memory_order_relaxed);
        std::lock_guard lock(turn);
        auto item = [&](std::size_t i) { runs[i].fetch_add(1, std::memory_order_relaxed); };
        team.for_each(count, 2, item);
        for (std::size_t i = 0; i < count; ++i) {
          if (runs[i].load(std::memory_order_relaxed) != 1) bad = true;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(bad);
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

// A piece started and then taken in order by its caller, as the receive thread takes opened
// packets: each item it waits for is done (and its writes seen) once its flag is, whether a
// helper ran it or the caller did through help(); join() leaves every item run once.
TEST(ForkJoinTeam, AStartedPieceIsTakenInOrderWhileTheHelpersRunIt) {
  for (int helpers : {0, 1, 3}) {
    ForkJoinTeam team(helpers);
    for (std::size_t count : {std::size_t{1}, std::size_t{4}, std::size_t{64}, std::size_t{401}}) {
      for (int round = 0; round < 30; ++round) {
        struct Piece {
          std::vector<int> runs;
          std::vector<std::uint64_t> out;
          std::unique_ptr<std::atomic<bool>[]> done;
        } piece{std::vector<int>(count, 0), std::vector<std::uint64_t>(count, 0),
                std::make_unique<std::atomic<bool>[]>(count)};
        auto item = [](void* c, std::size_t i) {
          auto& p = *static_cast<Piece*>(c);
          ++p.runs[i];
          p.out[i] = i * 2654435761u;
          p.done[i].store(true, std::memory_order_release);
        };
        team.start(count, 4, item, &piece);
        // The caller takes every other item as it comes and stops half-way: join() does the rest.
        for (std::size_t i = 0; i < count / 2; i += 2) {
          while (!piece.done[i].load(std::memory_order_acquire)) {
            if (!team.help()) std::this_thread::yield();
          }
          ASSERT_EQ(piece.out[i], i * 2654435761u) << "helpers " << helpers << " count " << count << " item " << i;
        }
        team.join();
        for (std::size_t i = 0; i < count; ++i) {
          ASSERT_EQ(piece.runs[i], 1) << "helpers " << helpers << " count " << count << " item " << i;
          ASSERT_TRUE(piece.done[i].load());
        }
        EXPECT_FALSE(team.help());
        if (round % 10 == 9) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
}

// A process on four processors or fewer gets no helpers (their spin there costs the threads
// the work waits for more than they save); past that one for every four, at most three.
TEST(ForkJoinTeam, SuggestedHelpersStartPastFourProcessors) {
  const std::pair<int, int> table[] = {{0, 0}, {1, 0}, {3, 0}, {4, 0}, {5, 1}, {7, 1}, {8, 2}, {12, 3}, {15, 3}, {64, 3}};
  for (const auto& [processors, helpers] : table) {
    EXPECT_EQ(ForkJoinTeam::helpers_for(processors), helpers) << processors << " processors";
  }
}

}  // namespace
}  // namespace vyx::rt
