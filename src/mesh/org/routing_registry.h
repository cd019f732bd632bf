// The per-node table of organisation-scoped routing facts. Each slot is the routing state of one
// capability within one audience scope: which private providers offer it, under which grant
// facts, until when, and which of them the node reaches over a direct session. Every slot
// publishes two atomically swappable cells that readers load without any lock: its base facts
// and its unsensed route pool.
//
// The registry computes no facts itself: it reads them from a SlotSource (the mesh node) and is
// driven by the routing supervisor through DirtyApply. Work is planned under the registry
// mutex, built from a source snapshot without it, and committed only under a pin that proves
// the source has not moved since the snapshot; lost races go back to the pending queue.
//
// Lock order: the source's commit pin before the registry mutex. The source's snapshot and
// pin_if_current are never called with the mutex held, and the wake is signalled after it is
// released.
#pragma once

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "mesh/identity/entity_id.h"
#include "mesh/org/ids.h"
#include "mesh/org/routing_supervisor.h"
#include "mesh/org/scoped_store.h"

namespace vyx::mesh::org {

inline constexpr std::uint64_t kNoExpiry = std::numeric_limits<std::uint64_t>::max();

// A slot: an audience scope and a capability, ordered by scope (as scopes order) and then by
// the capability id.
struct SlotKey {
  CapabilityAudienceScope scope;
  CapabilityAuthorityId capability;

