#include "mesh/node/org/org_state.h"

namespace vyx::mesh::node::org_state {

std::expected<std::shared_ptr<const org::NodeAuthority>, AuthorityRefusal> open_node_authority(
    const MeshNodeConfig& config) {
  if (!config.node_authority_dir) return std::shared_ptr<const org::NodeAuthority>();
  return std::unexpected(AuthorityRefusal("organisation trust is not available in this node"));
}

std::expected<void, std::string> set_owner_cert_emission(OrgState& org) {
  if (!org.node_authority.load()) return std::unexpected(std::string(kOwnerCertNeedsAuthority));
  org.owner_cert_emission->store(true);
  std::uint64_t e = org.security_epoch->load();
  while (e != std::numeric_limits<std::uint64_t>::max() && !org.security_epoch->compare_exchange_weak(e, e + 1)) {
  }
  return {};
}

}  // namespace vyx::mesh::node::org_state
