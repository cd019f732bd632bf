// The per-call admission proof of an organisation-protected vRPC call, as the serving node
// reads it from the request header "vyx-org-admission" (at most 1024 bytes), and the call
// binding the caller signed inside it.
//
// Header value, compact binary encoding, fields in order:
//   membership      byte string of 156 bytes (0x9C 0x01, then the certificate's wire form)
//   dispatch_grant  byte string of 185 bytes (0xB9 0x01, then the dispatcher grant)
//   grant           option byte 0, or 1 and a byte string of 318 bytes (0xBE 0x02, the grant)
//   expires_at_ns   varint u64, Unix nanoseconds
//   signature       byte string of 64 bytes (0x40, then the signature)
// Bytes after the signature are ignored.
//
// The binding's 304-byte transcript is the caller side's (rpc::call_binding_transcript); its
// hash is BLAKE3 derive-key "vyx-org-call-v1" over it, and the member's key signs the hash.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>

#include "core/bytes.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/org/cert.h"
#include "mesh/org/grant.h"
#include "mesh/org/ids.h"
#include "mesh/rpc/admission_proof.h"

namespace vyx::mesh::org {

inline constexpr std::size_t kMaxOrgProofLen = rpc::kMaxAdmissionProof;
inline constexpr std::uint64_t kMaxProofLifetimeSecs = 30;
inline constexpr std::uint64_t kReplayRetentionSecs = 300;

struct CallBinding {
  static constexpr std::string_view kContext = "vyx-org-call-v1";
  using Transcript = std::array<std::uint8_t, rpc::kCallBindingSize>;

  OrgId acting_org;  // the dispatcher grant's organisation
  identity::EntityId member;  // signs
  OrgId provider_org;
  identity::EntityId provider_node;
  CapabilityAuthorityId capability;
  Bytes32 membership_hash{};  // BLAKE3 of the certificate's wire form
  Bytes32 dispatcher_hash{};  // BLAKE3 of the dispatcher grant's wire form
  Bytes32 grant_hash{};       // BLAKE3 of the capability grant's wire form, zero without one
  Bytes32 request_digest{};
  std::uint64_t call_id = 0;
  std::uint64_t expires_at_ns = 0;

  Transcript transcript() const noexcept;
  Bytes32 transcript_hash() const noexcept;
  // The member's signature over the transcript hash; the key pair must hold its secret.
  identity::Signature sign(const identity::EntityKeypair& member_key) const noexcept;
  // Strict Ed25519 under `member`; a member that is no usable point is InvalidSignature too.
  std::expected<void, OrgError> verify(const identity::Signature& signature) const noexcept;
};

struct OrgCallProof {
  OrgMembershipCert membership;
  OrgDispatcherGrant dispatch_grant;
  std::optional<OrgCapabilityGrant> grant;
  std::uint64_t expires_at_ns = 0;
  identity::Signature signature{};

  Bytes encode() const;
  // The three credential lengths, the option byte, the dispatcher scope rule, the grant's
  // structure and the signature length; nothing cryptographic. No detail on failure.
  static std::optional<OrgCallProof> decode(ByteView value) noexcept;

  // The wire-form digests the binding commits to.
  Bytes32 membership_hash() const noexcept;
  Bytes32 dispatcher_hash() const noexcept;
  Bytes32 grant_hash() const noexcept;

  // The binding the caller must have signed for this call as the provider sees it.
  CallBinding binding_for_verify(const OrgId& provider_org, const identity::EntityId& provider_node,
                                 std::uint64_t call_id, const CapabilityAuthorityId& capability,
                                 const Bytes32& request_digest) const noexcept;
};

}  // namespace vyx::mesh::org
