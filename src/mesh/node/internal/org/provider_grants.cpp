/*
 * Admits a grant and its audience secret into the set of provider grants the node publishes. The
 * checks run against one reading of the authority and finish before the edit starts, so a refused
 * grant leaves the published snapshot as it was. The edit then copies the current records, adds
 * one and hands back a whole new snapshot. The second entry point supplies the clock and signals
 * the announcement after a real change.
 */
#include "mesh/node/internal/org/provider_grants.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/org/cert.h"

namespace vyx::mesh::node::org_state {

std::expected<GrantInstall, org::GrantAudienceInstallError> install_provider_grant(OrgState& org,
                                                                                   const identity::EntityId& self,
                                                                                   const org::OrgCapabilityGrant& grant,
                                                                                   org::OrgAudienceSecret secret,
                                                                                   std::uint64_t now_secs) {
  using E = org::GrantAudienceInstallError;
  // Held in a local for the whole call, because `config` below is a reference into it.
  const auto authority = org.authority();
  if (!authority) {
    // On this path the secret has not been handed to validate_common, so it is wiped here.
    secret.wipe();
    return std::unexpected(E::NoAuthority);
  }
  const auto& config = authority->config();
  auto record = org::validate_common(grant, std::move(secret), now_secs, config.verification_skew_secs);
  if (!record) return std::unexpected(record.error());
  if (grant.issuer_org != config.owner_org) return std::unexpected(E::IssuerNotOwner);
  // A grant for any node of an owner is compared with the owner organisation's bytes, any other
  // kind with this node's entity.
  const bool covered = grant.target.kind == org::GrantTarget::Kind::AnyNodeOwnedBy
                           ? grant.target.value == config.owner_org.bytes()
                           : grant.target.value == self.bytes();
  if (!covered) return std::unexpected(E::TargetNotCovered);

  return org.provider_grants().edit(
      [&](const std::shared_ptr<const org::ProviderGrantSnapshot>& current,
          std::shared_ptr<const org::ProviderGrantSnapshot>& replacement)
          -> std::expected<GrantInstall, org::GrantAudienceInstallError> {
        // Stands in for the records before the first snapshot exists; `records` may refer to it,
        // so it has to live as long.
        const org::GrantAudienceRecords empty;
        const org::GrantAudienceRecords& records = current ? current->records : empty;
        auto reserved = org::GrantAudienceRecords::reserve(records, *record, now_secs);
        if (!reserved) return std::unexpected(reserved.error());
        auto* room = std::get_if<org::GrantAudienceRecords::Reserved>(&*reserved);
        // No reservation means nothing to add: `replacement` stays unset and the caller learns
        // that no snapshot was published.
        if (!room) return GrantInstall::kAlreadyInstalled;
        room->copy.insert_or_assign(grant.grant_id,
                                    std::make_shared<const org::GrantAudienceRecord>(std::move(*record)));
        replacement = std::make_shared<const org::ProviderGrantSnapshot>(
            org::ProviderGrantSnapshot{org::GrantAudienceRecords(std::move(room->copy))});
        return GrantInstall::kPublished;
      });
}

std::expected<GrantInstall, org::GrantAudienceInstallError> install_provider_grant_audience(
    OrgState& org, const announce::AnnounceState& announce, const identity::EntityId& self,
    const org::OrgCapabilityGrant& grant, org::OrgAudienceSecret secret) {
  auto installed = install_provider_grant(org, self, grant, std::move(secret), org::current_timestamp());
  if (installed && *installed == GrantInstall::kPublished) {
    // The announce-on-change loop re-announces from the baseline, now sealing for the audience.
    announce.note_local_services_changed();
  }
  return installed;
}

}  // namespace vyx::mesh::node::org_state
