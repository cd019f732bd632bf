#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "bus/adapter/producer_nonce.h"
#include "bus/adapter/vyx_config.h"
#include "bus_test_util.h"

namespace vyx::bus {
namespace {

using namespace std::chrono_literals;
using testing::RecordingFactory;
using testing::RecordingAdapter;

class BusTest : public testing::RuntimeTest {
 protected:
  std::unique_ptr<EventBus> build(EventBusConfigBuilder b) {
    auto config = b.build();
    EXPECT_TRUE(config) << message(config.error());
    auto bus = run(EventBus::create(std::move(*config)));
    EXPECT_TRUE(bus) << message(bus.error());
    return bus ? std::move(*bus) : nullptr;
  }
  // A bus over the recording back end.
  std::unique_ptr<EventBus> build_recorded(EventBusConfigBuilder b) {
    b.adapter(AdapterConfig::vyx(VyxAdapterConfig{})).adapter_factory(RecordingFactory::over(recorder_));
    return build(std::move(b));
  }
  std::string create_error(EventBusConfig c) {
    auto bus = run(EventBus::create(std::move(c)));
    return bus ? std::string("ok") : message(bus.error());
  }

  std::shared_ptr<RecordingAdapter> recorder_ = std::make_shared<RecordingAdapter>();
  std::filesystem::path tmp_ = [] {
    char t[] = "/tmp/vyx-bus-XXXXXX";
    return std::filesystem::path(::mkdtemp(t));
  }();
  ~BusTest() override { std::filesystem::remove_all(tmp_); }
};

TEST_F(BusTest, LifecycleWithTheNoopBackEnd) {
  auto bus = build(testing::small_bus(3));
  ASSERT_TRUE(bus);
  EXPECT_EQ(bus->num_shards(), 3);
  EXPECT_EQ(bus->counters().events_ingested(), 0u);
  EXPECT_EQ(bus->ingest_raw_batch({}), 0u);
  EXPECT_EQ(bus->ingest_batch({}), 0u);
  EXPECT_EQ(bus->counters().events_dropped(), 0u);

  auto r = bus->ingest_raw(RawEvent::from_text(R"({"a":1})"));
  ASSERT_TRUE(r);
  EXPECT_LT(r->shard_id, 3);
  EXPECT_TRUE(bus->ingest(boost::json::parse(R"({"b":2,"a":1})")));
  std::vector<RawEvent> batch;
  for (int i = 0; i < 10; ++i) batch.push_back(RawEvent::from_text(std::to_string(i)));
  EXPECT_EQ(bus->ingest_raw_batch(std::move(batch)), 10u);
  EXPECT_EQ(bus->ingest_batch({boost::json::value(1), boost::json::value("x")}), 2u);
  EXPECT_EQ(bus->counters().events_ingested(), 14u);

  EXPECT_TRUE(run(bus->flush()));
  EXPECT_EQ(bus->counters().events_dispatched.load(), 14u);
  auto page = run(bus->poll({.limit = 10}));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->events.empty());
  EXPECT_FALSE(page->has_more);

