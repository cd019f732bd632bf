#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vyx::mesh::subnet {

// The one list of subnet failure kinds, each with its kind word (which callers may match), in
// the order of their values: the authorization kinds (0..22), then the kinds provisioning adds
// (23..33). X(name, word) is applied to each.
#define VYX_SUBNET_AUTH_KINDS(X)                                \
  X(UnknownAuthority, "unknown_authority")                      \
  X(WrongSubject, "wrong_subject")                              \
  X(WrongAuthority, "wrong_authority")                          \
  X(WrongTopologyEpoch, "wrong_topology_epoch")                 \
  X(ScopeNotAncestor, "scope_not_ancestor")                     \
  X(InvalidRights, "invalid_rights")                            \
  X(Expired, "expired")                                         \
  X(NotYetValid, "not_yet_valid")                               \
  X(LifetimeTooWide, "lifetime_too_wide")                       \
  X(Revoked, "revoked")                                         \
  X(IssuerNotAuthorized, "issuer_not_authorized")               \
  X(IssuerAttenuationBroadened, "issuer_attenuation_broadened") \
  X(RightNotGranted, "right_not_granted")                       \
  X(WrongSession, "wrong_session")                              \
  X(WrongVerifier, "wrong_verifier")                            \
  X(WrongChallenge, "wrong_challenge")                          \
  X(IdentityPinConflict, "identity_pin_conflict")               \
  X(TooManyGatewayContexts, "too_many_gateway_contexts")        \
  X(MixedGatewayEpochs, "mixed_gateway_epochs")                 \
  X(InvalidSignature, "invalid_signature")                      \
  X(InvalidFormat, "invalid_format")                            \
  X(InvalidValidityWindow, "invalid_validity_window")           \
  X(ClockSkewTooLarge, "clock_skew_too_large")

#define VYX_SUBNET_PROVISION_KINDS(X)                   \
  VYX_SUBNET_AUTH_KINDS(X)                              \
  X(EmptyExportName, "empty_export_name")               \
  X(DuplicateExportName, "duplicate_export_name")       \
  X(UnknownExportName, "unknown_export_name")           \
  X(EmptyAuthorityRoots, "empty_authority_roots")       \
  X(DuplicateAuthorityRoot, "duplicate_authority_root") \
  X(DuplicateAuthority, "duplicate_authority")          \
  X(ZeroGrantLifetime, "zero_grant_lifetime")           \
  X(InvalidIdHex, "invalid_id_hex")                     \
  X(PathTooDeep, "path_too_deep")                       \
  X(InvalidPathLevel, "invalid_path_level")             \
  X(InvalidAccess, "invalid_access")

#define VYX_SUBNET_KIND_NAME(name, word) name,

// The kinds of subnet authorization failure, shown through SubnetProvisionError as "subnet:"
// followed by the kind word.
enum class SubnetAuthError : std::uint8_t { VYX_SUBNET_AUTH_KINDS(VYX_SUBNET_KIND_NAME) };

// The authorization kinds under the same names and values, then provisioning's own.
enum class SubnetProvisionError : std::uint8_t { VYX_SUBNET_PROVISION_KINDS(VYX_SUBNET_KIND_NAME) };

#undef VYX_SUBNET_KIND_NAME

static_assert(static_cast<int>(SubnetAuthError::ClockSkewTooLarge) == 22);
static_assert(static_cast<int>(SubnetProvisionError::ClockSkewTooLarge) == 22);
static_assert(static_cast<int>(SubnetProvisionError::EmptyExportName) == 23);
static_assert(static_cast<int>(SubnetProvisionError::InvalidAccess) == 33);

inline constexpr SubnetProvisionError to_provision_error(SubnetAuthError e) noexcept {
  return static_cast<SubnetProvisionError>(static_cast<std::uint8_t>(e));
}

// The kind word ("duplicate_authority"), which callers may match.
std::string_view kind_word(SubnetProvisionError e) noexcept;
inline std::string_view kind_word(SubnetAuthError e) noexcept { return kind_word(to_provision_error(e)); }
// "subnet:" followed by the kind word.
std::string message(SubnetProvisionError e);
inline std::string message(SubnetAuthError e) { return message(to_provision_error(e)); }

}  // namespace vyx::mesh::subnet
