#include "compute/zivevo/json.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "core/json_text.h"

namespace vyx::compute::zivevo {

namespace {

// Lays out the shortest digits: fixed while the decimal point position k lies in
// [min_k, max_k], the exponent form ("1e+17", "2.5e-7") outside.
template <class F>
std::string float_text(F v, int min_k, int max_k) {
  if (!std::isfinite(v)) return "null";
  std::string out;
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0) return out + "0.0";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int k = exp10 + 1;
  const int n = static_cast<int>(digits.size());
  if (k >= min_k && k <= max_k) {
    if (k >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(k - n), '0');
      out += ".0";
    } else if (k <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-k), '0');
      out += digits;
    } else {
      out.append(digits, 0, static_cast<std::size_t>(k));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(k));
    }
    return out;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out += exp10 < 0 ? "e-" : "e+";
  out += std::to_string(exp10 < 0 ? -exp10 : exp10);
  return out;
}

// Each helper renders one complete value; callers join them.
std::string q(std::string_view s) {
  std::string out;
  core::json::append_json_string(out, s);
  return out;
}
std::string u(std::uint64_t v) { return std::to_string(v); }
template <class T, class F>
std::string opt(const std::optional<T>& v, F&& f) {
  return v ? f(*v) : "null";
}
std::string ou(const std::optional<std::uint64_t>& v) { return opt(v, u); }

// {"k":v,...} from pairs already rendered.
std::string obj(std::initializer_list<std::pair<std::string_view, std::string>> fields) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : fields) {
    if (!first) out.push_back(',');
    first = false;
    out += q(k);
    out.push_back(':');
    out += v;
  }
  out.push_back('}');
  return out;
}
std::string variant(std::string_view name, std::string fields) { return "{" + q(name) + ":" + fields + "}"; }

template <class C, class F>
std::string arr(const C& items, F&& f) {
  std::string out = "[";
  bool first = true;
  for (const auto& i : items) {
    if (!first) out.push_back(',');
    first = false;
    out += f(i);
  }
  out.push_back(']');
  return out;
}
template <class M, class F>
std::string map(const M& m, F&& f) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.push_back(',');
    first = false;
    out += q(std::to_string(k));
    out.push_back(':');
    out += f(v);
  }
  out.push_back('}');
  return out;
}

std::string duration(const Duration& d) { return obj({{"secs", u(d.secs)}, {"nanos", u(d.nanos)}}); }
std::string daemon_ref(const DaemonRef& d) { return obj({{"id", u(d.id)}, {"name", q(d.name)}}); }
std::string u64_list(const std::vector<std::uint64_t>& v) { return arr(v, u); }

std::string scope(const AvoidScope& s) {
  return std::visit(Overload{[](const AvoidLocal& l) { return variant("Local", obj({{"node", u(l.node)}})); },
                             [](const AvoidOnPeer& p) { return variant("OnPeer", obj({{"peer", u(p.peer)}})); },
                             [](const AvoidGlobal&) { return q("Global"); }},
                    s);
}

