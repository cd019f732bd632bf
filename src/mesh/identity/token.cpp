/*
 * Issues, delegates, encodes and checks permission tokens. Issuing and delegating both fill in
 * every field, sign the output of body_bytes and store the signature last; verify_signature
 * rebuilds the same body from the fields, so signer and verifier depend on one encoding.
 * from_bytes only decodes, which means a parsed token proves nothing until verify_signature has
 * passed. Revocation floors are not consulted here, and the time window is tested only when
 * delegating.
 */
#include "mesh/identity/token.h"

#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/endian.h"
#include "core/random.h"

namespace vyx::mesh::identity {

namespace {

namespace L = token_layout;

// Compares against max - b, which cannot overflow, instead of testing the sum after it may have
// wrapped. With b = 10, an a of max - 10 still gives exactly max, and anything larger is held at
// max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t draw_nonce() noexcept {
  return core::random_u64("PermissionToken nonce", "aborting to avoid predictable token nonce");
}

}  // namespace

std::string message(TokenError e) {
  switch (e) {
    case TokenError::InvalidSignature: return "invalid token signature";
    case TokenError::NotYetValid: return "token not yet valid";
    case TokenError::Expired: return "token expired";
    case TokenError::DelegationExhausted: return "delegation depth exhausted";
    case TokenError::DelegationNotAllowed: return "delegation not allowed by scope";
    case TokenError::NotAuthorized: return "not authorized";
    case TokenError::Revoked: return "token chain link is revoked";
    case TokenError::InvalidFormat: return "invalid token format";
    case TokenError::ReadOnly: return "signer keypair is public-only";
    case TokenError::ZeroTtl: return "token TTL must be > 0 seconds";
    case TokenError::TtlTooLong:
      return fmt::format("token TTL exceeds the maximum of {} seconds", kMaxTokenLifetimeSecs);
  }
  // Reached only by a value outside the enumerators, since each named kind returns from the
  // switch.
  return "token error";
}

std::string_view debug_name(TokenError e) noexcept {
  switch (e) {
    case TokenError::InvalidSignature: return "InvalidSignature";
    case TokenError::NotYetValid: return "NotYetValid";
    case TokenError::Expired: return "Expired";
    case TokenError::DelegationExhausted: return "DelegationExhausted";
    case TokenError::DelegationNotAllowed: return "DelegationNotAllowed";
    case TokenError::NotAuthorized: return "NotAuthorized";
    case TokenError::Revoked: return "Revoked";
    case TokenError::InvalidFormat: return "InvalidFormat";
    case TokenError::ReadOnly: return "ReadOnly";
    case TokenError::ZeroTtl: return "ZeroTtl";
    case TokenError::TtlTooLong: return "TtlTooLong";
  }
  return "TokenError";
}

std::uint64_t system_unix_secs() noexcept { return core::unix_secs(); }

std::expected<PermissionToken, TokenError> PermissionToken::try_issue_with_generation(
    const EntityKeypair& issuer, const EntityId& subject, TokenScope scope, std::uint64_t channel_hash,
    std::chrono::seconds ttl, std::uint8_t delegation_depth, std::uint32_t issuer_generation,
    UnixSecondsFn now) {
  // A negative lifetime is as empty as a zero one.
  if (ttl.count() <= 0) return std::unexpected(TokenError::ZeroTtl);
  // The count is known to be positive here, so the conversion to unsigned keeps its value.
  const auto lifetime = static_cast<std::uint64_t>(ttl.count());
  // The limit itself is allowed: 31536000 seconds passes and 31536001 is TtlTooLong.
  if (lifetime > kMaxTokenLifetimeSecs) return std::unexpected(TokenError::TtlTooLong);

  PermissionToken t;
  t.not_before = now();
  // Saturating keeps a clock value near the top of the range from wrapping the end of validity to
  // before its start.
  t.not_after = saturating_add(t.not_before, lifetime);
  t.nonce = draw_nonce();
  t.issuer = issuer.entity_id();
  t.subject = subject;
  t.scope = scope;
  t.channel_hash = channel_hash;
  t.issuer_generation = issuer_generation;
  t.delegation_depth = delegation_depth;
  // Signing comes after all other assignments because the body covers every field except the
  // signature; a field changed later would make verification fail.
  auto sig = issuer.try_sign(t.body_bytes());
  // A public-only issuer still has an entity id, so it is noticed only here, and the partly built
  // token is discarded.
  if (!sig) return std::unexpected(TokenError::ReadOnly);
  t.signature = *sig;
  return t;
}

