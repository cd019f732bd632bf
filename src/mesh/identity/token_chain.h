#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "mesh/identity/revocation.h"
#include "mesh/identity/token.h"

namespace vyx::mesh::identity {

// A delegation chain, root first and leaf last: what a subscriber presents to a publisher.
// Wire form: one count byte N (1..8), then N tokens of 169 bytes; exactly 1 + 169 N bytes.
class TokenChain {
 public:
  TokenChain() = default;
  explicit TokenChain(std::vector<PermissionToken> tokens) : tokens_(std::move(tokens)) {}
  static TokenChain single(const PermissionToken& token) { return TokenChain({token}); }

  // Signatures are not verified here.
  static std::expected<TokenChain, TokenError> from_bytes(ByteView bytes);
  Bytes to_bytes() const;

  const std::vector<PermissionToken>& tokens() const noexcept { return tokens_; }
  bool empty() const noexcept { return tokens_.empty(); }
  std::size_t size() const noexcept { return tokens_.size(); }

  // Checks the chain for `required` rights on `channel_hash` held by `expected_subject`,
  // rooted at one of `trusted_roots` (an empty list trusts nobody), against the issuers'
  // revocation floors and the clock widened by `skew`. Signatures are checked when
  // `verify_signatures` is set; a retained chain may be re-checked without them. Returns the
  // first failure in the fixed order: roots, leaf subject, then each token root to leaf
  // (signature, window, lifetime, floor, rights, channel), then each link.
  std::expected<void, TokenError> verify_inner(TokenScope required, std::uint64_t channel_hash,
                                               const EntityId& expected_subject,
                                               std::span<const EntityId> trusted_roots,
                                               const RevocationRegistry& revocations,
                                               std::chrono::seconds skew, bool verify_signatures,
                                               UnixSecondsFn now = system_unix_secs) const;

 private:
  std::vector<PermissionToken> tokens_;
};

}  // namespace vyx::mesh::identity
