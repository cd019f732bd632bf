/*
 * Applies a host's requests to an already built node. Address texts go through peer_address first,
 * so a refused text returns its error before the node is touched.
 */
#include "frontend/mesh_host.h"

#include "mesh/channel/config_registry.h"
#include "mesh/node/mesh_node.h"

namespace vyx::frontend {

std::expected<void, MeshOptionsError> set_reflex_override(mesh::node::MeshNode& node, std::string_view external) {
  auto address = peer_address(external, "invalid reflex override");
  if (!address) return std::unexpected(std::move(address.error()));
  node.set_reflex_override(*address);
  return {};
}

void clear_reflex_override(mesh::node::MeshNode& node) { node.clear_reflex_override(); }

std::expected<void, MeshOptionsError> add_test_route(mesh::node::MeshNode& node, std::uint64_t destination,
                                                     std::string_view next_hop) {
  auto hop = peer_address(next_hop, "invalid address");
  if (!hop) return std::unexpected(std::move(hop.error()));
  // Only the next hop is checked here; the destination id is passed on as given.
  node.add_route(destination, *hop);
  return {};
}

std::shared_ptr<mesh::channel::ChannelConfigRegistry> install_channel_configs(mesh::node::MeshNode& node,
                                                                              bool permissive_channels) {
  // The registry is created and returned in both modes, so a handle can register channels even
  // when the node never consults them. Otherwise node and caller share the one object.
  auto registry = std::make_shared<mesh::channel::ChannelConfigRegistry>();
  if (!permissive_channels) node.set_channel_configs(registry);
  node.enable_token_cache();
  return registry;
}

}  // namespace vyx::frontend
