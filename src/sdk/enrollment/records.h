// The byte records of device enrollment and the texts shown to people: an invite ("VMI1",
// shown as "vyx-invite:" + unpadded base64url), a device's join request ("VMJ1"), the
// operator's answer ("VMO1"), a renewal request ("VMR1"), the rendezvous locator inside an
// invite, and the fingerprint of a root key. All integers are little-endian; every length is
// an unsigned 32-bit byte count; a record must be consumed exactly. Readers test each length
// before using it, so a length past the end is refused before anything is allocated.
// Everything here is a pure function: no files, no network, no clock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/token.h"
#include "sdk/delegation/delegation_chain.h"
#include "sdk/mesh/identity.h"

namespace vyx::sdk {

using InviteNonce = std::array<std::uint8_t, 16>;

enum class EnrollmentErrc : std::uint8_t {
  MalformedInvite,    // "malformed invite token: {detail}"
  MalformedRequest,   // "malformed join request: {detail}" (renewal requests too)
  BadSignature,       // "join request signature invalid: the device does not hold the presented key"
  InviteExpired,      // "invite has expired"
  WrongNonce,         // "join request presents the wrong invite nonce"
  WrongRoot,          // "invite/request targets a different mesh root"
  InviteAlreadyUsed,  // "invite already used (single-use)"
  LedgerSaturated,    // "invite ledger saturated; retry after outstanding invites expire"
  NotRenewable,       // "the presented grant is not renewable (revoked, expired, or wrong mesh)"
  StaleRenewal,       // "renewal request is stale or future-dated; retry with a fresh request"
  Token,              // the token error's own text
};

struct EnrollmentError {
  EnrollmentErrc code;
  std::string detail;  // the malformed variants' detail
  mesh::identity::TokenError token = mesh::identity::TokenError::InvalidFormat;  // for Token

  static EnrollmentError of(EnrollmentErrc code, std::string detail = {}) { return {code, std::move(detail)}; }
  static EnrollmentError of_token(mesh::identity::TokenError e) { return {EnrollmentErrc::Token, {}, e}; }
  std::string message() const;
  // The reject code an outcome carries for this error: 1 malformed, 3 expired, 4 not authentic
  // or not for this mesh, 5 already used, 6 the operator failed, 8 not renewable.
  std::uint16_t reject_code() const noexcept;
};

enum class JoinErrc : std::uint8_t {
  Rejected,          // "enrollment rejected (code {code}): {message}"
  MalformedChain,    // "the admitted delegation is malformed: {token error}"
  UntrustedChain,    // "the admitted delegation does not anchor at the invited mesh root / this device"
  MalformedOutcome,  // "malformed join outcome: {detail}"
};

struct JoinError {
  JoinErrc code;
  std::uint16_t reject_code = 0;
  std::string detail;  // the rejection's message, or the malformed outcome's detail
  mesh::identity::TokenError token = mesh::identity::TokenError::InvalidFormat;
  std::string message() const;
};

struct InviteToken {
  mesh::identity::EntityId root;
  InviteNonce nonce{};
  std::uint64_t expires_at = 0;
  std::string rendezvous;

  Bytes to_bytes() const;
  static std::expected<InviteToken, EnrollmentError> from_bytes(ByteView bytes);
  // "vyx-invite:" + the record in base64url without padding.
  std::string encode() const;
  // Surrounding white space is ignored; the prefix is case-sensitive; the base64url must be
  // the canonical unpadded form.
  static std::expected<InviteToken, EnrollmentError> decode(std::string_view text);
  bool is_expired(std::uint64_t now) const noexcept { return now >= expires_at; }
  bool operator==(const InviteToken&) const = default;
};

struct JoinRequest {
  mesh::identity::EntityId device;
  InviteNonce nonce{};
  mesh::identity::EntityId root;
  mesh::identity::Signature signature{};
  std::string name;
  std::vector<std::string> tags;  // a reader takes at most 64

