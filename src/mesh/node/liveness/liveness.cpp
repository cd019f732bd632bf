#include "mesh/node/liveness/liveness.h"

namespace vyx::mesh::node::liveness {

bool request_event_pingwave(EventPingwaveLimiter& limiter, Duration min_interval) {
  limiter.requested.fetch_add(1, std::memory_order_relaxed);
  if (min_interval == kForever) return false;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(limiter.mutex);
  if (limiter.last && now - *limiter.last < min_interval) {
    limiter.pending = true;
    return false;
  }
  limiter.last = now;
  limiter.pending = false;
  return true;
}

LivenessState build_liveness(const MeshNodeConfig& config, const std::shared_ptr<transport::ReroutePolicy>& reroute,
                             RecoveryInputs recovery) {
  LivenessState s;
  transport::FailureConfig fc;
  fc.heartbeat_timeout = config.session_timeout;
  fc.failure_threshold = 3;
  fc.suspect_threshold = 2;
  s.failure_detector = transport::FailureDetector::with_config(fc);

  // The rest of a failed peer's cleanup (tables, routes, sensing, subscriptions, withdrawals)
  // belongs to packet intake, which extends this callback.
  s.failure_detector->set_failure_callback([reroute](const transport::PeerFailureEvent& e) {
    reroute->apply_failure(e.node_id, e.incarnation, e.sequence);
  });
  s.failure_detector->set_recovery_callback(
      [reroute, limiter = s.event_pingwave_limiter, recovery](const transport::PeerFailureEvent& e) {
        reroute->apply_recovery(e.node_id, e.incarnation, e.sequence);
        (void)request_event_pingwave(*limiter, recovery.event_pingwave_min_interval);
        if (recovery.sensing_enabled && recovery.sensing_changed) {
          recovery.sensing_changed->send_modify([](std::uint64_t& v) { ++v; });
        }
      });

  // A verdict formed for an earlier failure or recovery applies only while the detector has
  // recorded nothing newer for the node.
  // The check holds the detector weakly: the detector's callbacks hold the policy.
  reroute->set_verdict_check([weak = std::weak_ptr(s.failure_detector)](std::uint64_t node_id, std::uint64_t sequence) {
    auto detector = weak.lock();
    if (!detector) return false;
    const auto current = detector->event_sequence(node_id);
    return current && *current == sequence;
  });
  return s;
}

namespace {

// Failed-peer cleanup and pingwaves join this cycle with packet intake.
void heartbeat_cycle(const HeartbeatInputs& in) {
  in.failure_detector->check_timeouts();
  in.peers->for_each_shard([&](const intake::PeerTables::PeerMap::Map& m) {
    for (const auto& [id, peer] : m) {
      if (peer.session) {
        peer.session->evict_idle_streams(in.stream_idle_timeout, static_cast<std::size_t>(in.session_stream_limit));
      }
    }
  });
  in.cycles->fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

rt::awaitable<void> heartbeat_loop(HeartbeatInputs in, rt::StopSignal stop) {
  while (!stop.stop_requested()) {
    const bool slept = co_await stop.sleep(in.interval);
    if (!slept) break;
    heartbeat_cycle(in);
  }
}

namespace {

bool any_unacked(const intake::PeerTables::PeerMap& peers) {
  bool found = false;
  peers.for_each_shard([&](const intake::PeerTables::PeerMap::Map& m) {
    for (const auto& [id, peer] : m) {
      if (!found && peer.session && peer.session->has_unacked()) found = true;
    }
  });
  return found;
}

}  // namespace

rt::awaitable<void> retransmit_loop(std::shared_ptr<intake::PeerTables::PeerMap> peers,
                                    std::shared_ptr<rt::Notify> wake, rt::StopSignal stop) {
  // Resending what timed out is the stream layer's; packet intake fills each tick in.
  while (!stop.stop_requested()) {
    if (any_unacked(*peers)) {
      const bool slept = co_await stop.sleep(kRetransmitTick);
      if (!slept) break;
      continue;
    }
    auto woken = wake->notified();
    const auto woke = co_await stop.until_stopped(std::move(woken));
    if (!woke) break;
  }
}

}  // namespace vyx::mesh::node::liveness
