/*
 * Checks a fixed-capacity queue for order and refusal at its limit, for exactly-once delivery
 * between threads, and for the release of values still queued at destruction. A full or empty
 * queue is reported through the return value, so the threaded test retries with a yield.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/bounded_queue.h"

namespace vyx::core {
namespace {

TEST(BoundedQueue, FirstInFirstOutUpToItsCapacity) {
  for (const std::size_t capacity : {1u, 3u, 64u}) {
    BoundedQueue<std::unique_ptr<int>> q(capacity);
    for (int round = 0; round < 3; ++round) {  // the cells are reused as the counters wrap
      for (std::size_t i = 0; i < capacity; ++i) {
        auto v = std::make_unique<int>(static_cast<int>(i));
        ASSERT_TRUE(q.try_push(v)) << capacity;
        EXPECT_EQ(v, nullptr);
      }
      auto extra = std::make_unique<int>(-1);
      EXPECT_FALSE(q.try_push(extra)) << capacity;
      ASSERT_NE(extra, nullptr) << "a refused value stays with the caller";
      EXPECT_EQ(q.size_approx(), capacity);
      for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(**q.try_pop(), static_cast<int>(i));
      EXPECT_FALSE(q.try_pop());
      EXPECT_TRUE(q.empty_approx());
    }
  }
}

TEST(BoundedQueue, EveryValueArrivesOnceAcrossManyProducersAndConsumers) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  BoundedQueue<int> q(16);
  std::vector<std::atomic<int>> seen(kProducers * kPerProducer);
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Producers write disjoint ranges, so a value doubles as its index in seen: producer 2 at
        // i = 5 pushes 40005.
        int v = p * kPerProducer + i;
        while (!q.try_push(v)) std::this_thread::yield();
      }
    });
  }
  for (int c = 0; c < 3; ++c) {
    threads.emplace_back([&] {
      // The count is shared by the consumers, so one that finds the queue empty keeps trying until
      // all 80000 values are out, whoever took them.
      while (taken.load() < kProducers * kPerProducer) {
        if (auto v = q.try_pop()) {
          seen[*v].fetch_add(1);
          taken.fetch_add(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << i;
}

TEST(BoundedQueue, ValuesLeftInsideAreReleasedWithIt) {
  auto shared = std::make_shared<int>(7);
  {
    BoundedQueue<std::shared_ptr<int>> q(4);
    for (int i = 0; i < 3; ++i) {
      auto copy = shared;
      ASSERT_TRUE(q.try_push(copy));
    }
    // The original and three queued copies make 4; the queue's destructor has to drop those three
    // to bring the count back to 1.
    EXPECT_EQ(shared.use_count(), 4);
  }
  EXPECT_EQ(shared.use_count(), 1);
}

}  // namespace
}  // namespace vyx::core
