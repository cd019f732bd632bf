// What a node knows about org-scoped providers, and what org routing must recompute because of
// it: the scoped discovery state with its capability index, expiry bookkeeping and the dirty
// capability marks that the routing supervisor drains.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "mesh/identity/entity_id.h"
#include "mesh/org/ids.h"
#include "mesh/org/revocation.h"
#include "mesh/org/scoped_store.h"

namespace vyx::mesh::org {

// The capabilities whose visible providers changed since the last drain: nothing, a bounded
// set, or everything. A set that would grow past kMaxIds degrades to All instead.
class DirtyCapabilities {
 public:
  enum class Kind : std::uint8_t { Clean, Some, All };
  static constexpr std::size_t kMaxIds = 256;
  using IdSet = std::set<CapabilityAuthorityId>;

  DirtyCapabilities() = default;
  static DirtyCapabilities clean() { return {}; }
  static DirtyCapabilities all() { return DirtyCapabilities(Kind::All, {}); }
  // A set of ids as one mark would leave a clean value: All above kMaxIds, Clean when empty.
  static DirtyCapabilities some(const IdSet& ids) {
    DirtyCapabilities d;
    d.mark(ids);
    return d;
  }

  Kind kind() const noexcept { return kind_; }
  bool is_clean() const noexcept { return kind_ == Kind::Clean; }
  bool is_all() const noexcept { return kind_ == Kind::All; }
  // The marked ids; empty unless kind() is Some.
  const IdSet& ids() const noexcept { return ids_; }

  // Adds `ids` to the mark. An empty set changes nothing; All stays All.
  void mark(const IdSet& ids);
  // Everything must be recomputed; any pending set is dropped.
  void mark_all() noexcept {
    kind_ = Kind::All;
    ids_.clear();
  }
  // Hands the mark over and leaves Clean behind.
  DirtyCapabilities take() noexcept { return std::exchange(*this, DirtyCapabilities{}); }

  friend bool operator==(const DirtyCapabilities&, const DirtyCapabilities&) = default;

 private:
  DirtyCapabilities(Kind kind, IdSet ids) : kind_(kind), ids_(std::move(ids)) {}

  Kind kind_ = Kind::Clean;
  IdSet ids_;  // non-empty exactly when kind_ is Some
};

// Maps capabilities and providers to the records of the store.
// Invariants: no map holds an empty set; a key is in visible_by_provider() only if it is in
// record_capabilities().
class ScopedCapabilityIndex {
 public:
  using CapabilityList = std::shared_ptr<const std::vector<CapabilityAuthorityId>>;
  using KeySet = std::set<ScopedStoreKey>;

  // Indexes the record under `key` with the capabilities it declares, replacing a previous
  // list. Only owner-audience records (scope kind 1) are indexed by capability.
  void insert_record(const ScopedStoreKey& key, CapabilityList capabilities);
  // Drops every trace of the key.
  void remove_record(const ScopedStoreKey& key);
  // Hides the key from its provider's visible records; the capability list stays.
  void retract_floor_visibility(const ScopedStoreKey& key);
  // Adds the key's capabilities to `out`, but only while the key is visible: a record hidden
  // already was accounted for when it was hidden.
  void note_removed_record(const ScopedStoreKey& key, DirtyCapabilities::IdSet& out) const;

  const std::map<CapabilityAuthorityId, KeySet>& owner_by_capability() const noexcept { return owner_by_capability_; }
  const std::map<ScopedStoreKey, CapabilityList>& record_capabilities() const noexcept { return record_capabilities_; }
  const std::map<identity::EntityId, KeySet>& visible_by_provider() const noexcept { return visible_by_provider_; }

 private:
  bool is_visible(const ScopedStoreKey& key) const;

  std::map<CapabilityAuthorityId, KeySet> owner_by_capability_;
  std::map<ScopedStoreKey, CapabilityList> record_capabilities_;
  std::map<identity::EntityId, KeySet> visible_by_provider_;
};

// Everything a node knows about org-scoped providers: the store, its capability index, the
// dirty marks org routing drains, the revision that tells it something changed, and the expiry
// times that drive the exact-expiry timer. No operation fails or waits; all run under the mutex
// of the ScopedDiscovery that holds the state.
// Invariant: live_expiries() and expiry_slots() agree, each registered time counted once per key.
class ScopedDiscoveryState {
 public:
  static constexpr std::uint64_t kRevisionSaturated = std::numeric_limits<std::uint64_t>::max();
  using CapabilityList = ScopedCapabilityIndex::CapabilityList;

  ScopedDiscoveryState() : drain_claim_(std::make_shared<std::atomic<bool>>(false)) {}