  EXPECT_TRUE(run(bus->shutdown_via_ref()));
  EXPECT_TRUE(bus->is_shutdown_completed());
  auto refused = bus->ingest_raw(RawEvent::from_text("{}"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "event bus is shutting down");
  std::vector<RawEvent> late;
  late.push_back(RawEvent::from_text("{}"));
  EXPECT_EQ(bus->ingest_raw_batch(std::move(late)), 0u);
  EXPECT_EQ(bus->counters().events_ingested(), 14u);
  EXPECT_EQ(bus->counters().events_dropped(), 0u);
  // Polls still reach the back end; a second shutdown succeeds at once.
  EXPECT_TRUE(run(bus->poll({.limit = 1})));
  EXPECT_TRUE(run(bus->shutdown_via_ref()));
  EXPECT_TRUE(run(EventBus::shutdown(std::move(bus))));
}

TEST_F(BusTest, ConstructionFailures) {
  auto bad = *testing::small_bus().build();
  bad.num_shards = 0;
  EXPECT_EQ(create_error(bad), "fatal error: invalid configuration: num_shards must be > 0");

  auto vyx = *testing::small_bus()
                  .adapter(AdapterConfig::vyx(VyxAdapterConfig{}))
                  .adapter_factory(RecordingFactory::over(recorder_))
                  .build();
  recorder_->init_result = std::unexpected(AdapterError::connection("peer unreachable"));
  EXPECT_EQ(create_error(vyx), "connection error: peer unreachable");
  recorder_->init_result = {};
  recorder_->init_delay = 300ms;
  vyx.adapter_timeout = 50ms;
  EXPECT_EQ(create_error(vyx), "fatal error: adapter init timed out");

  vyx.adapter_factory = nullptr;
  EXPECT_EQ(create_error(vyx), "fatal error: the point-to-point adapter is not available");

  auto redis = *testing::small_bus().adapter(AdapterConfig::redis(RedisAdapterConfig::from_url("rediss://h"))).build();
  EXPECT_EQ(create_error(redis).rfind("connection error: ", 0), 0u);
}

TEST_F(BusTest, EveryIngestIsAccountedUnderConcurrentProducers) {
  auto b = testing::small_bus(4);
  b.backpressure_mode(BackpressureMode::drop_newest());
  auto bus = build_recorded(std::move(b));
  ASSERT_TRUE(bus);
  constexpr int kThreads = 8, kEach = 4000;
  std::atomic<std::uint64_t> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!bus->ingest_raw(RawEvent::from_text(std::to_string(t * kEach + i)))) refused++;
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto& c = bus->counters();
  EXPECT_EQ(c.events_ingested() + c.events_dropped(), std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(c.events_dropped(), refused.load());
  EXPECT_TRUE(run(bus->flush()));
  EXPECT_EQ(c.events_dispatched.load(), c.events_ingested());
  EXPECT_EQ(recorder_->accepted_events().size(), c.events_ingested());

  // Per shard, batches arrive in order with running sequence numbers, stamped with the nonce.
  std::map<std::uint16_t, std::uint64_t> next;
  for (const auto& call : recorder_->calls) {
    EXPECT_EQ(call.batch->sequence_start, next[call.batch->shard_id]);
    next[call.batch->shard_id] += call.batch->events.size();
    EXPECT_EQ(call.batch->producer_nonce, bus->producer_nonce());
    for (const auto& e : call.batch->events) EXPECT_EQ(e.shard_id, call.batch->shard_id);
  }
  std::uint64_t batches = 0;
  for (const auto& counters : bus->shard_manager().table().counters) batches += counters->batches_dispatched.load();
  EXPECT_EQ(batches, c.batches_dispatched.load());
}

TEST_F(BusTest, FlushWaitsForDeliveryEvenWhenIngestsWereRefused) {
  auto b = testing::small_bus(2);
  BatchConfig batch;
  batch.adaptive = false;
  batch.max_delay = 150ms;
  b.batch(batch);
  auto bus = build_recorded(std::move(b));
  ASSERT_TRUE(bus);
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_text(R"({"n":1})")));
  for (int i = 0; i < 5; ++i) {
    auto r = bus->ingest(boost::json::value{{"bad", std::nan("")}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, IngestionErrc::kSerialization);
  }
  EXPECT_EQ(bus->counters().events_dropped(), 5u);
  // More refusals than ingested events must not end the wait before the event is delivered.
  ASSERT_TRUE(run(bus->flush()));
  EXPECT_EQ(recorder_->accepted_events(), (std::vector<std::string>{R"({"n":1})"}));
}

TEST_F(BusTest, ABatchLostToTheBackEndIsCountedAndFailsTheFlush) {
  auto b = testing::small_bus(2);
  b.max_dispatch_retries(1);
  auto bus = build_recorded(std::move(b));
  ASSERT_TRUE(bus);
  recorder_->always = std::unexpected(AdapterError::fatal("disk on fire"));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(bus->ingest_raw(RawEvent::from_text(std::to_string(i))));
  auto flushed = run(bus->flush());
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().code, AdapterErrc::kFatal);
  EXPECT_NE(flushed.error().detail.find("10 events"), std::string::npos) << flushed.error().detail;
  const auto& c = bus->counters();
  EXPECT_EQ(c.events_failed.load(), 10u);
  EXPECT_EQ(c.events_dropped(), 10u);
  EXPECT_EQ(c.events_dispatched.load(), 0u);
  EXPECT_GE(c.batches_failed.load(), 1u);
  // Nothing lost since: the next flush succeeds.
  recorder_->always.reset();
  EXPECT_TRUE(run(bus->flush()));
}

