/*
 * Turns observed state and desired state into one tick's list of actions, then stamps what it
 * planned back into the state. Scores of the chains this node leads are refreshed first, since the
 * rebalancing step at the end picks its victims from them. In between come daemons, forced
 * requests, replica intents and counts, slow peers and maintenance, in that order in the plan.
 * Evictions from the forced, count and rebalancing steps share one set, so a chain loses at most
 * one holder per tick. The steps read the state as it stood at the start, because stamps are
 * written after planning.
 */
#include "supervisor/reconcile.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

namespace vyx::supervisor {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;
constexpr Duration kStopDeadline{30, 0};

// A stamp later than now counts as no time passed: since 500 and now 400 gives 0, so a cooldown or
// hold measured from it keeps waiting.
Instant elapsed(Instant since, Instant now) { return since <= now ? now - since : 0; }

// Null means the chain has no entry, which differs from an entry with an empty set. The pointer
// looks into s.replicas and lasts only while that entry stays.
const std::set<std::uint64_t>* holders_of(const ZiveVoState& s, std::uint64_t chain) {
  auto it = s.replicas.find(chain);
  return it == s.replicas.end() ? nullptr : &it->second;
}

// False as well when no leader is recorded, so the leader-only steps leave such a chain alone.
bool led_here(const ZiveVoState& s, std::uint64_t chain, std::uint64_t this_node) {
  auto it = s.leaders.find(chain);
  return it != s.leaders.end() && it->second == this_node;
}

std::vector<std::uint64_t> sorted(const std::set<std::uint64_t>* h) {
  return h ? std::vector<std::uint64_t>(h->begin(), h->end()) : std::vector<std::uint64_t>{};
}

// Gives the plan a fixed order, whatever order the map iterates in.
template <class M>
std::vector<typename M::key_type> sorted_keys(const M& m) {
  std::vector<typename M::key_type> keys;
  keys.reserve(m.size());
  for (const auto& [k, v] : m) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  return keys;
}

float seconds_f32(Duration d) { return static_cast<float>(d.secs) + static_cast<float>(d.nanos) / 1e9f; }

// Rescores a led chain when its holders or their versions changed, when its last scoring is at
// least rescore_interval old, or when a holder has no version. Otherwise the cached scores stand.
void refresh_scores(const ZiveVoState& s, const ZiveVoConfig& cfg, LocalScheduler& sched, PlacementScorer& scorer,
                    Instant now) {
  std::set<std::uint64_t> seen;
  for (const auto& [chain, holders] : s.replicas) {
    if (!led_here(s, chain, cfg.this_node) || holders.empty()) continue;
    seen.insert(chain);
    // FNV-1a steps taken over whole 64-bit words. The result depends on order, which is stable
    // because the holders come from an ordered set.
    std::uint64_t fp = kFnvOffset;
    bool valid = true;
    for (std::uint64_t h : holders) {
      const auto v = scorer.node_version(h);
      if (!v) {
        // Without a version a change can't be noticed, so the chain is scored on every tick and
        // its fingerprint dropped until all its holders have versions again.
        valid = false;
        break;
      }
      fp = (fp ^ h) * kFnvPrime;
      fp = (fp ^ *v) * kFnvPrime;
    }
    auto last = sched.last_scored.find(chain);
    const bool stale = last == sched.last_scored.end() || elapsed(last->second, now) >= cfg.rescore_interval.nanos_total();
    auto known = sched.fingerprints.find(chain);
    if (valid && known != sched.fingerprints.end() && known->second == fp && !stale) continue;
    std::map<std::uint64_t, float> fresh;
    for (std::uint64_t h : holders) {
      if (auto sc = scorer.score(chain, h); sc && !std::isnan(*sc)) fresh.emplace(h, *sc);
    }
    // The whole map is replaced, so nodes that no longer hold the chain lose their scores. A
    // holder with no score or a NaN one is left out.
    sched.scores.scores[chain] = std::move(fresh);
    if (valid) {
      sched.fingerprints[chain] = fp;
    } else {
      sched.fingerprints.erase(chain);
    }
    sched.last_scored[chain] = now;
  }
  // Each seen chain has a last_scored entry by now, either just written or found when it was
  // skipped. Equal sizes therefore mean equal sets, and the pruning is needed only when they
  // differ.
  if (sched.last_scored.size() != seen.size()) {
    std::erase_if(sched.scores.scores, [&](const auto& kv) { return !seen.contains(kv.first); });
    std::erase_if(sched.fingerprints, [&](const auto& kv) { return !seen.contains(kv.first); });
    std::erase_if(sched.last_scored, [&](const auto& kv) { return !seen.contains(kv.first); });
  }
}

bool running(const DaemonStatus& s) { return s.lifecycle == Lifecycle::Starting || s.lifecycle == Lifecycle::Running; }

// Covers the daemons that have an intent; one without is left as it is. StartDaemon leaves no
// stamp, so it is planned again each tick until the observed status changes.
void plan_daemons(const ZiveVoState& s, const DesiredState& d, const ZiveVoConfig& cfg, Instant now,
                  std::vector<ZiveVoAction>& plan) {
  for (const auto& [daemon, intent] : d.daemon_intents) {
    auto st = s.daemons.find(daemon);
    const DaemonStatus* status = st == s.daemons.end() ? nullptr : &st->second;
    auto pin = d.daemon_pins.find(daemon);
    const bool elsewhere = pin != d.daemon_pins.end() && pin->second != cfg.this_node;
    // Does nothing for a daemon that is unknown or in a lifecycle other than Starting or Running,
    // so a stop under way is not asked for twice.
    auto stop = [&] {
      if (status && running(*status)) {
        plan.push_back(act::StopDaemon{daemon, "desired-state intent: Stop", add_saturating(now, kStopDeadline)});
      }
    };
    if (elsewhere || intent != DaemonIntent::Run) {
      stop();
      continue;
    }
    if (!status) {
      plan.push_back(act::StartDaemon{daemon});
    } else if (status->lifecycle == Lifecycle::Stopped) {
      const auto& b = status->backoff;
      if (b.state == BackoffTracker::State::Idle || b.until <= now) {
        plan.push_back(act::StartDaemon{daemon});
      } else {
        // One ApplyBackoff per back-off end. With until 500, the tick at 400 plans it and
        // reconcile stamps 500; a tick at 450 finds the same value and plans nothing; at 500 the
        // daemon is started.
        auto applied = s.backoff_applied.find(daemon);
        if (applied == s.backoff_applied.end() || applied->second != b.until) plan.push_back(act::ApplyBackoff{daemon, b.until});
      }
    }
  }
}

void plan_maintenance(const ZiveVoState& s, const ZiveVoConfig& cfg, Instant now, std::vector<ZiveVoAction>& plan) {
  auto commit = [&](MaintenanceMirror p, std::string reason = {}) {
    plan.push_back(act::CommitMaintenanceTransition{cfg.this_node, p, std::move(reason)});
  };
  std::visit(Overload{
                 [&](const phase::EnteringMaintenance& p) {
                   // Drained means that this node holds no replica and all its known daemons are
                   // Stopped. This is tested before the deadline, so a drain that is complete on a
                   // late tick still succeeds.
                   bool busy = std::any_of(s.replicas.begin(), s.replicas.end(),
                                           [&](const auto& kv) { return kv.second.contains(cfg.this_node); });
                   busy = busy || std::any_of(s.daemons.begin(), s.daemons.end(),
                                              [](const auto& kv) { return kv.second.lifecycle != Lifecycle::Stopped; });
                   if (!busy) {
                     commit(MaintenanceMirror::Maintenance);
                   } else if (p.deadline && now >= *p.deadline) {
                     commit(MaintenanceMirror::DrainFailed,
                            "drain deadline elapsed after " + std::to_string(elapsed(p.since, now) / 1'000'000) + "ms");
                   }
                 },
                 [&](const phase::ExitingMaintenance&) {
                   // Every daemon this node supervised when its maintenance began runs again
                   // and is healthy. One that had left the registry before then (its last
                   // change an orderly stop, not a crash) is not coming back for it, nor is
                   // one that came during the maintenance and left again. An identity that
                   // is back under another name is back: the rows of its names are one daemon.
                   std::unordered_set<std::uint64_t> running_ids;
                   for (const auto& [ref, d] : s.daemons) {
                     if (d.lifecycle == Lifecycle::Running) running_ids.insert(ref.id);
                   }
                   const auto not_waited_for = [&](const DaemonRef& ref, const DaemonStatus& d) {
                     const auto& entered = s.maintenance_entered_at;
                     return entered && d.left_registry() &&
                            (*d.stopped_at < *entered || !s.maintenance_daemons.contains(ref) || running_ids.contains(ref.id));
                   };
                   // Holds at once when there are no daemons. A running daemon that has not
                   // reported its health counts as healthy.
                   const bool ready = std::all_of(s.daemons.begin(), s.daemons.end(), [&](const auto& kv) {
                     if (not_waited_for(kv.first, kv.second)) return true;
                     return kv.second.lifecycle == Lifecycle::Running &&
                            (!kv.second.health || kv.second.health->kind == DaemonHealth::Kind::Healthy);
                   });
                   if (ready) commit(MaintenanceMirror::Recovery);
                 },
                 [&](const phase::Recovery& p) {
                   if (elapsed(p.since, now) >= cfg.recovery_hold.nanos_total()) commit(MaintenanceMirror::Active);
                 },
                 [](const auto&) {},
             },
             s.local_maintenance);
}

// Plans only the eviction of a weak holder. The candidate serves to measure the gain and is not
// named in the action; the replica count step asks for a new placement once the chain is short of
// holders.
void plan_rebalance(const ZiveVoState& s, const ZiveVoConfig& cfg, const LocalScheduler& sched, PlacementScorer& scorer,
                    const std::set<std::uint64_t>& evicted, Instant now, std::vector<ZiveVoAction>& plan) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> moves;
  for (const auto& [chain, holders] : s.replicas) {
    if (evicted.contains(chain) || !led_here(s, chain, cfg.this_node)) continue;
    if (auto at = s.evicted_at.find(chain);
        at != s.evicted_at.end() && elapsed(at->second, now) < cfg.rebalance_cooldown.nanos_total()) {
      continue;
    }
    if (holders.empty()) continue;
    std::optional<std::pair<std::uint64_t, float>> weakest;
    for (std::uint64_t h : holders) {  // ascending, so ties keep the lower id
      auto sc = sched.scores.score(chain, h);
      if (!sc || std::isnan(*sc)) continue;
      if (!weakest || *sc < weakest->second) weakest = std::pair{h, *sc};
    }
    if (!weakest || !(weakest->second < cfg.rebalance_score_threshold)) continue;
    // The cached score may be out of date, so the weakest holder is scored again and must still be
    // under the threshold.
    const auto live = scorer.score(chain, weakest->first);
    if (!live || std::isnan(*live) || !(*live < cfg.rebalance_score_threshold)) continue;
    const auto candidate = scorer.best_candidate(chain, sorted(&holders));
    if (!candidate) continue;
    const float gain = candidate->second - *live;
    if (gain <= cfg.rebalance_min_gain) continue;
    if (auto cost = scorer.move_cost(chain, candidate->first)) {
      const auto& [a, b, weight] = *cost;
      const float w = std::isfinite(weight) && weight > 0 ? weight : 1.0f;
      // The gain must exceed the cost of the move. A live score of 0.3 and a candidate at 0.8 gain
      // 0.5; durations of 2 s and 1 s at a cost weight of 0.1 cost 0.3, so the move goes ahead,
      // while a weight of 2 doubles the cost to 0.6 and stops it.
      if (gain - ((seconds_f32(a) + seconds_f32(b)) * cfg.rebalance_cost_weight) * w <= 0) continue;
    }
    moves.emplace_back(chain, weakest->first);
  }
  std::sort(moves.begin(), moves.end());
  for (const auto& [chain, victim] : moves) plan.push_back(act::RequestEviction{chain, victim});
}

}  // namespace

