// Delegation chains: the token chains on the channel "vyx.mcp.capability-invoke" that hand the
// right to invoke mesh capabilities from a mesh root down to the identity presenting them.
// The right to invoke is the subscribe bit; the right to delegate further the delegate bit.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "mesh/identity/revocation.h"
#include "mesh/identity/token.h"
#include "mesh/identity/token_chain.h"
#include "sdk/mesh/identity.h"

namespace vyx::sdk {

inline constexpr std::string_view kGatewayDelegationChannel = "vyx.mcp.capability-invoke";
// The channel hash of kGatewayDelegationChannel.
std::uint64_t gateway_delegation_channel_hash() noexcept;

// A chain of at least one link, root first, leaf last. Immutable.
class DelegationChain {
 public:
  // `chain` must hold at least one link (an empty one is a caller error and aborts).
  explicit DelegationChain(mesh::identity::TokenChain chain);

  // The one-link grant root -> device: subscribe and delegate on the gateway channel, valid
  // from now for `lifetime`, with `max_depth` further delegations, at the root's generation.
  static std::expected<DelegationChain, mesh::identity::TokenError> derive_device(
      const Identity& root, const mesh::identity::EntityId& device, std::chrono::seconds lifetime,
      std::uint8_t max_depth);

  // The chain checked for the subscribe right on the gateway channel, rooted at `root`, held
  // by `leaf`, against the floors of `revocations` and the clock widened by `skew`, with every
  // signature verified. The first failed check's error, in the token layer's order.
  std::expected<void, mesh::identity::TokenError> verify(const mesh::identity::EntityId& leaf,
                                                         const mesh::identity::EntityId& root,
                                                         const mesh::identity::RevocationRegistry& revocations,
                                                         std::chrono::seconds skew,
                                                         mesh::identity::UnixSecondsFn now = mesh::identity::system_unix_secs) const;

  const mesh::identity::TokenChain& chain() const noexcept { return chain_; }
  const std::vector<mesh::identity::PermissionToken>& links() const noexcept { return chain_.tokens(); }
  const mesh::identity::EntityId& root() const noexcept { return chain_.tokens().front().issuer; }
  const mesh::identity::EntityId& leaf() const noexcept { return chain_.tokens().back().subject; }
  // The smallest not_after of the links: the whole chain expires together.
  std::uint64_t expiry() const noexcept;

 private:
  mesh::identity::TokenChain chain_;
};

}  // namespace vyx::sdk