  // Signed by the device against `invite`; a public-only identity cannot sign
  // ("signer keypair is public-only"). The tags are not limited here: the operator refuses
  // more than 64 when it reads the request.
  static std::expected<JoinRequest, EnrollmentError> create(const Identity& device, std::string name,
                                                            std::vector<std::string> tags, const InviteToken& invite);
  Bytes to_bytes() const;
  static std::expected<JoinRequest, EnrollmentError> from_bytes(ByteView bytes);
  // Proves only that the sender holds the key it presents; the binding to an invite is the
  // operator's check.
  std::expected<void, EnrollmentError> verify_self_signature() const;
  bool operator==(const JoinRequest&) const = default;
};

inline constexpr std::size_t kMaxJoinTags = 64;

struct RenewalRequest {
  mesh::identity::EntityId device;
  mesh::identity::EntityId root;
  std::uint64_t issued_at = 0;
  mesh::identity::Signature signature{};
  Bytes chain;

  // For the held grant, signed by `device` at `issued_at`.
  static std::expected<RenewalRequest, EnrollmentError> create(const Identity& device, const DelegationChain& grant,
                                                               std::uint64_t issued_at);
  Bytes to_bytes() const;
  // Failures are MalformedRequest ("malformed join request: ...").
  static std::expected<RenewalRequest, EnrollmentError> from_bytes(ByteView bytes);
  bool verify_self_signature() const;
  bool operator==(const RenewalRequest&) const = default;
};

struct JoinAdmitted {
  Bytes chain;  // the chain's byte form, not interpreted until into_chain
  bool operator==(const JoinAdmitted&) const = default;
};
struct JoinRejected {
  std::uint16_t code = 0;
  std::string message;
  bool operator==(const JoinRejected&) const = default;
};

struct JoinOutcome {
  std::variant<JoinAdmitted, JoinRejected> value;

  static JoinOutcome admitted(const DelegationChain& chain) { return {JoinAdmitted{chain.chain().to_bytes()}}; }
  static JoinOutcome rejected(std::uint16_t code, std::string message) { return {JoinRejected{code, std::move(message)}}; }
  static JoinOutcome rejected(const EnrollmentError& e) { return rejected(e.reject_code(), e.message()); }

  Bytes to_bytes() const;
  static std::expected<JoinOutcome, JoinError> from_bytes(ByteView bytes);
  // The device's acceptance: a rejection becomes JoinError::Rejected; an admitted chain must
  // decode and verify as rooted at `invited_root` and held by `device` (empty revocations,
  // 60 s of clock skew), else MalformedChain or UntrustedChain.
  std::expected<DelegationChain, JoinError> into_chain(
      const mesh::identity::EntityId& device, const mesh::identity::EntityId& invited_root,
      mesh::identity::UnixSecondsFn now = mesh::identity::system_unix_secs) const;
  bool operator==(const JoinOutcome&) const = default;
};

// "address|64 hex key digits|decimal node id".
struct Rendezvous {
  std::string address;
  std::array<std::uint8_t, 32> static_key{};
  std::uint64_t node_id = 0;

  static std::optional<Rendezvous> decode(std::string_view text);
  std::string encode() const;
};

namespace enrollment {

// The bytes a device signs to join: 131 bytes for an empty name and no tags.
Bytes join_challenge(const mesh::identity::EntityId& device, std::string_view name,
                     const std::vector<std::string>& tags, const InviteNonce& nonce,
                     const mesh::identity::EntityId& root);
// The bytes a device signs to renew: 122 bytes plus the chain.
Bytes renewal_challenge(const mesh::identity::EntityId& device, ByteView chain, const mesh::identity::EntityId& root,
                        std::uint64_t issued_at);
// The 19-character fingerprint people compare: "A1B2-C3D4-E5F6-0789".
std::string fingerprint(const mesh::identity::EntityId& key);

// Unpadded base64url and its strict inverse (no '=', no stray character, no lone final
// digit, no set trailing bits).
std::string base64url_encode(ByteView bytes);
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace enrollment

}  // namespace vyx::sdk
