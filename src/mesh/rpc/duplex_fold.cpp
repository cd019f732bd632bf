/*
 * Serves calls in which both sides stream: inbound frames feed a request stream while the
 * handler's sink feeds a response pump. apply_inbound deals with cancels and chunks first, then
 * checks a REQUEST, opens the call and spawns two coroutines, the pump and duplex_call.
 * duplex_call runs the handler under its deadline, ends the request stream, waits for the pump and
 * then settles on a single terminal answer. The calls of a fold share one state object, which the
 * coroutines keep alive through shared pointers.
 */
#include "mesh/rpc/duplex_fold.h"

#include "mesh/rpc/internal/request_side.h"

namespace vyx::mesh::rpc {

// Deriving from RequestSide lets the request-side helpers work on this state directly, and lets
// the two enders hold it as a weak pointer to the base.
struct RpcDuplexFold::Shared : detail::RequestSide {
  std::shared_ptr<RpcDuplexHandler> handler;
  StreamingResponder responder;
};

namespace {

constexpr std::string_view kDuplexUnflaggedText =
    "REQUEST on a duplex service must set FLAG_RPC_CLIENT_STREAMING_REQUEST and FLAG_RPC_STREAMING_RESPONSE";
constexpr std::string_view kDuplexCancelledText = "server observed CANCEL during duplex handler execution";
constexpr std::string_view kDuplexExpiredText = "duplex handler deadline_ns already expired at spawn";
constexpr std::string_view kDuplexExceededText = "duplex handler deadline_ns exceeded";

// Parameters are taken by value so that the coroutine frame owns them after apply_inbound has
// returned. The outcome of the publication is dropped.
rt::awaitable<void> publish_refusal(StreamingResponder responder, CallKey key, RpcResponsePayload r) {
  (void)co_await responder(key.node, key.origin, key.call_id, std::move(r));
}

rt::awaitable<void> duplex_call(std::shared_ptr<RpcDuplexFold::Shared> sh, std::shared_ptr<ServiceMetricsAtomic> metrics,
                                CallKey key, detail::OpenedCall call, RpcResponseSink sink,
                                std::shared_ptr<ResponseStreamState> sink_state, rt::JoinHandle<bool> pump) {
  // The token and deadline are copied out first because call.ctx is moved into the handler below,
  // and the token is still needed to choose the answer.
  const RpcCancellationToken token = call.ctx.cancel;
  const std::uint64_t deadline_ns = call.ctx.deadline_ns;
  // The serial goes along with the key because a key can be opened again once its earlier call has
  // ended.
  detail::CallCleanup cleanup(*sh, key, call.serial);
  if (metrics) metrics->handler_started();
  const std::uint64_t start = core::mono_ns();
  auto handler = sh->handler;
  bool deadline_hit = false;
  auto outcome = co_await detail::run_under_deadline<void>(
      deadline_ns, token,
      detail::caught<void>([&] { return handler->call(std::move(call.ctx), std::move(call.requests), std::move(sink)); }),
      kDuplexExpiredText, kDuplexExceededText, &deadline_hit);
  // The handler is done with its request stream (past the deadline it may still be reading on
  // a thread of its own): it ends now, not once the response pump, which waits for the
  // handler's sink, has ended.
  sh->senders.remove_own(key, call.serial);
  // Must come after the request stream has ended and before the terminal is chosen: the pump's
  // result tells whether the caller already has its answer, and sink_state may be marked truncated
  // until then.
  auto pumped = co_await pump.result();
  // A truncated response stream was answered by its pump as soon as the chunk was lost.
  const bool answered = pumped && *pumped;
  // The time recorded includes the wait for the pump, not just the handler's own run.
  if (metrics) metrics->handler_finished(detail::elapsed_ns_since(start), !outcome.result);

  RpcResponsePayload terminal;
  // The order of these tests sets which cause is reported when several hold. A deadline hit wins
  // over cancellation, that over the handler's own failure, then a truncated request, then a
  // truncated response. Only a call with none of them gets the normal end.
  if (deadline_hit) {
    terminal = *detail::failure_response(outcome);
  } else if (token.is_cancelled()) {
    terminal = RpcResponsePayload::with_text(RpcStatus::Fixed::Cancelled, kDuplexCancelledText);
  } else if (auto failed = detail::failure_response(outcome)) {
    terminal = std::move(*failed);
  } else if (call.state->truncated.load()) {
    terminal = RpcResponsePayload::with_text(RpcStatus::Fixed::Internal, detail::kRequestTruncatedText);
  } else if (sink_state->truncated.load()) {
    terminal = RpcResponsePayload::with_text(RpcStatus::Fixed::Internal, detail::kResponseTruncatedText);
  } else {
    terminal = detail::end_response();
  }
  // Runs before the early return and the publication below, so the call is cleaned up whether or
  // not a terminal is sent, and before the caller can see this one.
  cleanup.now();
  // A call its server's shutdown ended has the shutdown's answer for its end.
  if (answered || token.cancelled_by_shutdown()) co_return;
  (void)co_await sh->responder(key.node, key.origin, key.call_id, std::move(terminal));
}

}  // namespace

// tasks_ is built from rt_, not from the moved-from parameter, so rt_ must stay declared before
// tasks_ in the class.
RpcDuplexFold::RpcDuplexFold(rt::Handle rt, std::shared_ptr<RpcDuplexHandler> handler, StreamingResponder responder,
                             FoldOptions options)
    : rt_(std::move(rt)), tasks_(rt_, options.tasks), shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->responder = std::move(responder);
  shared_->options = options;
}
RpcDuplexFold::~RpcDuplexFold() = default;
// Moving leaves shared_ null in the source, so a moved-from fold can only be destroyed or assigned
// over, not asked to handle frames.
RpcDuplexFold::RpcDuplexFold(RpcDuplexFold&&) noexcept = default;

