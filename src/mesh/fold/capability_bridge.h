#pragma once

// Between capability announcements and the capability fold: translation of a verified
// announcement into a fold entry, the owner certificate check and ownership projection, and
// the questions the rest of the node asks of the fold (node search by filter, local tags, a
// peer's capability set, who may execute on which provider).

#include <boost/unordered/unordered_flat_map.hpp>

#include <array>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "mesh/capability/announcement.h"
#include "mesh/capability/filter.h"
#include "mesh/fold/capability_index.h"
#include "mesh/fold/credentials.h"
#include "mesh/identity/entity_id.h"
#include "mesh/org/cert.h"
#include "mesh/org/revocation.h"

namespace vyx::mesh::fold::capability_bridge {

// ---- owner certificates ----

// The organisation membership certificate an announcement carries is organisation trust's
// (156 bytes; see mesh/org/cert.h), checked by its own rules.
using OrgMembershipCert = org::OrgMembershipCert;

// The organisations' revocation floors as the fold reads them: one published revocation state
// of organisation trust, immutable and shared; a missing pair has floor 0.
class RevocationSnapshot {
 public:
  explicit RevocationSnapshot(std::shared_ptr<const org::OrgRevocationState> state) noexcept
      : state_(std::move(state)) {}
  std::uint32_t floor_for(const OrgId& org, const identity::EntityId& member) const noexcept {
    return state_ ? state_->floor_for(org::OrgId(org), member) : 0;
  }

 private:
  std::shared_ptr<const org::OrgRevocationState> state_;
};

// The ownership an announcement's certificate proves, or nothing (silently) when the
// announcement's own signature did not verify or any check of the certificate fails.
std::optional<OwnerProjection> verify_announced_owner_cert(
    const capability::CapabilityAnnouncement& ann, bool signature_verified,
    const RevocationSnapshot* revocation, std::uint64_t now_secs);

// The capability fold entry of an announcement; reads the announcement only.
SignedAnnouncement<CapabilityMembership> translate_announcement(
    const capability::CapabilityAnnouncement& ann, std::optional<OwnerProjection> owner);

// Clears the ownership of `member`'s entries under `org` whose certificate generation is below
// `floor`; one audit event and one change signal when anything was cleared.
std::size_t retract_floored_ownership(CapabilityFoldHandle& fold, const OrgId& org,
                                      const identity::EntityId& member, std::uint32_t floor);

// After apply: a floor raised meanwhile above the projected certificate retracts it.
void recheck_projected_owner_floor(CapabilityFoldHandle& fold, const RevocationSnapshot* revocation,
                                   const identity::EntityId& member, const OwnerProjection& projection);

// The whole ingest of one announcement: certificate check, translation, apply, re-check.
// `snapshot` gives the node's current revocation snapshot (nullptr without a store).
using SnapshotSource = std::function<std::shared_ptr<const RevocationSnapshot>()>;
std::expected<ApplyOutcome, FoldError> ingest_announcement(
    CapabilityFoldHandle& fold, const capability::CapabilityAnnouncement& ann,
    bool signature_verified, const SnapshotSource& snapshot, std::uint64_t now_secs);

// ---- queries ----

CapabilityIndexFilter translate_filter(const capability::CapabilityFilter& filter);

// Node ids with an entry that meets the whole filter, ascending, each once. Model context and
// modality requirements are checked on the entry's announced models.
std::vector<std::uint64_t> find_nodes_matching(const CapabilityFoldHandle& fold,
                                               const capability::CapabilityFilter& filter);

// Whether one of `node`'s entries lists exactly `tag`.
bool has_local_capability(const CapabilityFoldHandle& fold, std::uint64_t node, std::string_view tag);

std::optional<capability::CapabilitySet> synthesize_capability_set_in_state(
    const CapabilityFoldHandle::State& state, std::uint64_t node);
std::optional<capability::CapabilitySet> synthesize_capability_set_if_known(
    const CapabilityFoldHandle& fold, std::uint64_t node);

// For each candidate, in order: whether `caller` may execute `tag` there. A candidate that
// restricts its audience admits the caller by node id, or by a subnet or group that the
// caller's verified credentials place it in.
std::vector<bool> may_execute_batch(const CapabilityFoldHandle& fold,
                                    std::span<const std::uint64_t> candidates, std::string_view tag,
                                    std::uint64_t caller, const CallerCredentials& credentials);

}  // namespace vyx::mesh::fold::capability_bridge

namespace vyx::mesh::fold {

// Peers' capability sets rebuilt from the fold, cached per node and tagged with the fold's
// change counter, so any fold change invalidates every set at once. Least recently used of
// 256 entries evicted. The mutex is never held while the fold's locks are.
class CapabilitySetCache {
 public:
  static constexpr std::size_t kCapacity = 256;
  static CapabilitySetCache with_capacity() { return CapabilitySetCache(); }

  std::shared_ptr<const capability::CapabilitySet> get_or_synthesize(const CapabilityFoldHandle& fold,
                                                                      std::uint64_t node);
  std::size_t size() const;

 private:
  struct Slot {
    std::shared_ptr<const capability::CapabilitySet> set;
    std::uint64_t counter = 0;
    std::list<std::uint64_t>::iterator lru;
  };
  mutable std::mutex mu_;
  std::list<std::uint64_t> lru_;  // most recent first
  boost::unordered_flat_map<std::uint64_t, Slot, SeededHash> slots_;
};

}  // namespace vyx::mesh::fold
