// The settings of one mesh node, as the hosts fill them. A configuration is a plain value: the
// node keeps the one it was built with and never changes it; settings that change at run time
// (the reflex override, channel configurations, owner-certificate emission) are members of the
// node with operations of their own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mesh/node/units.h"
#include "mesh/org/admission_replay.h"
#include "mesh/subnet/provision.h"
#include "mesh/subnet/subnet_id.h"
#include "mesh/subnet/subnet_policy.h"
#include "transport/address.h"

namespace vyx::mesh::node {


// The largest duration a setting can hold. For the loop periods it means "never": the loop
// only waits for shutdown.
inline constexpr Duration kForever = Duration::max();

// The defaults of the settings hosts name and document; each is written here only.
inline constexpr Duration kDefaultHeartbeatInterval = std::chrono::seconds(5);
inline constexpr Duration kDefaultSessionTimeout = std::chrono::seconds(30);
inline constexpr std::uint16_t kDefaultNumShards = 4;
inline constexpr std::uint64_t kDefaultInboundQueueCapacity = 65'536;
inline constexpr Duration kDefaultCapabilityGcInterval = std::chrono::seconds(60);

struct MeshNodeConfig {
  // Network and transport.
  transport::SocketAddress bind_addr;
  Key32 psk{};
  std::optional<transport::SocketAddress> reflex_override;
  std::uint64_t socket_recv_buffer = 262'144;  // bytes
  std::uint64_t socket_send_buffer = 262'144;  // bytes
  std::uint64_t router_queue_capacity = 1024;  // packets per stream queue
  std::uint64_t router_quantum = 16;           // packets per stream and round, times its weight
  std::uint64_t session_packet_pool = 64;
  Duration handshake_timeout = std::chrono::seconds(5);
  std::uint64_t handshake_max_attempts = 3;
  bool auto_direct_upgrade = true;

  // Liveness, sessions and streams.
  Duration heartbeat_interval = kDefaultHeartbeatInterval;
  Duration session_timeout = kDefaultSessionTimeout;
  Duration stream_idle_timeout = std::chrono::seconds(300);
  std::uint64_t session_stream_limit = 4096;
  bool default_reliable_streams = false;
  bool stream_ack_ranges = true;
  // When true the node announces "vyx.transport.pieces@1" and sends an event past one packet in
  // pieces to every peer that announces it too; when false it announces nothing of the kind and
  // refuses such events toward every peer, as a node without the carrier does. Received pieces
  // are gathered either way.
  bool large_event_pieces = true;
  // The MTU of the path to every peer, in bytes of IP packet; 0 asks the kernel for each peer's
  // path MTU when its session is made. Toward a peer that takes pieces, packets are cut so that
  // their datagrams fit (never below 1,232 bytes of UDP payload, never above 8,192 bytes of
  // packet); every other peer is sent full-size packets.
  std::uint64_t path_mtu = 0;
  bool flood_route_withdrawals = true;
  // Inbound event queues of the node as a bus back end; stream id modulo this picks the queue
  // (queue 0 when it is 0).
  std::uint16_t num_shards = kDefaultNumShards;
  // The most events one shard's inbound queue holds before the bus polls them; an event that
  // finds its queue full is dropped and counted in the node's statistics.
  std::uint64_t inbound_queue_capacity = kDefaultInboundQueueCapacity;

  // Capability announcements and pingwaves. Zero periods count as 1 s; kForever disables.
  Duration capability_gc_interval = kDefaultCapabilityGcInterval;
  Duration capability_reannounce_interval = std::chrono::seconds(150);
  Duration capability_announce_min_interval = std::chrono::seconds(10);
  Duration capability_announce_debounce = std::chrono::milliseconds(100);
  bool require_signed_capabilities = true;
  Duration event_pingwave_min_interval = std::chrono::milliseconds(250);

  // Sensing.
  bool sensing_enabled = false;
  std::optional<std::uint64_t> sensing_incarnation;
  Duration sensing_beat_interval = std::chrono::milliseconds(50);
  Duration sensing_max_interval = std::chrono::seconds(30);
  std::uint32_t sensing_deadline_multiplier = 3;
  std::uint64_t interest_table_capacity = 512;
  std::optional<Key32> sensing_audience;
  std::optional<Key32> sensing_owner_root;  // the explicit sensing fleet root, if any

  // Channel membership and tokens.
  std::uint64_t max_channels_per_peer = 1024;
  std::uint16_t auth_failure_threshold = 16;  // 65535 switches throttling off
  Duration auth_failure_window = std::chrono::seconds(60);
  Duration auth_throttle_duration = std::chrono::seconds(30);
  std::uint8_t unconfigured_channel_policy = 0;
  // Without any channel configuration installed, subscriptions are refused unless the host
  // opts in here; unconfigured_channel_policy then decides.
  bool permissive_channels = false;
  Duration membership_ack_timeout = std::chrono::seconds(5);
  Duration token_sweep_interval = std::chrono::seconds(30);
  // Visibility code of channels without a configuration: 0 subnet-local, 1 parent-visible,
  // 2 exported, 3 global.
  std::uint8_t default_visibility = 3;

  // Organisation trust.
  // True when the host gave the node its identity (a seed it keeps) rather than letting the
  // node generate one: only such an identity can be an organisation member.
  bool identity_persistent = false;
  std::optional<std::filesystem::path> node_authority_dir;
  bool emit_owner_cert = false;
  org::AdmissionReplayConfig admission_replay;
  org::AdmissionRateLimitConfig admission_rate_limit;

  // Subnets.
  subnet::SubnetId subnet = subnet::SubnetId::global();
  std::optional<subnet::SubnetId> subnet_attachment;
  std::shared_ptr<const subnet::SubnetPolicy> subnet_policy;
  std::vector<subnet::SubnetAuthorityConfig> subnet_authorities;
  std::vector<subnet::NamedSubnetExport> subnet_exports;
  std::optional<std::string> subnet_control_channel;

  // Every other field at its default.
  static MeshNodeConfig make(transport::SocketAddress bind_addr, Key32 psk);

  // Appended at the end of their lists; no check here (the node's construction checks exports).
  MeshNodeConfig with_subnet_export(subnet::NamedSubnetExport e) &&;
  MeshNodeConfig with_subnet_authority(subnet::SubnetAuthorityConfig a) &&;
};

// A host's duration in milliseconds, exactly; a count beyond what Duration holds becomes
// kForever (never), so no host value wraps into a short or negative duration.
Duration from_millis(std::uint64_t ms) noexcept;

// a * k, saturating at kForever.
Duration saturating_mul(Duration a, std::uint64_t k) noexcept;

// A loop period as the loops take it: zero is raised to 1 s, kForever stays (disabled).
Duration loop_period(Duration configured) noexcept;

// The time-to-live of the node's announcements: max(2 x max(reannounce, min interval), 1 s),
// the doubling saturating; 300 s when re-announcement is off (its interval is kForever).
Duration announcement_ttl(const MeshNodeConfig& config) noexcept;

// The origin emitter's beat interval: the configured one (zero means 50 ms), lowered to
// sensing_max_interval when that is non-zero and smaller.
Duration sensing_beat(const MeshNodeConfig& config) noexcept;

}  // namespace vyx::mesh::node
