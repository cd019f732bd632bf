/*
 * Serves calls whose single REQUEST is answered by chunks and a terminal frame. apply_inbound
 * decodes a frame, registers an accepted call in Shared and spawns streaming_call, which starts a
 * pump for the chunks, runs the handler and, once both have ended, publishes the terminal unless
 * the call already has its answer. CANCEL, a departed caller and shutdown do not stop that task:
 * they take the call out of the tables, cancel its token and close its window, and the task then
 * finishes by itself.
 */
#include "mesh/rpc/streaming_fold.h"

#include "mesh/rpc/internal/stream_parts.h"

namespace vyx::mesh::rpc {

using detail::StreamWindow;

// Kept alive by the fold and by each running streaming_call. The two counts can differ: a cancel
// takes a call out of in_flight at once, while running includes it until its task ends, so a
// cancelled handler that is slow to return still uses up the concurrency limit.
struct RpcServerStreamingFold::Shared {
  explicit Shared(rt::Handle h) : rt(std::move(h)) {}
  rt::Handle rt;
  std::shared_ptr<RpcStreamingHandler> handler;
  StreamingResponder responder;
  FoldOptions options;
  detail::KeyTable<RpcCancellationToken> in_flight;
  // Only calls whose REQUEST carried an initial window header have an entry here.
  detail::KeyTable<std::shared_ptr<StreamWindow>> windows;
  std::atomic<std::size_t> running{0};
  std::atomic<bool> going{false};  // see AllCallsEnded
};

namespace {

constexpr std::string_view kStreamingCancelledText = "server observed CANCEL during streaming handler execution";

// Takes its arguments by value so that the coroutine frame owns them: apply_inbound spawns this
// and returns without waiting, and its locals are gone by the time the responder runs.
rt::awaitable<void> publish_streaming_refusal(StreamingResponder responder, CallKey key, RpcResponsePayload r) {
  (void)co_await responder(key.node, key.origin, key.call_id, std::move(r));
}

struct StreamingCall {
  std::shared_ptr<RpcServerStreamingFold::Shared> sh;
  std::shared_ptr<ServiceMetricsAtomic> metrics;
  RpcContext ctx;
  // Null when the request carried no initial window header.
  std::shared_ptr<StreamWindow> window;
  std::shared_ptr<ResponseStreamState> sink_state;
  std::uint64_t serial;
};

// One heap record as the only parameter: with the call's values as separate parameters, g++ 12
// pairs the frame's aligned allocation with the wrong deallocation (-Wmismatched-new-delete).
rt::awaitable<void> streaming_call(std::unique_ptr<StreamingCall> call) {
  auto sh = std::move(call->sh);
  auto metrics = std::move(call->metrics);
  RpcContext ctx = std::move(call->ctx);
  auto window = std::move(call->window);
  auto sink_state = std::move(call->sink_state);
  const std::uint64_t serial = call->serial;
  // Key and token are copied out first because ctx is moved into the handler below, and both are
  // needed after the handler has ended.
  const CallKey key{ctx.caller_node, ctx.caller_origin, ctx.call_id};
  const RpcCancellationToken token = ctx.cancel;
  if (metrics) metrics->handler_started();
  const std::uint64_t start = core::mono_ns();
  // No structured bindings in coroutines: g++ 12 does not keep them in the frame.
  auto queue = rt::channel<SharedBytes>(kChunkQueueCapacity);
  // Spawned before the handler is called, so chunks can leave while it is still producing them
  // through the bounded queue.
  auto pump =
      sh->rt.spawn(detail::response_pump(std::move(queue.second), window, metrics, sh->responder, key, sink_state));
  auto handler = sh->handler;
  RpcResponseSink sink(std::move(queue.first), metrics, sink_state);
  auto run = detail::caught<void>([&] { return handler->call(std::move(ctx), std::move(sink)); });
  auto outcome = co_await std::move(run);
  // Waiting for the pump puts the terminal behind the chunks it publishes. If the pump yields no
  // value, answered stays false and the terminal is still sent.
  auto pumped = co_await pump.result();
  // A truncated stream was answered by its pump as soon as the chunk was lost.
  const bool answered = pumped && *pumped;
  if (metrics) metrics->handler_finished(detail::elapsed_ns_since(start), !outcome.result);

  RpcResponsePayload terminal;
  // The order decides which status wins: a cancelled call reports Cancelled even if its handler
  // also failed, and a handler failure hides a truncated stream.
  if (token.is_cancelled()) {
    terminal = RpcResponsePayload::with_text(RpcStatus::Fixed::Cancelled, kStreamingCancelledText);
  } else if (auto failed = detail::failure_response(outcome)) {
    terminal = std::move(*failed);
  } else if (sink_state->truncated.load()) {
    terminal = RpcResponsePayload::with_text(RpcStatus::Fixed::Internal, detail::kResponseTruncatedText);
  } else {
    terminal = detail::end_response();
  }
  // The serial protects a successor under the same key. Say call 7 is cancelled and its entry
  // removed, then a REQUEST reusing the key enters as 8: when 7 ends, it must not take out the
  // entry of 8.
  sh->in_flight.remove_own(key, serial);
  sh->windows.remove_own(key, serial);
  // Given back before the responder is awaited, so a slow publication does not hold a place under
  // the limit.
  sh->running.fetch_sub(1, std::memory_order_relaxed);
  // A call its server's shutdown ended has the shutdown's answer for its end.
  if (answered || token.cancelled_by_shutdown()) co_return;
  (void)co_await sh->responder(key.node, key.origin, key.call_id, std::move(terminal));
}

}  // namespace

// Members initialise in declaration order, rt_, tasks_, shared_, so rt is copied into rt_ before
// it is moved into Shared.
RpcServerStreamingFold::RpcServerStreamingFold(rt::Handle rt, std::shared_ptr<RpcStreamingHandler> handler,
                                               StreamingResponder responder, FoldOptions options)
    : rt_(rt), tasks_(rt_, options.tasks), shared_(std::make_shared<Shared>(std::move(rt))) {
  shared_->handler = std::move(handler);
  shared_->responder = std::move(responder);
  shared_->options = options;
}
RpcServerStreamingFold::~RpcServerStreamingFold() = default;
RpcServerStreamingFold::RpcServerStreamingFold(RpcServerStreamingFold&&) noexcept = default;

std::size_t RpcServerStreamingFold::in_flight() const { return shared_->in_flight.size(); }

CallerGone RpcServerStreamingFold::caller_gone() const {
  return [weak = std::weak_ptr(shared_)](std::uint64_t node) {
    auto sh = weak.lock();
    // False means the fold and its last call have released the shared state, so there is nothing
    // left to end.
    if (!sh) return false;
    (void)sh->in_flight.remove_node(node, [](RpcCancellationToken& t) { t.cancel(); });
    (void)sh->windows.remove_node(node, [](std::shared_ptr<StreamWindow>& w) { w->close(); });
    return true;
  };
}

AllCallsEnded RpcServerStreamingFold::all_calls_ender() const {
  return [weak = std::weak_ptr(shared_)]() -> std::optional<std::vector<CallKey>> {
    auto sh = weak.lock();
    if (!sh) return std::nullopt;
    // Must precede remove_all. apply_inbound enters a call first and reads this flag second, so a
    // call entered too late for the removal finds the flag set and is refused.
    sh->going.store(true);
    auto keys = sh->in_flight.remove_all([](RpcCancellationToken& t) { t.cancel_for_shutdown(); });
    (void)sh->windows.remove_all([](std::shared_ptr<StreamWindow>& w) { w->close(); });
    return keys;
  };
}

void RpcServerStreamingFold::apply_inbound(const RpcInboundEvent& event) {
  const SharedBytes& frame = event.payload;
  auto env = read_envelope(frame.view());
  if (!env) return;
  const CallKey key = detail::call_key(event.from_node, *env);
  auto refuse = [&](RpcStatus status, std::string_view text) {
    tasks_.ref().spawn(publish_streaming_refusal(shared_->responder, key, detail::refusal(status, text, true)));
  };
  switch (static_cast<Dispatch>(env->dispatch)) {
    case Dispatch::Cancel:
      shared_->in_flight.remove(key, [](RpcCancellationToken& t) { t.cancel(); });
      shared_->windows.remove(key, [](std::shared_ptr<StreamWindow>& w) { w->close(); });
      // An item under way in pieces goes no further either.
      if (shared_->options.answered_cancel) shared_->options.answered_cancel(key);
      return;
    case Dispatch::StreamGrant:
      // Credit for a call without a window, or one already ended, is dropped without an answer.
      if (auto credit = read_stream_grant(frame.view())) {
        if (auto w = shared_->windows.get(key)) (*w)->add(*credit);
      }
      return;
    case Dispatch::Request: break;
    default: return;
  }
  // A frame shorter than the header is dropped silently, whereas a payload that does not decode is
  // refused with MalformedRequest.
  if (frame.size() < kFrameHeaderSize) return;
  auto request = RpcRequestPayload::decode(frame.slice(off::kPayload, frame.size() - off::kPayload));
  if (!request) {
    refuse(RpcStatus::Fixed::MalformedRequest, detail::malformed_text(request.error()));
    return;
  }
  if (shared_->in_flight.contains(key)) {
    refuse(RpcStatus::Fixed::Internal, detail::kDuplicateText);
    return;
  }
  if (auto busy = detail::over_limit(shared_->running, shared_->options.max_concurrent_calls, metrics_.get())) {
    refuse(RpcStatus::Fixed::Overloaded, *busy);
    return;
  }
  const std::uint64_t serial = detail::next_call_serial();
  RpcCancellationToken token;
  shared_->in_flight.insert(key, serial, token);
  shared_->running.fetch_add(1, std::memory_order_relaxed);
  // Undoes the two steps above when shutdown began meanwhile. Testing the flag before the insert
  // instead would let a call slip in between the test and the removal of all calls, and nothing
  // would end it.
  if (shared_->going.load()) {
    shared_->in_flight.remove_own(key, serial);
    shared_->running.fetch_sub(1, std::memory_order_relaxed);
    refuse(RpcStatus::Fixed::Overloaded, kServerGoingText);
    return;
  }
  auto sink_state = std::make_shared<ResponseStreamState>();
  std::shared_ptr<StreamWindow> window;
  if (auto initial = parse_window_header(request->headers, kHeaderStreamWindowInitial)) {
    window = std::make_shared<StreamWindow>(*initial, sink_state);
    shared_->windows.insert(key, serial, window);
  }
  // A cancelled call takes no more chunks.
  sink_state->cancel = token;
  RpcContext ctx;
  // Headers have to be read before the request is moved into the context on the next line.
  if (request->flags & kFlagTraceContext) ctx.trace = extract_trace_context(request->headers);
  ctx.request = std::move(*request);
  ctx.cancel = token;
  ctx.caller_origin = key.origin;
  ctx.caller_node = key.node;
  ctx.call_id = key.call_id;
  ctx.blocking = shared_->options.blocking;
  tasks_.ref().spawn(streaming_call(std::make_unique<StreamingCall>(StreamingCall{shared_, metrics_, std::move(ctx), std::move(window), std::move(sink_state), serial})));
}

}  // namespace vyx::mesh::rpc
