// The scoped discovery store: per audience and provider, the latest org-private announcement
// this node could open and verify, with the version memory that refuses replays of older
// announcements until the latest expiry accepted for the key.
//
// The store has no lock of its own: it lives inside the scoped discovery state and is only
// reached under that state's mutex, held for the whole of each call.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/bytes.h"
#include "mesh/identity/entity_id.h"
#include "mesh/org/ids.h"

namespace vyx::mesh::org {

struct OrgCapabilityGrant;
class OrgRevocationState;

// One stored record: (audience scope, provider), ordered by scope and then by provider.
struct ScopedStoreKey {
  CapabilityAudienceScope scope;
  identity::EntityId provider;

  friend bool operator==(const ScopedStoreKey&, const ScopedStoreKey&) noexcept = default;
  friend std::strong_ordering operator<=>(const ScopedStoreKey& a, const ScopedStoreKey& b) noexcept {
    if (auto c = a.scope <=> b.scope; c != 0) return c;
    return a.provider <=> b.provider;
  }
};

// The live record of one key, built by the ingest from an announcement that opened with the
// audience key and passed the membership (and, for a grant audience, the grant) checks.
struct VerifiedScopedCapability {
  Bytes payload;  // the opened payload: the compact encoding of the provider's capability set
  identity::EntityId provider;
  OrgId org;
  std::uint64_t version = 0;
  // The smallest of the announcement's expiry, the certificate's not_after and, for a grant
  // audience, the grant's not_after (Unix seconds).
  std::uint64_t expires_at = 0;
  std::uint32_t generation = 0;  // of the provider's membership certificate
  bool via_grant = false;
  std::array<std::uint8_t, 64> grant_signature{};  // the grant instance; meaningful when via_grant
  CapabilityAudienceScope scope;
};

// The value of one key. A tombstone (no live record) keeps the highest accepted version until
// retain_until, so that an older announcement replayed after an early expiry is still stale.
// Invariant: live_until <= retain_until.
struct StoredEntry {
  std::optional<VerifiedScopedCapability> live;
  std::uint64_t version = 0;
  std::uint64_t live_until = 0;
  std::uint64_t retain_until = 0;
};

enum class UpsertOutcome : std::uint8_t {
  Inserted = 0,             // a new key was stored
  Replaced = 1,             // the key existed and the record carried a higher version
  Stale = 2,                // the key existed with an equal or higher version; nothing changed
  UnsupportedScope = 3,     // scope kind 0; nothing stored
  NoRoom = 4,               // the store or the scope is full even after sweeping and eviction
  TooManyCapabilities = 5,  // the record declares more than kMaxCapabilitiesPerRecord ids
};

// What upsert_verified did: its outcome, and every key it removed on the way (swept or
// evicted), which the caller must drop from its index whatever the outcome.
struct UpsertResult {
  UpsertOutcome outcome = UpsertOutcome::Stale;
  std::vector<ScopedStoreKey> removed;
};

// What lookups hand to org routing about one provider, copied from a live record.
struct PrivateCapabilityProvider {
  identity::EntityId provider;
  OrgId org;
  std::uint64_t expires_at = 0;
  std::uint64_t version = 0;

  static PrivateCapabilityProvider from_verified(const VerifiedScopedCapability& record) noexcept {
    return {record.provider, record.org, record.expires_at, record.version};
  }
  friend bool operator==(const PrivateCapabilityProvider&, const PrivateCapabilityProvider&) noexcept = default;
};

using ScopeCounts = std::map<CapabilityAudienceScope, std::size_t>;
// The grant ids this node currently holds as a consumer; entries of other grant audiences may
// be evicted to make room.
using InstalledGrantIds = std::set<Bytes32>;

// Decrements the scope's count, removing the scope when the count was 1. An absent scope
// changes nothing.
void release_scope_slot(ScopeCounts& scope_counts, const CapabilityAudienceScope& scope) noexcept;

class ScopedDiscoveryStore {
 public:
  // A new owner-audience key is refused once the store holds this many entries.
  static constexpr std::size_t kMaxEntries = 8192;
  // A new grant-audience key is refused earlier: the last kOwnerReserve places belong to the
  // owner audience.
  static constexpr std::size_t kOwnerReserve = 1024;
  static constexpr std::size_t kMaxGrantEntries = kMaxEntries - kOwnerReserve;
  static constexpr std::size_t kMaxEntriesPerScope = 1024;
  static constexpr std::size_t kMaxCapabilitiesPerRecord = 64;

  using Entries = std::map<ScopedStoreKey, StoredEntry>;

  // The live record of the key; nullptr when the key is absent or a tombstone. The pointer is
  // valid until the next change of the store.
  const VerifiedScopedCapability* live_record(const ScopedStoreKey& key) const noexcept;
  // The number of entries (live and tombstones) of the scope.
  std::size_t entries_in_scope(const CapabilityAudienceScope& scope) const noexcept;

  // Walks every entry in key order: a live record whose live_until has come is dropped (its key
  // is reported), and an entry whose retain_until has come is removed whole. A record that
  // expires together with its retention is both reported and removed.
  std::vector<ScopedStoreKey> sweep_expired(std::uint64_t now);

  // Stores a verified record under the key. Refusals leave the store unchanged, except that
  // sweeps and evictions done to make room stay done and are reported in `removed`. Only
  // entries of grant audiences outside `installed_grants` are ever evicted.
  UpsertResult upsert_verified(const ScopedStoreKey& key, VerifiedScopedCapability record,
                               std::size_t capability_count, std::uint64_t now,
                               const InstalledGrantIds& installed_grants);

  // The live grant-audience records admitted through this grant instance: scope (grant id,
  // grant audience id), via_grant with the grant's signature, live_until later than now, and
  // generation not below the floor of (org, provider).
  std::vector<const VerifiedScopedCapability*> find_capabilities_for_grant(
      const OrgCapabilityGrant& grant, std::uint64_t now, const OrgRevocationState& floors) const;

  const Entries& entries() const noexcept { return entries_; }
  const ScopeCounts& scope_counts() const noexcept { return scope_counts_; }
  std::size_t size() const noexcept { return entries_.size(); }

 private:
  // Removes one entry and gives back its scope slot.
  Entries::iterator erase_entry(Entries::iterator it);
  // Evicts entries of uninstalled grants (tombstones first, then live ones, each in key order)
  // until fewer than `limit` entries remain.
  void evict_uninstalled(std::size_t limit, const InstalledGrantIds& installed_grants,
                         std::vector<ScopedStoreKey>& removed);

  // Invariant: scope_counts_[s] is the number of entries_ keys of scope s; no zero counts.
  Entries entries_;
  ScopeCounts scope_counts_;
};

}  // namespace vyx::mesh::org