RpcDuplexFold&& RpcDuplexFold::with_grant_emitter(GrantEmitter emitter) && {
  shared_->grant_emitter = std::move(emitter);
  // Returns a reference to this same object. When called on a temporary, the result must be moved
  // into a fold before the full expression ends.
  return std::move(*this);
}

std::size_t RpcDuplexFold::in_flight() const { return shared_->in_flight.size(); }

AllCallsEnded RpcDuplexFold::all_calls_ender() const {
  return detail::all_calls_ender(std::weak_ptr<detail::RequestSide>(shared_));
}

CallerGone RpcDuplexFold::caller_gone() const {
  return detail::caller_gone(std::weak_ptr<detail::RequestSide>(shared_));
}

void RpcDuplexFold::apply_inbound(const RpcInboundEvent& event) {
  auto env = read_envelope(event.payload.view());
  // Without a readable envelope there is no call key to address a refusal to, so the frame is
  // dropped.
  if (!env) return;
  const CallKey key = detail::call_key(event.from_node, *env);
  // Comes before the request decode, because the frames it consumes are not laid out as requests.
  if (detail::apply_cancel_or_chunk(*shared_, event, *env, key)) return;
  auto refuse = [&](RpcStatus status, std::string_view text) {
    // Spawned, not awaited, so refusing a call does not hold up the inbound path.
    tasks_.ref().spawn(publish_refusal(shared_->responder, key, detail::refusal(status, text, true)));
  };
  auto request = RpcRequestPayload::decode(event.payload.slice(off::kPayload, event.payload.size() - off::kPayload));
  if (!request) return refuse(RpcStatus::Fixed::MalformedRequest, detail::malformed_text(request.error()));
  constexpr std::uint16_t kBoth = kFlagClientStreamingRequest | kFlagStreamingResponse;
  // Both bits together are 0x0012. Flags of 0x0010 alone are refused, while 0x0016, with the trace
  // bit added, passes.
  if ((request->flags & kBoth) != kBoth) return refuse(RpcStatus::Fixed::Internal, kDuplexUnflaggedText);
  // Tested before the limit, so a repeated REQUEST for a running call is told it is a duplicate
  // even when the service is full.
  if (shared_->in_flight.contains(key)) return refuse(RpcStatus::Fixed::Internal, detail::kDuplicateText);
  if (auto busy = detail::over_limit(shared_->running, shared_->options.max_concurrent_calls, metrics_.get())) {
    return refuse(RpcStatus::Fixed::Overloaded, *busy);
  }
  auto opened = detail::open_call(*shared_, key, std::move(*request));
  if (!opened) return refuse(RpcStatus::Fixed::Overloaded, kServerGoingText);
  auto& call = *opened;
  // Taken out before the call is moved into duplex_call. This local lives until the function
  // returns, after both coroutines have been spawned.
  auto held_back = std::move(call.held_back);
  auto [tx, rx] = rt::channel<SharedBytes>(kChunkQueueCapacity);
  auto sink_state = std::make_shared<ResponseStreamState>();
  // A cancelled call takes no more chunks.
  sink_state->cancel = call.ctx.cancel;
  RpcResponseSink sink(std::move(tx), metrics_, sink_state);
  // The pump gets its own copy of sink_state here, before the next line moves the pointer away.
  // Its join handle goes to duplex_call, which waits on it.
  auto pump = rt_.spawn(detail::response_pump(std::move(rx), nullptr, metrics_, shared_->responder, key, sink_state));
  tasks_.ref().spawn(duplex_call(shared_, metrics_, key, std::move(call), std::move(sink), std::move(sink_state), std::move(pump)));
}

}  // namespace vyx::mesh::rpc
