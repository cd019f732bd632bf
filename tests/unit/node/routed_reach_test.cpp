// A reliable stream on a routed session from the node that answered the handshake toward the
// node that made it, across a path that shrinks under a packet of several events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "core/endian.h"
#include "core/rt/time.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/connect/routed_connect.h"
#include "mesh/node/internal/intake/classify.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/retransmit.h"
#include "mesh/node/internal/streams/streams.h"
#include "support/node_access.h"
#include "transport/header.h"
#include "transport/pieces.h"
#include "transport/reliable_stream.h"
#include "transport/stream_control.h"
#include "unit/node/intake_fixture.h"
#include "unit/node/lossy_relay.h"
#include "unit/node/traversal_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using streams::Reliability;
using streams::StreamConfig;
using transport::SharedBytes;

MeshNodeConfig reach_config() {
  auto c = testing::loopback_config();
  c.heartbeat_interval = 100ms;  // the peer is heard while its requests are lost
  c.session_timeout = 120s;
  c.num_shards = 1;  // the events of the stream reach the bus in the order they are handed on
  return c;
}

// Three nodes: the dialer a connects to b through r, and b sends on a stream of 4 MiB toward a,
// whose end of it has 64 KiB: a takes nothing further than 128 packets past its cumulative
// point. Between b and r a relay, which can drop what b sends: b's packets toward a go through
// it, and so do a's toward b, whose requests b answers where they came from.
class RoutedReach : public testing::IntakeTest {
 protected:
  static constexpr std::uint64_t kStream = 41;

