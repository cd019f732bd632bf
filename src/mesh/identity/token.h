#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/entity_keypair.h"

namespace vyx::mesh::identity {

// Rights a token grants, a 32-bit set. Bits without a name carry no meaning and are kept.
struct TokenScope {
  std::uint32_t bits = 0;

  static const TokenScope PUBLISH;
  static const TokenScope SUBSCRIBE;
  static const TokenScope ADMIN;
  static const TokenScope DELEGATE;
  static const TokenScope WILDCARD;  // valid for every channel; the channel hash is ignored

  constexpr bool contains(TokenScope required) const noexcept { return (bits & required.bits) == required.bits; }
  constexpr TokenScope operator|(TokenScope o) const noexcept { return {bits | o.bits}; }
  constexpr TokenScope operator&(TokenScope o) const noexcept { return {bits & o.bits}; }
  friend constexpr bool operator==(TokenScope, TokenScope) noexcept = default;
};
inline constexpr TokenScope TokenScope::PUBLISH{0x01};
inline constexpr TokenScope TokenScope::SUBSCRIBE{0x02};
inline constexpr TokenScope TokenScope::ADMIN{0x04};
inline constexpr TokenScope TokenScope::DELEGATE{0x08};
inline constexpr TokenScope TokenScope::WILDCARD{0x10};

// The words the bindings read and write for the named bits, in bit order.
struct ScopeWord {
  std::string_view word;
  TokenScope bit;
};
inline constexpr std::array<ScopeWord, 5> kScopeWords{{{"publish", TokenScope::PUBLISH},
                                                       {"subscribe", TokenScope::SUBSCRIBE},
                                                       {"admin", TokenScope::ADMIN},
                                                       {"delegate", TokenScope::DELEGATE},
                                                       {"wildcard", TokenScope::WILDCARD}}};

enum class TokenError : std::uint8_t {
  InvalidSignature,
  NotYetValid,
  Expired,
  DelegationExhausted,
  DelegationNotAllowed,
  NotAuthorized,
  Revoked,
  InvalidFormat,
  ReadOnly,
  ZeroTtl,
  TtlTooLong,
};
std::string message(TokenError e);
// The kind's name ("InvalidSignature", ...).
std::string_view debug_name(TokenError e) noexcept;

// No token may be valid for longer than a year; no chain may be longer than 8 links.
inline constexpr std::uint64_t kMaxTokenLifetimeSecs = 31'536'000;
inline constexpr std::size_t kMaxChainLength = 8;

// Token time is whole seconds since the Unix epoch from the real-time clock, 0 before it,
// read afresh for each token examined. Tests and replays pass their own clock.
using UnixSecondsFn = std::uint64_t (*)() noexcept;
std::uint64_t system_unix_secs() noexcept;

// Wire form, 169 bytes, integers little-endian; the signed body is bytes 0..104.
namespace token_layout {
inline constexpr std::size_t kIssuer = 0;
inline constexpr std::size_t kSubject = 32;
inline constexpr std::size_t kScope = 64;
inline constexpr std::size_t kChannelHash = 68;
inline constexpr std::size_t kIssuerGeneration = 76;
inline constexpr std::size_t kNotBefore = 80;
inline constexpr std::size_t kNotAfter = 88;
inline constexpr std::size_t kDelegationDepth = 96;
inline constexpr std::size_t kNonce = 97;
inline constexpr std::size_t kSignature = 105;
inline constexpr std::size_t kBodySize = 105;
inline constexpr std::size_t kSize = 169;
}  // namespace token_layout

// A grant of rights on one channel (or all, with WILDCARD) from `issuer` to `subject` for the
// window [not_before, not_after), signed by the issuer. An immutable value once built; field
// order in memory is free because every check rebuilds the body in wire order.
struct PermissionToken {
  EntityId issuer;
  EntityId subject;
  TokenScope scope;
  std::uint64_t channel_hash = 0;
  std::uint32_t issuer_generation = 0;
  std::uint64_t not_before = 0;
  std::uint64_t not_after = 0;
  std::uint8_t delegation_depth = 0;
  std::uint64_t nonce = 0;
  Signature signature{};

  // Validity starts now and lasts `ttl` (1 s .. 365 days); the nonce comes from the OS
  // random source (a failing source aborts with a FATAL line).
  static std::expected<PermissionToken, TokenError> try_issue_with_generation(
      const EntityKeypair& issuer, const EntityId& subject, TokenScope scope, std::uint64_t channel_hash,
      std::chrono::seconds ttl, std::uint8_t delegation_depth, std::uint32_t issuer_generation,
      UnixSecondsFn now = system_unix_secs);

  // A child of this token for `new_subject`, signed by `delegator` (who must be this token's
  // subject), with the rights both this token and `requested` hold, one level less depth and
  // this token's end of validity.
  std::expected<PermissionToken, TokenError> delegate_with_generation(
      const EntityKeypair& delegator, std::uint32_t issuer_generation, const EntityId& new_subject,
      TokenScope requested, UnixSecondsFn now = system_unix_secs) const;

  std::array<std::uint8_t, token_layout::kBodySize> body_bytes() const noexcept;
  std::array<std::uint8_t, token_layout::kSize> to_bytes() const noexcept;
  // Exactly 169 bytes, read at the fixed offsets; nothing is verified (InvalidFormat on any
  // other length).
  static std::expected<PermissionToken, TokenError> from_bytes(ByteView bytes) noexcept;

  // The issuer is a valid point and the signature verifies strictly over the body.
  bool verify_signature() const noexcept;
  // not_after - not_before, 0 when the window is inverted.
  std::uint64_t lifetime_secs() const noexcept { return not_after > not_before ? not_after - not_before : 0; }

  friend bool operator==(const PermissionToken&, const PermissionToken&) = default;
};

}  // namespace vyx::mesh::identity
