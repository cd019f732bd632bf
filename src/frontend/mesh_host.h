// The operations a host runs on a built mesh node beyond its options, as both front ends offer
// them: the reflex override, test routes and the channel configurations a handle installs.
// Each checks the host's text first, with the text hosts show, then calls the node.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "frontend/mesh_options.h"

namespace vyx::mesh::channel {
class ChannelConfigRegistry;
}
namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::frontend {

// The address other nodes are told to reach this one at, in place of what they observe:
// "invalid reflex override: invalid socket address syntax" for anything but a numeric socket
// address. Setting and clearing both let the next announcement go out at once.
std::expected<void, MeshOptionsError> set_reflex_override(mesh::node::MeshNode& node, std::string_view external);
void clear_reflex_override(mesh::node::MeshNode& node);

// A route to `destination` through the peer at `next_hop` ("invalid address: invalid socket
// address syntax"), for fixtures that build relayed paths.
std::expected<void, MeshOptionsError> add_test_route(mesh::node::MeshNode& node, std::uint64_t destination,
                                                     std::string_view next_hop);

// The registry a handle registers its channels in. Installed on the node (with a subnet
// gateway over it) unless the host asked for permissive channels, in which case the node has
// no configurations and admits unconfigured channels. Either way the node keeps verified
// subscribe tokens. For a node not yet shared.
std::shared_ptr<mesh::channel::ChannelConfigRegistry> install_channel_configs(mesh::node::MeshNode& node,
                                                                              bool permissive_channels);

}  // namespace vyx::frontend
