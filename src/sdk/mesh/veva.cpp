/*
 * Passes the handle's operations on to the shared node and turns failed relay sessions and failed
 * announcements into SdkError. Plain calls keep the node's own error type. The operations are
 * const and change no member, so the state they share is the node itself.
 */
#include "sdk/mesh/veva.h"

#include "mesh/capability/capability_set.h"
#include "transport/address.h"

namespace vyx::sdk {

// `node` must not be null, since the operations dereference it unchecked; `identity` may be
// absent.
Veva Veva::from_node_arc(std::shared_ptr<mesh::node::MeshNode> node,
                         std::shared_ptr<mesh::channel::ChannelConfigRegistry> channel_configs,
                         std::optional<Identity> identity) {
  return Veva(std::move(node), std::move(channel_configs), std::move(identity));
}

rt::awaitable<std::expected<Veva::Reply, mesh::rpc::RpcError>> Veva::call(std::uint64_t target, std::string service,
                                                                         mesh::rpc::SharedBytes body,
                                                                         CallOptions options) const {
  return node_->call(target, std::move(service), std::move(body), std::move(options));
}

rt::awaitable<std::expected<void, SdkError>> Veva::connect_via(std::string_view relay,
                                                               mesh::node::Key32 peer_static_key,
                                                               std::uint64_t peer_node_id) const {
  auto address = transport::SocketAddress::parse(relay);
  if (!address) co_return std::unexpected(SdkError::config("invalid relay address: invalid socket address syntax"));
  // This copy keeps the node alive across the suspension even if the handle is dropped meanwhile;
  // nothing after the await reads `this`. `relay` is only a view, so its text must live until it
  // has been parsed above.
  auto node = node_;
  auto made = co_await node->connect_via(*address, peer_static_key, peer_node_id);
  if (!made) co_return std::unexpected(SdkError::from(made.error()));
  co_return std::expected<void, SdkError>{};
}

// Not a coroutine: two calls made in turn claim their parts in that order, whichever awaitable is
// awaited first.
rt::awaitable<std::expected<void, SdkError>> Veva::announce_capabilities(mesh::capability::CapabilitySet caps,
                                                                         mesh::node::CapabilityOwner owner) const {
  // The decision is taken at the call, not when the announcement first runs.
  return announce_capabilities(std::move(caps), node_->claim_capability_part(owner));
}

rt::awaitable<std::expected<void, SdkError>> Veva::announce_capabilities(mesh::capability::CapabilitySet caps,
                                                                         mesh::node::CapabilityPart part) const {
  auto node = node_;
  auto announced = co_await node->announce_capabilities(std::move(caps), part);
  if (!announced) co_return std::unexpected(SdkError::from(announced.error()));
  co_return std::expected<void, SdkError>{};
}

}  // namespace vyx::sdk
