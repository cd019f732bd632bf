/*
 * Adapts a mesh node to the RpcCaller interface that the fold component's clients call through.
 * node_rpc_caller wraps a shared node in a NodeCaller, whose call turns the fold options into the
 * node's own, awaits the node's answer and copies the reply or the failure back into fold types.
 * The node reference is its only state.
 */
#include "frontend/aggregator_caller.h"

#include "mesh/fold/rpc.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_client.h"
#include "mesh/rpc/error.h"

namespace vyx::frontend {

namespace {

using FoldKind = mesh::fold::RpcError::Kind;
using VrpcKind = mesh::rpc::RpcError::Kind;
// The failure path of call casts the kind by number, so the two enums must agree value by value;
// Status and Server differ in name only. A new kind needs the same number in both and a line here.
static_assert(static_cast<int>(FoldKind::NoRoute) == static_cast<int>(VrpcKind::NoRoute));
static_assert(static_cast<int>(FoldKind::Timeout) == static_cast<int>(VrpcKind::Timeout));
static_assert(static_cast<int>(FoldKind::Status) == static_cast<int>(VrpcKind::Server));
static_assert(static_cast<int>(FoldKind::Transport) == static_cast<int>(VrpcKind::Transport));
static_assert(static_cast<int>(FoldKind::Codec) == static_cast<int>(VrpcKind::Codec));
static_assert(static_cast<int>(FoldKind::CapabilityDenied) == static_cast<int>(VrpcKind::CapabilityDenied));
static_assert(static_cast<int>(FoldKind::Cancelled) == static_cast<int>(VrpcKind::Cancelled));

class NodeCaller final : public mesh::fold::RpcCaller {
 public:
  explicit NodeCaller(std::shared_ptr<mesh::node::MeshNode> node) : node_(std::move(node)) {}

  rt::awaitable<std::expected<mesh::fold::RpcReply, mesh::fold::RpcError>> call(
      std::uint64_t target, std::string service, Bytes body, mesh::fold::CallOptions options) override {
    mesh::node::rpc_client::CallOptions call_options;
    // The clock's end leaves call_options.deadline as it was default-made.
    if (options.deadline != mesh::fold::RpcClock::time_point::max()) {
      // A deadline already past (a zero deadline) times out before anything is sent: otherwise
      // a quick answer could beat the timer and a call given no time at all would succeed.
      if (options.deadline <= mesh::fold::RpcClock::now()) {
        const auto e = mesh::rpc::RpcError::timeout(0);
        co_return std::unexpected(mesh::fold::RpcError{FoldKind::Timeout, mesh::rpc::message(e)});
      }
      call_options.deadline = options.deadline;
    }
    auto reply = co_await node_->call(target, std::move(service), mesh::rpc::SharedBytes::copy_of(body),
                                      std::move(call_options));
    if (!reply) {
      co_return std::unexpected(mesh::fold::RpcError{static_cast<FoldKind>(reply.error().kind),
                                                     mesh::rpc::message(reply.error())});
    }
    mesh::fold::RpcReply out;
    // Headers and body are copied into out, which must own them because the node's reply ends with
    // this coroutine.
    for (const auto& h : reply->headers) out.headers.emplace_back(h.name, std::string(h.value.begin(), h.value.end()));
    const ByteView b = reply->body.view();
    out.body.assign(b.begin(), b.end());
    co_return out;
  }

 private:
  std::shared_ptr<mesh::node::MeshNode> node_;
};

}  // namespace

std::shared_ptr<mesh::fold::RpcCaller> node_rpc_caller(std::shared_ptr<mesh::node::MeshNode> node) {
  return std::make_shared<NodeCaller>(std::move(node));
}

}  // namespace vyx::frontend
