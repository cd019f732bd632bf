#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "mesh/node/internal/intake/inbound_queues.h"
#include "support/node_access.h"
#include "transport/header.h"
#include "transport/stream_state.h"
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

// The frames of a packet: each event's 4-byte little-endian length, then its bytes.
transport::SharedBytes frames_of(const std::vector<std::string>& events, std::size_t pad_to = 0) {
  Bytes out;
  for (const auto& e : events) {
    const auto n = static_cast<std::uint32_t>(e.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
    out.insert(out.end(), e.begin(), e.end());
  }
  if (out.size() < pad_to) out.resize(pad_to, 0);
  return transport::SharedBytes::copy_of(out);
}

std::vector<std::string> raws(const bus::ShardPollResult& r) {
  std::vector<std::string> v;
  for (const auto& e : r.events) v.emplace_back(e.raw.begin(), e.raw.end());
  return v;
}

// A packet's events go in together: in their order, onto their stream's shard, as far as the
// queue has room; the rest are dropped and counted like single events. Each gets the id
// "sequence:index" and the packet's sequence as its insertion time.
TEST(InboundQueues, APacketsEventsQueueInOrderUntilTheShardIsFull) {
  intake::InboundQueues q(4, 3);
  ASSERT_TRUE(q.push(1, event("a")));
  EXPECT_EQ(q.push_packet(5, 42, frames_of({"b", "", "d"}), 3), 2u);  // stream 5 shares shard 1 with stream 1
  EXPECT_EQ(q.push_packet(5, 43, frames_of({"e"}), 1), 0u);
  EXPECT_EQ(q.push_packet(5, 44, {}, 0), 0u);
  const auto s = q.stats();
  EXPECT_EQ(s.enqueued, 3u);
  EXPECT_EQ(s.dropped, 2u);
  EXPECT_EQ(s.held, 3u);
  const auto page = q.poll(1, 10);
  EXPECT_EQ(ids(page), (std::vector<std::string>{"a", "42:0", "42:1"}));
  EXPECT_EQ(raws(page), (std::vector<std::string>{"\x01\x02", "b", ""}));
  EXPECT_EQ(page.events[1].insertion_ts, 42u);
  for (const auto& e : page.events) EXPECT_EQ(e.shard_id, 1u);
  EXPECT_TRUE(q.poll(0, 10).events.empty());
  EXPECT_EQ(q.stats().held, 0u);
}

// Only complete frames count, and no more than the packet's event count: what follows is not
// an event.
TEST(InboundQueues, APacketGivesItsCompleteFramesUpToItsEventCount) {
  struct Case {
    const char* name;
    transport::SharedBytes frames;
    std::uint16_t event_count;
    std::vector<std::string> events;
  };
  const auto whole = frames_of({"one", "two", "three"});
  const Case cases[] = {
      {"all", whole, 3, {"one", "two", "three"}},
      {"fewer counted than framed", whole, 2, {"one", "two"}},
      {"more counted than framed", whole, 9, {"one", "two", "three"}},
      {"last frame cut short", whole.slice(0, whole.size() - 1), 3, {"one", "two"}},
      {"length cut short", whole.slice(0, 9), 3, {"one"}},
      {"nothing complete", whole.slice(0, 3), 3, {}},
  };
  for (const auto& c : cases) {
    intake::InboundQueues q(1, 100);
    EXPECT_EQ(q.push_packet(0, 7, c.frames, c.event_count), c.events.size()) << c.name;
    EXPECT_EQ(raws(q.poll(0, 10)), c.events) << c.name;
  }
}

// A poll that ends inside a packet leaves the rest of it first in line, its ids continuing.
TEST(InboundQueues, APollMayEndInsideAPacket) {
  intake::InboundQueues q(1, 100);
  ASSERT_EQ(q.push_packet(0, 3, frames_of({"a", "b", "c", "d", "e"}), 5), 5u);
  ASSERT_TRUE(q.push(0, event("after")));
  const auto first = q.poll(0, 2);
  EXPECT_EQ(ids(first), (std::vector<std::string>{"3:0", "3:1"}));
  EXPECT_TRUE(first.has_more);
  EXPECT_EQ(q.stats().held, 4u);
  EXPECT_EQ(ids(q.poll(0, 1)), (std::vector<std::string>{"3:2"}));
  const auto rest = q.poll(0, 10);
  EXPECT_EQ(ids(rest), (std::vector<std::string>{"3:3", "3:4", "after"}));
  EXPECT_EQ(raws(rest), (std::vector<std::string>{"d", "e", "\x01\x02"}));
  EXPECT_FALSE(rest.has_more);
}

// A packet that comes with its stream's credit is queued whole however full its shard is (its
// sender's window bounds it), and hands the credit back only to the poll that takes its last
// event; a packet without credit still finds the shard full and is dropped and counted.
TEST(InboundQueues, HeldCreditPassesAFullShardAndComesBackWithTheLastEvent) {
  intake::InboundQueues q(1, 2);
  const auto stream = transport::StreamState::new_full_with_epoch(true, 1, 65536, 1);
  auto credit = [&](std::uint64_t bytes) { return intake::HeldCredit{stream, 9, 0, bytes}; };
  ASSERT_EQ(q.push_packet(0, 1, frames_of({"a", "b"}), 2), 2u);
  EXPECT_EQ(q.push_packet(0, 2, frames_of({"c", "d", "e"}), 3, credit(100)), 3u);
  EXPECT_EQ(q.push_packet(0, 3, frames_of({"f"}), 1, credit(200)), 1u);
  EXPECT_EQ(q.push_packet(0, 4, frames_of({"g"}), 1), 0u);
  EXPECT_EQ(q.stats().dropped, 1u);
  EXPECT_EQ(q.stats().held, 6u);

  std::vector<intake::HeldCredit> taken;
  EXPECT_EQ(raws(q.poll(0, 4, &taken)), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_TRUE(taken.empty()) << "packet 2 still has an event queued";
  EXPECT_EQ(raws(q.poll(0, 10, &taken)), (std::vector<std::string>{"e", "f"}));
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].bytes, 100u);
  EXPECT_EQ(taken[1].bytes, 200u);
  EXPECT_EQ(taken[0].stream, stream);
  EXPECT_EQ(taken[0].session_id, 9u);
}