  friend bool operator==(const SlotKey&, const SlotKey&) noexcept = default;
  friend std::strong_ordering operator<=>(const SlotKey& a, const SlotKey& b) noexcept {
    if (auto c = a.scope <=> b.scope; c != 0) return c;
    return a.capability <=> b.capability;
  }
};

// The records below belong to the source; the registry only copies the pointers it is given.
// The source derives its own types from these.
struct ScopedDiscoveryAuthorityStamp {  // grant and authority facts of one slot, and its route facts
  virtual ~ScopedDiscoveryAuthorityStamp() = default;
};
struct DirectEligibility {  // how the node reaches a provider over an existing peer session
  virtual ~DirectEligibility() = default;
};

// The state of the source a commit was pinned at: for the mesh node the scoped discovery
// revision, the routing authority generation, the revocation publication and whether the
// revocation store is poisoned. Compared only for equality, except that the authority
// generation is compared with a bound.
struct SourceEpoch {
  std::uint64_t revision = 0;
  std::uint64_t authority_generation = 0;
  std::uint64_t revocation_publication = 0;
  std::uint8_t flags = 0;
  friend bool operator==(const SourceEpoch&, const SourceEpoch&) noexcept = default;
};

// Handed out by a snapshot and back to pin_if_current; the registry never reads it.
using SourceToken = std::vector<std::uint64_t>;

enum class SourceLiveness : std::uint8_t {
  Live = 0,
  Poisoned = 1,  // the revocation store refuses further use
  Closed = 2,    // the source is terminal: built work is dropped, not queued again
};

using ProviderList = std::shared_ptr<const std::vector<PrivateCapabilityProvider>>;

// What a snapshot reports for one slot.
struct SlotProviders {
  std::shared_ptr<const ScopedDiscoveryAuthorityStamp> stamp;
  ProviderList providers;  // sorted by provider, one entry per provider
  std::uint64_t expires_at = kNoExpiry;
  std::uint64_t grant_generation = 0;  // the node's consumer-grant generation at the snapshot
  bool grants_exhausted = false;
};

// A consistent view of the source for the keys it was taken for.
class SourceSnapshot {
 public:
  virtual ~SourceSnapshot() = default;
  virtual SourceToken token() const = 0;
  virtual SlotProviders providers(const SlotKey& key) const = 0;
};

// Holds the source still until it is destroyed.
class SourceCommitPin {
 public:
  virtual ~SourceCommitPin() = default;
  virtual SourceEpoch epoch() const = 0;
  // Runs `action` under the pin and returns its result while the source is still as pinned;
  // nothing otherwise.
  virtual std::optional<ApplyOutcome> settle_if_current(const std::function<ApplyOutcome()>& action) = 0;
};

// One session view: the node's direct eligibility for an entity, none without a direct session.
class SessionEligibility {
 public:
  virtual ~SessionEligibility() = default;
  virtual std::shared_ptr<const DirectEligibility> eligibility(const identity::EntityId& entity) const = 0;
};

struct SessionObservation {
  std::shared_ptr<const SessionEligibility> view;  // none when the node holds no session view
  std::uint64_t generation = 0;                     // of `view`
  // Always holds the current session generation; its maximum once that generation is exhausted.
  std::shared_ptr<const std::atomic<std::uint64_t>> current_generation;
};

// Where the registry's facts come from. What the registry relies on: a snapshot's token changes
// whenever anything `providers` reports for its keys may have changed, and a held pin keeps
// that true; liveness() takes no lock the registry could be waiting for.
class SlotSource {
 public:
  virtual ~SlotSource() = default;
  virtual std::unique_ptr<SourceSnapshot> snapshot(std::span<const SlotKey> keys) = 0;
  // A pin when the source's current token for `keys` equals `token`; nothing otherwise.
  virtual std::unique_ptr<SourceCommitPin> pin_if_current(std::span<const SlotKey> keys, const SourceToken& token) = 0;
  virtual SourceLiveness liveness() = 0;
  virtual SessionObservation session_view() = 0;
};

// Published base facts of a slot; never changed once published.
struct SlotBaseFacts {
  std::shared_ptr<const ScopedDiscoveryAuthorityStamp> stamp;
  bool grants_exhausted = false;
  std::uint64_t grant_generation = 0;
  ProviderList providers;
  SourceEpoch epoch;
  std::uint64_t incarnation = 0;
  std::uint64_t generation = 0;
  // The earlier of the slot's expiry and its providers' expiries; kNoExpiry for none.
  std::uint64_t expires_at = kNoExpiry;
};

struct UnsensedRouteEntry {
  PrivateCapabilityProvider provider;
  std::shared_ptr<const DirectEligibility> eligibility;  // none without a direct session
};

// A published route pool: the providers usable without sensing, each with its direct-session
// eligibility. It carries the base facts it was published with, so a reader needs one load.
struct ScopedUnsensedRoutePool {
  SlotKey key;
  std::shared_ptr<const ScopedDiscoveryAuthorityStamp> route_facts;
  SourceEpoch epoch;
  std::shared_ptr<const SlotBaseFacts> base;
  std::shared_ptr<const std::vector<UnsensedRouteEntry>> entries;
  std::uint64_t session_generation = 0;
  std::uint64_t expires_at = kNoExpiry;
};

// The two cells of one slot, as readers hold them. An empty cell means no facts; a loaded record
// stays valid for as long as the reader keeps it. Withdrawal empties the pool before the base;
// publication fills the base before the pool.
class SlotCells {
 public:
  std::shared_ptr<const SlotBaseFacts> base() const { return base_.load(std::memory_order_acquire); }
  std::shared_ptr<const ScopedUnsensedRoutePool> pool() const { return pool_.load(std::memory_order_acquire); }

 private:
  friend class NodeOrgRoutingRegistry;
  std::atomic<std::shared_ptr<const SlotBaseFacts>> base_;
  std::atomic<std::shared_ptr<const ScopedUnsensedRoutePool>> pool_;
};

// Monotonic counters, only ever increased.
struct RoutingRegistryStats {
  std::atomic<std::uint64_t> published{0};
  std::atomic<std::uint64_t> superseded{0};
  std::atomic<std::uint64_t> withdrawn{0};
  std::atomic<std::uint64_t> stale_apply{0};
  std::atomic<std::uint64_t> settle_refused{0};
  std::atomic<std::uint64_t> pools_published{0};
  std::atomic<std::uint64_t> pools_withdrawn_session{0};
  std::atomic<std::uint64_t> pools_deferred{0};
  std::atomic<std::uint64_t> sweeps{0};
};

// No operation fails: a stale incarnation, a source that moved, a pin that would not settle or a
// slot redefined during the build all come back as Retry with the work kept in the queue. The
// invalidation operations may be called from any thread at any time.
class NodeOrgRoutingRegistry final : public DirtyApply {
 public:
  static constexpr std::size_t kBatch = 64;

