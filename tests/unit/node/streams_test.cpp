#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include <sys/resource.h>

#include "support/node_access.h"
#include "unit/node/node_fixture.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/streams/credit_line.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "bus/event.h"
#include "core/endian.h"
#include "transport/header.h"
#include "transport/reliable_stream.h"
#include "transport/stream_control.h"
#include "unit/node/intake_fixture.h"
#include "unit/node/lossy_relay.h"
#include "unit/node/node_link.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using streams::Reliability;
using streams::StreamConfig;
using streams::StreamError;
using transport::SharedBytes;

std::vector<SharedBytes> events_of(std::size_t count, std::size_t size, std::uint8_t fill = 1) {
  std::vector<SharedBytes> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(SharedBytes::copy_of(Bytes(size, fill)));
  return out;
}

using testing::numbered_events;

MeshNodeConfig stream_test_config() {
  auto c = testing::loopback_config();
  c.heartbeat_interval = 60s;
  c.session_timeout = 120s;
  return c;
}

// Two started nodes with a session between them: `a` sends, `b` receives.
class Streams : public testing::NodeTest {
 protected:
  explicit Streams(MeshNodeConfig receiver = stream_test_config()) : b(make(std::move(receiver))) {}

  std::shared_ptr<MeshNode> a = make(stream_test_config());
  std::shared_ptr<MeshNode> b;

  // Whether the nodes take each other for nodes that take events in pieces (and so the
  // resuming reset), as their handshake marks would have it.
  bool pieces = false;

  void SetUp() override {
    testing::link_nodes(*a, *b, pieces);
    ASSERT_EQ(start(*a), StartOutcome::kStarted);
    ASSERT_EQ(start(*b), StartOutcome::kStarted);
  }
  void TearDown() override {
    shutdown(*a);
    shutdown(*b);
  }

  streams::Stream open(std::uint64_t id, StreamConfig c = {}) {
    auto s = a->open_stream(b->node_id(), id, c);
    EXPECT_TRUE(s) << (s ? "" : bus::message(to_adapter_error(s.error())));
    return s ? *s : streams::Stream{};
  }
  streams::StreamResult send(const streams::Stream& s, std::vector<SharedBytes> events) {
    return rt::block_on(runtime, a->send_on_stream(s, std::move(events)));
  }
  // Sends as a producer would: a refused call is tried again with the retry back-off.
  streams::StreamResult send_retrying(const streams::Stream& s, std::vector<SharedBytes> events) {
    return rt::block_on(runtime, a->send_with_retry(s, std::move(events), 50));
  }
  // Everything b's bus holds now.
  std::size_t drain_b() {
    std::size_t n = 0;
    for (std::uint16_t shard = 0; shard < b->config().num_shards; ++shard) {
      for (;;) {
        auto got = poll(*b, shard, 4096).events.size();
        n += got;
        if (got == 0) break;
      }
    }
    return n;
  }
};

TEST_F(Streams, OpeningKeepsTheFirstSettingsAndKeysTheSchedulerQueueByPeer) {
  auto missing = a->open_stream(0xabc, 5, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(message(missing.error()), "open_stream: no session for peer 0xabc");

  auto first = open(5, StreamConfig{1000, 3, Reliability::Reliable, false});
  auto second = open(5, StreamConfig{0, 0, Reliability::FireAndForget, true});
  EXPECT_EQ(first.epoch, second.epoch);
  EXPECT_EQ(second.config.window_bytes, 0u) << "the handle keeps what it was opened with";
  auto stats = a->stream_stats(b->node_id(), 5);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->tx_window, 1000u) << "the session's stream keeps the first open's window";
  const auto& scheduler = node_access::transport(*a).router()->scheduler();
  EXPECT_EQ(scheduler->weight_of(5, b->node_id()), 1u) << "the second weight, 0 counted as 1";
  EXPECT_FALSE(scheduler->weight_of(5)) << "no queue keyed by the stream id alone";

  EXPECT_FALSE(a->stream_stats(b->node_id(), 6));
  EXPECT_FALSE(a->stream_stats(0xabc, 5));

  // Closing removes the queue; a handle of the closed stream no longer sends.
  ASSERT_TRUE(a->close_stream(b->node_id(), 5));
  EXPECT_FALSE(scheduler->weight_of(5, b->node_id()));
  auto reopened = open(5);
  EXPECT_NE(reopened.epoch, first.epoch);
  EXPECT_EQ(send(first, events_of(1, 10)).error(), StreamError::not_connected());
  EXPECT_TRUE(send(reopened, events_of(1, 10)));
}

TEST(StreamPacking, EventsShareAPacketUpToThePayloadLimit) {
  struct Case {
    std::vector<std::size_t> sizes;
    std::vector<std::pair<std::size_t, std::size_t>> runs;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {std::vector<std::size_t>(300, 24), {{0, 289}, {289, 300}}},  // 289 x 28 = 8,092
      {{8104}, {{0, 1}}},
      {{8100, 1}, {{0, 1}, {1, 2}}},
      {{4050, 4050}, {{0, 2}}},  // 8,108 exactly
      {{4050, 4051}, {{0, 1}, {1, 2}}},
  };
  for (const auto& c : cases) {
    std::vector<SharedBytes> events;
    for (auto n : c.sizes) events.push_back(SharedBytes::copy_of(Bytes(n, 0)));
    EXPECT_EQ(streams::pack_events(events), c.runs) << c.sizes.size() << " events";
  }
}

TEST_F(Streams, RefusalsLeaveTheCreditAndSendNothing) {
  // One packet could never carry it: refused before anything goes out.
  auto s = open(7);
  auto too_big = send(s, events_of(1, 10'000));
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind, StreamError::Kind::kTransport);
  EXPECT_EQ(too_big.error().text, "payload of 10000 bytes exceeds the 8104-byte limit of one packet");
  EXPECT_EQ(a->stream_stats(b->node_id(), 7)->tx_seq, 0u);

  // The cost (1,000 + 4 + 84) exceeds a window of 1,000.
  auto small = open(8, StreamConfig{1000, 1, Reliability::FireAndForget, false});
  EXPECT_EQ(send(small, events_of(1, 1000)).error(), StreamError::backpressure());
  auto st = a->stream_stats(b->node_id(), 8);
  EXPECT_EQ(st->tx_credit_remaining, 1000u);
  EXPECT_EQ(st->tx_seq, 0u);
  EXPECT_EQ(st->backpressure_events, 1u);

  // An empty list sends nothing and takes nothing.
  EXPECT_TRUE(send(small, {}));
  EXPECT_EQ(a->stream_stats(b->node_id(), 8)->tx_seq, 0u);

  // Window 0: never refused, credit untouched.
  auto free = open(9, StreamConfig{0, 1, Reliability::FireAndForget, false});
  EXPECT_TRUE(send(free, events_of(100, 1000)));
  EXPECT_EQ(a->stream_stats(b->node_id(), 9)->tx_credit_remaining, 0u);

  // One attempt, then one 5 ms wait, then the refusal.
  const auto t0 = std::chrono::steady_clock::now();
  auto r = rt::block_on(runtime, a->send_with_retry(small, events_of(1, 1000), 0));
  EXPECT_EQ(r.error(), StreamError::backpressure());
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 5ms);
}

// Far more than one window goes through: the receiver's grants give the credit back, and the
// sender ends with its whole window again.
TEST_F(Streams, GrantsReturnTheCreditAndEveryEventArrives) {
  auto s = open(21);
  constexpr std::size_t kEvents = 2000;
  for (std::size_t i = 0; i < kEvents; i += 100) {
    auto r = send_retrying(s, events_of(100, 1024));
    ASSERT_TRUE(r) << i << ": " << streams::message(r.error());
  }
  std::size_t got = 0;
  EXPECT_TRUE(testing::eventually([&] { return (got += drain_b()) == kEvents; }, 5000ms)) << got;
  EXPECT_TRUE(testing::eventually(
      [&] { return a->stream_stats(b->node_id(), 21)->tx_credit_remaining == streams::DEFAULT_STREAM_WINDOW_BYTES; }));
  const auto sender = *a->stream_stats(b->node_id(), 21);
  const auto receiver = *b->stream_stats(a->node_id(), 21);
  EXPECT_GT(sender.credit_grants_received, 0u);
  EXPECT_GT(receiver.credit_grants_sent, 0u);
  // Coalesced: far fewer grants than events (how many packets share one grant depends on how
  // fast the drainer runs, so a sanitised build on a loaded machine sends about one per packet).
  EXPECT_LT(receiver.credit_grants_sent, kEvents / 4) << "grants are coalesced";
}

