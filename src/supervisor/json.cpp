/*
 * Turns supervisor records (audit entries, blast radius findings, whole-node snapshots) into JSON
 * text. The public functions at the end create one output string and hand it to file-local
 * writers, which append to it strictly front to back and call each other for nested values. Braces
 * come from small scope objects: the constructor opens and the destructor closes, so block
 * structure in the code is nesting in the output. Floating-point values pass through a single
 * digit formatter, with separate fixed-notation ranges for float and double. The writers keep no
 * state beyond the buffer and a first-element flag.
 */
#include "supervisor/json.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "core/json_text.h"

namespace vyx::supervisor {

namespace {

// Lays out the shortest digits: fixed while the decimal point position k lies in
// [min_k, max_k], the exponent form ("1e+17", "2.5e-7") outside.
template <class F>
std::string float_text(F v, int min_k, int max_k) {
  // JSON has no spelling for NaN or the infinities, so they become null, which still leaves a
  // complete value after the key.
  if (!std::isfinite(v)) return "null";
  std::string out;
  // The sign is taken before fabs drops it. signbit also sees negative zero, which comes out as
  // "-0.0", where a v < 0 test would lose the sign.
  if (std::signbit(v)) out.push_back('-');
  v = std::fabs(v);
  if (v == 0) return out + "0.0";
  char buf[64];
  // Without a precision argument, to_chars gives the shortest digits that read back as the same F.
  // The instantiated type therefore matters: 0.1f gives "0.1", but widened to double first it
  // would give 0.10000000149011612.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = sci.find('e');
  // Collects the significant digits without the point, so 12.75, which arrives as "1.275e+01",
  // leaves "1275". The layout below places the point again from the exponent.
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exp10 = 0;
  // from_chars accepts a leading minus but not a plus, so a '+' has to be stepped over. Otherwise
  // the parse would fail and exp10 would stay 0.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  // k counts the digits in front of the decimal point and is zero or negative when the value is
  // below 0.1 or has no integer digits. 12.75 has exponent 1, so k = 2; 0.00025 has exponent -4,
  // so k = -3.
  const int k = exp10 + 1;
  const int n = static_cast<int>(digits.size());
  if (k >= min_k && k <= max_k) {
    // A whole number: pad with zeros up to the point and add ".0" so the text still reads as a
    // floating-point value. 1500 has digits "15", k = 4 and n = 2, giving "15" + "00" + ".0".
    if (k >= n) {
      out += digits;
      out.append(static_cast<std::size_t>(k - n), '0');
      out += ".0";
    } else if (k <= 0) {
      // Below one: -k zeros go between the point and the first digit. For 0.00025, k = -3 gives
      // "0." + "000" + "25".
      out += "0.";
      out.append(static_cast<std::size_t>(-k), '0');
      out += digits;
    } else {
      // The point falls inside the digits: "1275" with k = 2 splits into "12" and "75".
      out.append(digits, 0, static_cast<std::size_t>(k));
      out.push_back('.');
      out.append(digits, static_cast<std::size_t>(k));
    }
    return out;
  }
  // Exponent form: one digit, then a point only if more digits follow, so 1e17 is "1e+17" and not
  // "1.e+17". The exponent is rebuilt from the parsed integer, which removes the zero padding of
  // to_chars: "2.5e-07" becomes "2.5e-7".
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out += exp10 < 0 ? "e-" : "e+";
  out += std::to_string(exp10 < 0 ? -exp10 : exp10);
  return out;
}

// Named apart: in a unity batch the neighbours' file-local writers share this scope.
namespace json_doc {

// Every writer appends one complete value to `o`; the documents are written front to back
// into one buffer, without a temporary string per value.
using Out = std::string;

// Strings, including object keys and variant names, go through this function, which leaves quoting
// and escaping to the shared JSON text helper.
void put_str(Out& o, std::string_view s) { core::json::append_json_string(o, s); }
void put_u(Out& o, std::uint64_t v) {
  // Twenty characters hold the largest 64-bit value, 18446744073709551615, exactly. to_chars
  // writes no terminator, so the append is bounded by the returned end pointer.
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  o.append(buf, r.ptr);
}
void put_bool(Out& o, bool v) { o += v ? "true" : "false"; }
void put_null(Out& o) { o += "null"; }

// {"k":v,...}: `key` writes the separator and the key, then the caller writes the value.
class Object {
 public:
  explicit Object(Out& o) : o_(o) { o_.push_back('{'); }
  // The closing brace is written when the object leaves scope, so its fields must be complete by
  // then and nothing belonging outside it may be appended earlier. Copying is deleted because a
  // copy would write a second brace.
  ~Object() { o_.push_back('}'); }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
  // Returns the buffer so that a call can be nested as put_u(f.key("id"), n). Arguments are
  // evaluated before the called function's body runs, so the key always lands ahead of its value.
  // Exactly one value must follow each call; skipping it would leave a bare "key": in the text.
  Out& key(std::string_view k) {
    if (!first_) o_.push_back(',');
    first_ = false;
    put_str(o_, k);
    o_.push_back(':');
    return o_;
  }

