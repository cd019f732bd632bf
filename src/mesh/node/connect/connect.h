// Connection setup and NAT traversal: handshakes in progress, the reflex override and NAT
// class, direct-path upgrade bookkeeping, the waiters of traversal exchanges, rendezvous
// budgets and the traversal counters. Owned by the connect path; built empty with the node
// (the reflex override from the configuration).
#pragma once

#include <atomic>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "core/rt/oneshot.h"
#include "core/rt/task_group.h"
#include "core/sharded_map.h"
#include "mesh/node/config.h"
#include "mesh/transport/address.h"
#include "mesh/transport/shared_bytes.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::mesh::node::connect {

// NAT class codes the node publishes: 0 unknown, 1 set by a reflex override.
inline constexpr std::uint8_t kNatUnknown = 0;
inline constexpr std::uint8_t kNatOverride = 1;

// The direct-path upgrade record of one peer.
struct UpgradeCacheEntry {
  std::chrono::steady_clock::time_point next_attempt;
  std::uint32_t failures = 0;  // saturating
  bool done = false;
  bool flag = false;
};

// What the traversal exchanges deliver to their waiters.
struct PunchIntroduceOutcome {
  bool introduced = false;
  std::optional<transport::SocketAddress> peer_address;
};
struct PunchAck {
  std::uint64_t punch_id = 0;
};
struct Keepalive {
  std::uint64_t sequence = 0;
};

// Fixed limits of rendezvous work handed to packet intake; not configurable.
struct RendezvousLimits {
  std::chrono::milliseconds introduce_timeout{3'000};
  std::chrono::milliseconds punch_timeout{5'000};
  std::chrono::milliseconds punch_spacing{500};
  std::chrono::milliseconds keepalive_timeout{5'000};
  std::chrono::seconds budget_window{1'800};
  std::chrono::seconds relay_cooldown{10};
  std::uint64_t max_pending = 8;
  std::uint32_t per_peer = 4;
  std::uint32_t per_target = 4;
};

template <class V>
using ById = core::ShardedMap<std::uint64_t, V, std::hash<std::uint64_t>>;

struct RendezvousBudgets {
  ById<std::uint32_t> per_peer;
  ById<std::uint32_t> per_target;
  std::atomic<std::uint64_t> in_flight{0};
};

struct TraversalStats {
  std::atomic<std::uint64_t> punch_attempts{0};
  std::atomic<std::uint64_t> punch_successes{0};
  std::atomic<std::uint64_t> relay_fallbacks{0};
  std::atomic<std::uint64_t> upgrade_cycles{0};
  std::atomic<bool> port_mapping_active{false};
};

struct ConnectState {
  std::shared_ptr<ById<std::uint64_t>> pending_handshakes = std::make_shared<ById<std::uint64_t>>();
  std::shared_ptr<core::ShardedMap<transport::SocketAddress, rt::OneshotSender<transport::SharedBytes>,
                                   transport::SocketAddressHash>>
      handshake_replies = std::make_shared<core::ShardedMap<transport::SocketAddress,
                                                            rt::OneshotSender<transport::SharedBytes>,
                                                            transport::SocketAddressHash>>();

  std::atomic<std::shared_ptr<const transport::SocketAddress>> reflex_override;
  std::shared_ptr<std::atomic<bool>> reflex_override_set = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::mutex> reflex_override_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::atomic<std::uint8_t>> nat_class = std::make_shared<std::atomic<std::uint8_t>>(kNatUnknown);
  std::atomic<bool> reclassify_running{false};
  std::shared_ptr<ById<UpgradeCacheEntry>> upgrade_cache = std::make_shared<ById<UpgradeCacheEntry>>();

  std::shared_ptr<ById<std::pair<std::uint64_t, rt::OneshotSender<transport::SocketAddress>>>> reflex_waiters =
      std::make_shared<ById<std::pair<std::uint64_t, rt::OneshotSender<transport::SocketAddress>>>>();
  std::shared_ptr<ById<std::pair<std::uint64_t, rt::OneshotSender<PunchIntroduceOutcome>>>> punch_introduce_waiters =
      std::make_shared<ById<std::pair<std::uint64_t, rt::OneshotSender<PunchIntroduceOutcome>>>>();
  std::shared_ptr<ById<std::pair<std::uint64_t, rt::OneshotSender<PunchAck>>>> punch_ack_waiters =
      std::make_shared<ById<std::pair<std::uint64_t, rt::OneshotSender<PunchAck>>>>();
  std::shared_ptr<core::ShardedMap<transport::SocketAddress, std::pair<std::uint64_t, rt::OneshotSender<Keepalive>>,
                                   transport::SocketAddressHash>>
      keepalive_waiters = std::make_shared<core::ShardedMap<
          transport::SocketAddress, std::pair<std::uint64_t, rt::OneshotSender<Keepalive>>, transport::SocketAddressHash>>();

  std::shared_ptr<RendezvousBudgets> rendezvous_budgets = std::make_shared<RendezvousBudgets>();
  RendezvousLimits rendezvous_limits;
  std::shared_ptr<std::atomic<std::uint64_t>> traversal_request_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint32_t>> punch_seq = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<TraversalStats> traversal_stats = std::make_shared<TraversalStats>();

  // A configured reflex override starts the node with that address and NAT class 1.
  explicit ConnectState(const std::optional<transport::SocketAddress>& configured_override);

  std::optional<transport::SocketAddress> current_reflex_override() const;
  // Swaps in a NAT class; when it differs from the previous one every upgrade record starts
  // over (next attempt now, no failures, not done), so upgrades are tried again.
  void publish_nat_class(std::uint8_t code);
};

inline constexpr std::chrono::seconds kDirectUpgradePeriod{1};

// Spawned by start_arc with a weak reference to the node: ends at its first cycle when the
// node is gone or auto_direct_upgrade is off; otherwise tries direct-path upgrades every 1 s.
rt::awaitable<void> direct_upgrade_loop(std::weak_ptr<MeshNode> node, rt::StopSignal stop);

}  // namespace vyx::mesh::node::connect
