#include "mesh/rpc/internal/stream_parts.h"

#include "core/rt/time.h"

namespace vyx::mesh::rpc::detail {

void StreamWindow::add(std::uint32_t n) {
  {
    std::lock_guard lock(mu_);
    credits_ += n;
  }
  wake_.notify_one();
}

void StreamWindow::close() {
  if (sink_) sink_->closed.store(true);
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  wake_.notify_one();
}

rt::awaitable<bool> StreamWindow::acquire() {
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return false;
      if (credits_ > 0) {
        --credits_;
        co_return true;
      }
    }
    co_await wake_.notified();
  }
}

RpcResponsePayload chunk_response(SharedBytes chunk) {
  return RpcResponsePayload{RpcStatus::Fixed::Ok, streaming_header("continue"), std::move(chunk)};
}

RpcResponsePayload end_response() { return RpcResponsePayload{RpcStatus::Fixed::Ok, streaming_header("end"), {}}; }

rt::awaitable<bool> response_pump(rt::Receiver<SharedBytes> rx, std::shared_ptr<StreamWindow> window,
                                  std::shared_ptr<ServiceMetricsAtomic> metrics, StreamingResponder responder,
                                  CallKey key, std::shared_ptr<ResponseStreamState> sink) {
  // The loop leaves by break only (g++ 12 miscompiles a co_return inside a loop of waits).
  while (true) {
    std::optional<SharedBytes> chunk = co_await rx.recv();
    if (!chunk) break;
    // The chunks a handler queued before its call was cancelled reach nobody: they would only
    // hold up the answers of the caller's later calls, which take the same reply stream.
    if (sink && sink->cancel && sink->cancel->is_cancelled()) break;
    if (window) {
      const bool granted = co_await window->acquire();
      if (!granted) break;
    }
    if (metrics) metrics->streaming_chunks_emitted_total.fetch_add(1, std::memory_order_relaxed);
    auto publication = responder(key.node, key.origin, key.call_id, chunk_response(std::move(*chunk)));
    const bool sent = co_await std::move(publication);
    if (!sent) {
      if (metrics) metrics->streaming_chunks_dropped_total.fetch_add(1, std::memory_order_relaxed);
      if (sink) sink->truncated.store(true);
      break;
    }
  }
  // A cancelled call is answered as cancelled, by its task.
  if (!sink || !sink->truncated.load() || (sink->cancel && sink->cancel->is_cancelled())) co_return false;
  // The stream has a hole: its caller hears so now, not once the handler has returned (a
  // handler that keeps trying to send may never return).
  auto answer = responder(key.node, key.origin, key.call_id,
                          RpcResponsePayload::with_text(RpcStatus::Fixed::Internal, kResponseTruncatedText));
  (void)co_await std::move(answer);
  co_return true;
}

void apply_request_chunk_to_senders(std::uint64_t caller_node, const SharedBytes& payload, std::uint64_t caller_origin,
                                    std::uint64_t call_id, RequestSenders& senders) {
  auto chunk = RpcRequestChunkPayload::decode(payload);
  if (!chunk || chunk->call_id != call_id) return;
  const CallKey key{caller_node, caller_origin, call_id};
  auto sender = senders.get(key);
  if (!sender) return;
  const bool end = chunk->flags & kFlagRequestEnd;
  if (!(end && chunk->body.empty())) {
    auto sent = sender->tx.try_send(std::move(chunk->body));
    if (!sent && sent.error().reason == rt::Error::Full) {
      sender->state->truncated.store(true);
      senders.remove(key);
      return;
    }
  }
  if (end) {
    sender->state->complete.store(true);
    senders.remove(key);
  }
}

}  // namespace vyx::mesh::rpc::detail
