#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vyx::mesh::subnet {

// The kinds of subnet authorization failure (0..22), shown through SubnetProvisionError as
// "subnet:" followed by the kind word.
enum class SubnetAuthError : std::uint8_t {
  UnknownAuthority = 0,
  WrongSubject = 1,
  WrongAuthority = 2,
  WrongTopologyEpoch = 3,
  ScopeNotAncestor = 4,
  InvalidRights = 5,
  Expired = 6,
  NotYetValid = 7,
  LifetimeTooWide = 8,
  Revoked = 9,
  IssuerNotAuthorized = 10,
  IssuerAttenuationBroadened = 11,
  RightNotGranted = 12,
  WrongSession = 13,
  WrongVerifier = 14,
  WrongChallenge = 15,
  IdentityPinConflict = 16,
  TooManyGatewayContexts = 17,
  MixedGatewayEpochs = 18,
  InvalidSignature = 19,
  InvalidFormat = 20,
  InvalidValidityWindow = 21,
  ClockSkewTooLarge = 22,
};

// Provisioning adds kinds 23..33 after the authorization kinds.
enum class SubnetProvisionError : std::uint8_t {
  UnknownAuthority = 0,
  WrongSubject = 1,
  WrongAuthority = 2,
  WrongTopologyEpoch = 3,
  ScopeNotAncestor = 4,
  InvalidRights = 5,
  Expired = 6,
  NotYetValid = 7,
  LifetimeTooWide = 8,
  Revoked = 9,
  IssuerNotAuthorized = 10,
  IssuerAttenuationBroadened = 11,
  RightNotGranted = 12,
  WrongSession = 13,
  WrongVerifier = 14,
  WrongChallenge = 15,
  IdentityPinConflict = 16,
  TooManyGatewayContexts = 17,
  MixedGatewayEpochs = 18,
  InvalidSignature = 19,
  InvalidFormat = 20,
  InvalidValidityWindow = 21,
  ClockSkewTooLarge = 22,
  EmptyExportName = 23,
  DuplicateExportName = 24,
  UnknownExportName = 25,
  EmptyAuthorityRoots = 26,
  DuplicateAuthorityRoot = 27,
  DuplicateAuthority = 28,
  ZeroGrantLifetime = 29,
  InvalidIdHex = 30,
  PathTooDeep = 31,
  InvalidPathLevel = 32,
  InvalidAccess = 33,
};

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
