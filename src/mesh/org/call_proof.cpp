/*
 * Encodes and decodes the proof that travels with an organisation call, and signs and checks the
 * binding that ties it to one call. The calling side hashes a CallBinding transcript and signs
 * that hash with the member's key. The receiving side decodes the proof, rebuilds the binding from
 * it and from its own view of the call, then verifies the proof's signature against that. Both
 * sides must therefore fill every binding field identically, or the hashes differ and verification
 * fails.
 */
#include "mesh/org/call_proof.h"

#include "core/codec.h"
#include "crypto/blake3.h"

namespace vyx::mesh::org {

CallBinding::Transcript CallBinding::transcript() const noexcept {
  return rpc::call_binding_transcript(acting_org.bytes(), member, provider_org.bytes(), provider_node.bytes(), call_id,
                                      capability.bytes(), expires_at_ns, membership_hash, dispatcher_hash, grant_hash,
                                      request_digest);
}

Bytes32 CallBinding::transcript_hash() const noexcept {
  const Transcript t = transcript();
  // The context string separates this hash from other BLAKE3 uses, so changing it invalidates
  // existing signatures.
  return crypto::blake3_derive_key(kContext, t);
}

identity::Signature CallBinding::sign(const identity::EntityKeypair& member_key) const noexcept {
  return member_key.sign(transcript_hash());
}

std::expected<void, OrgError> CallBinding::verify(const identity::Signature& signature) const noexcept {
  const Bytes32 hash = transcript_hash();
  if (member.verify(hash, signature) != identity::VerifyOutcome::Valid) {
    return std::unexpected(OrgError::InvalidSignature);
  }
  return {};
}

// The field order is the wire format and must match decode() step for step; the option tag is
// written even when there is no grant.
Bytes OrgCallProof::encode() const {
  Bytes out;
  out.reserve(kMaxOrgProofLen);
  core::Writer w(out);
  membership.write_compact(w);
  w.write_bytes(dispatch_grant.to_bytes());
  w.write_option_tag(grant.has_value());
  if (grant) w.write_bytes(grant->to_bytes());
  w.write_u64(expires_at_ns);
  w.write_bytes(signature);
  return out;
}

std::optional<OrgCallProof> OrgCallProof::decode(ByteView value) noexcept {
  core::Reader r(value);
  OrgCallProof p;
  auto cert = OrgMembershipCert::read_compact(r);
  if (!cert) return std::nullopt;
  p.membership = *cert;
  auto dispatch = r.read_bytes();
  if (!dispatch) return std::nullopt;
  auto dispatch_grant = OrgDispatcherGrant::from_bytes(*dispatch);
  if (!dispatch_grant) return std::nullopt;
  p.dispatch_grant = *dispatch_grant;
  auto present = r.read_option_tag();
  if (!present) return std::nullopt;
  if (*present) {
    auto bytes = r.read_bytes();
    if (!bytes) return std::nullopt;
    auto grant = OrgCapabilityGrant::from_bytes(*bytes);
    if (!grant) return std::nullopt;
    p.grant = *grant;
  }
  auto expires = r.read_u64();
  if (!expires) return std::nullopt;
  p.expires_at_ns = *expires;
  auto signature = r.read_bytes();
  // The length is checked before the copy because the destination is a fixed-size array.
  if (!signature || signature->size() != p.signature.size()) return std::nullopt;
  std::copy(signature->begin(), signature->end(), p.signature.begin());
  return p;
}

Bytes32 OrgCallProof::membership_hash() const noexcept { return crypto::blake3(membership.to_bytes()); }
Bytes32 OrgCallProof::dispatcher_hash() const noexcept { return crypto::blake3(dispatch_grant.to_bytes()); }
// Without a grant the hash is a value-initialised Bytes32, so the transcript keeps its shape and
// the signer must use the same value.
Bytes32 OrgCallProof::grant_hash() const noexcept { return grant ? crypto::blake3(grant->to_bytes()) : Bytes32{}; }

// The provider, call id, capability and request digest come from the arguments, not the proof, so
// a signature made for a different call fails CallBinding::verify().
CallBinding OrgCallProof::binding_for_verify(const OrgId& provider_org, const identity::EntityId& provider_node,
                                             std::uint64_t call_id, const CapabilityAuthorityId& capability,
                                             const Bytes32& request_digest) const noexcept {
  CallBinding b;
  b.acting_org = dispatch_grant.org;
  b.member = membership.member;
  b.provider_org = provider_org;
  b.provider_node = provider_node;
  b.capability = capability;
  b.membership_hash = membership_hash();
  b.dispatcher_hash = dispatcher_hash();
  b.grant_hash = grant_hash();
  b.request_digest = request_digest;
  b.call_id = call_id;
  b.expires_at_ns = expires_at_ns;
  return b;
}

}  // namespace vyx::mesh::org
