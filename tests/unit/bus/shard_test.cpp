#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "bus/counters.h"
#include "bus/event_bus.h"
#include "bus/hash.h"
#include "bus/shard/lane.h"
#include "bus/shard/manager.h"
#include "bus/shard/ring_buffer.h"
#include "bus/shard/spin_mutex.h"

namespace vyx::bus {
namespace {

RawEvent ev(std::string_view text) { return RawEvent::from_text(text); }

std::vector<std::string> drain(ShardManager& m, std::uint16_t shard) {
  auto* s = m.shard_at(*m.position_of(shard));
  std::lock_guard lock(s->mutex);
  std::vector<InternalEvent> out;
  s->shard.pop_batch_into(out, 1 << 20);
  std::vector<std::string> texts;
  for (auto& e : out) texts.emplace_back(e.raw.text());
  return texts;
}

// A child made by fork() has only the forking thread: the lane indices the parent's other
// threads held at the fork are free there (a child of a parent with every index taken found none
// and pushed every event into the rings), and the forking thread keeps its own.
TEST(LaneIndexTest, IndicesOfTheParentsOtherThreadsAreFreeInAForkedChild) {
  const int own = lane_index();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::thread> holders;
  std::vector<std::future<int>> taken;
  for (std::size_t i = 0; i < kMaxLanes; ++i) {
    std::promise<int> index;
    taken.push_back(index.get_future());
    holders.emplace_back([index = std::move(index), released]() mutable {
      index.set_value(lane_index());
      released.wait();
    });
  }
  for (auto& t : taken) t.wait();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int other = -1;
    std::thread([&] { other = lane_index(); }).join();
    _exit(lane_index() == own && other >= 0 && other != own ? 0 : 1);
  }
  release.set_value();
  for (auto& t : holders) t.join();
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RingBuffer, WrapsAroundKeepingOrderAndOneSlotFree) {
  // A ring smaller than a group of spread slots, one of exactly a group, and one of several.
  for (const std::uint64_t capacity : {4u, 64u, 256u}) {
    RingBuffer ring(capacity);
    std::vector<InternalEvent> out;
    std::uint64_t next = 0;
    // Many laps, popping in amounts that cross group edges.
    for (int lap = 0; lap < 50; ++lap) {
      while (!ring.full()) ring.push(InternalEvent{SharedBytes(std::to_string(next)), next++, 0});
      EXPECT_EQ(ring.len(), capacity - 1);
      out.clear();
      ring.pop_into(out, static_cast<std::size_t>(lap % 3 + 1) * capacity / 4 + lap % 5);
      for (auto& e : out) ASSERT_EQ(e.raw.text(), std::to_string(e.insertion_ts)) << capacity;
      for (std::size_t i = 1; i < out.size(); ++i) ASSERT_EQ(out[i].insertion_ts, out[i - 1].insertion_ts + 1);
    }
    out.clear();
    const auto held = ring.len();
    const auto first = ring.head();
    EXPECT_EQ(ring.pop_into(out, 1 << 20), held);
    for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i].insertion_ts, first + i);
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.pop_into(out, 10), 0u);
    // Counters are never wrapped into the slot space.
    EXPECT_GT(ring.tail(), 10 * ring.capacity());
  }
}

TEST(RingBuffer, EvictionAndDestructionReleaseExactlyTheHeldEvents) {
  SharedBytes bytes(std::string_view("payload"));
  {
    RingBuffer ring(128);
    for (int i = 0; i < 127; ++i) ring.push(InternalEvent{bytes, static_cast<std::uint64_t>(i), 0});
    for (int i = 0; i < 70; ++i) ring.evict_oldest();
    for (int i = 0; i < 40; ++i) ring.push(InternalEvent{bytes, 0, 0});
    EXPECT_EQ(bytes.use_count(), 1 + 57 + 40);
  }
  EXPECT_EQ(bytes.use_count(), 1);
}

TEST(RingBuffer, EventsAreMovedNotCopied) {
  RingBuffer ring(8);
  SharedBytes bytes(std::string_view("payload"));
  ring.push(InternalEvent{bytes, 1, 0});
  EXPECT_EQ(bytes.use_count(), 2);
  std::vector<InternalEvent> out;
  ring.pop_into(out, 1);
  EXPECT_EQ(bytes.use_count(), 2);  // owned by the list now, not also by the slot
  out.clear();
  EXPECT_EQ(bytes.use_count(), 1);
}

