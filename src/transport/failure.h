#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/sharded_map.h"
#include "transport/address.h"
#include "transport/mono_clock.h"

namespace vyx::transport {

struct FailureConfig {
  // The mesh node passes its session time-out.
  std::chrono::nanoseconds heartbeat_timeout = std::chrono::seconds(30);
  std::uint32_t failure_threshold = 3;  // whole time-outs missed before a node is failed
  std::uint32_t suspect_threshold = 2;  // ... before it is suspect
  // How often the owner runs check_timeouts. Zero: no schedule is known, and each check judges
  // by the time since a node's last heartbeat alone. With a schedule, a check that comes more
  // than one heartbeat time-out later than the schedule says finds that the owner itself was
  // absent for the excess (its process stopped, its machine paused while the monotonic clock
  // ran): nothing could be heard then, so that part of a node's silence is not held against it.
  std::chrono::nanoseconds check_period{0};
};

enum class NodeHealth : std::uint8_t { kHealthy = 0, kSuspect = 1, kFailed = 2 };

struct NodeState {
  MonoInstant last_heartbeat{};
  MonoInstant first_seen{};
  SocketAddress address;           // where the latest heartbeat came from
  std::uint64_t heartbeats = 1;
  std::uint64_t incarnation = 0;   // last non-zero incarnation reported; 0 while unknown
  std::uint64_t event_sequence = 0;  // of the node's last failure or recovery event
  std::uint32_t missed = 0;        // whole time-outs elapsed at the last check
  NodeHealth state = NodeHealth::kHealthy;
  // The part of the silence since the last heartbeat during which the detector's owner was
  // absent itself (see FailureConfig::check_period); the verdict leaves it out.
  std::chrono::nanoseconds own_absence{0};
};

enum class PeerEventKind : std::uint8_t { kFailed = 0, kRecovered = 1 };

struct PeerFailureEvent {
  SocketAddress address;
  std::uint64_t node_id = 0;
  std::uint64_t incarnation = 0;
  std::uint64_t sequence = 0;
  PeerEventKind kind = PeerEventKind::kFailed;
};

// Turns silence into a verdict per peer: healthy, suspect after two missed heartbeat
// time-outs, failed after three; any heartbeat makes a node healthy again. The step to failed
// and the step back from failed are reported as numbered events (sequences unique and
// increasing over the detector's life) to callbacks that are never called under a lock, so
// they may call back into the detector. Shared by the receive path, the heartbeat loop and
// the reroute policy.
class FailureDetector {
 public:
  using Callback = std::function<void(const PeerFailureEvent&)>;

  static std::shared_ptr<FailureDetector> with_config(FailureConfig config,
                                                      std::shared_ptr<const MonoClock> clock = steady_mono_clock());
  FailureDetector(FailureConfig config, std::shared_ptr<const MonoClock> clock);

  // Installed once, before the detector is shared; a later installation is ignored.
  void set_failure_callback(Callback cb);
  void set_recovery_callback(Callback cb);

  // A verified heartbeat (or a connection set-up) from `node_id`; incarnation 0 reports none.
  void heartbeat_for_incarnation(std::uint64_t node_id, const SocketAddress& address, std::uint64_t incarnation);
  // The periodic check: marks silent nodes suspect or failed and reports new failures. A node
  // failed already stays failed, however it got there. A check that finds the owner was absent
  // (see FailureConfig::check_period) fails no node for that absence: a node heard until it began
  // has the full bound, counted from this check, to be heard again.
  void check_timeouts();
  // The verdict before its time, for a node another sign showed gone (its port refused the
  // node's probes while it said nothing): the node is failed and reported exactly as the
  // periodic check would fail and report it. Only while the node's stored incarnation is
  // `incarnation` (the caller judged that session) and it is not failed already; true when it
  // was failed now.
  bool declare_failed(std::uint64_t node_id, std::uint64_t incarnation);
  // Forgets a node; with an incarnation given, only while its stored incarnation equals it.
  bool remove_node(std::uint64_t node_id, std::optional<std::uint64_t> incarnation = std::nullopt);

  std::optional<NodeState> node_state(std::uint64_t node_id) const;
  // How long the node has not been heard, by the detector's clock; none for a node it does
  // not know.
  std::optional<std::chrono::nanoseconds> silent_for(std::uint64_t node_id) const;
  // The nodes whose state is failed now, newly or since an earlier check.
  std::vector<std::uint64_t> failed_nodes() const;
  std::optional<std::uint64_t> event_sequence(std::uint64_t node_id) const;

  const FailureConfig& config() const noexcept { return config_; }
  std::uint64_t failures_detected() const noexcept { return failures_detected_.load(); }
  std::uint64_t recoveries() const noexcept { return recoveries_.load(); }
  std::uint64_t nodes_first_seen() const noexcept { return nodes_first_seen_.load(); }
  MonoInstant created_at() const noexcept { return created_at_; }

 private:
  using Map = core::ShardedMap<std::uint64_t, NodeState, std::hash<std::uint64_t>>;

  // Records a check at `now` and gives how long the owner was absent before it (zero when it
  // was not, or no schedule is known).
  std::chrono::nanoseconds note_check(MonoInstant now);

  FailureConfig config_;
  Map nodes_;
  Callback on_failure_;
  Callback on_recovery_;
  std::atomic<std::uint64_t> failures_detected_{0};
  std::atomic<std::uint64_t> recoveries_{0};
  std::atomic<std::uint64_t> nodes_first_seen_{0};
  MonoInstant created_at_;
  std::atomic<std::uint64_t> next_event_sequence_{1};
  std::shared_ptr<const MonoClock> clock_;
  // The instant of the latest check, in nanoseconds of the clock; before the first, the
  // detector's creation: its owner heard nothing before it had begun to check either.
  std::atomic<std::int64_t> last_check_ns_;
};

}  // namespace vyx::transport
