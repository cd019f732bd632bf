/*
 * Decides whether a registration's scope or organisation certificate is acceptable, and builds the
 * frame that carries a row on toward its provider. An organisation check has three steps: the
 * installed authority and revocation state are captured under the org lock, the certificate is
 * checked against that capture without the lock, and the capture is compared with what is
 * installed before the row is applied. A continuation frame does all of its checking in one
 * stretch under the lock.
 */
#include "mesh/node/internal/sensing/org_gate.h"

#include <limits>
#include <mutex>

#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/sensing/node_sensing.h"

namespace vyx::mesh::node::sensing {

namespace {

// Marks a snapshot taken without an epoch counter. Such a snapshot can still be verified against,
// but it is never reported as current.
constexpr std::uint64_t kNoEpoch = std::numeric_limits<std::uint64_t>::max();

}  // namespace

bool validate_subscriber_scope(const std::array<std::uint8_t, 32>& scope, const AudienceScopeCommitment& frame_audience,
                               const std::array<std::uint8_t, 32>& owner_root,
                               const AudienceScopeCommitment& spec_audience, SensingCounters& counters) {
  if (scope != frame_audience) {
    counters.scope_mismatch.fetch_add(1);
    counters.rejected_frame.fetch_add(1);
    return false;
  }
  if (scope != owner_root || scope != spec_audience) {
    counters.scope_mismatch.fetch_add(1);
    return false;
  }
  return true;
}

std::optional<SensingAuthoritySnapshot> take_authority_snapshot(const SensingOrgHandles& org) {
  if (!org.authority || !org.store || !org.lock) return std::nullopt;
  std::lock_guard lock(*org.lock);
  auto authority = org.authority();
  auto store = org.store();
  if (!authority || !store || store->is_poisoned()) return std::nullopt;
  auto state = store->snapshot();
  if (!state) return std::nullopt;
  const org::NodeAuthorityConfig& config = authority->config();
  return SensingAuthoritySnapshot{authority, store, std::move(state), org.epoch ? org.epoch->load() : kNoEpoch,
                                  config.owner_org, config.verification_skew_secs};
}

bool authority_snapshot_current(const SensingOrgHandles& org, const SensingAuthoritySnapshot& s) {
  if (!org.authority || !org.store || !org.lock) return false;
  std::lock_guard lock(*org.lock);
  // Compared by pointer: a reinstalled authority or store makes the snapshot stale even when its
  // contents are equal.
  if (org.authority() != s.authority || org.store() != s.store) return false;
  const std::uint64_t epoch = org.epoch ? org.epoch->load() : kNoEpoch;
  if (epoch != s.epoch || epoch == kNoEpoch) return false;
  // The snapshot keeps its state alive, so a newer state cannot reuse the address and pass for the
  // old one.
  return !s.store->is_poisoned() && s.store->snapshot() == s.state;
}

std::expected<VerifiedOrgRegistration, OrgRefusal> verify_org_sensing_registration(
    const SensingInterestFrame& frame, std::uint64_t sender, const std::array<std::uint8_t, 32>& sender_entity,
    const SensingAuthoritySnapshot* snapshot, std::uint64_t now_secs, SensingCounters& counters) {
  const org::OrgMembershipCert* cert = nullptr;
  std::optional<std::uint64_t> consumer;
  if (const auto* p = std::get_if<OrgProviderRegistration>(&frame.v)) cert = &p->member_cert;
  if (const auto* c = std::get_if<OrgConsumerRegistration>(&frame.v)) {
    cert = &c->member_cert;
    consumer = c->registration.consumer;
  }
  if (!cert) return std::unexpected(OrgRefusal::NotOrgRegistration);
  auto spec = frame.validated_spec(counters);
  if (!spec) return std::unexpected(OrgRefusal::BadFrame);
  // The certificate must belong to the hop that sent the frame; another member's certificate,
  // passed along, does not count. This is why each relay continues an organisation's row with its
  // own certificate.
  if (cert->member.bytes() != sender_entity) return std::unexpected(OrgRefusal::MemberMismatch);
  if (consumer && *consumer != sender) return std::unexpected(OrgRefusal::ConsumerMismatch);
  if (!snapshot) return std::unexpected(OrgRefusal::NoAuthority);
  if (cert->org != snapshot->org) return std::unexpected(OrgRefusal::OtherOrganisation);
  if (!cert->is_valid_at_with_skew(now_secs, snapshot->skew_secs)) return std::unexpected(OrgRefusal::CertificateInvalid);
  // The floor is the lowest generation still accepted: with a floor of 5, generation 4 is refused
  // and 5 passes.
  if (cert->generation < snapshot->state->floor_for(cert->org, cert->member)) return std::unexpected(OrgRefusal::Revoked);
  // The interest's audience must be the commitment derived from the certificate's organisation, so
  // a valid member cannot register for another audience.
  if (org_state::canonical_sensing_commitment(cert->org) != spec->audience) {
    return std::unexpected(OrgRefusal::AudienceMismatch);
  }
  return VerifiedOrgRegistration{sender, cert->org, std::move(*spec)};
}

std::optional<SensingInterestFrame> plan_provider_continuation(const ContinuationPlan& plan,
                                                               const SensingOrgHandles* org,
                                                               const identity::EntityId& self, std::uint64_t now_secs) {
  // A row without an organisation needs no certificate, so it continues even when the org handles
  // are absent.
  if (!plan.org) return SensingInterestFrame::provider_registration(*plan.spec, plan.provider, plan.interval, plan.lease);
  if (!org || !org->authority || !org->store || !org->lock) return std::nullopt;
  std::lock_guard lock(*org->lock);
  const auto authority = org->authority();
  const auto store = org->store();
  if (!authority || !store || store->is_poisoned()) return std::nullopt;
  const org::NodeAuthorityConfig& config = authority->config();
  if (config.owner_org != plan.org_id) return std::nullopt;
  const auto state = store->snapshot();
  if (!state) return std::nullopt;
  const bool verified = config.self_verify_at(self, *state, now_secs).has_value();
  // The verdict counts only if the state it was reached against is still the store's current one.
  if (store->snapshot() != state || store->is_poisoned() || !verified) return std::nullopt;
  return SensingInterestFrame::org_provider_registration(*plan.spec, plan.provider, plan.interval, plan.lease,
                                                          config.owner_cert);
}

}  // namespace vyx::mesh::node::sensing
