/*
 * Adds and removes the node's consumer grant records as audience leases come and go. An
 * acquisition checks the grant, copies the current snapshot with the new record in it and
 * publishes the copy; the last release of a lease that added a record does the same without it.
 * Both run under the lease table's mutex and take the generation lock inside it for the read, copy
 * and publish, so no update is lost between them. The routing registry hears of the movement after
 * that inner lock is released.
 */
#include "mesh/node/internal/org/consumer_grants.h"

#include "mesh/node/internal/org/org_state.h"
#include "mesh/org/routing_registry.h"

namespace vyx::mesh::node::org_state {

std::optional<std::uint64_t> next_consumer_grant_generation(std::uint64_t current) noexcept {
  // Stopping here keeps the counter from ever wrapping round to small values that were used
  // before.
  if (current >= kConsumerGrantGenerationLimit) return std::nullopt;
  return current + 1;
}

std::optional<std::uint64_t> publish_consumer_grant_snapshot(OrgState& org, org::ConsumerGrantSnapshot snapshot,
                                                             std::optional<std::uint64_t> next) {
  // Overwrites whatever generation the caller put in, which is why callers pass none.
  snapshot.generation = next;
  org.consumer_grants()->publish_held(std::make_shared<const org::ConsumerGrantSnapshot>(std::move(snapshot)), next);
  return next;
}

void note_consumer_grant_movement(org::NodeOrgRoutingRegistry& registry, const org::ConsumerGrantMovement& movement) {
  registry.note_consumer_grant_movement(movement.grant_id, movement.audience_id, movement.generation,
                                        movement.no_generation);
}

std::expected<void, org::GrantAudienceInstallError> acquire_consumer_audience_lease(
    OrgState& org, const org::LeaseId& lease_id, const org::OrgCapabilityGrant& grant, org::OrgAudienceSecret secret,
    std::uint64_t now_secs) {
  using E = org::GrantAudienceInstallError;
  return org.audience_leases().with([&](org::OrgAudienceLeases::Table& table,
                                        std::uint64_t& next_serial) -> std::expected<void, E> {
    if (auto it = table.find(lease_id); it != table.end()) {
      // The count stays at its maximum rather than wrapping to 0. A repeated lease id is not
      // checked against the grant or the authority again.
      if (it->second.count < std::numeric_limits<std::uint64_t>::max()) ++it->second.count;
      secret.wipe();
      return {};
    }
    const auto authority = org.authority();
    if (!authority) {
      secret.wipe();
      return std::unexpected(E::NoAuthority);
    }
    // The secret moves into `checked` here, so each later refusal has to wipe it there.
    auto checked = org::validate_common(grant, std::move(secret), now_secs, authority->config().verification_skew_secs);
    if (!checked) return std::unexpected(checked.error());
    if (grant.grantee_org != authority->config().owner_org) {
      checked->secret.wipe();
      return std::unexpected(E::GranteeNotOwner);
    }

    std::optional<std::pair<org::Bytes32, std::uint64_t>> added;
    std::optional<org::ConsumerGrantMovement> movement;
    {
      auto& grants = *org.consumer_grants();
      // Never read: it holds the generation lock to the end of this block, so the snapshot loaded
      // next is still the current one when its successor is published.
      const auto generation = grants.hold();
      const auto current = grants.load();
      // A grant already held must match in content, audience id and key. `added` then stays empty,
      // so releasing this lease removes no record.
      if (const auto* held = current ? current->find(grant.grant_id) : nullptr) {
        const bool same = held->grant == grant && held->secret->audience_id() == checked->secret.audience_id() &&
                          held->secret->audience_key() == checked->secret.audience_key();
        checked->secret.wipe();
        if (!same) return std::unexpected(E::ConflictingGrant);
      } else {
        const auto next = next_consumer_grant_generation(grants.generation());
        if (!next) {
          checked->secret.wipe();
          return std::unexpected(E::IdentitySpaceExhausted);
        }
        auto records = current ? current->by_grant_id : decltype(org::ConsumerGrantSnapshot::by_grant_id){};
        const std::uint64_t serial = ++next_serial;
        // Copied out before the secret is moved into the entry, because the movement needs it
        // afterwards.
        const org::Bytes32 audience = checked->secret.audience_id();
        records[grant.grant_id] = std::make_shared<const org::ConsumerGrantEntry>(org::ConsumerGrantEntry{
            grant, std::make_shared<const org::OrgAudienceSecret>(std::move(checked->secret)), serial});
        (void)publish_consumer_grant_snapshot(org, org::ConsumerGrantSnapshot{std::nullopt, std::move(records)}, next);
        added.emplace(grant.grant_id, serial);
        movement = org::ConsumerGrantMovement{false, *next, grant.grant_id, audience};
      }
    }
    if (movement && org.routing()) note_consumer_grant_movement(*org.routing(), *movement);
    // Reached only on success, so a failed acquisition leaves no lease behind to release.
    table.emplace(lease_id, org::LeaseEntry{added, 1});
    return {};
  });
}

void release_consumer_audience_leases(OrgState& org, std::span<const org::LeaseId> lease_ids) {
  for (const auto& id : lease_ids) {
    org.audience_leases().with([&](org::OrgAudienceLeases::Table& table, std::uint64_t&) {
      auto it = table.find(id);
      if (it == table.end()) return;
      if (it->second.count > 1) {
        --it->second.count;
        return;
      }
      // Copied because the erase below invalidates the iterator.
      const auto record = it->second.record;
      table.erase(it);
      if (!record) return;

      std::optional<org::ConsumerGrantMovement> movement;
      {
        auto& grants = *org.consumer_grants();
        const auto generation = grants.hold();
        const auto current = grants.load();
        // The serial tells records under one grant id apart: a lease that added serial 4 leaves a
        // later record with serial 7 in place.
        const auto* entry = current ? current->find(record->first) : nullptr;
        // A record installed again under the grant id since is not this lease's to remove.
        if (entry && entry->serial == record->second) {
          const org::Bytes32 audience = entry->audience_id();
          auto records = current->by_grant_id;
          records.erase(record->first);
          // Unlike an acquisition, a removal goes ahead when the counter is at its limit: the
          // snapshot is published without a generation, and the movement carries no_generation
          // with 0.
          const auto published =
              publish_consumer_grant_snapshot(org, org::ConsumerGrantSnapshot{std::nullopt, std::move(records)},
                                              next_consumer_grant_generation(grants.generation()));
          movement = org::ConsumerGrantMovement{!published, published.value_or(0), record->first, audience};
        }
      }
      if (movement && org.routing()) note_consumer_grant_movement(*org.routing(), *movement);
    });
  }
}

}  // namespace vyx::mesh::node::org_state
