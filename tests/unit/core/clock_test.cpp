#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <thread>

#include "core/clock.h"

namespace vyx::core {
namespace {

TEST(Clock, RealTimeConversionClampsToTheU64Range) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(unix_ns_from(-1, 999'999'999), 0u);
  EXPECT_EQ(unix_ns_from(std::numeric_limits<std::int64_t>::min(), 0), 0u);
  EXPECT_EQ(unix_ns_from(0, 0), 0u);
  EXPECT_EQ(unix_ns_from(1, 5), 1'000'000'005u);
  // 2^64 - 1 ns is 18446744073 s and 709551615 ns.
  EXPECT_EQ(unix_ns_from(18'446'744'073, 709'551'615), kMax);
  EXPECT_EQ(unix_ns_from(18'446'744'073, 709'551'616), kMax);
  EXPECT_EQ(unix_ns_from(18'446'744'074, 0), kMax);
  EXPECT_EQ(unix_ns_from(std::numeric_limits<std::int64_t>::max(), 999'999'999), kMax);
}

TEST(Clock, ReadingsAgreeWithTheSystemClocks) {
  const auto sys_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
  const std::uint64_t ns = unix_ns();
  EXPECT_LT(ns - sys_ns, 1'000'000'000u);
  EXPECT_LE(unix_secs() - ns / 1'000'000'000, 1u);
  EXPECT_LE(unix_us() / 1'000'000 - ns / 1'000'000'000, 1u);
  const std::uint64_t a = mono_ns();
  const std::uint64_t b = mono_ns();
  EXPECT_LE(a, b);
}

TEST(Clock, CurrentTimestampIsCachedPerThreadForOneMillisecond) {
  // A fresh thread: its first call reads the clock, so what follows is measured from there.
  std::thread([] {
    const std::uint64_t before = unix_ns();
    const std::uint64_t m0 = mono_ns();
    const std::uint64_t first = current_timestamp();
    const std::uint64_t second = current_timestamp();
    const std::uint64_t m1 = mono_ns();
    EXPECT_GE(first, before);
    if (m1 - m0 < 900'000) {
      EXPECT_EQ(first, second);
    }

    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    const std::uint64_t third = current_timestamp();
    EXPECT_GE(third - first, 2'000'000u) << "the cache outlived 1 ms of monotonic time";
    EXPECT_LE(third, unix_ns());
  }).join();
}

// A stamp set by value lands as far from the monotonic reading as it lies from the wall one,
// clamped to the u64 range at both ends.
TEST(Clock, AWallStampTranslatesToTheMonotonicInstantItStandsFor) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* name;
    std::uint64_t wall;
    ActivityStamp now;
    std::uint64_t mono;
  };
  const Case cases[] = {
      {"now", 5'000, {5'000, 900}, 900},
      {"before", 4'000, {5'000, 1'900}, 900},
      {"before the monotonic origin", 1, {5'000, 900}, 0},
      {"after", 6'000, {5'000, 900}, 1'900},
      {"after past the u64 range", kMax, {5'000, 9'000}, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(mono_of_wall(c.wall, c.now), c.mono) << c.name;
}

// Within a batch, touches take the reading of its start; an activity made or touched after it
// keeps its own (it is not moved back, so it stays the more recent), and nested batches keep
// the outer reading. Once the batch ends, a touch reads the clock again.
TEST(Clock, ABatchStampsItsTouchesWithTheTimeItBegan) {
  std::thread([] {
    ActivityTime old_one;
    const std::uint64_t created = old_one.mono_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::uint64_t began = 0;
    std::uint64_t made_inside = 0;
    {
      const ActivityBatch batch;
      began = mono_ns();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ActivityTime made;
      made_inside = made.mono_ns();
      EXPECT_GT(made_inside, began) << "a new activity reads the clock";
      old_one.touch();
      const std::uint64_t stamp = old_one.mono_ns();
      EXPECT_LE(stamp, began) << "touched at the batch's start, not now";
      EXPECT_GT(stamp, created) << "moved on to the batch's reading";
      {
        const ActivityBatch inner;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        old_one.touch();
        EXPECT_EQ(old_one.mono_ns(), stamp) << "the inner batch keeps the outer reading";
      }
      made.touch();
      EXPECT_EQ(made.mono_ns(), made_inside) << "not moved back to the batch's start";
    }
    old_one.touch();
    EXPECT_GE(old_one.mono_ns(), made_inside + 2'000'000) << "after the batch the clock is read again";
  }).join();
}

}  // namespace
}  // namespace vyx::core
