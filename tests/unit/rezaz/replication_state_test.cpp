/*
 * Checks the in-memory state behind replication: heartbeat records and the leader belief drawn
 * from them, a token bucket for bandwidth, a backoff for catch-up and a table of requests awaiting
 * answers. Time is always passed in as an argument, offset from one clock reading per test, so
 * nothing sleeps and the edges of each window are hit exactly. The tests share no objects. Only
 * the last one joins two of the parts, clearing the leader belief together with the requests sent
 * to that leader.
 */
#include <gtest/gtest.h>

#include "storage/rezaz/replication/state.h"

namespace vyx::rezaz::replication {
namespace {

using namespace std::chrono_literals;

TEST(ReplicationHeartbeats, TheBeliefGoesToTheClaimedLeaderWithMostEventsTiesToTheSmallerId) {
  struct Case {
    const char* name;
    NodeId a;
    NodeId b;
    std::uint64_t b_next;
    std::uint8_t b_role;
    NodeId belief;
  };
  // Node a always claims leadership first with 10 events, then b reports. For example, 5 at 10
  // followed by 3 at 10 is a tie and moves the belief to 3, while 7 at 10 leaves it at 5.
  const Case cases[] = {
      {"tie, smaller B", 5, 3, 10, 0, 3},
      {"tie, larger B", 5, 7, 10, 0, 5},
      {"more events", 5, 7, 11, 0, 7},
      {"fewer events", 3, 2, 9, 0, 3},
      {"a follower never moves it", 5, 3, 99, 1, 5},
  };
  const auto now = Clock::now();
  for (const auto& c : cases) {
    HeartbeatTracker t(500);
    t.record_heartbeat(c.a, 0, 10, now);
    ASSERT_EQ(t.leader_belief, c.a);
    t.record_heartbeat(c.b, c.b_role, c.b_next, now);
    EXPECT_EQ(t.leader_belief, c.belief) << c.name;
    // The peer's own record is updated even when its heartbeat doesn't move the belief.
    EXPECT_EQ(t.peer_state(c.b)->next_seq, c.b_next) << c.name;
  }
}

TEST(ReplicationHeartbeats, LivenessIsThreeIntervals) {
  HeartbeatTracker t(500);
  const auto now = Clock::now();
  // With a 500 ms interval the window is 1500 ms and its end is excluded: 1499 ms old is live,
  // 1500 ms is not. Node 3 never sent a heartbeat and counts as not live.
  t.record_heartbeat(1, 1, 0, now - 1499ms);
  t.record_heartbeat(2, 1, 0, now - 1500ms);
  EXPECT_TRUE(t.is_live(1, now));
  EXPECT_FALSE(t.is_live(2, now));
  EXPECT_FALSE(t.is_live(3, now));
  EXPECT_EQ(*t.peer_lag(1, now), 1499ms);
  EXPECT_EQ(*t.peer_lag(1, now - 1600ms), Clock::duration::zero()) << "negative lag counts as zero";
  // Three times this interval would overflow, so the window saturates instead of wrapping to a
  // short one.
  EXPECT_EQ(HeartbeatTracker(UINT64_MAX).liveness_window(), Clock::duration::max());
}

TEST(ReplicationBudget, ClassesChargeTheBucketAsSpecified) {
  const auto t0 = Clock::now();
  const double rate = budget_rate(0.5f);
  ASSERT_EQ(rate, 62'500'000.0);
  {  // foreground: more than the bucket passes only when it is full, and empties it
    auto b = BandwidthBudget::full(rate, t0);
    EXPECT_TRUE(b.try_consume_with_class(70'000'000, BandwidthClass::Foreground, t0, 0.3f));
    EXPECT_EQ(b.tokens, 0.0);
    EXPECT_FALSE(b.try_consume_with_class(70'000'000, BandwidthClass::Foreground, t0, 0.3f));
    // The empty charge must also leave the refill time alone: the next charge, at the same
    // instant, still needs the whole second's credit of 62,500,000.
    EXPECT_TRUE(b.try_consume_with_class(0, BandwidthClass::Foreground, t0 + 1s, 0.3f));
    EXPECT_EQ(b.tokens, 0.0) << "a charge of 0 does not refill";
    EXPECT_TRUE(b.try_consume_with_class(62'500'000, BandwidthClass::Foreground, t0 + 1s, 0.3f)) << "refilled";
  }
  {  // background: only the top 30% of the bucket, widened from 32 bits
    const double floor = (1.0 - static_cast<double>(0.3f)) * 62'500'000.0;
    const auto max_bg = static_cast<std::uint64_t>(62'500'000.0 - floor);
    auto b = BandwidthBudget::full(rate, t0);
    // The refused charge must take nothing, or the largest allowed one right after it would fail
    // too.
    EXPECT_FALSE(b.try_consume_with_class(max_bg + 1, BandwidthClass::Background, t0, 0.3f));
    EXPECT_TRUE(b.try_consume_with_class(max_bg, BandwidthClass::Background, t0, 0.3f));
  }
  {  // a starved background class gets one small request even from an empty bucket
    auto b = BandwidthBudget::full(rate, t0);
    b.tokens = 0;
    // Without refill the bucket stays empty, so a pass can only come from the starvation rule.
    // That rule is not yet open after 30 s, is open after 61 s, and admits at most a tenth of the
    // bucket, 6,250,000.
    b.refill_per_sec = 0;
    EXPECT_FALSE(b.try_consume_with_class(1000, BandwidthClass::Background, t0 + 30s, 0.3f));
    EXPECT_FALSE(b.try_consume_with_class(6'250'001, BandwidthClass::Background, t0 + 61s, 0.3f));
    EXPECT_TRUE(b.try_consume_with_class(6'250'000, BandwidthClass::Background, t0 + 61s, 0.3f));
    EXPECT_EQ(b.tokens, 0.0);
  }
  {  // realtime overdraws to zero, never above half the bucket in one go
    auto b = BandwidthBudget::full(rate, t0);
    b.tokens = 0;
    EXPECT_TRUE(b.try_consume_with_class(31'250'000, BandwidthClass::Realtime, t0, 0.3f));
    EXPECT_FALSE(b.try_consume_with_class(31'250'001, BandwidthClass::Realtime, t0, 0.3f));
    // Only the granted half is counted; the refused request adds nothing. The refund of 31,250,100
    // then pays off these 31,250,000 first and leaves 100 for the tokens.
    EXPECT_EQ(b.realtime_total, 31'250'000.0);
    b.refund(31'250'100);
    EXPECT_EQ(b.realtime_total, 0.0);
    EXPECT_EQ(b.tokens, 100.0) << "what exceeds the realtime total goes back to the tokens";
  }
  // The fraction is clamped between the float epsilon and 1, so zero or negative input still gives
  // a rate above zero.
  EXPECT_EQ(budget_rate(0.0f), static_cast<double>(std::numeric_limits<float>::epsilon()) * 125'000'000.0);
  EXPECT_EQ(budget_rate(-1e-40f), budget_rate(0.0f));
  EXPECT_EQ(budget_rate(3.0f), 125'000'000.0);
}

TEST(ReplicationBackoff, DelaysFromTheFourthEmptyAnswerAndForgetsOldEntries) {
  CatchupBackoff b;
  const auto now = Clock::now();
  // Total of empty answers so far, and the wait in seconds expected after it. The wait doubles
  // from 1 and is capped, so the ninth gives 30 and not 32.
  const std::pair<int, std::optional<int>> steps[] = {{1, {}}, {2, {}}, {3, {}}, {4, 1}, {5, 2},
                                                      {6, 4},  {7, 8},  {8, 16}, {9, 30}, {30, 30}};
  int done = 0;
  for (auto [n, delay] : steps) {
    // The entry lives on across rows, so only the missing answers are added, 21 of them for the
    // last row.
    while (done < n) {
      b.record_empty(7, now);
      ++done;
    }
    const auto& e = b.entries.at(7);
    EXPECT_EQ(e.empties, static_cast<std::uint32_t>(n));
    if (delay) {
      EXPECT_EQ(*e.next_allowed, now + std::chrono::seconds(*delay)) << n;
    } else {
      EXPECT_FALSE(e.next_allowed) << n;
    }
  }
  EXPECT_TRUE(b.blocked(7, now));
  b.record_progress(7);
  EXPECT_FALSE(b.blocked(7, now));
  // Four empties set a wait of 1 s. The sweep counts from the end of that wait: 59 s past it the
  // entry stays, 60 s past it the entry goes.
  for (int i = 0; i < 4; ++i) b.record_empty(8, now);
  b.sweep(now + 1s + 59s);
  EXPECT_TRUE(b.entries.contains(8));
  b.sweep(now + 1s + 60s);
  EXPECT_FALSE(b.entries.contains(8));
}

TEST(ReplicationOutstanding, TakenOnceWhileFreshAndBoundedByRecency) {
  OutstandingRequests o;
  const auto now = Clock::now();
  o.insert(1, 10, now - 29900ms);
  o.insert(1, 11, now - 30s);
  o.insert(1, 12, now + 1s);
  EXPECT_TRUE(o.take(1, 10, now));
  EXPECT_FALSE(o.take(1, 10, now)) << "a second take";
  EXPECT_FALSE(o.take(1, 11, now)) << "30 s old";
  EXPECT_TRUE(o.take(1, 12, now)) << "sent later than now";
  o.insert(1, 13, now - 90s);
  // The last argument lifts the 30 s age limit, but the entry is still used up by the first take.
  EXPECT_TRUE(o.take(1, 13, now, true)) << "an answer in pieces, however long they took";
  EXPECT_FALSE(o.take(1, 13, now, true)) << "a second take";
  for (std::uint64_t i = 0; i < 300; ++i) o.insert(2, i, now);
  EXPECT_EQ(o.size(), kMaxOutstandingRequests);
  EXPECT_FALSE(o.take(2, 0, now)) << "the least recently used went first";
  EXPECT_TRUE(o.take(2, 299, now));
}

TEST(ReplicationOutstanding, ForgettingTheLeaderDropsItsRequests) {
  Guarded<HeartbeatTracker> tracker(500);
  Guarded<OutstandingRequests> out;
  const auto now = Clock::now();
  tracker.value.record_heartbeat(4, 0, 1, now);
  out.value.insert(4, 1, now);
  out.value.insert(5, 2, now);
  // The belief is what names node 4 as the peer whose requests must go, so it has to be read
  // before it is cleared. Requests to node 5 stay.
  clear_leader_belief_and_tokens(tracker, out);
  EXPECT_FALSE(tracker.value.leader_belief);
  EXPECT_FALSE(out.value.take(4, 1, now));
  EXPECT_TRUE(out.value.take(5, 2, now));
}

}  // namespace
}  // namespace vyx::rezaz::replication
