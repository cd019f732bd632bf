// The provider's side: applying provider registrations (as the provider, or as a relay that
// carries the row on toward it), feeding the origin emitter, refusal beats, and the emitter
// loop that signs and hands out beats.
#include "core/clock.h"
#include "core/rt/time.h"
#include "mesh/node/internal/sensing/node_sensing.h"
#include "mesh/node/internal/sensing/org_gate.h"

namespace vyx::mesh::node::sensing {

namespace {

using namespace std::chrono_literals;

// Wall-clock time in whole seconds, for certificate validity; leases and beat schedules use the
// monotonic clock instead.
std::uint64_t unix_secs() { return core::unix_ns() / 1'000'000'000; }


bool is_open_selector(const ProviderSelector& s) {
  return !std::holds_alternative<ProviderSelector::Node>(s.v) && !std::holds_alternative<ProviderSelector::Nodes>(s.v);
}

// The row's refused-to branches are told; the leader branch takes the refusal to the leader.
void answer_origin_refusal(const SensingCtx& ctx, const ProviderInterestKey& key, const InterestSpec& spec,
                           WireDuration floor, MonoTime now) {
  ctx.counters->origin_refusal.fetch_add(1);
  // The row is changed first because the emitter's refusal depends on the action that this change
  // yields.
  const auto [removed, action] = record_sensing_refusal(ctx, key, floor, now);
  const auto refusal = ctx.emitter->refuse(spec, floor, ctx.epoch(), action, key.interest, now);
  // The refusal may have altered the schedule, so the loop is woken to read its next due time
  // again, even when there is no beat to send.
  ctx.wake->notify_one();
  if (!refusal) return;
  std::vector<std::uint64_t> peers;
  for (const auto& d : removed) {
    if (const auto* p = std::get_if<DownstreamId::Peer>(&d.v)) peers.push_back(p->node);
  }
  const auto bytes = send_sensing_refusal_beat(ctx, *refusal, peers);
  if (std::ranges::find(removed, DownstreamId::leader()) != removed.end()) {
    // The leader is told the floor even if signing or encoding failed; it then gets an empty view
    // in place of the refusal's bytes.
    apply_sensing_leader_refusal(ctx, key, floor, bytes ? ByteView(*bytes) : ByteView{}, now);
  }
}

// What a beat due from the emitter reaches: the local consumer, the local leader, the peers.
void hand_out_beat(const SensingCtx& ctx, const DueBeat& beat, MonoTime now) {
  const ProviderInterestKey key{beat.capability, beat.interest, ctx.node_id};
  std::vector<DownstreamId> branches;
  {
    // The branches are copied out so that the table's mutex is free during evaluation, signing and
    // sending.
    std::lock_guard lock(ctx.table->mutex);
    branches = ctx.table->table.downstreams(key, now);
  }
  if (branches.empty()) {
    // Nobody wants the stream any more, unless it was registered again during this sweep.
    ctx.emitter->retire_if_stale(beat.interest, beat.tick);
    return;
  }
  std::vector<std::uint64_t> peers;
  bool leader = false;
  bool local = false;
  for (const auto& b : branches) {
    if (b.is_local()) local = true;
    if (std::holds_alternative<DownstreamId::Leader>(b.v)) leader = true;
    if (const auto* p = std::get_if<DownstreamId::Peer>(&b.v)) peers.push_back(p->node);
  }
  auto evaluator = ctx.evaluators->find(beat.capability);
  // Evaluated once per beat, so the local consumer, the leader and the peers all receive the same
  // status.
  const BeatStatus status = beat_status(evaluator ? evaluator->evaluate(*beat.predicate) : std::nullopt);
  UnsignedAttestation u;
  u.interest_digest = beat.interest;
  u.origin = beat.origin;
  u.incarnation = beat.incarnation;
  u.capability = beat.capability;
  u.epoch = beat.epoch;
  u.status = status.status;
  u.reason = status.reason;
  u.status_window = status.window;
  u.seq = beat.seq;
  u.interval = beat.cadence;
  u.audience = beat.audience;
  auto signed_beat = sign_attestation(*ctx.keypair, std::move(u));
  if (!signed_beat) return;  // its seq stays used: receivers see a gap
  ctx.counters->emitted_attestation.fetch_add(1);
  // A stream wanted by peers alone leaves no entry in the latest map.
  if (local || leader) {
    std::lock_guard lock(ctx.observations->mutex);
    ctx.observations->observations.latest.insert_or_assign(key, *signed_beat);
  }
  if (local) {
    bool changed = false;
    {
      // The forward lock spans both the interval read and the feed. Refusals and deregistrations
      // reconcile the consumer cell under the same lock, so none can remove the cell in between
      // and have the feed create it again from an outdated interval.
      std::lock_guard forward(*ctx.forward_lock);
      std::optional<WireDuration> interval;
      {
        std::lock_guard lock(ctx.table->mutex);
        interval = ctx.table->table.local_consumer_interval(key, now);
      }
      if (interval) {
        std::lock_guard lock(ctx.observations->mutex);
        changed = ctx.observations->observations.feed_consumer_cell(key, *signed_beat, true, *interval,
                                                                    ctx.miss_factor, now);
      }
    }
    if (changed) ctx.bump_watch();
  }
  if (leader) {
    if (auto record = semantic_attestation(key, *signed_beat)) {
      std::vector<Delivery> deliveries;
      {
        // The relay only computes deliveries under the leader's mutex; they are dispatched once it
        // is released.
        std::lock_guard lock(ctx.leader->mutex);
        if (SensingLeader* l = ctx.leader->leader ? ctx.leader->leader->state() : nullptr) {
          deliveries = l->relay().on_attestation(now, *record, true);
        }
      }
      if (!deliveries.empty()) dispatch_sensing_leader_deliveries(ctx, deliveries, now);
    }
  }
  if (peers.empty()) return;
  const auto bytes = encode_capped(*signed_beat);
  if (!bytes) return;
  for (const std::uint64_t p : peers) {
    spawn_sensing_frame_send(ctx, p, kAttestationStream, kAttestationSubprotocol, *bytes);
  }
}

// Owns a reference to the notifier, so it stays alive for as long as the wait is suspended.
rt::awaitable<void> woken(std::shared_ptr<rt::Notify> wake) { co_await wake->notified(); }

}  // namespace

std::optional<Bytes> send_sensing_refusal_beat(const SensingCtx& ctx, const UnsignedAttestation& refusal,
                                               std::span<const std::uint64_t> destinations) {
  // Signing and encoding finish before the first send, so on failure no destination is told and
  // nothing is returned. With no destinations the bytes are still produced, which the leader's
  // path relies on.
  auto signed_refusal = sign_attestation(*ctx.keypair, refusal);
  if (!signed_refusal) return std::nullopt;
  auto bytes = encode_capped(*signed_refusal);
  if (!bytes) return std::nullopt;
  for (const std::uint64_t d : destinations) {
    spawn_sensing_frame_send(ctx, d, kAttestationStream, kAttestationSubprotocol, *bytes);
  }
  return std::move(*bytes);
}

void feed_sensing_origin(const SensingCtx& ctx, const ProviderInterestKey& key, const InterestSpec& spec,
                         const DownstreamId& branch, MonoTime now) {
  std::optional<WireDuration> aggregate;
  {
    std::lock_guard lock(ctx.table->mutex);
    // The emitter is given the row's aggregate interval, not the one this branch asked for,
    // because one stream serves all the branches. No aggregate means the row is already gone.
    aggregate = ctx.table->table.aggregate(key, now);
  }
  if (!aggregate) return;
  const auto registered = ctx.emitter->register_interest(spec, *aggregate, now);
  if (!registered) return;
  const EmitterRegistration& outcome = *registered;
  switch (outcome.kind) {
    case EmitterRegistration::Kind::Accepted: ctx.wake->notify_one(); return;
    // The emitter has no room for the stream, so the branch is taken out of the table again;
    // otherwise the row would promise beats that are not produced. The consumer cell is then
    // brought in line under the same forward lock.
    case EmitterRegistration::Kind::Full: {
      std::lock_guard forward(*ctx.forward_lock);
      {
        std::lock_guard lock(ctx.table->mutex);
        (void)ctx.table->table.deregister(key.interest, key.provider, branch, now);
      }
      reconcile_local_consumer_cell(*ctx.table, *ctx.observations, *ctx.consumer_watch, key, now);
      return;
    }
    case EmitterRegistration::Kind::BelowMinimum: answer_origin_refusal(ctx, key, spec, outcome.minimum, now); return;
  }
}

void apply_provider_registration(const SensingCtx& ctx, const ProviderRegistrationRecord& r,
                                 const SensingAuthoritySnapshot* snapshot, std::uint64_t sender, MonoTime now) {
  // A zero or overlong interval is dropped without an answer, while an overlong lease is merely
  // shortened: with a maximum of 10 s, an interval of 30 s is ignored but a lease of 30 s becomes
  // 10 s.
  if (r.interval == WireDuration{} || r.interval > ctx.max_interval || r.lease == WireDuration{}) return;
  const WireDuration lease = std::min(r.lease, ctx.max_interval);
  const ProviderInterestKey key{r.spec.capability, r.spec.interest_digest(), r.provider};
  RegisterResult outcome;
  {
    // Held from the authority check through the registration, so no other table change falls
    // between them. The org lock is taken inside this one, so code holding the org lock must not
    // take the table's mutex.
    std::lock_guard lock(ctx.table->mutex);
    std::array<std::uint8_t, 32> scope = r.spec.audience;
    if (r.org) {
      // The authority and revocation state the frame was checked against must still stand.
      if (!snapshot) return;
      if (!authority_snapshot_current(ctx.org, *snapshot)) {
        ctx.counters->stale_authority.fetch_add(1);
        return;
      }
      scope = LeaderScope{LeaderScope::Kind::Org, r.scope_bytes}.audience();
    } else if (snapshot) {
      // A snapshot belongs only with an organisation's record; the mismatched pair is ignored.
      return;
    }
    outcome = ctx.table->table.register_branch(key, DownstreamId::peer(sender), r.interval, lease, scope, now);
  }
  const bool provider = r.provider == ctx.node_id;
  switch (outcome.kind) {
    case RegisterResult::Kind::TooManyRows: ctx.counters->too_many_rows.fetch_add(1); return;
    case RegisterResult::Kind::BelowFloor: {
      // Only the provider answers with a refusal, and only to the sender; a relay drops the
      // registration.
      if (!provider) return;
      ctx.counters->refusal.fetch_add(1);
      const auto refusal = ctx.emitter->refusal_beat(r.spec, outcome.floor, ctx.epoch());
      const std::uint64_t to[] = {sender};
      if (refusal) (void)send_sensing_refusal_beat(ctx, *refusal, to);
      return;
    }
    case RegisterResult::Kind::Registered: break;
  }
  if (provider) {
    if (is_open_selector(r.spec.selector)) {
      ctx.counters->open_selector.fetch_add(1);
      std::size_t peers = 0;
      {
        std::lock_guard lock(ctx.table->mutex);
        // The sender's own branch is already in the row, so one peer counts 1 and the second peer
        // is what raises the multi counter.
        for (const auto& d : ctx.table->table.downstreams(key, now)) peers += std::holds_alternative<DownstreamId::Peer>(d.v);
      }
      if (peers >= 2) ctx.counters->open_selector_multi.fetch_add(1);
    }
    feed_sensing_origin(ctx, key, r.spec, DownstreamId::peer(sender), now);
    return;
  }
  if (outcome.action.kind == RowAction::Kind::Release) {
    send_sensing_deregister_upstream(ctx, key);
    return;
  }
  // A relay: the new branch learns the provider's latest state at once.
  std::optional<ReadinessAttestation> latest;
  {
    std::lock_guard lock(ctx.observations->mutex);
    auto& o = ctx.observations->observations;
    auto found = o.latest.find(key);
    // An existing slot means this branch was already served, so a lease refresh does not trigger
    // another resend.
    if (found != o.latest.end() && !o.slots.contains({key, DownstreamId::peer(sender)})) {
      const UnsignedAttestation& b = found->second.body;
      // The slot starts from the beat being resent and the branch's own interval: registered at t
      // = 10 s with a 2 s interval, it holds 12 s.
      o.slots.emplace(std::pair{key, DownstreamId::peer(sender)},
                      DeliverySlot{std::pair{b.incarnation, b.seq}, saturating_add(now, r.interval), false, b.status});
      latest = found->second;
    }
  }
  if (latest) {
    if (auto bytes = encode_capped(*latest)) {
      spawn_sensing_frame_send(ctx, sender, kResentAttestationStream, kAttestationSubprotocol, *bytes);
    }
  }
  std::optional<WireDuration> aggregate;
  {
    // Read under the table's mutex and used below under the observations mutex, since the two are
    // never held together.
    std::lock_guard lock(ctx.table->mutex);
    aggregate = ctx.table->table.aggregate(key, now);
  }
  if (!aggregate) return;
  {
    std::lock_guard lock(ctx.observations->mutex);
    ctx.observations->observations.update_upstream_interval(key, aggregate);
  }
  // Damping comes after the local updates, so a held-back registration has still renewed its
  // branch here. A 30 s lease gives a window of 100 ms, a 120 ms lease one of 60 ms.
  if (!sensing_upstream_damper_admits(*ctx.damper, r.provider, key.interest, damper_window(lease))) return;
  // Upstream sees one registration for the whole row, at its aggregate interval.
  const ContinuationPlan plan{r.provider, *aggregate, lease, &r.spec, r.org, org::OrgId(r.scope_bytes)};
  const auto frame = plan_provider_continuation(plan, &ctx.org, identity::EntityId(ctx.entity_id), unix_secs());
  if (!frame) return;
  if (auto bytes = encode_interest_frame(*frame)) {
    spawn_sensing_frame_send(ctx, r.provider, kInterestStream, kInterestSubprotocol, *bytes);
  }
}

// The context is taken by value so that its shared handles last as long as the coroutine does.
rt::awaitable<void> sensing_emitter_loop(SensingCtx ctx, rt::StopSignal stop) {
  while (!stop.stop_requested()) {
    const auto due = ctx.emitter->next_due();
    if (!due.present) break;
    const MonoTime now = std::chrono::steady_clock::now();
    // Named results: g++ 12 miscompiles a negated co_await in a loop.
    if (!due.due) {
      // With no stream scheduled there is no deadline, so only a wake-up or the stop ends this
      // wait.
      const auto woke = co_await stop.until_stopped(woken(ctx.wake));
      if (!woke) break;
      continue;
    }
    if (now < *due.due) {
      auto wait = rt::timeout(*due.due - now, woken(ctx.wake));
      const auto waited = co_await stop.until_stopped(std::move(wait));
      if (!waited) break;
      // Timeout and wake-up both go back to reading the schedule, since a registration may have
      // brought in an earlier stream.
      continue;
    }
    // The whole batch shares one time and one epoch, however long handing it out takes.
    const auto beats = ctx.emitter->take_due(now, ctx.epoch());
    if (!beats) break;
    for (const DueBeat& beat : *beats) hand_out_beat(ctx, beat, now);
  }
}

}  // namespace vyx::mesh::node::sensing
