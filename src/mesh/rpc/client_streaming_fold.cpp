/*
 * Runs the serving side of client-streaming calls: many request chunks in, one response out.
 * apply_inbound hands CANCELs and chunks to shared request code, and either refuses a new REQUEST
 * at once or opens it and spawns a task. That task runs the handler under the call's deadline and
 * token, picks the one answer and gives it to the responder. The fold and its tasks share one
 * state object, while the callbacks it gives out hold that state weakly and do not keep it alive.
 */
#include "mesh/rpc/client_streaming_fold.h"

#include "mesh/rpc/internal/request_side.h"

namespace vyx::mesh::rpc {

struct RpcStreamingRequestFold::Shared : detail::RequestSide {
  std::shared_ptr<RpcClientStreamingHandler> handler;
  UnaryResponder responder;
};

namespace {

constexpr std::string_view kClientStreamingUnflaggedText =
    "REQUEST on a client-streaming service must set FLAG_RPC_CLIENT_STREAMING_REQUEST";
constexpr std::string_view kClientStreamingCancelledText = "server observed CANCEL during client-streaming handler execution";
constexpr std::string_view kClientStreamingExpiredText = "handler deadline_ns already expired at spawn";
constexpr std::string_view kClientStreamingExceededText = "handler deadline_ns exceeded";

rt::awaitable<void> client_streaming_call(std::shared_ptr<RpcStreamingRequestFold::Shared> sh,
                                          std::shared_ptr<ServiceMetricsAtomic> metrics, CallKey key,
                                          detail::OpenedCall call) {
  // Copied out first, because the handler lambda moves ctx away and the token is still needed to
  // pick the answer.
  const RpcCancellationToken token = call.ctx.cancel;
  const std::uint64_t deadline_ns = call.ctx.deadline_ns;
  detail::CallCleanup cleanup(*sh, key, call.serial);
  if (metrics) metrics->handler_started();
  const std::uint64_t start = core::mono_ns();
  auto handler = sh->handler;
  bool deadline_hit = false;
  auto outcome = co_await detail::run_under_deadline<RpcResponsePayload>(
      deadline_ns, token,
      detail::caught<RpcResponsePayload>([&] { return handler->call(std::move(call.ctx), std::move(call.requests)); }),
      kClientStreamingExpiredText, kClientStreamingExceededText, &deadline_hit);
  if (metrics) metrics->handler_finished(detail::elapsed_ns_since(start), !outcome.result);

  RpcResponsePayload response;
  // The order decides which cause is reported. A passed deadline beats a cancel, and a cancel
  // beats the handler's own outcome: a value returned after the token fired is dropped for
  // Cancelled. The dereference relies on failure_response giving an answer whenever deadline_hit
  // is set.
  if (deadline_hit) {
    response = *detail::failure_response(outcome);
  } else if (token.is_cancelled()) {
    response = RpcResponsePayload::with_text(RpcStatus::Fixed::Cancelled, kClientStreamingCancelledText);
  } else if (auto failed = detail::failure_response(outcome)) {
    response = std::move(*failed);
  } else if (call.state->truncated.load()) {
    // The handler succeeded, but on an upload marked as truncated, so its value is not sent as if
    // it rested on the whole input.
    response = RpcResponsePayload::with_text(RpcStatus::Fixed::Internal, detail::kRequestTruncatedText);
  } else {
    response = std::move(**outcome.result);
  }
  // Placed ahead of the shutdown return, so that both ways out have cleaned up before the call
  // ends or is answered.
  cleanup.now();
  // A call its server's shutdown ended has the shutdown's answer.
  if (token.cancelled_by_shutdown()) co_return;
  sh->responder(key.node, key.origin, key.call_id, std::move(response));
}

}  // namespace

RpcStreamingRequestFold::RpcStreamingRequestFold(rt::Handle rt, std::shared_ptr<RpcClientStreamingHandler> handler,
                                                 UnaryResponder responder, FoldOptions options)
    : rt_(std::move(rt)), tasks_(rt_, options.tasks), shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->responder = std::move(responder);
  shared_->options = options;
}
RpcStreamingRequestFold::~RpcStreamingRequestFold() = default;
RpcStreamingRequestFold::RpcStreamingRequestFold(RpcStreamingRequestFold&&) noexcept = default;

// Returns a reference to this same object, so a chain on a temporary must be moved into a fold
// before the statement ends.
RpcStreamingRequestFold&& RpcStreamingRequestFold::with_grant_emitter(GrantEmitter emitter) && {
  shared_->grant_emitter = std::move(emitter);
  return std::move(*this);
}

std::size_t RpcStreamingRequestFold::in_flight() const { return shared_->in_flight.size(); }

CallerGone RpcStreamingRequestFold::caller_gone() const {
  return detail::caller_gone(std::weak_ptr<detail::RequestSide>(shared_));
}

AllCallsEnded RpcStreamingRequestFold::all_calls_ender() const {
  return detail::all_calls_ender(std::weak_ptr<detail::RequestSide>(shared_));
}

void RpcStreamingRequestFold::apply_inbound(const RpcInboundEvent& event) {
  auto env = read_envelope(event.payload.view());
  // Without an envelope there is no call to address, so the event is dropped unanswered.
  if (!env) return;
  const CallKey key = detail::call_key(event.from_node, *env);
  if (detail::apply_cancel_or_chunk(*shared_, event, *env, key)) return;
  auto answer = [&](RpcStatus s, std::string_view text) {
    shared_->responder(key.node, key.origin, key.call_id, RpcResponsePayload::with_text(s, text));
  };
  auto request = RpcRequestPayload::decode(event.payload.slice(off::kPayload, event.payload.size() - off::kPayload));
  if (!request) return answer(RpcStatus::Fixed::MalformedRequest, detail::malformed_text(request.error()));
  if (!(request->flags & kFlagClientStreamingRequest)) return answer(RpcStatus::Fixed::Internal, kClientStreamingUnflaggedText);
  // A repeated REQUEST for a key still in flight is refused before the limit is looked at, so at
  // full load it gets Internal and not Overloaded.
  if (shared_->in_flight.contains(key)) return answer(RpcStatus::Fixed::Internal, detail::kDuplicateText);
  if (auto busy = detail::over_limit(shared_->running, shared_->options.max_concurrent_calls, metrics_.get())) {
    return answer(RpcStatus::Fixed::Overloaded, *busy);
  }
  auto opened = detail::open_call(*shared_, key, std::move(*request));
  if (!opened) return answer(RpcStatus::Fixed::Overloaded, kServerGoingText);
  auto& call = *opened;
  // Taken out before call moves into the task, so it stays with this function and is destroyed on
  // return, after the spawn.
  auto held_back = std::move(call.held_back);
  tasks_.ref().spawn(client_streaming_call(shared_, metrics_, key, std::move(call)));
}

}  // namespace vyx::mesh::rpc
