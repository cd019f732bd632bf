/*
 * Folds events into the supervisor's state, which is where ZiveVoState::apply sends each one by
 * its type. A tick sets the clock and ends what has expired; the other handled events record facts
 * or requests and carry out nothing themselves. Admin commands measure deadlines from the last
 * tick's clock, but a maintenance entry is stamped from the instant of the call. Crashes feed a
 * per-daemon backoff, which grows with repeated crashes and is reset after a long enough run.
 * Nothing here locks, so calls on one state must not overlap.
 */
#include <algorithm>
#include <cmath>

#include "supervisor/event.h"

namespace vyx::supervisor {

namespace {

Duration from_seconds_f64(double s) {
  // Written as a negated test so that NaN, like zero and negatives, gives an empty duration.
  if (!(s > 0)) return {};
  // Converting a double beyond the 64-bit range is undefined, so values near that limit (about
  // 1.84e19) saturate first.
  if (s >= 1.8e19) return {std::numeric_limits<std::uint64_t>::max(), 999'999'999};
  const double whole = std::floor(s);
  auto nanos = static_cast<std::uint64_t>(std::llround((s - whole) * 1e9));
  auto secs = static_cast<std::uint64_t>(whole);
  // Rounding can fill a whole second: 1.9999999999 has a fraction that rounds to 1,000,000,000 ns,
  // which is carried to give 2 s and 0 ns.
  if (nanos >= 1'000'000'000ULL) {
    ++secs;
    nanos -= 1'000'000'000ULL;
  }
  return {secs, static_cast<std::uint32_t>(nanos)};
}

double seconds_f64(Duration d) { return static_cast<double>(d.secs) + static_cast<double>(d.nanos) / 1e9; }

// Correct only while nanos stays below one second, which from_seconds_f64 ensures for its results.
bool less(Duration a, Duration b) { return a.secs != b.secs ? a.secs < b.secs : a.nanos < b.nanos; }

std::size_t phase_index(const LocalMaintenance& p) { return p.index(); }

// Whether this node may move from `from` to `to` on a reported transition.
bool transition_allowed(const LocalMaintenance& from, const LocalMaintenance& to) {
  // The numbers are variant positions, read as MaintenanceMirror values. The round is Active,
  // EnteringMaintenance, Maintenance, ExitingMaintenance, Recovery and back to Active. DrainFailed
  // can be reached from EnteringMaintenance or Maintenance and is left through ExitingMaintenance.
  const auto f = phase_index(from), t = phase_index(to);
  // A repeated report of the same phase is accepted, so the caller stores its newer details.
  if (f == t) return true;
  switch (static_cast<MaintenanceMirror>(f)) {
    case MaintenanceMirror::Active: return t == 1;
    case MaintenanceMirror::EnteringMaintenance: return t == 2 || t == 4;
    case MaintenanceMirror::Maintenance: return t == 3 || t == 4;
    case MaintenanceMirror::ExitingMaintenance: return t == 5;
    case MaintenanceMirror::DrainFailed: return t == 3;
    case MaintenanceMirror::Recovery: return t == 0;
  }
  return false;
}

// Resets the delay and the crash history once the daemon has run for `stable_after`.
void stable_run_check(DaemonStatus& s, Instant t) {
  if (!s.running_since) return;
  // An instant before the recorded start counts as no run at all, rather than wrapping round to a
  // huge one.
  const Instant ran = t > *s.running_since ? t - *s.running_since : 0;
  if (ran >= s.backoff.stable_after.nanos_total()) {
    s.backoff.current = s.backoff.base;
    s.backoff.crashes.clear();
  }
}

// A maintenance entered from Active or Recovery begins anew; entered again from within (a
// repeated EnterMaintenance) it keeps the instant it began. The beginning is the instant the
// loop takes the entry in, when the daemons are told to drain, not the tick's clock: a daemon
// stamps its stop when it leaves, so one that left in the tick before the command must still
// count as gone before the maintenance, whichever of the two the loop takes in first.
void note_maintenance_entry(ZiveVoState& st, Instant now) {
  // Reads the phase being left, so callers must run this before they overwrite local_maintenance.
  const std::size_t from = st.local_maintenance.index();
  if (from != 0 && from != 5 && st.maintenance_entered_at) return;
  st.maintenance_entered_at = std::max(st.clock.value_or(0), now);
  st.maintenance_daemons.clear();
  // Records who is hosted at the entry. A start stamped earlier but taken in later is added by the
  // Started handler in apply.
  for (const auto& [ref, status] : st.daemons) {
    if (!status.left_registry()) st.maintenance_daemons.insert(ref);
  }
}

// `now` is the state's clock when set; `called` the instant of the call.
void apply_admin(ZiveVoState& st, const AdminEvent& event, std::uint64_t this_node, Instant now, Instant called) {
  std::visit(Overload{
                 [&](const admin::EnterMaintenance& e) {
                   // The table of peers records the command for whichever node it names, this one
                   // included. The local phase moves only when that node is this one.
                   st.peer_maintenance[e.node] = MaintenanceMirror::EnteringMaintenance;
                   if (e.node != this_node) return;
                   phase::EnteringMaintenance p;
                   // Without drain_for the phase has no deadline. A huge term saturates instead of
                   // wrapping into the past.
                   if (e.drain_for) p.deadline = add_saturating(now, *e.drain_for);
                   p.since = now;
                   note_maintenance_entry(st, called);
                   st.local_maintenance = p;
                 },
                 [&](const admin::ExitMaintenance& e) {
                   st.peer_maintenance[e.node] = MaintenanceMirror::ExitingMaintenance;
                   if (e.node != this_node) return;
                   const auto i = st.local_maintenance.index();
                   // Only Maintenance and DrainFailed may leave this way, matching
                   // transition_allowed. In other phases the command leaves the local phase as it
                   // is.
                   if (i == 2 || i == 4) st.local_maintenance = phase::ExitingMaintenance{now};
                 },
                 [&](const admin::ClearAvoidList&) { st.avoid_list.clear(); },
                 [&](const admin::FreezeCluster& e) { st.frozen_until = add_saturating(now, e.ttl); },
                 [&](const admin::ThawCluster&) { st.frozen_until.reset(); },
                 [&](const admin::FlushAvoidLists& e) {
                   std::visit(Overload{
                                  [&](const AvoidLocal& l) {
                                    if (l.node == this_node) st.avoid_list.clear();
                                  },
                                  [&](const AvoidOnPeer& p) { st.avoid_list.erase(p.peer); },
                                  [&](const AvoidGlobal&) { st.avoid_list.clear(); },
                              },
                              e.scope);
                 },
                 [&](const admin::ForceEvictReplica& e) { st.forced_evictions.emplace_back(e.chain, e.victim); },
                 [&](const admin::ForceCutover& e) { st.forced_cutovers.emplace_back(e.chain, e.target); },
                 [&](const admin::ForceRestartDaemon& e) {
                   // Looked up rather than indexed, so that naming an unknown daemon does not
                   // create a status for it.
                   if (auto it = st.daemons.find(e.daemon); it != st.daemons.end()) it->second.backoff.reset();
                   st.backoff_applied.erase(e.daemon);
                 },
                 [](const auto&) {},
             },
             event);
}

}  // namespace

// Records a crash and sets how long the daemon is held back. With a current delay of 1 s, a
// multiplier of 2 and a maximum of 5 s, crashes below the threshold hold for 1, 2, 4 and then 5 s.
// Reaching the threshold switches to the fixed crash_loop_hold.
void BackoffTracker::observe_crash(Instant at) {
  const std::uint64_t w = window.nanos_total();
  const Instant cutoff = at >= w ? at - w : at;
  while (!crashes.empty() && crashes.front() < cutoff) crashes.pop_front();
  crashes.push_back(at);
  // The crash just added counts: with a threshold of 3, two remembered crashes still back off and
  // the third is a crash loop.
  if (crashes.size() < threshold) {
    bool wrapped = false;
    const Instant u = add_saturating(at, current, &wrapped);
    state = State::BackingOff;
    // If the end does not fit in an Instant, the hold ends at the crash itself, so the next tick
    // can lift it rather than leaving it in force without end.
    until = wrapped ? at : u;
    // Grown only after `until` was set, so this crash uses the old delay and the next one the new.
    // A current delay below base is raised to base before it is multiplied.
    const Duration grown = from_seconds_f64(seconds_f64(less(current, base) ? base : current) * static_cast<double>(multiplier));
    current = less(grown, max) ? grown : max;
  } else {
    bool wrapped = false;
    const Instant u = add_saturating(at, crash_loop_hold, &wrapped);
    state = State::CrashLooping;
    until = wrapped ? at : u;
    // The delay starts over but the crash history stays, so another crash inside the window is
    // again treated as a loop.
    current = base;
  }
}

AdminEvent to_admin_event(const IceActionProposal& p) {
  // Each proposal type must convert to AdminEvent by itself; a new one that does not will fail to
  // compile here.
  return std::visit([](const auto& a) -> AdminEvent { return a; }, p);
}

const char* maintenance_name(MaintenanceMirror m) {
  switch (m) {
    case MaintenanceMirror::Active: return "Active";
    case MaintenanceMirror::EnteringMaintenance: return "EnteringMaintenance";
    case MaintenanceMirror::Maintenance: return "Maintenance";
    case MaintenanceMirror::ExitingMaintenance: return "ExitingMaintenance";
    case MaintenanceMirror::DrainFailed: return "DrainFailed";
    case MaintenanceMirror::Recovery: return "Recovery";
  }
  // Reached only for a value outside the enumerators.
  return "Active";
}

void ZiveVoState::apply(const ZiveVoEvent& event, std::uint64_t this_node, Instant now) {
  std::visit(
      Overload{
          [&](const ev::Tick&) {
            // Admin commands applied before the next tick measure their terms from this value;
            // before the first tick they use the call's own instant.
            clock = now;
            std::erase_if(avoid_list, [&](const auto& kv) { return kv.second.expires_at <= now; });
            for (auto& [ref, status] : daemons) {
              auto& b = status.backoff;
              // Only the state returns to Idle. The grown delay and the crash history stay, so a
              // further crash carries on from them.
              if (b.state != BackoffTracker::State::Idle && b.until <= now) b.state = BackoffTracker::State::Idle;
            }
            if (frozen_until && *frozen_until <= now) frozen_until.reset();
          },
          [&](const ev::ReplicaMembership& e) {
            // Zero adds the node and any other value removes it. A removal for an unknown chain
            // creates no entry, and a chain that loses its last holder keeps an empty one.
            if (e.change == 0) {
              replicas[e.chain].insert(e.node);
            } else if (auto it = replicas.find(e.chain); it != replicas.end()) {
              it->second.erase(e.node);
            }
          },
          [&](const ev::DaemonLifecycle& e) {
            // Creates the status at the first event about a daemon, whichever kind of change that
            // is.
            DaemonStatus& s = daemons[e.daemon];
            std::visit(Overload{
                           [&](const ev::Started& c) {
                             // Registered before the maintenance began, though taken in after.
                             if (local_maintenance.index() != 0 && maintenance_entered_at && c.at < *maintenance_entered_at) {
                               maintenance_daemons.insert(e.daemon);
                             }
                             s.started_at = c.at;
                             s.lifecycle = Lifecycle::Running;
                             // Measures from the previous start, so it must come before
                             // running_since is overwritten; afterwards the difference would be
                             // zero.
                             stable_run_check(s, c.at);
                             s.running_since = c.at;
                             s.backoff.state = BackoffTracker::State::Idle;
                           },
                           [&](const ev::Stopped& c) {
                             s.stopped_at = c.at;
                             s.lifecycle = Lifecycle::Stopped;
                             stable_run_check(s, c.at);
                             s.backoff.state = BackoffTracker::State::Idle;
                           },
                           [&](const ev::Crashed& c) {
                             s.crashed_at = c.at;
                             // A crash shares the Stopped lifecycle with an ordinary stop;
                             // crashed_at and the backoff tell them apart.
                             s.lifecycle = Lifecycle::Stopped;
                             s.backoff.observe_crash(c.at);
                           },
                           [&](const ev::HealthChanged& c) { s.health = c.health; },
                           [&](const ev::SaturationChanged& c) { s.saturation = c.saturation; },
                       },
                       e.change);
          },
          [&](const ev::PeerRtt& e) { peer_rtt[e.node] = e.rtt; },
          [&](const ev::PeerHealth& e) { peer_health[e.node] = e.health; },
          [&](const ev::Admin& e) { apply_admin(*this, e.event, this_node, clock.value_or(now), now); },
          [&](const ev::BlobObserved& e) {
            if (e.present) {
              BlobObservation& b = blobs[e.blob];
              b.value = e.value;
              // Lists a node once however often it reports the blob. When the last holder goes,
              // the entry and its value remain.
              if (std::find(b.holders.begin(), b.holders.end(), e.node) == b.holders.end()) b.holders.push_back(e.node);
            } else if (auto it = blobs.find(e.blob); it != blobs.end()) {
              std::erase(it->second.holders, e.node);
            }
          },
          [&](const ev::ReplicaLeader& e) {
            if (e.leader) {
              leaders[e.chain] = *e.leader;
            } else {
              leaders.erase(e.chain);
            }
          },
          [&](const ev::ReplicaLeaderLost& e) {
            leaders.erase(e.chain);
            // A lost leader also stops being a holder, whereas a ReplicaLeader event without a
            // leader leaves the holders alone.
            if (auto it = replicas.find(e.chain); it != replicas.end()) it->second.erase(e.node);
          },
          [&](const ev::ReplicaLeaderElected& e) {
            replicas[e.chain].insert(e.node);
            leaders[e.chain] = e.node;
          },
          [&](const ev::MaintenanceTransition& e) {
            peer_maintenance[e.node] = static_cast<MaintenanceMirror>(e.phase.index());
            // The peer row above takes every report. The local phase takes only the steps
            // transition_allowed accepts, so a late or out-of-order report cannot throw it off its
            // path.
            if (e.node == this_node && transition_allowed(local_maintenance, e.phase)) {
              if (std::holds_alternative<phase::EnteringMaintenance>(e.phase)) note_maintenance_entry(*this, now);
              local_maintenance = e.phase;
            }
          },
          [](const auto&) {},
      },
      event.v);
}

}  // namespace vyx::supervisor
