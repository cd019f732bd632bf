// Organisation-protected unary services: every inbound frame passes proof of who the caller
// is and organisation admission before it reaches the state machine, with the verified
// admission record; refusals are answered with status 9 and a one-byte coarse reason. Also
// the status-8 capability denial of public services.
#pragma once

#include "crypto/digest.h"
#include "mesh/identity/entity_id.h"
#include "mesh/rpc/admission_record.h"
#include "mesh/rpc/inbound.h"
#include "mesh/rpc/metrics.h"
#include "mesh/rpc/node.h"
#include "mesh/rpc/reply.h"
#include "mesh/rpc/unary_fold.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

namespace vyx::mesh::rpc {

// Why organisation admission refused a call; the order is fixed.
enum class AdmissionDenied : std::uint8_t {
  NotOrgProtected, MissingHeader, MultipleHeaders, MalformedProof, StreamingUnsupported, MemberBindingMismatch,
  ActingOrgMismatch, UnexpectedCapabilityGrant, MissingCapabilityGrant, ForeignIssuer, GranteeMismatch,
  InsufficientRights, CapabilityMismatch, TargetNotCovered, DispatcherGrantScope, DispatcherGrantInvalid,
  MembershipInvalid, MembershipRevoked, CapabilityGrantInvalid, ProofExpired, BindingInvalid,
  ProviderAuthorityUnavailable, AuthorityChanged, Replay, CallIdCollision, ReplayCapacity, PerCallerReplayCapacity,
  PerOrganizationReplayCapacity, ExternalPoolReplayCapacity, ProviderPolicyRejected,
};

// All a refused caller learns.
enum class CoarseAdmissionReason : std::uint8_t { Denied = 0, NotSupported = 1, Unavailable = 2 };
CoarseAdmissionReason coarse_reason(AdmissionDenied reason) noexcept;

// What the gate's provider check found that its verification of the same frame must see
// again (a subnet-exported service's export facts); opaque here. Each frame's admission holds
// its own, so frames of one service may be admitted on several threads at once.
using ProviderState = std::shared_ptr<const void>;

// What admission assembles for organisation trust from the frame and the node.
struct AdmissionContext {
  std::uint64_t caller_node;
  identity::EntityId caller;
  std::uint64_t caller_origin;
  std::uint64_t call_id;
  crypto::Digest256 request_digest;
  crypto::Digest256 capability;  // capability authority id of the service tag
  bool plain_unary;              // neither 0x02 nor 0x10 in the request flags
  std::uint64_t wall_ns;
  std::uint64_t mono_ns;
  ProviderState provider;        // what check_provider gave for this frame
};

// What a protected service needs of organisation trust and of the node; organisation trust
// implements it (provider authority, subnet export, replay guard, provider policy and the
// re-check that the authority did not move during verification all live behind `verify`).
// Every member may be called for several frames at once.
class OrgAdmissionGate {
 public:
  virtual ~OrgAdmissionGate() = default;
  // The identity of the directly connected node that delivered the frame, when its origin
  // hash is the claimed one.
  virtual std::optional<identity::EntityId> resolve_direct_caller(std::uint64_t from_node,
                                                                  std::uint64_t claimed_origin) const = 0;
  // Whether the node's own announcement carries the tag.
  virtual bool has_local_capability(std::string_view tag) const = 0;
  virtual std::expected<crypto::Digest256, RpcCodecError> org_request_digest(const RpcRequestPayload& request) const = 0;
  // The node's installed authority (and, for a subnet-exported service, its export) at
  // `wall_ns`; what it found goes to `verify` in the context of the same frame.
  virtual std::expected<ProviderState, AdmissionDenied> check_provider(std::uint64_t wall_ns) const = 0;
  // The failure limiter.
  virtual bool may_attempt(std::uint64_t caller_node, std::uint64_t mono_ns) = 0;
  virtual void on_failure(std::uint64_t caller_node, std::uint64_t mono_ns) = 0;
  virtual std::expected<OrgAdmissionRecord, AdmissionDenied> verify(const AdmissionContext& context,
                                                                    std::span<const Bytes> admission_headers) = 0;
};

// The protected unary service's state machine behind its mutex.
struct GuardedUnaryFold {
  std::mutex mu;
  RpcServerFold fold;
};

// Admits one inbound frame of a protected service, or answers it with a denial.
void admit_and_dispatch_protected(const RpcNode& node, OrgAdmissionGate& gate, UnaryReplyPath& replies,
                                  const RpcInboundEvent& event, std::string_view service, std::string_view tag,
                                  ServiceMetricsAtomic* metrics, GuardedUnaryFold& fold);

// Answers a REQUEST that the service's full inbound queue (`queued` frames) could not take with
// the overload status and its "service overloaded: ..." text, for the caller's node alone, so
// that the call fails at once instead of at its deadline; other frames are dropped. Never waits.
void emit_queue_overload(const RpcNode& node, UnaryReplyPath& replies, const RpcInboundEvent& event,
                         std::string_view service, std::size_t queued, ServiceMetricsAtomic* metrics);

// Queues the status-9 denial for the caller's node alone; never waits.
void emit_admission_denial(const RpcNode& node, UnaryReplyPath& replies, std::string_view service,
                           std::uint64_t fallback_origin, std::uint64_t call_id, std::uint64_t caller_node,
                           CoarseAdmissionReason reason);

// Publishes the status-8 denial to the caller's node alone.
rt::awaitable<void> emit_capability_denial(RpcNode& node, std::string service, std::uint64_t fallback_origin,
                                           std::uint64_t call_id, std::uint64_t caller_node);

}  // namespace vyx::mesh::rpc
