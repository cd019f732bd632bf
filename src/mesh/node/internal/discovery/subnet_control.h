// Signed subnet control facts (descriptors, gateway advertisements, export policies and
// revocation floors) from the host or from peers: decoded, verified against the configured
// subnet authorities and applied monotonically. An authentic fact that is not newer than the
// one held is "not applied", not an error. Also the node's boundary declaration.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "mesh/node/internal/discovery/subnets.h"
#include "mesh/node/subnet_fact.h"
#include "mesh/subnet/auth_error.h"

namespace vyx::mesh::node::discovery {

// Facts of gateway advertisements and export policies are valid from 60 s before their
// window opens to 60 s after it closes.
inline constexpr std::uint64_t kSubnetFactSkewSecs = 60;

// Refusals, in the order checked (nothing is stored before the last step): invalid_format,
// invalid_validity_window, unknown_authority, issuer_not_authorized, invalid_signature,
// not_yet_valid, expired. `now_secs` is wall-clock Unix seconds.
std::expected<SubnetFactApplied, subnet::SubnetProvisionError> apply_subnet_control_fact(const SubnetState& subnets,
                                                                                        ByteView fact,
                                                                                        std::uint64_t now_secs);

// Replaces the gateway authority state by update(current), retrying when another writer
// replaced it meanwhile; the observer sees 1 once per attempt.
void publish_authority_member(
    std::atomic<std::shared_ptr<const subnet::SubnetGatewayAuthorityState>>& cell,
    const std::function<subnet::SubnetGatewayAuthorityState(const subnet::SubnetGatewayAuthorityState&)>& update,
    const std::function<void(std::uint64_t)>& observer);

// The boundary declaration, sorted and without duplicates, replaces the previous one; the
// credential sets stay.
void declare_subnet_boundaries(SubnetState& subnets, const Key32& authority, std::uint32_t topology_epoch,
                               std::vector<std::uint32_t> boundaries);

// Verifies every credential set (byte forms of SubnetCredentialSet) for the node `entity_id`
// and installs the merged contexts in place of its gateway credentials (none for an empty
// list); the boundary declaration stays. A refusal changes nothing.
std::expected<void, subnet::SubnetProvisionError> install_gateway_credentials(SubnetState& subnets,
                                                                             const Key32& entity_id,
                                                                             std::span<const Bytes> sets,
                                                                             std::uint64_t now_secs);

}  // namespace vyx::mesh::node::discovery
