// Verifying the credential sets that let a node act as a gateway into subnets, all of them
// before any is installed: each set is decoded, checked against the node's configured
// authority, its topology epoch, the clock, the floors and its own subnet, and the verified
// contexts are merged by scope into one VerifiedGatewayContextSet.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>

#include "core/bytes.h"
#include "mesh/subnet/auth_error.h"
#include "mesh/subnet/floor_registry.h"
#include "mesh/subnet/gateway_context.h"
#include "mesh/subnet/provision.h"

namespace vyx::mesh::subnet {

// Grants may start up to a minute early and end up to a minute late by this node's clock.
inline constexpr std::uint64_t kGatewayGrantSkewSecs = 60;

struct GatewayNodeView {
  std::span<const SubnetAuthorityConfig> authorities;
  Key32 entity_id{};  // the subject every grant must name
  SubnetId own_subnet;
  std::uint32_t topology_epoch = 0;
  const SubnetFloorRegistry* floors = nullptr;
  std::uint64_t now_secs = 0;  // wall clock, Unix seconds
};

// The merged contexts of `sets` (each the byte form of one SubnetCredentialSet), or null for
// an empty list (which removes every credential). Every set is decoded first (invalid_format,
// invalid_rights, invalid_validity_window), then the authority of the first set's grant is
// chosen (unknown_authority) and each set verified in order; the first failure is returned.
std::expected<std::shared_ptr<const VerifiedGatewayContextSet>, SubnetProvisionError> verify_gateway_credentials(
    std::span<const Bytes> sets, const GatewayNodeView& node);

}  // namespace vyx::mesh::subnet
