// The options of one vRPC call as a host names them, and the node's call record built from
// them. The Python call methods read their `opts` dictionary into an RpcCallOptions; a C call
// fills the same record. The host has already refused wrong types.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "mesh/node/rpc_client.h"
#include "mesh/rpc/codec.h"

namespace vyx::frontend {

struct RpcCallOptions {
  // When the host's call began, before its arguments were converted: the deadline counts from
  // it, and so does the elapsed time a time-out reports.
  std::optional<std::chrono::steady_clock::time_point> started;
  // Absolute local deadline (see rpc_deadline_in); absent: none.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Credit windows a streaming call opens with; absent: the protocol's.
  std::optional<std::uint32_t> stream_window_initial;
  std::optional<std::uint32_t> request_window_initial;
  mesh::rpc::Headers headers;  // in order, duplicates allowed
  // A token the host may fire with MeshNode::cancel while the call runs; absent: none.
  std::optional<std::uint64_t> cancel_token;
};

// The deadline `ms` milliseconds after `now`, saturating: every count is a valid deadline
// (what "deadline_ms" means).
std::chrono::steady_clock::time_point rpc_deadline_in(std::uint64_t ms, std::chrono::steady_clock::time_point now);

// The node's record of the call: round-robin selection with key 0 and the health filter, no
// trace and no organisation admission.
mesh::node::rpc_client::CallOptions rpc_call_options(const RpcCallOptions& options);

}  // namespace vyx::frontend
