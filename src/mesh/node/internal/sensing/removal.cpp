// Keeping sensing state honest when something goes away: a failed neighbour's branches, a
// provider that became unreachable, and the forwarding state of rows that died.
#include <set>

#include "mesh/node/internal/sensing/node_sensing.h"

namespace vyx::mesh::node::sensing {

namespace {

// Every state other than kHealthy counts as failing, so a node the detector merely doubts is
// treated like one it has given up on.
bool failing(transport::NodeHealth h) { return h != transport::NodeHealth::kHealthy; }

std::optional<transport::SocketAddress> peer_address(const SensingCtx& ctx, std::uint64_t node) {
  return ctx.peers.address_of(node);
}

// Breaks the provider both in this node's own cells and in the relay of a leader role, if one is
// installed. The first call has released its observations and table mutexes by the time the leader
// mutex is taken, which keeps the leader mutex from being held with either of them.
void disrupt_everywhere(const SensingCtx& ctx, std::uint64_t provider, ContinuityCause cause) {
  disrupt_sensing_provider(ctx, provider, cause);
  std::lock_guard lock(ctx.leader->mutex);
  if (SensingLeader* l = ctx.leader->leader ? ctx.leader->leader->state() : nullptr) {
    l->relay().disrupt_provider(provider, cause);
  }
}

}  // namespace

// A session counts as live when the peer table maps the node to an address and that address maps
// back to the same node. If the address now belongs to another node, the answer is false. With
// consult_detector set, the failure detector can veto the session, but a node it has no state for
// still passes.
bool sensing_live_direct_session(const SensingCtx& ctx, bool consult_detector, std::uint64_t node) {
  const auto address = peer_address(ctx, node);
  if (!address) return false;
  const bool mapped = ctx.peers.addr_to_node()->read(*address, [&](const std::uint64_t* id) { return id && *id == node; });
  if (!mapped) return false;
  if (!consult_detector || !ctx.failure_detector) return true;
  const auto state = ctx.failure_detector->node_state(node);
  return !state || !failing(state->state);
}

// Works in two passes because the observations and table mutexes must not be held together: the
// cells are broken first and their keys collected, then the matching table rows are marked. A row
// that disappeared between the passes is skipped.
void disrupt_sensing_provider(const SensingCtx& ctx, std::uint64_t provider, ContinuityCause cause) {
  std::vector<ProviderInterestKey> broken;
  bool changed = false;
  {
    std::lock_guard lock(ctx.observations->mutex);
    auto& o = ctx.observations->observations;
    for (auto& [key, cell] : o.cells) {
      // A cell that is already Broken keeps its first cause and is not collected again for the
      // table pass.
      if (key.provider != provider || cell.state == Continuity::Broken) continue;
      cell.state = Continuity::Broken;
      cell.cause = cause;
      // The verdict changes only where a beat was seen; a cell that never had one becomes Broken
      // without gaining a verdict.
      if (cell.last_beat_at) cell.last_verdict = Continuity::Broken;
      broken.push_back(key);
    }
    for (auto& [key, cell] : o.consumer_cells) {
      if (key.provider != provider) continue;
      if (cell.last_beat_at) {
        // This must be evaluated before the state is overwritten below, since it compares the
        // continuity the consumer saw until now.
        changed = changed ||
                  (cell.state == Continuity::Continuous && cell.last_status != ReadinessState::Unavailable) ||
                  (cell.state == Continuity::Unconfirmed && cell.last_status != ReadinessState::Ready);
        cell.last_verdict = Continuity::Broken;
      }
      cell.state = Continuity::Broken;
      cell.cause = cause;
    }
  }
  if (!broken.empty()) {
    std::lock_guard lock(ctx.table->mutex);
    for (const auto& key : broken) {
      if (InterestEntry* row = ctx.table->table.row(key)) row->continuity = Continuity::Broken;
    }
  }
  if (changed) ctx.bump_watch();
}

// An empty note means the node has no emitter, which is different from a tick of 0.
EmitterNote emitter_note(const SensingCtx& ctx) {
  const auto tick = ctx.emitter->tick();
  if (!tick) return {};
  return {true, *tick};
}

// The forward lock is held from the refusal until the local consumer cell is reconciled, so no
// other forwarding decision made under that lock can fall in between. The table mutex is dropped
// before the reconciliation, which is handed both the table and the observations.
std::pair<std::vector<DownstreamId>, RowAction> record_sensing_refusal(const SensingCtx& ctx,
                                                                       const ProviderInterestKey& key,
                                                                       WireDuration floor, MonoTime now) {
  std::lock_guard forward(*ctx.forward_lock);
  std::pair<std::vector<DownstreamId>, RowAction> out;
  {
    std::lock_guard lock(ctx.table->mutex);
    out = ctx.table->table.on_refusal(key, floor, now);
  }
  reconcile_local_consumer_cell(*ctx.table, *ctx.observations, *ctx.consumer_watch, key, now);
  return out;
}

// Checks again that the row has no downstream left at `now` before dropping the branch's
// observations, because a new one may have registered since the release was decided. The forward
// lock spans the check and the reclaim, as the table mutex is given up between them.
void reclaim_dead_sensing_branch(const SensingCtx& ctx, const ProviderInterestKey& key, MonoTime now) {
  std::lock_guard forward(*ctx.forward_lock);
  {
    std::lock_guard lock(ctx.table->mutex);
    if (!ctx.table->table.downstreams(key, now).empty()) return;
  }
  std::lock_guard lock(ctx.observations->mutex);
  ctx.observations->observations.reclaim_branch(key);
}

void apply_sensing_removal_action(const SensingCtx& ctx, const EmitterNote& note, const ProviderInterestKey& key,
                                  const RowAction& action, MonoTime now) {
  switch (action.kind) {
    case RowAction::Kind::Unchanged: return;
    case RowAction::Kind::Update: {
      std::lock_guard lock(ctx.observations->mutex);
      ctx.observations->observations.update_upstream_interval(key, action.interval);
      return;
    }
    case RowAction::Kind::Release: break;
  }
  reclaim_dead_sensing_branch(ctx, key, now);
  // For a provider that is this node there is no upstream to tell; its own stream is retired
  // instead, bounded by the cutoff in the note.
  if (key.provider == ctx.node_id) {
    if (!note.present) return;
    ctx.emitter->retire_if_stale(key.interest, note.cutoff);
    return;
  }
  send_sensing_deregister_upstream(ctx, key);
}

void remove_sensing_downstream(const SensingCtx& ctx, std::uint64_t neighbour, MonoTime now) {
  // The tick is read before the table changes, so the cutoff predates the removal. Reading it
  // later would let the cutoff cover streams registered in the meantime.
  const EmitterNote note = emitter_note(ctx);
  RowActions actions;
  {
    std::lock_guard lock(ctx.table->mutex);
    actions = ctx.table->table.remove_downstream(neighbour, now);
  }
  for (const auto& [key, action] : actions) apply_sensing_removal_action(ctx, note, key, action, now);
}

// Gathers providers from the cells and the leader's relay, each under its own lock, then judges
// them with no lock held; the set keeps a provider found in several places from being judged
// twice. The failed node's own downstream and leader registrations are removed last.
void sensing_peer_failed(const SensingCtx& ctx, std::uint64_t failed, MonoTime now) {
  std::set<std::uint64_t> candidates;
  {
    std::lock_guard lock(ctx.observations->mutex);
    for (const auto& [key, cell] : ctx.observations->observations.cells) candidates.insert(key.provider);
    for (const auto& [key, cell] : ctx.observations->observations.consumer_cells) candidates.insert(key.provider);
  }
  {
    std::lock_guard lock(ctx.leader->mutex);
    if (SensingLeader* l = ctx.leader->leader ? ctx.leader->leader->state() : nullptr) {
      for (const std::uint64_t p : l->relay().branch_providers()) candidates.insert(p);
    }
  }
  const auto failed_address = peer_address(ctx, failed);
  for (const std::uint64_t p : candidates) {
    const auto route = ctx.routing_table ? ctx.routing_table->lookup(p) : std::nullopt;
    // A provider is lost if it is the failed node, if it has neither route nor direct session, or
    // if its route leads to the failed node's address. With node 3 failed, provider 7 routed
    // through node 3's address is lost, while provider 9 routed through another address is kept.
    const bool lost = p == failed || (!route && !sensing_live_direct_session(ctx, false, p)) ||
                      (route && failed_address && *route == *failed_address);
    if (lost) disrupt_everywhere(ctx, p, ContinuityCause::None);
  }
  remove_sensing_downstream(ctx, failed, now);
  remove_sensing_leader_consumer(ctx, failed, now);
  ctx.bump_watch();
}

void sensing_route_withdrawn(const SensingCtx& ctx, std::uint64_t destination, bool dropped, bool route_left,
                             bool next_hop_changed) {
  bool disrupt = false;
  if (dropped && !route_left) {
    disrupt = true;
  } else if (dropped && next_hop_changed) {
    disrupt = true;
  } else {
    // Reached when no route was dropped, or when one was dropped but another remains with the same
    // next hop. The provider then survives on either a current route or a direct session that the
    // failure detector does not contradict.
    const bool routed = ctx.routing_table && ctx.routing_table->lookup(destination);
    disrupt = !routed && !sensing_live_direct_session(ctx, true, destination);
  }
  if (disrupt) disrupt_everywhere(ctx, destination, ContinuityCause::None);
}

}  // namespace vyx::mesh::node::sensing
