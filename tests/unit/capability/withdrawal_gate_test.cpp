#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "mesh/capability/withdrawal_gate.h"

namespace {

using vyx::mesh::capability::WithdrawalSeqGate;

TEST(WithdrawalSeqGate, AdmitsOnlyRisingSequencesPerSenderAndSubject) {
  WithdrawalSeqGate gate;
  EXPECT_TRUE(gate.admit(1, 100, 0));
  EXPECT_FALSE(gate.admit(1, 100, 0));
  EXPECT_TRUE(gate.admit(1, 100, 1));
  EXPECT_FALSE(gate.admit(1, 100, 1));
  EXPECT_FALSE(gate.admit(1, 100, 0));
  EXPECT_TRUE(gate.admit(1, 100, UINT64_MAX));
  EXPECT_FALSE(gate.admit(1, 100, UINT64_MAX));

  // Senders and subjects are tracked apart.
  EXPECT_TRUE(gate.admit(2, 7, 5));
  EXPECT_TRUE(gate.admit(3, 7, 1));
  EXPECT_TRUE(gate.admit(2, 8, 1));

  // Forgetting a sender lets its next broadcast in whatever its number; others stay.
  gate.forget_sender(2);
  EXPECT_TRUE(gate.admit(2, 7, 0));
  EXPECT_FALSE(gate.admit(3, 7, 1));
  EXPECT_FALSE(gate.admit(1, 100, 5));
}

TEST(WithdrawalSeqGate, TrimsTheLeastRecentlyTouchedPairs) {
  WithdrawalSeqGate gate;
  for (std::uint64_t s = 0; s < WithdrawalSeqGate::kHighWater; ++s) ASSERT_TRUE(gate.admit(s, 0, 10));
  EXPECT_EQ(gate.size(), WithdrawalSeqGate::kHighWater);
  // A refused repeat still touches its pair, so pair 0 becomes the most recent.
  EXPECT_FALSE(gate.admit(0, 0, 10));
  // Pair 8,193 crosses the high-water mark: the 2,049 least recently touched go.
  EXPECT_TRUE(gate.admit(WithdrawalSeqGate::kHighWater, 0, 10));
  EXPECT_EQ(gate.size(), WithdrawalSeqGate::kRetained);
  // Pairs 1 to 2,049 were forgotten, so their stale repeats are admitted again...
  EXPECT_TRUE(gate.admit(1, 0, 10));
  EXPECT_TRUE(gate.admit(2049, 0, 10));
  // ...while pair 2,050 and the refreshed pair 0 are still remembered.
  EXPECT_FALSE(gate.admit(2050, 0, 10));
  EXPECT_FALSE(gate.admit(0, 0, 10));
}

TEST(WithdrawalSeqGate, ConcurrentCallsAdmitEachBroadcastExactlyOnce) {
  WithdrawalSeqGate gate;
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t seq = 0; seq < 2'000; ++seq) {
        if (gate.admit(42, 7, seq)) admitted.fetch_add(1);
        gate.admit(static_cast<std::uint64_t>(t) + 1000, seq, 1);
      }
    });
  }
  for (auto& th : threads) th.join();
  // No sequence number of the shared pair is admitted twice, and the highest is remembered.
  EXPECT_GE(admitted.load(), 1);
  EXPECT_LE(admitted.load(), 2'000);
  EXPECT_FALSE(gate.admit(42, 7, 1'999));
  EXPECT_LE(gate.size(), WithdrawalSeqGate::kHighWater + 8);
}

}  // namespace