 private:
  Out& o_;
  bool first_ = true;
};

// {"Name":<fields>} of an enumeration value with data.
class Variant {
 public:
  // Writes the name and colon at once, so the caller must append exactly one value before this
  // goes out of scope. Values without data don't use this class; they are written as a bare
  // string.
  Variant(Out& o, std::string_view name) : o_(o) {
    o_.push_back('{');
    put_str(o_, name);
    o_.push_back(':');
  }
  ~Variant() { o_.push_back('}'); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;

 private:
  Out& o_;
};

// An empty optional becomes null and the key before it stays, so readers find the same set of keys
// whether or not a value is known. f runs only when there is a value.
template <class T, class F>
void put_opt(Out& o, const std::optional<T>& v, F&& f) {
  if (v) {
    f(o, *v);
  } else {
    put_null(o);
  }
}
void put_ou(Out& o, const std::optional<std::uint64_t>& v) { put_opt(o, v, put_u); }

// The separator goes before every element except the first, so an empty container gives "[]" and
// there is no trailing comma. f must append exactly one value per element.
template <class C, class F>
void put_arr(Out& o, const C& items, F&& f) {
  o.push_back('[');
  bool first = true;
  for (const auto& i : items) {
    if (!first) o.push_back(',');
    first = false;
    f(o, i);
  }
  o.push_back(']');
}
// A map keyed by a number: the number's decimal text as the key.
template <class M, class F>
void put_map(Out& o, const M& m, F&& f) {
  o.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) o.push_back(',');
    first = false;
    o.push_back('"');
    put_u(o, k);
    o += "\":";
    f(o, v);
  }
  o.push_back('}');
}

// {"Name":{"field":n}} and {"Name":{"a":n,"b":m}}: the shapes most variants take.
void put_one(Out& o, std::string_view name, std::string_view field, std::uint64_t v) {
  // Declaration order matters: the variant has to open before the object inside it. Both close at
  // the end of the function, so put_one(o, "Cordon", "node", 7) gives {"Cordon":{"node":7}}.
  Variant var(o, name);
  Object f(o);
  put_u(f.key(field), v);
}
void put_two(Out& o, std::string_view name, std::string_view a, std::uint64_t va, std::string_view b, std::uint64_t vb) {
  Variant var(o, name);
  Object f(o);
  put_u(f.key(a), va);
  put_u(f.key(b), vb);
}

// Seconds and nanoseconds stay separate integers, which avoids rounding through a float: one and a
// half seconds is {"secs":1,"nanos":500000000}.
void put_duration(Out& o, const Duration& d) {
  Object f(o);
  put_u(f.key("secs"), d.secs);
  put_u(f.key("nanos"), d.nanos);
}
void put_daemon_ref(Out& o, const DaemonRef& d) {
  Object f(o);
  put_u(f.key("id"), d.id);
  put_str(f.key("name"), d.name);
}
void put_u64_list(Out& o, const std::vector<std::uint64_t>& v) { put_arr(o, v, put_u); }

// Two shapes share this position: scopes with data are objects such as {"OnPeer":{"peer":4}},
// while the global scope is the plain string "Global". Readers have to accept both.
void put_scope(Out& o, const AvoidScope& s) {
  std::visit(Overload{[&](const AvoidLocal& l) { put_one(o, "Local", "node", l.node); },
                      [&](const AvoidOnPeer& p) { put_one(o, "OnPeer", "peer", p.peer); },
                      [&](const AvoidGlobal&) { put_str(o, "Global"); }},
             s);
}

// Commands with fields become {"Name":{...}}, and ThawCluster, which has none, becomes a bare
// string. The visitor has no catch-all branch, so a new command alternative fails to compile until
// it gets its own encoding here.
void put_admin_event(Out& o, const AdminEvent& e) {
  std::visit(
      Overload{
          [&](const admin::EnterMaintenance& x) {
            Variant var(o, "EnterMaintenance");
            Object f(o);
            put_u(f.key("node"), x.node);
            put_opt(f.key("drain_for"), x.drain_for, put_duration);
          },
          [&](const admin::ExitMaintenance& x) { put_one(o, "ExitMaintenance", "node", x.node); },
          [&](const admin::Drain& x) {
            Variant var(o, "Drain");
            Object f(o);
            put_u(f.key("node"), x.node);
            put_duration(f.key("drain_for"), x.drain_for);
          },
          [&](const admin::Cordon& x) { put_one(o, "Cordon", "node", x.node); },
          [&](const admin::Uncordon& x) { put_one(o, "Uncordon", "node", x.node); },
          [&](const admin::RestartAllDaemons& x) { put_one(o, "RestartAllDaemons", "node", x.node); },
          [&](const admin::ClearAvoidList& x) { put_one(o, "ClearAvoidList", "node", x.node); },
          [&](const admin::DropReplicas& x) {
            Variant var(o, "DropReplicas");
            Object f(o);
            put_u(f.key("node"), x.node);
            put_u64_list(f.key("chains"), x.chains);
          },
          [&](const admin::InvalidatePlacement& x) { put_one(o, "InvalidatePlacement", "node", x.node); },
          [&](const admin::FreezeCluster& x) {
            Variant var(o, "FreezeCluster");
            Object f(o);
            put_duration(f.key("ttl"), x.ttl);
          },
          [&](const admin::ThawCluster&) { put_str(o, "ThawCluster"); },
          [&](const admin::FlushAvoidLists& x) {
            Variant var(o, "FlushAvoidLists");
            Object f(o);
            put_scope(f.key("scope"), x.scope);
          },
          [&](const admin::ForceEvictReplica& x) { put_two(o, "ForceEvictReplica", "chain", x.chain, "victim", x.victim); },
          [&](const admin::ForceRestartDaemon& x) {
            Variant var(o, "ForceRestartDaemon");
            Object f(o);
            put_daemon_ref(f.key("daemon"), x.daemon);
          },
          [&](const admin::ForceCutover& x) { put_two(o, "ForceCutover", "chain", x.chain, "target", x.target); },
          [&](const admin::KillMigration& x) { put_one(o, "KillMigration", "migration", x.migration); },
      },
      e);
}

// The kinds without data return from inside the switch; Rejected breaks out of it to the object
// form below, which carries the refusal kind and message.
void put_outcome(Out& o, const VerificationOutcome& v) {
  switch (v.kind) {
    case VerificationOutcome::Kind::Accepted: return put_str(o, "Accepted");
    case VerificationOutcome::Kind::Unverified: return put_str(o, "Unverified");
    case VerificationOutcome::Kind::Rejected: break;
  }
  Variant var(o, "Rejected");
  Object f(o);
  put_str(f.key("kind"), v.reject_kind);
  put_str(f.key("message"), v.message);
}

// Same pattern as the outcome: plain strings for the two states without data, and
// {"Degraded":{"reason":...}} for the one that has a reason.
void put_health(Out& o, const DaemonHealth& h) {
  switch (h.kind) {
    case DaemonHealth::Kind::Healthy: return put_str(o, "Healthy");
    case DaemonHealth::Kind::Unhealthy: return put_str(o, "Unhealthy");
    case DaemonHealth::Kind::Degraded: break;
  }
  Variant var(o, "Degraded");
  Object f(o);
  put_str(f.key("reason"), h.reason);
}

// The name tables here are indexed by the enumerator's numeric value, so their order must follow
// the enum declarations. This one masks to two bits and matches a table of exactly four names; a
// fifth state would wrap round to "Stopped" and needs the mask changed too.
const char* lifecycle_name(Lifecycle l) {
  static constexpr const char* kNames[] = {"Stopped", "Starting", "Running", "Stopping"};
  return kNames[static_cast<std::size_t>(l) & 3];
}
// Out-of-range values are clamped to the last entry instead of reading past the table, so a 7
// would print "Unreachable". A new enumerator needs a table entry and a higher bound; the two
// functions below work the same way.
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

// Idle has no deadline and is a bare string. The other two states carry until_ms, as in
// {"BackingOff":{"until_ms":5000}}.
void put_restart_state(Out& o, const RestartStateSnapshot& r) {
  switch (r.state) {
    case BackoffTracker::State::Idle: return put_str(o, "Idle");
    case BackoffTracker::State::BackingOff: return put_one(o, "BackingOff", "until_ms", r.until_ms);
    case BackoffTracker::State::CrashLooping: break;
  }
  put_one(o, "CrashLooping", "until_ms", r.until_ms);
}

// The fields depend on the phase: every phase but Active has since_ms, only EnteringMaintenance
// adds the remaining deadline (null when there is none), and only DrainFailed adds a reason. Here
// a field that doesn't apply is left out, not written as null.
void put_local_maintenance(Out& o, const LocalMaintenanceSnapshot& m) {
  if (m.phase == MaintenanceMirror::Active) return put_str(o, "Active");
  Variant var(o, maintenance_name(m.phase));
  Object f(o);
  put_u(f.key("since_ms"), m.since_ms);
  if (m.phase == MaintenanceMirror::EnteringMaintenance) put_ou(f.key("deadline_remaining_ms"), m.deadline_remaining_ms);
  if (m.phase == MaintenanceMirror::DrainFailed) put_str(f.key("reason"), m.reason);
}

void put_warning(Out& o, const BlastWarning& w) {
  // Must list the names in the same order as the alternatives of BlastWarning, since the variant
  // index picks the entry: AvoidFlushRecoversPeer is alternative 5 and kNames[5]. Inserting an
  // alternative in one place only would mislabel the later warnings without a compile error.
  static constexpr const char* kNames[] = {
      "ClusterFreezeBlocksOperatorActions", "ThawResumesPendingReconciles", "ThawHasNoFreezeToCancel",
      "GlobalAvoidFlushMayReEmit", "AvoidFlushLocalToTargetNodeOnly", "AvoidFlushRecoversPeer",
      "ForcedEvictionBypassesCooldown", "ForcedEvictionTargetsUnknownChain", "ForcedEvictionTargetsNonHolder",
      "ForcedRestartBypassesBackoff", "ForcedRestartTargetsUnknownDaemon", "ForcedRestartDaemonNotInBackoff",
      "ForcedCutoverBypassesPlacementScorer", "ForcedCutoverTargetsUnknownChain", "ForcedCutoverTargetAlreadyHolder",
      "KillMigrationDispatcherIntegrationPending"};
  const char* name = kNames[w.index()];
  // The non-template lambdas win over the generic one, which is left with the warnings that have
  // no fields and writes just their name. A new warning with fields also compiles through the
  // generic branch and would lose its data, so give it a branch of its own.
  std::visit(
      Overload{
          [&](const warn::AvoidFlushRecoversPeer& x) { put_one(o, name, "peer", x.peer); },
          [&](const warn::ForcedEvictionBypassesCooldown& x) { put_two(o, name, "chain", x.chain, "victim", x.victim); },
          [&](const warn::ForcedEvictionTargetsUnknownChain& x) { put_one(o, name, "chain", x.chain); },
          [&](const warn::ForcedEvictionTargetsNonHolder& x) { put_two(o, name, "chain", x.chain, "victim", x.victim); },
          [&](const warn::ForcedRestartBypassesBackoff& x) { put_one(o, name, "daemon_id", x.daemon_id); },
          [&](const warn::ForcedRestartTargetsUnknownDaemon& x) { put_one(o, name, "daemon_id", x.daemon_id); },
          [&](const warn::ForcedRestartDaemonNotInBackoff& x) { put_one(o, name, "daemon_id", x.daemon_id); },
          [&](const warn::ForcedCutoverBypassesPlacementScorer& x) { put_two(o, name, "chain", x.chain, "target", x.target); },
          [&](const warn::ForcedCutoverTargetsUnknownChain& x) { put_one(o, name, "chain", x.chain); },
          [&](const warn::ForcedCutoverTargetAlreadyHolder& x) { put_two(o, name, "chain", x.chain, "target", x.target); },
          [&](const warn::KillMigrationDispatcherIntegrationPending& x) { put_one(o, name, "migration", x.migration); },
          [&](const auto&) { put_str(o, name); },
      },
      w);
}

// The bounds limit k, the number of digits before the point. For float, 1e12 (k = 13) is still
// "1000000000000.0" and 1e13 turns into "1e+13"; for double the same switch comes between 1e15 and
// 1e16. At the small end, float keeps 0.000001 in fixed form, while double already writes "1e-6".
void put_f32(Out& o, float v) { o += float_text(v, -5, 13); }
void put_f64(Out& o, double v) { o += float_text(v, -4, 16); }

// Fields appear in the order of these calls, so moving a line changes the text produced, though
// not its meaning as JSON.
void put_audit_record(Out& o, const AdminAuditRecord& r) {
  Object f(o);
  put_u(f.key("seq"), r.seq);
  put_u(f.key("committed_at_ms"), r.committed_at_ms);
  put_admin_event(f.key("event"), r.event);
  put_u64_list(f.key("operator_ids"), r.operator_ids);
  put_outcome(f.key("outcome"), r.outcome);
  put_bool(f.key("chain_pending"), r.chain_pending);
}

// The daemon's id is not among the fields, because the snapshot writes daemons as a map with the
// id as key. Health is null when the snapshot holds none, and a saturation that isn't finite also
// becomes null.
void put_daemon(Out& o, const DaemonSnapshot& d) {
  Object f(o);
  put_str(f.key("name"), d.name);
  put_str(f.key("lifecycle"), lifecycle_name(d.lifecycle));
  put_opt(f.key("health"), d.health, put_health);
  put_f32(f.key("saturation"), d.saturation);
  put_restart_state(f.key("restart_state"), d.restart_state);
  put_u(f.key("placement"), d.placement);
  put_u(f.key("age_ms"), d.age_ms);
}

void put_replica(Out& o, const ReplicaSnapshot& r) {
  Object f(o);
  put_u64_list(f.key("holders"), r.holders);
  put_opt(f.key("desired_count"), r.desired_count, [](Out& x, std::uint32_t c) { put_u(x, c); });
  put_ou(f.key("leader"), r.leader);
}

// Most facts about a peer are optional and written as null when absent, so a reader can tell an
// unknown memory figure from a real 0. The capability set is always an array, empty or not.
void put_peer(Out& o, const PeerSnapshot& p) {
  Object f(o);
  put_ou(f.key("rtt_ms"), p.rtt_ms);
  put_opt(f.key("health"), p.health, [](Out& x, NodeHealth h) { put_str(x, node_health_name(h)); });
  put_opt(f.key("maintenance"), p.maintenance, [](Out& x, MaintenanceMirror m) { put_str(x, maintenance_name(m)); });
  put_opt(f.key("cpu_load_1m"), p.cpu_load_1m, put_f64);
  put_ou(f.key("mem_used_bytes"), p.mem_used_bytes);
  put_ou(f.key("mem_total_bytes"), p.mem_total_bytes);
  put_ou(f.key("disk_used_bytes"), p.disk_used_bytes);
  put_ou(f.key("disk_total_bytes"), p.disk_total_bytes);
  put_opt(f.key("saturation_trend"), p.saturation_trend, put_f32);
  put_arr(f.key("capability_set"), p.capability_set, [](Out& x, const std::string& c) { put_str(x, c); });
  put_opt(f.key("software_version"), p.software_version, [](Out& x, const std::string& v) { put_str(x, v); });
  put_ou(f.key("forked_from"), p.forked_from);
}

void put_log(Out& o, const LogRecord& l) {
  Object f(o);
  put_u(f.key("seq"), l.seq);
  put_u(f.key("ts_ms"), l.ts_ms);
  put_str(f.key("level"), level_name(l.level));
  put_ou(f.key("daemon_id"), l.daemon_id);
  put_ou(f.key("node_id"), l.node_id);
  put_str(f.key("message"), l.message);
  put_bool(f.key("chain_pending"), l.chain_pending);
}

void put_migration(Out& o, const MigrationSnapshot& m) {
  Object f(o);
  put_u(f.key("daemon_origin"), m.daemon_origin);
  put_str(f.key("phase"), phase_name(m.phase));
  put_u(f.key("elapsed_ms"), m.elapsed_ms);
  put_u(f.key("source_node"), m.source_node);
  put_u(f.key("target_node"), m.target_node);
  put_u(f.key("age_in_phase_ms"), m.age_in_phase_ms);
  put_ou(f.key("snapshot_bytes"), m.snapshot_bytes);
  put_u(f.key("retries"), m.retries);
  // The byte is widened to a 64-bit integer on the way to put_u, so 42 percent is written as the
  // number 42 and not as a character.
  put_opt(f.key("progress_pct"), m.progress_pct, [](Out& x, std::uint8_t v) { put_u(x, v); });
  put_u(f.key("buffered_events"), m.buffered_events);
}

}  // namespace json_doc

}  // namespace

