#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>
#include <tuple>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "transport/fair_scheduler.h"
#include "transport/header.h"
#include "transport/replay_window.h"
#include "transport/router.h"

namespace vyx::transport {
namespace {

using namespace std::chrono_literals;

const SocketAddress kDest = SocketAddress::v4(0x7f000001, 1);

QueuedPacket packet(std::uint64_t stream, std::uint32_t n, SocketAddress dest = kDest) {
  Bytes b(4);
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return QueuedPacket{dest, SharedBytes::copy_of(b), stream};
}
std::uint32_t number(const SharedBytes& b) {
  std::uint32_t n = 0;
  for (int i = 3; i >= 0; --i) n = (n << 8) | b[i];
  return n;
}

TEST(FairScheduling, EmptyThenBoundedFifoPerStream) {
  FairScheduler s;
  EXPECT_FALSE(s.dequeue());
  for (std::uint32_t i = 0; i < 1024; ++i) ASSERT_TRUE(s.enqueue(packet(1, i)));
  EXPECT_FALSE(s.enqueue(packet(1, 1024))) << "the 1025th is refused";
  EXPECT_EQ(s.total_queued(), 1024u);
  for (std::uint32_t i = 0; i < 1024; ++i) {
    auto p = s.dequeue();
    ASSERT_TRUE(p);
    EXPECT_EQ(number(p->data), i);
  }
  EXPECT_FALSE(s.dequeue());
  EXPECT_EQ(s.total_queued(), 0u);
}

TEST(FairScheduling, AQueueOfOneHoldsOnePacket) {
  FairScheduler s(16, 1);
  ASSERT_TRUE(s.enqueue(packet(1, 7)));
  EXPECT_FALSE(s.enqueue(packet(1, 8))) << "the second packet must not take the first one's cell";
  EXPECT_EQ(number(s.dequeue()->data), 7u);
  EXPECT_FALSE(s.dequeue());
  ASSERT_TRUE(s.enqueue(packet(1, 9)));
  EXPECT_EQ(number(s.dequeue()->data), 9u);
}

// A run goes into its stream's queue in one step, as far as the queue has room: the packets
// taken are a prefix, in order; the rest stay with the caller untouched, and the count of what
// is queued is exact on both sides of the refusal.
TEST(FairScheduling, ARunIsQueuedUpToTheQueuesRoomAndTheRestStaysWithTheCaller) {
  FairScheduler s(16, 8);
  ASSERT_TRUE(s.enqueue(packet(1, 100)));
  ASSERT_TRUE(s.enqueue(packet(2, 200)));
  std::vector<QueuedPacket> run;
  for (std::uint32_t i = 0; i < 10; ++i) run.push_back(packet(1, i));
  EXPECT_EQ(s.enqueue_run(run), 7u) << "room for seven beside the one queued";
  EXPECT_EQ(s.total_queued(), 9u);
  for (std::uint32_t i = 7; i < 10; ++i) EXPECT_EQ(number(run[i].data), i) << "left as it was";
  EXPECT_EQ(s.enqueue_run(std::span(run).subspan(7)), 0u) << "a full queue takes nothing";
  EXPECT_EQ(s.total_queued(), 9u);
  EXPECT_EQ(s.enqueue_run({}), 0u);

  std::map<std::uint64_t, std::vector<std::uint32_t>> got;
  while (auto p = s.dequeue()) got[p->stream_id].push_back(number(p->data));
  EXPECT_EQ(got[1], (std::vector<std::uint32_t>{100, 0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(got[2], (std::vector<std::uint32_t>{200}));
  EXPECT_EQ(s.total_queued(), 0u);

  // A run of a stream first seen here gets a queue of its own, and wakes the drainer once.
  std::vector<QueuedPacket> fresh{packet(3, 1), packet(3, 2)};
  EXPECT_EQ(s.enqueue_run(fresh), 2u);
  EXPECT_EQ(s.weight_of(3), 1u);
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  EXPECT_TRUE(rt::block_on(runtime, rt::timeout(1s, s.wait())).has_value()) << "the run left a wake-up";
  EXPECT_FALSE(rt::block_on(runtime, rt::timeout(20ms, s.wait())).has_value()) << "one, not one a packet";
}

TEST(FairScheduling, WeightsSetBudgetsPerRound) {
  FairScheduler s(16, 1024);
  for (std::uint32_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(s.enqueue(packet(1, i)));
    ASSERT_TRUE(s.enqueue(packet(2, i)));
  }
  EXPECT_EQ(s.weight_of(1), 1u) << "first seen by enqueue";
  const auto g = s.generation();
  s.register_weight(1, 2);
  EXPECT_EQ(s.generation(), g) << "a new weight for a known stream does not rebuild the list";
  std::vector<std::uint64_t> order;
  for (int i = 0; i < 96; ++i) order.push_back(s.dequeue()->stream_id);
  for (int i = 0; i + 1 < 32; i += 2) EXPECT_NE(order[i], order[i + 1]) << "alternating at first: " << i;
  for (int round = 0; round < 2; ++round) {
    std::map<std::uint64_t, int> sent;
    for (int i = 0; i < 48; ++i) ++sent[order[round * 48 + i]];
    EXPECT_EQ(sent[1], 32) << round;
    EXPECT_EQ(sent[2], 16) << round;
  }
  s.register_weight(3, 0);
  EXPECT_EQ(s.weight_of(3), 1u) << "weight 0 counts as 1";
}

// A queue goes at the first sweep that finds it empty with nothing queued to it over the last
// kIdleSweeps sweeps; a stream that sends now and then keeps its queue. One made again takes
// the weight its packet carries (its stream's own), so a weighted stream that paused keeps its
// share.
TEST(FairScheduling, IdleStreamsAreForgottenAtTheSweep) {
  FairScheduler s;
  auto sweeps = [&](std::uint64_t n) {
    for (std::uint64_t i = 0; i < n * FairScheduler::kSweepEvery; ++i) s.dequeue();
  };
  s.register_weight(5, 3);
  s.register_weight(6, 3);
  sweeps(FairScheduler::kIdleSweeps - 1);
  EXPECT_EQ(s.weight_of(5), 3u) << "not yet idle long enough";
  ASSERT_TRUE(s.enqueue(packet(6, 0)));
  sweeps(1);  // takes stream 6's packet too
  EXPECT_FALSE(s.weight_of(5)) << "idle for kIdleSweeps sweeps";
  EXPECT_EQ(s.weight_of(6), 3u) << "it sent since";
  sweeps(FairScheduler::kIdleSweeps);
  EXPECT_FALSE(s.weight_of(6));

  ASSERT_TRUE(s.enqueue(packet(5, 0)));
  EXPECT_EQ(s.weight_of(5), 1u) << "made again at the weight of a packet that carries none";
  auto weighted = packet(6, 1);
  weighted.weight = 3;
  ASSERT_TRUE(s.enqueue(weighted));
  EXPECT_EQ(s.weight_of(6), 3u) << "made again at its stream's weight";
}

// One stream id on two peers' sessions is two streams: each has its queue and weight, and
// closing one takes its queue (and what waits in it) away without touching the other.
TEST(FairScheduling, StreamsAreKeyedByPeerAndRemovedOnClose) {
  FairScheduler s(16, 4);
  s.register_weight(7, 3, /*peer=*/1);
  s.register_weight(7, 5, /*peer=*/2);
  EXPECT_EQ(s.weight_of(7, 1), 3u);
  EXPECT_EQ(s.weight_of(7, 2), 5u);
  EXPECT_FALSE(s.weight_of(7)) << "no stream 7 of peer 0";
  for (std::uint32_t i = 0; i < 4; ++i) {
    auto p = packet(7, i);
    p.peer = 1;
    ASSERT_TRUE(s.enqueue(p));
  }
  auto other = packet(7, 100);
  other.peer = 2;
  EXPECT_TRUE(s.enqueue(other)) << "peer 1's full queue does not refuse peer 2's packet";
  EXPECT_EQ(s.stream_count(), 2u);

  EXPECT_TRUE(s.remove_stream(7, 1));
  EXPECT_FALSE(s.remove_stream(7, 1));
  EXPECT_EQ(s.stream_count(), 1u);
  EXPECT_EQ(s.total_queued(), 1u);
  auto left = s.dequeue();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->peer, 2u);
  EXPECT_EQ(number(left->data), 100u);
  EXPECT_FALSE(s.dequeue());
}

// A sealed packet of `session` with `counter`, on `stream` of `peer`.
QueuedPacket sealed(std::uint64_t peer, std::uint64_t stream, std::uint64_t session, std::uint64_t counter) {
  VyxHeader h;
  h.session_id = session;
  h.packet_counter = counter;
  h.stream_id = stream;
  const auto bytes = h.encode();
  QueuedPacket q{kDest, SharedBytes::copy_of(ByteView(bytes.data(), bytes.size())), stream, peer};
  return q;
}

// Sixteen reply streams of one session, each given 160 packets at once with counters taken in
// that order (a holder's pulls, each sealing a run while the others wait in their queues):
// served in plain round-robin, stream 0's second sixteen would leave 2,384 counters behind
// stream 15's first, past the peer's replay window. Every packet leaves within the window of
// the newest sent, each stream in its order; a second peer keeps its share of every round.
TEST(FairScheduling, APeersPacketsLeaveNearTheirSessionsCounterOrder) {
  FairScheduler s;
  constexpr std::uint64_t kStreams = 16, kEach = 160;
  for (std::uint64_t st = 0; st < kStreams; ++st) {
    for (std::uint64_t i = 0; i < kEach; ++i) ASSERT_TRUE(s.enqueue(sealed(1, st, 9, st * kEach + i)));
  }
  for (std::uint64_t i = 0; i < 64; ++i) ASSERT_TRUE(s.enqueue(sealed(2, 0, 4, 5000 + i)));

  std::map<std::uint64_t, std::uint64_t> next_of_stream;
  std::uint64_t newest = 0, worst_lag = 0, peer2_in_first_round = 0;
  for (std::uint64_t n = 0; n < kStreams * kEach + 64; ++n) {
    auto p = s.dequeue();
    ASSERT_TRUE(p) << n;
    ASSERT_TRUE(p->counted);
    if (p->peer == 2) {
      if (n < (kStreams + 1) * FairScheduler::kDefaultQuantum) ++peer2_in_first_round;
      continue;
    }
    EXPECT_EQ(p->counter, p->stream_id * kEach + next_of_stream[p->stream_id]++) << "stream order";
    newest = std::max(newest, p->counter);
    worst_lag = std::max(worst_lag, newest - p->counter);
  }
  EXPECT_FALSE(s.dequeue());
  EXPECT_LE(worst_lag, ReplayWindow::kBits - 1 - FairScheduler::kOrderSlack);
  EXPECT_GT(s.taken_for_order(), 0u);
  EXPECT_EQ(peer2_in_first_round, FairScheduler::kDefaultQuantum) << "the other peer's share of a round";
}

// Counters compare within a session only: the packets of a session made after a re-key (low
// counters again) do not hold back the old one's, and the other way round.
TEST(FairScheduling, AnotherSessionsCountersAreNotComparedWith) {
  FairScheduler s;
  for (std::uint64_t i = 0; i < 32; ++i) ASSERT_TRUE(s.enqueue(sealed(1, 1, 7, 1'000'000 + i)));
  for (std::uint64_t i = 0; i < 32; ++i) ASSERT_TRUE(s.enqueue(sealed(1, 2, 8, i)));
  std::map<std::uint64_t, int> first_round;
  for (int n = 0; n < 32; ++n) ++first_round[s.dequeue()->session_id];
  EXPECT_EQ(first_round[7], 16);
  EXPECT_EQ(first_round[8], 16);
  EXPECT_EQ(s.taken_for_order(), 0u);
}

// A run of dequeues takes what as many single dequeues would, in the same order: the rounds,
// the weights, the session's counter order, a stream closed and one first seen between runs,
// and a sweep inside a run.
TEST(FairScheduling, ARunOfDequeuesTakesWhatSingleDequeuesWould) {
  auto fill = [](FairScheduler& s) {
    s.register_weight(3, 2, /*peer=*/1);
    for (std::uint64_t st = 0; st < 6; ++st) {
      for (std::uint64_t i = 0; i < 200; ++i) ASSERT_TRUE(s.enqueue(sealed(1, st, 9, st * 200 + i)));
    }
    for (std::uint64_t i = 0; i < 300; ++i) ASSERT_TRUE(s.enqueue(sealed(2, 0, 4, i)));
    for (std::uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(s.enqueue(packet(7, i)));
  };
  // Between runs: stream 2 of peer 1 closes with its packets, stream 8 appears.
  auto between = [](FairScheduler& s, std::size_t taken) {
    if (taken == 320) {
      ASSERT_TRUE(s.remove_stream(2, 1));
    }
    if (taken == 640) {
      for (std::uint32_t i = 0; i < 40; ++i) ASSERT_TRUE(s.enqueue(packet(8, 1000 + i)));
    }
  };
  auto key = [](const QueuedPacket& p) { return std::tuple(p.peer, p.stream_id, p.counter, number(p.data)); };

  FairScheduler one, runs;
  fill(one);
  fill(runs);
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t>> single, batched;
  for (;;) {
    between(one, single.size());
    auto p = one.dequeue();
    if (!p) break;
    single.push_back(key(*p));
  }
  std::vector<QueuedPacket> out;
  for (;;) {
    between(runs, batched.size());
    out.clear();
    if (runs.dequeue_run(out, 64) == 0) break;
    ASSERT_LE(out.size(), 64u);
    for (const auto& p : out) batched.push_back(key(p));
  }
  EXPECT_GT(single.size(), FairScheduler::kSweepEvery) << "a sweep ran inside a run";
  ASSERT_EQ(batched.size(), single.size());
  const auto diverged = std::mismatch(single.begin(), single.end(), batched.begin()).first - single.begin();
  EXPECT_EQ(diverged, static_cast<std::ptrdiff_t>(single.size())) << "the first packet taken otherwise";
  EXPECT_EQ(runs.total_queued(), 0u);
  EXPECT_EQ(runs.taken_for_order(), one.taken_for_order());
}

// A batch's marks are set from one reading of each clock, and each mark from its own clock
// even where marks on two clocks alternate.
TEST(Departures, ABatchIsMarkedFromEachMarksOwnClock) {
  auto a = std::make_shared<ManualClock>();
  auto b = std::make_shared<ManualClock>();
  b->advance(5s);
  std::vector<std::shared_ptr<DepartureMark>> marks{std::make_shared<DepartureMark>(a), std::make_shared<DepartureMark>(a),
                                                    std::make_shared<DepartureMark>(b), std::make_shared<DepartureMark>(a)};
  for (const auto& m : marks) EXPECT_FALSE(m->left_at()) << "queued";
  DepartureMark::mark_all(marks);
  EXPECT_EQ(marks[0]->left_at(), a->now());
  EXPECT_EQ(marks[1]->left_at(), a->now());
  EXPECT_EQ(marks[2]->left_at(), b->now());
  EXPECT_EQ(marks[3]->left_at(), a->now());
  DepartureMark steady;
  const auto before = std::chrono::steady_clock::now();
  steady.mark();
  EXPECT_GE(*steady.left_at(), before) << "the default mark is on the steady clock";
}

TEST(Grouping, ByDestinationInFirstSeenOrder) {
  std::vector<DestGroup> groups;
  const auto a = SocketAddress::v4(1, 1), b = SocketAddress::v4(2, 2);
  group_by_dest(groups, a, packet(0, 0).data);
  group_by_dest(groups, b, packet(0, 1).data);
  group_by_dest(groups, a, packet(0, 2).data);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].dest, a);
  EXPECT_EQ(groups[0].datagrams.size(), 2u);
  EXPECT_EQ(number(groups[0].datagrams[1]), 2u);
}

class Routers : public ::testing::Test {
 protected:
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});

