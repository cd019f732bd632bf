// The node's organisation trust members: its node authority, revocation store and floor-raise
// subscription, admission replay guard and failure limiter, org-scoped discovery with its
// relay gate, the org routing registry with its wake, statistics and health, the consumer and
// provider grants with the audience leases, and the part's two loops (the exact-expiry timer
// and the routing supervisor) in a group of its own. A node without an authority directory is
// a valid node: it installs nothing and its floor-raise and installation steps never run.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/rt/join_handle.h"
#include "core/rt/task_group.h"
#include "mesh/fold/capability_index.h"
#include "mesh/identity/entity_id.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/discovery/scoped_publication.h"
#include "mesh/node/internal/discovery/session_routing.h"
#include "mesh/node/internal/org/consumer_grants.h"
#include "mesh/org/admission_replay.h"
#include "mesh/org/authority.h"
#include "mesh/org/revocation.h"
#include "mesh/org/routing_registry.h"
#include "mesh/org/routing_supervisor.h"
#include "mesh/org/scoped_relay.h"
#include "mesh/org/scoped_state.h"

namespace vyx::mesh::org {
struct ProviderGrantSnapshot;
}  // namespace vyx::mesh::org

namespace vyx::mesh::node::org_state {

class ScopedSlotSource;

// The routing authority generation of the org routing slot source: starts at 1, advanced by
// every authority installation and floor raise, retired for good once it cannot advance.
class AuthorityGeneration {
 public:
  enum class Step { kAdvanced, kRetiredNow, kAlreadyRetired };
  struct Advance {
    Step step;
    std::uint64_t generation;  // the value after the call
  };

  // Below the largest value adds 1; at it sets the retired flag (kRetiredNow the first time).
  Advance advance() {
    std::lock_guard lock(mutex_);
    if (generation_ < std::numeric_limits<std::uint64_t>::max()) return {Step::kAdvanced, ++generation_};
    const bool first = !retired_;
    retired_ = true;
    return {first ? Step::kRetiredNow : Step::kAlreadyRetired, generation_};
  }
  std::uint64_t generation() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }
  bool retired() const {
    std::lock_guard lock(mutex_);
    return retired_;
  }
  void set_for_testing(std::uint64_t g) {
    std::lock_guard lock(mutex_);
    generation_ = g;
  }
  // For a reader that must keep the generation still (a routing commit pin): the lock, and the
  // two values read while it is held.
  std::unique_lock<std::mutex> hold() const { return std::unique_lock(mutex_); }
  std::uint64_t generation_held() const noexcept { return generation_; }
  bool retired_held() const noexcept { return retired_; }

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 1;  // guarded by mutex_
  bool retired_ = false;          // guarded by mutex_
};

// The consumer grants the node holds: the snapshot, replaced whole under the one mutex, and
// the generation last published with it. Readers load the snapshot, and may read the
// generation, without the lock.
class ConsumerGrants {
 public:
  std::shared_ptr<const org::ConsumerGrantSnapshot> load() const { return snapshot_.load(); }
  // The lock that orders publications (taken after the scoped commit lock, see slot_source.h).
  std::unique_lock<std::mutex> hold() const { return std::unique_lock(mutex_); }
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_relaxed); }
  // With the lock held: `snapshot` replaces the published one; the generation is raised to
  // `next` when one is given.
  void publish_held(std::shared_ptr<const org::ConsumerGrantSnapshot> snapshot, std::optional<std::uint64_t> next) {
    // Readers that loaded the old snapshot hold their own reference; ours goes here.
    (void)snapshot_.exchange(std::move(snapshot));
    if (next) generation_.store(*next, std::memory_order_relaxed);
  }
  void set_generation_for_testing(std::uint64_t g) {
    std::lock_guard lock(mutex_);
    generation_.store(g, std::memory_order_relaxed);
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<std::shared_ptr<const org::ConsumerGrantSnapshot>> snapshot_{
      std::make_shared<const org::ConsumerGrantSnapshot>(org::ConsumerGrantSnapshot{0, {}})};
  std::atomic<std::uint64_t> generation_{0};  // written under mutex_
};

// The grant audiences the node provides for: the snapshot, replaced whole under the one mutex
// and read without it.
class ProviderGrants {
 public:
  std::shared_ptr<const org::ProviderGrantSnapshot> load() const { return snapshot_.load(); }
  // Calls `edit(current, replacement)` under the lock; a replacement it sets is published.
  // Returns what `edit` returns.
  template <class Edit>
  auto edit(Edit&& edit) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<const org::ProviderGrantSnapshot> replacement;
    auto result = edit(snapshot_.load(), replacement);
    if (replacement) snapshot_.store(std::move(replacement));
    return result;
  }
  void replace(std::shared_ptr<const org::ProviderGrantSnapshot> snapshot) {
    std::lock_guard lock(mutex_);
    snapshot_.store(std::move(snapshot));
  }

 private:
  std::mutex mutex_;
  std::atomic<std::shared_ptr<const org::ProviderGrantSnapshot>> snapshot_;
};

