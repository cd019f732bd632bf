// The node's organisation trust members: its node authority, revocation store and floor-raise
// subscription, admission replay guard and failure limiter, org-scoped discovery with its
// relay gate, the org routing wake, statistics and health, and the small counters the routing
// slot source reads. A node without an authority directory is a valid node: it installs
// nothing and its floor-raise and installation steps never run.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "mesh/fold/capability_index.h"
#include "mesh/identity/entity_id.h"
#include "mesh/node/config.h"
#include "mesh/node/discovery/scoped_publication.h"
#include "mesh/node/org/consumer_grants.h"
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

struct ConsumerGrantGeneration {
  std::mutex mutex;
  std::uint64_t generation = 0;  // guarded by mutex
};

using StoreSlot = std::atomic<std::shared_ptr<org::OrgRevocationStore>>;

struct OrgState {
  std::atomic<std::shared_ptr<const org::NodeAuthority>> node_authority;
  // The installed store handle; a floor-raise callback compares its own handle with it.
  std::shared_ptr<StoreSlot> revocation_store = std::make_shared<StoreSlot>();
  std::mutex raise_subscription_mutex;
  std::optional<org::RaiseSubscription> revocation_raise_subscription;  // guarded by raise_subscription_mutex
  std::shared_ptr<std::mutex> authority_install_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::atomic<std::uint64_t>> authority_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> owner_cert_emission = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> security_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);

  std::shared_ptr<org::AdmissionReplayGuard> admission_replay;
  std::shared_ptr<org::AdmissionFailureLimiter> admission_failures;

  std::shared_ptr<org::ScopedDiscovery> scoped_discovery = std::make_shared<org::ScopedDiscovery>();
  std::shared_ptr<discovery::ScopedMutationPublication> scoped_publication =
      std::make_shared<discovery::ScopedMutationPublication>();
  std::shared_ptr<org::ScopedAnnRelayGate> scoped_relay_gate = std::make_shared<org::ScopedAnnRelayGate>();
  // What the exact-expiry timer sweeps: the scoped discovery state.
  std::shared_ptr<const discovery::ScopedExpirySource> scoped_expiry;

  // The registry is built over the node's slot source, which comes with org-scoped discovery;
  // until then it is absent and nothing invalidates or drives it.
  std::shared_ptr<org::NodeOrgRoutingRegistry> org_routing;
  std::shared_ptr<ScopedSlotSource> slot_source;  // what org_routing reads
  std::shared_ptr<org::RoutingWake> org_routing_wake = std::make_shared<org::RoutingWake>();
  std::shared_ptr<org::RoutingRegistryStats> org_routing_stats = std::make_shared<org::RoutingRegistryStats>();
  std::shared_ptr<org::RoutingSupervisorStats> org_supervisor_stats = std::make_shared<org::RoutingSupervisorStats>();
  std::shared_ptr<org::RoutingHealthCell> routing_health = org::new_routing_health();
  std::shared_ptr<std::atomic<bool>> org_routing_supervisor_started = std::make_shared<std::atomic<bool>>(false);

  std::shared_ptr<std::array<std::atomic<std::uint64_t>, 8>> org_scope_counters =
      std::make_shared<std::array<std::atomic<std::uint64_t>, 8>>();
  std::shared_ptr<AuthorityGeneration> authority_generation = std::make_shared<AuthorityGeneration>();
  std::shared_ptr<ConsumerGrantGeneration> consumer_grant_generation = std::make_shared<ConsumerGrantGeneration>();
  std::shared_ptr<std::atomic<std::uint64_t>> slot_snapshot_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Replaced whole under provider_grant_mutex (provider_grants.h); read without it.
  std::mutex provider_grant_mutex;
  std::atomic<std::shared_ptr<const org::ProviderGrantSnapshot>> provider_grants;
  // Replaced whole, under the consumer-grant generation's lock (see consumer_grants.h).
  using ConsumerGrantCell = std::atomic<std::shared_ptr<const org::ConsumerGrantSnapshot>>;
  std::shared_ptr<ConsumerGrantCell> consumer_grants =
      std::make_shared<ConsumerGrantCell>(std::make_shared<const org::ConsumerGrantSnapshot>(org::ConsumerGrantSnapshot{0, {}}));
  std::shared_ptr<org::OrgAudienceLeases> audience_leases = std::make_shared<org::OrgAudienceLeases>();

  OrgState(std::shared_ptr<org::AdmissionReplayGuard> replay, std::shared_ptr<org::AdmissionFailureLimiter> limiter);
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

// Installs an opened authority, all or nothing, one installation at a time. Refusals, in
// order: the explicit sensing fleet root equal to the candidate organisation's canonical
// sensing commitment, the authority's own checks against the clock and its store's floors, an
// authority of another organisation already installed, a poisoned store, and a store that
// would lower an installed floor. Then: the same authority object again changes nothing; a new
// object over the installed store is swapped in; a new store is subscribed to and installed,
// ownership its floors revoke is retracted and scoped records below them are hidden. Every
// change advances the routing authority generation and the authority change counter.
enum class InstallOutcome : std::uint8_t { kUnchanged, kChanged };
std::expected<InstallOutcome, org::OrgAuthorityError> install_node_authority(
    OrgState& org, const std::shared_ptr<fold::CapabilityFoldHandle>& capability_fold,
    const identity::EntityId& entity_id, std::shared_ptr<const org::NodeAuthority> authority,
    const std::optional<Key32>& sensing_owner_root = std::nullopt);

// BLAKE3 key derivation "vyx.sensing.org-audience.v1" over the organisation id.
Key32 canonical_sensing_commitment(const org::OrgId& org);

// The owner-certificate emission switch; refused without an installed authority.
std::expected<void, org::OrgAuthorityError> set_owner_cert_emission(OrgState& org);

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
