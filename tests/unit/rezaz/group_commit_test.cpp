// Group commit with a flush of its own making: each flush stamps its start and end on one
// clock, each caller stamps the moment before its write was counted and the moment its commit
// returned, so that "a flush that started after my write ended before my commit returned" is
// checked for every commit. Then the disk segment's syncs: a sync after appends flushes, one
// with nothing new since the last flush does not. Last, callers of a commit and of the append
// queue crowded onto one processor: each round's wake-ups cost far less than a scheduler turn;
// and the wake-up word under them, on each of its paths.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "storage/rezaz/internal/append_queue.h"
#include "storage/rezaz/internal/disk_segment.h"
#include "storage/rezaz/internal/group_commit.h"
#include "storage/rezaz/internal/wake_word.h"
#include "unit/rezaz/rezaz_support.h"

namespace vyx::rezaz {
namespace {

using detail::GroupCommit;
using namespace std::chrono_literals;

struct Span {
  std::uint64_t start;
  std::uint64_t end;
};

// A flush that takes `length` and fails while `failing` is set, stamping its span on `clock`.
struct StampedFlush {
  std::atomic<std::uint64_t>& clock;
  std::chrono::microseconds length;
  std::atomic<bool> failing{false};
  std::mutex mu;
  std::vector<Span> spans;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};

  RezazResult<void> operator()() {
    if (running.fetch_add(1) != 0) overlapped = true;
    const std::uint64_t start = ++clock;
    const bool fail = failing.load();
    std::this_thread::sleep_for(length);
    const std::uint64_t end = ++clock;
    running.fetch_sub(1);
    std::lock_guard lock(mu);
    spans.push_back({start, end});
    if (fail) return std::unexpected(RezazError::io("flush failed"));
    return {};
  }

  bool covered(std::uint64_t written, std::uint64_t returned) {
    std::lock_guard lock(mu);
    for (const Span& s : spans) {
      if (s.start > written && s.end < returned) return true;
    }
    return false;
  }
};

TEST(GroupCommit, EveryCommitReturnsAfterAFlushThatStartedAfterItsWriteAndFlushesAreShared) {
  constexpr int kThreads = 8, kCommits = 40;
  std::atomic<std::uint64_t> clock{0};
  GroupCommit commit;
  StampedFlush flush{clock, 500us};
  std::atomic<int> uncovered{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCommits; ++i) {
        // Stamped before it is counted: a flush that covers it reads the count after it.
        const std::uint64_t written = ++clock;
        commit.written();
        if (!commit.commit([&] { return flush(); })) ++failed;
        if (!flush.covered(written, ++clock)) ++uncovered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(uncovered.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_FALSE(flush.overlapped.load()) << "two flushes ran at once";
  // One flush per commit would be 320; shared flushes serve several callers each.
  EXPECT_LT(commit.flushes(), std::uint64_t{kThreads * kCommits / 2});
}

TEST(GroupCommit, AFailedFlushFailsTheCommitsItCoveredAndTheNextCommitFlushesAgain) {
  std::atomic<std::uint64_t> clock{0};
  GroupCommit commit;
  StampedFlush flush{clock, 2ms};
  auto run = [&] { return commit.commit([&] { return flush(); }); };

  // The first commit flushes even with nothing counted: the files may hold unflushed bytes.
  ASSERT_TRUE(run());
  EXPECT_EQ(commit.flushes(), 1u);
  // Nothing new since a flush that succeeded: no flush.
  ASSERT_TRUE(run());
  EXPECT_EQ(commit.flushes(), 1u);

  // Concurrent callers while every flush fails: none of them is told its write is durable.
  flush.failing = true;
  std::atomic<int> succeeded{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      commit.written();
      auto r = run();
      if (r) {
        ++succeeded;
      } else {
        EXPECT_EQ(r.error().message(), "io: flush failed");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded.load(), 0);

  // Nothing new was written, but nothing was made durable either: the next commit flushes.
  flush.failing = false;
  const std::uint64_t before = commit.flushes();
  ASSERT_TRUE(run());
  EXPECT_EQ(commit.flushes(), before + 1);
}

// The segment counts an append toward the next sync once all three files hold it.
TEST(GroupCommit, TheSegmentFlushesOnlyWhatWasAppendedSinceItsLastFlush) {
  test::TempDir dir;
  auto opened = detail::DiskSegment::open(dir.path(), "a/b", 0, 0);
  ASSERT_TRUE(opened);
  detail::DiskSegment& seg = *opened->segment;
  using File = detail::DiskSegment::File;
  auto append = [&] {
    const Bytes dat(5, 'x'), idx(20, 0), ts(8, 0);
    ASSERT_TRUE(seg.append(File::Dat, dat));
    ASSERT_TRUE(seg.append(File::Idx, idx));
    ASSERT_TRUE(seg.append(File::Ts, ts));
    seg.account(1, dat.size() + idx.size() + ts.size());
  };
  ASSERT_TRUE(seg.sync());
  EXPECT_EQ(seg.flushes(), 1u);
  ASSERT_TRUE(seg.sync());
  EXPECT_EQ(seg.flushes(), 1u);
  append();
  append();
  ASSERT_TRUE(seg.sync());
  EXPECT_EQ(seg.flushes(), 2u);
  ASSERT_TRUE(seg.sync());
  EXPECT_EQ(seg.flushes(), 2u);
}

// Runs `body` on 8 threads held to one processor, 30 times each, and returns how long that took
// beyond `working` (the time spent in the work the threads wait for), per round of work. A
// thread woken there runs at once in place of its waker; had it to wait for the waker to finish
// the wake-up, it held the processor for a whole scheduler turn (milliseconds) each time.
template <class Body>
std::chrono::microseconds overhead_on_one_processor(Body body, const std::atomic<int>& rounds,
                                                    const std::atomic<std::int64_t>& working_us) {
  // The processor this thread runs on, which the scheduler found free enough.
  const int cpu = sched_getcpu();
  if (cpu < 0) return {};
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      for (int i = 0; i < 30; ++i) body();
    });
  }
  for (auto& t : threads) t.join();
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0);
  return (took - std::chrono::microseconds(working_us.load())) / std::max(rounds.load(), 1);
}