// The floor-raise subscription of the installed revocation store. Replacing or releasing it
// waits for a callback run in progress on another thread.
class RaiseSubscriptionSlot {
 public:
  void replace(org::RaiseSubscription subscription) {
    std::lock_guard lock(mutex_);
    subscription_ = std::move(subscription);  // the previous one is released
  }
  void release() {
    std::lock_guard lock(mutex_);
    subscription_.reset();
  }

 private:
  std::mutex mutex_;
  std::optional<org::RaiseSubscription> subscription_;  // guarded by mutex_
};

// What an authority installation did.
enum class InstallOutcome : std::uint8_t { kUnchanged, kChanged };

using StoreSlot = std::atomic<std::shared_ptr<org::OrgRevocationStore>>;

// The node's organisation state. The tables, counters and cells handed to other parts' loops
// are shared pointers fixed at construction (the registry and its slot source are set once, by
// build_routing); each piece with a lock of its own is one of the classes above. The install
// lock serialises authority installations.
class OrgState {
 public:
  OrgState(std::shared_ptr<org::AdmissionReplayGuard> replay, std::shared_ptr<org::AdmissionFailureLimiter> limiter,
           const rt::TaskGroup& node_tasks);

  // ---- the node authority and its revocation store ----
  // The installed authority, or null.
  std::shared_ptr<const org::NodeAuthority> authority() const { return node_authority_.load(); }
  // The installed store, or null; the slot itself for readers that load it later (a
  // floor-raise callback compares its own handle with it).
  std::shared_ptr<org::OrgRevocationStore> revocation_store() const { return revocation_store_->load(); }
  const std::shared_ptr<StoreSlot>& revocation_store_slot() const noexcept { return revocation_store_; }
  // The lock installations take, shared with the sensing part.
  const std::shared_ptr<std::mutex>& install_lock() const noexcept { return install_lock_; }
  // Authority changes so far (saturating), and the counter itself.
  std::uint64_t authority_changes() const noexcept { return authority_epoch_->load(); }
  const std::shared_ptr<std::atomic<std::uint64_t>>& authority_change_counter() const noexcept {
    return authority_epoch_;
  }
  bool owner_cert_emission() const noexcept { return owner_cert_emission_.load(); }
  std::uint64_t security_epoch() const noexcept { return security_epoch_.load(); }

  // Installs an opened authority, all or nothing, one installation at a time. Refusals, in
  // order: the explicit sensing fleet root equal to the candidate organisation's canonical
  // sensing commitment, the authority's own checks against the clock and its store's floors,
  // an authority of another organisation already installed, a poisoned store, and a store
  // that would lower an installed floor. Then: the same authority object again changes
  // nothing; a new object over the installed store is swapped in; a new store is subscribed
  // to and installed, ownership its floors revoke is retracted and scoped records below them
  // are hidden. Every change advances the routing authority generation and the authority
  // change counter.
  std::expected<InstallOutcome, org::OrgAuthorityError> install_authority(
      const std::shared_ptr<fold::CapabilityFoldHandle>& capability_fold, const identity::EntityId& entity_id,
      std::shared_ptr<const org::NodeAuthority> authority, const std::optional<Key32>& sensing_owner_root = std::nullopt);
  // The owner-certificate emission switch; refused without an installed authority.
  std::expected<void, org::OrgAuthorityError> enable_owner_cert_emission();
  // Releases the floor-raise subscription (drop), waiting for a callback run in progress.
  void release_raise_subscription() { raise_subscription_.release(); }

  // ---- admission ----
  const std::shared_ptr<org::AdmissionReplayGuard>& admission_replay() const noexcept { return admission_replay_; }
  const std::shared_ptr<org::AdmissionFailureLimiter>& admission_failures() const noexcept {
    return admission_failures_;
  }

  // ---- org-scoped discovery ----
  const std::shared_ptr<org::ScopedDiscovery>& scoped_discovery() const noexcept { return scoped_discovery_; }
  const std::shared_ptr<discovery::ScopedMutationPublication>& scoped_publication() const noexcept {
    return scoped_publication_;
  }
  const std::shared_ptr<org::ScopedAnnRelayGate>& scoped_relay_gate() const noexcept { return scoped_relay_gate_; }

