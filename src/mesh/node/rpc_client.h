// The calling side of vRPC on the mesh node: the options every call path takes and the reply
// of a unary call. The routes and reply subscriptions the call paths share are the RPC
// tables' (rpc_tables.h); the direct caller check is declared in client_steps.h, which only
// the node's own sources include.
//
// A call path runs in its caller's task; responses reach it through the node's pending-call
// table, which the reply channel's inbound callback fills on the packet intake path. Nothing
// here holds a lock across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "mesh/node/target_policy.h"
#include "mesh/rpc/admission_proof.h"
#include "mesh/rpc/codec.h"

namespace vyx::mesh::node::rpc_client {

// The one options record of every call path. The default has no deadline, no headers, no
// trace, no token, no admission and no windows, round robin with key 0 and the health filter.
struct CallOptions {
  // When the caller's call began (a binding's entry, before its arguments were converted); a
  // time-out reports the time since then. Absent: the node's call counts from its own start.
  std::optional<std::chrono::steady_clock::time_point> started;
  // Absolute local deadline; absent: no local time-out and deadline_ns 0 on the wire. A
  // streaming call holds every pull of its response stream to it as well.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  rpc::Headers headers;  // in order, duplicates allowed
  std::optional<rpc::TraceContext> trace;
  std::optional<std::uint64_t> cancel;  // a token for MeshNode::cancel; 0 counts as none
  std::optional<rpc::OrgCallAdmission> org_proof_intent;  // unary calls only
  std::optional<std::uint32_t> stream_window_initial;
  std::optional<std::uint32_t> request_window_initial;
  discovery::TargetPolicy::Kind selection_policy = discovery::TargetPolicy::Kind::RoundRobin;
  std::uint64_t selection_key = 0;
  bool health_filter = true;

  // deadline = now + ms: what the bindings' "deadline_ms" key sets.
  static std::chrono::steady_clock::time_point deadline_in(std::chrono::milliseconds ms) {
    return std::chrono::steady_clock::now() + ms;
  }
};

struct RpcReply {
  rpc::Headers headers;
  rpc::SharedBytes body;  // shares the received buffer
  std::uint64_t elapsed_ns = 0;  // from just before the request was published to the response
};

// A monotonic instant as Unix nanoseconds, saturating at both ends.
std::uint64_t instant_to_unix_nanos(std::chrono::steady_clock::time_point instant);

}  // namespace vyx::mesh::node::rpc_client