TEST(SpinMutexTest, ExcludesAndWakesWaitersThatOutlastTheirSpin) {
  SpinMutex mu;
  // More threads than processors, so that holders are preempted and waiters go to sleep.
  const int threads = static_cast<int>(std::max(4u, 3 * std::thread::hardware_concurrency()));
  constexpr int kEach = 20000;
  std::uint64_t count = 0;  // guarded by mu only
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        std::lock_guard lock(mu);
        ++count;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(count, std::uint64_t(threads) * kEach);

  // A waiter held far past its spin sleeps, and the holder's unlock wakes it.
  std::atomic<bool> got{false};
  mu.lock();
  std::thread waiter([&] {
    std::lock_guard lock(mu);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(got.load());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
  waiter.join();
  EXPECT_TRUE(got.load());
  EXPECT_TRUE(mu.try_lock());
  mu.unlock();
}

TEST(BusCountersTest, ProducerThreadsEachCountOnALineOfTheirOwn) {
  constexpr int kThreads = 8;
  std::vector<std::size_t> slots(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back([&, t] { slots[t] = thread_slot(); });
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::set<std::size_t>(slots.begin(), slots.end()).size(), std::size_t{kThreads});
  EXPECT_EQ(thread_slot(), thread_slot());  // fixed for a thread's life
}

TEST(ShardManagerTest, BackpressureModesOnAFullRing) {
  struct Case {
    BackpressureMode mode;
    bool accepted;
    std::optional<IngestionErrc> error;
    bool first_gone;
  };
  const std::vector<Case> cases = {
      {BackpressureMode::drop_newest(), false, IngestionErrc::kBufferFull, false},
      {BackpressureMode::fail_producer(), false, IngestionErrc::kBufferFull, false},
      {BackpressureMode::sample(5), false, IngestionErrc::kSampled, false},
      {BackpressureMode::drop_oldest(), true, std::nullopt, true},
  };
  for (const auto& tc : cases) {
    ShardManager m(1, 1024, tc.mode);
    for (int i = 0; i < 1023; ++i) ASSERT_TRUE(m.push(ev(std::to_string(i))));
    bool evicted = false;
    auto r = m.push(ev("last"), &evicted);
    EXPECT_EQ(r.has_value(), tc.accepted) << static_cast<int>(tc.mode.kind);
    if (tc.error) {
      EXPECT_EQ(r.error().code, *tc.error);
    }
    EXPECT_EQ(evicted, tc.first_gone);
    const auto& counters = *m.table().counters[0];
    EXPECT_EQ(counters.events_dropped.load(), 1u);
    EXPECT_EQ(counters.events_ingested.load(), tc.accepted ? 1024u : 1023u);
    auto held = drain(m, 0);
    ASSERT_EQ(held.size(), 1023u);
    EXPECT_EQ(held.front(), tc.first_gone ? "1" : "0");
    EXPECT_EQ(held.back(), tc.accepted ? "last" : "1022");
  }
}

TEST(ShardManagerTest, PushesGoOnWhileAPopMovesItsEvents) {
  for (const auto mode : {BackpressureMode::drop_newest(), BackpressureMode::drop_oldest()}) {
    ShardManager m(1, 1024, mode);
    for (int i = 0; i < 1023; ++i) ASSERT_TRUE(m.push(ev(std::to_string(i))));
    auto* s = m.shard_at(0);
    Shard::PopRange range;
    {
      std::lock_guard lock(s->mutex);
      range = s->shard.begin_pop(10);
    }
    ASSERT_EQ(range.count, 10u);
    // The events being moved still fill the ring: drop-newest refuses as before; drop-oldest
    // waits for the room the pop makes rather than evicting one of the events on their way.
    std::atomic<bool> returned{false};
    bool evicted = true;
    std::expected<IngestResult, IngestionError> late;
    std::thread pusher([&] {
      late = m.push(ev("late"), &evicted);
      returned = true;
    });
    std::vector<InternalEvent> out;
    if (mode.kind == BackpressureMode::Kind::kDropOldest) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_FALSE(returned.load());
    } else {
      pusher.join();
      EXPECT_FALSE(late);
    }
    s->shard.take_popped(range, out);  // without the lock, as the drain does
    bool wake = false;
    {
      std::lock_guard lock(s->mutex);
      wake = s->shard.finish_pop(range);
    }
    if (wake) s->shard.wake_pop_waiters();
    if (pusher.joinable()) pusher.join();
    ASSERT_EQ(out.size(), 10u);
    EXPECT_EQ(out.front().raw.text(), "0");
    EXPECT_EQ(out.back().raw.text(), "9");
    auto held = drain(m, 0);
    if (mode.kind == BackpressureMode::Kind::kDropOldest) {
      ASSERT_TRUE(late);
      EXPECT_FALSE(evicted);
      ASSERT_EQ(held.size(), 1014u);
      EXPECT_EQ(held.front(), "10");
      EXPECT_EQ(held.back(), "late");
      EXPECT_EQ(m.table().counters[0]->events_dropped.load(), 0u);
    } else {
      ASSERT_EQ(held.size(), 1013u);
      EXPECT_EQ(held.back(), "1022");
      EXPECT_EQ(m.table().counters[0]->events_dropped.load(), 1u);
    }
  }
}

TEST(ShardManagerTest, DropOldestStoresALaterTimestampThanTheFailedTry) {
  ShardManager m(1, 1024, BackpressureMode::drop_oldest());
  std::uint64_t last = 0;
  for (int i = 0; i < 1023; ++i) last = m.push(ev("x"))->insertion_ts;
  const auto stored = m.push(ev("y"))->insertion_ts;
  EXPECT_GE(stored, last + 2);  // the full try consumed one timestamp
}

TEST(ShardManagerTest, TimestampsStrictlyIncreaseUnderConcurrentProducers) {
  ShardManager m(2, 1 << 16, BackpressureMode::drop_newest());
  constexpr int kThreads = 8, kEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(m.push(ev(std::to_string(t * kEach + i))));
    });
  }
  for (auto& th : threads) th.join();
  std::size_t total = 0;
  for (std::uint16_t shard = 0; shard < 2; ++shard) {
    auto* s = m.shard_at(shard);
    std::lock_guard lock(s->mutex);
    std::vector<InternalEvent> out;
    s->shard.pop_batch_into(out, 1 << 20);
    total += out.size();
    for (std::size_t i = 1; i < out.size(); ++i) ASSERT_LT(out[i - 1].insertion_ts, out[i].insertion_ts);
    for (const auto& e : out) EXPECT_EQ(e.shard_id, shard);
  }
  EXPECT_EQ(total, std::size_t{kThreads} * kEach);
}

