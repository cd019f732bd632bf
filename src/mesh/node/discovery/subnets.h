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

struct SubnetState {
  subnet::SubnetId local_subnet;
  subnet::SubnetId attachment_subnet;
  std::shared_ptr<const subnet::SubnetPolicy> subnet_policy;
  std::shared_ptr<const std::vector<subnet::SubnetAuthorityConfig>> subnet_authorities;
  std::shared_ptr<const subnet::NamedSubnetExports> subnet_exports;
  // The configured control channel's 64-bit hash with bit 48 set; the name is not kept.
  std::optional<std::uint64_t> subnet_control_channel_hash;

  std::shared_ptr<subnet::SubnetFloorRegistry> subnet_floors = std::make_shared<subnet::SubnetFloorRegistry>();
  std::shared_ptr<subnet::SubnetControlStore> subnet_control = std::make_shared<subnet::SubnetControlStore>();
  std::shared_ptr<subnet::SubnetChallengeStore> subnet_challenges = std::make_shared<subnet::SubnetChallengeStore>();
  std::shared_ptr<subnet::SubnetContextStore> subnet_contexts = std::make_shared<subnet::SubnetContextStore>();
  // The node's gateway contexts and boundaries, swapped as a whole; shared with intake.
  using GatewayAuthority = std::atomic<std::shared_ptr<const subnet::SubnetGatewayAuthorityState>>;
  std::shared_ptr<GatewayAuthority> subnet_gateway_authority =
      std::make_shared<GatewayAuthority>(std::make_shared<const subnet::SubnetGatewayAuthorityState>());
  std::shared_ptr<std::atomic<std::uint32_t>> topology_epoch = std::make_shared<std::atomic<std::uint32_t>>(0);
  // Protected hops forwarded, then the refused transitions by denial reason 0 to 3.
  std::shared_ptr<std::array<std::atomic<std::uint64_t>, 5>> protected_hop_counters =
      std::make_shared<std::array<std::atomic<std::uint64_t>, 5>>();
  SubnetState(const MeshNodeConfig& config, subnet::NamedSubnetExports exports);
};

// The hash the node keeps of a subnet control channel name.
std::uint64_t subnet_control_channel_hash(std::string_view channel_name) noexcept;

}  // namespace vyx::mesh::node::discovery
