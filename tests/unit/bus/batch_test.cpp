/*
 * Tests how a shard's events are grouped into batches and how a batch is delivered to an adapter.
 * The worker tests pass in made-up time points, so size targets, delays and sequence numbers are
 * checked without sleeping. The dispatch tests run the real coroutine against a recording adapter
 * and measure actual time, so their upper bounds leave slack for scheduling.
 */
#include <gtest/gtest.h>

#include "bus/shard/batch.h"
#include "bus_test_util.h"

namespace vyx::bus {
namespace {

using namespace std::chrono_literals;
using testing::RecordingAdapter;
using Clock = BatchWorker::Clock;

// Timestamps run upwards from first_ts, so a test can tell from a batch's first event where in the
// stream the batch begins.
Chunk chunk_of(std::size_t n, std::uint64_t first_ts = 0) {
  Chunk c;
  for (std::size_t i = 0; i < n; ++i) c.push_back(InternalEvent{SharedBytes(std::string_view("e")), first_ts + i, 3});
  return c;
}

// 25 chunks of 1000 fill the target of 10000 on the 10th and the 20th chunk; the last five stay
// pending. The first of those arrives at t0 + 20us, which is when their 10 ms delay starts.
TEST(BatchWorkerTest, FixedTargetFormsFullBatchesAndTheRestAfterTheDelay) {
  BatchConfig cfg;
  cfg.adaptive = false;
  cfg.max_size = 10000;
  auto mirror = std::make_shared<std::atomic<std::uint64_t>>(0);
  const auto t0 = Clock::now();
  BatchWorker w(3, cfg, 0, mirror, t0);
  std::vector<SharedBatch> batches;
  for (int i = 0; i < 25; ++i) {
    if (auto b = w.on_chunk(chunk_of(1000, i * 1000), t0 + std::chrono::microseconds(i))) batches.push_back(*b);
  }
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0]->events.size(), 10000u);
  EXPECT_EQ(batches[1]->events.size(), 10000u);
  EXPECT_EQ(w.pending(), 5000u);
  // 4 ms of the 10 have passed, so 6 remain to wait.
  EXPECT_EQ(w.receive_timeout(t0 + 20us + 4ms), 6ms);
  EXPECT_FALSE(w.check_timeout(t0 + 20us + 9ms));
  auto rest = w.check_timeout(t0 + 20us + 10ms);
  ASSERT_TRUE(rest);
  EXPECT_EQ((*rest)->events.size(), 5000u);
  // Sequence numbers run on from batch to batch; a zero nonce is stamped as 1.
  EXPECT_EQ(batches[0]->sequence_start, 0u);
  EXPECT_EQ(batches[1]->sequence_start, 10000u);
  EXPECT_EQ((*rest)->sequence_start, 20000u);
  EXPECT_EQ(mirror->load(), 25000u);
  EXPECT_EQ((*rest)->producer_nonce, 1u);
  EXPECT_EQ((*rest)->shard_id, 3);
  EXPECT_EQ((*rest)->events.front().insertion_ts, 20000u);
  // With nothing pending the wait falls back to the full delay, whatever time is passed in.
  EXPECT_EQ(w.receive_timeout(t0), 10ms);
  EXPECT_FALSE(w.take_all());
}

TEST(BatchWorkerTest, SingleEventWaitsForTheDelay) {
  BatchConfig cfg;  // defaults: adaptive 1000..10000, 10 ms
  const auto t0 = Clock::now();
  BatchWorker w(0, cfg, 42, nullptr, t0);
  EXPECT_FALSE(w.on_chunk(chunk_of(1), t0));
  EXPECT_FALSE(w.check_timeout(t0 + 9ms));
  auto b = w.check_timeout(t0 + 10ms);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->events.size(), 1u);
  EXPECT_EQ((*b)->producer_nonce, 42u);
}

// The delay counts from the first event's ingest: time it spent before the worker saw it is
// part of the delay, and a batch whose first event is already due leaves with its chunk.
TEST(BatchWorkerTest, TheDelayCountsFromTheFirstEventsIngest) {
  BatchConfig cfg;  // 10 ms
  const auto t0 = Clock::now();
  BatchWorker w(0, cfg, 1, nullptr, t0);
  // The last argument is the ingest time. The event was 4 ms old on receipt, which leaves 6 ms.
  EXPECT_FALSE(w.on_chunk(chunk_of(1), t0 + 4ms, t0));
  EXPECT_EQ(w.receive_timeout(t0 + 4ms), 6ms);
  // Later chunks do not move the start.
  EXPECT_FALSE(w.on_chunk(chunk_of(1), t0 + 9ms, t0 + 9ms));
  auto b = w.check_timeout(t0 + 10ms);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->events.size(), 2u);

  // Ingested at 15 ms and received at 25 ms, the chunk has already used up its 10 ms, so on_chunk
  // returns the batch at once, well below the size target.
  auto late = w.on_chunk(chunk_of(3), t0 + 25ms, t0 + 15ms);
  ASSERT_TRUE(late);
  EXPECT_EQ((*late)->events.size(), 3u);
  // An ingest time after the receipt (clocks read in another order) counts as the receipt.
  EXPECT_FALSE(w.on_chunk(chunk_of(1), t0 + 30ms, t0 + 31ms));
  EXPECT_EQ(w.receive_timeout(t0 + 30ms), 10ms);
}