// Two threads take turns pushing into one shard, each push starting after the other's has
// returned: each claim then starts from what the thread's own last claim left, which the other
// thread has changed since, and must still give a later timestamp than the other's last push
// and the next slot.
TEST(ShardManagerTest, APushAfterAnotherThreadsPushReturnedGetsALaterTimestamp) {
  ShardManager m(1, 1 << 16, BackpressureMode::drop_newest());
  constexpr int kTurns = 5000;
  std::atomic<int> turn{0};
  std::vector<std::optional<IngestResult>> results(kTurns);
  auto player = [&](int me) {
    for (int t = me; t < kTurns; t += 2) {
      while (turn.load(std::memory_order_acquire) != t) std::this_thread::yield();
      if (auto r = m.push(ev(std::to_string(t)))) results[static_cast<std::size_t>(t)] = *r;
      turn.store(t + 1, std::memory_order_release);
    }
  };
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  for (std::size_t t = 0; t < results.size(); ++t) {
    ASSERT_TRUE(results[t]) << t;
    if (t > 0) { ASSERT_GT(results[t]->insertion_ts, results[t - 1]->insertion_ts) << t; }
  }
  const auto held = drain(m, 0);
  ASSERT_EQ(held.size(), std::size_t{kTurns});
  for (int t = 0; t < kTurns; ++t) ASSERT_EQ(held[static_cast<std::size_t>(t)], std::to_string(t));
}

