// Forwarding admitted beats along the node's branches, carrying out the leader relay's
// deliveries, and the heartbeat's sensing upkeep. A branch is served at most once per its
// interval unless the status changes; the newest beat held back is sent by the next upkeep.
#include <algorithm>
#include <set>

#include "mesh/node/internal/sensing/node_sensing.h"

namespace vyx::mesh::node::sensing {

namespace {

// A slot that has served nothing has an empty last_status, which differs from every status, so its
// first beat goes out whatever next_allowed says.
bool serves_now(const DeliverySlot& slot, ReadinessState status, MonoTime now) {
  return slot.last_status != status || now >= slot.next_allowed;
}

// The interval runs from the moment of serving, so a beat sent early because of a status change
// also pushes the next allowed time back. Pending is cleared because the branch now has this beat.
void mark_served(DeliverySlot& slot, const UnsignedAttestation& b, const WireDuration& interval, MonoTime now) {
  slot.last_status = b.status;
  slot.last_forwarded = std::pair{b.incarnation, b.seq};
  slot.next_allowed = saturating_add(now, interval);
  slot.pending = false;
}

// Whether the beat (incarnation, seq) is newer than the slot last forwarded.
bool newer_than_forwarded(const DeliverySlot& slot, std::uint64_t incarnation, std::uint64_t seq) {
  // Pairs compare incarnation first, so after (5, 900) the beat (6, 0) is newer although its seq
  // is lower.
  return !slot.last_forwarded || std::pair{incarnation, seq} > *slot.last_forwarded;
}

std::uint64_t attestation_stream(bool continuous) { return continuous ? kAttestationStream : kResentAttestationStream; }

// The leader relay's answer to one attestation, carried out once the leader mutex is released.
void feed_leader(const SensingCtx& ctx, const ProviderInterestKey& key, const ReadinessAttestation& a, bool continuous,
                 MonoTime now) {
  // An attestation whose capability or interest differs from the key yields no record and never
  // reaches the relay.
  auto record = semantic_attestation(key, a);
  if (!record) return;
  std::vector<Delivery> deliveries;
  {
    // Only the relay's decision is made under the leader mutex. The deliveries are carried out
    // after its release, because dispatching takes the observations mutex and sends frames.
    std::lock_guard lock(ctx.leader->mutex);
    if (SensingLeader* l = ctx.leader->leader ? ctx.leader->leader->state() : nullptr) {
      deliveries = l->relay().on_attestation(now, *record, continuous);
    }
  }
  if (!deliveries.empty()) dispatch_sensing_leader_deliveries(ctx, deliveries, now);
}

void send_attestation(const SensingCtx& ctx, std::uint64_t peer, const ReadinessAttestation& a, bool continuous) {
  // An attestation that encodes above the frame limit is dropped here without a report.
  if (auto bytes = encode_capped(a)) {
    spawn_sensing_frame_send(ctx, peer, attestation_stream(continuous), kAttestationSubprotocol, *bytes);
  }
}

// Step 1 of the upkeep: the leader relay's rows, cells and held-back deliveries.
void leader_upkeep(const SensingCtx& ctx, MonoTime now) {
  std::vector<Delivery> deliveries;
  {
    std::lock_guard lock(ctx.leader->mutex);
    SensingLeader* l = ctx.leader->leader ? ctx.leader->leader->state() : nullptr;
    if (!l) return;
    SensingRelay& relay = l->relay();
    // Rows expire before dead slots are collected and before the relay picks its deliveries, so a
    // branch whose lease has just run out is not served again.
    l->apply_row_actions(relay.table().expire(now), now);
    relay.gc_dead_slots(now);
    deliveries = relay.upkeep(std::chrono::steady_clock::now());
  }
  if (!deliveries.empty()) dispatch_sensing_leader_deliveries(ctx, deliveries, std::chrono::steady_clock::now());
}

// Step 2: the node's own rows.
void table_upkeep(const SensingCtx& ctx, MonoTime now) {
  // Held for the whole step. schedule_sensing_forwards holds the same lock while it reads the
  // branches and marks their slots, so it cannot run between a row's expiry here and the cleanup
  // of that key's observations.
  std::lock_guard forward(*ctx.forward_lock);
  // Taken before the rows expire, so that an interest registered with the emitter after this point
  // is newer than the cutoff and keeps its stream.
  const EmitterNote note = emitter_note(ctx);
  RowActions actions;
  {
    std::lock_guard lock(ctx.table->mutex);
    actions = ctx.table->table.expire(now);
  }
  // The table mutex is already released: the actions are a private list, and the observations
  // mutex is taken anew for each one, so the two are never nested here.
  for (const auto& [key, action] : actions) {
    {
      std::lock_guard lock(ctx.observations->mutex);
      auto& o = ctx.observations->observations;
      if (action.kind == RowAction::Kind::Release) {
        o.held.erase(key);
        o.reclaim_status(key);
      } else if (action.kind == RowAction::Kind::Update) {
        o.update_upstream_interval(key, action.interval);
      }
    }
    if (action.kind != RowAction::Kind::Release) continue;
    // A released key of another provider is deregistered upstream. For a key this node provides
    // itself there is no upstream, so its own emitter stream is retired instead, if there is an
    // emitter.
    if (key.provider != ctx.node_id) {
      send_sensing_deregister_upstream(ctx, key);
    } else if (note.present) {
      ctx.emitter->retire_if_stale(key.interest, note.cutoff);
    }
  }
}

// Step 3: refusals held at least the longest interval, whose key has no row any more.
void held_upkeep(const SensingCtx& ctx) {
  const MonoTime now = std::chrono::steady_clock::now();
  std::vector<ProviderInterestKey> old;
  {
    std::lock_guard lock(ctx.observations->mutex);
    for (const auto& [key, held] : ctx.observations->observations.held) {
      if (now >= saturating_add(held.second, ctx.max_interval)) old.push_back(key);
    }
  }
  if (old.empty()) return;
  {
    std::lock_guard lock(ctx.table->mutex);
    // A key that has a row is still in use, so it leaves the list and its refusal stays held.
    std::erase_if(old, [&](const auto& k) { return ctx.table->table.row(k) != nullptr; });
  }
  std::lock_guard lock(ctx.observations->mutex);
  auto& o = ctx.observations->observations;
  for (const auto& key : old) o.held.erase(key);
  // A second pass, because origins are kept per provider and not per key. If two old keys name one
  // provider, both must be gone from held before the check, or the first would still see the
  // second and keep the origin.
  for (const auto& key : old) {
    const auto names = [&](const auto& map) {
      return std::ranges::any_of(map, [&](const auto& kv) { return kv.first.provider == key.provider; });
    };
    if (!names(o.latest) && !names(o.held)) o.origins.erase(key.provider);
  }
}

// Step 4: silent cells break, and every cell's verdict reaches its row.
void cell_upkeep(const SensingCtx& ctx) {
  const MonoTime now = std::chrono::steady_clock::now();
  std::vector<std::pair<ProviderInterestKey, Continuity>> verdicts;
  {
    std::lock_guard lock(ctx.observations->mutex);
    for (auto& [key, cell] : ctx.observations->observations.cells) {
      // A cell exactly at its deadline counts as silent. One already broken is left alone, but its
      // verdict is still listed below, so the row is brought into line on each upkeep.
      if (cell.state != Continuity::Broken && cell.deadline <= now) {
        cell.state = Continuity::Broken;
        // A cell that never received a beat becomes broken without a verdict being recorded for
        // it.
        if (cell.last_beat_at) cell.last_verdict = Continuity::Broken;
      }
      verdicts.emplace_back(key, cell.state);
    }
  }
  std::lock_guard lock(ctx.table->mutex);
  for (const auto& [key, verdict] : verdicts) {
    // The row is looked up again because it may have gone since the observations mutex was
    // released; then the verdict is dropped.
    if (InterestEntry* row = ctx.table->table.row(key)) row->continuity = verdict;
  }
}

// Step 5: slots of dead branches go; pending slots of live ones are served.
void slot_upkeep(const SensingCtx& ctx) {
  const MonoTime now = std::chrono::steady_clock::now();
  // The step needs both slots and rows but never holds both mutexes: slot keys are copied out
  // first, then their rows are looked up, then the slots are walked again with those copies.
  std::map<std::pair<ProviderInterestKey, DownstreamId>, std::optional<DownstreamEntry>> entries;
  std::map<ProviderInterestKey, std::optional<WireDuration>> local_intervals;
  {
    std::lock_guard lock(ctx.observations->mutex);
    for (const auto& [k, slot] : ctx.observations->observations.slots) entries.emplace(k, std::nullopt);
  }
  {
    std::lock_guard lock(ctx.table->mutex);
    for (auto& [k, entry] : entries) {
      entry = ctx.table->table.downstream_entry(k.first, k.second);
      if (k.second.is_local()) local_intervals[k.first] = ctx.table->table.local_consumer_interval(k.first, now);
    }
  }
  struct Owed {
    ProviderInterestKey key;
    DownstreamId branch;
    ReadinessAttestation attestation;
    bool continuous = false;
  };
  std::vector<Owed> owed;
  bool changed = false;
  {
    std::lock_guard lock(ctx.observations->mutex);
    auto& o = ctx.observations->observations;
    std::set<ProviderInterestKey> fed;
    for (auto it = o.slots.begin(); it != o.slots.end();) {
      const auto& [key, branch] = it->first;
      auto found = entries.find(it->first);
      const std::optional<DownstreamEntry>* entry = found == entries.end() ? nullptr : &found->second;
      if (!entry || !*entry || (*entry)->expires_at <= now) {
        it = o.slots.erase(it);
        continue;
      }
      DeliverySlot& slot = it->second;
      auto latest = o.latest.find(key);
      // Three conditions must hold: a beat was held back, the latest attestation is newer than
      // what this branch last got, and its interval has passed. Failing one leaves the slot as it
      // is for a later upkeep.
      if (slot.pending && latest != o.latest.end() &&
          newer_than_forwarded(slot, latest->second.body.incarnation, latest->second.body.seq) &&
          now >= slot.next_allowed) {
        mark_served(slot, latest->second.body, (*entry)->interval, now);
        auto cell = o.cells.find(key);
        const bool continuous = cell != o.cells.end() && cell->second.state == Continuity::Continuous;
        if (branch.is_local()) {
          const auto interval = local_intervals[key];
          // Local branches of one key share a consumer cell. With two of them due, both slots are
          // marked served, but only the first insert into fed succeeds, so the cell sees the beat
          // once.
          if (interval && fed.insert(key).second) {
            // The call stands left of the || on purpose: the other way round, an earlier change
            // would short-circuit it and the cell would miss its beat.
            changed = o.feed_consumer_cell(key, latest->second, continuous, *interval, ctx.miss_factor, now) || changed;
          }
        } else {
          owed.push_back({key, branch, latest->second, continuous});
        }
      }
      ++it;
    }
  }
  if (changed) ctx.bump_watch();
  // Sending waits until the observations mutex is free, since feed_leader can lead back to it
  // through the leader's deliveries.
  for (const auto& d : owed) {
    if (std::holds_alternative<DownstreamId::Leader>(d.branch.v)) {
      feed_leader(ctx, d.key, d.attestation, d.continuous, now);
    } else if (const auto* p = std::get_if<DownstreamId::Peer>(&d.branch.v)) {
      send_attestation(ctx, p->node, d.attestation, d.continuous);
    }
  }
}

// Step 6: observed keys without a live branch are forgotten; local consumer cells follow the
// local branches.
void consumer_upkeep(const SensingCtx& ctx) {
  const MonoTime now = std::chrono::steady_clock::now();
  std::set<ProviderInterestKey> keys;
  {
    std::lock_guard lock(ctx.observations->mutex);
    const auto& o = ctx.observations->observations;
    for (const auto& [k, v] : o.cells) keys.insert(k);
    for (const auto& [k, v] : o.consumer_cells) keys.insert(k);
    for (const auto& [k, v] : o.latest) keys.insert(k);
  }
  struct Rows {
    bool live = false;
    std::optional<WireDuration> local;
  };
  std::map<ProviderInterestKey, Rows> rows;
  {
    std::lock_guard lock(ctx.table->mutex);
    for (const auto& k : keys) {
      // A key is live while it has a branch of some kind, but has a local interval only while a
      // local branch remains. The two are kept apart because they lead to different cleanup.
      rows[k] = {!ctx.table->table.downstreams(k, now).empty(), ctx.table->table.local_consumer_interval(k, now)};
    }
  }
  std::lock_guard lock(ctx.observations->mutex);
  auto& o = ctx.observations->observations;
  for (const auto& [k, r] : rows) {
    if (!r.live) {
      o.held.erase(k);
      o.reclaim_status(k);
    } else if (r.local) {
      if (auto it = o.consumer_cells.find(k); it != o.consumer_cells.end()) it->second.update_interval(*r.local);
    } else {
      // Other branches still use the key, so only the local consumer's cell goes; the latest
      // attestation and the slots stay.
      o.consumer_cells.erase(k);
    }
  }
}

}  // namespace

// Snapshots the key's branches with their intervals, decides for each whether to serve or hold
// back, and sends after the locks are gone. The forward lock spans snapshot and decision, with the
// table and observations mutexes taken one after the other inside it.
void schedule_sensing_forwards(const SensingCtx& ctx, const ProviderInterestKey& key,
                               const ReadinessAttestation& attestation, ByteView encoded, bool continuous, MonoTime now) {
  std::vector<std::uint64_t> peers;
  bool leader = false;
  bool changed = false;
  {
    std::lock_guard forward(*ctx.forward_lock);
    std::vector<std::pair<DownstreamId, WireDuration>> branches;
    {
      std::lock_guard lock(ctx.table->mutex);
      for (const auto& id : ctx.table->table.downstreams(key, now)) {
        if (auto entry = ctx.table->table.downstream_entry(key, id)) branches.emplace_back(id, entry->interval);
      }
    }
    std::optional<WireDuration> local;
    for (const auto& [id, interval] : branches) {
      // The shared consumer cell is judged by the shortest local interval, so with local branches
      // of 2 s and 5 s it uses 2 s, whichever of them is served first.
      if (id.is_local() && (!local || interval < *local)) local = interval;
    }
    bool local_fed = false;
    std::lock_guard lock(ctx.observations->mutex);
    auto& o = ctx.observations->observations;
    for (const auto& [id, interval] : branches) {
      DeliverySlot& slot = o.slots.try_emplace({key, id}, DeliverySlot{std::nullopt, now, false, std::nullopt}).first->second;
      if (!serves_now(slot, attestation.body.status, now)) {
        // Only the flag is set and the beat is not stored. The upkeep later sends whatever
        // attestation is then the latest, so several held-back beats collapse into the newest.
        slot.pending = true;
        continue;
      }
      mark_served(slot, attestation.body, interval, now);
      if (id.is_local()) {
        if (!local_fed) {
          local_fed = true;
          changed = o.feed_consumer_cell(key, attestation, continuous, *local, ctx.miss_factor, now);
        }
      } else if (std::holds_alternative<DownstreamId::Leader>(id.v)) {
        leader = true;
      } else {
        peers.push_back(std::get<DownstreamId::Peer>(id.v).node);
      }
    }
  }
  if (changed) ctx.bump_watch();
  // Runs outside the scope above because the leader's deliveries take the observations mutex
  // again.
  if (leader) feed_leader(ctx, key, attestation, continuous, now);
  if (peers.empty()) return;
  ctx.counters->forwarded_attestation.fetch_add(peers.size());
  for (const std::uint64_t p : peers) {
    spawn_sensing_frame_send(ctx, p, attestation_stream(continuous), kAttestationSubprotocol, encoded);
  }
}

void dispatch_sensing_leader_deliveries(const SensingCtx& ctx, const std::vector<Delivery>& deliveries, MonoTime now) {
  bool changed = false;
  for (const Delivery& d : deliveries) {
    // The relay's record carries no signature, so the key is rebuilt from it to find the stored
    // signed attestation, which is what goes out.
    const ProviderInterestKey key{d.record.capability, d.record.interest_digest, d.record.origin};
    std::optional<ReadinessAttestation> stored;
    {
      std::lock_guard lock(ctx.observations->mutex);
      const auto& latest = ctx.observations->observations.latest;
      auto it = latest.find(key);
      // A record superseded or dropped meanwhile is not sent with a newer attestation.
      if (it == latest.end() || it->second.body.incarnation != d.record.incarnation ||
          it->second.body.seq != d.record.seq) {
        continue;
      }
      stored = it->second;
    }
    if (d.downstream.is_local()) {
      std::lock_guard lock(ctx.observations->mutex);
      // Called before the || so that the cell is fed even when an earlier delivery already set
      // changed.
      changed = ctx.observations->observations.feed_consumer_cell(key, *stored, d.continuous, stored->body.interval,
                                                                  ctx.miss_factor, now) ||
                changed;
    } else if (const auto* p = std::get_if<DownstreamId::Peer>(&d.downstream.v)) {
      send_attestation(ctx, p->node, *stored, d.continuous);
    }
  }
  if (changed) ctx.bump_watch();
}

// The order matters: table_upkeep drops expired rows before the later steps read them, and
// cell_upkeep breaks silent cells before slot_upkeep reads their state to choose the stream for a
// held-back beat. The steps after table_upkeep read the clock afresh, as time has passed.
void sensing_upkeep(const SensingCtx& ctx, MonoTime now) {
  if (!ctx.enabled) return;
  leader_upkeep(ctx, now);
  table_upkeep(ctx, now);
  held_upkeep(ctx);
  cell_upkeep(ctx);
  slot_upkeep(ctx);
  consumer_upkeep(ctx);
}

}  // namespace vyx::mesh::node::sensing
