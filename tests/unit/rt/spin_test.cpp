#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/rt/spin.h"
#include "rt_test_util.h"

namespace vyx::rt {
namespace {

// The process's spinning places: never more held than the limit, and every place comes back
// when its holder ends, an empty one included (a lost place would leave the process with
// fewer spinners, for good).
TEST(SpinPlace, NoMoreThanTheLimitSpinAndPlacesComeBack) {
  const int limit = SpinPlace::limit();
  ASSERT_GE(limit, 1);
  ASSERT_LE(limit, few_processors() ? 4 * affinity_processors() : 3);
  // An earlier spin that lost its processor for a whole turn (a loaded machine) holds every
  // place back for a while: that is waited out first.
  for (int i = 0; i < 200 && !SpinPlace(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<SpinPlace>> held;
    for (int i = 0; i < limit; ++i) {
      held.push_back(std::make_unique<SpinPlace>());
      EXPECT_TRUE(*held.back()) << "place " << i;
    }
    {
      SpinPlace over;
      EXPECT_FALSE(over);
    }
    held.pop_back();
    SpinPlace again;
    EXPECT_TRUE(again) << "a released place is taken again";
  }
  SpinPlace after;
  EXPECT_TRUE(after);
}

// A child made by fork() has only the forking thread: the places the parent's other threads
// held at the fork are free there (the child used to find them all taken and never spin), and
// the forking thread's own place stays counted.
TEST(SpinPlace, APlaceHeldByAnotherParentThreadIsFreeInAForkedChild) {
  for (int i = 0; i < 200 && !SpinPlace(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  SpinPlace own;
  ASSERT_TRUE(own);
  const int others = SpinPlace::limit() - 1;
  EXPECT_TRUE(testing::holds_in_forked_child(
      [&](const std::function<void()>& wait) {
        std::vector<std::unique_ptr<SpinPlace>> places;
        for (int i = 0; i < others; ++i) places.push_back(std::make_unique<SpinPlace>());
        wait();
      },
      [&] {
        // A place, once the processors are no longer counted contested (a loaded machine), for
        // each of the places the other thread had; none beyond them.
        int free = 0;
        std::vector<std::unique_ptr<SpinPlace>> taken;
        for (int i = 0; i < 200 && free < others; ++i) {
          taken.push_back(std::make_unique<SpinPlace>());
          if (*taken.back()) ++free;
          else std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return free == others && !SpinPlace();
      }));
}

// A thread that yields on a processor another busy thread shares sees the yield hand that
// processor over for a whole turn: the wait stops yielding and no spinning place is given out
// for a while, so that spinners sleep (and are run as soon as they are woken) instead of
// waiting behind the other thread's turn at every step. Once the processors are left alone
// the places come back.
TEST(SpinYield, AProcessorHeldByABusyThreadEndsSpinsForAWhile) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int cpu = 0;
  while (!CPU_ISSET(cpu, &mine)) ++cpu;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);

  std::atomic<bool> stop{false};
  std::atomic<bool> running{false};
  bool contested = false;
  std::thread waiter([&] {
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
    std::thread busy([&] {
      (void)pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      running = true;
      while (!stop.load(std::memory_order_relaxed)) {
      }
    });
    while (!running) std::this_thread::yield();
    // The busy thread keeps the processor until the scheduler takes it away; a yield that
    // came back within a millisecond found it between turns, so the wait tries again.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!contested && std::chrono::steady_clock::now() < give_up) contested = !spin_yield();
    stop = true;
    busy.join();
  });
  waiter.join();
  ASSERT_TRUE(contested) << "a yield that handed the processor over for a turn ended the spin";
  EXPECT_FALSE(spin_yield()) << "later spins give way at once";
  EXPECT_FALSE(SpinPlace()) << "and get no place";
  EXPECT_TRUE(testing::eventually([] { return static_cast<bool>(SpinPlace()); }))
      << "the places come back once the processors are left alone";
}

}  // namespace
}  // namespace vyx::rt