// The best of three runs, against a bound of a fraction of a scheduler turn: a loaded machine
// may lend the processor to another process in one run, where the fault costs a turn a round
// in every run (3-4 ms measured).
template <class Run>
void expect_prompt_wake_ups(Run run) {
  std::chrono::microseconds best = std::chrono::microseconds::max();
  for (int attempt = 0; attempt < 3 && best > 1ms; ++attempt) best = std::min(best, run());
  EXPECT_LT(best, 1ms) << "time per round beyond the work itself";
}

// A flush of 100 us that counts its rounds and their length.
struct TimedWork {
  std::atomic<int> rounds{0};
  std::atomic<std::int64_t> working_us{0};
  void operator()() {
    const auto a = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(100us);
    working_us += std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - a).count();
    ++rounds;
  }
};

TEST(GroupCommit, CallersSharingOneProcessorAreWokenWithoutWaitingOutEachOthersTurns) {
  expect_prompt_wake_ups([] {
    GroupCommit commit;
    TimedWork flush;
    return overhead_on_one_processor(
        [&] {
          commit.written();
          (void)commit.commit([&]() -> RezazResult<void> {
            flush();
            return {};
          });
        },
        flush.rounds, flush.working_us);
  });
}

// A waiter and its waker taking turns, round after round: the wake-up comes before the wait,
// while the waiter spins, or once it sleeps (the waker then makes the only call that wakes it).
// A wake-up lost on any of these paths leaves the waiter asleep for good.
TEST(WakeWord, EveryWakeUpReachesItsWaiterWhetherItSpinsSleepsOrHasNotWaitedYet) {
  constexpr int kRounds = 3000;
  std::vector<detail::WakeWord> words(kRounds);
  std::atomic<int> handed{-1};
  std::thread waker([&] {
    for (int i = 0; i < kRounds; ++i) {
      while (handed.load(std::memory_order_acquire) < i - 1) std::this_thread::yield();
      // Every third round the waiter is given time to fall asleep first.
      if (i % 3 == 2) std::this_thread::sleep_for(50us);
      words[i].wake(static_cast<std::uint32_t>(i % 7 + 1));
    }
  });
  int wrong = 0;
  for (int i = 0; i < kRounds; ++i) {
    // No spin, a short one, one longer than the waker's pause.
    const auto spin = std::chrono::microseconds(i % 4 == 0 ? 0 : i % 4 == 1 ? 5 : 200);
    if (words[i].wait(spin) != static_cast<std::uint32_t>(i % 7 + 1)) ++wrong;
    handed.store(i, std::memory_order_release);
  }
  waker.join();
  EXPECT_EQ(wrong, 0);
}

struct Item : detail::QueueNode {};

TEST(AppendQueue, AppendersSharingOneProcessorAreWokenWithoutWaitingOutEachOthersTurns) {
  expect_prompt_wake_ups([] {
    detail::AppendQueue<Item> queue;
    TimedWork write;
    return overhead_on_one_processor(
        [&] {
          Item item;
          queue.run(item, [&](Item&) { write(); }, [&](std::span<Item* const>) noexcept { write(); });
        },
        write.rounds, write.working_us);
  });
}

}  // namespace
}  // namespace vyx::rezaz
