// The node's organisation trust members: its node authority, revocation store and floor-raise
// subscription, admission replay guard and failure limiter, org-scoped discovery, the org
// routing registry with its wake, statistics and health, and the small counters the routing
// slot source reads. The org types themselves belong to organisation trust; until they are
// wired in here the node holds none of them (a node without an authority directory is a
// valid node), and every org step of construction and start below does nothing.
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

#include "core/rt/join_handle.h"
#include "mesh/node/config.h"
#include "mesh/node/discovery/scoped_publication.h"

namespace vyx::mesh::org {
class NodeAuthority;
class OrgRevocationStore;
class RaiseSubscription;
class AdmissionReplayGuard;
class AdmissionFailureLimiter;
class ScopedDiscoveryState;
class ScopedAnnRelayGate;
class NodeOrgRoutingRegistry;
class RoutingWake;
struct RoutingHealth;
struct RoutingRegistryStats;
struct RoutingSupervisorStats;
struct ProviderGrantSnapshot;
struct ConsumerGrantSnapshot;
class OrgAudienceLeases;
}  // namespace vyx::mesh::org

namespace vyx::mesh::node::org_state {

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
  std::mutex& lock() noexcept { return mutex_; }
  void set_for_testing(std::uint64_t g) {
    std::lock_guard lock(mutex_);
    generation_ = g;
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 1;  // guarded by mutex_
  bool retired_ = false;          // guarded by mutex_
};

struct ConsumerGrantGeneration {
  std::mutex mutex;
  std::uint64_t generation = 0;  // guarded by mutex
};

struct OrgState {
  std::atomic<std::shared_ptr<const org::NodeAuthority>> node_authority;
  std::atomic<std::shared_ptr<org::OrgRevocationStore>> revocation_store;
  std::mutex raise_subscription_mutex;
  std::shared_ptr<org::RaiseSubscription> revocation_raise_subscription;  // guarded by raise_subscription_mutex
  std::shared_ptr<std::mutex> authority_install_lock = std::make_shared<std::mutex>();
  std::shared_ptr<std::atomic<std::uint64_t>> authority_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<bool>> owner_cert_emission = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<std::uint64_t>> security_epoch = std::make_shared<std::atomic<std::uint64_t>>(0);

  std::shared_ptr<org::AdmissionReplayGuard> admission_replay;
  std::shared_ptr<org::AdmissionFailureLimiter> admission_failures;

  std::shared_ptr<org::ScopedDiscoveryState> scoped_discovery;
  std::shared_ptr<discovery::ScopedMutationPublication> scoped_publication =
      std::make_shared<discovery::ScopedMutationPublication>();
  std::shared_ptr<org::ScopedAnnRelayGate> scoped_relay_gate;
  // What the exact-expiry timer sweeps; empty until scoped discovery is wired in.
  std::shared_ptr<const discovery::ScopedExpirySource> scoped_expiry =
      std::make_shared<const discovery::ScopedExpirySource>();

  std::shared_ptr<org::NodeOrgRoutingRegistry> org_routing;
  std::shared_ptr<org::RoutingWake> org_routing_wake;
  std::shared_ptr<org::RoutingRegistryStats> org_routing_stats;
  std::shared_ptr<org::RoutingSupervisorStats> org_supervisor_stats;
  std::shared_ptr<std::atomic<std::shared_ptr<const org::RoutingHealth>>> routing_health =
      std::make_shared<std::atomic<std::shared_ptr<const org::RoutingHealth>>>();
  std::shared_ptr<std::atomic<bool>> org_routing_supervisor_started = std::make_shared<std::atomic<bool>>(false);

  std::shared_ptr<std::array<std::atomic<std::uint64_t>, 8>> org_scope_counters =
      std::make_shared<std::array<std::atomic<std::uint64_t>, 8>>();
  std::shared_ptr<AuthorityGeneration> authority_generation = std::make_shared<AuthorityGeneration>();
  std::shared_ptr<ConsumerGrantGeneration> consumer_grant_generation = std::make_shared<ConsumerGrantGeneration>();
  std::shared_ptr<std::atomic<std::uint64_t>> slot_snapshot_counter = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::shared_ptr<const org::ProviderGrantSnapshot>> provider_grants;
  std::atomic<std::shared_ptr<const org::ConsumerGrantSnapshot>> consumer_grants;
  std::shared_ptr<org::OrgAudienceLeases> audience_leases;
};

// ---- org steps of construction, start and drop ----
// Each does nothing while no authority is configured; they are where organisation trust joins
// the node.

// The text of an authority refusal, without its "node authority startup refusal: " prefix.
using AuthorityRefusal = std::string;

// Opens the configured node authority directory for `entity_id`. Nothing configured: no
// authority. Configured: refused while organisation trust is not part of the node, since
// trust state fails closed.
std::expected<std::shared_ptr<const org::NodeAuthority>, AuthorityRefusal> open_node_authority(
    const MeshNodeConfig& config);

// The owner-certificate emission switch; refused without an installed authority.
std::expected<void, std::string> set_owner_cert_emission(OrgState& org);

inline constexpr const char* kOwnerCertNeedsAuthority =
    "owner-cert emission requires an installed node authority; run `vyx node adopt` and configure the "
    "authority directory first";

}  // namespace vyx::mesh::node::org_state
