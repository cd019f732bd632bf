// A unary vRPC service and a caller on a MemoryMesh: the server's state machine behind its
// mutex with its reply path, and a caller with its pending table and reply-channel fold.
#pragma once

#include "core/rt/time.h"
#include "mesh/rpc/pending.h"
#include "mesh/rpc/precheck.h"
#include "mesh/rpc/reply.h"
#include "mesh/rpc/request.h"
#include "mesh/rpc/unary_fold.h"
#include "support/rpc_memory_mesh.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace vyx::testing {

// The caller of serve_unary must keep the returned pointer: the mesh's callback holds only a weak
// one, so dropping it ends the service and later requests are ignored. mu serialises apply_frame,
// since frames can arrive on the threads of several senders.
struct UnaryService {
  std::shared_ptr<mesh::rpc::UnaryReplyPath> path;
  std::mutex mu;
  std::optional<mesh::rpc::RpcServerFold> fold;
  rt::JoinHandle<void> publisher;
};

// The inbound callback is registered last, once the reply path, the fold and the publisher exist,
// so that a request arriving at once finds a complete service.
inline std::shared_ptr<UnaryService> serve_unary(MemoryMesh& mesh, std::shared_ptr<MemoryMesh::Node> node,
                                                 const rt::Handle& rt, const std::string& service,
                                                 std::shared_ptr<mesh::rpc::RpcHandler> handler,
                                                 bool direct_only = false) {
  using namespace mesh::rpc;
  auto s = std::make_shared<UnaryService>();
  s->path = std::make_shared<UnaryReplyPath>(node, service);
  s->fold.emplace(rt, std::move(handler), unary_responder(s->path));
  s->publisher = s->path->spawn_publisher(rt, direct_only);
  // The mesh stores the callback for as long as it lives, so a strong capture would keep the
  // service alive just as long. Capturing the node strongly makes no cycle, because a node refers
  // to its mesh weakly.
  std::weak_ptr<UnaryService> weak = s;
  mesh.register_inbound(node->node_id(), mesh::channel::channel_hash(request_channel_name(service)),
                        [weak, node](const RpcInboundEvent& ev) {
                          auto srv = weak.lock();
                          if (!srv) return;
                          // Done before the fold sees the request, so that the destination for the
                          // response is known by the time the handler can answer.
                          cache_authenticated_response_destination(*node, srv->path->destinations(), ev);
                          std::lock_guard lock(srv->mu);
                          srv->fold->apply_frame(ev.from_node, ev.payload, std::nullopt);
                        });
  return s;
}

// The callback registered with the mesh captures this and is not taken back, so the caller must
// stay alive for as long as frames can still arrive on its reply channel.
class UnaryCaller {
 public:
  UnaryCaller(MemoryMesh& mesh, std::shared_ptr<MemoryMesh::Node> node, std::string service, std::uint64_t target)
      : node_(std::move(node)), service_(std::move(service)), target_(target),
        pending_(std::make_shared<mesh::rpc::RpcClientPending>()), fold_(pending_) {
    // The reply channel is named after the service and this node's origin, so callers on nodes
    // with different origins do not see each other's replies. Two callers for one service on the
    // same node would share the channel, and the later registration would win.
    const std::uint64_t reply = mesh::channel::channel_hash(mesh::rpc::reply_channel_name(service_, node_->origin_hash()));
    mesh.register_inbound(node_->node_id(), reply, [this](const mesh::rpc::RpcInboundEvent& ev) {
      std::lock_guard lock(mu_);
      fold_.apply_inbound(ev.payload, ev.from_node);
    });
    // Lets replies that the target publishes on the channel reach this node, besides those it
    // sends to the peer directly.
    mesh.subscribe(target_, reply, node_->node_id());
    route_ = mesh::channel::channel_hash(mesh::rpc::request_channel_name(service_));
  }

  rt::awaitable<std::expected<mesh::rpc::RpcResponsePayload, mesh::rpc::RpcError>> call(
      mesh::rpc::RpcRequestPayload request, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    using namespace mesh::rpc;
    const std::uint64_t call_id = mint_random_call_id();
    request.service = service_;
    auto frame = encode_request_frame(node_->origin_hash(), call_id, route_, request);
    if (!frame) co_return std::unexpected(frame.error());
    // Registered before the request is sent, because the mesh delivers within the send: the
    // response may already have arrived when the send returns, and without an entry it would have
    // nowhere to go.
    auto rx = pending_->register_unary(call_id, target_);
    auto send = publish_to_peer(*node_, target_, route_, channel_stream_id(route_), std::move(*frame));
    auto sent = co_await std::move(send);
    if (!sent) {
      pending_->remove(call_id);
      co_return std::unexpected(RpcError::transport_error(sent.error()));
    }
    // The limit covers only the wait for the response, not the send before it. On expiry the
    // pending entry is removed here, and the error carries the limit in milliseconds, 5000 for the
    // default.
    auto got = co_await rt::timeout(limit, rx.recv());
    if (!got) {
      pending_->remove(call_id);
      co_return std::unexpected(RpcError::timeout(static_cast<std::uint64_t>(limit.count())));
    }
    // The result is unwrapped layer by layer: got is empty on timeout, *got when the sending side
    // went away without an answer, **got when the response was lost. What remains is the outcome
    // of the call, returned as it is.
    if (!*got) co_return std::unexpected(RpcError::transport_error(bus::AdapterError::connection("terminal sender dropped")));
    if (!**got) co_return std::unexpected(RpcError::transport_error(bus::AdapterError::connection("response lost")));
    co_return std::move(***got);
  }

  mesh::rpc::RpcClientPending& pending() { return *pending_; }

 private:
  std::shared_ptr<MemoryMesh::Node> node_;
  std::string service_;
  std::uint64_t target_;
  std::uint64_t route_ = 0;
  // Declared before fold_, which is built from it: members are initialised in order of
  // declaration.
  std::shared_ptr<mesh::rpc::RpcClientPending> pending_;
  std::mutex mu_;
  mesh::rpc::RpcClientFold fold_;
};

}  // namespace vyx::testing