// The receive thread holds a lone packet's grant back a moment for more of its stream, and
// sends it before it sleeps: with nothing more coming (no resend on a fire-and-forget stream,
// no heartbeat for a minute) the grant still reaches the sender, and only one goes.
TEST_F(Streams, TheGrantOfALonePacketLeavesThoughNothingFollows) {
  auto s = open(23, StreamConfig{20'000, 1, Reliability::FireAndForget, false});
  ASSERT_TRUE(send(s, events_of(1, 100)));
  EXPECT_TRUE(testing::eventually([&] { return a->stream_stats(b->node_id(), 23)->credit_grants_received == 1; }, 2000ms));
  EXPECT_EQ(a->stream_stats(b->node_id(), 23)->tx_credit_remaining, 20'000u);
  EXPECT_EQ(b->stream_stats(a->node_id(), 23)->credit_grants_sent, 1u);
}

// Calls of many packets on a reliable stream go to the socket a run at a time. Two senders on
// one stream, with a window of a few packets so that both wait for credit part-way through
// every call: each event arrives once, whichever sender's packet took which number.
TEST_F(Streams, TwoSendersOnOneReliableStreamDeliverEveryEventOnce) {
  auto s = open(27, StreamConfig{20'000, 1, Reliability::Reliable, false});
  constexpr std::uint32_t kPerSender = 1500;
  constexpr std::uint32_t kCall = 60;
  auto sender = [&](std::uint32_t who) {
    for (std::uint32_t i = 0; i < kPerSender; i += kCall) {
      auto r = send_retrying(s, numbered_events(who * kPerSender + i, kCall, 1024));
      ASSERT_TRUE(r) << who << " at " << i << ": " << streams::message(r.error());
    }
  };
  std::vector<int> seen(2 * kPerSender, 0);
  auto take = [&] {
    for (std::uint16_t shard = 0; shard < b->config().num_shards; ++shard) {
      for (const auto& e : poll(*b, shard, 4096).events) ++seen.at(core::load_le<std::uint32_t>(e.raw.data()));
    }
    return std::accumulate(seen.begin(), seen.end(), std::size_t{0}) >= seen.size();
  };
  std::thread one(sender, 0), two(sender, 1);
  one.join();
  two.join();
  EXPECT_TRUE(testing::eventually(take, 10'000ms));
  std::this_thread::sleep_for(100ms);
  (void)take();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(seen.size()));
}

// A window of one packet: every packet after the first waits for the grant of the one before.
// The wait ends when the grant arrives, not at its back-off: a wait that only ever ended at the
// back-off would take at least 5 ms a packet, and would count no wait woken by the credit. (How
// long a grant's round trip takes depends on the machine; what woke the wait does not.)
TEST_F(Streams, ASenderOutOfCreditResumesWhenTheGrantArrives) {
  constexpr std::size_t kPackets = 40;  // one 5,000-byte event each
  auto s = open(25, StreamConfig{6000, 1, Reliability::FireAndForget, false});
  auto r = send(s, events_of(kPackets, 5000));
  ASSERT_TRUE(r) << streams::message(r.error());
  // The window holds one packet: every later one went out on the credit of a grant.
  EXPECT_GE(a->stream_stats(b->node_id(), 25)->credit_grants_received, kPackets / 2) << "the window held it back";
  const auto state = node_access::peers(*a).session_of(b->node_id())->find_stream(25);
  EXPECT_GE(state->credit_waits_woken(), kPackets / 2) << "the grants ended the waits";
  std::size_t got = 0;
  EXPECT_TRUE(testing::eventually([&] { return (got += drain_b()) == kPackets; })) << got;
}

// Many sends waiting on one stream's credit: a grant wakes the sends its credit lets go, not
// every one of them. The receiver grants back as the packets arrive; each packet lets one
// waiting send go. Woken all at each grant, the waiting sends cost the runtime's threads
// time that grows with their number for every event delivered.
class ManySenders : public Streams, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(ManySenders, AGrantWakesOnlyTheSendsItsCreditLetsGo) {
  const std::size_t senders = GetParam();
  constexpr std::size_t kSize = 4000;
  // Room for two packets: the rest of the senders wait.
  auto s = open(41, StreamConfig{2 * static_cast<std::uint32_t>(kSize + 4 + streams::PACKET_OVERHEAD), 1,
                                 Reliability::FireAndForget, false});
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<rt::JoinHandle<streams::StreamResult>> sends;
  sends.reserve(senders);
  for (std::size_t i = 0; i < senders; ++i) {
    sends.push_back(runtime.handle().spawn(a->send_with_retry(s, numbered_events(static_cast<std::uint32_t>(i), 1, kSize),
                                                              std::numeric_limits<std::uint64_t>::max())));
  }
  std::size_t failed = 0;
  std::size_t got = 0;
  auto drained = [&] { return (got += drain_b()) >= senders; };
  for (auto& send : sends) {
    auto r = rt::block_on(runtime, send.result());
    if (!r || !*r) ++failed;
    (void)drained();
  }
  EXPECT_TRUE(testing::eventually(drained, 20'000ms)) << got << " of " << senders;
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  const auto cpu_us = [](const rusage& r) {
    return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1'000'000.0 + r.ru_utime.tv_usec + r.ru_stime.tv_usec;
  };
  const double per_event = (cpu_us(after) - cpu_us(before)) / static_cast<double>(std::max<std::size_t>(got, 1));
  // Each send refused for credit once it was woken counts a refusal of the stream's: a few for
  // each send its grant let go, however many wait. (All woken at each grant, 1,000 waiting
  // sends counted some 150 times as many.)
  const auto refused = a->stream_stats(b->node_id(), 41)->backpressure_events;
  std::printf("%zu sends waiting: %.1f us of CPU per delivered event, %.2f s in all, %llu refusals\n", senders,
              per_event, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
              static_cast<unsigned long long>(refused));
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(got, senders);
  EXPECT_LT(refused, 3 * senders);
  EXPECT_EQ(streams::CreditPlace::waiting(), 0u);  // every send left the line
}

INSTANTIATE_TEST_SUITE_P(Waiting, ManySenders, ::testing::Values(1000));

// A blocking call the credit covers is sealed and sent on the calling thread: it needs no
// runtime at all (the one it is given has been shut down), and neither does a refusal. A call
// that must wait for credit part-way hands the rest to the runtime.
TEST_F(Streams, BlockingSendsGoOutOnTheCallersThreadUntilTheyMustWait) {
  auto idle = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "idle"});
  const rt::Handle gone = idle.handle();
  idle.shutdown();
  auto s = open(51);
  for (int i = 0; i < 3; ++i) {
    auto r = a->send_on_stream_blocking(gone, s, events_of(10, 1024));
    ASSERT_TRUE(r) << streams::message(r.error());
  }
  auto small = open(52, StreamConfig{1000, 1, Reliability::FireAndForget, false});
  EXPECT_EQ(a->send_on_stream_blocking(gone, small, events_of(1, 1000)).error(), StreamError::backpressure());
  auto closed = open(53);
  ASSERT_TRUE(a->close_stream(b->node_id(), 53));
  EXPECT_EQ(a->send_on_stream_blocking(gone, closed, events_of(1, 10)).error(), StreamError::not_connected());

  auto narrow = open(54, StreamConfig{6000, 1, Reliability::FireAndForget, false});
  constexpr std::size_t kPackets = 40;  // one 5,000-byte event each, one packet of credit
  auto r = a->send_on_stream_blocking(runtime.handle(), narrow, events_of(kPackets, 5000));
  ASSERT_TRUE(r) << streams::message(r.error());
  std::size_t got = 0;
  EXPECT_TRUE(testing::eventually([&] { return (got += drain_b()) == 30 + kPackets; })) << got;
}

// A reliable stream whose window of unacknowledged packets is full has credit to spare: a send
// it refuses waits for the acknowledgement that makes room, which brings no credit, not for the
// end of a back-off that has grown to 80 ms by then.
TEST_F(Streams, ASendRefusedForAFullWindowGoesOnAtTheAcknowledgement) {
  auto s = open(47, StreamConfig{1 << 20, 1, Reliability::Reliable, false});
  const auto state = node_access::peers(*a).session_of(b->node_id())->find_stream(47);
  // Held unacknowledged until the test acknowledges them: their resends go to a stream of b
  // whose grants are not this one's.
  std::uint64_t held = 0;
  while (state->with_reliability([](transport::ReliabilityMode& m) { return m.can_send(); })) {
    auto d = std::make_shared<transport::RetransmitDescriptor>();
    d->sequence = state->take_tx_seq();
    d->stream_id = 0x4848;
    d->flags = transport::kFlagReliable;
    state->with_reliability([&](transport::ReliabilityMode& m) { (void)m.on_send(std::move(d)); });
    ++held;
  }
  const auto credit = state->tx_credit_remaining();
  auto sending = runtime.spawn(a->send_with_retry(s, events_of(1, 100), 64));
  std::this_thread::sleep_for(100ms);  // waits of 5, 10, 20 and 40 ms ran out; one of 80 ms runs
  EXPECT_EQ(state->tx_seq(), held) << "nothing more left while the window was full";
  const auto t0 = std::chrono::steady_clock::now();
  state->with_reliability([&](transport::ReliabilityMode& m) { m.on_ack(held); });
  EXPECT_LE(state->tx_credit_remaining(), credit) << "the acknowledgement brought no credit";  // the send may take some
  auto r = sending.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << streams::message(r.error());
  EXPECT_LT(took, 40ms) << "the send waited out its back-off";
  EXPECT_TRUE(testing::eventually([&] { return drain_b() == 1; }));
}

// A sender waiting for credit learns at once that its stream was closed (no grant can come
// for it), not at the end of a back-off that has grown to 200 ms: the close wakes the wait.
TEST_F(Streams, ClosingTheStreamEndsAWaitForCreditAtOnce) {
  auto s = open(61, StreamConfig{6000, 1, Reliability::Reliable, false});
  const auto state = node_access::peers(*a).session_of(b->node_id())->find_stream(61);
  shutdown(*b);  // nobody grants any more
  auto sending = runtime.spawn(a->send_on_stream(s, events_of(2, 5000)));
  std::this_thread::sleep_for(730ms);  // mid-way through a 200 ms back-off
  EXPECT_EQ(state->credit_waits_woken(), 0u) << "every wait so far ended at its back-off";
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(a->close_stream(b->node_id(), 61));
  auto r = sending.join();
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StreamError::not_connected());
  // The close ended the wait, or came in the moment between two waits, when the sender looks
  // the stream up again (and, the machine willing, leaves at once).
  EXPECT_TRUE(state->credit_waits_woken() == 1u || took < 100ms)
      << state->credit_waits_woken() << " wait(s) woken, " << took.count() << " ns";
}

// A tenth of all datagrams (data and grants) is lost on the way: a flow-controlled
// fire-and-forget stream keeps going (the lost packets' credit comes back) and nothing stalls.
TEST_F(Streams, FireAndForgetStreamsKeepGoingUnderTenPercentLoss) {
  testing::LossyRelay relay(runtime, *a, *b);
  auto s = open(31, StreamConfig{16'384, 1, Reliability::FireAndForget, false});
  constexpr std::size_t kEvents = 3000;
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < kEvents; i += 30) {
    auto r = send_retrying(s, events_of(30, 1024));
    ASSERT_TRUE(r) << i << ": " << streams::message(r.error());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
  std::size_t got = 0;
  testing::eventually([&] { return (got += drain_b()) >= kEvents * 8 / 10; }, 3000ms);
  EXPECT_GE(got, kEvents * 8 / 10);
  EXPECT_LT(got, kEvents);
  EXPECT_GT(relay.dropped(), 0u);
}

// The same loss on a reliable stream: what is lost is sent again, and every event arrives.
// The consumer polls while the sender sends: the sender runs at most one window ahead of it.
TEST_F(Streams, ReliableStreamsDeliverEverythingUnderTenPercentLoss) {
  testing::LossyRelay relay(runtime, *a, *b);
  auto s = open(41, StreamConfig{65'536, 1, Reliability::Reliable, false});
  constexpr std::size_t kEvents = 500;
  std::size_t got = 0;
  bool all = false;
  std::thread consumer([&] { all = testing::eventually([&] { return (got += drain_b()) >= kEvents; }, 20'000ms); });
  for (std::size_t i = 0; i < kEvents; i += 10) {
    auto r = send_retrying(s, events_of(10, 512));
    EXPECT_TRUE(r) << i << ": " << streams::message(r.error());
    if (!r) break;
  }
  consumer.join();
  EXPECT_TRUE(all) << got;
  EXPECT_EQ(got, kEvents);
}

// Where `node` sends what it means for `peer` from now on: the address of its peer record.
void point(MeshNode& node, std::uint64_t peer, const transport::SocketAddress& to) {
  node_access::peers(node).peers()->write(peer, [&](auto& m) {
    if (auto it = m.find(peer); it != m.end()) it->second.address = to;
  });
}
transport::SocketAddress address_of(MeshNode& node, std::uint64_t peer) {
  return node_access::peers(node).peers()->read(peer, [](const intake::PeerInfo* p) { return p->address; });
}
// An address the sending socket refuses outright (broadcast on a socket without SO_BROADCAST:
// "Permission denied"), as it refuses a send to a route gone or a filtered port.
const transport::SocketAddress kRefused = transport::SocketAddress::v4(0xffffffff, 9);

// Senders racing on one reliable stream while its socket refuses the sends for a moment: the
// number of a refused packet goes back only while nobody took the next, and is held for resend
// once somebody did, so no gap is left for the receiver to wait on. The stream goes on past
// its packet window, and every event reported sent arrives, once.
TEST_F(Streams, SendsTheSocketRefusesLeaveNoGapWhileOthersSendOnTheStream) {
  auto s = open(44, StreamConfig{65'536, 1, Reliability::Reliable, false});
  const auto real = address_of(*a, b->node_id());
  std::atomic<std::uint64_t> sent{0}, refused{0}, stalled{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        // Held packets wait for their resend: the budget covers a few of their time-outs.
        auto r = rt::block_on(runtime, a->send_with_retry(s, events_of(1, 64, static_cast<std::uint8_t>(t)), 20));
        if (r) {
          ++sent;
        } else if (r.error().kind == StreamError::Kind::kTransport) {
          ++refused;
        } else {
          ++stalled;
          return;
        }
      }
    });
  }
  EXPECT_TRUE(testing::eventually([&] { return sent >= 100; }));
  point(*a, b->node_id(), kRefused);
  testing::eventually([&] { return refused >= 40; }, 200ms);
  point(*a, b->node_id(), real);
  for (auto& t : senders) t.join();
  EXPECT_GT(refused, 0u);
  EXPECT_EQ(stalled, 0u) << "a stream that lost a number stops once its window is spent";
  // Each sender claims its packet's place in the windows before it takes a number: four that
  // only looked for room could all take the last place, and the record of a packet past a full
  // window is refused, which fails the stream (its receiver then closes its side).
  auto state = node_access::peers(*a).session_of(b->node_id())->find_stream(44);
  EXPECT_EQ(state->with_reliability([](transport::ReliabilityMode& m) {
    return dynamic_cast<transport::ReliableStream&>(m).refused_full_window();
  }), 0u) << "a packet recorded past a full window";
  EXPECT_EQ(a->stream_stats(b->node_id(), 44)->tx_seq, sent.load()) << "every number taken went to an event sent";
  std::size_t got = 0;
  testing::eventually([&] { return (got += drain_b()) >= sent; }, 5000ms);
  std::this_thread::sleep_for(50ms);
  got += drain_b();
  EXPECT_EQ(got, sent.load()) << refused << " refused";
}

// A reliable send puts out no more packets than the congestion window has room for: a list of
// sixteen packets on a window with room for eight sends eight, and the rest as acknowledgements
// open it again.
TEST_F(Streams, AReliableSendStaysWithinTheCongestionWindow) {
  testing::LossyRelay relay(runtime, *a, *b, 0);
  auto s = open(45, StreamConfig{1 << 20, 1, Reliability::Reliable, true});
  auto state = node_access::peers(*a).session_of(b->node_id())->find_stream(45);
  auto in_flight = [&] {
    return state->with_reliability(
        [](transport::ReliabilityMode& m) { return dynamic_cast<transport::ReliableStream&>(m).unacked_count(); });
  };
  const auto cwnd = static_cast<std::size_t>(
      state->with_reliability([](transport::ReliabilityMode& m) { return dynamic_cast<transport::ReliableStream&>(m).cwnd(); }));
  relay.drop_from_b_if([](ByteView) { return true; });  // nothing acknowledged
  ASSERT_TRUE(send(s, events_of(cwnd - 8, 5000)));
  std::atomic<bool> done{false};
  streams::StreamResult r;
  std::thread sender([&] {
    r = send(s, events_of(16, 5000));  // one packet each
    done = true;
  });
  EXPECT_TRUE(testing::eventually([&] { return in_flight() == cwnd; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(in_flight(), cwnd);
  EXPECT_FALSE(done) << "the rest waits for room";
  relay.drop_from_b_if(nullptr);
  sender.join();
  ASSERT_TRUE(r) << streams::message(r.error());
  std::size_t got = 0;
  EXPECT_TRUE(testing::eventually([&] { return (got += drain_b()) >= cwnd + 8; }, 5000ms));
  EXPECT_EQ(got, cwnd + 8);
}

// Senders racing on one reliable stream each size their run of packets by the room the windows
// have: a run claims its room, so that the others size theirs by what it leaves, and together
// they put out no more than the congestion window has room for (unclaimed, four runs sized by
// the same room of eight would put out up to four times as much).
TEST_F(Streams, RunsOfSendersRacingOnOneStreamStayWithinTheCongestionWindow) {
  testing::LossyRelay relay(runtime, *a, *b, 0);
  auto s = open(46, StreamConfig{1 << 20, 1, Reliability::Reliable, false});
  auto state = node_access::peers(*a).session_of(b->node_id())->find_stream(46);
  auto reliable = [&](auto f) {
    return state->with_reliability(
        [&](transport::ReliabilityMode& m) { return f(dynamic_cast<transport::ReliableStream&>(m)); });
  };
  const auto cwnd = static_cast<std::size_t>(reliable([](auto& m) { return m.cwnd(); }));
  relay.drop_from_b_if([](ByteView) { return true; });  // nothing acknowledged
  ASSERT_TRUE(send(s, events_of(cwnd - 8, 5000)));
  constexpr int kSenders = 4;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<streams::StreamResult> results(kSenders);
  std::vector<std::thread> senders;
  for (int t = 0; t < kSenders; ++t) {
    senders.emplace_back([&, t] {
      ++ready;
      while (!go) {
      }
      results[t] = send_retrying(s, events_of(16, 5000));  // one packet each
    });
  }
  while (ready < kSenders) {
  }
  go = true;
  EXPECT_TRUE(testing::eventually([&] { return reliable([](auto& m) { return m.unacked_count(); }) >= cwnd; }));
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(reliable([](auto& m) { return m.unacked_count(); }), cwnd);
  relay.drop_from_b_if(nullptr);
  for (auto& t : senders) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << streams::message(r.error());
  std::size_t got = 0;
  const std::size_t all = cwnd - 8 + kSenders * 16;
  EXPECT_TRUE(testing::eventually([&] { return (got += drain_b()) >= all; }, 5000ms));
  EXPECT_EQ(got, all);
}

// A sender whose router queues hold eight packets a stream, for the runs of a scheduled stream.
class ScheduledRuns : public Streams {
 protected:
  ScheduledRuns() {
    auto c = stream_test_config();
    c.router_queue_capacity = 8;
    a = make(std::move(c));
  }
};

// Senders racing on one scheduled reliable stream through a relay that loses a datagram in ten:
// each call's packets are built as runs and queued for the router in one step, and the queue
// has room for a part of a run only. What it did not take gives its number back, or, once
// another sender took a later one, is held for resend with its timer running from then (it
// never reaches the router, which would have started it). Every call succeeds and every event
// arrives once.
TEST_F(ScheduledRuns, RunsCutShortByAFullQueueLoseNothingAndRepeatNothingUnderLoss) {
  testing::LossyRelay relay(runtime, *a, *b);
  auto s = open(47, StreamConfig{1 << 20, 1, Reliability::Reliable, true});
  constexpr std::uint32_t kSenders = 4;
  constexpr std::uint32_t kPerSender = 320;
  constexpr std::uint32_t kCall = 32;
  auto sender = [&](std::uint32_t who) {
    for (std::uint32_t i = 0; i < kPerSender; i += kCall) {
      auto r = send_retrying(s, numbered_events(who * kPerSender + i, kCall, 5000));  // one packet each
      ASSERT_TRUE(r) << who << " at " << i << ": " << streams::message(r.error());
    }
  };
  std::vector<int> seen(kSenders * kPerSender, 0);
  std::mutex seen_mutex;
  auto take = [&] {
    std::lock_guard lock(seen_mutex);
    for (std::uint16_t shard = 0; shard < b->config().num_shards; ++shard) {
      for (const auto& e : poll(*b, shard, 4096).events) ++seen.at(core::load_le<std::uint32_t>(e.raw.data()));
    }
    return std::accumulate(seen.begin(), seen.end(), std::size_t{0}) >= seen.size();
  };
  std::atomic<bool> sending{true};
  std::thread consumer([&] {
    while (sending) {
      (void)take();
      std::this_thread::sleep_for(1ms);
    }
  });
  std::vector<std::thread> senders;
  for (std::uint32_t t = 0; t < kSenders; ++t) senders.emplace_back(sender, t);
  for (auto& t : senders) t.join();
  sending = false;
  consumer.join();
  EXPECT_TRUE(testing::eventually(take, 10'000ms));
  std::this_thread::sleep_for(100ms);
  (void)take();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(seen.size()));
  EXPECT_EQ(a->stream_stats(b->node_id(), 47)->tx_seq, seen.size()) << "every number taken went to an event";
  EXPECT_GT(relay.dropped(), 0u);
}

// Pushes: bus batches a program sends straight to a peer (MeshNode::send_to_peer), on the
// stream whose id is the batch's shard. Events are numbered from `first` and padded to `size`.
bus::SharedBatch push_batch(std::uint32_t first, std::size_t count, std::size_t size, std::uint16_t shard) {
  auto batch = std::make_shared<bus::Batch>();
  batch->shard_id = shard;
  for (std::uint32_t i = first; i < first + count; ++i) {
    Bytes e(size, 0);
    core::store_le<std::uint32_t>(e.data(), i);
    batch->events.push_back(bus::InternalEvent{bus::SharedBytes(ByteView(e)), 0, shard});
  }
  return batch;
}

// A push on a stream opened reliable is numbered and held for resend like every packet of the
// stream: the datagram lost on the way is sent again, and the stream goes on past its window of
// packets (128), where a gap left unfilled would have its receiver drop what comes after. A push
// of many packets sends what the credit and the windows allow and waits for the rest.
TEST_F(Streams, APushOnAReliableStreamIsResentWhenItsDatagramIsLost) {
  testing::LossyRelay relay(runtime, *a, *b, 0);
  struct Case {
    const char* what;
    std::uint16_t stream;
    std::uint32_t per_push;
    std::size_t size;
  };
  const Case cases[] = {
      {"one small event a push", 0, 1, 100},
      {"one push of a packet an event", 3, 200, 5000},
  };
  constexpr std::uint32_t kEvents = 200;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    open(c.stream, StreamConfig{65'536, 1, Reliability::Reliable, false});
    relay.drop_next_from_a(1);
    std::vector<int> seen(kEvents, 0);
    bool all = false;
    // The consumer polls while the pushes go: the stream's credit comes back as it takes events.
    std::thread consumer([&] {
      std::size_t got = 0;
      all = testing::eventually([&] {
        for (std::uint16_t shard = 0; shard < b->config().num_shards; ++shard) {
          for (const auto& e : poll(*b, shard, 4096).events) {
            ++seen.at(core::load_le<std::uint32_t>(e.raw.data()));
            ++got;
          }
        }
        return got >= kEvents;
      }, 10'000ms);
    });
    for (std::uint32_t i = 0; i < kEvents; i += c.per_push) {
      std::expected<void, NodeError> r;
      // A full window refuses a push for back-pressure until the acknowledgements come.
      testing::eventually([&] {
        r = rt::block_on(runtime, a->send_to_peer(b->local_address(), push_batch(i, c.per_push, c.size, c.stream)));
        return r || r.error().code != NodeErrc::kStreamBackpressured;
      }, 5000ms);
      EXPECT_TRUE(r) << i << ": " << r.error().detail;
      if (!r) break;
    }
    consumer.join();
    EXPECT_TRUE(all);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), kEvents) << "each event once";
  }
  EXPECT_EQ(relay.dropped(), 2u);
}

// A push that finds the reliable stream's window full is refused for back-pressure, unsent and
// its number not taken, where sent it could not have been held; once the acknowledgements come
// it goes, and every push reported sent arrives once.
TEST_F(Streams, APushPastAFullReliableWindowIsRefusedForBackPressure) {
  testing::LossyRelay relay(runtime, *a, *b, 0);
  open(0, StreamConfig{65'536, 1, Reliability::Reliable, false});
  auto push = [&](std::uint32_t i) {
    return rt::block_on(runtime, a->send_to_peer(b->local_address(), push_batch(i, 1, 64, 0)));
  };
  relay.drop_from_b_if([](ByteView) { return true; });  // nothing acknowledged
  std::uint32_t sent = 0;
  std::expected<void, NodeError> r;
  while ((r = push(sent)) && sent < 1000) ++sent;
  ASSERT_FALSE(r) << "1000 pushes went without an acknowledgement";
  EXPECT_EQ(r.error().code, NodeErrc::kStreamBackpressured) << r.error().detail;
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(a->stream_stats(b->node_id(), 0)->tx_seq, sent) << "the refused push took no number";
  relay.drop_from_b_if(nullptr);
  testing::eventually([&] { return (r = push(sent)).has_value(); }, 3000ms);
  ASSERT_TRUE(r) << r.error().detail;
  ++sent;
  std::size_t got = 0;
  EXPECT_TRUE(testing::eventually([&] { return (got += drain_b()) >= sent; }, 5000ms));
  std::this_thread::sleep_for(50ms);
  got += drain_b();
  EXPECT_EQ(got, sent);
  const auto state = node_access::peers(*a).session_of(b->node_id())->find_stream(0);
  EXPECT_EQ(state->with_reliability([](transport::ReliabilityMode& m) {
    return dynamic_cast<transport::ReliableStream&>(m).refused_full_window();
  }), 0u);
}

// A reliable stream that gives a packet up, over a path that loses a tenth of the datagrams and
// every transmission of that one packet: a sends 200 events one packet each, then the lost one
// and one more each 100 ms until a has given the lost one up and reset the stream, then 20 more.
// One send after the loss is told of the give-up: it fails saying so, and sent nothing when it
// was told before it began.
class StreamGiveUp : public Streams {
 protected:
  static constexpr std::uint64_t kStream = 51;

  struct Outcome {
    std::vector<std::size_t> reset_sizes;  // of a's reset datagrams
    std::size_t during = 0;                 // events sent between the loss and the reset
    std::size_t after = 0;                  // events sent after the reset
    std::size_t told = 0;                   // sends that failed telling of the give-up
    std::map<std::uint8_t, std::size_t> got;  // events b took, by fill byte
  };

  // `after`: whether the 20 events after the reset are sent (toward a peer that closes its side
  // of the stream they would wait for credit for good).
  Outcome give_a_packet_up(bool after = true) {
    testing::LossyRelay relay(runtime, *a, *b);
    auto s = open(kStream, StreamConfig{65'536, 1, Reliability::Reliable, false});
    Outcome out;
    std::mutex mu;
    std::atomic<bool> stop{false};
    std::thread consumer([&] {
      while (!stop) {
        for (std::uint16_t shard = 0; shard < b->config().num_shards; ++shard) {
          for (const auto& e : poll(*b, shard, 4096).events) {
            std::lock_guard lock(mu);
            ++out.got[e.raw.at(0)];
          }
        }
        std::this_thread::sleep_for(2ms);
      }
    });
    auto got = [&](std::uint8_t fill) {
      std::lock_guard lock(mu);
      return out.got[fill];
    };
    for (int i = 0; i < 200; ++i) EXPECT_TRUE(send_retrying(s, events_of(1, 100, 1)));
    EXPECT_TRUE(testing::eventually([&] { return got(1) == 200; }, 10'000ms));

    const std::uint64_t lost = a->stream_stats(b->node_id(), kStream)->tx_seq;
    std::atomic<bool> reset{false};
    relay.drop_from_a_if([&, lost](ByteView d) {
      if (d.size() < transport::HEADER_SIZE) return false;
      const auto subprotocol = core::load_le<std::uint16_t>(d.data() + transport::header_offset::kSubprotocolId);
      if (subprotocol == transport::SUBPROTOCOL_STREAM_RESET) {
        std::lock_guard lock(mu);
        out.reset_sizes.push_back(d.size());
        reset = true;
      }
      return subprotocol == 0 && (d[transport::header_offset::kFlags] & transport::kFlagHeartbeat) == 0 &&
             core::load_le<std::uint64_t>(d.data() + transport::header_offset::kStreamId) == kStream &&
             core::load_le<std::uint64_t>(d.data() + transport::header_offset::kSequence) == lost;
    });
    // How many events the send put out: a send told of the give-up before it began sent none.
    auto send = [&](std::uint8_t fill) -> std::size_t {
      const auto r = send_retrying(s, events_of(1, 100, fill));
      if (r) return 1;
      const std::string text = streams::message(r.error());
      EXPECT_NE(text.find("given up"), std::string::npos) << text;
      ++out.told;
      return text.find("nothing of this send was sent") == std::string::npos ? 1 : 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (!reset && std::chrono::steady_clock::now() < deadline) {
      out.during += send(2);
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(reset) << "a never gave the packet up";
    if (after) {
      for (int i = 0; i < 20; ++i) out.after += send(3);
      (void)testing::eventually([&] { return got(3) == out.after; }, 5'000ms);
    }
    std::this_thread::sleep_for(200ms);  // anything more that comes
    stop = true;
    consumer.join();
    return out;
  }
};

class ResumingStreamGiveUp : public StreamGiveUp {
 protected:
  ResumingStreamGiveUp() { pieces = true; }
};

constexpr std::size_t reset_datagram(std::size_t frame) { return transport::HEADER_SIZE + 4 + frame + transport::TAG_SIZE; }

// Mended: the sender's numbering went on past the reset while the receiver started the stream
// over at sequence 0 and dropped every later packet as more than a window ahead, so the stream
// stayed wedged until idle eviction. Toward a peer that takes it the reset now says where the
// stream goes on: everything but the one packet given up arrives, the later events included.
TEST_F(ResumingStreamGiveUp, TheStreamGoesOnPastThePacketGivenUp) {
  const auto out = give_a_packet_up();
  ASSERT_FALSE(out.reset_sizes.empty());
  for (const auto size : out.reset_sizes) EXPECT_EQ(size, reset_datagram(transport::StreamReset::kResumeSize));
  EXPECT_EQ(out.got.at(1), 200u);
  EXPECT_EQ(out.got.at(2), out.during - 1);
  EXPECT_EQ(out.got.at(3), out.after);
  EXPECT_EQ(out.told, 1u) << "the give-up is told once";
  // The given-up packet's credit came back with the reset: nothing of the window is lost.
  EXPECT_TRUE(testing::eventually([&] {
    return a->stream_stats(b->node_id(), kStream)->tx_credit_remaining == 65'536u;
  }, 10'000ms)) << a->stream_stats(b->node_id(), kStream)->tx_credit_remaining;
}

// A peer that never showed it takes the resuming reset gets the plain one, as before.
TEST_F(StreamGiveUp, APeerWithoutTheMarkIsSentThePlainReset) {
  const auto out = give_a_packet_up(false);
  ASSERT_FALSE(out.reset_sizes.empty());
  for (const auto size : out.reset_sizes) EXPECT_EQ(size, reset_datagram(transport::StreamReset::kSize));
}

// b's shards hold 8 events each, so that no packet of several events finds its consumer keeping
// up: the credit of every one waits for the poll that takes it.
MeshNodeConfig tiny_queue_config() {
  auto c = stream_test_config();
  c.inbound_queue_capacity = 8;
  return c;
}

class HeldStreams : public Streams {
 protected:
  HeldStreams() : Streams(tiny_queue_config()) {}
};

// The grant that gives a full window back is lost while everything sent is acknowledged:
// nothing is left to resend and b has nothing more to say, so a's sender asks again with its
// last packet, which b answers with a grant of its current total, and the stream goes on.
TEST_F(HeldStreams, AReliableSenderRecoversFromTheLossOfTheGrantThatReopensItsWindow) {
  testing::LossyRelay relay(runtime, *a, *b, 0);
  auto s = open(43, StreamConfig{65'536, 1, Reliability::Reliable, false});
  auto state = node_access::peers(*a).peers()->read(b->node_id(), [](const intake::PeerInfo* p) { return p->session; })->find_stream(43);
  constexpr std::size_t kEvents = 300;  // 30 packets: about two and a half windows
  auto sending = runtime.spawn([](MeshNode& node, streams::Stream stream) -> rt::awaitable<streams::StreamResult> {
    for (std::size_t i = 0; i < kEvents; i += 10) {
      auto r = co_await node.send_with_retry(stream, events_of(10, 512), 4096);
      if (!r) co_return r;
    }
    co_return streams::StreamResult{};
  }(*a, s));
  // One window has left and arrived, and all of it is acknowledged.
  ASSERT_TRUE(testing::eventually([&] {
    return b->stats().inbound.held == 120 &&
           !state->with_reliability([](transport::ReliabilityMode& m) { return m.has_pending(); });
  }));
  relay.drop_next_from_b(1);
  std::size_t got = drain_b();
  EXPECT_EQ(got, 120u);
  const bool all = testing::eventually([&] { return (got += drain_b()) >= kEvents; }, 5000ms);
  if (!all) shutdown(*a);  // ends the sender's wait
  auto r = sending.join();
  EXPECT_TRUE(all) << got;
  ASSERT_TRUE(r) << streams::message(r.error());
  EXPECT_EQ(got, kEvents);
  EXPECT_EQ(relay.dropped(), 1u);
}

// The events b holds for its consumer are acknowledged on arrival, their credit only once the
// consumer takes them. The grant that gives it back is lost while a has nothing left
// unacknowledged and nothing more to send: a's credit still comes back, without a next send.
TEST_F(HeldStreams, TheCreditOfALostGrantComesBackToAnIdleSender) {
  testing::LossyRelay relay(runtime, *a, *b, 0);
  auto s = open(44, StreamConfig{65'536, 1, Reliability::Reliable, false});
  const auto state = node_access::peers(*a).session_of(b->node_id())->find_stream(44);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(s, events_of(10, 100)));
  ASSERT_TRUE(testing::eventually([&] {
    return b->stats().inbound.held == 50 &&
           !state->with_reliability([](transport::ReliabilityMode& m) { return m.has_pending(); });
  }));
  ASSERT_LT(state->tx_credit_remaining(), 65'536u);
  std::atomic<int> grants_dropped{0};
  relay.drop_from_b_if([&](ByteView d) {
    const bool grant = d.size() >= transport::HEADER_SIZE &&
                       core::load_le<std::uint16_t>(d.data() + transport::header_offset::kSubprotocolId) ==
                           transport::SUBPROTOCOL_STREAM_GRANT;
    return grant && grants_dropped.fetch_add(1) == 0;  // the first one only
  });
  EXPECT_EQ(drain_b(), 50u);
  ASSERT_TRUE(testing::eventually([&] { return grants_dropped.load() >= 1; }));
  EXPECT_TRUE(testing::eventually([&] { return state->tx_credit_remaining() == 65'536u; }, 2000ms))
      << state->tx_credit_remaining();
}

// A sender waits for a quarter of the window at most before it tries again, but never for less
// than its next packet: with more than a quarter left yet too little for the packet, the wait
// still waits for the grant. (Told the credit was there, the sender failed at once and looked
// again without waiting: it spun on its thread, and two such senders on a runtime of two
// workers left none to take in the grants they waited for.) b holds the credit of the first
// packet until its consumer polls.
TEST_F(HeldStreams, ASenderShortOfCreditForItsNextPacketWaitsForTheGrant) {
  constexpr std::uint32_t kWindow = 20'000;
  constexpr std::uint32_t kPacket = 6000 + 4 + streams::PACKET_OVERHEAD;  // one event each
  constexpr std::uint32_t kLeft = kWindow / 4 + 500;                       // above a quarter, below a packet
  static_assert(kLeft < kPacket);
  auto s = open(49, StreamConfig{kWindow, 1, Reliability::Reliable, false});
  const auto state = node_access::peers(*a).session_of(b->node_id())->find_stream(49);
  // Two events fill b's shard to the most a consumer keeping up leaves there: the credit of
  // every later packet waits for a poll.
  ASSERT_TRUE(send(s, events_of(2, 100)));
  ASSERT_TRUE(testing::eventually([&] { return b->stats().inbound.held == 2 && state->tx_credit_remaining() == kWindow; }));
  ASSERT_TRUE(state->try_take_credit(kWindow - kPacket - kLeft));  // no grant ever gives this back
  const std::uint64_t refused_before = state->backpressure_events();
  auto sending = runtime.spawn(a->send_on_stream(s, events_of(2, 6000)));
  ASSERT_TRUE(testing::eventually([&] { return b->stats().inbound.held == 3; }));
  EXPECT_EQ(state->tx_credit_remaining(), kLeft);
  std::this_thread::sleep_for(300ms);
  // A wait each time: a few back-offs' worth in 300 ms, not a refusal every few microseconds.
  EXPECT_LT(state->backpressure_events() - refused_before, 20u);
  // Gives the first packet's credit back (on a loaded machine the second may be in already).
  std::size_t got = drain_b();
  EXPECT_GE(got, 3u);
  auto r = sending.join();
  ASSERT_TRUE(r) << streams::message(r.error());
  EXPECT_TRUE(testing::eventually([&] { return (got += drain_b()) == 4; })) << got;
}

// A consumer that keeps up (its shard holds few events) does not pace its sender with its polls:
// the credit of each packet goes back on arrival, and a sender whose receiver has not polled
// yet sends on past its window.
TEST_F(Streams, TheCreditOfEventsForAConsumerThatKeepsUpGoesBackOnArrival) {
  auto s = open(45, StreamConfig{65'536, 1, Reliability::Reliable, false});
  constexpr std::size_t kEvents = 256;  // 256 KiB, four windows
  for (std::size_t i = 0; i < kEvents; i += 8) {
    auto r = send_retrying(s, events_of(8, 1024));
    ASSERT_TRUE(r) << i << ": " << streams::message(r.error());
  }
  EXPECT_TRUE(testing::eventually([&] { return b->stats().inbound.held == kEvents; }));
  EXPECT_TRUE(testing::eventually([&] { return a->stream_stats(b->node_id(), 45)->tx_credit_remaining == 65'536u; }));
  EXPECT_EQ(drain_b(), kEvents);
}

// b's shards hold 100 events each, far fewer than one window of small events.
MeshNodeConfig small_queue_config() {
  auto c = stream_test_config();
  c.inbound_queue_capacity = 100;
  return c;
}

class StreamCredit : public Streams {
 protected:
  StreamCredit() : Streams(small_queue_config()) {}

  // Sends `count` events of 100 bytes on a task, as a producer would.
  rt::JoinHandle<streams::StreamResult> send_in_background(const streams::Stream& s, std::size_t count) {
    return runtime.spawn(a->send_with_retry(s, events_of(count, 100), 4096));
  }
  std::uint32_t credit_left(std::uint64_t stream_id) {
    return a->stream_stats(b->node_id(), stream_id)->tx_credit_remaining;
  }
};

constexpr std::uint32_t kSmallPacketCost = 77 * 104 + 84;  // 77 events of 100 bytes fill a packet

// A reliable stream's credit comes back as b's consumer polls its events: with nobody polling,
// the sender stops once b holds one window, b keeps every event however small its queue, and
// the sender goes on (to the last event, in order) when the consumer does.
TEST_F(StreamCredit, AReliableSenderWaitsForItsConsumerAndNothingIsDropped) {
  auto s = open(71, StreamConfig{65'536, 1, Reliability::Reliable, false});
  constexpr std::size_t kEvents = 3000;  // about five windows
  auto sending = send_in_background(s, kEvents);
  ASSERT_TRUE(testing::eventually([&] { return credit_left(71) < kSmallPacketCost; }));
  std::this_thread::sleep_for(300ms);  // long enough for anything more to arrive
  const auto held = b->stats().inbound;
  EXPECT_GT(held.held, 100u) << "past the queue's capacity";
  EXPECT_LE(held.held * 104, 65'536u) << "no more than one window";
  EXPECT_EQ(held.dropped, 0u);
  EXPECT_FALSE(sending.is_finished());

  std::size_t got = 0;
  bool all = false;
  std::thread consumer([&] { all = testing::eventually([&] { return (got += drain_b()) >= kEvents; }, 20'000ms); });
  auto r = sending.join();
  consumer.join();
  ASSERT_TRUE(r) << streams::message(r.error());
  EXPECT_TRUE(all) << got;
  EXPECT_EQ(got, kEvents);
  EXPECT_EQ(b->stats().inbound.dropped, 0u);
}

// A fire-and-forget stream's credit still comes back as its packets arrive: its sender runs
// on, and what b's queue cannot hold is dropped and counted.
TEST_F(StreamCredit, AFireAndForgetSenderRunsOnAndTheQueueDropsAndCounts) {
  auto s = open(72);
  constexpr std::size_t kEvents = 3000;
  auto r = send_in_background(s, kEvents).join();
  ASSERT_TRUE(r) << streams::message(r.error());
  ASSERT_TRUE(testing::eventually([&] { return b->stats().inbound.enqueued + b->stats().inbound.dropped == kEvents; }));
  EXPECT_EQ(b->stats().inbound.enqueued, 100u);
  EXPECT_EQ(b->stats().inbound.dropped, kEvents - 100);
  EXPECT_EQ(drain_b(), 100u);
}

// A send waiting for credit ends when its node shuts down, saying so: no grant can come any
// more.
TEST_F(StreamCredit, ShuttingTheNodeDownEndsAWaitForCredit) {
  auto s = open(73, StreamConfig{65'536, 1, Reliability::Reliable, false});
  auto sending = send_in_background(s, 3000);
  ASSERT_TRUE(testing::eventually([&] { return credit_left(73) < kSmallPacketCost; }));
  const auto t0 = std::chrono::steady_clock::now();
  shutdown(*a);
  auto r = sending.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StreamError::shut_down());
}

// A receiver started again under the same identity while a send to it waits for credit, as a
// killed process restarted at once: `a` sends, `b` holds its events unpolled.
class RestartedReceiver : public testing::IntakeTest {
 protected:
  identity::EntityKeypair identity = identity::EntityKeypair::generate();
  std::shared_ptr<MeshNode> a = make(stream_test_config());
  std::shared_ptr<MeshNode> b = incarnation();

  std::shared_ptr<MeshNode> incarnation() {
    auto n = create(small_queue_config(), identity);
    EXPECT_TRUE(n.has_value());
    return n ? *n : nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(start(*a), StartOutcome::kStarted);
    pair(*a, *b);
    ASSERT_EQ(start(*b), StartOutcome::kStarted);
  }
  void TearDown() override {
    shutdown(*a);
    shutdown(*b);
  }
};

// The old process's session hears nothing once the new one's handshake replaced it: a send
// waiting on it for credit ends then, saying why, rather than at the end of its budget; a
// stream opened on the new session carries on.
TEST_F(RestartedReceiver, ASendWaitingOnTheOldProcessSessionEndsWhenTheNewOneReplacesIt) {
  const StreamConfig reliable{65'536, 1, Reliability::Reliable, false};
  auto s = a->open_stream(b->node_id(), 81, reliable);
  ASSERT_TRUE(s);
  auto sending = runtime.spawn(a->send_with_retry(*s, events_of(3000, 100), 4096));
  ASSERT_TRUE(testing::eventually([&] { return a->stream_stats(b->node_id(), 81)->tx_credit_remaining < kSmallPacketCost; }));
  shutdown(*b);
  b = incarnation();
  pair(*a, *b);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(testing::eventually([&] { return sending.is_finished(); }, 40s));
  const auto took = std::chrono::steady_clock::now() - t0;
  auto r = sending.join();
  EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ASSERT_FALSE(r);
  EXPECT_EQ(streams::message(r.error()), "not connected: the receiver's session was replaced by a newer one");

  ASSERT_EQ(start(*b), StartOutcome::kStarted);
  auto again = a->open_stream(b->node_id(), 81, reliable);
  ASSERT_TRUE(again);
  auto sent = rt::block_on(runtime, a->send_on_stream(*again, events_of(50, 100)));
  EXPECT_TRUE(sent) << streams::message(sent.error());
  EXPECT_TRUE(testing::eventually([&] { return b->stats().inbound.enqueued == 50; }));
}

// ---- events past one packet ----

class PiecedStreams : public Streams {
 protected:
  PiecedStreams() { pieces = true; }

  // Every event b's bus holds, waiting until `count` came (and a moment for any copy).
  std::vector<Bytes> received(std::size_t count) {
    std::vector<Bytes> out;
    (void)testing::eventually([&] {
      for (std::uint16_t shard = 0; shard < b->config().num_shards; ++shard) {
        for (const auto& e : poll(*b, shard, 4096).events) out.emplace_back(e.raw.begin(), e.raw.end());
      }
      return out.size() >= count;
    }, 20'000ms);
    std::this_thread::sleep_for(50ms);
    for (std::uint16_t shard = 0; shard < b->config().num_shards; ++shard) {
      for (const auto& e : poll(*b, shard, 4096).events) out.emplace_back(e.raw.begin(), e.raw.end());
    }
    return out;
  }
};

Bytes filled(std::size_t size, std::uint8_t seed) {
  Bytes out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 13));
  return out;
}

std::vector<SharedBytes> shared_all(const std::vector<Bytes>& events) {
  std::vector<SharedBytes> out;
  for (const auto& e : events) out.push_back(SharedBytes::copy_of(e));
  return out;
}

bus::SharedBatch batch_of(const std::vector<Bytes>& events, std::uint16_t shard) {
  auto batch = std::make_shared<bus::Batch>();
  batch->shard_id = shard;
  for (const auto& e : events) batch->events.push_back(bus::InternalEvent{bus::SharedBytes(ByteView(e)), 0, shard});
  return batch;
}

constexpr std::size_t kPiecedLimit = sends::kMaxPiecedEventSize;
const char* const kOnePacketText = "payload of 8105 bytes exceeds the 8104-byte limit of one packet";
const char* const kPiecedText = "payload of 8388609 bytes exceeds the 8388608-byte limit of a message in pieces";

// Toward a peer that takes pieces an event past one packet goes in pieces, in its place among
// the small events of the same send, by a stream send of either mode and by a push; at the
// limit of a message in pieces it still goes, one byte past it nothing of the send leaves.
TEST_F(PiecedStreams, EventsPastOnePacketArriveWholeInOrderUpToTheLimit) {
  EXPECT_EQ(a->max_event_to(b->node_id()), kPiecedLimit);
  EXPECT_EQ(a->max_event_at(b->local_address()), kPiecedLimit);
  EXPECT_EQ(a->max_message_size_to(b->node_id()), kPiecedLimit);
  EXPECT_EQ(a->max_event_to(0xabc), sends::kMaxEventSize) << "a node that is no peer";
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {{"8 KiB + 1", 8 * 1024 + 1}, {"64 KiB", 64 * 1024}, {"1 MiB", 1024 * 1024},
                        {"the limit", kPiecedLimit}};
  auto reliable = open(21, StreamConfig{65'536, 1, Reliability::Reliable, false});
  auto unreliable = open(22, StreamConfig{65'536, 1, Reliability::FireAndForget, false});
  open(23, StreamConfig{65'536, 1, Reliability::Reliable, false});  // the pushes' stream
  std::uint8_t seed = 0;
  for (const auto& c : cases) {
    const std::vector<Bytes> events = {Bytes{1}, filled(c.size, ++seed), Bytes{2, 2}, filled(c.size, ++seed), Bytes{3}};
    for (const auto& s : {reliable, unreliable}) {
      auto sent = send_retrying(s, shared_all(events));
      ASSERT_TRUE(sent) << c.name << ": " << message(sent.error());
      EXPECT_EQ(received(events.size()), events) << c.name << " on stream " << s.stream_id;
    }
    auto pushed = rt::block_on(runtime, a->send_to_peer(b->local_address(), batch_of(events, 23)));
    ASSERT_TRUE(pushed) << c.name << ": " << pushed.error().detail;
    EXPECT_EQ(received(events.size()), events) << c.name << " pushed";
  }
  const std::vector<Bytes> past = {Bytes{9}, Bytes(kPiecedLimit + 1, 9)};
  auto refused = send(reliable, shared_all(past));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), kPiecedText);
  auto refused_push = rt::block_on(runtime, a->send_to_peer(b->local_address(), batch_of(past, 23)));
  ASSERT_FALSE(refused_push);
  EXPECT_EQ(refused_push.error().code, NodeErrc::kInvalidArgument);
  EXPECT_EQ(refused_push.error().detail, kPiecedText);
  EXPECT_TRUE(received(0).empty()) << "nothing of a refused send left";
}

// A peer that never showed it takes pieces is refused every event past one packet, as ever.
TEST_F(Streams, APeerThatTakesNoPiecesIsRefusedEventsPastOnePacket) {
  EXPECT_EQ(a->max_event_to(b->node_id()), sends::kMaxEventSize);
  EXPECT_EQ(a->max_message_size_to(b->node_id()), sends::kMaxEventSize);
  auto s = open(24);
  const std::vector<Bytes> events = {Bytes{1}, Bytes(sends::kMaxEventSize + 1, 5)};
  auto refused = send(s, shared_all(events));
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()), kOnePacketText);
  auto refused_push = rt::block_on(runtime, a->send_to_peer(b->local_address(), batch_of(events, 24)));
  ASSERT_FALSE(refused_push);
  EXPECT_EQ(refused_push.error().detail, kOnePacketText);
  EXPECT_TRUE(send(s, shared_all({Bytes(sends::kMaxEventSize, 5)})));
  EXPECT_TRUE(testing::eventually([&] { return drain_b() == 1; })) << "only the event of one packet";
}

// Over a path that loses datagrams a reliable stream loses nothing of an event in pieces, and
// the small events sent after it wait for it.
TEST_F(PiecedStreams, AReliableStreamLosesNothingOfAnEventInPiecesOverALossyPath) {
  testing::LossyRelay relay(runtime, *a, *b, 33);  // about 3% each way
  auto s = open(25, StreamConfig{65'536, 1, Reliability::Reliable, false});
  const std::vector<Bytes> events = {Bytes{1}, filled(1024 * 1024, 1), Bytes{2}, filled(64 * 1024, 2), Bytes{3}};
  auto sent = send_retrying(s, shared_all(events));
  ASSERT_TRUE(sent) << message(sent.error());
  EXPECT_EQ(received(events.size()), events);
  EXPECT_GT(relay.dropped(), 0u);
}

// A receiver whose room for messages in pieces is all held by its other sessions takes in no
// first piece of a new message until some of it comes back: the sender's resends wait that
// long, the receiver acknowledging its other traffic all the while (events of a full packet
// each), the message then arrives whole and the send says ok. Before, the sender gave the
// unacknowledged pieces up after its resends (five seconds) and the stream failed while the
// receiver was well and only busy; and the pieces timing out again and again, while packets as
// large crossed, had the session fall to the floor of the narrowest path for a minute or more.
// The room comes back just after the refused resends of a window: the next resend, which finds
// it, comes within a fraction of a second, not after the pieces' time-out backed off to 2 s.
// The large events stop a few resends before the room comes back, and small ones go on until
// the message is through: the peer is heard while nothing as large crosses. Before, the pieces'
// long run of time-outs, all of them the refusal's, had the session fall to the floor at the
// first of them then, and cut the pieces into parts that went again only after 2 s.
TEST_F(PiecedStreams, AMessageTheReceiverHasNoNodeRoomForWaitsForItAndArrives) {
  auto& room = *node_access::transport(*b).piece_budget();
  const std::size_t others = room.max_bytes;  // what the other sessions hold
  room.held.fetch_add(others);
  auto s = open(26, StreamConfig{65'536, 1, Reliability::Reliable, false});
  auto full = open(27, StreamConfig{65'536, 1, Reliability::Reliable, false});
  const std::vector<Bytes> events = {filled(1024 * 1024, 3), Bytes{4}};
  const Bytes small{5, 5};
  std::atomic<int> crossed{0};
  std::atomic<int> small_sent{0};
  std::atomic<bool> through{false};
  std::chrono::steady_clock::time_point released;
  std::thread release([&] {
    for (std::uint32_t i = 0; i < 80; ++i) {  // 8 s of events of one full packet each
      if (send(full, numbered_events(i, 1, sends::kMaxEventSize))) ++crossed;
      std::this_thread::sleep_for(100ms);
    }
    auto small_events_until = [&](auto&& done) {
      while (!done()) {
        if (send(full, shared_all({small}))) ++small_sent;
        std::this_thread::sleep_for(20ms);
      }
    };
    const auto refused = room.refused.load();
    small_events_until([&] { return room.refused.load() != refused; });
    const auto refused_at = std::chrono::steady_clock::now();
    small_events_until([&] { return std::chrono::steady_clock::now() - refused_at >= 100ms; });  // past the window
    room.held.fetch_sub(others);
    released = std::chrono::steady_clock::now();
    small_events_until([&] { return through.load(); });
  });
  auto sent = send_retrying(s, shared_all(events));
  const auto done = std::chrono::steady_clock::now();
  through = true;
  release.join();
  ASSERT_TRUE(sent) << message(sent.error());
  EXPECT_LT(done - released, 1s) << "the message waited past the room coming back";
  std::vector<Bytes> got = received(events.size() + 80 + static_cast<std::size_t>(small_sent.load()));
  std::erase_if(got, [&](const Bytes& e) { return e.size() == sends::kMaxEventSize || e == small; });
  EXPECT_EQ(got, events);
  EXPECT_EQ(crossed.load(), 80);
  EXPECT_GT(small_sent.load(), 0);
  EXPECT_EQ(node_access::peers(*a).session_of(b->node_id())->max_packet(), transport::MAX_PACKET_SIZE)
      << "the session fell to the floor";
}

}  // namespace
}  // namespace vyx::mesh::node
