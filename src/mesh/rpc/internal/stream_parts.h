// Pieces the three streaming state machines share: the response credit window, the
// response pump, request chunk delivery and the deadline bound of a handler.
#pragma once

#include "core/rt/channel.h"
#include "core/rt/notify.h"
#include "core/rt/time.h"
#include "mesh/rpc/internal/serve_common.h"
#include "mesh/rpc/reply.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vyx::mesh::rpc::detail {

// Response credits of one call, shared by the fold (grants, CANCEL) and the call's pump (the
// one waiter). Closing it releases a pump that waits for credit.
class StreamWindow {
 public:
  // Closing it also closes `sink`: a chunk the pump will never publish is refused at the sink.
  explicit StreamWindow(std::uint32_t initial, std::shared_ptr<ResponseStreamState> sink = nullptr)
      : credits_(initial), sink_(std::move(sink)) {}
  void add(std::uint32_t n);
  void close();
  // One credit, or false once closed.
  rt::awaitable<bool> acquire();

 private:
  std::mutex mu_;
  std::uint64_t credits_;
  bool closed_ = false;
  std::shared_ptr<ResponseStreamState> sink_;
  rt::Notify wake_;
};

// Publishes the call's chunks one at a time, in order, each after one credit of `window`
// when there is one; ends when the queue is closed and drained, or the window closes. A chunk
// that cannot be sent breaks the stream: `sink` is marked truncated (later sends report the
// loss), the pump ends, and the call is answered as truncated, never as complete. Whenever the
// stream is truncated (here, or by a chunk the sink dropped, which closes the queue) the pump
// publishes that answer itself once it has nothing left to send, while the handler may still
// run; it returns whether it did, and the call then sends no terminal frame of its own.
rt::awaitable<bool> response_pump(rt::Receiver<SharedBytes> rx, std::shared_ptr<StreamWindow> window,
                                  std::shared_ptr<ServiceMetricsAtomic> metrics, StreamingResponder responder,
                                  CallKey key, std::shared_ptr<ResponseStreamState> sink);

RpcResponsePayload chunk_response(SharedBytes chunk);
RpcResponsePayload end_response();

// The open request stream of one call.
struct RequestSender {
  rt::Sender<SharedBytes> tx;
  std::shared_ptr<RequestStreamState> state;
};
using RequestSenders = KeyTable<RequestSender>;

// Delivers one REQUEST_CHUNK payload (the frame from offset 32) to its call's queue. A chunk
// that does not fit breaks the call's request stream: it ends there and the call is answered
// with status 6, never as if the request had been whole.
void apply_request_chunk_to_senders(std::uint64_t caller_node, const SharedBytes& payload, std::uint64_t caller_origin,
                                    std::uint64_t call_id, RequestSenders& senders);

// Runs a streaming handler's computation (from `caught`) under the call's deadline (0: none).
// On expiry the token fires and the outcome is Internal with `expired_text` (never started)
// or `exceeded_text` (stopped at its current wait); `deadline_hit` tells which.
template <class T>
rt::awaitable<Outcome<T>> run_under_deadline(std::uint64_t deadline_ns, RpcCancellationToken token,
                                             rt::awaitable<Outcome<T>> op, std::string_view expired_text,
                                             std::string_view exceeded_text, bool* deadline_hit) {
  *deadline_hit = false;
  if (deadline_ns == 0) co_return co_await std::move(op);
  const std::uint64_t remaining = remaining_ns(deadline_ns);
  if (remaining == 0) {
    token.cancel();
    *deadline_hit = true;
    co_return Outcome<T>{HandlerResult<T>(std::unexpected(RpcHandlerError::internal(std::string(expired_text)))), {}};
  }
  auto r = co_await rt::timeout(std::chrono::nanoseconds(remaining), std::move(op));
  if (r) co_return std::move(*r);
  token.cancel();
  *deadline_hit = true;
  co_return Outcome<T>{HandlerResult<T>(std::unexpected(RpcHandlerError::internal(std::string(exceeded_text)))), {}};
}

inline constexpr std::string_view kRequestTruncatedText = "request stream truncated: a chunk could not be delivered";
inline constexpr std::string_view kResponseTruncatedText = "response stream truncated: a chunk was dropped";

}  // namespace vyx::mesh::rpc::detail