TEST_F(BusTest, FlushWaitsForEachShardEvenWhileOthersKeepSettling) {
  auto bus = build_recorded(testing::small_bus(4));
  ASSERT_TRUE(bus);
  const auto shard_of = [&](const std::string& text) {
    return bus->shard_manager().select_shard_by_hash(RawEvent::from_text(text).hash);
  };
  const std::string slow = "slow-event";
  recorder_->held_shard = shard_of(slow);
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_text(slow)));

  // Other shards' events, ingested after the flush began, settle while the slow one is held:
  // they must not count for it.
  std::atomic<bool> flushed{false};
  std::optional<AdapterResult> result;
  std::thread flusher([&] {
    result = run(bus->flush());
    flushed = true;
  });
  std::this_thread::sleep_for(20ms);
  const auto feed_until = std::chrono::steady_clock::now() + 300ms;
  for (int i = 0; std::chrono::steady_clock::now() < feed_until; ++i) {
    const auto text = "fast-" + std::to_string(i);
    if (shard_of(text) == recorder_->held_shard.load()) continue;
    ASSERT_TRUE(bus->ingest_raw(RawEvent::from_text(text)));
    if (i % 64 == 0) std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(bus->counters().events_dispatched.load(), 1u);
  EXPECT_FALSE(flushed.load()) << "the flush returned before the held shard's event was delivered";

  recorder_->released = true;
  flusher.join();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  const auto accepted = recorder_->accepted_events();
  EXPECT_NE(std::find(accepted.begin(), accepted.end(), slow), accepted.end());
}

// A back end slower than the producers: the chunks that queue up while a batch is being
// handed over leave together in the next batch (up to its target, here the fixed max_size),
// in order, instead of one overdue batch per chunk.
TEST_F(BusTest, ChunksQueuedBehindASlowBatchLeaveTogether) {
  auto b = testing::small_bus(1);
  // Room for every event in the ring: a drain preempted on a busy machine leaves them there
  // (in a ring of 1,024 the oldest went, 127 in one run, counted as settled by the flush).
  b.ring_buffer_capacity(4096);
  BatchConfig batch;
  batch.adaptive = false;
  batch.min_size = 1;
  batch.max_size = 5000;
  batch.max_delay = 1ms;
  b.batch(batch);
  auto bus = build_recorded(std::move(b));
  ASSERT_TRUE(bus);
  recorder_->held_shard = 0;
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_text("first")));
  while (recorder_->call_count() == 0) std::this_thread::sleep_for(1ms);
  // Many small chunks: the drain takes what a few pushes left each time it looks.
  constexpr int kLater = 3000;
  for (int i = 0; i < kLater; ++i) {
    ASSERT_TRUE(bus->ingest_raw(RawEvent::from_text(std::to_string(i))));
    if (i % 50 == 49) std::this_thread::sleep_for(1ms);
  }
  while (bus->shard_manager().table().counters[0]->events_ingested.load() < kLater + 1 ||
         !bus->shard_manager().all_shards_empty()) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(5ms);  // the last chunk reaches the batch task's channel
  recorder_->released = true;
  ASSERT_TRUE(run(bus->flush()));
  EXPECT_EQ(recorder_->call_count(), 2u);  // the held batch, then everything queued behind it
  EXPECT_EQ(bus->shard_manager().table().counters[0]->events_evicted.load(), 0u) << "the ring held every event";
  const auto accepted = recorder_->accepted_events();
  ASSERT_EQ(accepted.size(), std::size_t{kLater} + 1);
  EXPECT_EQ(accepted.front(), "first");
  for (int i = 0; i < kLater; ++i) ASSERT_EQ(accepted[i + 1], std::to_string(i));
}

