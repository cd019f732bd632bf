/*
 * Fixes the configured part of the node's subnet state at construction, with the attachment subnet
 * falling back to the node's own, and reduces the control channel name to a marked hash.
 */
#include "mesh/node/internal/discovery/subnets.h"

#include "mesh/channel/channel_name.h"

namespace vyx::mesh::node::discovery {

std::uint64_t subnet_control_channel_hash(std::string_view channel_name) noexcept {
  return channel::channel_hash(channel_name) | (std::uint64_t{1} << 48);
}

SubnetState::SubnetState(const MeshNodeConfig& config, subnet::NamedSubnetExports exports)
    : local_subnet_(config.subnet),
      attachment_subnet_(config.subnet_attachment.value_or(config.subnet)),
      subnet_policy_(config.subnet_policy),
      subnet_authorities_(std::make_shared<const std::vector<subnet::SubnetAuthorityConfig>>(config.subnet_authorities)),
      subnet_exports_(std::make_shared<const subnet::NamedSubnetExports>(std::move(exports))) {
  if (config.subnet_control_channel) {
    // Needs the qualified name: inside the class the plain one finds the getter, which takes no
    // argument.
    subnet_control_channel_hash_ = discovery::subnet_control_channel_hash(*config.subnet_control_channel);
  }
}

}  // namespace vyx::mesh::node::discovery
