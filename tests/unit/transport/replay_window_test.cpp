/*
 * Feeds counters to two sliding replay windows in deliberate orders and checks which are accepted.
 * A counter passes when it is fresh and not too far below the highest one committed; commit
 * records it, so a repeat is refused. The order of calls in each test matters, since every
 * accepted commit can move the window and change later answers.
 */
#include <gtest/gtest.h>

#include <limits>

#include "transport/replay_window.h"

namespace vyx::transport {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(ReplayWindow, AcceptsEachCounterOnceInAnyOrder) {
  ReplayWindow w;
  // Zero is a real counter: an empty window must not be mistaken for one that has already seen it.
  EXPECT_TRUE(w.commit(0));
  EXPECT_FALSE(w.commit(0));
  EXPECT_TRUE(w.commit(5));
  for (std::uint64_t c : {3, 1, 4, 2}) EXPECT_TRUE(w.commit(c)) << c;
  for (std::uint64_t c = 0; c <= 5; ++c) EXPECT_FALSE(w.commit(c)) << c;
  EXPECT_EQ(w.next(), 6u);
}

TEST(ReplayWindow, FirstCounterMayBeAnything) {
  ReplayWindow w;
  EXPECT_TRUE(w.commit(123456789));
  EXPECT_EQ(w.next(), 123456790u);
}

TEST(ReplayWindow, KeepsExactly1024CountersBelowTheHighest) {
  ReplayWindow w;
  ASSERT_TRUE(w.commit(2000));
  EXPECT_TRUE(w.commit(977));   // distance 1023
  EXPECT_FALSE(w.commit(976));  // distance 1024
  EXPECT_FALSE(w.commit(977));
}

TEST(ReplayWindow, LargeJumpClearsTheWindow) {
  ReplayWindow w;
  ASSERT_TRUE(w.commit(2000));
  ASSERT_TRUE(w.commit(5000));
  EXPECT_FALSE(w.commit(2000));
  EXPECT_FALSE(w.commit(3976));
  EXPECT_TRUE(w.commit(3977));
  // This fresh value just below the new top shows that the jump left no stale bits behind.
  EXPECT_TRUE(w.commit(4999));
  EXPECT_FALSE(w.commit(5000));
}

TEST(ReplayWindow, ShiftsCarryBitsAcrossWords) {
  // Accept every even counter up to 1000, then move by amounts that are not multiples of 64:
  // each earlier counter must stay refused exactly while it is inside the window.
  ReplayWindow w;
  for (std::uint64_t c = 0; c <= 1000; c += 2) ASSERT_TRUE(w.commit(c));
  // The shifts are 37 and then 63.
  ASSERT_TRUE(w.commit(1037));
  ASSERT_TRUE(w.commit(1100));
  for (std::uint64_t c = 0; c <= 1100; ++c) {
    const bool in_window = 1100 - c < ReplayWindow::kBits;
    const bool seen = (c <= 1000 && c % 2 == 0) || c == 1037 || c == 1100;
    // This pass must leave the window unchanged, because the commits below expect the same
    // counters to be still fresh.
    EXPECT_EQ(w.would_accept(c), in_window && !seen) << c;
  }
  // Starts at the lowest counter still inside: 1100 - 77 = 1023.
  for (std::uint64_t c = 77; c <= 1100; ++c) {
    const bool seen = (c <= 1000 && c % 2 == 0) || c == 1037 || c == 1100;
    EXPECT_EQ(w.commit(c), !seen) << c;
  }
}

TEST(ReplayWindow, TopOfTheCounterRangeEndsTheSession) {
  ReplayWindow w;
  EXPECT_FALSE(w.commit(kMax));
  EXPECT_TRUE(w.commit(kMax - 2));
  EXPECT_FALSE(w.commit(kMax));
  EXPECT_TRUE(w.commit(kMax - 1));
  // This counter is fresh and only two below the highest, so distance alone would not refuse it.
  EXPECT_FALSE(w.commit(kMax - 3)) << "after 2^64 - 2 nothing more is accepted";
  EXPECT_FALSE(w.commit(kMax));
}

TEST(RouteHopWindow, KeepsThe128BelowTheHighestAndUsesTheWholeRange) {
  RouteHopWindow w;
  ASSERT_TRUE(w.commit(kMax - 200));
  ASSERT_TRUE(w.commit(kMax - 1));
  EXPECT_TRUE(w.commit(kMax)) << "the top of the range is an ordinary sequence here";
  EXPECT_FALSE(w.commit(kMax));
  // Distance 128 is still inside, so the span is 129 values counting the highest.
  EXPECT_TRUE(w.commit(kMax - 128));
  EXPECT_FALSE(w.would_accept(kMax - 129));
  EXPECT_FALSE(w.commit(kMax - 1));
  for (std::uint64_t back = 2; back < 128; back += 7) EXPECT_TRUE(w.commit(kMax - back)) << back;
  for (std::uint64_t back = 2; back < 128; back += 7) EXPECT_FALSE(w.commit(kMax - back)) << back;
}

}  // namespace
}  // namespace vyx::transport