// These use the same bounds as put_f64 and put_f32 above; keep both pairs in step, or a value
// would be spelled differently alone than inside a document.
std::string f64_json(double v) { return float_text(v, -4, 16); }
std::string f32_json(float v) { return float_text(v, -5, 13); }

std::string audit_record_json(const AdminAuditRecord& r) {
  std::string out;
  out.reserve(128);
  json_doc::put_audit_record(out, r);
  return out;
}

std::string blast_radius_json(const BlastRadius& b) {
  std::string out;
  out.reserve(128);
  {
    // The inner block ends the object's life before the return, so the closing brace is in the
    // string before it is returned. Without it, the brace could be appended after the result had
    // already been moved out.
    json_doc::Object f(out);
    json_doc::put_u64_list(f.key("affected_nodes"), b.affected_nodes);
    json_doc::put_u64_list(f.key("affected_replicas"), b.affected_replicas);
    json_doc::put_arr(f.key("affected_daemons"), b.affected_daemons, json_doc::put_daemon_ref);
    json_doc::put_opt(f.key("estimated_drain_delay"), b.estimated_drain_delay, json_doc::put_duration);
    json_doc::put_f32(f.key("placement_stability_delta"), b.placement_stability_delta);
    // Elements of this array can differ in shape: bare strings for warnings without fields,
    // objects for the rest.
    json_doc::put_arr(f.key("warnings"), b.warnings, json_doc::put_warning);
  }
  return out;
}

