/*
 * Checks LruResultCache directly: eviction by entry count, eviction by total bytes, and expiry of
 * time-bound entries. The tests insert results whose declared size, policy and store time they
 * choose, then read back len, total_bytes and what a lookup finds. A lookup is not passive: a hit
 * makes its entry the most recently used and an expired entry is dropped, so the order of calls
 * within a test matters.
 */
#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

using namespace derira_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The size is declared, not measured from the row. It doubles as the row's seq, so a test can tell
// from the returned rows which insert it is seeing.
CachedResult result(std::uint64_t size, CachePolicy policy = CachePolicy::permanent(),
                    Clock::time_point at = Clock::now()) {
  return CachedResult{{row(1, size)}, at, policy, size};
}

TEST(ResultCache, EvictsTheLeastRecentlyUsedPastTheEntryLimit) {
  // Keys 0 to 1023 fill the cache and key 1024 forces one out: key 0 if it was left alone, key 1
  // if key 0 was read just before.
  for (const bool touch_first : {false, true}) {
    LruResultCache cache(1024, 1 << 30);
    for (std::uint64_t k = 0; k < 1024; ++k) cache.insert({k, 0}, result(1));
    if (touch_first) {
      ASSERT_TRUE(cache.get({0, 0}));
    }
    cache.insert({1024, 0}, result(1));
    EXPECT_EQ(cache.len(), 1024u);
    EXPECT_EQ(cache.get({0, 0}).has_value(), touch_first);
    EXPECT_EQ(cache.get({1, 0}).has_value(), !touch_first);
  }
}

TEST(ResultCache, KeepsWithinItsByteLimit) {
  LruResultCache cache(16, 100);
  // A result of 101 bytes can never fit under a limit of 100, so it is not stored at all.
  cache.insert({1, 0}, result(101));
  EXPECT_TRUE(cache.is_empty());
  cache.insert({1, 0}, result(60));
  cache.insert({2, 0}, result(40));
  EXPECT_EQ(cache.total_bytes(), 100u);
  cache.insert({3, 0}, result(1));  // 101 bytes: the oldest goes
  EXPECT_FALSE(cache.get({1, 0}));
  EXPECT_EQ(cache.total_bytes(), 41u);
  cache.insert({4, 0}, result(100));  // exactly the limit: stored, everything else evicted
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_EQ(cache.total_bytes(), 100u);
  cache.insert({4, 0}, result(7));  // a replaced key counts its new size only
  EXPECT_EQ(cache.total_bytes(), 7u);
  EXPECT_EQ(cache.get({4, 0})->rows, Rows{row(1, 7)});
  // Keys differing only in scope are different entries.
  cache.insert({4, 1}, result(8));
  EXPECT_EQ(cache.len(), 2u);
  cache.invalidate_all();
  EXPECT_TRUE(cache.is_empty());
  EXPECT_EQ(cache.total_bytes(), 0u);
  cache.invalidate_all();
  EXPECT_EQ(cache.len(), 0u);
}

TEST(ResultCache, TimeBoundEntriesExpireOnLookup) {
  LruResultCache cache(16, 1 << 20);
  const Clock::time_point t0 = Clock::now();
  cache.insert({1, 0}, result(1, CachePolicy::time_bound({5, 0}), t0));
  // The lifetime ends at exactly 5 s: an age of 4.9 s is a hit, 5 s is a miss, and that miss also
  // removes the entry.
  EXPECT_TRUE(cache.get_at({1, 0}, t0 + 4900ms));
  EXPECT_FALSE(cache.get_at({1, 0}, t0 + 5s));
  EXPECT_EQ(cache.len(), 0u);

  cache.insert({2, 0}, result(1, CachePolicy::time_bound({0, 0}), t0));
  EXPECT_EQ(cache.len(), 1u);
  EXPECT_FALSE(cache.get_at({2, 0}, t0));
  EXPECT_EQ(cache.len(), 0u);

  cache.insert({3, 0}, result(1, CachePolicy::permanent(), t0));
  EXPECT_TRUE(cache.get_at({3, 0}, t0 + std::chrono::hours(24 * 365 * 100)));
  // A lifetime of 2^64-1 seconds is more than a nanosecond clock can represent, so an overflow in
  // the age comparison would show up here as an early expiry.
  cache.insert({4, 0}, result(1, CachePolicy::time_bound({~std::uint64_t{0}, 0}), t0));
  EXPECT_TRUE(cache.get_at({4, 0}, t0 + std::chrono::hours(24 * 365 * 100)));
  // A clock reading before the store counts as no time passed.
  cache.insert({5, 0}, result(1, CachePolicy::time_bound({1, 0}), t0));
  EXPECT_TRUE(cache.get_at({5, 0}, t0 - 10s));
}

}  // namespace
