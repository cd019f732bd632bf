/*
 * Decides whether a frame of a protected service reaches its state machine, and builds the answers
 * for calls that are turned away. A request passes the origin check, caller resolution, decoding,
 * the provider check, the failure limiter and finally the gate's verification; the resulting
 * record then goes to the fold together with the frame. Frames that are not requests go to the
 * fold without a record. Denials and overload answers are put on the reply queue, while the
 * capability denial is published and awaited.
 */
#include "mesh/rpc/admission.h"

#include "core/clock.h"
#include "mesh/rpc/admission_proof.h"
#include "mesh/rpc/internal/serve_common.h"
#include "mesh/rpc/precheck.h"

namespace vyx::mesh::rpc {

// Reasons about the provider's own authority or replay capacity become Unavailable. A reason not
// listed here falls to Denied, so a new enumerator that should read otherwise needs its own case.
CoarseAdmissionReason coarse_reason(AdmissionDenied r) noexcept {
  switch (r) {
    case AdmissionDenied::StreamingUnsupported: return CoarseAdmissionReason::NotSupported;
    case AdmissionDenied::ProviderAuthorityUnavailable:
    case AdmissionDenied::AuthorityChanged:
    case AdmissionDenied::ReplayCapacity:
    case AdmissionDenied::PerCallerReplayCapacity:
    case AdmissionDenied::PerOrganizationReplayCapacity:
    case AdmissionDenied::ExternalPoolReplayCapacity: return CoarseAdmissionReason::Unavailable;
    default: return CoarseAdmissionReason::Denied;
  }
}

namespace {
// The origin the node knows for this peer wins over the one the caller of this function supplies,
// which serves only when the node knows none.
std::uint64_t caller_origin_for(const RpcNode& node, std::uint64_t caller_node, std::uint64_t fallback) {
  return node.peer_origin(caller_node).value_or(fallback);
}
}  // namespace

void emit_admission_denial(const RpcNode& node, UnaryReplyPath& replies, std::string_view service,
                           std::uint64_t fallback_origin, std::uint64_t call_id, std::uint64_t caller_node,
                           CoarseAdmissionReason reason) {
  // The body is the bare enum value, so Unavailable travels as the single byte 2 and the numbers
  // are part of the wire format.
  const std::uint8_t byte = static_cast<std::uint8_t>(reason);
  const RpcResponsePayload denial{RpcStatus::Fixed::AdmissionRefused, {}, shared_copy(ByteView(&byte, 1))};
  const std::uint64_t origin = caller_origin_for(node, caller_node, fallback_origin);
  auto reply = make_reply_channel(service, origin);
  if (!reply) return;
  // The frame must be built before the job, because the job moves the reply channel whose hash is
  // used here.
  Bytes frame = build_routed_response_frame(node.origin_hash(), call_id, reply->hash, denial);
  (void)replies.queue_job(RpcResponseJob{caller_node, std::move(*reply), std::move(frame), origin, call_id});
}

void emit_queue_overload(const RpcNode& node, UnaryReplyPath& replies, const RpcInboundEvent& event,
                         std::string_view service, std::size_t queued, ServiceMetricsAtomic* metrics) {
  auto env = bridge_origin_check(event, service, metrics);
  if (!env || env->dispatch != static_cast<std::uint8_t>(Dispatch::Request)) return;
  // Counted before the reply channel is made, so a rejection shows in the metrics even when no
  // answer can be sent.
  if (metrics) metrics->overload_rejections.fetch_add(1, std::memory_order_relaxed);
  const RpcResponsePayload refusal = RpcResponsePayload::with_text(RpcStatus::Fixed::Overloaded, detail::overload_text(queued));
  const std::uint64_t origin = caller_origin_for(node, event.from_node, env->origin);
  auto reply = make_reply_channel(service, origin);
  if (!reply) return;
  Bytes frame = build_routed_response_frame(node.origin_hash(), env->call_id, reply->hash, refusal);
  (void)replies.queue_job(RpcResponseJob{event.from_node, std::move(*reply), std::move(frame), origin, env->call_id});
}

// The service name is taken by value so that it lives in the coroutine across the suspension; the
// node is a reference and must outlive the coroutine.
rt::awaitable<void> emit_capability_denial(RpcNode& node, std::string service, std::uint64_t fallback_origin,
                                           std::uint64_t call_id, std::uint64_t caller_node) {
  const std::uint64_t origin = caller_origin_for(node, caller_node, fallback_origin);
  auto reply = make_reply_channel(service, origin);
  if (!reply) co_return;
  Bytes frame = build_response_frame(node.origin_hash(), call_id, capability_denial(service));
  auto op = publish_response_to_caller(node, caller_node, *reply, std::move(frame), origin, true);
  (void)co_await std::move(op);
}

void admit_and_dispatch_protected(const RpcNode& node, OrgAdmissionGate& gate, UnaryReplyPath& replies,
                                  const RpcInboundEvent& event, std::string_view service, std::string_view tag,
                                  ServiceMetricsAtomic* metrics, GuardedUnaryFold& guarded) {
  auto env = bridge_origin_check(event, service, metrics);
  if (!env) return;
  auto deny = [&](CoarseAdmissionReason reason) {
    emit_admission_denial(node, replies, service, env->origin, env->call_id, event.from_node, reason);
  };
  if (env->dispatch != static_cast<std::uint8_t>(Dispatch::Request)) {
    // The mutex covers just the fold call, here and at the end of the function.
    std::lock_guard lock(guarded.mu);
    guarded.fold.apply_frame(event.from_node, event.payload, std::nullopt);
    return;
  }
  // The identity comes from the connection that delivered the frame and the origin it claims, not
  // from the request body, which is decoded later.
  auto caller = gate.resolve_direct_caller(event.from_node, env->origin);
  if (!caller) return deny(CoarseAdmissionReason::Denied);
  if (!gate.has_local_capability(tag)) return deny(CoarseAdmissionReason::Denied);
  const SharedBytes& frame = event.payload;
  // A frame too short for its header is dropped without an answer, unlike the refusals around it.
  if (frame.size() < kFrameHeaderSize) return;
  auto request = RpcRequestPayload::decode(frame.slice(off::kPayload, frame.size() - off::kPayload));
  if (!request) return deny(CoarseAdmissionReason::Denied);
  auto digest = gate.org_request_digest(*request);
  if (!digest) return deny(CoarseAdmissionReason::Denied);
  // Collects each header of this name instead of stopping at the first, so that the gate can tell
  // a missing proof from a repeated one.
  std::vector<Bytes> proofs;
  for (const Header& h : request->headers) {
    if (h.name == kHeaderOrgAdmission) proofs.push_back(h.value);
  }
  // Both clocks are read once per frame, so the provider check, the limiter and the verification
  // judge the same instant. The limiter works on monotonic time, which wall clock changes do not
  // move.
  const std::uint64_t wall_ns = core::unix_ns();
  const std::uint64_t mono_ns = core::mono_ns();
  auto provider = gate.check_provider(wall_ns);
  if (!provider) return deny(coarse_reason(provider.error()));
  // A streaming request is not refused at this point, only marked: flags 0x10 give plain_unary
  // false, and flags 0x01 give true. The provider state is moved in and must not be used
  // afterwards.
  const AdmissionContext context{event.from_node,
                                 *caller,
                                 env->origin,
                                 env->call_id,
                                 *digest,
                                 capability_authority_id(tag),
                                 (request->flags & (kFlagStreamingResponse | kFlagClientStreamingRequest)) == 0,
                                 wall_ns,
                                 mono_ns,
                                 std::move(*provider)};
  // The limiter stands before the verification, so a caller over its limit does not cost one. Such
  // a refusal is not recorded as a further failure, and the caller reads Unavailable instead of
  // Denied.
  if (!gate.may_attempt(event.from_node, mono_ns)) {
    if (metrics) metrics->capability_denied_total.fetch_add(1, std::memory_order_relaxed);
    return deny(CoarseAdmissionReason::Unavailable);
  }
  auto admitted = gate.verify(context, proofs);
  if (!admitted) {
    // A moving authority is no failed attempt of the caller's.
    if (admitted.error() != AdmissionDenied::AuthorityChanged) gate.on_failure(event.from_node, mono_ns);
    return deny(coarse_reason(admitted.error()));
  }
  // Runs only for an admitted request, so a refused caller leaves no cached destination, and
  // before the fold sees the frame.
  cache_authenticated_response_destination(node, replies.destinations(), event);
  // Locked only now, which lets several frames be verified in parallel; they may therefore reach
  // the fold in another order than they arrived.
  std::lock_guard lock(guarded.mu);
  guarded.fold.apply_frame(event.from_node, event.payload, *admitted);
}

}  // namespace vyx::mesh::rpc
