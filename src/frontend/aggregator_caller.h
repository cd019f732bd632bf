// The aggregator clients (the "aggregator.registry" and "fold.query" askers of the fold
// component) call through an RpcCaller; this is the one both front ends hand them: unary calls
// through a mesh node, which the caller keeps alive.
#pragma once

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

}  // namespace vyx::frontend
