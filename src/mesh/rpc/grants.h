// Credit grants of flow-controlled streams. A service that takes request chunks returns
// credit to its callers through one request-credit grant emitter (0x16 frames, merged per
// call); a caller reading a response stream returns credit to the server in 0x14 frames.
#pragma once

#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "mesh/rpc/handler.h"
#include "mesh/rpc/node.h"

#include <cstdint>
#include <memory>
#include <string>

namespace vyx::mesh::rpc {

// The service's emitter: never waits; grants go into an unbounded queue whose task merges
// what has piled up per (destination, origin, call id), saturating at 2^32 - 1, and
// publishes one frame per call — directly to a known caller node (nothing when it has no
// session), else through the node known for the origin or the caller's reply channel. The
// task ends once every copy of the emitter is gone and the queue is drained.
GrantEmitter build_request_grant_emitter(const rt::Handle& rt, std::shared_ptr<RpcNode> node, std::string service);

// Sends one 36-byte STREAM_GRANT to `peer` on the channel as a task of `tasks` (the calling
// node's; nothing once it is stopped); the outcome is not reported.
void spawn_grant_publish(const rt::TaskGroupRef& tasks, std::shared_ptr<RpcNode> node, std::uint64_t peer,
                         std::uint64_t channel_hash, std::uint64_t origin, std::uint64_t call_id, std::uint32_t credit);

}  // namespace vyx::mesh::rpc
