/*
 * Keeps one NodeState per peer in a sharded map and derives its health from the time since its
 * last heartbeat. Heartbeats reset a node to healthy, check_timeouts moves silent nodes toward
 * failed, and declare_failed takes that last step early. Each of the three changes state and draws
 * the event sequence inside the map access, but only stores the event there; the callback runs
 * after the access has ended. Callbacks must be set before other threads use the detector, since
 * they are read without a lock.
 */
#include "transport/failure.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace vyx::transport {

std::shared_ptr<FailureDetector> FailureDetector::with_config(FailureConfig config,
                                                              std::shared_ptr<const MonoClock> clock) {
  return std::make_shared<FailureDetector>(config, std::move(clock));
}

// Members are initialised in the order the class declares them: created_at_ reads the clock
// parameter before clock_ moves from it, and last_check_ns_ comes after created_at_, which it
// copies. Reordering the declarations would break this.
FailureDetector::FailureDetector(FailureConfig config, std::shared_ptr<const MonoClock> clock)
    : config_(config),
      created_at_(clock->now()),
      clock_(std::move(clock)),
      last_check_ns_(created_at_.time_since_epoch().count()) {}

void FailureDetector::set_failure_callback(Callback cb) {
  if (!on_failure_) on_failure_ = std::move(cb);
}

void FailureDetector::set_recovery_callback(Callback cb) {
  if (!on_recovery_) on_recovery_ = std::move(cb);
}

