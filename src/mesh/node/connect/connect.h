// Connection setup and NAT traversal: handshakes in progress, the reflex override and NAT
// class, direct-path upgrade bookkeeping, the waiters of traversal exchanges, rendezvous
// budgets and the traversal counters. Owned by the connect path; built empty with the node
// (the reflex override from the configuration).
#pragma once

#include <atomic>
#include <expected>
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include "core/rt/oneshot.h"
#include "core/rt/time.h"
#include "core/rt/task_group.h"
#include "core/sharded_map.h"
#include "mesh/node/config.h"
#include "mesh/transport/address.h"
#include "mesh/transport/crypto_error.h"
#include "mesh/transport/noise.h"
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
// A hole-punch keepalive as its waiter receives it.
struct Keepalive {
  std::uint64_t node_id = 0;
  std::uint32_t reserved = 0;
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

// The initiator's half of a routed handshake waiting for its answer: the Noise state after
// message 1 and where the outcome goes.
struct PendingHandshake {
  std::shared_ptr<transport::NoiseHandshake> noise;
  rt::OneshotSender<std::expected<transport::SessionKeys, transport::CryptoError>> outcome;
};

// At most one waiter per key: a new registration replaces (and so closes) the old one; the
// completer removes the entry; a registrant that gives up removes only its own entry.
using HandshakeReplies =
    core::ShardedMap<transport::SocketAddress, std::pair<std::uint64_t, rt::OneshotSender<transport::SharedBytes>>,
                     transport::SocketAddressHash>;
using KeepaliveWaiters = core::ShardedMap<transport::SocketAddress, std::pair<std::uint64_t, rt::OneshotSender<Keepalive>>,
                                          transport::SocketAddressHash>;
// Keyed by the low 32 bits of the peer's node id.
using PendingRoutedHandshakes = ById<PendingHandshake>;

struct ConnectState {
  // Replies to direct connects of a started node, by the peer's address: (the attempt's
  // registration number, where the handshake payload goes).
  std::shared_ptr<HandshakeReplies> pending_handshakes = std::make_shared<HandshakeReplies>();
  std::shared_ptr<PendingRoutedHandshakes> pending_routed_handshakes = std::make_shared<PendingRoutedHandshakes>();
  std::shared_ptr<std::atomic<std::uint64_t>> handshake_registrations = std::make_shared<std::atomic<std::uint64_t>>(1);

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
  // By the address a keepalive is expected from: (the node id it must carry, the waiter).
  std::shared_ptr<KeepaliveWaiters> keepalive_waiters = std::make_shared<KeepaliveWaiters>();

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

// The 32-byte prologue both ends of a handshake bind: "vyx-handshake-v1", then the initiator's
// and the responder's node ids, each a full u64 little-endian (a node id that agrees with
// another only in its low 32 bits no longer yields the same prologue). Routed handshakes, whose
// routing header names the initiator by its low 32 bits only, put those in the initiator field
// and carry the full id in message 1's authenticated payload.
std::array<std::uint8_t, 32> handshake_prologue(std::uint64_t initiator, std::uint64_t responder) noexcept;

// The sleep after failed attempt `attempt` (1, 2, ...): attempt x 100 ms.
inline std::chrono::milliseconds handshake_backoff(std::uint64_t attempt) noexcept {
  return std::chrono::milliseconds(100) * static_cast<std::int64_t>(std::min<std::uint64_t>(attempt, 1u << 20));
}

// Runs `attempt` (an awaitable returning std::expected) until it succeeds, at most `attempts`
// times (at least once), sleeping attempt x 100 ms after each failure; returns the last error.
template <class F>
auto with_handshake_retries(std::uint64_t attempts, F attempt) -> decltype(attempt()) {
  // The result lives outside the loop and leaves by one co_return after it: g++ 12 destroys a
  // loop-local result twice when it is returned from inside the loop.
  std::optional<typename decltype(attempt())::value_type> last;
  for (std::uint64_t n = 1;; ++n) {
    auto op = attempt();
    last.emplace(co_await std::move(op));
    if (last->has_value() || n >= attempts) break;
    auto nap = rt::sleep(handshake_backoff(n));
    co_await std::move(nap);
  }
  co_return std::move(*last);
}

inline constexpr std::chrono::seconds kDirectUpgradePeriod{1};

// Spawned by start_arc with a weak reference to the node: ends at its first cycle when the
// node is gone or auto_direct_upgrade is off; otherwise tries direct-path upgrades every 1 s.
rt::awaitable<void> direct_upgrade_loop(std::weak_ptr<MeshNode> node, rt::StopSignal stop);

}  // namespace vyx::mesh::node::connect
