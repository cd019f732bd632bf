// The SDK's mesh handle: a shared reference to a running node plus what the SDK adds on top
// (argument parsing, SdkError, the device identity). It owns no socket, session, channel or
// loop: each operation forwards to the node, and dropping a handle never stops the node.
// Handles are cheap to copy; several may wrap one node, each with its own channel
// configuration registry. Every operation may run concurrently from any number of tasks; the
// handle takes no lock of its own.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt/runtime.h"
#include "mesh/node/mesh_node.h"
#include "mesh/node/rpc_client.h"
#include "mesh/node/rpc_server.h"
#include "mesh/rpc/error.h"
#include "sdk/a2a/flow_error.h"
#include "sdk/a2a/task_records.h"
#include "sdk/enrollment/flow_error.h"
#include "sdk/mesh/codec.h"
#include "sdk/mesh/identity.h"
#include "sdk/mesh/sdk_error.h"

namespace vyx::mesh::channel {
class ChannelConfigRegistry;
}
namespace vyx::mesh::capability {
struct CapabilitySet;
}

namespace vyx::sdk {

namespace a2a {
class TaskExecutor;
}
class OperatorEnrollment;

class Veva {
 public:
  using Reply = mesh::node::rpc_client::RpcReply;
  using CallOptions = mesh::node::rpc_client::CallOptions;
  // The three agent-task services in registration order: task, status, cancel.
  using A2aServeHandles = std::array<mesh::node::rpc_server::ServeHandle, 3>;

  static Veva from_node_arc(std::shared_ptr<mesh::node::MeshNode> node,
                            std::shared_ptr<mesh::channel::ChannelConfigRegistry> channel_configs,
                            std::optional<Identity> identity);

  // MeshNode::call, arguments and result unchanged: a non-OK reply is the node's server-status
  // error; nothing is added, checked, retried or mapped here.
  rt::awaitable<std::expected<Reply, mesh::rpc::RpcError>> call(std::uint64_t target, std::string service,
                                                                 mesh::rpc::SharedBytes body, CallOptions options) const;

  // A typed call: the request written with `codec`, the OK reply's body read as Resp (reply
  // headers ignored). Encode and decode failures are codec errors, "client encode: " or
  // "client decode: " + the SdkError text; any call error is returned unchanged, so a non-OK
  // reply is never decoded.
  template <class Resp, class Req>
  rt::awaitable<std::expected<Resp, mesh::rpc::RpcError>> call_typed(std::uint64_t target, std::string service,
                                                                      const Req& request, CallOptions options,
                                                                      mesh_rpc::Codec codec) const;

  // A session with the peer through the relay at `relay` ("192.0.2.7:9000", "[2001:db8::7]:9000";
  // no host names). A bad address is Config "invalid relay address: invalid socket address
  // syntax"; a failed handshake or send is Adapter with the node's text. Not retried here.
  rt::awaitable<std::expected<void, SdkError>> connect_via(std::string_view relay, mesh::node::Key32 peer_static_key,
                                                           std::uint64_t peer_node_id) const;
  // Makes `caps` `owner`'s part of the node's capability set and announces the union of the
  // parts (MeshNode::announce_capabilities); a node failure is Adapter.
  rt::awaitable<std::expected<void, SdkError>> announce_capabilities(
      mesh::capability::CapabilitySet caps, mesh::node::CapabilityOwner owner = mesh::node::CapabilityOwner::kHost) const;
  // With the owner's decision taken before (MeshNode::claim_capability_part).
  rt::awaitable<std::expected<void, SdkError>> announce_capabilities(mesh::capability::CapabilitySet caps,
                                                                     mesh::node::CapabilityPart part) const;

