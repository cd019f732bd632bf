// The handlers that serve vRPC calls with Python code: plain callables run on a thread of the
// runtime's blocking pool, coroutine functions on the dispatcher loop, each under the handler
// time-out. The request stream and response sink objects handed to streaming handlers are
// made here too.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/rt/guarded_runtime.h"
#include "mesh/rpc/handler.h"
#include "python/rpc.h"

namespace vyx::python::rpc {

// How long a handler may run: whole seconds and nanoseconds, since the "no cap" value does
// not fit a nanosecond count.
struct HandlerTimeout {
  std::uint64_t secs = 60;
  std::uint32_t nanos = 0;
  std::uint64_t ms() const noexcept { return secs * 1000 + nanos / 1'000'000; }
  std::chrono::duration<long double> duration() const noexcept {
    return std::chrono::duration<long double>(static_cast<long double>(secs) + nanos / 1e9L);
  }
  // In nanoseconds; nullopt when too long to count in them (no practical cap).
  std::optional<std::chrono::nanoseconds> bound() const noexcept {
    constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000'000) - 1;
    if (secs >= kMaxSecs) return std::nullopt;
    return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
  }
};

// The handler time-out of `handler_timeout_ms`: 60 s when absent, no practical cap for 0
// (2^64-1 ms cut to whole seconds), else that many milliseconds.
HandlerTimeout handler_timeout(std::optional<std::uint64_t> ms);

// "<qualified type name>: <str(exc)>", or "<exception str() failed>" after the colon.
std::string handler_exception_text(PyObject* exc);

std::shared_ptr<mesh::rpc::RpcHandler> make_sync_unary(SharedRef callable, HandlerTimeout timeout);
std::shared_ptr<mesh::rpc::RpcStreamingHandler> make_sync_streaming(SharedRef callable,
                                                                    HandlerTimeout timeout);
std::shared_ptr<mesh::rpc::RpcClientStreamingHandler> make_sync_client_stream(
    SharedRef callable, HandlerTimeout timeout, std::shared_ptr<rt::GuardedRuntime> runtime);
std::shared_ptr<mesh::rpc::RpcDuplexHandler> make_sync_duplex(SharedRef callable, HandlerTimeout timeout,
                                                              std::shared_ptr<rt::GuardedRuntime> runtime);

// The unary coroutine handler: `handler(req)` must give a coroutine, run on the dispatcher
// loop, raced against the call's cancellation and the time-out.
std::shared_ptr<mesh::rpc::RpcHandler> make_async_unary(SharedRef coroutine_function,
                                                        HandlerTimeout timeout);

// --- what the coroutine adapters of the streaming shapes (rpc_async_handlers.cpp) share ---
// All with the interpreter lock held.

// The handler's ResponseSinkSend over `sink`; nullptr with the exception set.
Ref new_response_sink(mesh::rpc::RpcResponseSink sink);
// The handler's RequestStreamRecv over `requests` and the context's call fields (its headers
// are moved out); nullptr with the exception set.
Ref new_request_stream(mesh::rpc::RpcStreamingContext& ctx, mesh::rpc::RequestStream requests,
                       std::shared_ptr<rt::GuardedRuntime> runtime);
// A handler's reply body: bytes, bytearray or a sequence of ints 0..255; nullopt with the
// conversion's exception text in `failure` otherwise.
std::optional<Bytes> handler_reply_body(PyObject* value, std::string& failure);
// An exception a handler raised: its application status, or the internal failure `lead`
// followed by the exception text.
mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload> handler_exception_result(PyObject* exc,
                                                                               std::string_view lead);
// A successful reply with `body`.
mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload> handler_reply(Bytes body);

}  // namespace vyx::python::rpc
