// Peer liveness: the failure detector with the node's failure and recovery callbacks, the
// verdict check it lends the reroute policy, the limiter of event pingwaves, and the two loops
// that keep sessions alive (heartbeats, retransmissions).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/rt/notify.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "mesh/node/config.h"
#include "mesh/node/intake/peers.h"
#include "mesh/transport/failure.h"
#include "mesh/transport/reroute.h"

namespace vyx::mesh::node::liveness {

// Event pingwaves closer together than the configured minimum are coalesced: the limiter
// remembers the last one and whether one is pending.
struct EventPingwaveLimiter {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last;  // guarded by mutex
  bool pending = false;                                       // guarded by mutex
  std::atomic<std::uint64_t> requested{0};  // event pingwaves asked for, coalesced or not
};

// Failure generations per peer, with the next one to hand out.
struct PeerFailureGenerations {
  core::ShardedMap<std::uint64_t, std::uint64_t, std::hash<std::uint64_t>> by_peer;
  std::atomic<std::uint64_t> next{1};
};

struct LivenessState {
  std::shared_ptr<transport::FailureDetector> failure_detector;
  std::shared_ptr<EventPingwaveLimiter> event_pingwave_limiter = std::make_shared<EventPingwaveLimiter>();
  std::shared_ptr<PeerFailureGenerations> peer_failure_generations = std::make_shared<PeerFailureGenerations>();
  // Woken when reliable traffic is handed to a session, so the retransmit loop looks again.
  std::shared_ptr<rt::Notify> retransmit_wake = std::make_shared<rt::Notify>();
  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat_cycles = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// What the recovery callback needs besides the reroute policy.
struct RecoveryInputs {
  Duration event_pingwave_min_interval;
  bool sensing_enabled = false;
  std::shared_ptr<rt::WatchSender<std::uint64_t>> sensing_changed;
};

// The detector of the node's configuration (time-out = session_timeout; failed at 3 whole
// time-outs, suspect at 2) with both callbacks installed, and the verdict check offered to
// the reroute policy, which keeps the first check it is given.
LivenessState build_liveness(const MeshNodeConfig& config, const std::shared_ptr<transport::ReroutePolicy>& reroute,
                             RecoveryInputs recovery);

// A recovery or another event asks for an event pingwave, coalesced by the limiter; a minimum
// interval of kForever switches them off. True when one is due now.
bool request_event_pingwave(EventPingwaveLimiter& limiter, Duration min_interval);

struct HeartbeatInputs {
  Duration interval;
  Duration stream_idle_timeout;
  std::uint64_t session_stream_limit = 0;
  std::shared_ptr<transport::FailureDetector> failure_detector;
  std::shared_ptr<intake::PeerTables::PeerMap> peers;
  std::shared_ptr<std::atomic<std::uint64_t>> cycles;
};

// Sleeps `interval` between cycles (the first one interval after start); each cycle runs the
// detector's check and evicts idle streams of every peer session. Ends at the stop.
rt::awaitable<void> heartbeat_loop(HeartbeatInputs in, rt::StopSignal stop);

// While some peer session holds unacknowledged reliable packets it ticks every 25 ms; with
// none it waits for `wake`. Ends at the stop.
rt::awaitable<void> retransmit_loop(std::shared_ptr<intake::PeerTables::PeerMap> peers,
                                    std::shared_ptr<rt::Notify> wake, rt::StopSignal stop);

inline constexpr std::chrono::milliseconds kRetransmitTick{25};

}  // namespace vyx::mesh::node::liveness