// log_ring, admin_audit, recently_emitted and in_flight_migrations are dereferenced without a
// check, so they must point to a container, even an empty one. The reserved size is only an
// estimate and the string grows if needed: 10 daemons, 100 log lines and 5 audit entries reserve
// 512 + 2000 + 13000 + 850 = 16362 bytes.
std::string snapshot_json(const ZiveVoSnapshot& s) {
  std::string out;
  // About 200 bytes per daemon and 130 per log line: one allocation for a typical node.
  out.reserve(512 + 200 * s.daemons.size() + 130 * s.log_ring->size() + 170 * s.admin_audit->size());
  {
    json_doc::Object f(out);
    json_doc::put_map(f.key("daemons"), s.daemons, json_doc::put_daemon);
    json_doc::put_map(f.key("replicas"), s.replicas, json_doc::put_replica);
    json_doc::put_map(f.key("peers"), s.peers, json_doc::put_peer);
    // The lambda is called once per entry, after put_map has written the quoted key. Its local
    // object opens and closes within that call, so each entry is complete before the next comma.
    json_doc::put_map(f.key("avoid_list"), s.avoid_list, [](std::string& o, const AvoidEntrySnapshot& a) {
      json_doc::Object e(o);
      json_doc::put_str(e.key("reason"), a.reason);
      json_doc::put_u(e.key("ttl_ms"), a.ttl_ms);
    });
    json_doc::put_local_maintenance(f.key("local_maintenance"), s.local_maintenance);
    json_doc::put_arr(f.key("recently_emitted"), *s.recently_emitted, [](std::string& o, const PendingActionSnapshot& p) {
      json_doc::Object e(o);
      json_doc::put_u(e.key("id"), p.id);
      json_doc::put_str(e.key("kind"), p.kind);
      json_doc::put_u(e.key("age_ms"), p.age_ms);
    });
    json_doc::put_arr(f.key("recent_failures"), s.recent_failures, [](std::string& o, const FailureRecord& r) {
      json_doc::Object e(o);
      json_doc::put_u(e.key("seq"), r.seq);
      json_doc::put_str(e.key("source"), r.source);
      json_doc::put_str(e.key("reason"), r.reason);
      json_doc::put_u(e.key("recorded_at_ms"), r.recorded_at_ms);
    });
    // Null when the snapshot holds no remaining freeze time, which keeps that case distinct from a
    // freeze with 0 ms left.
    json_doc::put_ou(f.key("freeze_remaining_ms"), s.freeze_remaining_ms);
    json_doc::put_arr(f.key("admin_audit"), *s.admin_audit, json_doc::put_audit_record);
    json_doc::put_arr(f.key("log_ring"), *s.log_ring, json_doc::put_log);
    json_doc::put_arr(f.key("in_flight_migrations"), *s.in_flight_migrations, json_doc::put_migration);
    json_doc::put_u(f.key("runtime_epoch_id"), s.runtime_epoch_id);
  }
  return out;
}

}  // namespace vyx::supervisor
