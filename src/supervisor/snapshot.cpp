/*
 * Turns the supervisor's live state into a self-contained value that readers can keep.
 * from_state_at joins the separate state tables into one row per daemon, replica chain and peer,
 * and turns stored instants into milliseconds elapsed or remaining at the `now` it is given. The
 * state is only read. Because those figures hang on `now`, the same state built at two instants
 * can give unequal snapshots, and a caller that wants to compare content must hold `now` fixed.
 */
#include "supervisor/snapshot.h"

#include <algorithm>

namespace vyx::supervisor {

namespace {

// The instant of the status's latest lifecycle change, 0 when it has none.
Instant last_change(const DaemonStatus& s) {
  return std::max({s.started_at.value_or(0), s.stopped_at.value_or(0), s.crashed_at.value_or(0)});
}

// A stopped daemon counts from its stop or crash, any other from its start. Started at 1 s,
// crashed at 5 s and asked at 8 s, it gives 3000. With no usable instant, or one later than `now`,
// the age is 0.
std::uint64_t daemon_age(const DaemonStatus& s, Instant now) {
  std::optional<Instant> from;
  if (s.lifecycle == Lifecycle::Stopped) {
    if (s.stopped_at && s.crashed_at) {
      // A new start clears neither stamp, so both may be set from different runs. The later one
      // belongs to the latest end.
      from = std::max(*s.stopped_at, *s.crashed_at);
    } else if (s.stopped_at) {
      from = s.stopped_at;
    } else if (s.crashed_at) {
      from = s.crashed_at;
    } else {
      from = s.started_at;
    }
  } else {
    from = s.started_at;
  }
  return from ? elapsed_ms(*from, now) : 0;
}

LocalMaintenanceSnapshot maintenance_of(const LocalMaintenance& m, Instant now) {
  LocalMaintenanceSnapshot out;
  // Relies on the variant's alternatives standing in the same order as the MaintenanceMirror
  // enumerators. Reordering one alone would publish the wrong phase.
  out.phase = static_cast<MaintenanceMirror>(m.index());
  std::visit(Overload{
                 [](const phase::Active&) {},
                 [&](const phase::EnteringMaintenance& p) {
                   out.since_ms = elapsed_ms(p.since, now);
                   // No deadline stays unset, which differs from 0, a deadline that has passed or
                   // has under a millisecond left.
                   if (p.deadline) out.deadline_remaining_ms = remaining_ms(*p.deadline, now);
                 },
                 [&](const phase::DrainFailed& p) {
                   out.since_ms = elapsed_ms(p.since, now);
                   out.reason = p.reason;
                 },
                 [&](const auto& p) { out.since_ms = elapsed_ms(p.since, now); },
             },
             m);
  return out;
}

}  // namespace

ZiveVoSnapshot ZiveVoSnapshot::from_state_at(const ZiveVoState& state, Instant now,
                                             const std::unordered_map<std::uint64_t, std::uint32_t>& desired_counts,
                                             const std::deque<PendingAction>& recently_emitted,
                                             const std::deque<FailureRecord>& recent_failures,
                                             std::vector<MigrationSnapshot> in_flight_migrations,
                                             const std::deque<AdminAuditRecord>& admin_audit,
                                             const std::deque<LogRecord>& log_ring, std::uint64_t local_node) {
  ZiveVoSnapshot out;
  // An identity hosted again under another name is known under both; its row shows the daemon
  // whose lifecycle changed last, the one hosted now.
  for (const auto& [ref, s] : state.daemons) {
    DaemonSnapshot d;
    d.name = ref.name;
    d.lifecycle = s.lifecycle;
    d.health = s.health;
    d.saturation = s.saturation;
    d.restart_state.state = s.backoff.state;
    // Going Idle leaves the old `until` in the tracker, so it is read only while a hold is in
    // force.
    if (s.backoff.state != BackoffTracker::State::Idle) d.restart_state.until_ms = remaining_ms(s.backoff.until, now);
    d.placement = local_node;
    d.age_ms = daemon_age(s, now);
    // `d` stays where it is when the id has a row already.
    if (auto [row, fresh] = out.daemons.try_emplace(ref.id, std::move(d)); !fresh) {
      // The row keeps a name but no instants, so the shown status is looked up again by id and
      // name. If the shown one last changed at 100 and this one at 200, this one replaces it; on a
      // tie the later in iteration order wins.
      auto shown = state.daemons.find(DaemonRef{ref.id, row->second.name});
      if (shown == state.daemons.end() || last_change(shown->second) <= last_change(s)) row->second = std::move(d);
    }
  }
  for (const auto& [chain, holders] : state.replicas) {
    ReplicaSnapshot r;
    r.holders.assign(holders.begin(), holders.end());
    if (auto it = desired_counts.find(chain); it != desired_counts.end()) r.desired_count = it->second;
    if (auto it = state.leaders.find(chain); it != state.leaders.end()) r.leader = it->second;
    out.replicas.emplace(chain, std::move(r));
  }
  // Adds chains that are wanted but held nowhere: a desired count of 3 for an unknown chain gives
  // a row with no holders. Chains already listed get the same count again.
  for (const auto& [chain, count] : desired_counts) out.replicas[chain].desired_count = count;

  // Indexing creates missing rows, so a node found in just one of the four peer tables still
  // appears, with its other fields unset.
  for (const auto& [node, rtt] : state.peer_rtt) out.peers[node].rtt_ms = rtt.millis();
  for (const auto& [node, h] : state.peer_health) out.peers[node].health = h;
  for (const auto& [node, m] : state.peer_maintenance) out.peers[node].maintenance = m;
  for (const auto& [node, inv] : state.peer_inventory) {
    PeerSnapshot& p = out.peers[node];
    p.cpu_load_1m = inv.cpu_load_1m;
    p.mem_used_bytes = inv.mem_used_bytes;
    p.mem_total_bytes = inv.mem_total_bytes;
    p.disk_used_bytes = inv.disk_used_bytes;
    p.disk_total_bytes = inv.disk_total_bytes;
    p.saturation_trend = inv.saturation_trend;
    p.forked_from = inv.forked_from;
    p.capability_set = inv.capability_set;
    p.software_version = inv.software_version;
  }
  for (const auto& [node, e] : state.avoid_list) out.avoid_list.emplace(node, AvoidEntrySnapshot{e.reason, remaining_ms(e.expires_at, now)});
  out.local_maintenance = maintenance_of(state.local_maintenance, now);

  std::vector<PendingActionSnapshot> emitted;
  emitted.reserve(recently_emitted.size());
  for (const auto& p : recently_emitted) emitted.push_back({p.id, action_kind_name(p.action), elapsed_ms(p.emitted_at, now)});
  out.recently_emitted = SharedList<PendingActionSnapshot>(std::move(emitted));
  if (state.frozen_until) out.freeze_remaining_ms = remaining_ms(*state.frozen_until, now);
  // The deque is copied once into an array that later copies of the snapshot share, so reading
  // does not copy the records again.
  out.admin_audit = SharedList<AdminAuditRecord>({admin_audit.begin(), admin_audit.end()});
  out.log_ring = SharedList<LogRecord>({log_ring.begin(), log_ring.end()});
  out.recent_failures = recent_failures;
  out.in_flight_migrations = SharedList<MigrationSnapshot>(std::move(in_flight_migrations));
  return out;
}

}  // namespace vyx::supervisor