// Producers push without a lock while a consumer pops as the drain does (a split pop, the
// lock held only to begin and finish it): every stored event comes out exactly once, in the
// order of its timestamps, each producer's events in the order it pushed them, and the counts
// of stored and refused events add up. A small ring keeps it full often, so claims and reuse
// of slots race with the pops.
TEST(ShardManagerTest, LockFreePushesAndSplitPopsLoseAndReorderNothing) {
  for (const auto mode : {BackpressureMode::drop_newest(), BackpressureMode::drop_oldest()}) {
    ShardManager m(1, 64, mode);
    auto* s = m.shard_at(0);
    constexpr int kThreads = 6, kEach = 20000;
    std::atomic<int> running{kThreads};
    std::atomic<std::uint64_t> accepted{0}, evicted{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::uint32_t n = 0;
          if (m.push(ev(std::to_string(t) + ":" + std::to_string(i)), nullptr, &n)) accepted.fetch_add(1);
          evicted.fetch_add(n);
        }
        running.fetch_sub(1);
      });
    }
    std::vector<InternalEvent> out;
    for (;;) {
      const bool last_look = running.load() == 0;
      Shard::PopRange range;
      {
        std::lock_guard lock(s->mutex);
        range = s->shard.begin_pop(7);
      }
      s->shard.take_popped(range, out);
      bool wake = false;
      {
        std::lock_guard lock(s->mutex);
        wake = s->shard.finish_pop(range);
      }
      if (wake) s->shard.wake_pop_waiters();
      if (range.count == 0 && last_look) break;
    }
    for (auto& p : producers) p.join();
    const auto& c = *m.table().counters[0];
    const std::uint64_t pushes = std::uint64_t{kThreads} * kEach;
    EXPECT_EQ(c.events_ingested.load(), accepted.load());
    EXPECT_EQ(c.events_evicted.load(), evicted.load());
    EXPECT_EQ(out.size() + evicted.load(), accepted.load());
    if (mode.kind == BackpressureMode::Kind::kDropOldest) {
      EXPECT_EQ(accepted.load(), pushes);
      EXPECT_EQ(c.events_dropped.load(), evicted.load());
    } else {
      EXPECT_EQ(evicted.load(), 0u);
      EXPECT_EQ(c.events_dropped.load(), pushes - accepted.load());
    }
    std::vector<int> next(kThreads, 0);
    for (std::size_t i = 0; i < out.size(); ++i) {
      if (i > 0) {
        ASSERT_LT(out[i - 1].insertion_ts, out[i].insertion_ts);
      }
      const auto text = out[i].raw.text();
      const auto colon = text.find(':');
      const int t = std::stoi(std::string(text.substr(0, colon)));
      const int n = std::stoi(std::string(text.substr(colon + 1)));
      ASSERT_GE(n, next[t]) << text;  // later than its predecessor from the same producer
      next[t] = n + 1;
    }
    EXPECT_TRUE(s->shard.empty());
  }
}

