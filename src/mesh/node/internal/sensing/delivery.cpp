/*
 * Passes providers' attestations on to registered downstreams, at most one per downstream interval
 * unless the status changes. The interest table says who is registered, `keys_` holds the
 * continuity cell and latest record of each key, and `slots_` holds what each downstream last got
 * and when it may get more. Registration creates the state, `on_attestation` forwards or marks as
 * pending, and `upkeep` later releases what was pending. These methods only return deliveries for
 * the caller to send, and `upkeep` depends on being called repeatedly. A separate damper limits
 * requests by peer and interest.
 */
#include "mesh/node/internal/sensing/delivery.h"

#include <cstring>

namespace vyx::mesh::node::sensing {

std::pair<RegisterResult, std::optional<Delivery>> SensingRelay::register_downstream(
    const ProviderInterestKey& key, const DownstreamId& downstream, WireDuration interval, WireDuration lease,
    const std::array<std::uint8_t, 32>& scope, MonoTime now) {
  const RegisterResult outcome = table_.register_branch(key, downstream, interval, lease, scope, now);
  // A refused registration leaves before `keys_` or `slots_` gain an entry.
  if (outcome.kind != RegisterResult::Kind::Registered) return {outcome, std::nullopt};
  const auto aggregate = table_.aggregate(key, now);
  auto state = keys_.try_emplace(key, RelayKeyState{std::nullopt, ObservationCell(now, interval, miss_factor_)}).first;
  // The cell may already exist with another interval, so it is brought to the table's aggregate
  // now that this branch is counted.
  if (aggregate) state->second.cell.update_interval(*aggregate);
  // `next_allowed` starts at `now`, so the first attestation passes at once. A renewal finds its
  // slot already there and leaves it untouched, so registering again cannot reset the rate limit.
  auto [slot, fresh] = slots_.try_emplace({key, downstream}, DeliverySlot{std::nullopt, now, false, std::nullopt});
  if (!fresh || !state->second.last) return {outcome, std::nullopt};
  const SemanticAttestation& last = *state->second.last;
  slot->second.last_status = last.status;
  slot->second.last_forwarded = std::pair{last.incarnation, last.seq};
  slot->second.next_allowed = saturating_add(now, interval);
  // The replayed record always goes out as not continuous, whatever the cell's state is.
  return {outcome, Delivery{downstream, last, false}};
}

std::vector<Delivery> SensingRelay::on_attestation(MonoTime now, const SemanticAttestation& record, bool primary) {
  std::vector<Delivery> out;
  const ProviderInterestKey key{record.capability, record.interest_digest, record.origin};
  auto state = keys_.find(key);
  // Keys nobody registered are dropped before the admission gate is asked, so they leave no trace
  // in it.
  if (state == keys_.end()) return out;
  if (gate_.admit(record.origin, record.interest_digest, record.incarnation, record.seq, record.transcript_digest) !=
      Admission::Admitted) {
    return out;
  }
  BeatRecord beat{record.interval, record.status_window, record.incarnation, record.epoch,
                  record.seq,      record.status,        primary};
  RelayKeyState& ks = state->second;
  const Continuity verdict = ks.cell.on_admitted_beat(now, beat).first;
  if (InterestEntry* row = table_.row(key)) row->continuity = verdict;
  // Stored even if no downstream gets it now, since `upkeep` and later registrations send from
  // here.
  ks.last = record;
  const bool continuous = ks.cell.state == Continuity::Continuous;
  for (const DownstreamId& id : table_.downstreams(key, now)) {
    const auto entry = table_.downstream_entry(key, id);
    if (!entry) continue;
    auto slot = slots_.find({key, id});
    if (slot == slots_.end()) continue;
    DeliverySlot& s = slot->second;
    // With a 10s interval and Ready forwarded at 0s, a Ready at 4s is held back, while a NotReady
    // at 5s goes out at once and moves the next slot to 15s. An empty `last_status` differs from
    // any status, so a first record passes too.
    if (s.last_status != record.status || now >= s.next_allowed) {
      s.last_status = record.status;
      s.last_forwarded = std::pair{record.incarnation, record.seq};
      s.next_allowed = saturating_add(now, entry->interval);
      s.pending = false;
      out.push_back({id, record, continuous});
    } else {
      // Only a flag is kept, not the record: several held-back attestations collapse into the
      // newest one in `ks.last`.
      s.pending = true;
    }
  }
  return out;
}

void SensingRelay::gc_dead_slots(MonoTime now) {
  std::erase_if(slots_, [&](const auto& kv) {
    const auto entry = table_.downstream_entry(kv.first.first, kv.first.second);
    // A lease that ends exactly at `now` already counts as expired.
    return !entry || entry->expires_at <= now;
  });
}

void SensingRelay::update_cell_interval(const ProviderInterestKey& key, WireDuration interval) {
  if (auto it = keys_.find(key); it != keys_.end()) it->second.cell.update_interval(interval);
}

std::vector<Delivery> SensingRelay::upkeep(MonoTime now) {
  std::vector<Delivery> out;
  // Overdue cells are broken in a pass of their own, so the deliveries built in the second pass
  // carry the updated continuity. A deadline equal to `now` counts as missed.
  for (auto& [key, state] : keys_) {
    ObservationCell& cell = state.cell;
    if (cell.state != Continuity::Broken && cell.deadline <= now) {
      cell.state = Continuity::Broken;
      // Before the first beat there is no verdict to revise, so `last_verdict` keeps its initial
      // value.
      if (cell.last_beat_at) cell.last_verdict = Continuity::Broken;
    }
    if (InterestEntry* row = table_.row(key)) row->continuity = cell.state;
  }
  for (auto& [key, state] : keys_) {
    if (!state.last) continue;
    const SemanticAttestation& last = *state.last;
    for (const DownstreamId& id : table_.downstreams(key, now)) {
      auto slot = slots_.find({key, id});
      const auto entry = table_.downstream_entry(key, id);
      if (slot == slots_.end() || !entry) continue;
      DeliverySlot& s = slot->second;
      // Pairs compare by incarnation first, then by sequence: {2, 1} is newer than {1, 900}, so a
      // restarted count is not taken for an old record.
      const bool newer = !s.last_forwarded || std::pair{last.incarnation, last.seq} > *s.last_forwarded;
      if (!s.pending || !newer || now < s.next_allowed) continue;
      s.last_status = last.status;
      s.last_forwarded = std::pair{last.incarnation, last.seq};
      s.next_allowed = saturating_add(now, entry->interval);
      s.pending = false;
      out.push_back({id, last, state.cell.state == Continuity::Continuous});
    }
  }
  return out;
}

// Both maps are cleared together; a slot left behind would make a later registration look like a
// renewal and get no replay. The interest table is not changed here.
void SensingRelay::reclaim_branch(const ProviderInterestKey& key) {
  keys_.erase(key);
  std::erase_if(slots_, [&](const auto& kv) { return kv.first.first == key; });
}

// Gives one element per key, so a provider with several interests appears several times.
std::vector<std::uint64_t> SensingRelay::branch_providers() const {
  std::vector<std::uint64_t> out;
  out.reserve(keys_.size());
  for (const auto& [key, state] : keys_) out.push_back(key.provider);
  return out;
}

// Breaks all cells of a provider at once instead of waiting for their deadlines. Cells already
// broken are skipped and keep their earlier cause.
void SensingRelay::disrupt_provider(std::uint64_t provider, ContinuityCause cause) {
  for (auto& [key, state] : keys_) {
    if (key.provider != provider || state.cell.state == Continuity::Broken) continue;
    state.cell.state = Continuity::Broken;
    state.cell.cause = cause;
    if (state.cell.last_beat_at) state.cell.last_verdict = Continuity::Broken;
    if (InterestEntry* row = table_.row(key)) row->continuity = Continuity::Broken;
  }
}

// The result points into the map, so it must not be kept past a call that erases entries.
const DeliverySlot* SensingRelay::slot(const ProviderInterestKey& key, const DownstreamId& downstream) const {
  auto it = slots_.find({key, downstream});
  return it == slots_.end() ? nullptr : &it->second;
}

const RelayKeyState* SensingRelay::key_state(const ProviderInterestKey& key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

// Hashes the peer with the first eight bytes of the digest, copied by memcpy because the byte
// array need not be aligned for a 64-bit read. Mixing the head before the XOR keeps the two inputs
// from simply cancelling out.
std::size_t DamperKeyHash::operator()(const DamperKey& k) const noexcept {
  std::uint64_t head = 0;
  std::memcpy(&head, k.interest.data(), sizeof head);
  return static_cast<std::size_t>(core::mix_hash(k.peer ^ core::mix_hash(head)));
}

// Admits a key's first request and then one per window. Refused requests do not move the stored
// time: with a 10s window, admission at 0s means refusal at 4s and admission again at 10s.
bool sensing_upstream_damper_admits(UpstreamDamper& damper, std::uint64_t peer, const Digest256& interest,
                                    std::chrono::nanoseconds window, MonoTime now) {
  const DamperKey key{peer, interest};
  // The test and the update share one write call, so the decision and the new time belong
  // together.
  const bool admitted = damper.write(key, [&](UpstreamDamper::Map& m) {
    auto [it, fresh] = m.try_emplace(key, now);
    if (fresh) return true;
    // A time in the future counts as no time passed.
    const auto elapsed = now > it->second ? now - it->second : MonoTime::duration::zero();
    if (elapsed < window) return false;
    it->second = now;
    return true;
  });
  if (damper.size() > kDamperPruneAbove) {
    damper.for_each_shard_mut([&](UpstreamDamper::Map& m) {
      // Times later than `now` are kept, and testing for them first keeps the subtraction from
      // going negative. Pruning follows the decision, so it cannot change this call's answer.
      boost::unordered::erase_if(m, [&](const auto& kv) { return kv.second <= now && now - kv.second >= kDamperPruneAge; });
    });
  }
  return admitted;
}

}  // namespace vyx::mesh::node::sensing
