/*
 * Converts a host's call options to the node's types, and relative timeouts to absolute deadlines.
 */
#include "frontend/rpc_options.h"

namespace vyx::frontend {

std::chrono::steady_clock::time_point rpc_deadline_in(std::uint64_t ms, std::chrono::steady_clock::time_point now) {
  using Clock = std::chrono::steady_clock;
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  // Comparing before adding avoids overflow: with 1000 ms of room, 999 is added to `now`, while
  // 1000 or more gives the clock's maximum.
  return static_cast<std::uint64_t>(room.count()) <= ms ? Clock::time_point::max() : now + std::chrono::milliseconds(ms);
}

mesh::node::rpc_client::CallOptions rpc_call_options(const RpcCallOptions& options) {
  // Fields not assigned below keep the defaults of CallOptions.
  mesh::node::rpc_client::CallOptions o;
  o.started = options.started;
  o.deadline = options.deadline;
  o.headers = options.headers;
  o.stream_window_initial = options.stream_window_initial;
  o.request_window_initial = options.request_window_initial;
  o.cancel = options.cancel_token;
  return o;
}

}  // namespace vyx::frontend