  // ---- agent tasks (sdk/a2a/) ----
  // Serves "vyx.a2a.task", "vyx.a2a.status" and "vyx.a2a.cancel", public, over one new task
  // registry whose runners run `executor`; all or nothing (a refusal unregisters what this call
  // registered). Dropping the handles stops the services; runners already started run on,
  // until the node shuts down, which cancels them. A task whose record would pass the body
  // of a status reply ends failed, saying so (its brief is refused when even a failure would).
  // Runs its tasks on the calling runtime, else the node's.
  std::expected<A2aServeHandles, mesh::rpc::ServeError> serve_a2a(std::shared_ptr<a2a::TaskExecutor> executor) const;
  // The submitter's calls, each one unary call with the compact codec and no options but a
  // deadline: the node applies none by itself, and a target that does not serve the agent-task
  // services never answers, so each call gives up after `deadline` (a time-out, reported as a
  // transport failure). A rejected submission is a result (accepted false), not an error.
  static constexpr std::chrono::milliseconds kA2aCallDeadline{10'000};
  rt::awaitable<std::expected<a2a::TaskAck, a2a::A2aFlowError>> submit_task(
      std::uint64_t target, const a2a::TaskBrief& brief, std::chrono::milliseconds deadline = kA2aCallDeadline) const;
  // Nothing when the target has no task of that id from this node.
  rt::awaitable<std::expected<std::optional<a2a::TaskRecord>, a2a::A2aFlowError>> task_status(
      std::uint64_t target, std::string_view task_id, std::chrono::milliseconds deadline = kA2aCallDeadline) const;
  // True when the task was in flight and its cancellation is now requested.
  rt::awaitable<std::expected<bool, a2a::A2aFlowError>> cancel_task(
      std::uint64_t target, std::string_view task_id, std::chrono::milliseconds deadline = kA2aCallDeadline) const;

  // ---- enrollment (sdk/enrollment/) ----
  // Joins the mesh of `invite` (its text): nothing is sent for a bad invite, a missing or
  // public-only identity or a bad rendezvous; then a session with the operator node, the
  // signed join request on "vyx.mesh.enroll", and the outcome accepted only as a grant from
  // the invite's root to this identity.
  // The call waits at most `deadline` for the operator's answer: a node that no longer serves
  // enrollment drops the request unanswered.
  static constexpr std::chrono::milliseconds kEnrollmentCallDeadline{10'000};
  rt::awaitable<std::expected<DelegationChain, JoinFlowError>> join(
      std::string_view invite, std::string name, std::vector<std::string> tags,
      std::chrono::milliseconds deadline = kEnrollmentCallDeadline) const;
  // Trades `held` for a fresh grant at the operator node of `rendezvous`. A failed session
  // attempt does not stop it: the call reports an operator that cannot be reached.
  rt::awaitable<std::expected<DelegationChain, JoinFlowError>> renew(
      std::string_view rendezvous, const DelegationChain& held,
      mesh::identity::UnixSecondsFn now = mesh::identity::system_unix_secs,
      std::chrono::milliseconds deadline = kEnrollmentCallDeadline) const;
  // Serves "vyx.mesh.enroll" and "vyx.mesh.renew" (public) for `op`, approving automatically;
  // enrollment's handle first. All or nothing. `now` is the renewal service's clock.
  using EnrollmentServeHandles = std::array<mesh::node::rpc_server::ServeHandle, 2>;
  std::expected<EnrollmentServeHandles, mesh::rpc::ServeError> serve_enrollment_auto(
      std::shared_ptr<OperatorEnrollment> op, std::uint64_t grant_ttl, std::uint8_t max_depth,
      mesh::identity::UnixSecondsFn now = mesh::identity::system_unix_secs) const;
  std::expected<mesh::node::rpc_server::ServeHandle, mesh::rpc::ServeError> serve_renewal_auto(
      std::shared_ptr<OperatorEnrollment> op, std::uint64_t grant_ttl, std::uint8_t max_depth,
      mesh::identity::UnixSecondsFn now = mesh::identity::system_unix_secs) const;

  const std::shared_ptr<mesh::node::MeshNode>& node() const noexcept { return node_; }
  const std::shared_ptr<mesh::channel::ChannelConfigRegistry>& channel_configs() const noexcept { return channel_configs_; }
  const std::optional<Identity>& identity() const noexcept { return identity_; }

 private:
  Veva(std::shared_ptr<mesh::node::MeshNode> node, std::shared_ptr<mesh::channel::ChannelConfigRegistry> configs,
       std::optional<Identity> identity)
      : node_(std::move(node)), channel_configs_(std::move(configs)), identity_(std::move(identity)) {}

  std::shared_ptr<mesh::node::MeshNode> node_;
  std::shared_ptr<mesh::channel::ChannelConfigRegistry> channel_configs_;
  std::optional<Identity> identity_;
};

template <class Resp, class Req>
rt::awaitable<std::expected<Resp, mesh::rpc::RpcError>> Veva::call_typed(std::uint64_t target, std::string service,
                                                                        const Req& request, CallOptions options,
                                                                        mesh_rpc::Codec codec) const {
  using mesh::rpc::CodecDirection;
  using mesh::rpc::RpcError;
  auto body = codec.encode(request);
  if (!body) co_return std::unexpected(RpcError::codec(CodecDirection::Encode, "client encode: " + body.error().message()));
  auto reply = co_await node_->call(target, std::move(service), mesh::rpc::SharedBytes::copy_of(*body), std::move(options));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto response = codec.decode<Resp>(reply->body.view());
  if (!response) {
    co_return std::unexpected(RpcError::codec(CodecDirection::Decode, "client decode: " + response.error().message()));
  }
  co_return std::move(*response);
}

}  // namespace vyx::sdk
