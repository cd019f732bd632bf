/*
 * Checks a candidate grant audience and decides whether the installed set can take it, with a
 * fixed text for each way this can fail. validate_common turns a grant and its secret into a
 * record, and reserve weighs that record against the current map. Neither one changes the
 * installed set: reserve hands back a map without the candidate, which takes effect when the
 * caller inserts and publishes.
 */
#include "mesh/org/grant_registry.h"

namespace vyx::mesh::org {

std::string_view message(GrantAudienceInstallError error) noexcept {
  using E = GrantAudienceInstallError;
  switch (error) {
    case E::NoAuthority: return "no node authority installed";
    case E::GrantInvalid: return "grant signature or structure invalid";
    case E::GrantNotCurrent: return "grant expired or not yet valid";
    case E::MissingDiscoverRight: return "grant lacks DISCOVER rights";
    case E::MissingDiscoveryBinding: return "grant carries no discovery binding";
    case E::SecretMismatch: return "audience secret does not match the grant";
    case E::IssuerNotOwner: return "grant issuer org is not this provider's owner org";
    case E::TargetNotCovered: return "grant target scope does not cover this provider";
    case E::GranteeNotOwner: return "grant grantee org is not this consumer's owner org";
    case E::ConflictingGrant: return "a different grant is already installed under this grant id";
    case E::AtCapacity: return "grant-audience registry at capacity";
    case E::IdentitySpaceExhausted: return "consumer grant identity space exhausted";
  }
  // An enum class can hold a value with no enumerator; such a value leaves the switch and gets the
  // GrantInvalid text.
  return "grant signature or structure invalid";
}

std::expected<GrantAudienceRecord, GrantAudienceInstallError> validate_common(const OrgCapabilityGrant& grant,
                                                                               OrgAudienceSecret secret,
                                                                               std::uint64_t now_secs,
                                                                               std::uint64_t skew_secs) {
  // Captures the secret by reference, so it must not run after the move in the final return.
  auto refuse = [&](GrantAudienceInstallError e) {
    secret.wipe();
    return std::unexpected(e);
  };
  if (!grant.verify()) return refuse(GrantAudienceInstallError::GrantInvalid);
  // verify() reads no clock, so the window is tested here. An oversized skew is refused before
  // check_clock and also reports GrantNotCurrent.
  if (skew_secs > kMaxTokenClockSkewSecs || !check_clock(grant.not_before, grant.not_after, now_secs, skew_secs)) {
    return refuse(GrantAudienceInstallError::GrantNotCurrent);
  }
  if (!grant.has_right(kRightDiscover)) return refuse(GrantAudienceInstallError::MissingDiscoverRight);
  if (!grant.discovery) return refuse(GrantAudienceInstallError::MissingDiscoveryBinding);
  if (!secret.matches_grant(grant)) return refuse(GrantAudienceInstallError::SecretMismatch);
  return GrantAudienceRecord{grant, std::move(secret)};
}

std::shared_ptr<const GrantAudienceRecord> GrantAudienceRecords::find(const Bytes32& grant_id) const {
  auto it = records_.find(grant_id);
  return it == records_.end() ? nullptr : it->second;
}

std::expected<GrantAudienceRecords::ReserveOutcome, GrantAudienceInstallError> GrantAudienceRecords::reserve(
    const GrantAudienceRecords& current, const GrantAudienceRecord& candidate, std::uint64_t now_secs) {
  if (auto installed = current.find(candidate.grant.grant_id)) {
    // Grant equality includes the serial and signature, so a reissued grant under the same id
    // conflicts. This runs before pruning, so even an expired record still holds its id.
    const bool same = installed->grant == candidate.grant &&
                      installed->secret.grant_id() == candidate.secret.grant_id() &&
                      installed->secret.audience_id() == candidate.secret.audience_id() &&
                      installed->secret.audience_key() == candidate.secret.audience_key();
    if (same) return AlreadyInstalled{};
    return std::unexpected(GrantAudienceInstallError::ConflictingGrant);
  }
  // Copies the shared pointers, not the records; erasing here leaves `current` and its readers
  // untouched.
  Map copy = current.records_;
  if (copy.size() >= kGrantAudienceCapacity) {
    // With now at 10000 the cutoff is 9700: a grant ending at 9700 goes, one ending at 9701 stays.
    const std::uint64_t cutoff = saturating_sub(now_secs, kGrantPruneGraceSecs);
    std::erase_if(copy, [&](const auto& entry) { return entry.second->grant.not_after <= cutoff; });
    if (copy.size() >= kGrantAudienceCapacity) return std::unexpected(GrantAudienceInstallError::AtCapacity);
  }
  return Reserved{std::move(copy)};
}

}  // namespace vyx::mesh::org
