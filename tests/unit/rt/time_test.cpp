#include <gtest/gtest.h>

#include "core/rt/block_on.h"
#include "core/rt/time.h"
#include "rt_test_util.h"

#include <atomic>
#include <stdexcept>
#include <thread>

namespace vyx::rt {
namespace {

using namespace std::chrono_literals;
using testing::make_runtime;
using testing::since;

// A long wait that records whether it was interrupted by cancellation.
awaitable<int> slow(std::atomic<bool>& interrupted) {
  try {
    co_await sleep(10s);
  } catch (const boost::system::system_error& e) {
    interrupted = e.code() == boost::asio::error::operation_aborted;
    throw;
  }
  co_return 1;
}

TEST(Timeout, FiresCancelsTheInnerOperationAndWaitsForIt) {
  auto rt = make_runtime(2);
  std::atomic<bool> interrupted{false};
  const auto t0 = std::chrono::steady_clock::now();
  auto r = block_on(rt, timeout(30ms, slow(interrupted)));
  EXPECT_GE(since(t0), 30ms);
  EXPECT_LT(since(t0), 2s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "operation timed out");
  EXPECT_TRUE(interrupted);  // observed before timeout returned
}

TEST(Timeout, ValuesAndExceptionsOfTheInnerOperationPassThrough) {
  auto rt = make_runtime(2);
  const auto t0 = std::chrono::steady_clock::now();
  auto quick = block_on(rt, timeout(5s, []() -> awaitable<int> {
                                  co_await sleep(1ms);
                                  co_return 7;
                                }()));
  EXPECT_EQ(quick.value(), 7);
  EXPECT_LT(since(t0), 1s);  // the deadline's timer does not hold it back

  EXPECT_TRUE(block_on(rt, timeout(1s, []() -> awaitable<void> { co_return; }())).has_value());
  EXPECT_THROW(block_on(rt, timeout(1s, []() -> awaitable<int> {
                                      throw std::runtime_error("inner");
                                      co_return 0;
                                    }())),
               std::runtime_error);
  // Durations beyond what the clock can hold, or below zero, are clamped rather than overflowing.
  EXPECT_EQ(block_on(rt, timeout(std::chrono::hours::max(), []() -> awaitable<int> { co_return 3; }())).value(), 3);
  std::atomic<bool> interrupted{false};
  EXPECT_FALSE(block_on(rt, timeout(-5s, slow(interrupted))).has_value());
}

TEST(Timeout, CancellingTheCallerCancelsTheInnerOperation) {
  auto rt = make_runtime(2);
  std::atomic<bool> interrupted{false};
  auto h = rt.spawn([](std::atomic<bool>& interrupted) -> awaitable<void> {
    (void)co_await timeout(10s, slow(interrupted));
  }(interrupted));
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  h.cancel();
  EXPECT_EQ(h.join_result().error().kind, Error::Cancelled);
  EXPECT_LT(since(t0), 1s);
  EXPECT_TRUE(interrupted);
}

// The scheduled time of each tick, with the loop stalled once after the first tick.
std::vector<std::chrono::steady_clock::time_point> ticks_after_stall(Runtime& rt, MissedTick mode,
                                                                     std::chrono::steady_clock::time_point& stall_end) {
  return block_on(rt, [](MissedTick mode, std::chrono::steady_clock::time_point& stall_end)
                          -> awaitable<std::vector<std::chrono::steady_clock::time_point>> {
    Interval every(10ms, mode);
    std::vector<std::chrono::steady_clock::time_point> at;
    at.push_back(co_await every.tick());
    std::this_thread::sleep_for(35ms);  // the loop runs late: ticks at +10, +20, +30 are missed
    stall_end = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) at.push_back(co_await every.tick());
    co_return at;
  }(mode, stall_end));
}

TEST(Interval, MissedTicksFollowTheChosenBehaviour) {
  auto rt = make_runtime(1);
  constexpr auto kPeriod = std::chrono::steady_clock::duration(10ms);
  std::chrono::steady_clock::time_point stall_end;
  {
    SCOPED_TRACE("skip");
    auto at = ticks_after_stall(rt, MissedTick::Skip, stall_end);
    EXPECT_EQ(at[1] - at[0], kPeriod);  // the first missed tick is delivered once
    EXPECT_GT(at[2], stall_end);        // the rest are dropped...
    EXPECT_EQ((at[2] - at[0]) % kPeriod, kPeriod.zero());  // ...and the schedule is kept
    // A loaded machine may stall the loop past another tick, which is then skipped as well.
    EXPECT_GT(at[3], at[2]);
    EXPECT_EQ((at[3] - at[2]) % kPeriod, kPeriod.zero());
  }
  {
    SCOPED_TRACE("burst");
    auto at = ticks_after_stall(rt, MissedTick::Burst, stall_end);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(at[i] - at[i - 1], kPeriod);
    EXPECT_LT(at[3], stall_end);  // all caught up at once
  }
  {
    SCOPED_TRACE("delay");
    auto at = ticks_after_stall(rt, MissedTick::Delay, stall_end);
    EXPECT_EQ(at[1] - at[0], kPeriod);
    EXPECT_GE(at[2] - stall_end, kPeriod);  // a full period after the late tick
    EXPECT_GE(at[3] - at[2], kPeriod);      // (more when the loop is late again)
  }
  // The first tick is immediate; a zero period cannot make a loop spin.
  Interval zero(0ms);
  EXPECT_EQ(zero.period(), std::chrono::steady_clock::duration(1ms));
}

// A period or deadline too long to add to the clock stays at its last instant instead of
// wrapping into the past: the next tick never comes, and neither does the deadline.
TEST(Interval, APeriodTooLongForTheClockNeverTicksAgain) {
  auto rt = make_runtime(1);
  for (auto period : {std::chrono::nanoseconds::max(), std::chrono::nanoseconds::max() - 1s}) {  // the clock is past 1 s
    EXPECT_EQ(deadline_after(period), std::chrono::steady_clock::time_point::max());
    auto ticks = block_on(rt, [](std::chrono::nanoseconds p) -> awaitable<int> {
      Interval tick(p);
      (void)co_await tick.tick();  // the first comes at once
      auto second = co_await timeout(50ms, tick.tick());
      co_return second ? 2 : 1;
    }(period));
    EXPECT_EQ(ticks, 1);
  }
  EXPECT_LT(deadline_after(1s), std::chrono::steady_clock::time_point::max());
}

}  // namespace
}  // namespace vyx::rt
