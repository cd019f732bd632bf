// A reliable stream on a routed session from the node that answered the handshake toward the
// node that made it, across a path that shrinks under a packet of several events.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "core/endian.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/connect/routed_connect.h"
#include "mesh/node/internal/intake/classify.h"
#include "mesh/node/internal/intake/peers.h"
#include "transport/header.h"
#include "transport/stream_control.h"
#include "mesh/node/internal/streams/streams.h"
#include "support/node_access.h"
#include "transport/reliable_stream.h"
#include "unit/node/intake_fixture.h"
#include "unit/node/lossy_relay.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using streams::Reliability;
using streams::StreamConfig;
using transport::SharedBytes;

MeshNodeConfig quiet_config() {
  auto c = testing::loopback_config();
  c.heartbeat_interval = 60s;
  c.session_timeout = 120s;
  c.num_shards = 1;  // the events of the stream reach the bus in the order they are handed on
  return c;
}

// `count` events of `size` bytes, numbered from `first` in their first four bytes.
std::vector<SharedBytes> numbered(std::uint32_t first, std::uint32_t count, std::size_t size) {
  std::vector<SharedBytes> out;
  for (std::uint32_t k = first; k < first + count; ++k) {
    Bytes e(size, 0);
    core::store_le<std::uint32_t>(e.data(), k);
    out.push_back(SharedBytes::copy_of(e));
  }
  return out;
}

class RoutedReach : public testing::IntakeTest {};

