/*
 * Builds the signed proof header that a caller attaches to an organisation-protected call. The
 * inputs are checked first, then digested into a fixed-layout transcript, which is hashed under a
 * context string and signed. The header carries the certificates, the expiry and the signature but
 * not the transcript, so the verifying side has to rebuild the same bytes from the call it
 * received.
 */
#include "mesh/rpc/admission_proof.h"

#include "core/clock.h"
#include "core/codec.h"
#include "core/endian.h"
#include "crypto/blake3.h"
#include "mesh/rpc/frame.h"

#include <fmt/format.h>

#include <limits>

namespace vyx::mesh::rpc {

namespace {

// The contexts keep the two uses of the hash apart: equal input gives unrelated digests under
// each. Changing either string invalidates proofs between nodes that do not share the change.
constexpr std::string_view kCapabilityContext = "vyx-org-capability-v1";
constexpr std::string_view kCallContext = "vyx-org-call-v1";
constexpr std::string_view kInvalidWireFormat = "invalid wire format";

RpcError encode_error(std::string text) { return RpcError::codec(CodecDirection::Encode, std::move(text)); }

// Saturates at the largest value, since a wrapped sum would be a time long past. The
// multiplication is not checked here; sign_admission_proof bounds the TTL before it calls. A TTL
// of 30 adds 30,000,000,000 ns.
std::uint64_t expiry_after(std::uint64_t ttl_secs) {
  const std::uint64_t now = core::unix_ns();
  const std::uint64_t ttl_ns = ttl_secs * 1'000'000'000ull;
  return now > std::numeric_limits<std::uint64_t>::max() - ttl_ns ? std::numeric_limits<std::uint64_t>::max()
                                                                   : now + ttl_ns;
}

}  // namespace

// The signer and the admitting node each derive this id from their own tag, so the tags must agree
// byte for byte.
crypto::Digest256 capability_authority_id(std::string_view tag) {
  return crypto::blake3_derive_key(kCapabilityContext, as_bytes(tag));
}

// Fields lie back to back without lengths or separators, which is unambiguous because each has a
// fixed width. The eight digests take 256 bytes and the two integers 16, with the caller's
// identity on top. The copies are not bounds-checked, so kCallBindingSize must change with the
// field list.
std::array<std::uint8_t, kCallBindingSize> call_binding_transcript(
    const crypto::Digest256& acting_org, const identity::EntityId& caller, const crypto::Digest256& provider_org,
    const crypto::Digest256& provider, std::uint64_t call_id, const crypto::Digest256& capability,
    std::uint64_t expires_at_ns, const crypto::Digest256& membership_digest, const crypto::Digest256& dispatcher_digest,
    const crypto::Digest256& grant_digest, const crypto::Digest256& request_digest) {
  std::array<std::uint8_t, kCallBindingSize> t{};
  std::size_t at = 0;
  auto put = [&](ByteView b) {
    std::copy(b.begin(), b.end(), t.begin() + static_cast<std::ptrdiff_t>(at));
    at += b.size();
  };
  // The byte order is fixed, so hosts of either endianness sign the same bytes: 258 is stored as
  // 02 01 and six zero bytes.
  auto put_u64 = [&](std::uint64_t v) {
    core::store_le<std::uint64_t>(t.data() + at, v);
    at += 8;
  };
  // The order is part of what is signed; swapping two fields breaks verification against nodes
  // that keep the old order.
  put(acting_org);
  put(caller.bytes());
  put(provider_org);
  put(provider);
  put_u64(call_id);
  put(capability);
  put_u64(expires_at_ns);
  put(membership_digest);
  put(dispatcher_digest);
  put(grant_digest);
  put(request_digest);
  return t;
}

std::expected<AdmissionHeader, RpcError> sign_admission_proof(const OrgCallAdmission& a, std::uint64_t call_id,
                                                              const RpcRequestPayload& request,
                                                              const OrgRequestDigest& digest) {
  // Keeps a proof prepared for one service from being signed for a call to another.
  if (capability_authority_id(service_tag(request.service)) != a.intent_capability) {
    return std::unexpected(encode_error(
        fmt::format("org admission: intent capability does not match the invoked service `{}`", request.service)));
  }
  if (a.ttl_secs == 0 || a.ttl_secs > kMaxProofTtlSecs) {
    return std::unexpected(
        encode_error(fmt::format("org admission: proof TTL {}s out of range (1..={})", a.ttl_secs, kMaxProofTtlSecs)));
  }
  // The bounds are tested before the digest is taken, and a failure is reported as a digest
  // failure although the digest function has not run.
  if (auto bounds = request.validate_wire_bounds(); !bounds) {
    return std::unexpected(encode_error("org admission: request digest failed: " + message(bounds.error())));
  }
  // A missing signer and one that can only read share the message of an encoding failure.
  if (!a.signer || a.signer->is_read_only()) {
    return std::unexpected(encode_error(fmt::format("org admission: proof encode failed: {}", kInvalidWireFormat)));
  }
  const crypto::Digest256 request_digest = digest(request);
  // Computed once, because the same value must go into the transcript and into the proof.
  const std::uint64_t expires_at_ns = expiry_after(a.ttl_secs);
  const crypto::Digest256 membership_digest = crypto::blake3(a.membership);
  const crypto::Digest256 dispatcher_digest = crypto::blake3(a.dispatcher);
  // Without a grant the slot is still filled, with a default digest, so the request digest keeps
  // its offset.
  const crypto::Digest256 grant_digest = a.grant ? crypto::blake3(*a.grant) : crypto::Digest256{};
  const auto transcript = call_binding_transcript(a.acting_org, a.signer->entity_id(), a.provider_org,
                                                  a.provider_entity_id, call_id, a.intent_capability, expires_at_ns,
                                                  membership_digest, dispatcher_digest, grant_digest, request_digest);
  const crypto::Digest256 hash = crypto::blake3_derive_key(kCallContext, transcript);
  const identity::Signature signature = a.signer->sign(hash);

  Bytes proof;
  proof.reserve(741);
  core::Writer w(proof);
  w.write_bytes(a.membership);
  w.write_bytes(a.dispatcher);
  // The tag tells the reader whether grant bytes follow, so it is written in both cases.
  w.write_option_tag(a.grant.has_value());
  if (a.grant) w.write_bytes(*a.grant);
  w.write_u64(expires_at_ns);
  w.write_bytes(signature);
  // Checked on the finished bytes, as the length depends on the certificates and the optional
  // grant.
  if (proof.size() > kMaxAdmissionProof) {
    return std::unexpected(encode_error(fmt::format("org admission: proof encode failed: {}", kInvalidWireFormat)));
  }
  return AdmissionHeader{std::string(kHeaderOrgAdmission), std::move(proof)};
}

}  // namespace vyx::mesh::rpc