void FailureDetector::heartbeat_for_incarnation(std::uint64_t node_id, const SocketAddress& address,
                                                std::uint64_t incarnation) {
  const MonoInstant now = clock_->now();
  std::optional<PeerFailureEvent> recovered;
  nodes_.write(node_id, [&](Map::Map& map) {
    auto it = map.find(node_id);
    // A node seen for the first time starts healthy and raises no event. This also holds for one
    // that failed and was then removed: its next heartbeat is a first sighting, not a recovery.
    if (it == map.end()) {
      NodeState s;
      s.last_heartbeat = s.first_seen = now;
      s.address = address;
      s.incarnation = incarnation;
      map.emplace(node_id, s);
      nodes_first_seen_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    NodeState& s = it->second;
    const NodeHealth previous = s.state;
    s.last_heartbeat = now;
    s.own_absence = std::chrono::nanoseconds(0);
    s.missed = 0;
    s.state = NodeHealth::kHealthy;
    ++s.heartbeats;
    s.address = address;
    // A heartbeat that reports no incarnation keeps the known one, which declare_failed and
    // remove_node compare against.
    if (incarnation != 0) s.incarnation = incarnation;
    if (previous == NodeHealth::kFailed) {
      recoveries_.fetch_add(1, std::memory_order_relaxed);
      s.event_sequence = next_event_sequence_.fetch_add(1, std::memory_order_acq_rel);
      recovered = PeerFailureEvent{address, node_id, s.incarnation, s.event_sequence, PeerEventKind::kRecovered};
    }
  });
  if (recovered && on_recovery_) on_recovery_(*recovered);
}

// With a 30 s time-out and a 10 s period, a check 35 s after the previous one is 25 s late and
// gives zero; one 50 s after it is 40 s late and gives the full 40 s, not just the part above the
// time-out.
std::chrono::nanoseconds FailureDetector::note_check(MonoInstant now) {
  const std::int64_t now_ns = now.time_since_epoch().count();
  const std::int64_t previous = last_check_ns_.exchange(now_ns, std::memory_order_acq_rel);
  const std::int64_t period = config_.check_period.count();
  // The exchange above has already recorded this check, so the next one measures from here even
  // when this one returns zero.
  if (period <= 0 || now_ns <= previous) return std::chrono::nanoseconds(0);
  const std::int64_t since = now_ns - previous;
  // Late by no more than a time-out is the ordinary jitter of a loaded owner: such a delay
  // alone cannot make a node heard until it began even suspect.
  const std::int64_t late = since > period ? since - period : 0;
  return late > std::max<std::int64_t>(0, config_.heartbeat_timeout.count()) ? std::chrono::nanoseconds(late)
                                                                             : std::chrono::nanoseconds(0);
}

void FailureDetector::check_timeouts() {
  const MonoInstant now = clock_->now();
  // The owner's own absence just before this check, if it was away.
  const std::chrono::nanoseconds absent = note_check(now);
  const std::uint64_t limit = static_cast<std::uint64_t>(std::max<std::int64_t>(0, config_.heartbeat_timeout.count()));
  // At least 1, because it divides below and a configured time-out of zero or less makes `limit`
  // 0.
  const std::uint64_t timeout_ns = std::max<std::uint64_t>(1, limit);
  std::vector<PeerFailureEvent> failed;
  nodes_.for_each_shard_mut([&](Map::Map& map) {
    for (auto& [id, s] : map) {
      const std::chrono::nanoseconds silent =
          now > s.last_heartbeat ? std::chrono::nanoseconds(now - s.last_heartbeat) : std::chrono::nanoseconds(0);
      // The absence ended now, so it covers at most the whole silence.
      s.own_absence = std::min(silent, s.own_absence + absent);
      // Cannot go negative, as own_absence was just capped at `silent`. A node silent for 70 s, 40
      // s of them the owner's absence, has 30 s held against it.
      const std::uint64_t elapsed = static_cast<std::uint64_t>((silent - s.own_absence).count());
      // Silence of exactly one time-out is still within bounds. Past it, with a 30 s time-out and
      // the default thresholds, 65 s gives 2 missed and suspect, and 90 s gives 3 and failed.
      if (elapsed <= limit) continue;
      const std::uint64_t missed = elapsed / timeout_ns;
      s.missed = static_cast<std::uint32_t>(std::min<std::uint64_t>(missed, std::numeric_limits<std::uint32_t>::max()));
      const NodeHealth before = s.state;
      // Failed is tested first, and the suspect branch excludes failed nodes, so a node that
      // declare_failed marked early is not moved back to suspect by a low missed count.
      if (s.missed >= config_.failure_threshold) {
        s.state = NodeHealth::kFailed;
      } else if (s.missed >= config_.suspect_threshold && s.state != NodeHealth::kFailed) {
        s.state = NodeHealth::kSuspect;
      }
      // Only the step into failed is an event; a node that stays failed is not reported again at
      // later checks.
      if (s.state == NodeHealth::kFailed && before != NodeHealth::kFailed) {
        s.event_sequence = next_event_sequence_.fetch_add(1, std::memory_order_acq_rel);
        failures_detected_.fetch_add(1, std::memory_order_relaxed);
        failed.push_back(PeerFailureEvent{s.address, id, s.incarnation, s.event_sequence, PeerEventKind::kFailed});
      }
    }
  });
  if (!on_failure_) return;
  for (const auto& e : failed) on_failure_(e);
}

bool FailureDetector::declare_failed(std::uint64_t node_id, std::uint64_t incarnation) {
  std::optional<PeerFailureEvent> failed;
  nodes_.write(node_id, [&](Map::Map& map) {
    auto it = map.find(node_id);
    if (it == map.end()) return;
    NodeState& s = it->second;
    // A different incarnation means the node has started another session since the caller judged
    // it, so the verdict no longer applies.
    if (s.state == NodeHealth::kFailed || s.incarnation != incarnation) return;
    s.state = NodeHealth::kFailed;
    s.event_sequence = next_event_sequence_.fetch_add(1, std::memory_order_acq_rel);
    failures_detected_.fetch_add(1, std::memory_order_relaxed);
    failed = PeerFailureEvent{s.address, node_id, s.incarnation, s.event_sequence, PeerEventKind::kFailed};
  });
  if (failed && on_failure_) on_failure_(*failed);
  return failed.has_value();
}

bool FailureDetector::remove_node(std::uint64_t node_id, std::optional<std::uint64_t> incarnation) {
  return nodes_.write(node_id, [&](Map::Map& map) {
    auto it = map.find(node_id);
    if (it == map.end()) return false;
    // Without an incarnation the node is removed whatever session it is in. Removal raises no
    // event in either case.
    if (incarnation && it->second.incarnation != *incarnation) return false;
    map.erase(it);
    return true;
  });
}

std::optional<NodeState> FailureDetector::node_state(std::uint64_t node_id) const {
  return nodes_.read(node_id, [](const NodeState* s) { return s ? std::optional<NodeState>(*s) : std::nullopt; });
}

// Gives the whole silence, the owner's own absence included, so it can exceed what check_timeouts
// holds against the node.
std::optional<std::chrono::nanoseconds> FailureDetector::silent_for(std::uint64_t node_id) const {
  const MonoInstant now = clock_->now();
  return nodes_.read(node_id, [&](const NodeState* s) -> std::optional<std::chrono::nanoseconds> {
    if (!s) return std::nullopt;
    return now > s->last_heartbeat ? std::chrono::nanoseconds(now - s->last_heartbeat) : std::chrono::nanoseconds(0);
  });
}

std::vector<std::uint64_t> FailureDetector::failed_nodes() const {
  std::vector<std::uint64_t> out;
  nodes_.for_each_shard([&](const Map::Map& map) {
    for (const auto& [id, s] : map) {
      if (s.state == NodeHealth::kFailed) out.push_back(id);
    }
  });
  return out;
}

std::optional<std::uint64_t> FailureDetector::event_sequence(std::uint64_t node_id) const {
  return nodes_.read(node_id, [](const NodeState* s) {
    return s ? std::optional<std::uint64_t>(s->event_sequence) : std::nullopt;
  });
}

}  // namespace vyx::transport
