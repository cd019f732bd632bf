/*
 * Small helpers for serving a call: naming it, checking the load limit, measuring time and turning
 * a failure into a response. Apart from the serial counter they keep no state of their own.
 */
#include "mesh/rpc/internal/serve_common.h"

#include <fmt/format.h>

namespace vyx::mesh::rpc::detail {

namespace {
std::atomic<std::uint64_t> g_call_serial{1};
}

// Relaxed order is enough, since only the uniqueness of each number matters.
std::uint64_t next_call_serial() noexcept { return g_call_serial.fetch_add(1, std::memory_order_relaxed); }

// The node comes from the transport side and not from the envelope, so equal origins and call ids
// from two peers stay apart.
CallKey call_key(std::uint64_t node, const Envelope& env) noexcept { return CallKey{node, env.origin, env.call_id}; }

// Rethrows to recover the thrown type, so `e` must not be null.
std::string panic_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "<non-string panic>";
  }
}

RpcResponsePayload handler_error_response(const RpcHandlerError& e) {
  if (e.kind == RpcHandlerError::Kind::Overloaded) return RpcResponsePayload::with_text(RpcStatus::Fixed::Overloaded, e.message);
  // Code 3, for example, fails this test and falls through to Internal, keeping its message but
  // losing its code.
  if (e.kind == RpcHandlerError::Kind::Application && e.code >= RpcStatus::kFirstApplication) {
    return RpcResponsePayload::with_text(RpcStatus::application(e.code), e.message);
  }
  return RpcResponsePayload::with_text(RpcStatus::Fixed::Internal, e.message);
}

RpcResponsePayload panic_response(const std::string& text) {
  return RpcResponsePayload::with_text(RpcStatus::Fixed::Internal, "handler panicked: " + text);
}

Headers streaming_header(std::string_view value) {
  return {Header{std::string(kHeaderStreaming), Bytes(value.begin(), value.end())}};
}

RpcResponsePayload refusal(RpcStatus status, std::string_view text, bool end_header) {
  RpcResponsePayload r = RpcResponsePayload::with_text(status, text);
  if (end_header) r.headers = streaming_header("end");
  return r;
}

std::string malformed_text(const RpcCodecError& e) { return "malformed request: " + message(e); }

std::string overload_text(std::size_t limit) {
  return fmt::format("service overloaded: {} calls already in flight", limit);
}

std::optional<std::string> over_limit(const std::atomic<std::size_t>& running, std::size_t limit,
                                      ServiceMetricsAtomic* metrics) {
  // With a limit of 4, a count of 3 passes and 4 is refused; a limit of 0 refuses every call. This
  // only reads the count: raising it is left to the step that opens the call.
  if (running.load(std::memory_order_relaxed) < limit) return std::nullopt;
  if (metrics) metrics->overload_rejections.fetch_add(1, std::memory_order_relaxed);
  return overload_text(limit);
}

std::uint64_t elapsed_ns_since(std::uint64_t start) noexcept {
  const std::uint64_t now = core::mono_ns();
  return now >= start ? now - start : 0;
}

// Uses the wall clock because the deadline is a wall-clock time. A deadline of 0 also yields 0
// here, so "no deadline" has to be sorted out beforehand, as run_under_deadline does.
std::uint64_t remaining_ns(std::uint64_t deadline_ns) noexcept {
  const std::uint64_t now = core::unix_ns();
  return deadline_ns >= now ? deadline_ns - now : 0;
}

}  // namespace vyx::mesh::rpc::detail
