#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "mesh/node/intake/inbound_queues.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using testing::loopback_config;

class BusBackend : public testing::NodeTest {};

core::StoredEvent event(std::string id) {
  core::StoredEvent e;
  e.id = std::move(id);
  e.raw = Bytes{1, 2};
  return e;
}

std::vector<std::string> ids(const bus::ShardPollResult& r) {
  std::vector<std::string> v;
  for (const auto& e : r.events) v.push_back(e.id);
  return v;
}

TEST_F(BusBackend, APollTakesTheOldestEventsOfItsShardUpToTheLimit) {
  auto n = make();
  // Stream ids 1, 5, 9, 13, 17 all fall on shard 1 of 4.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(n->enqueue_inbound(1 + 4 * i, event("e" + std::to_string(i))));

  const auto never = poll(*n, 2, 10);
  EXPECT_TRUE(never.events.empty());
  EXPECT_FALSE(never.next_id);
  EXPECT_FALSE(never.has_more);

  const auto none = poll(*n, 1, 0);
  EXPECT_TRUE(none.events.empty());
  EXPECT_FALSE(none.next_id);
  EXPECT_TRUE(none.has_more);

  const auto first = poll(*n, 1, 3, std::string("e4"));  // the position is not used
  EXPECT_EQ(ids(first), (std::vector<std::string>{"e0", "e1", "e2"}));
  EXPECT_EQ(first.next_id, "e2");
  EXPECT_TRUE(first.has_more);
  for (const auto& e : first.events) EXPECT_EQ(e.shard_id, 1);

  const auto rest = poll(*n, 1, 100);
  EXPECT_EQ(ids(rest), (std::vector<std::string>{"e3", "e4"}));
  EXPECT_EQ(rest.next_id, "e4");
  EXPECT_FALSE(rest.has_more);
  EXPECT_TRUE(poll(*n, 1, 100).events.empty());
}

TEST_F(BusBackend, WithoutShardsEveryStreamGoesToShardZero) {
  auto config = loopback_config();
  config.num_shards = 0;
  auto n = make(std::move(config));
  ASSERT_TRUE(n->enqueue_inbound(7, event("a")));
  ASSERT_TRUE(n->enqueue_inbound(12345, event("b")));
  EXPECT_EQ(ids(poll(*n, 0, 10)), (std::vector<std::string>{"a", "b"}));
}

// Mended: the inbound queues grew without bound while the bus did not poll.
TEST_F(BusBackend, AFullShardQueueDropsAndCountsWhatDoesNotFit) {
  auto config = loopback_config();
  config.inbound_queue_capacity = 3;
  auto n = make(std::move(config));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(n->enqueue_inbound(0, event(std::to_string(i))), i < 3) << i;
  EXPECT_TRUE(n->enqueue_inbound(1, event("other shard")));
  auto s = n->stats().inbound;
  EXPECT_EQ(s.enqueued, 4u);
  EXPECT_EQ(s.dropped, 2u);
  EXPECT_EQ(s.held, 4u);
  EXPECT_EQ(ids(poll(*n, 0, 10)), (std::vector<std::string>{"0", "1", "2"}));
  // Polling makes room again.
  EXPECT_TRUE(n->enqueue_inbound(0, event("3")));
  s = n->stats().inbound;
  EXPECT_EQ(s.held, 2u);
  EXPECT_EQ(s.dropped, 2u);
}

// A packet's events go in together: in their order, onto their stream's shard, as far as the
// queue has room; the rest are dropped and counted like single events.
TEST(InboundQueues, APacketsEventsQueueInOrderUntilTheShardIsFull) {
  intake::InboundQueues q(4, 3);
  ASSERT_TRUE(q.push(1, event("a")));
  std::vector<core::StoredEvent> packet{event("b"), event("c"), event("d")};
  EXPECT_EQ(q.push_all(5, packet), 2u);  // stream 5 shares shard 1 with stream 1
  std::vector<core::StoredEvent> none;
  EXPECT_EQ(q.push_all(5, none), 0u);
  const auto s = q.stats();
  EXPECT_EQ(s.enqueued, 3u);
  EXPECT_EQ(s.dropped, 1u);
  EXPECT_EQ(s.held, 3u);
  const auto page = q.poll(1, 10);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"a", "b", "c"}));
  for (const auto& e : page.events) EXPECT_EQ(e.shard_id, 1u);
  EXPECT_TRUE(q.poll(0, 10).events.empty());
}

TEST_F(BusBackend, ConcurrentProducersAndPollersHandOutEveryEventOnce) {
  auto config = loopback_config();
  config.num_shards = 2;
  auto n = make(std::move(config));
  constexpr int kProducers = 4, kEach = 5000;
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) n->enqueue_inbound(static_cast<std::uint64_t>(i), event(std::to_string(p * kEach + i)));
    });
  }
  std::mutex mu;
  std::multiset<std::string> seen;
  std::atomic<bool> producing{true};
  std::vector<std::thread> pollers;
  for (int c = 0; c < 2; ++c) {
    pollers.emplace_back([&, c] {
      for (;;) {
        const bool last_round = !producing.load();
        auto r = n->inbound().poll(static_cast<std::uint16_t>(c), 64);
        {
          std::lock_guard lock(mu);
          for (auto& e : r.events) seen.insert(e.id);
        }
        if (last_round && r.events.empty()) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  producing = false;
  for (auto& t : pollers) t.join();
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kProducers * kEach));
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
  EXPECT_EQ(n->stats().inbound.held, 0u);
}

TEST_F(BusBackend, TheNodeIsABusAdapterWhosePollsOutliveShutdown) {
  std::shared_ptr<bus::Adapter> adapter = make();
  auto& n = static_cast<MeshNode&>(*adapter);
  EXPECT_TRUE(rt::block_on(runtime, adapter->init()).has_value());
  EXPECT_EQ(adapter->name(), "mesh");
  EXPECT_TRUE(rt::block_on(runtime, adapter->is_healthy()));
  auto refused = rt::block_on(runtime, adapter->on_batch(std::make_shared<bus::Batch>()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, bus::AdapterErrc::kFatal);
  ASSERT_EQ(start(n), StartOutcome::kStarted);
  ASSERT_TRUE(n.enqueue_inbound(2, event("before")));
  EXPECT_TRUE(rt::block_on(runtime, adapter->shutdown()).has_value());
  ASSERT_TRUE(n.enqueue_inbound(2, event("after")));
  EXPECT_EQ(ids(poll(n, 2, 10)), (std::vector<std::string>{"before", "after"}));
}

}  // namespace
}  // namespace vyx::mesh::node
