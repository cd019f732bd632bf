// What a registration must show before its row is accepted: a legacy one, that its audience,
// its spec's audience and the node's root are one value held by the sender or set explicitly;
// an organisation's one, that the sending hop is a current, unrevoked member of the node's own
// organisation. The authority and revocation state an org check used are snapshotted by
// identity and version, and re-checked when the row is applied, so verification itself runs
// without the node-authority lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "mesh/node/internal/sensing/frames.h"
#include "mesh/org/authority.h"
#include "mesh/org/revocation.h"

namespace vyx::mesh::node::sensing {

struct SensingOrgHandles;

// The first comparison that fails, of the subscriber scope with the frame's audience, the
// node's root and the interest's audience. Each raises the scope-mismatch counter, the first also
// the rejected-frame counter.
bool validate_subscriber_scope(const std::array<std::uint8_t, 32>& scope, const AudienceScopeCommitment& frame_audience,
                               const std::array<std::uint8_t, 32>& owner_root,
                               const AudienceScopeCommitment& spec_audience, SensingCounters& counters);

struct SensingAuthoritySnapshot {
  std::shared_ptr<const org::NodeAuthority> authority;
  std::shared_ptr<org::OrgRevocationStore> store;
  std::shared_ptr<const org::OrgRevocationState> state;  // its identity is its version
  std::uint64_t epoch = 0;
  org::OrgId org;
  std::uint64_t skew_secs = 0;
};

// Under the node-authority lock: an installed authority and store, the store not poisoned and
// holding a state; nothing otherwise.
std::optional<SensingAuthoritySnapshot> take_authority_snapshot(const SensingOrgHandles& org);
// Whether the snapshot still describes what is installed.
bool authority_snapshot_current(const SensingOrgHandles& org, const SensingAuthoritySnapshot& snapshot);

struct VerifiedOrgRegistration {
  std::uint64_t registrant = 0;
  org::OrgId org;
  InterestSpec spec;
};

enum class OrgRefusal : std::uint8_t {
  NotOrgRegistration,
  BadFrame,
  MemberMismatch,
  ConsumerMismatch,
  NoAuthority,
  OtherOrganisation,
  CertificateInvalid,
  Revoked,
  AudienceMismatch,
};

std::expected<VerifiedOrgRegistration, OrgRefusal> verify_org_sensing_registration(
    const SensingInterestFrame& frame, std::uint64_t sender, const std::array<std::uint8_t, 32>& sender_entity,
    const SensingAuthoritySnapshot* snapshot, std::uint64_t now_secs, SensingCounters& counters);

struct ContinuationPlan {
  std::uint64_t provider = 0;
  WireDuration interval;
  WireDuration lease;
  const InterestSpec* spec = nullptr;
  bool org = false;
  org::OrgId org_id;
};
// The frame that carries the row on toward its provider: a provider registration, or for an
// organisation's row one carrying this node's own certificate while it is current. `org`
// absent: the reduced form, which continues no org row.
std::optional<SensingInterestFrame> plan_provider_continuation(const ContinuationPlan& plan,
                                                               const SensingOrgHandles* org,
                                                               const identity::EntityId& self, std::uint64_t now_secs);

}  // namespace vyx::mesh::node::sensing
