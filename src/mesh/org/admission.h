// Organisation admission of one protected call on the serving node: the proof from the
// request's "vyx-org-admission" header is checked against the provider's facts in a fixed
// order (structure, then every signature, then the authority re-check, the replay guard and
// the service's policy) and either admitted or refused with one AdmissionDenied reason. The
// caller is told only the coarse reason (rpc::coarse_reason).
//
// Around it the RPC layer asks AdmissionFailureLimiter::may_attempt first, records
// on_failure after any refusal but AuthorityChanged, and uses one ClockSample for all of it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "mesh/identity/entity_id.h"
#include "mesh/org/admission_clock.h"
#include "mesh/org/admission_replay.h"
#include "mesh/org/call_proof.h"
#include "mesh/org/ids.h"
#include "mesh/rpc/admission.h"
#include "mesh/rpc/admission_record.h"
#include "mesh/rpc/bounded_lru.h"

namespace vyx::mesh::org {

using rpc::AdmissionDenied;
using rpc::CoarseAdmissionReason;

// How a service admits organisation callers: not at all, members of the provider's own
// organisation, or members of organisations holding a CALL grant from it.
enum class OrgAccess : std::uint8_t { None, SameOrg, Granted };

// The revocation floor of (organisation, member); nothing when the pair has none. Reads an
// immutable snapshot of the floors.
using RevocationFloorLookup = std::function<std::optional<std::uint32_t>(const OrgId&, const identity::EntityId&)>;

// The provider-side facts of one call, as the RPC layer fills them.
struct AdmissionContext {
  OrgId provider_org;                 // the installed authority's owner organisation
  CapabilityAuthorityId capability;   // of "vrpc:" + the service name
  Bytes32 request_digest{};           // computed as the caller computed it
  std::uint64_t call_id = 0;
  std::uint64_t skew_secs = 0;        // the authority's verification clock-skew tolerance
  identity::EntityId caller;          // the peer whose session delivered the request
  identity::EntityId provider_node;   // this node
  RevocationFloorLookup revocation;   // empty: no floors at all
  OrgAccess access = OrgAccess::None;
  bool unary = false;
};

// What a service learns of an admitted caller.
struct AdmittedOrgCall {
  identity::EntityId member;
  OrgId acting_org;  // the certificate's organisation
  OrgId provider_org;
  identity::EntityId provider_node;
  CapabilityAuthorityId capability;
  std::uint64_t expires_at_ns = 0;  // the proof's

  // The fixed-size record the RPC layer hands to the handler.
  rpc::OrgAdmissionRecord to_record() const noexcept;
  friend bool operator==(const AdmittedOrgCall&, const AdmittedOrgCall&) = default;
};

// Credential signatures already verified by this node, by the BLAKE3 digest of the
// credential's wire form (which covers the key, the signed fields and the signature, so a hit
// means these exact bytes verified). Callers present the same certificate and dispatcher grant
// on every call; remembering them leaves the binding signature as the one verification per
// call. Only successes are stored; bounded, least recently used out first. Thread-safe.
class VerifiedCredentials {
 public:
  explicit VerifiedCredentials(std::size_t capacity = rpc::kBoundedLruCapacity) : seen_(capacity) {}
  bool contains(const Bytes32& wire_digest) { return seen_.get(wire_digest).has_value(); }
  void insert(const Bytes32& wire_digest) { seen_.insert(wire_digest, true); }

 private:
  struct DigestHash {
    std::size_t operator()(const Bytes32& d) const noexcept {
      std::size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  rpc::BoundedLru<Bytes32, bool, DigestHash> seen_;
};

// Re-reads the installed authority and revocation store: true while they are still those the
// context was built from.
using AuthorityCheck = std::function<bool()>;
// The service's own admission rule over the decoded proof.
using PolicyCheck = std::function<bool(const OrgCallProof&)>;

// Admits the call or names the first check that refused it. `header_values` are the values of
// every request header named exactly "vyx-org-admission". Only a proof whose every signature
// verified reaches the replay guard; an entry made there stays even when the policy then
// refuses. `verified` may be null (every signature is verified each time).
std::expected<AdmittedOrgCall, AdmissionDenied> verify_org_admission(const AdmissionContext& context,
                                                                     std::span<const Bytes> header_values,
                                                                     AdmissionReplayGuard& replay,
                                                                     const ClockSample& clock,
                                                                     const AuthorityCheck& authority_unchanged,
                                                                     const PolicyCheck& policy,
                                                                     VerifiedCredentials* verified = nullptr);

}  // namespace vyx::mesh::org
