#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/rt/block_on.h"
#include "core/rt/notify.h"
#include "core/rt/spin.h"
#include "rt_test_util.h"
#include "support/self_exec.h"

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

long voluntary_switches_of_this_thread() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(24));
  }
  return -1;
}

// Run in a child held to two processors: four threads each drive tasks of their own at once
// (run_here), every task waiting for a wake that another thread makes some 20 us after the
// task began to wait. Exits 0 when the drivers slept for fewer than a quarter of their waits
// (they spun for them), 1 when they slept for more, 2 when it proves nothing here (more
// processors, or processors other processes contested during the waits).
TEST(DriversChild, WaitForTheirWakesOnTwoProcessors) {
  if (!test::self_exec_args()) GTEST_SKIP() << "runs only as a child of SpinPlace.DriversAtOnce...";
  if (!few_processors()) _exit(2);
  constexpr int kDrivers = 4;
  constexpr int kWaits = 300;
  auto runtime = testing::make_runtime(1);
  struct Waiter {
    Notify wake;
    std::atomic<bool> waiting{false};
  };
  std::array<Waiter, kDrivers> waiters;
  std::atomic<bool> stop{false};
  std::thread waker([&] {
    while (!stop.load(std::memory_order_acquire)) {
      for (auto& w : waiters) {
        if (!w.waiting.load(std::memory_order_acquire)) continue;
        const auto at = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
        while (std::chrono::steady_clock::now() < at) std::this_thread::yield();
        w.waiting.store(false, std::memory_order_relaxed);
        w.wake.notify_one();
      }
      std::this_thread::yield();
    }
  });
  std::atomic<long> slept{0};
  std::vector<std::thread> drivers;
  for (auto& w : waiters) {
    drivers.emplace_back([&] {
      const long before = voluntary_switches_of_this_thread();
      for (int i = 0; i < kWaits; ++i) {
        run_here(runtime.handle(), [](Waiter& w) -> awaitable<void> {
          w.waiting.store(true, std::memory_order_release);
          co_await w.wake.notified();
        }(w));
      }
      slept += voluntary_switches_of_this_thread() - before;
    });
  }
  for (auto& d : drivers) d.join();
  stop = true;
  waker.join();
  if (processors_contested()) _exit(2);
  std::fprintf(stderr, "%ld sleeps in %d waits\n", slept.load(), kDrivers * kWaits);
  _exit(slept.load() * 4 < kDrivers * kWaits ? 0 : 1);
}

// On few processors a driver's spin yields at each step, so every driver spins for its task's
// wake however many drive at once: each wait the drivers slept through cost a wake-up (eight
// callers of one client slept for every answer, when only a lone driver spun).
TEST(SpinPlace, DriversAtOnceOnFewProcessorsSpinForTheirWakes) {
#if defined(VYX_SANITIZED)
  GTEST_SKIP() << "a sanitizer build stretches every spin step past the 20 us the wakes come in";
#endif
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; ++cpu) {
    if (CPU_ISSET(cpu, &mine)) {
      CPU_SET(cpu, &two);
      ++n;
    }
  }
  if (CPU_COUNT(&two) < 2) GTEST_SKIP() << "needs two processors";
  int code = 2;
  for (int attempt = 0; attempt < 3 && code == 2; ++attempt) {
    // The child takes this thread's processors as its own.
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof two, &two), 0);
    const pid_t pid = test::spawn_self("DriversChild.WaitForTheirWakesOnTwoProcessors", {});
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof mine, &mine), 0);
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    code = WEXITSTATUS(status);
  }
  if (code == 2) GTEST_SKIP() << "the processors were contested by other processes in every attempt";
  EXPECT_EQ(code, 0) << "the drivers slept for a quarter of their waits or more";
}

}  // namespace
}  // namespace vyx::rt