TEST(BatchWorkerTest, AdaptiveTargetFollowsTheArrivalRate) {
  BatchConfig cfg;
  cfg.min_size = 100;
  cfg.max_size = 100000;
  const auto t0 = Clock::now();
  BatchWorker w(0, cfg, 1, nullptr, t0);
  // 1000 events per 100 us = 10 M/s, so 50000 expected in 5 ms: the target climbs towards it
  // by a quarter of the gap per adjustment (at most one per 10 ms).
  auto t = t0;
  std::uint64_t previous = w.current_batch_size();
  // 400 steps of 100 us span 40 ms, room for about four adjustments. Each one leaves three
  // quarters of the gap, so the target passes 20000 but does not reach beyond 50000. Taking the
  // events out after each chunk keeps them from piling up.
  for (int i = 0; i < 400; ++i) {
    t += 100us;
    w.on_chunk(chunk_of(1000), t);
    (void)w.take_all();
  }
  EXPECT_GT(w.current_batch_size(), previous);
  EXPECT_LE(w.current_batch_size(), 50000u);
  EXPECT_GT(w.current_batch_size(), 20000u);
  // A trickle brings it back down to min_size.
  for (int i = 0; i < 200; ++i) {
    // One event per 20 ms means less than one expected in 5 ms, so min_size is what holds the
    // target at 100.
    t += 20ms;
    w.on_chunk(chunk_of(1), t);
    (void)w.take_all();
  }
  EXPECT_EQ(w.current_batch_size(), 100u);
}

// The base doubles from 100 and stays at 3200 from the sixth attempt on. The result lies from 75%
// up to, but not including, 125% of it, so attempt 0 gives 75 to 124. The same arguments give the
// same delay, which lets the dispatch tests below compute the pause they expect.
TEST(BatchDispatch, BackoffIsJitteredAroundADoublingBase) {
  const std::uint64_t bases[] = {100, 200, 400, 800, 1600, 3200, 3200, 3200};
  for (std::uint32_t a = 0; a < 8; ++a) {
    const auto d = dispatch_backoff(5, a).count();
    EXPECT_GE(d, static_cast<long>(bases[a] * 3 / 4)) << a;
    EXPECT_LT(d, static_cast<long>(bases[a] * 5 / 4)) << a;
    EXPECT_EQ(d, dispatch_backoff(5, a).count());
  }
}

class DispatchTest : public testing::RuntimeTest {};

TEST_F(DispatchTest, TransientFailuresAreRetriedWithBackoffSameBatchEachTime) {
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->always = std::unexpected(AdapterError::transient("later"));
  auto batch = std::make_shared<const Batch>(Batch{chunk_of(2), 0, 9, 1});
  const bool ok = run(dispatch_batch(adapter, batch, 1s, 3, 1));
  EXPECT_FALSE(ok);
  // Three retries come on top of the first attempt, making four calls.
  ASSERT_EQ(adapter->calls.size(), 4u);
  // Comparing pointers proves that a retry sends the very same batch, with its nonce and sequence
  // start unchanged, not a rebuilt copy.
  for (const auto& c : adapter->calls) EXPECT_EQ(c.batch.get(), batch.get());
  for (std::size_t i = 1; i < 4; ++i) {
    const auto gap = adapter->calls[i].at - adapter->calls[i - 1].at;
    // The last argument of dispatch_batch also feeds the backoff, so passing 1 here reproduces the
    // pause before each retry; attempt numbers start at 0.
    const auto expected = dispatch_backoff(1, static_cast<std::uint32_t>(i - 1));
    EXPECT_GE(gap, expected);
    EXPECT_LT(gap, expected + 150ms);
  }
}

// Only transient and backpressure errors are worth another attempt. The other kinds end after one
// call even with three retries allowed, and zero retries means a single attempt for a transient
// error too.
TEST_F(DispatchTest, OutcomesByErrorKind) {
  struct Case {
    std::deque<AdapterResult> script;
    std::uint32_t retries;
    bool accepted;
    std::size_t calls;
  };
  const std::vector<Case> cases = {
      {{std::unexpected(AdapterError::fatal("no"))}, 3, false, 1},
      {{std::unexpected(AdapterError::connection("no"))}, 3, false, 1},
      {{std::unexpected(AdapterError::shutdown())}, 3, false, 1},
      {{std::unexpected(AdapterError::serialization("x"))}, 3, false, 1},
      {{std::unexpected(AdapterError::backpressure()), AdapterResult{}}, 3, true, 2},
      {{std::unexpected(AdapterError::transient("t"))}, 0, false, 1},
      {{AdapterResult{}}, 0, true, 1},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto adapter = std::make_shared<RecordingAdapter>();
    adapter->script = cases[i].script;
    adapter->always = cases[i].script.back();
    auto batch = std::make_shared<const Batch>(Batch{chunk_of(1), 0, 1, 0});
    EXPECT_EQ(run(dispatch_batch(adapter, batch, 1s, cases[i].retries, 0)), cases[i].accepted) << i;
    EXPECT_EQ(adapter->calls.size(), cases[i].calls) << i;
  }
}

TEST_F(DispatchTest, AnAdapterThatNeverAnswersCostsTheTimeoutPerAttempt) {
  auto adapter = std::make_shared<RecordingAdapter>();
  adapter->batch_delay = 10s;
  auto batch = std::make_shared<const Batch>(Batch{chunk_of(1), 0, 1, 0});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(dispatch_batch(adapter, batch, 150ms, 1, 0)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(adapter->calls.size(), 2u);
  const auto backoff = dispatch_backoff(0, 0);
  // Two attempts of 150 ms each plus the one pause between them. The adapter's own 10 s delay must
  // not show in the total.
  EXPECT_GE(took, 300ms + backoff);
  EXPECT_LT(took, 300ms + backoff + 300ms);
}

}  // namespace
}  // namespace vyx::bus
