// The intake of interest frames (0x0C02) and readiness attestations (0x0C03), and what a
// node does with a refusal beat it received.
#include <algorithm>

#include "core/clock.h"
#include "mesh/node/internal/intake/auth_throttle.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/sensing/node_sensing.h"
#include "mesh/node/internal/sensing/org_gate.h"
#include "mesh/org/authority.h"

namespace vyx::mesh::node::sensing {

namespace {

// The entity bytes are copied out inside the read callback, so no pointer to the peer's entry is
// kept; an unknown node gives nullopt.
std::optional<std::array<std::uint8_t, 32>> peer_entity(const SensingCtx& ctx, std::uint64_t node) {
  return ctx.peers.peer_entity_ids()->read(
      node, [](const identity::EntityId* e) -> std::optional<std::array<std::uint8_t, 32>> {
        if (!e) return std::nullopt;
        return e->bytes();
      });
}

bool interval_in_bounds(const SensingCtx& ctx, const WireDuration& interval) {
  // Zero is refused as well as anything above the limit. The comparison runs on seconds first and
  // nanoseconds second, which orders durations correctly while nanos stays below one second.
  return interval != WireDuration{} && interval <= ctx.max_interval;
}

// An organisation's interests register only through the org frames: a legacy frame with the
// installed organisation's audience would share their rows.
bool is_installed_org_audience(const SensingCtx& ctx, const AudienceScopeCommitment& audience) {
  if (!ctx.org.authority) return false;
  const auto authority = ctx.org.authority();
  return authority && org_state::canonical_sensing_commitment(authority->config().owner_org) == audience;
}

// The scope a legacy registration's branch is held under.
std::array<std::uint8_t, 32> subscriber_scope(const SensingCtx& ctx, const AudienceScopeCommitment& audience,
                                              const std::array<std::uint8_t, 32>& sender_entity) {
  // The owner root is used when it was set explicitly and the frame names it; otherwise the branch
  // is tied to the sender's own entity.
  return ctx.owner_root_explicit && audience == ctx.owner_root ? ctx.owner_root : sender_entity;
}

void handle_provider_registration(const SensingCtx& ctx, const SensingInterestFrame& frame,
                                  const ProviderRegistration& reg, std::uint64_t sender,
                                  const std::array<std::uint8_t, 32>& sender_entity, MonoTime now) {
  auto spec = frame.validated_spec(*ctx.counters);
  if (!spec) return;
  if (!interval_in_bounds(ctx, reg.interval) || reg.lease == WireDuration{}) return;
  const auto scope = subscriber_scope(ctx, reg.audience, sender_entity);
  if (!validate_subscriber_scope(scope, reg.audience, ctx.owner_root, spec->audience, *ctx.counters)) return;
  apply_provider_registration(ctx, {reg.provider, reg.interval, reg.lease, *spec, false, spec->audience}, nullptr,
                              sender, now);
}

void handle_org_provider_registration(const SensingCtx& ctx, const SensingInterestFrame& frame,
                                      const OrgProviderRegistration& reg, std::uint64_t sender,
                                      const std::array<std::uint8_t, 32>& sender_entity, MonoTime now) {
  // Bounds are tested before verification, so a bad interval or a zero lease counts as a rejected
  // frame but not as an authentication failure.
  if (!interval_in_bounds(ctx, reg.registration.interval) || reg.registration.lease == WireDuration{}) {
    ctx.counters->rejected_frame.fetch_add(1);
    return;
  }
  // One snapshot serves both verification and application, so a change of authority in between
  // cannot split the two.
  auto snapshot = take_authority_snapshot(ctx.org);
  if (!snapshot) return;
  const std::uint64_t now_secs = core::unix_ns() / 1'000'000'000;
  auto verified = verify_org_sensing_registration(frame, sender, sender_entity, &*snapshot, now_secs, *ctx.counters);
  if (!verified) {
    // Failures recorded here feed the throttle that handle_sensing_interest_frame consults before
    // decoding, so they can silence the sender's other frame kinds too; a verified registration
    // clears them.
    intake::record_auth_failure(*ctx.auth_failures, sender, ctx.auth_settings);
    return;
  }
  intake::clear_auth_failures(*ctx.auth_failures, sender);
  apply_provider_registration(ctx,
                              {reg.registration.provider, reg.registration.interval, reg.registration.lease,
                               verified->spec, true, verified->org.bytes()},
                              &*snapshot, sender, now);
}

void handle_deregistration(const SensingCtx& ctx, const Deregistration& d, std::uint64_t sender, MonoTime now) {
  const EmitterNote note = emitter_note(ctx);
  RowActions actions;
  {
    std::lock_guard lock(ctx.table->mutex);
    // The branch is named by the sender and not by a field of the frame, so a peer can withdraw no
    // branch but its own.
    actions = ctx.table->table.deregister(d.interest_digest, d.provider, DownstreamId::peer(sender), now);
  }
  for (const auto& [key, action] : actions) apply_sensing_removal_action(ctx, note, key, action, now);
}

bool expectation_holds(const SensingCtx& ctx, const CapabilityInterestKey& key, MonoTime now,
                       std::array<std::uint8_t, 32>* identity = nullptr) {
  const auto live = ctx.expectations->live_identity(key, now);
  if (!live) return false;
  if (identity) *identity = *live;
  return true;
}

// Takes the table mutex itself, so a caller must not already hold it. The answer can be out of
// date once it returns, which is why later steps ask again.
bool has_live_branch(const SensingCtx& ctx, const ProviderInterestKey& key, MonoTime now) {
  std::lock_guard lock(ctx.table->mutex);
  return !ctx.table->table.downstreams(key, now).empty();
}

// The refusal's row, its removed branches told, the leader's row and the upstream adjusted.
void handle_received_refusal(const SensingCtx& ctx, const ProviderInterestKey& key, const ReadinessAttestation& refusal,
                             ByteView bytes, MonoTime now) {
  const WireDuration floor = refusal.body.interval;
  const auto [removed, action] = record_sensing_refusal(ctx, key, floor, now);
  // The leader's branch is no peer to send to, so its refusal is applied locally; the loop below
  // sends the same bytes to the peers among the removed branches.
  if (std::ranges::find(removed, DownstreamId::leader()) != removed.end()) {
    apply_sensing_leader_refusal(ctx, key, floor, bytes, now);
  }
  for (const auto& d : removed) {
    if (const auto* p = std::get_if<DownstreamId::Peer>(&d.v)) {
      spawn_sensing_frame_send(ctx, p->node, kAttestationStream, kAttestationSubprotocol, bytes);
    }
  }
  if (action.kind == RowAction::Kind::Release) {
    // The row asked for release when the refusal was recorded, but a branch may have registered
    // since. The check is repeated under the forward lock, and if a branch is there the code falls
    // through to set the upstream interval instead of deregistering.
    std::unique_lock forward(*ctx.forward_lock);
    if (!has_live_branch(ctx, key, now)) {
      {
        std::lock_guard lock(ctx.observations->mutex);
        ctx.observations->observations.reclaim_status(key);
      }
      forward.unlock();
      if (key.provider != ctx.node_id) send_sensing_deregister_upstream(ctx, key);
      return;
    }
  }
  std::optional<WireDuration> aggregate;
  {
    std::lock_guard lock(ctx.table->mutex);
    aggregate = ctx.table->table.aggregate(key, now);
  }
  std::lock_guard lock(ctx.observations->mutex);
  ctx.observations->observations.update_upstream_interval(key, aggregate);
}

void handle_one_attestation(const SensingCtx& ctx, const ReadinessAttestation& a, ByteView bytes, bool primary) {
  const MonoTime now = std::chrono::steady_clock::now();
  const UnsignedAttestation& b = a.body;
  const ProviderInterestKey key{b.capability, b.interest_digest, b.origin};
  std::array<std::uint8_t, 32> expected_identity{};
  bool expected = expectation_holds(ctx, {b.capability, b.interest_digest}, now, &expected_identity);
  bool live = has_live_branch(ctx, key, now);
  // A beat nobody here waits for, neither a downstream branch nor a consumer's expectation, is
  // dropped before the cost of checking its signature.
  if (!live && !expected) return;

  const auto origin_entity = peer_entity(ctx, b.origin);
  if (!origin_entity) return;
  // The signature is checked against the entity known for the origin, not the peer that delivered
  // the frame, so a relayed beat can verify as well as a direct one.
  if (!verify_attestation(a, identity::EntityId(*origin_entity))) {
    ctx.counters->rejected_frame.fetch_add(1);
    return;
  }
  // A beat from another identity than the one expected is lost to the consumer but may still serve
  // relay branches, so it goes on when one is live.
  if (expected && expected_identity != *origin_entity) {
    ctx.counters->scope_mismatch.fetch_add(1);
    expected = false;
    if (!live) return;
  }
  const bool refusal = b.reason.kind == StatusReason::Kind::Refused;
  // Checked ahead of the gate so that a refusal with a bad floor does not use up its sequence
  // number.
  if (refusal && !interval_in_bounds(ctx, b.interval)) {
    ctx.counters->rejected_frame.fetch_add(1);
    return;
  }

  // Admission comes after verification so that an unverified beat cannot advance the gate. Once
  // admitted, the number is spent: if a later step returns early, as for a stale origin or a full
  // store, a resend of the same beat counts as a duplicate.
  const Admission admission =
      ctx.gate->admit(b.origin, b.interest_digest, b.incarnation, b.seq, a.transcript_digest());
  if (admission == Admission::Equivocation) {
    ctx.counters->rejected_frame.fetch_add(1);
    return;
  }
  if (admission != Admission::Admitted) {
    ctx.counters->duplicate_beat.fetch_add(1);
    return;
  }

  OriginVerdict verdict;
  {
    std::lock_guard lock(ctx.observations->mutex);
    // The gate tracks a provider and interest together; this check tracks the provider across its
    // interests, and its epoch as well.
    verdict = ctx.observations->observations.note_origin(b.origin, b.incarnation, b.epoch);
  }
  if (verdict == OriginVerdict::Stale) {
    ctx.counters->stale_origin.fetch_add(1);
    return;
  }
  // A new incarnation or epoch clears the provider's floors and disrupts its streams before this
  // beat is stored, so that the beat is recorded after the break and not wiped by it. The table
  // and leader mutexes are taken one after the other, not nested.
  if (verdict == OriginVerdict::IncarnationAdvanced || verdict == OriginVerdict::EpochAdvanced) {
    const ContinuityCause cause = verdict == OriginVerdict::IncarnationAdvanced ? ContinuityCause::IncarnationChanged
                                                                                : ContinuityCause::EpochChanged;
    {
      std::lock_guard lock(ctx.table->mutex);
      ctx.table->table.invalidate_provider_floors(b.origin);
    }
    {
      std::lock_guard lock(ctx.leader->mutex);
      if (SensingLeader* l = ctx.leader->leader ? ctx.leader->leader->state() : nullptr) {
        l->relay().table().invalidate_provider_floors(b.origin);
        l->relay().disrupt_provider(b.origin, cause);
      }
    }
    disrupt_sensing_provider(ctx, b.origin, cause);
  }

  if (refusal) {
    {
      std::lock_guard lock(ctx.observations->mutex);
      auto& held = ctx.observations->observations.held;
      // A full store still replaces the refusal of a known key but takes no new key; the refusal
      // is acted on below either way.
      if (held.size() < kMaxObservedKeys || held.contains(key)) held.insert_or_assign(key, std::pair{a, now});
    }
    handle_received_refusal(ctx, key, a, bytes, now);
    return;
  }

  std::optional<WireDuration> aggregate;
  {
    std::lock_guard lock(ctx.table->mutex);
    aggregate = ctx.table->table.aggregate(key, now);
  }
  // The branches' combined interval sets the expected pace; without one, as when just a consumer's
  // expectation is live, the beat's own interval is used.
  const WireDuration interval = aggregate.value_or(b.interval);
  Continuity continuity;
  {
    std::lock_guard lock(ctx.observations->mutex);
    auto& o = ctx.observations->observations;
    if (o.latest.size() >= kMaxObservedKeys && !o.latest.contains(key)) return;
    o.latest.insert_or_assign(key, a);
    // An existing cell keeps its history, since try_emplace ignores the new arguments;
    // update_interval then brings its pace up to date.
    auto cell = o.cells.try_emplace(key, now, interval, ctx.miss_factor).first;
    cell->second.update_interval(interval);
    continuity = cell->second.on_admitted_beat(now, BeatRecord::of(a, primary)).first;
  }
  // The expectation or the branch may have gone while no lock was held, so they are asked again;
  // if neither is left, reclaim_branch takes back the state just stored.
  if (!expected || !expectation_holds(ctx, {b.capability, b.interest_digest}, now)) {
    expected = false;
    if (!has_live_branch(ctx, key, now)) {
      std::lock_guard lock(ctx.observations->mutex);
      ctx.observations->observations.reclaim_branch(key);
      return;
    }
  }
  {
    std::lock_guard lock(ctx.table->mutex);
    if (InterestEntry* row = ctx.table->table.row(key)) row->continuity = continuity;
  }
  schedule_sensing_forwards(ctx, key, a, bytes, continuity == Continuity::Continuous, now);
  if (expected) {
    bool changed = false;
    {
      std::lock_guard lock(ctx.observations->mutex);
      changed = ctx.observations->observations.feed_consumer_cell(key, a, primary, interval, ctx.miss_factor, now);
    }
    // Watchers are told after the observations mutex is released, and just when the consumer's
    // cell changed.
    if (changed) ctx.bump_watch();
  }
}

}  // namespace

void handle_sensing_interest_frame(const SensingCtx& ctx, std::uint64_t sender, std::span<const ByteView> events) {
  if (sender == 0 || !ctx.enabled) return;
  for (const ByteView event : events) {
    const MonoTime now = std::chrono::steady_clock::now();
    // Tested per event with a fresh clock, so failures recorded earlier in a batch can stop the
    // rest of it.
    if (intake::is_auth_throttled(*ctx.auth_failures, sender, ctx.auth_settings.threshold, now)) {
      ctx.counters->rejected_frame.fetch_add(1);
      continue;
    }
    if (event.empty() || event.size() > kMaxSensingFrame) {
      ctx.counters->rejected_frame.fetch_add(1);
      continue;
    }
    auto frame = decode_interest_frame(event);
    if (!frame) {
      ctx.counters->rejected_frame.fetch_add(1);
      continue;
    }
    const auto entity = peer_entity(ctx, sender);
    if (!entity) continue;
    const AudienceScopeCommitment* legacy_audience = nullptr;
    if (const auto* c = std::get_if<ConsumerRegistration>(&frame->v)) legacy_audience = &c->audience;
    if (const auto* p = std::get_if<ProviderRegistration>(&frame->v)) legacy_audience = &p->audience;
    if (legacy_audience && is_installed_org_audience(ctx, *legacy_audience)) {
      ctx.counters->rejected_frame.fetch_add(1);
      continue;
    }
    std::visit(
        [&](const auto& f) {
          using F = std::decay_t<decltype(f)>;
          if constexpr (std::is_same_v<F, ConsumerRegistration>) {
            if (interval_in_bounds(ctx, f.interval) && f.lease != WireDuration{}) {
              handle_leader_consumer_registration(ctx, *frame, sender, *entity, now);
            }
          } else if constexpr (std::is_same_v<F, ProviderRegistration>) {
            handle_provider_registration(ctx, *frame, f, sender, *entity, now);
          } else if constexpr (std::is_same_v<F, Deregistration>) {
            handle_deregistration(ctx, f, sender, now);
          } else if constexpr (std::is_same_v<F, OrgProviderRegistration>) {
            handle_org_provider_registration(ctx, *frame, f, sender, *entity, now);
          }
          // An org consumer registration is dropped without effect.
        },
        frame->v);
  }
}

void handle_sensing_attestation_frame(const SensingCtx& ctx, std::uint64_t sender, std::uint64_t stream,
                                      std::span<const ByteView> events) {
  if (sender == 0 || !ctx.enabled) return;
  // A wrong stream rejects the whole batch and counts once, however many events it holds.
  if (stream != kAttestationStream && stream != kResentAttestationStream) {
    ctx.counters->rejected_frame.fetch_add(1);
    return;
  }
  const bool primary = stream == kAttestationStream;
  for (const ByteView event : events) {
    if (event.size() > kMaxSensingFrame) {
      ctx.counters->rejected_frame.fetch_add(1);
      continue;
    }
    auto attestation = decode_attestation(event);
    if (!attestation) {
      ctx.counters->rejected_frame.fetch_add(1);
      continue;
    }
    // The raw event travels with the decoded attestation because a refusal is passed on to peers
    // as the same bytes, not encoded again.
    handle_one_attestation(ctx, *attestation, event, primary);
  }
}

}  // namespace vyx::mesh::node::sensing
