/*
 * Keeps a size-limited, ordered map of verified records, with a count of entries per scope beside
 * it. An upsert first refuses what it cannot store, then compares versions if the key exists, and
 * otherwise makes room by sweeping expired entries and evicting those of uninstalled grants before
 * it inserts. The map and the counts change together: a new key raises its count in
 * upsert_verified, and removals go through erase_entry. Time comes in as an argument, so an
 * expired record stays in place until a sweep runs.
 */
#include "mesh/org/scoped_store.h"

#include <algorithm>

#include "mesh/org/grant.h"
#include "mesh/org/revocation.h"

namespace vyx::mesh::org {

// Erases the scope at 1 instead of storing 0, which keeps abandoned scopes from piling up in the
// map and the unsigned count from wrapping.
void release_scope_slot(ScopeCounts& scope_counts, const CapabilityAudienceScope& scope) noexcept {
  auto it = scope_counts.find(scope);
  if (it == scope_counts.end()) return;
  if (it->second <= 1) {
    scope_counts.erase(it);
  } else {
    --it->second;
  }
}

const VerifiedScopedCapability* ScopedDiscoveryStore::live_record(const ScopedStoreKey& key) const noexcept {
  auto it = entries_.find(key);
  if (it == entries_.end() || !it->second.live) return nullptr;
  return &*it->second.live;
}

std::size_t ScopedDiscoveryStore::entries_in_scope(const CapabilityAudienceScope& scope) const noexcept {
  auto it = scope_counts_.find(scope);
  return it == scope_counts_.end() ? 0 : it->second;
}

// The slot is released first because the key that names the scope dies with the entry. The
// returned iterator is the next entry, which lets the loops below erase while they walk.
ScopedDiscoveryStore::Entries::iterator ScopedDiscoveryStore::erase_entry(Entries::iterator it) {
  release_scope_slot(scope_counts_, it->first.scope);
  return entries_.erase(it);
}

std::vector<ScopedStoreKey> ScopedDiscoveryStore::sweep_expired(std::uint64_t now) {
  std::vector<ScopedStoreKey> dropped;
  for (auto it = entries_.begin(); it != entries_.end();) {
    StoredEntry& entry = it->second;
    // The expiry second itself counts as expired. With live_until 100 and retain_until 200, a
    // sweep at 100 drops the record and reports the key, the tombstone stays, and a sweep at 200
    // erases it without a second report.
    if (entry.live && now >= entry.live_until) {
      entry.live.reset();
      dropped.push_back(it->first);
    }
    if (now >= entry.retain_until) {
      it = erase_entry(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

void ScopedDiscoveryStore::evict_uninstalled(std::size_t limit, const InstalledGrantIds& installed_grants,
                                             std::vector<ScopedStoreKey>& removed) {
  // Installed grants and scopes of other kinds are never candidates, so the store can still be
  // full after both passes.
  auto evictable = [&](const Entries::value_type& e) {
    return e.first.scope.kind == 2 && !installed_grants.contains(e.first.scope.first);
  };
  // Tombstones first: they only hold version memory. Then live records, each pass in key order.
  for (bool tombstones : {true, false}) {
    // The size is tested before each step, so no more is evicted than needed: 7170 entries against
    // a limit of 7168 lose three and end at 7167.
    for (auto it = entries_.begin(); it != entries_.end() && entries_.size() >= limit;) {
      if (evictable(*it) && it->second.live.has_value() != tombstones) {
        // Tombstones are reported too, so a key that was swept earlier in the same upsert can
        // appear twice in the list.
        removed.push_back(it->first);
        it = erase_entry(it);
      } else {
        ++it;
      }
    }
    if (entries_.size() < limit) return;
  }
}

UpsertResult ScopedDiscoveryStore::upsert_verified(const ScopedStoreKey& key, VerifiedScopedCapability record,
                                                   std::size_t capability_count, std::uint64_t now,
                                                   const InstalledGrantIds& installed_grants) {
  UpsertResult result;
  if (capability_count > kMaxCapabilitiesPerRecord) {
    result.outcome = UpsertOutcome::TooManyCapabilities;
    return result;
  }
  if (key.scope.kind == 0) {
    result.outcome = UpsertOutcome::UnsupportedScope;
    return result;
  }

  if (auto it = entries_.find(key); it != entries_.end()) {
    StoredEntry& entry = it->second;
    // A tombstone takes part in this test as well: one holding version 5 refuses 5 and accepts 6,
    // which makes the key live again. The scope count stays as it is, since the key was already
    // counted.
    if (record.version <= entry.version) {
      result.outcome = UpsertOutcome::Stale;
      return result;
    }
    entry.version = record.version;
    entry.live_until = record.expires_at;
    // Retention never shrinks. If version 1 expires at 200 and version 2 at 100, the entry is kept
    // until 200; otherwise version 1 could come back as a new key between 100 and 200.
    entry.retain_until = std::max(entry.retain_until, record.expires_at);
    entry.live = std::move(record);
    result.outcome = UpsertOutcome::Replaced;
    return result;
  }

  auto append_swept = [&] {
    auto swept = sweep_expired(now);
    result.removed.insert(result.removed.end(), swept.begin(), swept.end());
  };

  // The limit is compared with the size of the whole store, not with the number of grant entries:
  // 8192 for kind 1, and 8192 - 1024 = 7168 for the others.
  const std::size_t limit = key.scope.kind == 1 ? kMaxEntries : kMaxGrantEntries;
  if (entries_.size() >= limit) {
    append_swept();
    if (entries_.size() >= limit) evict_uninstalled(limit, installed_grants, result.removed);
    if (entries_.size() >= limit) {
      result.outcome = UpsertOutcome::NoRoom;
      return result;
    }
  }
  // A full scope is relieved by sweeping alone, never by eviction. Tombstones count towards it
  // until their retention ends.
  if (entries_in_scope(key.scope) >= kMaxEntriesPerScope) {
    append_swept();
    if (entries_in_scope(key.scope) >= kMaxEntriesPerScope) {
      result.outcome = UpsertOutcome::NoRoom;
      return result;
    }
  }

  // Counted only after the last refusal, so a refused key leaves no count behind. A scope not yet
  // in the map starts from 0.
  ++scope_counts_[key.scope];
  StoredEntry entry;
  entry.version = record.version;
  entry.live_until = record.expires_at;
  entry.retain_until = record.expires_at;
  entry.live = std::move(record);
  entries_.emplace(key, std::move(entry));
  result.outcome = UpsertOutcome::Inserted;
  return result;
}

std::vector<const VerifiedScopedCapability*> ScopedDiscoveryStore::find_capabilities_for_grant(
    const OrgCapabilityGrant& grant, std::uint64_t now, const OrgRevocationState& floors) const {
  std::vector<const VerifiedScopedCapability*> found;
  if (!grant.discovery) return found;
  // Every key of this grant id lies in one range: kind 2, first identifier the grant id.
  const ScopedStoreKey from{CapabilityAudienceScope::grant(grant.grant_id, Bytes32{}), identity::EntityId{}};
  for (auto it = entries_.lower_bound(from);
       it != entries_.end() && it->first.scope.kind == 2 && it->first.scope.first == grant.grant_id; ++it) {
    const StoredEntry& entry = it->second;
    // Expired records may still be waiting for a sweep, hence the time test here.
    if (!entry.live || entry.live_until <= now) continue;
    const VerifiedScopedCapability& record = *entry.live;
    // A generation equal to the floor passes: with floor 3, generation 2 is skipped and 3 is kept.
    if (record.generation < floors.floor_for(record.org, record.provider)) continue;
    if (!record.via_grant || record.grant_signature != grant.signature ||
        it->first.scope.second != grant.discovery->audience_id) {
      continue;
    }
    // The pointers lead into the map itself and dangle once their entry is replaced, swept or
    // evicted.
    found.push_back(&record);
  }
  return found;
}

}  // namespace vyx::mesh::org
