/*
 * Issues and checks token chains for one fixed channel: derive_device signs a single link from a
 * root identity, and verify asks the token layer whether a chain grants SUBSCRIBE there. Both take
 * the channel hash from the same function, so issuing and checking cannot drift apart.
 */
#include "sdk/delegation/delegation_chain.h"

#include <algorithm>

#include "core/abort.h"
#include "mesh/channel/channel_name.h"

namespace vyx::sdk {

namespace id = mesh::identity;

std::uint64_t gateway_delegation_channel_hash() noexcept {
  // Computed on the first call only; concurrent first callers wait for that one initialisation.
  static const std::uint64_t hash = mesh::channel::channel_hash(kGatewayDelegationChannel);
  return hash;
}

DelegationChain::DelegationChain(id::TokenChain chain) : chain_(std::move(chain)) {
  // root(), leaf() and expiry() call front() or back() on the links, which is undefined for an
  // empty vector.
  if (chain_.empty()) core::bug("a DelegationChain always has at least one link");
}

std::expected<DelegationChain, id::TokenError> DelegationChain::derive_device(const Identity& root,
                                                                              const id::EntityId& device,
                                                                              std::chrono::seconds lifetime,
                                                                              std::uint8_t max_depth) {
  auto token = id::PermissionToken::try_issue_with_generation(
      *root.keypair(), device, id::TokenScope::SUBSCRIBE | id::TokenScope::DELEGATE, gateway_delegation_channel_hash(),
      lifetime, max_depth, root.generation());
  if (!token) return std::unexpected(token.error());
  return DelegationChain(id::TokenChain::single(*token));
}

std::expected<void, id::TokenError> DelegationChain::verify(const id::EntityId& leaf, const id::EntityId& root,
                                                            const id::RevocationRegistry& revocations,
                                                            std::chrono::seconds skew, id::UnixSecondsFn now) const {
  const id::EntityId roots[] = {root};
  return chain_.verify_inner(id::TokenScope::SUBSCRIBE, gateway_delegation_channel_hash(), leaf, roots, revocations, skew,
                             true, now);
}

std::uint64_t DelegationChain::expiry() const noexcept {
  std::uint64_t end = chain_.tokens().front().not_after;
  // The minimum can sit at any link: not_after values 300, 200, 250 give 200.
  for (const auto& t : chain_.tokens()) end = std::min(end, t.not_after);
  return end;
}

}  // namespace vyx::sdk