std::string admin_event(const AdminEvent& e) {
  auto node_only = [](std::string_view name, std::uint64_t node) { return variant(name, obj({{"node", u(node)}})); };
  return std::visit(
      Overload{
          [](const admin::EnterMaintenance& x) {
            return variant("EnterMaintenance", obj({{"node", u(x.node)}, {"drain_for", opt(x.drain_for, duration)}}));
          },
          [&](const admin::ExitMaintenance& x) { return node_only("ExitMaintenance", x.node); },
          [](const admin::Drain& x) { return variant("Drain", obj({{"node", u(x.node)}, {"drain_for", duration(x.drain_for)}})); },
          [&](const admin::Cordon& x) { return node_only("Cordon", x.node); },
          [&](const admin::Uncordon& x) { return node_only("Uncordon", x.node); },
          [&](const admin::RestartAllDaemons& x) { return node_only("RestartAllDaemons", x.node); },
          [&](const admin::ClearAvoidList& x) { return node_only("ClearAvoidList", x.node); },
          [](const admin::DropReplicas& x) { return variant("DropReplicas", obj({{"node", u(x.node)}, {"chains", u64_list(x.chains)}})); },
          [&](const admin::InvalidatePlacement& x) { return node_only("InvalidatePlacement", x.node); },
          [](const admin::FreezeCluster& x) { return variant("FreezeCluster", obj({{"ttl", duration(x.ttl)}})); },
          [](const admin::ThawCluster&) { return q("ThawCluster"); },
          [](const admin::FlushAvoidLists& x) { return variant("FlushAvoidLists", obj({{"scope", scope(x.scope)}})); },
          [](const admin::ForceEvictReplica& x) {
            return variant("ForceEvictReplica", obj({{"chain", u(x.chain)}, {"victim", u(x.victim)}}));
          },
          [](const admin::ForceRestartDaemon& x) { return variant("ForceRestartDaemon", obj({{"daemon", daemon_ref(x.daemon)}})); },
          [](const admin::ForceCutover& x) { return variant("ForceCutover", obj({{"chain", u(x.chain)}, {"target", u(x.target)}})); },
          [](const admin::KillMigration& x) { return variant("KillMigration", obj({{"migration", u(x.migration)}})); },
      },
      e);
}

std::string outcome(const VerificationOutcome& o) {
  switch (o.kind) {
    case VerificationOutcome::Kind::Accepted: return q("Accepted");
    case VerificationOutcome::Kind::Unverified: return q("Unverified");
    case VerificationOutcome::Kind::Rejected: break;
  }
  return variant("Rejected", obj({{"kind", q(o.reject_kind)}, {"message", q(o.message)}}));
}

std::string health(const DaemonHealth& h) {
  switch (h.kind) {
    case DaemonHealth::Kind::Healthy: return q("Healthy");
    case DaemonHealth::Kind::Unhealthy: return q("Unhealthy");
    case DaemonHealth::Kind::Degraded: break;
  }
  return variant("Degraded", obj({{"reason", q(h.reason)}}));
}

const char* lifecycle_name(Lifecycle l) {
  static constexpr const char* kNames[] = {"Stopped", "Starting", "Running", "Stopping"};
  return kNames[static_cast<std::size_t>(l) & 3];
}
const char* node_health_name(NodeHealth h) {
  static constexpr const char* kNames[] = {"Healthy", "Degraded", "Unreachable"};
  return kNames[std::min<std::size_t>(static_cast<std::size_t>(h), 2)];
}
const char* level_name(LogLevel l) {
  static constexpr const char* kNames[] = {"Trace", "Debug", "Info", "Warn", "Error"};
  return kNames[std::min<std::size_t>(static_cast<std::size_t>(l), 4)];
}
const char* phase_name(MigrationPhase p) {
  static constexpr const char* kNames[] = {"Snapshot", "Transfer", "Restore", "Replay", "Cutover", "Complete"};
  return kNames[std::min<std::size_t>(static_cast<std::size_t>(p), 5)];
}

std::string restart_state(const RestartStateSnapshot& r) {
  switch (r.state) {
    case BackoffTracker::State::Idle: return q("Idle");
    case BackoffTracker::State::BackingOff: return variant("BackingOff", obj({{"until_ms", u(r.until_ms)}}));
    case BackoffTracker::State::CrashLooping: break;
  }
  return variant("CrashLooping", obj({{"until_ms", u(r.until_ms)}}));
}

std::string local_maintenance(const LocalMaintenanceSnapshot& m) {
  const std::string since = u(m.since_ms);
  switch (m.phase) {
    case MaintenanceMirror::Active: return q("Active");
    case MaintenanceMirror::EnteringMaintenance:
      return variant("EnteringMaintenance", obj({{"since_ms", since}, {"deadline_remaining_ms", ou(m.deadline_remaining_ms)}}));
    case MaintenanceMirror::DrainFailed: return variant("DrainFailed", obj({{"since_ms", since}, {"reason", q(m.reason)}}));
    default: return variant(maintenance_name(m.phase), obj({{"since_ms", since}}));
  }
}

