/*
 * Reads and replaces per-channel export lists in a sharded map; readers get their own copy, so a
 * later replacement does not change a list already handed out.
 */
#include "mesh/subnet/gateway.h"

namespace vyx::mesh::subnet {

std::optional<std::vector<SubnetId>> SubnetGateway::export_targets(std::uint64_t channel_hash) const {
  return exports_.read(channel_hash, [](const std::vector<SubnetId>* targets) {
    return targets ? std::optional<std::vector<SubnetId>>(*targets) : std::nullopt;
  });
}

void SubnetGateway::set_export_targets(std::uint64_t channel_hash, std::vector<SubnetId> targets) {
  exports_.write(channel_hash, [&](auto& map) { map.insert_or_assign(channel_hash, std::move(targets)); });
}

}  // namespace vyx::mesh::subnet