// A sender that overruns its window cannot grow a shard without bound: held packets stop at
// four times the capacity (never below 65,536 events), the excess dropped and counted.
TEST(InboundQueues, HeldPacketsStopAtTheirBound) {
  const auto stream = transport::StreamState::new_full_with_epoch(true, 1, 65536, 1);
  const intake::HeldCredit credit{stream, 9, 0, 100};
  const std::vector<std::string> many(65'535, "x");
  {
    intake::InboundQueues q(1, 2);  // the floor
    EXPECT_EQ(q.push_packet(0, 1, frames_of(many), 65'535, credit), 65'535u);
    EXPECT_EQ(q.push_packet(0, 2, frames_of({"g", "h", "i"}), 3, credit), 1u);
    EXPECT_EQ(q.push_packet(0, 3, frames_of({"j"}), 1, credit), 0u);
    EXPECT_EQ(q.stats().dropped, 3u);
    EXPECT_EQ(q.stats().held, 65'536u);
  }
  {
    intake::InboundQueues q(1, 40'000);  // four times the capacity
    for (std::uint64_t seq = 1; seq <= 3; ++seq) {
      EXPECT_EQ(q.push_packet(0, seq, frames_of(many), 65'535, credit), seq < 3 ? 65'535u : 160'000u - 2 * 65'535u);
    }
    EXPECT_EQ(q.stats().held, 160'000u);
  }
}

// A shard's queue holds so many bytes at most, whatever the count of its events (a queue of
// events in pieces, of up to 8 MiB each, was bounded by their count alone): a packet that
// would pass the bytes is dropped and counted, a held one's past four times them, and a poll
// makes room again.
TEST(InboundQueues, AShardHoldsSoManyBytesAtMost) {
  const std::string mib(1 << 20, 'm');
  const auto stream = transport::StreamState::new_full_with_epoch(true, 1, 65536, 1);
  const intake::HeldCredit credit{stream, 9, 0, 100};
  constexpr std::uint64_t kBytes = 4 * (std::uint64_t{1} << 20) + 64;
  intake::InboundQueues q(1, 65'536, kBytes);
  for (std::uint64_t seq = 1; seq <= 5; ++seq) EXPECT_EQ(q.push_packet(0, seq, frames_of({mib}), 1), seq <= 4 ? 1u : 0u) << seq;
  EXPECT_EQ(q.push_packet(0, 6, frames_of({"small", "ones"}), 2), 2u);  // within the bytes still
  EXPECT_EQ(q.stats().dropped, 1u);
  std::uint64_t held = 0;
  for (std::uint64_t seq = 10; seq < 30; ++seq) held += q.push_packet(0, seq, frames_of({mib}), 1, credit);
  EXPECT_EQ(held, 12u);  // to four times the bytes, with what was there
  EXPECT_EQ(q.stats().dropped, 9u);
  EXPECT_EQ(q.poll(0, 1).events.size(), 1u);
  EXPECT_EQ(q.push_packet(0, 40, frames_of({mib}), 1, credit), 1u);
}

// A packet's credit goes back on arrival only while its shard holds few events and few bytes:
// events of 1 MiB (as a message in pieces completes, its last packet all the credit it holds)
// stop at 8 MiB, and polling one lets the next through again.
TEST(InboundQueues, CreditOnArrivalStopsAtTheShardsFreeFlowBytes) {
  intake::InboundQueues q(1, 65'536);
  const auto stream = transport::StreamState::new_full_with_epoch(true, 1, 65536, 1);
  const intake::HeldCredit credit{stream, 9, 0, 1200};
  const auto big = frames_of({std::string(1 << 20, 'b')});
  auto push = [&](std::uint64_t seq) {
    bool now = false;
    EXPECT_EQ(q.push_packet(0, seq, big, 1, credit, &now), 1u);
    return now;
  };
  for (std::uint64_t seq = 1; seq <= 8; ++seq) EXPECT_TRUE(push(seq)) << seq;
  EXPECT_FALSE(push(9));
  std::vector<intake::HeldCredit> taken;
  EXPECT_EQ(q.poll(0, 2, &taken).events.size(), 2u);
  EXPECT_TRUE(taken.empty());
  EXPECT_TRUE(push(10));
  EXPECT_FALSE(push(11));
  EXPECT_EQ(q.poll(0, 100, &taken).events.size(), 9u);
  EXPECT_EQ(taken.size(), 2u);  // packets 9 and 11 held theirs until polled
  bool now = false;
  EXPECT_EQ(q.push_packet(0, 12, frames_of({"a", "b"}), 2, credit, &now), 2u);
  EXPECT_TRUE(now);
}

// A queued packet keeps its receive buffer only while its frames fill at least half of it,
// and no longer than until its events are polled: a queue of small packets holds no buffers.
TEST(InboundQueues, OnlyLargePacketsKeepTheirBuffer) {
  intake::InboundQueues q(1, 100);
  const auto small = frames_of({"x", "y"}, 64);
  const auto large = frames_of({std::string(3000, 'l'), std::string(3000, 'm')}, transport::MAX_PAYLOAD_SIZE);
  ASSERT_EQ(q.push_packet(0, 1, small, 2), 2u);
  ASSERT_EQ(q.push_packet(0, 2, large, 2), 2u);
  EXPECT_EQ(small.block_use_count(), 1);
  EXPECT_EQ(large.block_use_count(), 2);
  EXPECT_EQ(raws(q.poll(0, 3)), (std::vector<std::string>{"x", "y", std::string(3000, 'l')}));
  EXPECT_EQ(large.block_use_count(), 2);  // its second event is still queued
  EXPECT_EQ(q.poll(0, 3).events.size(), 1u);
  EXPECT_EQ(large.block_use_count(), 1);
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
        auto r = node_access::inbound(*n).poll(static_cast<std::uint16_t>(c), 64);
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
