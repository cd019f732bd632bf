// The caller's side of organisation admission: the signed proof, carried in the request
// header "vyx-org-admission", that binds the caller's organisation credentials, the call id,
// the invoked capability, an expiry and a digest of the request under the caller's signature.
#pragma once

#include "crypto/digest.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/rpc/codec.h"
#include "mesh/rpc/error.h"

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

namespace vyx::mesh::rpc {

inline constexpr std::size_t kMembershipCertSize = 156;
inline constexpr std::size_t kDispatcherGrantSize = 185;
inline constexpr std::size_t kCapabilityGrantSize = 318;
inline constexpr std::size_t kCallBindingSize = 304;
inline constexpr std::size_t kMaxAdmissionProof = 1024;
inline constexpr std::uint64_t kMaxProofTtlSecs = 30;

// The credentials as their canonical forms, as the organisation client hands them over.
struct OrgCallAdmission {
  std::array<std::uint8_t, kMembershipCertSize> membership{};
  std::array<std::uint8_t, kDispatcherGrantSize> dispatcher{};
  std::optional<std::array<std::uint8_t, kCapabilityGrantSize>> grant;
  crypto::Digest256 acting_org{};
  crypto::Digest256 provider_org{};
  crypto::Digest256 provider_entity_id{};
  crypto::Digest256 intent_capability{};
  std::uint64_t ttl_secs = 0;
  std::shared_ptr<const identity::EntityKeypair> signer;
};

// The digest of a request that admission proofs bind; computed by organisation trust over the
// service name, the headers and the body of a request within the wire bounds.
using OrgRequestDigest = std::function<crypto::Digest256(const RpcRequestPayload&)>;

// The capability authority id of a tag: BLAKE3 derive-key "vyx-org-capability-v1" over it.
crypto::Digest256 capability_authority_id(std::string_view tag);

// The 304-byte transcript of one organisation call, in its fixed order.
std::array<std::uint8_t, kCallBindingSize> call_binding_transcript(
    const crypto::Digest256& acting_org, const identity::EntityId& caller, const crypto::Digest256& provider_org,
    const crypto::Digest256& provider, std::uint64_t call_id, const crypto::Digest256& capability,
    std::uint64_t expires_at_ns, const crypto::Digest256& membership_digest, const crypto::Digest256& dispatcher_digest,
    const crypto::Digest256& grant_digest, const crypto::Digest256& request_digest);

struct AdmissionHeader {
  std::string name;  // "vyx-org-admission"
  Bytes value;       // the encoded proof
};

// The proof header for `request` (built without it) and `call_id`, expiring `ttl_secs` from
// now, or a codec error (Encode) naming why it cannot be made. The request is not changed.
std::expected<AdmissionHeader, RpcError> sign_admission_proof(const OrgCallAdmission& admission, std::uint64_t call_id,
                                                              const RpcRequestPayload& request,
                                                              const OrgRequestDigest& digest);

}  // namespace vyx::mesh::rpc