  void SetUp() override {
    pair(*a, *r);
    pair(*b, *r);
    for (auto* n : {a.get(), r.get(), b.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
    auto made = rt::block_on(runtime, connect::connect_via(node_access::connect_uses(*a), r->local_address(),
                                                           b->keys().static_keypair.public_key, b->node_id()));
    ASSERT_TRUE(made.has_value()) << bus::message(to_adapter_error(made.error()));
    ASSERT_TRUE(testing::eventually([&] { return node_access::peers(*b).session_of(a->node_id()) != nullptr; }));
    // b's announcement, which reaches a by the flood in a mesh: b takes pieces and ranges.
    testing::announce_into(*a, b->node_id(), {std::string(transport::kPiecesTag), std::string(liveness::kAckRangesTag)});
    a_session = node_access::peers(*a).session_of(b->node_id());
    b_session = node_access::peers(*b).session_of(a->node_id());
    relay.emplace(runtime, *b, *r, 0);
    auto address_of = [](MeshNode& at, std::uint64_t peer) {
      return node_access::peers(at).peers()->read(peer, [](const intake::PeerInfo* p) { return p->address; });
    };
    const auto b_to_r = address_of(*b, r->node_id());
    const auto r_to_b = address_of(*r, b->node_id());
    node_access::peers(*b).peers()->write(a->node_id(), [&](auto& m) { m.at(a->node_id()).address = b_to_r; });
    node_access::transport(*r).routing_table()->add_route(b->node_id(), r_to_b);
    node_access::transport(*r).routing_table()->add_authenticated_route(b->node_id(), r_to_b, b->node_id());
    ASSERT_TRUE(a->open_stream(b->node_id(), kStream, StreamConfig{65'536, 1, Reliability::Reliable, false}));
    auto s = b->open_stream(a->node_id(), kStream, StreamConfig{4u << 20, 1, Reliability::Reliable, false});
    ASSERT_TRUE(s);
    stream = *s;
    consumer = std::thread([this] {
      while (!stop) {
        for (const auto& e : poll(*a, 0, 4096).events) {
          std::lock_guard lock(mu);
          got.push_back(core::load_le<std::uint32_t>(e.raw.data()));
        }
        std::this_thread::sleep_for(1ms);
      }
    });
  }
  void TearDown() override {
    stop = true;
    if (sender.joinable()) sender.join();
    if (consumer.joinable()) consumer.join();
    relay.reset();
    for (auto* n : {a.get(), r.get(), b.get()}) shutdown(*n);
  }

  template <class P>
  std::size_t count_of(P pred) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), pred));
  }
  std::size_t held_events() {
    return count_of([](std::uint32_t e) { return e <= 8; });
  }
  bool send(std::vector<SharedBytes> events) {
    return rt::block_on(runtime, b->send_with_retry(stream, std::move(events), 50)).has_value();
  }
  // The reach b's stream keeps to toward a: the floor every receiver has until a told its own.
  std::uint64_t reach_at_b() {
    auto state = b_session->find_stream(kStream);
    if (!state) return 0;
    return state->with_reliability([](transport::ReliabilityMode& m) -> std::uint64_t {
      const auto* reliable = dynamic_cast<const transport::ReliableStream*>(&m);
      return reliable ? reliable->peer_reach() : 0;
    });
  }
  // One small event a packet, a few milliseconds apart (each granted), until a was told that b
  // takes the longer grant and b was told a's reach in a grant after that, 200 at the least;
  // then until a has them all. a tells its reach only in the grants it makes once it knows: on
  // a busy machine the notice could reach a after its last grant, and b then kept to the floor.
  void warm_up() {
    for (std::uint32_t i = 1000;
         i < 1200 || ((!a_session->peer_takes_reach() || reach_at_b() <= transport::ReliableStream::kPeerReachFloor) &&
                      i < 2000);
         ++i) {
      ASSERT_TRUE(send(testing::numbered_events(i, 1, 100)));
      sent.push_back(i);
      std::this_thread::sleep_for(2ms);
    }
    EXPECT_TRUE(a_session->peer_takes_reach()) << "a was told that b takes the longer grant";
    EXPECT_GT(reach_at_b(), transport::ReliableStream::kPeerReachFloor) << "b was told a's reach";
    EXPECT_TRUE(testing::eventually([&] { return count_of([](std::uint32_t) { return true; }) == sent.size(); }, 10'000ms));
  }
  // The held packet, eight events of 900 bytes numbered 1 to 8, then a thousand small ones after
  // it, more than a takes past it; its sequence, once the held packet went.
  std::uint64_t send_held_and_more() {
    const std::uint64_t held = b->stream_stats(a->node_id(), kStream)->tx_seq;
    for (std::uint32_t i = 1; i <= 8; ++i) sent.push_back(i);
    // All of them go back to back in one task on the runtime. Sent from a thread, a hop to the
    // runtime each, they came so slowly beside busy loops that the held packet timed out often
    // enough for the session to fall before the flight got past the reach every receiver has:
    // its cut parts, each lost on the path, then fill the window of two a time-out leaves, and
    // nothing more can go until the path carries them.
    std::promise<bool> held_sent;
    auto held_went = held_sent.get_future();
    sender = std::thread([this, &held_sent] {
      rt::block_on(runtime, [](RoutedReach& t, std::promise<bool>& went) -> rt::awaitable<void> {
        went.set_value((co_await t.b->send_with_retry(t.stream, testing::numbered_events(1, 8, 900), 50)).has_value());
        for (std::uint32_t i = 3000; i < 4000 && !t.stop; ++i) {
          // A send refused for a full window sent nothing: it goes again once there is room.
          while (!(co_await t.b->send_with_retry(t.stream, testing::numbered_events(i, 1, 100), 50))) {
            if (t.stop) co_return;
            co_await rt::sleep(5ms);
          }
          ++t.after;
        }
      }(*this, held_sent));
    });
    EXPECT_TRUE(held_went.get()) << "the held packet went";
    return held;
  }
  // Everything sent arrived, once, the held packet's events in their order where they came in
  // one packet or in parts sent in order (the stream hands packets on as they come).
  void expect_all_once(bool held_in_order = true) {
    if (sender.joinable()) sender.join();
    EXPECT_EQ(after.load(), 1000u) << "every send went";
    for (std::uint32_t i = 3000; i < 4000; ++i) sent.push_back(i);
    EXPECT_TRUE(testing::eventually([&] { return count_of([](std::uint32_t) { return true; }) >= sent.size(); }, 15'000ms));
    std::this_thread::sleep_for(100ms);  // anything more that comes
    std::lock_guard lock(mu);
    std::vector<std::uint32_t> mine;
    std::copy_if(got.begin(), got.end(), std::back_inserter(mine), [](std::uint32_t e) { return e <= 8; });
    if (!held_in_order) std::sort(mine.begin(), mine.end());
    EXPECT_EQ(mine, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    auto all = got;
    std::sort(all.begin(), all.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(all, sent) << "every event once";
  }

  std::shared_ptr<MeshNode> a = make(reach_config());
  std::shared_ptr<MeshNode> r = make(reach_config());
  std::shared_ptr<MeshNode> b = make(reach_config());
  std::shared_ptr<transport::VyxSession> a_session, b_session;
  std::optional<testing::LossyRelay> relay;
  streams::Stream stream;
  std::mutex mu;
  std::vector<std::uint32_t> got, sent;
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> after{0};
  std::thread consumer, sender;
};

// A routed answer carries no mark, so a learns only from b's notice that b takes the grant
// telling the reach (the notice's first copies lost here), and tells it: while a packet of eight
// events is held (the path drops it, and once b's session fell to the floor the parts it is cut
// into too, each one of its 900-byte events), b's flight past it stays within a's reach, the far
// end left free for a marker. Untold, b's flight went some 400 packets past it in this test.
TEST_F(RoutedReach, TheAnsweringNodesFlightStaysWithinTheDialersReach) {
  EXPECT_TRUE(b_session->peer_takes_reach()) << "a showed the reach mark";
  EXPECT_FALSE(a_session->peer_takes_reach()) << "the answer shows no mark";
  std::atomic<int> notices_lost{0};
  relay->drop_from_a_if([&](ByteView d) {
    constexpr std::size_t at = intake::kRoutingHeaderSize + transport::header_offset::kSubprotocolId;
    const bool grant = d.size() > at + 2 && core::load_le<std::uint16_t>(d.data() + at) == transport::SUBPROTOCOL_STREAM_GRANT;
    return grant && notices_lost.fetch_add(1) < 2;
  });
  warm_up();
  EXPECT_GE(notices_lost.load(), 3) << "the notice went again after its copies were lost";

  relay->drop_from_a_if([](ByteView d) { return d.size() > 1000; });
  const std::uint64_t held = send_held_and_more();
  // Watched for 1.5 s at the least, and on a busy machine until the sender got past the reach
  // every receiver has (its thousand sends may come slowly there), for 15 s at the most.
  std::uint64_t furthest = held;
  const auto began = std::chrono::steady_clock::now();
  for (auto now = began; now - began < 15s && (now - began < 1500ms || furthest - held < 64u);
       now = std::chrono::steady_clock::now()) {
    furthest = std::max(furthest, b->stream_stats(a->node_id(), kStream)->tx_seq);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(held_events(), 0u) << "held";
  // Once b's session falls to the path the held packet goes cut: its first part keeps its
  // number and the seven events after it take the stream's next numbers, which may pass the
  // flight's end (and the marker's place there) by up to eight.
  EXPECT_LE(furthest - held, 128u + 8u) << "within the 128 packets a takes past the held one, and the cut's parts";
  EXPECT_GE(furthest - held, 64u) << "past the reach every receiver has";
  relay->drop_from_a_if(nullptr);
  // The parts, each lost until now, go again in no set order (the newest first, as a tail
  // probe): every event once.
  expect_all_once(false);
}

// The path shrinks under the held packet and stays so. b hears nothing of a until its flight
// went out (a session that hears nothing does not fall), then a's requests and ranges stay lost
// until b's session fell to the path once the packet timed out often enough: the time-outs
// alone bring the fall (the next test has the requests bring it). A marker
// in the far number a takes then shows it missing, and it goes cut: its events arrive within
// milliseconds of the fall, every event once. Untold, b's flight took every number a takes, no
// marker could ask, and the packet was still held 15 s on.
TEST_F(RoutedReach, AHeldPacketOfSeveralEventsArrivesSoonAfterThePathShrinks) {
  warm_up();
  auto session = b_session;
  auto node = b;
  relay->drop_from_a_if([](ByteView d) { return d.size() > 1400; });
  const std::uint64_t held = b->stream_stats(a->node_id(), kStream)->tx_seq;
  // Quiet until b's flight went 200 packets past the held one, or for 2 s.
  const auto quiet_until = std::chrono::steady_clock::now() + 2s;
  relay->drop_from_b_if([=, peer = a->node_id()](ByteView d) {
    if (std::chrono::steady_clock::now() < quiet_until && node->stream_stats(peer, kStream)->tx_seq < held + 200) {
      return true;
    }
    constexpr std::size_t at = intake::kRoutingHeaderSize + transport::header_offset::kSubprotocolId;
    if (d.size() < at + 2) return false;
    const auto sub = core::load_le<std::uint16_t>(d.data() + at);
    return (sub == transport::SUBPROTOCOL_STREAM_NACK || sub == transport::SUBPROTOCOL_STREAM_ACK_RANGES) &&
           session->max_packet() == transport::MAX_PACKET_SIZE;
  });
  EXPECT_EQ(send_held_and_more(), held);
  // How long after the fall the held packet's events all came.
  std::optional<std::chrono::steady_clock::time_point> fell;
  const bool came = testing::eventually([&] {
    if (!fell && session->max_packet() < transport::MAX_PACKET_SIZE) fell = std::chrono::steady_clock::now();
    return held_events() == 8;
  }, 15'000ms);
  ASSERT_TRUE(fell) << "b's session fell to the path";
  const auto took = std::chrono::steady_clock::now() - *fell;
  ASSERT_TRUE(came) << "the held packet's events never came";
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  expect_all_once();
}

// The same without holding a's words back: a gets the small events sent after the held packet
// and keeps asking for it, and each request has it resent whole, which the path drops. Those
// resends bring b's session to the floor as time-outs would; the packet goes cut and its events
// arrive well within a second of the shrink, every event once. (The requests kept the packet's
// timer from running out: the session never fell, and the packet was given up 5 s on, its
// events never delivered.)
TEST_F(RoutedReach, AHeldPacketTheDialerKeepsAskingForArrivesSoonAfterThePathShrinks) {
  warm_up();
  relay->drop_from_a_if([](ByteView d) { return d.size() > 1400; });
  const auto shrank = std::chrono::steady_clock::now();
  send_held_and_more();
  std::optional<std::chrono::steady_clock::time_point> fell;
  const bool came = testing::eventually([&] {
    if (!fell && b_session->max_packet() < transport::MAX_PACKET_SIZE) fell = std::chrono::steady_clock::now();
    return held_events() == 8;
  }, 15'000ms);
  const auto took = std::chrono::steady_clock::now() - shrank;
  ASSERT_TRUE(fell) << "b's session fell to the path";
  ASSERT_TRUE(came) << "the held packet's events never came";
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms from the shrink, "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(*fell - shrank).count() << " ms to the fall";
  expect_all_once();
}

// A path that carries every size and drops about one datagram in thirty either way, under
// events of 100 bytes and of 5,000: the large packets lost, and their lost resends, are asked
// for and resent while b's session keeps its full size (a fall would cut every large packet to
// the floor for a minute). Every event once.
TEST_F(RoutedReach, ALossyPathThatCarriesEverySizeKeepsTheFullSize) {
  warm_up();
  relay->drop_from_a_if([rng = std::mt19937_64(5)](ByteView) mutable { return rng() % 30 == 0; });
  relay->drop_from_b_if([rng = std::mt19937_64(6)](ByteView) mutable { return rng() % 30 == 0; });
  for (std::uint32_t i = 3000; i < 5000; ++i) {
    ASSERT_TRUE(send(testing::numbered_events(i, 1, i % 4 == 0 ? 5000 : 100)));
    sent.push_back(i);
  }
  EXPECT_TRUE(testing::eventually([&] { return count_of([](std::uint32_t) { return true; }) >= sent.size(); }, 15'000ms));
  EXPECT_GT(relay->dropped(), 40u) << "the path lost some (about 100, with how the sends are batched)";
  EXPECT_EQ(b_session->max_packet(), transport::MAX_PACKET_SIZE) << "b's session kept its full size";
  std::this_thread::sleep_for(100ms);
  std::lock_guard lock(mu);
  auto all = got;
  std::sort(all.begin(), all.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(all, sent) << "every event once";
}

}  // namespace
}  // namespace vyx::mesh::node
