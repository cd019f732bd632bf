/*
 * Keeps the store, the capability index and the expiry times in step. Inserts and sweeps go to the
 * store first, and the keys it reports drive the updates of the other two. Before a key is removed
 * or hidden, its capabilities are collected from the index, because afterwards it yields none. The
 * collected ids end in one dirty mark and at most one revision step per operation. Lookups take
 * candidates from the index and check each against the store, the clock and the floors.
 */
#include "mesh/org/scoped_state.h"

namespace vyx::mesh::org {

namespace {

// Removes `key` from the set under `owner`, and the set itself once it is empty.
template <class Map, class Owner>
void erase_from_set(Map& map, const Owner& owner, const ScopedStoreKey& key) {
  auto it = map.find(owner);
  if (it == map.end()) return;
  it->second.erase(key);
  if (it->second.empty()) map.erase(it);
}

}  // namespace

void DirtyCapabilities::mark(const IdSet& ids) {
  if (ids.empty() || kind_ == Kind::All) return;
  // Skips copying a set that is already too large by itself. With ids pending, the sets are merged
  // first because they may overlap: 200 pending and 100 new with 60 in common make 240 and stay
  // Some, while 40 in common make 260 and become All.
  if (kind_ == Kind::Clean && ids.size() > kMaxIds) {
    mark_all();
    return;
  }
  ids_.insert(ids.begin(), ids.end());
  kind_ = Kind::Some;
  if (ids_.size() > kMaxIds) mark_all();
}

void ScopedCapabilityIndex::insert_record(const ScopedStoreKey& key, CapabilityList capabilities) {
  // A null list is stored as an empty one, so the other methods can dereference a stored list
  // without a check.
  if (!capabilities) capabilities = std::make_shared<const std::vector<CapabilityAuthorityId>>();
  if (key.scope.kind == 1) {
    for (const auto& c : *capabilities) owner_by_capability_[c].insert(key);
  }
  visible_by_provider_[key.provider].insert(key);
  record_capabilities_[key] = std::move(capabilities);
}

void ScopedCapabilityIndex::remove_record(const ScopedStoreKey& key) {
  auto it = record_capabilities_.find(key);
  if (it == record_capabilities_.end()) return;
  // Keeps the list alive past the erase, as the loop below still needs it to find the key's
  // capability entries.
  const CapabilityList removed = std::move(it->second);
  record_capabilities_.erase(it);
  if (key.scope.kind == 1) {
    for (const auto& c : *removed) erase_from_set(owner_by_capability_, c, key);
  }
  retract_floor_visibility(key);
}

void ScopedCapabilityIndex::retract_floor_visibility(const ScopedStoreKey& key) {
  erase_from_set(visible_by_provider_, key.provider, key);
}

bool ScopedCapabilityIndex::is_visible(const ScopedStoreKey& key) const {
  auto it = visible_by_provider_.find(key.provider);
  return it != visible_by_provider_.end() && it->second.contains(key);
}

void ScopedCapabilityIndex::note_removed_record(const ScopedStoreKey& key, DirtyCapabilities::IdSet& out) const {
  if (!is_visible(key)) return;
  auto it = record_capabilities_.find(key);
  if (it == record_capabilities_.end()) return;
  out.insert(it->second->begin(), it->second->end());
}

void ScopedDiscoveryState::bump_revision() noexcept {
  // The maximum is reserved for saturation: from two below it, one bump gives the maximum minus
  // one, and the next sets the flag and the maximum. Later bumps change nothing, so the value
  // never wraps to 0.
  if (revision_ < kRevisionSaturated - 1) {
    ++revision_;
    return;
  }
  revision_saturated_ = true;
  revision_ = kRevisionSaturated;
}

void ScopedDiscoveryState::mark_and_bump(const DirtyCapabilities::IdSet& ids) {
  if (ids.empty()) return;
  bump_revision();
  dirty_.mark(ids);
}

void ScopedDiscoveryState::release_expiry_slot(std::uint64_t t) {
  auto it = expiry_slots_.find(t);
  if (it == expiry_slots_.end()) return;
  if (it->second <= 1) {
    expiry_slots_.erase(it);
  } else {
    --it->second;
  }
}

void ScopedDiscoveryState::forget_live_expiry(const ScopedStoreKey& key) {
  auto it = live_expiries_.find(key);
  if (it == live_expiries_.end()) return;
  const std::uint64_t t = it->second;
  live_expiries_.erase(it);
  release_expiry_slot(t);
}

void ScopedDiscoveryState::register_live_expiry(const ScopedStoreKey& key, std::uint64_t t) {
  // A replaced record must give back its former slot first, since emplace leaves an existing entry
  // untouched while the count below would still rise. Moving a key from 500 to 900 takes one from
  // slot 500 and adds one to slot 900.
  forget_live_expiry(key);
  live_expiries_.emplace(key, t);
  ++expiry_slots_[t];
}

std::optional<std::uint64_t> ScopedDiscoveryState::next_expiry() const noexcept {
  if (expiry_slots_.empty()) return std::nullopt;
  // The map is ordered by time and slots are erased when their last key leaves, so the first slot
  // belongs to a registered key.
  return expiry_slots_.begin()->first;
}

void ScopedDiscoveryState::drop_removed(const ScopedStoreKey& key, DirtyCapabilities::IdSet& dirty) {
  // Must run before remove_record, which erases both the visibility and the list it reads.
  index_.note_removed_record(key, dirty);
  index_.remove_record(key);
  forget_live_expiry(key);
}

UpsertResult ScopedDiscoveryState::upsert_verified(const ScopedStoreKey& key, VerifiedScopedCapability record,
                                                   CapabilityList capabilities, std::uint64_t now,
                                                   const InstalledGrantIds& installed_grants) {
  if (!capabilities) capabilities = std::make_shared<const std::vector<CapabilityAuthorityId>>();
  // Read now, because record is moved into the store on the next line.
  const std::uint64_t expires_at = record.expires_at;
  UpsertResult result = store_.upsert_verified(key, std::move(record), capabilities->size(), now, installed_grants);

  DirtyCapabilities::IdSet dirty;
  // Runs whatever the outcome, so removals are marked dirty even when the new record is refused.
  // It comes before the switch so that it cannot undo the index entry made there.
  for (const auto& removed : result.removed) drop_removed(removed, dirty);
  switch (result.outcome) {
    case UpsertOutcome::Inserted:
      dirty.insert(capabilities->begin(), capabilities->end());
      index_.insert_record(key, capabilities);
      break;
    case UpsertOutcome::Replaced:
      // Both the old and the new capabilities become dirty: going from {A, B} to {B, C} marks A, B
      // and C. A record that was hidden adds only its new ones.
      index_.note_removed_record(key, dirty);
      dirty.insert(capabilities->begin(), capabilities->end());
      // insert_record only adds capability entries, so without this removal the key would stay
      // listed under capabilities it no longer declares.
      index_.remove_record(key);
      index_.insert_record(key, capabilities);
      break;
    case UpsertOutcome::Stale:
    case UpsertOutcome::UnsupportedScope:
    case UpsertOutcome::NoRoom:
    case UpsertOutcome::TooManyCapabilities:
      break;
  }
  if (result.outcome == UpsertOutcome::Inserted || result.outcome == UpsertOutcome::Replaced) {
    register_live_expiry(key, expires_at);
  }
  mark_and_bump(dirty);
  return result;
}

std::size_t ScopedDiscoveryState::sweep_expired(std::uint64_t now) {
  const auto keys = store_.sweep_expired(now);
  DirtyCapabilities::IdSet dirty;
  for (const auto& key : keys) index_.note_removed_record(key, dirty);
  mark_and_bump(dirty);
  for (const auto& key : keys) {
    index_.remove_record(key);
    forget_live_expiry(key);
  }
  // Counts hidden records too, although they add nothing to the dirty set.
  return keys.size();
}

std::size_t ScopedDiscoveryState::note_floors_raised(std::span<const RaisedFloor> raised) {
  // Keys are gathered first because hiding one erases it from the set being walked. Being a set,
  // it also counts a key once when several raised floors cover it.
  std::set<ScopedStoreKey> hidden;
  for (const auto& r : raised) {
    auto it = index_.visible_by_provider().find(r.member);
    if (it == index_.visible_by_provider().end()) continue;
    for (const auto& key : it->second) {
      const auto* live = store_.live_record(key);
      if (live && live->org == r.org && live->generation < r.floor) hidden.insert(key);
    }
  }
  DirtyCapabilities::IdSet dirty;
  for (const auto& key : hidden) {
    index_.note_removed_record(key, dirty);
    index_.retract_floor_visibility(key);
    // A hidden record no longer drives the timer; its expiry is registered again only if a later
    // upsert replaces it.
    forget_live_expiry(key);
  }
  mark_and_bump(dirty);
  return hidden.size();
}

std::vector<PrivateCapabilityProvider> ScopedDiscoveryState::find_scope_exact_private_providers(
    const CapabilityAuthorityId& capability, const CapabilityAudienceScope& scope, std::uint64_t now,
    const OrgRevocationState& floors) const {
  std::vector<PrivateCapabilityProvider> out;
  // Only records of scope kind 1 are listed here, so a scope of another kind finds nothing.
  auto it = index_.owner_by_capability().find(capability);
  if (it == index_.owner_by_capability().end()) return out;
  for (const auto& key : it->second) {
    if (key.scope != scope) continue;
    const auto* live = store_.live_record(key);
    if (!live || now >= live->expires_at) continue;
    // Hiding a record leaves its key listed under its capabilities, so this check is what keeps
    // revoked providers out of the result.
    if (live->generation < floors.floor_for(live->org, live->provider)) continue;
    out.push_back(PrivateCapabilityProvider::from_verified(*live));
  }
  return out;
}

}  // namespace vyx::mesh::org
