/*
 * Decides whether one organisation call is admitted by running its header's proof through a chain
 * of checks that stops at the first refusal. Comparisons of plain fields come first, then the
 * credentials through valid_now, then the proof's lifetime and its signature over the call. The
 * replay guard comes after these because admitting there leaves a lasting entry, which an unproven
 * request must not be able to create. Expiry checks and the replay deadline share one ClockSample,
 * so they agree on the time.
 */
#include "mesh/org/admission.h"

#include "crypto/blake3.h"

namespace vyx::mesh::org {

namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

std::unexpected<AdmissionDenied> deny(AdmissionDenied reason) { return std::unexpected(reason); }

AdmissionDenied denied_by(ReplayOutcome outcome) {
  switch (outcome) {
    case ReplayOutcome::Replay: return AdmissionDenied::Replay;
    case ReplayOutcome::CallIdCollision: return AdmissionDenied::CallIdCollision;
    case ReplayOutcome::ReplayCapacity: return AdmissionDenied::ReplayCapacity;
    case ReplayOutcome::PerCallerReplayCapacity: return AdmissionDenied::PerCallerReplayCapacity;
    case ReplayOutcome::PerOrganizationReplayCapacity: return AdmissionDenied::PerOrganizationReplayCapacity;
    case ReplayOutcome::ExternalPoolReplayCapacity: return AdmissionDenied::ExternalPoolReplayCapacity;
    case ReplayOutcome::Admitted: break;
  }
  // Reached for Admitted or a value outside the enum. It still yields a refusal, so a mistaken
  // call cannot turn into an admission.
  return AdmissionDenied::ReplayCapacity;
}

// A credential's full validity check, its signature step skipped when these exact bytes
// verified before; a success is remembered.
template <class Credential>
bool valid_now(const Credential& credential, const Bytes32& wire_digest, std::uint64_t now_secs,
               std::uint64_t skew_secs, VerifiedCredentials* verified) {
  const bool known = verified != nullptr && verified->contains(wire_digest);
  // The time window is still checked on a cache hit, because a credential whose signature verified
  // earlier may have expired since.
  const auto ok = credential.is_valid_at_with_skew(now_secs, skew_secs,
                                                   known ? SignatureCheck::AlreadyVerified : SignatureCheck::Verify);
  if (ok && !known && verified != nullptr) verified->insert(wire_digest);
  return ok.has_value();
}

// Step 7: what the access mode asks of the organisations and the capability grant.
std::optional<AdmissionDenied> check_access(const AdmissionContext& ctx, const OrgCallProof& proof) {
  // The certificate's signature has not been checked at this point. Comparing its organisation now
  // is cheap, and the answer counts because valid_now checks the certificate afterwards.
  const OrgId& caller_org = proof.membership.org;
  if (ctx.access == OrgAccess::SameOrg) {
    if (ctx.provider_org != caller_org) return AdmissionDenied::GranteeMismatch;
    if (proof.grant) return AdmissionDenied::UnexpectedCapabilityGrant;
    return std::nullopt;
  }
  // Anything but SameOrg is handled as Granted from here on; None was refused before this function
  // is called.
  if (!proof.grant) return AdmissionDenied::MissingCapabilityGrant;
  const OrgCapabilityGrant& g = *proof.grant;
  if (g.issuer_org != ctx.provider_org) return AdmissionDenied::ForeignIssuer;
  if (g.grantee_org != caller_org) return AdmissionDenied::GranteeMismatch;
  if (!g.has_right(kRightCall)) return AdmissionDenied::InsufficientRights;
  if (g.capability != ctx.capability) return AdmissionDenied::CapabilityMismatch;
  // The target's kind picks which of the provider's ids its value must equal: the organisation for
  // AnyNodeOwnedBy, otherwise this node.
  const Bytes32& covered = g.target.kind == GrantTarget::Kind::AnyNodeOwnedBy ? ctx.provider_org.bytes()
                                                                                : ctx.provider_node.bytes();
  if (g.target.value != covered) return AdmissionDenied::TargetNotCovered;
  return std::nullopt;
}

}  // namespace

// Values are matched by position: the organisation goes before the member, the reverse of
// AdmittedOrgCall. provider_node is not carried over.
rpc::OrgAdmissionRecord AdmittedOrgCall::to_record() const noexcept {
  return rpc::OrgAdmissionRecord{acting_org.bytes(), member.bytes(), provider_org.bytes(), capability.bytes(),
                                 expires_at_ns};
}

