// The rendezvous leader at the node: consumer registrations, the candidate snapshot it
// resolves them from, its fold reconciliation, provider refusals at the leader and departed
// consumers. Every operation returns at once while the leader slot is empty. The leader mutex
// is released before the table, observations or emitter mutexes are taken; the capability
// fold's read lock only while the snapshot is built, before the leader mutex.
#include <set>

#include "core/clock.h"
#include "mesh/node/internal/sensing/node_sensing.h"
#include "mesh/node/internal/sensing/org_gate.h"

namespace vyx::mesh::node::sensing {

namespace {

using namespace std::chrono_literals;

// The leader's state while `lock` holds the slot; nothing when the slot is empty.
SensingLeader* leader_of(const SensingCtx& ctx) {
  // The slot's mutex must be held for the call and for as long as the pointer is used, since the
  // slot may be emptied or replaced once it is released.
  return ctx.leader->leader ? ctx.leader->leader->state() : nullptr;
}


struct LeaderBranch {
  bool registered = false;
  std::optional<WireDuration> aggregate;  // the row's, once registered
};

// The leader's own branch on the node's row for `key`.
LeaderBranch register_leader_branch(const SensingCtx& ctx, const ProviderInterestKey& key, WireDuration interval,
                                    WireDuration lease, MonoTime now) {
  // Registration and aggregate are read under one lock, so the interval returned belongs to the
  // row just changed. A refused registration gives registered = false and no aggregate.
  std::lock_guard lock(ctx.table->mutex);
  const auto outcome =
      ctx.table->table.register_branch(key, DownstreamId::leader(), interval, lease, ctx.owner_root, now);
  if (outcome.kind != RegisterResult::Kind::Registered) return {};
  return {true, ctx.table->table.aggregate(key, now)};
}

void set_upstream(const SensingCtx& ctx, const ProviderInterestKey& key, std::optional<WireDuration> interval) {
  std::lock_guard lock(ctx.observations->mutex);
  ctx.observations->observations.update_upstream_interval(key, interval);
}

// A provider registration toward the key's provider from the leader's seed (a Fleet one
// only).
void send_upstream(const SensingCtx& ctx, const ProviderInterestKey& key, const LeaderSeed& seed,
                   WireDuration interval, WireDuration lease) {
  // The plan points into `seed`, which must therefore outlive it. When no frame results or it does
  // not encode, nothing is sent and the caller is not told.
  const ContinuationPlan plan{key.provider, interval, lease, &seed.spec, seed.scope.kind == LeaderScope::Kind::Org, {}};
  const auto frame = plan_provider_continuation(plan, nullptr, identity::EntityId(ctx.entity_id), 0);
  if (!frame) return;
  if (auto bytes = encode_interest_frame(*frame)) {
    spawn_sensing_frame_send(ctx, key.provider, kInterestStream, kInterestSubprotocol, *bytes);
  }
}

void withdraw_leader_branch(const SensingCtx& ctx, const ProviderInterestKey& key, MonoTime now) {
  // The row actions are collected under the table lock and applied only after it is released.
  const EmitterNote note = emitter_note(ctx);
  RowActions actions;
  {
    std::lock_guard lock(ctx.table->mutex);
    actions = ctx.table->table.deregister(key.interest, key.provider, DownstreamId::leader(), now);
  }
  for (const auto& [k, a] : actions) apply_sensing_removal_action(ctx, note, k, a, now);
}

}  // namespace

// Builds the candidates in two passes: the fold's entries are first grouped by publisher under its
// read lock, then each declaring node is judged on identity, reachability and distance after that
// lock is released. The ordered map yields nodes by ascending id, so candidates at equal distance
// are tried lowest id first.
std::vector<CandidateProvider> sensing_candidate_snapshot(const SensingCtx& ctx, const CapabilityId& capability) {
  struct Declared {
    std::uint64_t generation = 0;
    bool declares = false;
    std::set<std::string> tags;
  };
  std::map<std::uint64_t, Declared> nodes;
  if (ctx.capability_fold) {
    ctx.capability_fold->read([&](const auto& state) {
      for (const auto& [key, entry] : state.entries) {
        Declared& d = nodes[entry.publisher];
        // Tags are gathered from all of a publisher's entries, but the generation only from those
        // that declare the capability. A node with a declaring entry at generation 3 and another
        // entry at generation 9 gets the tags of both and generation 3.
        d.tags.insert(entry.payload.tags.begin(), entry.payload.tags.end());
        if (declares_capability(entry.payload.tags, capability.name)) {
          d.declares = true;
          d.generation = std::max(d.generation, entry.generation);
        }
      }
    });
  }
  const std::string& name = capability.name;
  // A private local service is hidden only as a candidate on this node; other nodes declaring the
  // same name stay. For "vrpc:echo" the lookup is for "echo", the part after the five-character
  // prefix.
  const bool private_self = name.size() > 4 && name.starts_with("vrpc:") && ctx.local_services &&
                            ctx.local_services->is_private(name.substr(5));
  std::vector<CandidateProvider> out;
  for (const auto& [node, d] : nodes) {
    if (!d.declares || (private_self && node == ctx.node_id)) continue;
    std::optional<std::array<std::uint8_t, 32>> identity;
    if (node == ctx.node_id) {
      identity = ctx.entity_id;
    } else {
      identity = ctx.peers.peer_entity_ids()->read(
          node, [](const identity::EntityId* e) -> std::optional<std::array<std::uint8_t, 32>> {
            if (!e) return std::nullopt;
            return e->bytes();
          });
    }
    CandidateProvider c;
    c.node = node;
    c.generation = d.generation;
    // A node whose identity is unknown cannot qualify and carries no tag assertions, since a tag
    // is asserted in the name of an identity. It still enters the snapshot, unqualified.
    c.qualified = identity && *identity == ctx.owner_root;
    c.reachable = node == ctx.node_id || ctx.peers.connected(node) ||
                  (ctx.routing_table && ctx.routing_table->lookup(node).has_value());
    // Without a proximity graph each node is put at 1 s, the same estimate as a node without a
    // path, so distance does not separate them.
    c.route_estimate = ctx.proximity_graph ? proximity_route_estimate(*ctx.proximity_graph, node) : 1s;
    if (identity) {
      for (const auto& tag : d.tags) c.tags.push_back(tag_assertion(tag, *identity));
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Registers a remote consumer in three stages: resolve and join it under the leader mutex,
// dispatch the resulting deliveries, then carry each registered provider's aggregate into the
// node's own table and on toward the provider. The frame must hold a ConsumerRegistration, or
// std::get throws.
void handle_leader_consumer_registration(const SensingCtx& ctx, const SensingInterestFrame& frame,
                                         std::uint64_t sender, const std::array<std::uint8_t, 32>& sender_entity,
                                         MonoTime now) {
  const auto& reg = std::get<ConsumerRegistration>(frame.v);
  // The owner root is the effective audience only when it was set explicitly and the frame claims
  // it. In the other cases the sender's own entity is used, and register_from_frame checks the
  // claimed audience against it.
  const auto effective = ctx.owner_root_explicit && reg.audience == ctx.owner_root ? ctx.owner_root : sender_entity;
  {
    // An early look that spares building a snapshot when there is no leader. The lock is released
    // for the snapshot, so the slot must be checked again below.
    std::lock_guard lock(ctx.leader->mutex);
    if (!leader_of(ctx)) return;
  }
  const auto candidates = sensing_candidate_snapshot(ctx, reg.capability);
  std::vector<Delivery> deliveries;
  std::vector<std::pair<std::uint64_t, WireDuration>> upstream;
  std::optional<LeaderSeed> seed;
  CapabilityInterestKey key;
  {
    std::lock_guard lock(ctx.leader->mutex);
    SensingLeader* l = leader_of(ctx);
    if (!l) return;
    auto registration = l->register_from_frame(frame, sender, effective, ctx.owner_root, *ctx.counters, candidates, now);
    if (!registration) {
      if (registration.error().kind == LeaderRefusal::Kind::AllExceedsLimit) ctx.counters->leader_all_refused.fetch_add(1);
      return;
    }
    ctx.counters->leader.fetch_add(1);
    if (registration->created) {
      ctx.counters->leader_providers_assigned.fetch_add(registration->providers.size());
    } else {
      ctx.counters->leader_joined.fetch_add(1);
    }
    deliveries = std::move(registration->deliveries);
    key = registration->key;
    // The relay's aggregate is read while the leader mutex is still held. The rows may change
    // afterwards, so the rest of the function works on these copies of providers, intervals and
    // seed.
    for (const std::uint64_t p : registration->registered) {
      if (auto a = l->relay().table().aggregate({key.capability, key.interest, p}, now)) upstream.emplace_back(p, *a);
    }
    seed = l->interest_seed(key);
  }
  if (!deliveries.empty()) dispatch_sensing_leader_deliveries(ctx, deliveries, now);
  if (upstream.empty()) return;
  auto spec = frame.validated_spec(*ctx.counters);
  if (!spec) return;
  // The leader's own lease toward a provider is capped: with max_interval at 30 s, a consumer
  // asking for 45 s gives 30 s and one asking for 10 s gives 10 s.
  const WireDuration lease = std::min(ctx.max_interval, reg.lease);
  for (const auto& [p, interval] : upstream) {
    const ProviderInterestKey row{key.capability, key.interest, p};
    // The node's own table answers Registered with an aggregate, or the provider is skipped.
    std::optional<WireDuration> aggregate;
    {
      std::lock_guard lock(ctx.table->mutex);
      const auto outcome =
          ctx.table->table.register_branch(row, DownstreamId::leader(), interval, lease, ctx.owner_root, now);
      if (outcome.kind != RegisterResult::Kind::Registered) continue;
      aggregate = ctx.table->table.aggregate(row, now);
    }
    set_upstream(ctx, row, aggregate);
    // When this node is the provider, its origin is fed directly and no frame is sent. For a
    // remote provider the damper is asked last, only once an aggregate and a seed exist to send.
    if (p == ctx.node_id) {
      feed_sensing_origin(ctx, row, *spec, DownstreamId::leader(), now);
    } else if (aggregate && seed &&
               sensing_upstream_damper_admits(*ctx.damper, p, key.interest, damper_window(lease))) {
      send_upstream(ctx, row, *seed, *aggregate, lease);
    }
  }
}

// Re-resolves the interests of one capability and moves their consumers to the new providers. The
// interests and relay rows change under the leader mutex, while `released` and `added` record what
// the node's own table and the providers must learn after it is released. Returns whether an
// interest's providers or backups changed or an interest was removed.
bool reconcile_sensing_leader_fold_one(const SensingCtx& ctx, const CapabilityId& capability, MonoTime now) {
  const auto snapshot = sensing_candidate_snapshot(ctx, capability);
  bool changed = false;
  std::vector<ProviderInterestKey> released;
  std::vector<std::pair<ProviderInterestKey, InterestSpec>> added;
  {
    std::lock_guard lock(ctx.leader->mutex);
    SensingLeader* l = leader_of(ctx);
    if (!l) return false;
    // The keys are copied first because the loop below erases interests from the map it would
    // otherwise be iterating.
    std::vector<CapabilityInterestKey> keys;
    for (const auto& [k, v] : l->interests()) {
      if (v.spec.capability == capability) keys.push_back(k);
    }
    SensingRelay& relay = l->relay();
    InterestTable& table = relay.table();
    for (const auto& key : keys) {
      auto it = l->interests().find(key);
      if (it == l->interests().end()) continue;
      LeaderInterest& interest = it->second;
      const auto audience = interest.scope.audience();
      auto resolved = resolve_candidates(interest.spec.selector, interest.spec.result_mode, snapshot, audience, l->limits());
      // A refused resolution leaves the interest with the providers and backups it had.
      if (!resolved) continue;
      // A current provider stays if it is chosen or merely a backup, which avoids moving consumers
      // when distances shift. With providers {5}, chosen {7} and backups {5}, 5 is kept and 7 is
      // added if a consumer registers there, giving {5, 7}.
      std::set<std::uint64_t> wanted(resolved->chosen.begin(), resolved->chosen.end());
      wanted.insert(resolved->backups.begin(), resolved->backups.end());
      struct Consumer {
        WireDuration interval;
        WireDuration lease;
      };
      // Consumers must be collected before any row is dropped, because the rows are where they are
      // recorded. One found on several rows keeps its shortest interval and longest lease: 2 s/10
      // s and 5 s/30 s become 2 s/30 s.
      std::map<DownstreamId, Consumer> consumers;
      for (const std::uint64_t p : interest.providers) {
        const ProviderInterestKey row{key.capability, key.interest, p};
        for (const auto& d : table.downstreams(row, now)) {
          const auto entry = table.downstream_entry(row, d);
          if (!entry) continue;
          auto [c, fresh] = consumers.try_emplace(d, Consumer{entry->interval, entry->lease});
          if (!fresh) {
            c->second.interval = std::min(c->second.interval, entry->interval);
            c->second.lease = std::max(c->second.lease, entry->lease);
          }
        }
      }
      // Clears both the relay's table row and its state for the branch. The leader's branch in the
      // node's own table needs another mutex, so that withdrawal is left to `released`.
      const auto drop = [&](std::uint64_t p) {
        const ProviderInterestKey row{key.capability, key.interest, p};
        (void)table.remove_branch(row);
        relay.reclaim_branch(row);
        released.push_back(row);
      };
      std::vector<std::uint64_t> kept;
      for (const std::uint64_t p : interest.providers) {
        if (wanted.contains(p)) {
          kept.push_back(p);
        } else {
          drop(p);
        }
      }
      for (const std::uint64_t n : resolved->chosen) {
        if (std::ranges::find(kept, n) != kept.end()) continue;
        const ProviderInterestKey row{key.capability, key.interest, n};
        for (const auto& [d, c] : consumers) (void)relay.register_downstream(row, d, c.interval, c.lease, audience, now);
        const InterestEntry* entry = table.row(row);
        // A new provider counts only if at least one consumer's branch on its row expires after
        // `now`. An interest without consumers, or one whose registrations were all refused,
        // therefore gains no provider, and the row is cleared again.
        const bool live = entry && std::ranges::any_of(entry->downstreams, [&](const auto& kv) {
                            return kv.second.expires_at > now;
                          });
        if (live) {
          kept.push_back(n);
          added.emplace_back(row, interest.spec);
        } else {
          (void)table.remove_branch(row);
          relay.reclaim_branch(row);
        }
      }
      if (!kept.empty()) {
        // Dropping a row can leave a consumer with no entry on the remaining rows. Such a consumer
        // is offered to the kept providers in order and stops at the first that registers it.
        for (const auto& [d, c] : consumers) {
          const bool homed = std::ranges::any_of(kept, [&](std::uint64_t p) {
            return table.downstream_entry({key.capability, key.interest, p}, d).has_value();
          });
          if (homed) continue;
          for (const std::uint64_t p : kept) {
            const auto outcome =
                relay.register_downstream({key.capability, key.interest, p}, d, c.interval, c.lease, audience, now);
            if (outcome.first.kind == RegisterResult::Kind::Registered) break;
          }
        }
      }
      std::vector<std::uint64_t> backups;
      // A node already serving as provider is not listed as a backup as well.
      for (const std::uint64_t b : resolved->backups) {
        if (std::ranges::find(kept, b) == kept.end()) backups.push_back(b);
      }
      // The comparison respects order. Kept providers hold their old order with new ones appended,
      // so a changed distance alone does not count as a provider change, whereas backups trading
      // places does.
      if (kept != interest.providers || backups != interest.backups) changed = true;
      // Erasing ends the life of `interest`, which refers into the map, so the lists are stored
      // only in the other branch.
      if (kept.empty()) {
        l->interests().erase(it);
        changed = true;
      } else {
        interest.providers = std::move(kept);
        interest.backups = std::move(backups);
      }
    }
  }
  // The leader mutex is free from here on; withdrawals and registrations take the table and
  // observations mutexes.
  for (const auto& row : released) withdraw_leader_branch(ctx, row, now);
  for (const auto& [row, spec] : added) {
    std::optional<WireDuration> aggregate;
    std::optional<LeaderSeed> seed;
    {
      std::lock_guard lock(ctx.leader->mutex);
      // The leader state is read again because it was unlocked in between. A row that has since
      // gone has no aggregate, and the provider is then skipped.
      if (SensingLeader* l = leader_of(ctx)) {
        aggregate = l->relay().table().aggregate(row, now);
        seed = l->interest_seed({row.capability, row.interest});
      }
    }
    if (!aggregate) continue;
    {
      std::lock_guard lock(ctx.table->mutex);
      const auto outcome = ctx.table->table.register_branch(row, DownstreamId::leader(), *aggregate, ctx.max_interval,
                                                            ctx.owner_root, now);
      if (outcome.kind != RegisterResult::Kind::Registered) continue;
    }
    set_upstream(ctx, row, aggregate);
    if (row.provider == ctx.node_id) {
      feed_sensing_origin(ctx, row, spec, DownstreamId::leader(), now);
    } else if (seed) {
      send_upstream(ctx, row, *seed, *aggregate, ctx.max_interval);
    }
  }
  return changed;
}

// Applies a provider's refusal to the relay's row first, then passes it on to the consumers it
// removed. If the row lives on with a new interval, the leader's branch is registered again with
// that interval.
void apply_sensing_leader_refusal(const SensingCtx& ctx, const ProviderInterestKey& key, WireDuration floor,
                                  ByteView refusal, MonoTime now) {
  std::optional<InterestSpec> spec;
  std::optional<LeaderSeed> seed;
  std::vector<DownstreamId> removed;
  RowAction action;
  {
    std::lock_guard lock(ctx.leader->mutex);
    SensingLeader* l = leader_of(ctx);
    if (!l) return;
    const CapabilityInterestKey interest{key.capability, key.interest};
    // The spec is copied now because drop_if_unserved may remove the interest below. The seed is
    // taken after that step, so it is empty for an interest that was dropped.
    if (auto it = l->interests().find(interest); it != l->interests().end()) spec = it->second.spec;
    SensingRelay& relay = l->relay();
    std::tie(removed, action) = relay.table().on_refusal(key, floor, now);
    // A surviving row loses its dead slots before its aggregate is read, and the cell then takes
    // the interval the remaining consumers give. A released row loses its relay state, and the
    // interest goes with it once no provider serves it.
    if (action.kind != RowAction::Kind::Release) {
      relay.gc_dead_slots(now);
      if (auto a = relay.table().aggregate(key, now)) relay.update_cell_interval(key, *a);
    } else {
      relay.reclaim_branch(key);
      l->drop_if_unserved(interest, now);
    }
    seed = l->interest_seed(interest);
  }
  // The refusal's bytes are forwarded unchanged, after the leader mutex is released. Only peer
  // downstreams get a frame; other kinds are passed over.
  for (const auto& d : removed) {
    if (const auto* p = std::get_if<DownstreamId::Peer>(&d.v)) {
      spawn_sensing_frame_send(ctx, p->node, kAttestationStream, kAttestationSubprotocol, refusal);
    }
  }
  // Only an Update goes further, and only when the interest was found, since feeding the origin
  // needs its spec.
  if (action.kind != RowAction::Kind::Update || !spec) return;
  const LeaderBranch branch = register_leader_branch(ctx, key, action.interval, ctx.max_interval, now);
  if (!branch.registered) return;
  if (key.provider == ctx.node_id) {
    feed_sensing_origin(ctx, key, *spec, DownstreamId::leader(), now);
  } else if (branch.aggregate && seed) {
    send_upstream(ctx, key, *seed, *branch.aggregate, ctx.max_interval);
  }
}

// Takes a departed peer off the relay's rows and then brings the node's own table in line. The
// relay part runs under the leader mutex; the actions are kept so that the table part can follow
// without it.
void remove_sensing_leader_consumer(const SensingCtx& ctx, std::uint64_t peer, MonoTime now) {
  RowActions actions;
  {
    std::lock_guard lock(ctx.leader->mutex);
    SensingLeader* l = leader_of(ctx);
    if (!l) return;
    SensingRelay& relay = l->relay();
    actions = relay.table().remove_downstream(peer, now);
    // The interests and cells are settled from the actions before dead slots are collected, all
    // under one hold of the mutex, so others do not see the relay half updated.
    l->apply_row_actions(actions, now);
    relay.gc_dead_slots(now);
  }
  for (const auto& [key, action] : actions) {
    // An Update registers the leader's branch again at the row's new interval and notes the
    // resulting aggregate as the upstream interval. A Release withdraws that branch.
    if (action.kind == RowAction::Kind::Update) {
      const LeaderBranch branch = register_leader_branch(ctx, key, action.interval, ctx.max_interval, now);
      if (branch.registered && branch.aggregate) set_upstream(ctx, key, branch.aggregate);
    } else if (action.kind == RowAction::Kind::Release) {
      withdraw_leader_branch(ctx, key, now);
    }
  }
}

// Takes the slot's mutex itself, so the caller must not hold it. Several interests can share a
// capability and differ in the rest of the key, hence the search before adding; two interests in
// "a" and one in "b" give two entries.
std::vector<Bytes> NodeSensingLeader::interest_capabilities() const {
  std::vector<Bytes> out;
  std::lock_guard lock(ctx_->leader->mutex);
  for (const auto& [key, interest] : state_.interests()) {
    Bytes c(key.capability.name.begin(), key.capability.name.end());
    if (std::ranges::find(out, c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

// Turns the bytes back into the name that interest_capabilities produced them from. The slot's
// mutex must be free here too, as the reconciliation locks it more than once.
bool NodeSensingLeader::reconcile_capability(ByteView capability, Instant now) {
  return reconcile_sensing_leader_fold_one(*ctx_, CapabilityId{std::string(capability.begin(), capability.end())}, now);
}

}  // namespace vyx::mesh::node::sensing