// Each producer thread stores into a lane of its own and spills into the ring when its lane is
// full; whatever takes events out still takes them in the order of their claims, across lanes
// and ring alike: a split pop that plans more than a whole lane (its look-ahead comes round to
// the head's own slot), a drop-oldest eviction of a lane's event, and the shard's destruction,
// which releases exactly the events still held wherever they are.
TEST(ShardManagerTest, LanesAndTheRingKeepClaimOrder) {
  SharedBytes payload(std::string_view("p"));
  {
    ShardManager m(1, 1024, BackpressureMode::drop_oldest());
    auto* s = m.shard_at(0);
    const auto lane = s->shard.lane_capacity();
    ASSERT_GE(lane, 8u);
    ASSERT_LT(3 * lane, 1023u);
    // This thread fills its lane and spills half a lane into the ring; then two producers that
    // stay alive (so that each keeps a lane of its own) push one after the other.
    for (std::uint64_t i = 0; i < lane + lane / 2; ++i) ASSERT_TRUE(m.push(ev("a" + std::to_string(i))));
    std::atomic<int> turn{0};
    std::atomic<bool> done{false};
    auto producer = [&](int me, std::string tag, std::uint64_t n) {
      return std::thread([&, me, tag, n] {
        while (turn.load() != me) std::this_thread::yield();
        for (std::uint64_t i = 0; i < n; ++i) ASSERT_TRUE(m.push(ev(tag + std::to_string(i))));
        turn = me + 1;
        while (!done.load()) std::this_thread::yield();
      });
    };
    auto b = producer(0, "b", 3);
    auto c = producer(1, "c", 2);
    while (turn.load() != 2) std::this_thread::yield();

    std::vector<InternalEvent> out;
    Shard::PopRange range;
    {
      std::lock_guard lock(s->mutex);
      range = s->shard.begin_pop(lane + lane / 2 + 1);
    }
    ASSERT_EQ(range.count, lane + lane / 2 + 1);
    s->shard.take_popped(range, out);
    {
      std::lock_guard lock(s->mutex);
      s->shard.finish_pop(range);
    }
    for (std::uint64_t i = 0; i < lane + lane / 2; ++i) ASSERT_EQ(out[i].raw.text(), "a" + std::to_string(i));
    EXPECT_EQ(out.back().raw.text(), "b0");
    for (std::size_t i = 1; i < out.size(); ++i) ASSERT_LT(out[i - 1].insertion_ts, out[i].insertion_ts);

    // Fill the ring from this thread (its lane again, then the ring): the pushes that find it
    // full evict the oldest events, b's two left in b's lane, then one of c's.
    const std::uint64_t held = 4;  // b1, b2, c0, c1
    std::uint64_t evictions = 0;
    for (std::uint64_t i = 0; i < 1023 - held + 3; ++i) {
      std::uint32_t n = 0;
      ASSERT_TRUE(m.push(ev("d" + std::to_string(i)), nullptr, &n));
      evictions += n;
    }
    EXPECT_EQ(evictions, 3u);
    const auto rest = drain(m, 0);
    ASSERT_EQ(rest.size(), 1023u);
    EXPECT_EQ(rest.front(), "c1");
    EXPECT_EQ(rest[1], "d0");
    EXPECT_EQ(rest.back(), "d" + std::to_string(1023 - held + 2));
    EXPECT_EQ(m.table().counters[0]->events_evicted.load(), 3u);

    // Held in this thread's lane, in the ring and in another thread's lane when the shard goes.
    for (int i = 0; i < 3 * static_cast<int>(lane); ++i) ASSERT_TRUE(m.push(RawEvent{payload, 0}));
    std::thread more([&] {
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(m.push(RawEvent{payload, 0}));
    });
    more.join();
    EXPECT_EQ(payload.use_count(), 1 + 3 * static_cast<long>(lane) + 5);
    done = true;
    b.join();
    c.join();
  }
  EXPECT_EQ(payload.use_count(), 1);
}

// A drain parks only when nothing is ready at its head, and the first publish after it parked
// is told to wake it, once: a wake-up is never lost, even while the head's producer is still
// between its claim and its publish.
TEST(ShardManagerTest, ParkedDrainIsWokenByTheNextPublish) {
  ShardManager m(1, 1024, BackpressureMode::drop_newest());
  auto& s = m.shard_at(0)->shard;
  const auto publish = [&](const Shard::Claim& c) { return s.publish(c, SharedBytes(std::string_view("e"))); };
  const auto claim = [&] {
    const auto c = s.claim(ShardClock::raw());
    EXPECT_TRUE(c.stored);
    return c;
  };
  EXPECT_TRUE(s.park_drain());  // empty: parked
  const auto a = claim();
  EXPECT_TRUE(publish(a));
  EXPECT_FALSE(publish(claim()));  // woken once
  EXPECT_FALSE(s.park_drain());    // something to take: the drain does not park
  std::vector<InternalEvent> out;
  EXPECT_EQ(s.pop_batch_into(out, 10), 2u);

  const auto head = claim();  // claimed, not yet published
  EXPECT_TRUE(s.park_drain());  // nothing ready at the head: parked
  EXPECT_TRUE(publish(claim()));  // a later slot's publish wakes it (the drain finds the head not ready and parks again)
  EXPECT_EQ(s.pop_batch_into(out, 10), 0u);
  EXPECT_TRUE(s.park_drain());
  EXPECT_TRUE(publish(head));  // and the head's publish wakes it for good
  EXPECT_EQ(s.pop_batch_into(out, 10), 2u);
}