std::optional<float> SnapshotScorer::score(std::uint64_t chain, std::uint64_t node) const {
  auto c = scores.find(chain);
  if (c == scores.end()) return std::nullopt;
  auto n = c->second.find(node);
  if (n == c->second.end()) return std::nullopt;
  return n->second;
}

std::vector<ZiveVoAction> reconcile(ZiveVoState& state, const DesiredState& desired, const ZiveVoConfig& cfg,
                                    LocalScheduler& scheduler, PlacementScorer* scorer, Instant now) {
  std::vector<ZiveVoAction> plan;
  if (scorer) refresh_scores(state, cfg, scheduler, *scorer, now);

  // Planning resumes on the tick where now equals frozen_until. Scores are refreshed during a
  // freeze too.
  if (!(state.frozen_until && now < *state.frozen_until)) {
    plan_daemons(state, desired, cfg, now, plan);

    std::set<std::uint64_t> evicted;
    for (const auto& [chain, victim] : state.forced_evictions) {
      // The first request for a chain wins; a second one in the same tick is passed over.
      if (led_here(state, chain, cfg.this_node) && evicted.insert(chain).second) {
        plan.push_back(act::RequestEviction{chain, victim});
      }
    }
    for (const auto& [chain, target] : state.forced_cutovers) {
      if (!led_here(state, chain, cfg.this_node)) continue;
      std::vector<std::uint64_t> exclude = sorted(holders_of(state, chain));
      // The target must not be among the excluded nodes even if it already holds the chain:
      // holders 2 and 5 with target 5 exclude only 2.
      std::erase(exclude, target);
      plan.push_back(act::RequestPlacement{chain, target, std::move(exclude)});
    }
    for (std::uint64_t chain : sorted_keys(desired.local_replica_intents)) {
      const auto* h = holders_of(state, chain);
      const bool holding = h && h->contains(cfg.this_node);
      const auto intent = desired.local_replica_intents.at(chain);
      if (intent != LocalReplicaIntent::Keep && holding) {
        plan.push_back(act::DropReplica{chain});
      } else if (intent == LocalReplicaIntent::Keep && !holding && h && !h->empty()) {
        // This node is not a holder here, so the lowest holder is always another node. With no
        // holder there is nothing to pull from.
        plan.push_back(act::PullReplica{chain, *h->begin()});
      }
    }
    // Moves one step per chain and tick towards the wanted count. With holders 3, 5, 7 and a count
    // of 1, this tick evicts 3, and the next eviction waits for a later tick.
    for (std::uint64_t chain : sorted_keys(desired.replica_counts)) {
      if (!led_here(state, chain, cfg.this_node)) continue;
      const std::uint32_t want = desired.replica_counts.at(chain);
      const auto* h = holders_of(state, chain);
      if (!h) {
        if (want > 0) plan.push_back(act::RequestPlacement{chain, std::nullopt, {}});
      } else if (h->size() < want) {
        plan.push_back(act::RequestPlacement{chain, std::nullopt, sorted(h)});
      } else if (h->size() > want && evicted.insert(chain).second) {
        plan.push_back(act::RequestEviction{chain, *h->begin()});
      }
    }
    for (std::uint64_t node : sorted_keys(state.peer_rtt)) {
      const Duration rtt = state.peer_rtt.at(node);
      // A node already on the avoid list is not marked again, so its entry keeps its first expiry.
      if (rtt.nanos_total() <= cfg.rtt_degradation_threshold.nanos_total() || state.avoid_list.contains(node)) continue;
      plan.push_back(act::MarkAvoid{node, "rtt-degradation: " + std::to_string(rtt.millis()) + " ms", cfg.rtt_avoid_ttl});
    }
    plan_maintenance(state, cfg, now, plan);
    if (scorer) plan_rebalance(state, cfg, scheduler, *scorer, evicted, now, plan);
  }

  // The stamps carry over to later ticks: evicted_at starts the rebalancing cooldown for forced
  // and count evictions too, and the other two keep the same action from being repeated.
  for (const ZiveVoAction& a : plan) {
    if (const auto* e = std::get_if<act::RequestEviction>(&a)) {
      state.evicted_at[e->chain] = now;
    } else if (const auto* m = std::get_if<act::MarkAvoid>(&a)) {
      state.avoid_list[m->node] = AvoidEntry{m->reason, add_saturating(now, m->ttl)};
    } else if (const auto* b = std::get_if<act::ApplyBackoff>(&a)) {
      state.backoff_applied[b->daemon] = b->until;
    }
  }
  // Forced requests last for one call, whether or not they led to an action.
  state.forced_evictions.clear();
  state.forced_cutovers.clear();
  return plan;
}

}  // namespace vyx::supervisor
