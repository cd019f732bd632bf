#include <gtest/gtest.h>

#include <mutex>

#include "core/endian.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/intake/inbound_queues.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/membership_requests.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/error.h"
#include "mesh/rpc/frame.h"
#include "support/node_access.h"
#include "unit/node/node_fixture.h"
#include "unit/node/node_link.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using transport::SharedBytes;

MeshNodeConfig rpc_quiet_config() {
  auto c = testing::loopback_config();
  c.heartbeat_interval = 60s;
  c.session_timeout = 120s;
  return c;
}

// Two channels that share the hint 0x5151 and differ above it.
constexpr std::uint64_t kChannelA = 0x1111'0000'0000'5151ull;
constexpr std::uint64_t kChannelB = 0x2222'0000'0000'5151ull;

Bytes frame(std::uint8_t dispatch, std::size_t size, std::uint64_t route = 0) {
  Bytes f(size, 0);
  f[0] = dispatch;
  if (size >= 32) core::store_le(f.data() + 24, route);
  return f;
}

// What the callbacks received: which registration, and the frame's first byte and length.
struct Seen {
  int who;
  std::uint8_t first;
  std::size_t size;
  std::uint64_t channel;
  std::uint64_t from;
};

class RpcInbound : public testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> a = make(rpc_quiet_config());
  std::shared_ptr<MeshNode> b = make(rpc_quiet_config());
  std::mutex mu;
  std::vector<Seen> seen;

  void SetUp() override {
    testing::link_nodes(*a, *b);
    ASSERT_EQ(start(*a), StartOutcome::kStarted);
    ASSERT_EQ(start(*b), StartOutcome::kStarted);
  }
  void TearDown() override {
    shutdown(*a);
    shutdown(*b);
  }

  rpc_tables::InboundHandler recorder(int who) {
    return [this, who](const rpc::RpcInboundEvent& e) {
      std::lock_guard lock(mu);
      seen.push_back({who, e.payload.size() ? e.payload[0] : std::uint8_t{0}, e.payload.size(), e.channel_hash,
                      e.from_node});
    };
  }
  // One packet from a to b with the hint of `channel`.
  void send(std::uint64_t channel, std::vector<Bytes> frames) {
    channels::Events events;
    for (auto& f : frames) events.push_back(SharedBytes::copy_of(f));
    auto r = rt::block_on(runtime, a->publish_to_peer(std::move(events), b->node_id(), channel,
                                                      rpc::channel_stream_id(channel), 1));
    ASSERT_TRUE(r.has_value()) << bus::message(to_adapter_error(r.error()));
  }
  std::vector<Seen> wait_for(std::size_t n) {
    testing::eventually([&] {
      std::lock_guard lock(mu);
      return seen.size() >= n;
    });
    std::this_thread::sleep_for(20ms);  // nothing further arrives
    std::lock_guard lock(mu);
    return std::exchange(seen, {});
  }
};

TEST_F(RpcInbound, FramesReachTheChannelTheyNameAndUntargetedOnesReachEveryRegistrationOfTheHint) {
  ASSERT_EQ(b->register_rpc_inbound(kChannelA, recorder(1)), 1u);
  ASSERT_EQ(b->register_rpc_inbound(kChannelB, recorder(2)), 2u);

  send(kChannelA, {frame(0x10, 40, kChannelB),   // routed to B only
                   frame(0x11, 40, 0x3333'0000'0000'5151ull),  // no registration names it: dropped
                   frame(0x10, 28),                 // too short for its route word: dropped
                   frame(0x20, 40),                 // not vRPC: a copy to each, in order
                   frame(0x10, 20),                 // shorter than an envelope: to each as well
                   frame(0x12, 32, kChannelA)});
  const auto got = wait_for(6);
  ASSERT_EQ(got.size(), 6u);
  const std::vector<std::pair<int, std::uint8_t>> expected{{2, 0x10}, {1, 0x20}, {2, 0x20},
                                                           {1, 0x10}, {2, 0x10}, {1, 0x12}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].who, expected[i].first) << i;
    EXPECT_EQ(got[i].first, expected[i].second) << i;
    EXPECT_EQ(got[i].channel, got[i].who == 1 ? kChannelA : kChannelB) << i;
    EXPECT_EQ(got[i].from, a->node_id()) << i;
  }
  EXPECT_EQ(got[0].size, 40u);
  EXPECT_EQ(got[3].size, 20u);
}

TEST_F(RpcInbound, OneRegistrationPerChannelIdsAreNeverReusedAndUnregisteringNeedsTheRightPair) {
  ASSERT_EQ(b->register_rpc_inbound(kChannelA, recorder(1)), 1u);
  EXPECT_EQ(b->register_rpc_inbound(kChannelA, recorder(9)), std::nullopt);
  ASSERT_EQ(b->register_rpc_inbound(kChannelB, recorder(2)), 2u);

  // With one registration a frame naming another channel of the hint is dropped.
  EXPECT_EQ(b->unregister_rpc_inbound(kChannelB, 1), nullptr);
  EXPECT_NE(b->unregister_rpc_inbound(kChannelB, 2), nullptr);
  EXPECT_EQ(b->unregister_rpc_inbound(kChannelB, 2), nullptr);
  // A channel counts as registered by its full hash, not by the hint it shares.
  EXPECT_TRUE(node_access::rpc(*b).inbound_registered(kChannelA));
  EXPECT_FALSE(node_access::rpc(*b).inbound_registered(kChannelB));
  EXPECT_TRUE(node_access::rpc(*b).hint_registered(kChannelB));
  send(kChannelA, {frame(0x10, 40, kChannelB), frame(0x10, 20), frame(0x11, 36, kChannelA)});
  auto got = wait_for(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].who, 1);  // the refused duplicate never replaced the first
  EXPECT_EQ(got[0].size, 20u);
  EXPECT_EQ(got[1].size, 36u);

  // Once the hint's last registration goes, its packets are ordinary channel events again.
  auto cb = b->unregister_rpc_inbound(kChannelA, 1);
  ASSERT_NE(cb, nullptr);
  EXPECT_FALSE(node_access::rpc(*b).hint_registered(kChannelA));
  send(kChannelA, {frame(0x10, 40, kChannelA)});
  const std::uint64_t stream = rpc::channel_stream_id(kChannelA);
  EXPECT_TRUE(testing::eventually([&] { return !poll(*b, node_access::inbound(*b).shard_for(stream), 10).events.empty(); }));
  EXPECT_TRUE(wait_for(0).empty());
  EXPECT_EQ(b->register_rpc_inbound(kChannelA, recorder(3)), 3u);
}

}  // namespace
}  // namespace vyx::mesh::node