TEST(ShardManagerTest, ShardPickIsTheHighWordOfCountTimesHash) {
  ShardManager m(4, 1024, BackpressureMode::drop_oldest());
  EXPECT_EQ(m.select_shard_by_hash(0), 0);
  EXPECT_EQ(m.select_shard_by_hash(~0ull), 3);
  EXPECT_EQ(m.select_shard_by_hash(1ull << 62), 1);
  EXPECT_EQ(m.select_shard_by_hash((1ull << 63) + 1), 2);
  // The hash is XXH3-64 with seed 0 of exactly the bytes (the empty input has a known value).
  EXPECT_EQ(RawEvent::from_text("").hash, 0x2d06800538d394c2ull);
  auto e = RawEvent::from_text("{\"a\":1}");
  EXPECT_EQ(e.hash, xxh3_64(as_bytes("{\"a\":1}")));
  EXPECT_EQ(m.push(RawEvent(e))->shard_id, m.select_shard_by_hash(e.hash));
}

TEST(ShardManagerTest, DefaultScalingPolicyRoutesAsWithoutIt) {
  ShardManager plain(7, 1024, BackpressureMode::drop_oldest());
  auto mapped = ShardManager::with_mapper(7, 1024, BackpressureMode::drop_oldest(), ScalingPolicy::defaults(7));
  ASSERT_TRUE(mapped);
  for (std::uint64_t h = 1; h < 2000; ++h) {
    const auto hash = h * 0x9e3779b97f4a7c15ull;
    ASSERT_EQ(plain.select_shard_by_hash(hash), (*mapped)->select_shard_by_hash(hash));
  }
  EXPECT_EQ((*mapped)->shard_ids(), (std::vector<std::uint16_t>{0, 1, 2, 3, 4, 5, 6}));
  // max_shards is raised to cover the shard count before validation.
  auto policy = ScalingPolicy::defaults(1);
  policy.min_shards = 2;
  auto raised = ShardManager::with_mapper(5, 1024, BackpressureMode::drop_oldest(), policy);
  ASSERT_TRUE(raised);
  EXPECT_EQ((*raised)->mapper()->policy().max_shards, 5);
  policy.cooldown = std::chrono::seconds(0);
  auto refused = ShardManager::with_mapper(5, 1024, BackpressureMode::drop_oldest(), policy);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), "invalid scaling policy: invalid configuration: cooldown must be > 0");
}

TEST(ShardManagerTest, SelectionTableKeepsShardsNearTheLowestScore) {
  std::vector<MappedShard> shards = {{0, true, 0.5}, {1, true, 0.55}, {2, false, 0.0}, {3, true, std::nan("")},
                                     {4, true, 0.61}};
  EXPECT_EQ(build_selection_table(shards).shard_ids, (std::vector<std::uint16_t>{0, 1}));
  EXPECT_TRUE(build_selection_table({}).shard_ids.empty());
}

TEST(ShardManagerTest, AllEmptyAndDispatchRecord) {
  ShardManager m(3, 1024, BackpressureMode::drop_oldest());
  EXPECT_TRUE(m.all_shards_empty());
  auto r = m.push(ev("a"));
  EXPECT_FALSE(m.all_shards_empty());
  m.record_batch_dispatch(r->shard_id);
  m.record_batch_dispatch(60000);  // no such shard: nothing
  EXPECT_EQ(m.table().counters[r->shard_id]->batches_dispatched.load(), 1u);
  drain(m, r->shard_id);
  EXPECT_TRUE(m.all_shards_empty());
}

TEST(ShardManagerTest, JsonIngestWritesSortedCompactText) {
  boost::json::value v = boost::json::parse(R"({"b": [1, {"z": 1.5, "y": null}], "a": "x\n"})");
  auto text = write_sorted_json(v);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"a":"x\n","b":[1,{"y":null,"z":1.5}]})");
  boost::json::value bad = {{"n", std::nan("")}};
  EXPECT_FALSE(write_sorted_json(bad));
}

TEST(ShardManagerTest, ProcessNonceIsStableAndNeverZero) {
  const auto a = batch_process_nonce();
  std::uint64_t b = 0;
  std::thread([&] { b = batch_process_nonce(); }).join();
  EXPECT_NE(a, 0u);
  EXPECT_EQ(a, b);
}

}  // namespace
}  // namespace vyx::bus
