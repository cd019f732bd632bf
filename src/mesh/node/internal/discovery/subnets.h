// Subnet membership and control: the node's own and attachment subnet, its assignment policy
// and trusted authorities, grant floors, control facts, admission challenges, per-session
// subnet context and the gateway authority state. Owned by the discovery and subnet control
// paths.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "mesh/node/config.h"
#include "mesh/subnet/control_store.h"
#include "mesh/subnet/floor_registry.h"
#include "mesh/subnet/gateway_context.h"
#include "mesh/subnet/provision.h"
#include "mesh/subnet/subnet_id.h"
#include "mesh/subnet/subnet_policy.h"

namespace vyx::mesh::node::discovery {

// The node's subnet state. What the configuration gives is fixed at construction; the stores,
// the gateway authority cell and the counters are shared pointers fixed at construction too,
// handed to the intake, RPC and liveness paths, each store taking its own lock.
class SubnetState {
 public:
  // The node's gateway contexts and boundaries, swapped as a whole; shared with intake.
  using GatewayAuthority = std::atomic<std::shared_ptr<const subnet::SubnetGatewayAuthorityState>>;
  using ProtectedHopCounters = std::array<std::atomic<std::uint64_t>, 5>;

  SubnetState(const MeshNodeConfig& config, subnet::NamedSubnetExports exports);

  // ---- from the configuration ----
  const subnet::SubnetId& local_subnet() const noexcept { return local_subnet_; }
  const subnet::SubnetId& attachment_subnet() const noexcept { return attachment_subnet_; }
  const std::shared_ptr<const subnet::SubnetPolicy>& subnet_policy() const noexcept { return subnet_policy_; }
  const std::shared_ptr<const std::vector<subnet::SubnetAuthorityConfig>>& subnet_authorities() const noexcept {
    return subnet_authorities_;
  }
  const std::shared_ptr<const subnet::NamedSubnetExports>& subnet_exports() const noexcept { return subnet_exports_; }
  // The configured control channel's 64-bit hash with bit 48 set; the name is not kept.
  const std::optional<std::uint64_t>& subnet_control_channel_hash() const noexcept {
    return subnet_control_channel_hash_;
  }

  // ---- the stores and cells ----
  const std::shared_ptr<subnet::SubnetFloorRegistry>& subnet_floors() const noexcept { return subnet_floors_; }
  const std::shared_ptr<subnet::SubnetControlStore>& subnet_control() const noexcept { return subnet_control_; }
  const std::shared_ptr<subnet::SubnetChallengeStore>& subnet_challenges() const noexcept {
    return subnet_challenges_;
  }
  const std::shared_ptr<subnet::SubnetContextStore>& subnet_contexts() const noexcept { return subnet_contexts_; }
  const std::shared_ptr<GatewayAuthority>& subnet_gateway_authority() const noexcept {
    return subnet_gateway_authority_;
  }
  const std::shared_ptr<std::atomic<std::uint32_t>>& topology_epoch() const noexcept { return topology_epoch_; }
  // Protected hops forwarded, then the refused transitions by denial reason 0 to 3.
  const std::shared_ptr<ProtectedHopCounters>& protected_hop_counters() const noexcept {
    return protected_hop_counters_;
  }

 private:
  subnet::SubnetId local_subnet_;
  subnet::SubnetId attachment_subnet_;
  std::shared_ptr<const subnet::SubnetPolicy> subnet_policy_;
  std::shared_ptr<const std::vector<subnet::SubnetAuthorityConfig>> subnet_authorities_;
  std::shared_ptr<const subnet::NamedSubnetExports> subnet_exports_;
  std::optional<std::uint64_t> subnet_control_channel_hash_;

  std::shared_ptr<subnet::SubnetFloorRegistry> subnet_floors_ = std::make_shared<subnet::SubnetFloorRegistry>();
  std::shared_ptr<subnet::SubnetControlStore> subnet_control_ = std::make_shared<subnet::SubnetControlStore>();
  std::shared_ptr<subnet::SubnetChallengeStore> subnet_challenges_ = std::make_shared<subnet::SubnetChallengeStore>();
  std::shared_ptr<subnet::SubnetContextStore> subnet_contexts_ = std::make_shared<subnet::SubnetContextStore>();
  std::shared_ptr<GatewayAuthority> subnet_gateway_authority_ =
      std::make_shared<GatewayAuthority>(std::make_shared<const subnet::SubnetGatewayAuthorityState>());
  std::shared_ptr<std::atomic<std::uint32_t>> topology_epoch_ = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<ProtectedHopCounters> protected_hop_counters_ = std::make_shared<ProtectedHopCounters>();
};

// The hash the node keeps of a subnet control channel name.
std::uint64_t subnet_control_channel_hash(std::string_view channel_name) noexcept;

}  // namespace vyx::mesh::node::discovery