std::string warning(const BlastWarning& w) {
  static constexpr const char* kNames[] = {
      "ClusterFreezeBlocksOperatorActions", "ThawResumesPendingReconciles", "ThawHasNoFreezeToCancel",
      "GlobalAvoidFlushMayReEmit", "AvoidFlushLocalToTargetNodeOnly", "AvoidFlushRecoversPeer",
      "ForcedEvictionBypassesCooldown", "ForcedEvictionTargetsUnknownChain", "ForcedEvictionTargetsNonHolder",
      "ForcedRestartBypassesBackoff", "ForcedRestartTargetsUnknownDaemon", "ForcedRestartDaemonNotInBackoff",
      "ForcedCutoverBypassesPlacementScorer", "ForcedCutoverTargetsUnknownChain", "ForcedCutoverTargetAlreadyHolder",
      "KillMigrationDispatcherIntegrationPending"};
  const char* name = kNames[w.index()];
  return std::visit(
      Overload{
          [&](const warn::AvoidFlushRecoversPeer& x) { return variant(name, obj({{"peer", u(x.peer)}})); },
          [&](const warn::ForcedEvictionBypassesCooldown& x) { return variant(name, obj({{"chain", u(x.chain)}, {"victim", u(x.victim)}})); },
          [&](const warn::ForcedEvictionTargetsUnknownChain& x) { return variant(name, obj({{"chain", u(x.chain)}})); },
          [&](const warn::ForcedEvictionTargetsNonHolder& x) { return variant(name, obj({{"chain", u(x.chain)}, {"victim", u(x.victim)}})); },
          [&](const warn::ForcedRestartBypassesBackoff& x) { return variant(name, obj({{"daemon_id", u(x.daemon_id)}})); },
          [&](const warn::ForcedRestartTargetsUnknownDaemon& x) { return variant(name, obj({{"daemon_id", u(x.daemon_id)}})); },
          [&](const warn::ForcedRestartDaemonNotInBackoff& x) { return variant(name, obj({{"daemon_id", u(x.daemon_id)}})); },
          [&](const warn::ForcedCutoverBypassesPlacementScorer& x) { return variant(name, obj({{"chain", u(x.chain)}, {"target", u(x.target)}})); },
          [&](const warn::ForcedCutoverTargetsUnknownChain& x) { return variant(name, obj({{"chain", u(x.chain)}})); },
          [&](const warn::ForcedCutoverTargetAlreadyHolder& x) { return variant(name, obj({{"chain", u(x.chain)}, {"target", u(x.target)}})); },
          [&](const warn::KillMigrationDispatcherIntegrationPending& x) { return variant(name, obj({{"migration", u(x.migration)}})); },
          [&](const auto&) { return q(name); },
      },
      w);
}

}  // namespace

std::string f64_json(double v) { return float_text(v, -4, 16); }
std::string f32_json(float v) { return float_text(v, -5, 13); }

std::string audit_record_json(const AdminAuditRecord& r) {
  return obj({{"seq", u(r.seq)},
              {"committed_at_ms", u(r.committed_at_ms)},
              {"event", admin_event(r.event)},
              {"operator_ids", u64_list(r.operator_ids)},
              {"outcome", outcome(r.outcome)},
              {"chain_pending", r.chain_pending ? "true" : "false"}});
}

std::string blast_radius_json(const BlastRadius& b) {
  return obj({{"affected_nodes", u64_list(b.affected_nodes)},
              {"affected_replicas", u64_list(b.affected_replicas)},
              {"affected_daemons", arr(b.affected_daemons, daemon_ref)},
              {"estimated_drain_delay", opt(b.estimated_drain_delay, duration)},
              {"placement_stability_delta", f32_json(b.placement_stability_delta)},
              {"warnings", arr(b.warnings, warning)}});
}

