/*
 * Opens, feeds and ends the calls of one RequestSide. Two tables share a CallKey and a serial:
 * in_flight holds the cancellation token, senders the open request queue. open_call fills them,
 * incoming frames act on the entries, and close_call clears what is left when the handler task is
 * done. Ending a call early takes its entries out but leaves `running` alone, because the handler
 * still runs until its own close_call.
 */
#include "mesh/rpc/internal/request_side.h"

namespace vyx::mesh::rpc::detail {

bool apply_cancel_or_chunk(RequestSide& side, const RpcInboundEvent& event, const Envelope& env, const CallKey& key) {
  switch (static_cast<Dispatch>(env.dispatch)) {
    case Dispatch::Cancel:
      side.in_flight.remove(key, [](RpcCancellationToken& t) { t.cancel(); });
      side.senders.remove(key);
      // An answer (an item) under way in pieces goes no further either.
      if (side.options.answered_cancel) side.options.answered_cancel(key);
      return true;
    case Dispatch::RequestChunk:
      // The length passed below is an unsigned subtraction, which would wrap for a frame shorter
      // than the payload offset.
      if (event.payload.size() >= kFrameHeaderSize) {
        apply_request_chunk_to_senders(key.node, event.payload.slice(off::kPayload, event.payload.size() - off::kPayload),
                                       key.origin, key.call_id, side.senders);
      }
      return true;
    // Only a REQUEST with a full header gives false, which leaves it to the caller to open.
    case Dispatch::Request: return event.payload.size() < kFrameHeaderSize;
    default: return true;
  }
}

std::optional<OpenedCall> open_call(RequestSide& side, const CallKey& key, RpcRequestPayload request) {
  const std::uint64_t serial = next_call_serial();
  RpcCancellationToken token;
  side.in_flight.insert(key, serial, token);
  side.running.fetch_add(1, std::memory_order_relaxed);
  // The entry goes in before `going` is read, while all_calls_ender sets `going` before it empties
  // the table. Whichever runs first, a late call is either swept there or backed out here.
  if (side.going.load()) {
    side.in_flight.remove_own(key, serial);
    side.running.fetch_sub(1, std::memory_order_relaxed);
    return std::nullopt;
  }
  auto [tx, rx] = rt::channel<SharedBytes>(kChunkQueueCapacity);
  const bool ended = request.flags & kFlagRequestEnd;
  // An ended REQUEST with an empty body queues nothing, so the handler reads an empty stream;
  // without the end flag even an empty body counts as a chunk.
  if (!(ended && request.body.empty())) (void)tx.try_send(std::move(request.body));
  auto state = std::make_shared<RequestStreamState>();
  std::optional<rt::Sender<SharedBytes>> held_back;
  if (ended) {
    state->complete.store(true);
    held_back.emplace(std::move(tx));
  } else {
    side.senders.insert(key, serial, RequestSender{std::move(tx), state});
  }
  std::optional<GrantEmitter> emitter;
  if (side.grant_emitter && parse_request_window_initial(request.headers)) emitter = side.grant_emitter;
  RpcStreamingContext ctx;
  if (request.flags & kFlagTraceContext) ctx.trace = extract_trace_context(request.headers);
  // Moves the headers away, so the window and trace lookups above must come first.
  ctx.headers = std::move(request.headers);
  ctx.cancel = token;
  ctx.caller_origin = key.origin;
  ctx.call_id = key.call_id;
  ctx.deadline_ns = request.deadline_ns;
  ctx.blocking = side.options.blocking;
  return OpenedCall{std::move(ctx), RequestStream(std::move(rx), std::move(emitter), key, state), state,
                    std::move(held_back), serial};
}

void end_calls_of(RequestSide& side, std::uint64_t node) {
  (void)side.in_flight.remove_node(node, [](RpcCancellationToken& t) { t.cancel(); });
  (void)side.senders.remove_node(node, [](RequestSender&) {});
}

CallerGone caller_gone(std::weak_ptr<RequestSide> side) {
  return [weak = std::move(side)](std::uint64_t node) {
    auto sh = weak.lock();
    if (!sh) return false;
    end_calls_of(*sh, node);
    return true;
  };
}

AllCallsEnded all_calls_ender(std::weak_ptr<RequestSide> side) {
  return [weak = std::move(side)]() -> std::optional<std::vector<CallKey>> {
    auto sh = weak.lock();
    // nullopt means the side is gone; an empty vector means it had no calls.
    if (!sh) return std::nullopt;
    sh->going.store(true);
    auto keys = sh->in_flight.remove_all([](RpcCancellationToken& t) { t.cancel_for_shutdown(); });
    (void)sh->senders.remove_all([](RequestSender&) {});
    return keys;
  };
}

// If call 7 was cancelled and call 8 reused its key, closing 7 finds owner 8 and leaves those
// entries alone. `running` drops regardless, so this must run once per opened call, which
// CallCleanup sees to.
void close_call(RequestSide& side, const CallKey& key, std::uint64_t serial) {
  side.in_flight.remove_own(key, serial);
  side.senders.remove_own(key, serial);
  side.running.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace vyx::mesh::rpc::detail
