#include <gtest/gtest.h>

#include <limits>

#include "mesh/node/config.h"
#include "mesh/node/membership_requests.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;

TEST(NodeConfig, AConfigurationFromAnAddressAndAKeyHoldsEveryDefault) {
  const auto c = testing::loopback_config();
  EXPECT_EQ(c.socket_recv_buffer, 262144u);
  EXPECT_EQ(c.socket_send_buffer, 262144u);
  EXPECT_EQ(c.router_queue_capacity, 1024u);
  EXPECT_EQ(c.router_quantum, 16u);
  EXPECT_EQ(c.session_packet_pool, 64u);
  EXPECT_EQ(c.handshake_timeout, 5s);
  EXPECT_EQ(c.handshake_max_attempts, 3u);
  EXPECT_TRUE(c.auto_direct_upgrade);
  EXPECT_EQ(c.heartbeat_interval, 5s);
  EXPECT_EQ(c.session_timeout, 30s);
  EXPECT_EQ(c.stream_idle_timeout, 300s);
  EXPECT_EQ(c.session_stream_limit, 4096u);
  EXPECT_FALSE(c.default_reliable_streams);
  EXPECT_TRUE(c.stream_ack_ranges);
  EXPECT_TRUE(c.flood_route_withdrawals);
  EXPECT_EQ(c.num_shards, 4);
  EXPECT_EQ(c.capability_gc_interval, 60s);
  EXPECT_EQ(c.capability_reannounce_interval, 150s);
  EXPECT_EQ(c.capability_announce_min_interval, 10s);
  EXPECT_EQ(c.capability_announce_debounce, 100ms);
  EXPECT_TRUE(c.require_signed_capabilities);
  EXPECT_EQ(c.event_pingwave_min_interval, 250ms);
  EXPECT_FALSE(c.sensing_enabled);
  EXPECT_FALSE(c.sensing_incarnation);
  EXPECT_EQ(c.sensing_beat_interval, 50ms);
  EXPECT_EQ(c.sensing_max_interval, 30s);
  EXPECT_EQ(c.sensing_deadline_multiplier, 3u);
  EXPECT_EQ(c.interest_table_capacity, 512u);
  EXPECT_FALSE(c.sensing_audience);
  EXPECT_EQ(c.max_channels_per_peer, 1024u);
  EXPECT_EQ(c.auth_failure_threshold, 16);
  EXPECT_EQ(c.auth_failure_window, 60s);
  EXPECT_EQ(c.auth_throttle_duration, 30s);
  EXPECT_EQ(c.unconfigured_channel_policy, 0);
  EXPECT_FALSE(c.permissive_channels);
  EXPECT_EQ(c.membership_ack_timeout, 5s);
  EXPECT_EQ(c.token_sweep_interval, 30s);
  EXPECT_FALSE(c.node_authority_dir);
  EXPECT_FALSE(c.emit_owner_cert);
  EXPECT_EQ(c.subnet, subnet::SubnetId::global());
  EXPECT_FALSE(c.subnet_attachment);
  EXPECT_FALSE(c.subnet_policy);
  EXPECT_TRUE(c.subnet_authorities.empty());
  EXPECT_TRUE(c.subnet_exports.empty());
  EXPECT_FALSE(c.subnet_control_channel);
  EXPECT_FALSE(c.reflex_override);
}

TEST(NodeConfig, BuildersAppendInOrderWithoutChecking) {
  auto c = testing::loopback_config()
               .with_subnet_export({"a", {}, {}})
               .with_subnet_export({"a", {}, {}})
               .with_subnet_authority(subnet::SubnetAuthorityConfig{});
  ASSERT_EQ(c.subnet_exports.size(), 2u);
  EXPECT_EQ(c.subnet_exports[1].name, "a");
  EXPECT_EQ(c.subnet_authorities.size(), 1u);
}

TEST(NodeConfig, DurationsFollowTheirRules) {
  EXPECT_EQ(from_millis(1500), 1s + 500'000'000ns);
  EXPECT_EQ(from_millis(0), 0ns);
  // The longest count of milliseconds a duration holds, and every count past it: never.
  EXPECT_EQ(from_millis(9'223'372'036'854), 9'223'372'036'854ms);
  EXPECT_EQ(from_millis(9'223'372'036'855), kForever);
  EXPECT_EQ(from_millis(std::numeric_limits<std::uint64_t>::max()), kForever);
  EXPECT_EQ(loop_period(0ns), 1s);
  EXPECT_EQ(loop_period(kForever), kForever);
  EXPECT_EQ(loop_period(7ms), 7ms);
  EXPECT_EQ(saturating_mul(30s, 3), 90s);
  EXPECT_EQ(saturating_mul(kForever, 3), kForever);
  EXPECT_EQ(saturating_mul(kForever / 2, 2), kForever - 1ns);

  auto c = testing::loopback_config();
  EXPECT_EQ(announcement_ttl(c), 300s);
  c.capability_reannounce_interval = kForever;  // no re-announcements: announcements on change last 300 s
  EXPECT_EQ(announcement_ttl(c), 300s);
  c.capability_reannounce_interval = kForever / 2;
  EXPECT_EQ(announcement_ttl(c), kForever - 1ns);
  c.capability_reannounce_interval = 0ns;
  c.capability_announce_min_interval = 100ms;
  EXPECT_EQ(announcement_ttl(c), 1s);

  c.sensing_beat_interval = 0ns;
  EXPECT_EQ(sensing_beat(c), 50ms);
  c.sensing_beat_interval = 2s;
  c.sensing_max_interval = 1s;
  EXPECT_EQ(sensing_beat(c), 1s);
  c.sensing_max_interval = 0ns;
  EXPECT_EQ(sensing_beat(c), 2s);
}

}  // namespace
}  // namespace vyx::mesh::node