TEST_F(BusTest, ShutdownDeliversWhatTheRingsAndBatchesHold) {
  auto b = testing::small_bus(2);
  BatchConfig batch;
  batch.adaptive = false;
  batch.max_delay = 10s;  // nothing leaves before shutdown closes the channels
  b.batch(batch);
  auto bus = build_recorded(std::move(b));
  ASSERT_TRUE(bus);
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(bus->ingest_raw(RawEvent::from_text(std::to_string(i))));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(EventBus::shutdown(std::move(bus))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(recorder_->accepted_events().size(), 500u);
  EXPECT_EQ(recorder_->flushes.load(), 1);
  EXPECT_EQ(recorder_->shutdowns.load(), 1);
}

TEST_F(BusTest, BackEndThatHangsBoundsFlushAndShutdown) {
  auto b = testing::small_bus(2);
  b.adapter_timeout(200ms);
  auto bus = build_recorded(std::move(b));
  ASSERT_TRUE(bus);
  recorder_->batch_delay = 10s;
  recorder_->flush_delay = 10s;
  recorder_->shutdown_delay = 10s;
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(bus->ingest_raw(RawEvent::from_text(std::to_string(i))));
  auto start = std::chrono::steady_clock::now();
  auto flushed = run(bus->flush());
  ASSERT_FALSE(flushed);
  // The back end's own failure first, then what it left undelivered: the hung batch did not
  // answer, so its events may still be written.
  EXPECT_TRUE(message(flushed.error()).starts_with("fatal error: adapter flush timed out; 50 events in "))
      << message(flushed.error());
  EXPECT_NE(message(flushed.error()).find("are unconfirmed"), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  start = std::chrono::steady_clock::now();
  auto down = run(bus->shutdown_via_ref());
  ASSERT_FALSE(down);
  EXPECT_EQ(message(down.error()), "fatal error: adapter shutdown timed out");
  EXPECT_FALSE(bus->is_shutdown_completed());
  // The hung batch was retried by nobody (no retries): not accepted, and unconfirmed rather than
  // dropped, as it may still land.
  EXPECT_EQ(bus->counters().events_failed.load(), 50u);
  EXPECT_EQ(bus->counters().events_unconfirmed.load(), 50u);
  EXPECT_EQ(bus->counters().events_dropped(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(BusTest, ConcurrentShutdownsBothSucceed) {
  std::shared_ptr<EventBus> bus = build_recorded(testing::small_bus(2));
  ASSERT_TRUE(bus);
  auto a = runtime_.spawn(bus->shutdown_via_ref());
  auto b = runtime_.spawn(bus->shutdown_via_ref());
  EXPECT_TRUE(a.join());
  EXPECT_TRUE(b.join());
  EXPECT_TRUE(bus->is_shutdown_completed());
  EXPECT_EQ(recorder_->shutdowns.load(), 1);
}

TEST_F(BusTest, AnIngestThatNeverLeavesIsCountedOnceWhenShutdownStopsWaiting) {
  auto bus = build(testing::small_bus(1));
  ASSERT_TRUE(bus);
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_text("{}")));
  // A producer stuck inside an ingest call, as the in-flight count sees it.
  auto& stuck = const_cast<BusCounters&>(bus->counters()).in_flight_slot();
  stuck.fetch_add(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(bus->shutdown_via_ref()));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 5s);
  EXPECT_LT(waited, 8s);
  EXPECT_TRUE(bus->is_shutdown_completed());
  EXPECT_EQ(bus->counters().events_ingested(), 1u);
  EXPECT_EQ(bus->counters().events_dropped(), 1u);
  stuck.fetch_sub(1);
}

TEST_F(BusTest, EachBusHasItsOwnNonce) {
  auto one = build(testing::small_bus(1));
  auto two = build(testing::small_bus(1));
  ASSERT_TRUE(one && two);
  EXPECT_NE(one->producer_nonce(), 0u);
  EXPECT_NE(one->producer_nonce(), two->producer_nonce());
  EXPECT_NE(one->producer_nonce(), batch_process_nonce());
}

TEST_F(BusTest, ProducerNonceFileIsCreatedReusedAndChecked) {
  const auto path = tmp_ / "nonce";
  std::uint64_t first = 0;
  {
    auto bus = build(testing::small_bus(1).producer_nonce_path(path));
    ASSERT_TRUE(bus);
    first = bus->producer_nonce();
    EXPECT_NE(first, 0u);
    EXPECT_EQ(std::filesystem::file_size(path), 9u);
  }
  {
    auto bus = build(testing::small_bus(1).producer_nonce_path(path));
    EXPECT_EQ(bus->producer_nonce(), first);
  }
  auto write = [&](Bytes b) {
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(b.data()),
                                                                 static_cast<std::streamsize>(b.size()));
  };
  const std::string lead = "fatal error: failed to load/create producer-nonce file at " + path.string() + ": ";
  write(Bytes(8, 1));
  EXPECT_EQ(create_error(*testing::small_bus(1).producer_nonce_path(path).build()),
            lead + "producer-nonce file at " + path.string() + " has length 8 (expected 9 for v1)");
  write(Bytes(10, 1));
  EXPECT_EQ(create_error(*testing::small_bus(1).producer_nonce_path(path).build()),
            lead + "producer-nonce file at " + path.string() + " has length 10 (expected 9 for v1)");
  auto v2 = encode_nonce_file(5);
  v2[0] = 2;
  write(v2);
  EXPECT_EQ(create_error(*testing::small_bus(1).producer_nonce_path(path).build()),
            lead + "producer-nonce file at " + path.string() + " has unknown version byte 0x02 (expected 0x01 for v1)");
  EXPECT_EQ(std::filesystem::file_size(path), 9u);  // a damaged file is left as it is

  write(encode_nonce_file(0));
  auto zero = build_recorded(testing::small_bus(1).producer_nonce_path(path));
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->producer_nonce(), 0u);
  ASSERT_TRUE(zero->ingest_raw(RawEvent::from_text("{}")));
  ASSERT_TRUE(run(zero->flush()));
  // flush is a delivery barrier: the batch has been handed over when it returns.
  ASSERT_GT(recorder_->call_count(), 0u);
  {
    std::lock_guard lock(recorder_->mu);
    EXPECT_EQ(recorder_->calls.front().batch->producer_nonce, 1u);  // 0 is stamped as 1
  }

  const auto missing_dir = tmp_ / "no" / "such" / "dir" / "n";
  EXPECT_EQ(create_error(*testing::small_bus(1).producer_nonce_path(missing_dir).build())
                .rfind("fatal error: failed to load/create producer-nonce file at " + missing_dir.string() + ": ", 0),
            0u);
}

}  // namespace
}  // namespace vyx::bus