  VyxSocket bind(const char* address) {
    auto s = VyxSocket::with_config(runtime.executor(), *SocketAddress::parse(address), 1 << 20, 1 << 20);
    EXPECT_TRUE(s.has_value());
    return std::move(*s);
  }

  // Receives `count` datagrams (or fewer on a 2 s silence) and returns their numbers.
  std::vector<std::uint32_t> receive(VyxSocket& s, std::size_t count) {
    return rt::block_on(runtime, [&]() -> rt::awaitable<std::vector<std::uint32_t>> {
      std::vector<std::uint32_t> got;
      while (got.size() < count) {
        auto d = co_await rt::timeout(2s, s.recv_from());
        if (!d || !*d) break;
        got.push_back(number((*d)->bytes));
      }
      co_return got;
    }());
  }

  std::optional<rt::JoinHandle<void>> start(VyxRouter& r) {
    return rt::block_on(runtime, [&]() -> rt::awaitable<std::optional<rt::JoinHandle<void>>> { co_return r.start(); }());
  }
};

TEST_F(Routers, BatchesReachEveryDestinationInOrder) {
  VyxSocket out = bind("127.0.0.1:0");
  std::vector<VyxSocket> dests;
  for (int i = 0; i < 3; ++i) dests.push_back(bind("127.0.0.1:0"));
  VyxRouter router(out, std::make_shared<RoutingTable>(1));
  for (std::uint32_t i = 0; i < 150; ++i) {
    ASSERT_TRUE(router.scheduler()->enqueue(packet(i % 2, i, dests[i % 3].local_address())));
  }
  auto task = start(router);
  ASSERT_TRUE(task);
  EXPECT_FALSE(start(router)) << "already running";
  for (int d = 0; d < 3; ++d) {
    auto got = receive(dests[d], 50);
    ASSERT_EQ(got.size(), 50u) << d;
    for (std::size_t k = 1; k < got.size(); ++k) EXPECT_LT(got[k - 1], got[k]) << d;
  }
  router.stop();
  task->join();
}

TEST_F(Routers, Ipv6DestinationsGoThroughOrdinarySends) {
  VyxSocket out = bind("[::1]:0");
  VyxSocket dest = bind("[::1]:0");
  VyxRouter router(out, std::make_shared<RoutingTable>(1));
  for (std::uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(router.scheduler()->enqueue(packet(1, i, dest.local_address())));
  auto task = start(router);
  auto got = receive(dest, 10);
  EXPECT_EQ(got, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  router.stop();
  task->join();
}

TEST_F(Routers, StoppingLeavesQueuedPacketsInTheScheduler) {
  VyxSocket out = bind("127.0.0.1:0");
  VyxSocket dest = bind("127.0.0.1:0");
  VyxRouter router(out, std::make_shared<RoutingTable>(1));
  auto task = start(router);
  ASSERT_TRUE(router.scheduler()->enqueue(packet(1, 7, dest.local_address())));
  EXPECT_EQ(receive(dest, 1), (std::vector<std::uint32_t>{7})) << "an idle router wakes on the enqueue";
  std::this_thread::sleep_for(20ms);  // idle again, waiting for the next enqueue
  const auto stop_at = std::chrono::steady_clock::now();
  router.stop();
  task->join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_at, 100ms) << "an idle router notices the stop at once";
  ASSERT_TRUE(router.scheduler()->enqueue(packet(1, 8, dest.local_address())));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(router.scheduler()->total_queued(), 1u);
}

}  // namespace
}  // namespace vyx::transport
