#include "mesh/identity/token_chain.h"

#include <algorithm>
#include <limits>

namespace vyx::mesh::identity {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

std::expected<TokenChain, TokenError> TokenChain::from_bytes(ByteView bytes) {
  if (bytes.empty()) return std::unexpected(TokenError::InvalidFormat);
  const std::size_t n = bytes[0];
  if (n == 0 || n > kMaxChainLength) return std::unexpected(TokenError::InvalidFormat);
  if (bytes.size() != 1 + token_layout::kSize * n) return std::unexpected(TokenError::InvalidFormat);
  std::vector<PermissionToken> tokens;
  tokens.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto t = PermissionToken::from_bytes(bytes.subspan(1 + token_layout::kSize * i, token_layout::kSize));
    if (!t) return std::unexpected(t.error());
    tokens.push_back(*t);
  }
  return TokenChain(std::move(tokens));
}

Bytes TokenChain::to_bytes() const {
  Bytes out;
  out.reserve(1 + token_layout::kSize * tokens_.size());
  out.push_back(static_cast<std::uint8_t>(tokens_.size()));
  for (const PermissionToken& t : tokens_) {
    const auto b = t.to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

std::expected<void, TokenError> TokenChain::verify_inner(TokenScope required, std::uint64_t channel_hash,
                                                         const EntityId& expected_subject,
                                                         std::span<const EntityId> trusted_roots,
                                                         const RevocationRegistry& revocations,
                                                         std::chrono::seconds skew, bool verify_signatures,
                                                         UnixSecondsFn now) const {
  if (tokens_.empty()) return std::unexpected(TokenError::InvalidFormat);
  if (std::find(trusted_roots.begin(), trusted_roots.end(), tokens_.front().issuer) == trusted_roots.end()) {
    return std::unexpected(TokenError::NotAuthorized);
  }
  if (tokens_.back().subject != expected_subject) return std::unexpected(TokenError::NotAuthorized);

  const std::uint64_t skew_secs = skew.count() > 0 ? static_cast<std::uint64_t>(skew.count()) : 0;
  for (const PermissionToken& t : tokens_) {
    if (verify_signatures && !t.verify_signature()) return std::unexpected(TokenError::InvalidSignature);
    const std::uint64_t t_now = now();
    const std::uint64_t earliest = t.not_before > skew_secs ? t.not_before - skew_secs : 0;
    if (t_now < earliest) return std::unexpected(TokenError::NotYetValid);
    if (t_now >= saturating_add(t.not_after, skew_secs)) return std::unexpected(TokenError::Expired);
    if (t.lifetime_secs() > kMaxTokenLifetimeSecs) return std::unexpected(TokenError::TtlTooLong);
    if (t.issuer_generation < revocations.floor(t.issuer)) return std::unexpected(TokenError::Revoked);
    if (!t.scope.contains(required)) return std::unexpected(TokenError::NotAuthorized);
    if (!t.scope.contains(TokenScope::WILDCARD) && t.channel_hash != channel_hash) {
      return std::unexpected(TokenError::NotAuthorized);
    }
  }
  for (std::size_t i = 1; i < tokens_.size(); ++i) {
    const PermissionToken& parent = tokens_[i - 1];
    const PermissionToken& child = tokens_[i];
    if (parent.subject != child.issuer) return std::unexpected(TokenError::NotAuthorized);
    if (!parent.scope.contains(TokenScope::DELEGATE)) return std::unexpected(TokenError::DelegationNotAllowed);
    if (child.delegation_depth >= parent.delegation_depth) return std::unexpected(TokenError::NotAuthorized);
    if (child.not_before < parent.not_before || child.not_after > parent.not_after) {
      return std::unexpected(TokenError::NotAuthorized);
    }
  }
  return {};
}

}  // namespace vyx::mesh::identity