// authority_unchanged and policy are called without a test, and an empty std::function throws, so
// both must be set. ctx.revocation may be empty.
std::expected<AdmittedOrgCall, AdmissionDenied> verify_org_admission(const AdmissionContext& ctx,
                                                                     std::span<const Bytes> header_values,
                                                                     AdmissionReplayGuard& replay,
                                                                     const ClockSample& clock,
                                                                     const AuthorityCheck& authority_unchanged,
                                                                     const PolicyCheck& policy,
                                                                     VerifiedCredentials* verified) {
  // Structure: nothing below costs a signature check.
  if (ctx.access == OrgAccess::None) return deny(AdmissionDenied::NotOrgProtected);
  if (header_values.empty()) return deny(AdmissionDenied::MissingHeader);
  if (header_values.size() > 1) return deny(AdmissionDenied::MultipleHeaders);
  const Bytes& value = header_values.front();
  if (value.size() > kMaxOrgProofLen) return deny(AdmissionDenied::MalformedProof);
  const std::optional<OrgCallProof> decoded = OrgCallProof::decode(value);
  if (!decoded) return deny(AdmissionDenied::MalformedProof);
  const OrgCallProof& proof = *decoded;
  if (!ctx.unary) return deny(AdmissionDenied::StreamingUnsupported);
  const OrgMembershipCert& cert = proof.membership;
  if (cert.member != ctx.caller) return deny(AdmissionDenied::MemberBindingMismatch);
  if (cert.org != proof.dispatch_grant.org) return deny(AdmissionDenied::ActingOrgMismatch);
  if (auto refused = check_access(ctx, proof)) return deny(*refused);
  if (proof.dispatch_grant.dispatcher != ctx.caller || !proof.dispatch_grant.scope.covers(ctx.capability)) {
    return deny(AdmissionDenied::DispatcherGrantScope);
  }

  // Credentials, revocation and the proof's own lifetime.
  const std::uint64_t now_secs = clock.wall_ns / kNanosPerSec;
  // Joins the proof with the provider's own view of the call. Its hashes are also valid_now's
  // cache keys, so it must exist before the first credential check.
  const CallBinding binding =
      proof.binding_for_verify(ctx.provider_org, ctx.provider_node, ctx.call_id, ctx.capability, ctx.request_digest);
  if (!valid_now(cert, binding.membership_hash, now_secs, ctx.skew_secs, verified)) {
    return deny(AdmissionDenied::MembershipInvalid);
  }
  // A missing lookup or floor becomes 0, which no unsigned generation is below. With a floor of 3,
  // generation 2 is revoked and 3 passes.
  const std::uint32_t floor = ctx.revocation ? ctx.revocation(cert.org, cert.member).value_or(0) : 0;
  if (cert.generation < floor) return deny(AdmissionDenied::MembershipRevoked);
  if (!valid_now(proof.dispatch_grant, binding.dispatcher_hash, now_secs, ctx.skew_secs, verified)) {
    return deny(AdmissionDenied::DispatcherGrantInvalid);
  }
  if (proof.grant && !valid_now(*proof.grant, binding.grant_hash, now_secs, ctx.skew_secs, verified)) {
    return deny(AdmissionDenied::CapabilityGrantInvalid);
  }
  const std::uint64_t skew_ns = saturating_mul(ctx.skew_secs, kNanosPerSec);
  const std::uint64_t latest = saturating_add(saturating_add(clock.wall_ns, kMaxProofLifetimeSecs * kNanosPerSec), skew_ns);
  // With a permitted skew of 2 s, a proof expiring at 100 s passes until just before 102 s. An
  // oversized skew is refused, not trimmed, and saturation keeps an expiry near the top of the
  // range from wrapping to a small number.
  if (ctx.skew_secs > kMaxTokenClockSkewSecs || clock.wall_ns >= saturating_add(proof.expires_at_ns, skew_ns) ||
      proof.expires_at_ns > latest) {
    return deny(AdmissionDenied::ProofExpired);
  }
  if (!binding.verify(proof.signature)) return deny(AdmissionDenied::BindingInvalid);

  // Only a fully verified proof gets this far.
  if (!authority_unchanged()) return deny(AdmissionDenied::AuthorityChanged);
  // Keyed by the signature: an identical proof gives Replay, a different one under the same live
  // call id gives CallIdCollision.
  const Bytes32 replay_key = crypto::blake3(proof.signature);
  // The entry must outlast the proof's expiry, because the lifetime check above still accepts the
  // proof for the skew after it.
  const MonoInstant deadline =
      clock.monotonic_deadline_for(saturating_add(proof.expires_at_ns, kReplayRetentionSecs * kNanosPerSec));
  const ReplayOutcome outcome =
      replay.admit(ctx.caller, cert.org, ctx.provider_org, ctx.call_id, replay_key, deadline, clock.monotonic);
  if (outcome != ReplayOutcome::Admitted) return deny(denied_by(outcome));
  // A refusal here keeps the replay entry: the same proof is a Replay from now on.
  if (!policy(proof)) return deny(AdmissionDenied::ProviderPolicyRejected);
  return AdmittedOrgCall{cert.member, cert.org, ctx.provider_org, ctx.provider_node, ctx.capability,
                         proof.expires_at_ns};
}

}  // namespace vyx::mesh::org