  static std::shared_ptr<NodeOrgRoutingRegistry> create(std::shared_ptr<SlotSource> source,
                                                        std::shared_ptr<RoutingWake> wake,
                                                        std::shared_ptr<RoutingRegistryStats> stats);
  NodeOrgRoutingRegistry(std::shared_ptr<SlotSource> source, std::shared_ptr<RoutingWake> wake,
                         std::shared_ptr<RoutingRegistryStats> stats);

  ApplyOutcome apply(std::uint64_t incarnation, ApplyRequest request) override;
  void activate_incarnation(std::uint64_t incarnation) override;
  void deactivate_incarnation(std::uint64_t incarnation) override;
  std::optional<std::uint64_t> next_deadline() override;
  std::uint64_t retire_expired(std::uint64_t now_secs) override;

  // Withdraws (pools only) the route pools built from a session view older than `bound`.
  void invalidate_session_older_than(std::uint64_t bound);
  // Withdraws the slots whose base facts were built under a routing authority generation older
  // than `bound`.
  void invalidate_authority_older_than(std::uint64_t bound);
  // Withdraws every slot and drops all pending work; wakes nobody.
  void retire_terminal();
  // Wakes the supervisor while the source is live.
  void mark_if_movement();
  // The node published a new consumer-grant snapshot: withdraws and queues the slots of the
  // grant audience (grant_id, audience_id) built under an older consumer-grant generation (or
  // all but those built with grants exhausted, when the generation is exhausted).
  void note_consumer_grant_movement(const Bytes32& grant_id, const Bytes32& audience_id,
                                    std::uint64_t new_grant_generation, bool exhausted);

  // Registers a slot, or redefines it (raising its generation, so that builds planned under the
  // old definition are discarded), lists it under every capability it depends on (its own
  // among them) and queues it. Returns the slot's cells for readers.
  std::shared_ptr<const SlotCells> register_slot(const SlotKey& key,
                                                 std::span<const CapabilityAuthorityId> depends_on = {});
  // The cells of a registered slot, or none.
  std::shared_ptr<const SlotCells> cells(const SlotKey& key) const;

  // Introspection for tests and diagnostics.
  std::vector<SlotKey> pending_keys() const;
  bool full_pass() const;
  std::optional<std::uint64_t> active_incarnation() const;

 private:
  struct Slot {
    std::shared_ptr<SlotCells> cells;
    std::uint64_t generation = 0;
  };
  // All mutable state, behind `mutex_`.
  struct RegistryInner {
    std::optional<std::uint64_t> active_incarnation;
    std::map<SlotKey, Slot> slots;
    std::map<CapabilityAuthorityId, std::set<SlotKey>> authority_index;
    std::set<SlotKey> pending;
    bool full_pass = false;
    std::optional<SlotKey> cursor;

    // Withdraws the slot (pool first); true when it existed and had base facts.
    bool invalidate(const SlotKey& key);
    // Withdraws every slot and queues every key; returns how many base facts were withdrawn.
    std::uint64_t invalidate_and_queue_all();
  };
  struct Planned {
    SlotKey key;
    std::uint64_t generation;
  };
  struct BuiltSlot;

  static bool withdraw(SlotCells& cells);
  // The closing step of a commit, under the mutex and the pin.
  static ApplyOutcome settle(RegistryInner& inner, std::uint64_t incarnation, const SourceEpoch& epoch,
                             RoutingRegistryStats& stats);
  static void requeue_matching(RegistryInner& inner, const std::vector<BuiltSlot>& built);
  ApplyOutcome empty_commit(std::uint64_t incarnation);
  void wake_supervisor() { wake_->wake(); }

  std::shared_ptr<SlotSource> source_;
  std::shared_ptr<RoutingWake> wake_;
  std::shared_ptr<RoutingRegistryStats> stats_;
  mutable std::mutex mutex_;
  RegistryInner inner_;
};

}  // namespace vyx::mesh::org