// The answering node b sends on a stream of 4 MiB toward the dialer a, whose end of it has
// 64 KiB: a takes nothing further than 128 packets past its cumulative point. A routed answer
// carries no mark, so a learns only from b's notice that b takes the grant telling the reach
// (the notice's first copies lost here), and tells it: while a packet of eight events is held
// (the path drops it), b's flight past it stays within a's reach, the far end left free for the
// marker that asks for a packet the path no longer carries. Never told, b sent a full flight of
// its window past it, and toward a path that had shrunk no marker could ask: the packet was held
// half a minute and given up, the stream failed. Once the path carries it again every event
// arrives, once, the held packet's in their order.
TEST_F(RoutedReach, TheAnsweringNodesFlightStaysWithinTheDialersReach) {
  auto a = make(quiet_config());
  auto r = make(quiet_config());
  auto b = make(quiet_config());
  pair(*a, *r);
  pair(*b, *r);
  for (auto* n : {a.get(), r.get(), b.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
  auto made = rt::block_on(runtime, connect::connect_via(node_access::connect_uses(*a), r->local_address(),
                                                         b->keys().static_keypair.public_key, b->node_id()));
  ASSERT_TRUE(made.has_value()) << bus::message(to_adapter_error(made.error()));
  ASSERT_TRUE(testing::eventually([&] { return node_access::peers(*b).session_of(a->node_id()) != nullptr; }));
  EXPECT_TRUE(node_access::peers(*b).session_of(a->node_id())->peer_takes_reach()) << "a showed the reach mark";
  EXPECT_FALSE(node_access::peers(*a).session_of(b->node_id())->peer_takes_reach()) << "the answer shows no mark";

  // Between b and r a relay, which can drop what b sends: b's packets toward a go through it,
  // and so do a's toward b, whose requests b answers where they came from.
  testing::LossyRelay relay(runtime, *b, *r, 0);
  auto address_of = [](MeshNode& at, std::uint64_t peer) {
    return node_access::peers(at).peers()->read(peer, [](const intake::PeerInfo* p) { return p->address; });
  };
  const auto b_to_r = address_of(*b, r->node_id());
  const auto r_to_b = address_of(*r, b->node_id());
  node_access::peers(*b).peers()->write(a->node_id(), [&](auto& m) { m.at(a->node_id()).address = b_to_r; });
  node_access::transport(*r).routing_table()->add_route(b->node_id(), r_to_b);
  node_access::transport(*r).routing_table()->add_authenticated_route(b->node_id(), r_to_b, b->node_id());
  // b's first two notices are lost.
  std::atomic<int> notices_lost{0};
  relay.drop_from_a_if([&](ByteView d) {
    constexpr std::size_t at = intake::kRoutingHeaderSize + transport::header_offset::kSubprotocolId;
    const bool grant = d.size() > at + 2 && core::load_le<std::uint16_t>(d.data() + at) == transport::SUBPROTOCOL_STREAM_GRANT;
    return grant && notices_lost.fetch_add(1) < 2;
  });

  constexpr std::uint64_t kStream = 41;
  ASSERT_TRUE(a->open_stream(b->node_id(), kStream, StreamConfig{65'536, 1, Reliability::Reliable, false}));
  auto s = b->open_stream(a->node_id(), kStream, StreamConfig{4u << 20, 1, Reliability::Reliable, false});
  ASSERT_TRUE(s);

  std::mutex mu;
  std::vector<std::uint32_t> got;
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    while (!stop) {
      for (const auto& e : poll(*a, 0, 4096).events) {
        std::lock_guard lock(mu);
        got.push_back(core::load_le<std::uint32_t>(e.raw.data()));
      }
      std::this_thread::sleep_for(1ms);
    }
  });
  auto count_of = [&](auto pred) {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), pred));
  };
  auto send = [&](std::vector<SharedBytes> events) {
    return rt::block_on(runtime, b->send_with_retry(*s, std::move(events), 50));
  };

  // One small event a packet, a few milliseconds apart, each granted, until a was told.
  const auto a_session = node_access::peers(*a).session_of(b->node_id());
  std::vector<std::uint32_t> sent;
  for (std::uint32_t i = 1000; i < 1200 || (!a_session->peer_takes_reach() && i < 2000); ++i) {
    ASSERT_TRUE(send(numbered(i, 1, 100)));
    sent.push_back(i);
    std::this_thread::sleep_for(2ms);
  }
  EXPECT_TRUE(a_session->peer_takes_reach()) << "a was told that b takes the longer grant";
  EXPECT_GE(notices_lost.load(), 3) << "the notice went again after its copies were lost";
  EXPECT_TRUE(testing::eventually([&] { return count_of([](std::uint32_t) { return true; }) == sent.size(); }, 10'000ms));

  // The next packet, eight events of 900 bytes, is held while the path drops every datagram over
  // 1,400 bytes; a thousand small ones go after it, more than a takes past it.
  relay.drop_from_a_if([](ByteView d) { return d.size() > 1400; });
  const std::uint64_t held = b->stream_stats(a->node_id(), kStream)->tx_seq;
  ASSERT_TRUE(send(numbered(1, 8, 900)));
  for (std::uint32_t i = 1; i <= 8; ++i) sent.push_back(i);
  std::atomic<std::uint32_t> after{0};
  std::thread sender([&] {
    for (std::uint32_t i = 3000; i < 4000 && !stop; ++i) {
      if (!send(numbered(i, 1, 100))) break;
      after = i - 3000 + 1;
    }
  });
  std::uint64_t furthest = 0;
  const auto watch_until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < watch_until) {
    furthest = std::max(furthest, b->stream_stats(a->node_id(), kStream)->tx_seq);
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(count_of([](std::uint32_t e) { return e <= 8; }), 0u) << "held";
  // The numbers past the held packet that went: within the 128 packets a takes past it.
  EXPECT_LE(furthest - held, 128u);
  EXPECT_GE(furthest - held, 64u) << "past the reach every receiver has";

  relay.drop_from_a_if(nullptr);
  sender.join();
  EXPECT_EQ(after.load(), 1000u) << "every send went";
  for (std::uint32_t i = 3000; i < 4000; ++i) sent.push_back(i);
  EXPECT_TRUE(testing::eventually([&] { return count_of([](std::uint32_t) { return true; }) >= sent.size(); }, 15'000ms));
  std::this_thread::sleep_for(100ms);  // anything more that comes
  stop = true;
  consumer.join();
  // The stream hands packets on as they come: the held packet's events keep their own order.
  std::vector<std::uint32_t> mine;
  std::copy_if(got.begin(), got.end(), std::back_inserter(mine), [](std::uint32_t e) { return e <= 8; });
  EXPECT_EQ(mine, (std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  std::sort(got.begin(), got.end());
  std::sort(sent.begin(), sent.end());
  EXPECT_EQ(got, sent) << "every event once";
  for (auto* n : {a.get(), r.get(), b.get()}) shutdown(*n);
}

}  // namespace
}  // namespace vyx::mesh::node
