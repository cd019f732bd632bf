// A provider's installed grant audiences: each a validated capability grant with the audience
// secret that seals announcements for it. The record map is copy-on-write: readers hold a
// published map that never changes; an installation checks the candidate (validate_common),
// reserves room in a private copy (GrantAudienceRecords::reserve), inserts into the copy and
// publishes it whole under the installer's own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string_view>
#include <variant>

#include "mesh/org/grant.h"

namespace vyx::mesh::org {

inline constexpr std::size_t kGrantAudienceCapacity = 256;
inline constexpr std::uint64_t kGrantPruneGraceSecs = 300;

enum class GrantAudienceInstallError : std::uint8_t {
  NoAuthority,              // "no node authority installed"
  GrantInvalid,             // "grant signature or structure invalid"
  GrantNotCurrent,          // "grant expired or not yet valid"
  MissingDiscoverRight,     // "grant lacks DISCOVER rights"
  MissingDiscoveryBinding,  // "grant carries no discovery binding"
  SecretMismatch,           // "audience secret does not match the grant"
  IssuerNotOwner,           // "grant issuer org is not this provider's owner org"
  TargetNotCovered,         // "grant target scope does not cover this provider"
  GranteeNotOwner,          // "grant grantee org is not this consumer's owner org"
  ConflictingGrant,         // "a different grant is already installed under this grant id"
  AtCapacity,               // "grant-audience registry at capacity"
  IdentitySpaceExhausted,   // "consumer grant identity space exhausted"
};
std::string_view message(GrantAudienceInstallError error) noexcept;

// One installed provider grant with its audience secret.
struct GrantAudienceRecord {
  OrgCapabilityGrant grant;
  OrgAudienceSecret secret;
};

// Checks a provider's grant with its audience secret at `now_secs`: signature and structure,
// the clock, DISCOVER, the binding, then the secret against the binding. Takes the secret; on
// failure its key is wiped before it is released.
std::expected<GrantAudienceRecord, GrantAudienceInstallError> validate_common(const OrgCapabilityGrant& grant,
                                                                               OrgAudienceSecret secret,
                                                                               std::uint64_t now_secs,
                                                                               std::uint64_t skew_secs);

class GrantAudienceRecords {
 public:
  using Map = std::map<Bytes32, std::shared_ptr<const GrantAudienceRecord>>;

  GrantAudienceRecords() = default;
  explicit GrantAudienceRecords(Map records) : records_(std::move(records)) {}

  const Map& records() const noexcept { return records_; }
  std::size_t size() const noexcept { return records_.size(); }
  std::shared_ptr<const GrantAudienceRecord> find(const Bytes32& grant_id) const;

  struct AlreadyInstalled {};
  // A private copy of the map with room for the candidate; the caller inserts and publishes it.
  struct Reserved {
    Map copy;
  };
  using ReserveOutcome = std::variant<AlreadyInstalled, Reserved>;

  // The identical record already installed is AlreadyInstalled; another record under the same
  // grant id is ConflictingGrant. Otherwise a copy; when it is full, records whose grant ended
  // at or before now - kGrantPruneGraceSecs leave it, and if it is still full the answer is
  // AtCapacity.
  static std::expected<ReserveOutcome, GrantAudienceInstallError> reserve(const GrantAudienceRecords& current,
                                                                          const GrantAudienceRecord& candidate,
                                                                          std::uint64_t now_secs);

 private:
  Map records_;
};

}  // namespace vyx::mesh::org