std::expected<PermissionToken, TokenError> PermissionToken::delegate_with_generation(
    const EntityKeypair& delegator, std::uint32_t issuer_generation, const EntityId& new_subject,
    TokenScope requested, UnixSecondsFn now) const {
  // The signature is checked first so that the window, depth, scope and subject tested below are
  // values the issuer really signed.
  if (!verify_signature()) return std::unexpected(TokenError::InvalidSignature);
  const std::uint64_t t_now = now();
  if (t_now < not_before) return std::unexpected(TokenError::NotYetValid);
  // The end is exclusive: with not_after = 1000, delegation works at 999 and fails at 1000.
  if (t_now >= not_after) return std::unexpected(TokenError::Expired);
  // from_bytes accepts any window, so the lifetime limit applied when issuing has to be tested
  // again for a parent that came from the wire.
  if (lifetime_secs() > kMaxTokenLifetimeSecs) return std::unexpected(TokenError::TtlTooLong);
  // Also protects the subtraction below, where a depth of 0 would become 255 in a std::uint8_t.
  if (delegation_depth == 0) return std::unexpected(TokenError::DelegationExhausted);
  if (!scope.contains(TokenScope::DELEGATE)) return std::unexpected(TokenError::DelegationNotAllowed);
  if (delegator.entity_id() != subject) return std::unexpected(TokenError::NotAuthorized);

  PermissionToken child;
  child.not_before = now();
  child.nonce = draw_nonce();
  child.issuer = delegator.entity_id();
  child.subject = new_subject;
  // The child never gains a right; it keeps DELEGATE only if both hold it.
  child.scope = scope & requested;
  // If the parent has WILDCARD and the request leaves it out, the child is bound to this hash,
  // even though it was ignored for the parent.
  child.channel_hash = channel_hash;
  child.issuer_generation = issuer_generation;
  // Taking over the parent's end, instead of accepting a lifetime from the caller, keeps a child
  // from outliving its parent.
  child.not_after = not_after;
  // A token of depth 2 yields a child of depth 1 and a grandchild of depth 0, which can delegate
  // no further.
  child.delegation_depth = static_cast<std::uint8_t>(delegation_depth - 1);
  auto sig = delegator.try_sign(child.body_bytes());
  if (!sig) return std::unexpected(TokenError::ReadOnly);
  child.signature = *sig;
  return child;
}

std::array<std::uint8_t, token_layout::kBodySize> PermissionToken::body_bytes() const noexcept {
  // The array starts uninitialized, so the writes below must cover it without gaps: 32 + 32 + 4 +
  // 8 + 4 + 8 + 8 + 1 + 8 = 105. A gap in the layout would put indeterminate bytes into the signed
  // body.
  std::array<std::uint8_t, L::kBodySize> b;
  std::memcpy(b.data() + L::kIssuer, issuer.bytes().data(), 32);
  std::memcpy(b.data() + L::kSubject, subject.bytes().data(), 32);
  core::store_le<std::uint32_t>(b.data() + L::kScope, scope.bits);
  core::store_le<std::uint64_t>(b.data() + L::kChannelHash, channel_hash);
  core::store_le<std::uint32_t>(b.data() + L::kIssuerGeneration, issuer_generation);
  core::store_le<std::uint64_t>(b.data() + L::kNotBefore, not_before);
  core::store_le<std::uint64_t>(b.data() + L::kNotAfter, not_after);
  b[L::kDelegationDepth] = delegation_depth;
  core::store_le<std::uint64_t>(b.data() + L::kNonce, nonce);
  return b;
}

std::array<std::uint8_t, token_layout::kSize> PermissionToken::to_bytes() const noexcept {
  std::array<std::uint8_t, L::kSize> out;
  const auto body = body_bytes();
  std::memcpy(out.data(), body.data(), L::kBodySize);
  std::memcpy(out.data() + L::kSignature, signature.data(), 64);
  return out;
}

std::expected<PermissionToken, TokenError> PermissionToken::from_bytes(ByteView bytes) noexcept {
  // This one test bounds all the raw pointer reads below; the last is the signature, ending at 105
  // + 64 = 169.
  if (bytes.size() != L::kSize) return std::unexpected(TokenError::InvalidFormat);
  const std::uint8_t* p = bytes.data();
  PermissionToken t;
  t.issuer = EntityId(std::span<const std::uint8_t, 32>(p + L::kIssuer, 32));
  t.subject = EntityId(std::span<const std::uint8_t, 32>(p + L::kSubject, 32));
  // All 32 bits are kept, unnamed ones included, because dropping any would change the rebuilt
  // body and the signature would no longer match.
  t.scope = TokenScope{core::load_le<std::uint32_t>(p + L::kScope)};
  t.channel_hash = core::load_le<std::uint64_t>(p + L::kChannelHash);
  t.issuer_generation = core::load_le<std::uint32_t>(p + L::kIssuerGeneration);
  t.not_before = core::load_le<std::uint64_t>(p + L::kNotBefore);
  t.not_after = core::load_le<std::uint64_t>(p + L::kNotAfter);
  t.delegation_depth = p[L::kDelegationDepth];
  t.nonce = core::load_le<std::uint64_t>(p + L::kNonce);
  std::memcpy(t.signature.data(), p + L::kSignature, 64);
  return t;
}

bool PermissionToken::verify_signature() const noexcept {
  const auto body = body_bytes();
  return issuer.verify(body, signature) == VerifyOutcome::Valid;
}

}  // namespace vyx::mesh::identity