  // The capabilities whose visible providers changed since the last drain.
  DirtyCapabilities& dirty() noexcept { return dirty_; }
  const DirtyCapabilities& dirty() const noexcept { return dirty_; }
  // Set while one org-routing task owns the drain of dirty(); the pointer never changes, so it
  // may be read outside the mutex.
  const std::shared_ptr<std::atomic<bool>>& drain_claim() const noexcept { return drain_claim_; }

  // Bumped each time dirty() is marked; it only grows, and stops at its maximum, after which
  // revision_saturated() stays set.
  std::uint64_t revision() const noexcept { return revision_; }
  bool revision_saturated() const noexcept { return revision_saturated_; }

  // The drain: hands the mark over (leaving it clean) together with the revision it belongs to.
  std::pair<DirtyCapabilities, std::uint64_t> drain() { return {dirty_.take(), revision_}; }
  // Marks `ids` dirty and bumps the revision, when `ids` is not empty.
  void mark_and_bump(const DirtyCapabilities::IdSet& ids);

  // Stores a verified record through the store and keeps the index, the expiry bookkeeping and
  // the dirty marks in step with what it did, the keys it removed on the way included.
  // `capabilities` is what the record declares.
  UpsertResult upsert_verified(const ScopedStoreKey& key, VerifiedScopedCapability record,
                               CapabilityList capabilities, std::uint64_t now,
                               const InstalledGrantIds& installed_grants);
  // Drops the records expired at `now`; returns how many.
  std::size_t sweep_expired(std::uint64_t now);
  // Hides the visible records that the raised floors revoke (same organisation and member,
  // generation below the floor); they stay stored until their expiry. Returns how many.
  std::size_t note_floors_raised(std::span<const RaisedFloor> raised);
  // The visible providers of `capability` in exactly `scope`, in key order, at `now` and under
  // `floors`.
  std::vector<PrivateCapabilityProvider> find_scope_exact_private_providers(
      const CapabilityAuthorityId& capability, const CapabilityAudienceScope& scope, std::uint64_t now,
      const OrgRevocationState& floors) const;

  // Forgets the expiry registered for the key, giving back its slot.
  void forget_live_expiry(const ScopedStoreKey& key);
  // One fewer record expires at `t`.
  void release_expiry_slot(std::uint64_t t);
  // The earliest registered expiry: when the exact-expiry timer sweeps next.
  std::optional<std::uint64_t> next_expiry() const noexcept;

  const ScopedDiscoveryStore& store() const noexcept { return store_; }
  const ScopedCapabilityIndex& index() const noexcept { return index_; }
  const std::map<std::uint64_t, std::uint32_t>& expiry_slots() const noexcept { return expiry_slots_; }
  const std::map<ScopedStoreKey, std::uint64_t>& live_expiries() const noexcept { return live_expiries_; }

  // Puts the revision where a long-lived node would have it (tests of saturation).
  void set_revision_for_test(std::uint64_t r) noexcept { revision_ = r; }

 private:
  void bump_revision() noexcept;
  void register_live_expiry(const ScopedStoreKey& key, std::uint64_t t);
  // The index and expiry side of a key the store no longer holds live.
  void drop_removed(const ScopedStoreKey& key, DirtyCapabilities::IdSet& dirty);

  DirtyCapabilities dirty_;
  std::shared_ptr<std::atomic<bool>> drain_claim_;
  ScopedDiscoveryStore store_;
  ScopedCapabilityIndex index_;
  std::uint64_t revision_ = 0;
  std::map<std::uint64_t, std::uint32_t> expiry_slots_;
  std::map<ScopedStoreKey, std::uint64_t> live_expiries_;
  bool revision_saturated_ = false;
};

// The scoped discovery state behind its mutex, shared by reference counting between the
// ingest, the sweeps, the floor-raise handler, the discovery lookups and the routing
// supervisor. The mutex is held for whole operations and never across a wait.
class ScopedDiscovery {
 public:
  ScopedDiscovery() = default;
  ScopedDiscovery(const ScopedDiscovery&) = delete;
  ScopedDiscovery& operator=(const ScopedDiscovery&) = delete;

  // Runs `fn` on the state under the mutex and returns its result.
  template <class F>
  decltype(auto) with_state(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(state_);
  }
  template <class F>
  decltype(auto) with_state(F&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(std::as_const(state_));
  }
  const std::shared_ptr<std::atomic<bool>>& drain_claim() const noexcept { return state_.drain_claim(); }

 private:
  mutable std::mutex mutex_;
  ScopedDiscoveryState state_;
};

}  // namespace vyx::mesh::org