namespace vyx::bus {
namespace {

std::chrono::nanoseconds process_cpu_time() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

TEST_F(BusTest, AnIdleBusCostsNoProcessorTimeAndStopsAtOnce) {
  auto bus = build(testing::small_bus(8));
  ASSERT_TRUE(bus);
  ASSERT_TRUE(bus->ingest_raw(RawEvent::from_text("{}")));
  EXPECT_TRUE(run(bus->flush()));
  std::this_thread::sleep_for(100ms);  // the workers settle into their waits
  const auto cpu0 = process_cpu_time();
  const auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  const auto cpu = process_cpu_time() - cpu0;
  const auto wall = std::chrono::steady_clock::now() - wall0;
  // Under 1% of one core.
  EXPECT_LT(cpu * 100, wall) << std::chrono::duration_cast<std::chrono::microseconds>(cpu).count() << " us";

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(EventBus::shutdown(std::move(bus))));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
}

TEST_F(BusTest, AnEventAfterIdleReachesTheBackEndWithinMaxDelay) {
  auto bus = build_recorded(testing::small_bus(8));  // default batching: 10 ms max_delay
  ASSERT_TRUE(bus);
  const auto max_delay = bus->config().batch.max_delay;
  std::chrono::steady_clock::duration longest{};
  for (int round = 0; round < 6; ++round) {
    std::this_thread::sleep_for(30ms);  // long enough for every drain to park
    const auto calls = recorder_->call_count();
    const auto at = std::chrono::steady_clock::now();
    if (round % 2 == 0) {
      ASSERT_TRUE(bus->ingest_raw(RawEvent::from_text("single-" + std::to_string(round))));
    } else {
      std::vector<RawEvent> one;
      one.push_back(RawEvent::from_text("batched-" + std::to_string(round)));
      ASSERT_EQ(bus->ingest_raw_batch(std::move(one)), 1u);
    }
    ASSERT_TRUE(testing::eventually([&] { return recorder_->call_count() > calls; }, 2s)) << "round " << round;
    std::lock_guard lock(recorder_->mu);
    const auto took = recorder_->calls.back().at - at;
    longest = std::max(longest, took);
    // A parked drain that missed its wake would never deliver (the wait above ends the test);
    // one that slept on a timer of its own would take its period. A loaded machine adds tens
    // of milliseconds to the batch's timer.
    EXPECT_LT(took, max_delay + 250ms) << "round " << round;
  }
  // The batch still waits for its delay, counted from the event's ingest timestamp (the shard's
  // own clock, mapped to this one when the batch task takes the event in): a batch task
  // preempted between its two clock readings maps it earlier than it was, and its batch leaves
  // early by as much (3.4 ms of 10 once on a loaded machine). Every round doing so is no delay.
  EXPECT_GE(longest, max_delay - 2ms);
}

TEST_F(BusTest, SporadicProducersNeverLeaveAnEventInTheRings) {
  auto b = testing::small_bus(4);
  BatchConfig batch;
  batch.max_delay = 2ms;
  b.batch(batch);
  auto bus = build_recorded(std::move(b));
  ASSERT_TRUE(bus);
  // Gaps around the drains' linger, so that pushes meet drains in every state: busy, looking
  // again, parked, being woken.
  constexpr int kThreads = 4, kEach = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        ASSERT_TRUE(bus->ingest_raw(RawEvent::from_text(std::to_string(t * kEach + i))));
        std::this_thread::sleep_for(std::chrono::microseconds((i * 37 + t * 11) % 250));
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(bus->flush()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);  // a lost wake-up would hold a ring for 5 s
  EXPECT_TRUE(bus->shard_manager().all_shards_empty());
  EXPECT_EQ(bus->counters().events_dispatched.load(), std::uint64_t{kThreads} * kEach);
  // Per shard, the events arrive in the order they were stored.
  std::map<std::uint16_t, std::uint64_t> last_ts;
  std::lock_guard lock(recorder_->mu);
  for (const auto& call : recorder_->calls) {
    for (const auto& e : call.batch->events) {
      auto [it, fresh] = last_ts.emplace(e.shard_id, e.insertion_ts);
      if (!fresh) {
        EXPECT_GT(e.insertion_ts, it->second);
        it->second = e.insertion_ts;
      }
    }
  }
}

}  // namespace
}  // namespace vyx::bus