  // ---- org routing ----
  // Builds the node's slot source and the registry over it; called once, by the node's
  // constructor. Until then both are absent and nothing invalidates or drives the registry.
  void build_routing(std::shared_ptr<discovery::NodeSessionRouting> sessions);
  const std::shared_ptr<org::NodeOrgRoutingRegistry>& routing() const noexcept { return org_routing_; }
  const std::shared_ptr<ScopedSlotSource>& slot_source() const noexcept { return slot_source_; }
  const std::shared_ptr<org::RoutingHealthCell>& routing_health() const noexcept { return routing_health_; }
  void note_routing_stopped() const;
  const std::shared_ptr<AuthorityGeneration>& authority_generation() const noexcept { return authority_generation_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& slot_snapshot_counter() const noexcept {
    return slot_snapshot_counter_;
  }

  // ---- grants ----
  const std::shared_ptr<ConsumerGrants>& consumer_grants() const noexcept { return consumer_grants_; }
  ProviderGrants& provider_grants() noexcept { return provider_grants_; }
  const ProviderGrants& provider_grants() const noexcept { return provider_grants_; }
  org::OrgAudienceLeases& audience_leases() noexcept { return audience_leases_; }
  const org::OrgAudienceLeases& audience_leases() const noexcept { return audience_leases_; }

  // ---- the loops ----
  // A child of the node's group, stopped with it and waited for by shutdown.
  rt::TaskGroup& tasks() noexcept { return tasks_; }
  // The exact-expiry timer of the scoped discovery state, following its revisions.
  rt::JoinHandle<void> spawn_exact_expiry();
  // True once, for the one caller that may spawn the routing supervisor; false without a
  // registry.
  bool claim_routing_supervisor() noexcept { return org_routing_ && !supervisor_started_.exchange(true); }
  // The routing supervisor, driving the registry from the scoped revisions and its wake.
  rt::JoinHandle<void> spawn_routing_supervisor();

 private:
  std::atomic<std::shared_ptr<const org::NodeAuthority>> node_authority_;
  std::shared_ptr<StoreSlot> revocation_store_ = std::make_shared<StoreSlot>();
  RaiseSubscriptionSlot raise_subscription_;
  std::shared_ptr<std::mutex> install_lock_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::atomic<std::uint64_t>> authority_epoch_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<bool> owner_cert_emission_{false};
  std::atomic<std::uint64_t> security_epoch_{0};

  std::shared_ptr<org::AdmissionReplayGuard> admission_replay_;
  std::shared_ptr<org::AdmissionFailureLimiter> admission_failures_;

  std::shared_ptr<org::ScopedDiscovery> scoped_discovery_ = std::make_shared<org::ScopedDiscovery>();
  std::shared_ptr<discovery::ScopedMutationPublication> scoped_publication_ =
      std::make_shared<discovery::ScopedMutationPublication>();
  std::shared_ptr<org::ScopedAnnRelayGate> scoped_relay_gate_ = std::make_shared<org::ScopedAnnRelayGate>();
  // What the exact-expiry timer sweeps: the scoped discovery state.
  std::shared_ptr<const discovery::ScopedExpirySource> scoped_expiry_;

  std::shared_ptr<org::NodeOrgRoutingRegistry> org_routing_;
  std::shared_ptr<ScopedSlotSource> slot_source_;  // what org_routing_ reads
  std::shared_ptr<org::RoutingWake> org_routing_wake_ = std::make_shared<org::RoutingWake>();
  std::shared_ptr<org::RoutingRegistryStats> org_routing_stats_ = std::make_shared<org::RoutingRegistryStats>();
  std::shared_ptr<org::RoutingSupervisorStats> org_supervisor_stats_ = std::make_shared<org::RoutingSupervisorStats>();
  std::shared_ptr<org::RoutingHealthCell> routing_health_ = org::new_routing_health();
  std::atomic<bool> supervisor_started_{false};

  std::shared_ptr<AuthorityGeneration> authority_generation_ = std::make_shared<AuthorityGeneration>();
  std::shared_ptr<std::atomic<std::uint64_t>> slot_snapshot_counter_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<ConsumerGrants> consumer_grants_ = std::make_shared<ConsumerGrants>();
  ProviderGrants provider_grants_;
  org::OrgAudienceLeases audience_leases_;

  rt::TaskGroup tasks_;
};

// ---- the org steps of construction ----

// The admission settings' checks, in their order: the rate limit ("invalid admission
// rate-limit config: ..."), then the replay limits ("invalid AdmissionReplayConfig: ..."); the
// texts are those of the fatal refusals.
struct AdmissionState {
  std::shared_ptr<org::AdmissionReplayGuard> replay;
  std::shared_ptr<org::AdmissionFailureLimiter> limiter;
};
std::expected<AdmissionState, std::string> build_admission(const MeshNodeConfig& config);

// Opens the configured node authority directory for `entity_id` (blocking); nothing when none
// is configured. The error is the authority's text.
std::expected<std::shared_ptr<const org::NodeAuthority>, std::string> open_node_authority(
    const MeshNodeConfig& config, const identity::EntityId& entity_id);

// BLAKE3 key derivation "vyx.sensing.org-audience.v1" over the organisation id.
Key32 canonical_sensing_commitment(const org::OrgId& org);

// The node's floor-raise callback for the store `subscribed`: while that very handle is the
// installed one it retracts the ownership each raised floor revokes, advances the routing
// authority generation (invalidating older routing facts, retiring the registry once the
// generation cannot advance) and hides scoped records below the new floors, publishing the
// scoped revision when it moved. An empty list (the authority changed) does all but the
// retraction.
org::FloorsRaisedCallback floor_raise_callback(const OrgState& org,
                                               std::shared_ptr<fold::CapabilityFoldHandle> capability_fold,
                                               std::weak_ptr<org::OrgRevocationStore> subscribed);

}  // namespace vyx::mesh::node::org_state