std::string snapshot_json(const ZiveVoSnapshot& s) {
  const auto daemon = [](const DaemonSnapshot& d) {
    return obj({{"name", q(d.name)},
                {"lifecycle", q(lifecycle_name(d.lifecycle))},
                {"health", opt(d.health, health)},
                {"saturation", f32_json(d.saturation)},
                {"restart_state", restart_state(d.restart_state)},
                {"placement", u(d.placement)},
                {"age_ms", u(d.age_ms)}});
  };
  const auto replica = [](const ReplicaSnapshot& r) {
    return obj({{"holders", u64_list(r.holders)},
                {"desired_count", opt(r.desired_count, [](std::uint32_t c) { return u(c); })},
                {"leader", ou(r.leader)}});
  };
  const auto peer = [](const PeerSnapshot& p) {
    return obj({{"rtt_ms", ou(p.rtt_ms)},
                {"health", opt(p.health, [](NodeHealth h) { return q(node_health_name(h)); })},
                {"maintenance", opt(p.maintenance, [](MaintenanceMirror m) { return q(maintenance_name(m)); })},
                {"cpu_load_1m", opt(p.cpu_load_1m, f64_json)},
                {"mem_used_bytes", ou(p.mem_used_bytes)},
                {"mem_total_bytes", ou(p.mem_total_bytes)},
                {"disk_used_bytes", ou(p.disk_used_bytes)},
                {"disk_total_bytes", ou(p.disk_total_bytes)},
                {"saturation_trend", opt(p.saturation_trend, f32_json)},
                {"capability_set", arr(p.capability_set, [](const std::string& c) { return q(c); })},
                {"software_version", opt(p.software_version, [](const std::string& v) { return q(v); })},
                {"forked_from", ou(p.forked_from)}});
  };
  const auto avoid = [](const AvoidEntrySnapshot& a) { return obj({{"reason", q(a.reason)}, {"ttl_ms", u(a.ttl_ms)}}); };
  const auto pending = [](const PendingActionSnapshot& p) {
    return obj({{"id", u(p.id)}, {"kind", q(p.kind)}, {"age_ms", u(p.age_ms)}});
  };
  const auto failure = [](const FailureRecord& f) {
    return obj({{"seq", u(f.seq)}, {"source", q(f.source)}, {"reason", q(f.reason)}, {"recorded_at_ms", u(f.recorded_at_ms)}});
  };
  const auto log = [](const LogRecord& l) {
    return obj({{"seq", u(l.seq)},
                {"ts_ms", u(l.ts_ms)},
                {"level", q(level_name(l.level))},
                {"daemon_id", ou(l.daemon_id)},
                {"node_id", ou(l.node_id)},
                {"message", q(l.message)},
                {"chain_pending", l.chain_pending ? "true" : "false"}});
  };
  const auto migration = [](const MigrationSnapshot& m) {
    return obj({{"daemon_origin", u(m.daemon_origin)},
                {"phase", q(phase_name(m.phase))},
                {"elapsed_ms", u(m.elapsed_ms)},
                {"source_node", u(m.source_node)},
                {"target_node", u(m.target_node)},
                {"age_in_phase_ms", u(m.age_in_phase_ms)},
                {"snapshot_bytes", ou(m.snapshot_bytes)},
                {"retries", u(m.retries)},
                {"progress_pct", opt(m.progress_pct, [](std::uint8_t p) { return u(p); })},
                {"buffered_events", u(m.buffered_events)}});
  };
  return obj({{"daemons", map(s.daemons, daemon)},
              {"replicas", map(s.replicas, replica)},
              {"peers", map(s.peers, peer)},
              {"avoid_list", map(s.avoid_list, avoid)},
              {"local_maintenance", local_maintenance(s.local_maintenance)},
              {"recently_emitted", arr(*s.recently_emitted, pending)},
              {"recent_failures", arr(s.recent_failures, failure)},
              {"freeze_remaining_ms", ou(s.freeze_remaining_ms)},
              {"admin_audit", arr(*s.admin_audit, audit_record_json)},
              {"log_ring", arr(*s.log_ring, log)},
              {"in_flight_migrations", arr(*s.in_flight_migrations, migration)},
              {"runtime_epoch_id", u(s.runtime_epoch_id)}});
}

}  // namespace vyx::compute::zivevo
