// The aggregator clients (the "aggregator.registry" and "fold.query" askers of the fold
// component) call through an RpcCaller; this is the one both front ends hand them: unary calls
// through a mesh node, which the caller keeps alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace vyx::mesh::fold {
class RpcCaller;
}
namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::frontend {

// Each call is one MeshNode::call with the client's deadline; a deadline at the clock's end
// (one that "now plus the client's deadline" cannot represent) is no deadline at all. A failure
// keeps its kind, and its detail is the vRPC error's own display text ("timeout after 3000ms",
// "no route to target 0x1f: ..."), which hosts show unchanged.
std::shared_ptr<mesh::fold::RpcCaller> node_rpc_caller(std::shared_ptr<mesh::node::MeshNode> node);

// A host's millisecond count as a client deadline or time-to-live: a count beyond what a
// nanosecond duration holds saturates at its largest value, which the caller above treats as
// no deadline at all.
inline std::chrono::nanoseconds saturating_millis(std::uint64_t ms) noexcept {
  constexpr auto kMaxMs = static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count() / 1'000'000);
  if (ms > kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace vyx::frontend
