/*
 * Implements the handler's side of a call: places for blocking work, credit returned as request
 * chunks are read, and response chunks queued until the call ends.
 */
#include "mesh/rpc/handler.h"

#include <fmt/format.h>

namespace vyx::mesh::rpc {

BlockingWorkLimit::Place BlockingWorkLimit::try_take(const std::shared_ptr<BlockingWorkLimit>& self) {
  std::size_t used = self->used_.load();
  do {
    // A failed exchange reloads used, so the limit is tested again: with limit 2 and one place
    // taken, two racing threads get one place and one null.
    if (used >= self->limit_) return nullptr;
  } while (!self->used_.compare_exchange_weak(used, used + 1));
  // The deleter's copy of self keeps the counter alive until the last place is released.
  return Place(self.get(), [self](const void*) { self->used_.fetch_sub(1); });
}

std::string blocking_overload_text(std::size_t limit) {
  return fmt::format("service overloaded: all {} blocking handler places are taken", limit);
}

rt::awaitable<std::optional<SharedBytes>> RequestStream::recv() {
  auto chunk = co_await rx_.recv();
  if (chunk && emitter_) (*emitter_)(key_.node, key_.origin, key_.call_id, 1);
  co_return chunk;
}

void RpcResponseSink::dropped() const {
  if (metrics_) metrics_->streaming_chunks_dropped_total.fetch_add(1, std::memory_order_relaxed);
}

SinkOffer RpcResponseSink::offer(SharedBytes chunk) const {
  if (state_->ended()) {
    dropped();
    return SinkOffer::Ended;
  }
  auto sent = tx_.try_send(std::move(chunk));
  if (sent) return SinkOffer::Queued;
  dropped();
  if (sent.error().reason != rt::Error::Full) return SinkOffer::Ended;
  // The first hole ends the stream: nothing after it is taken.
  state_->truncated.store(true);
  // Closed after truncated is set, so a reader that finds the queue ended can already see why.
  tx_.close();
  return SinkOffer::Full;
}

rt::awaitable<bool> RpcResponseSink::send_wait(SharedBytes chunk) const {
  if (state_->ended()) co_return false;
  co_return (co_await tx_.send(std::move(chunk))).has_value();
}

}  // namespace vyx::mesh::rpc
