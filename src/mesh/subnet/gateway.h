#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/sharded_map.h"
#include "mesh/channel/config_registry.h"
#include "mesh/subnet/subnet_id.h"

namespace vyx::mesh::subnet {

// The node's table of channel exports: to which subnets the events of a channel with
// "exported" visibility go. One per node, replaced together with the channel configuration
// registry; it starts empty. The two counters are for the publish path's subnet-visibility
// filter (recipients passed and blocked).
class SubnetGateway {
 public:
  SubnetGateway(std::shared_ptr<channel::ChannelConfigRegistry> registry, SubnetId own_subnet)
      : registry_(std::move(registry)), own_subnet_(own_subnet) {}
  SubnetGateway(const SubnetGateway&) = delete;
  SubnetGateway& operator=(const SubnetGateway&) = delete;

  // A copy of the channel's export list, or none when the channel is not exported.
  std::optional<std::vector<SubnetId>> export_targets(std::uint64_t channel_hash) const;
  // Replaces the channel's export list.
  void set_export_targets(std::uint64_t channel_hash, std::vector<SubnetId> targets);

  const std::shared_ptr<channel::ChannelConfigRegistry>& registry() const noexcept { return registry_; }
  SubnetId own_subnet() const noexcept { return own_subnet_; }

  std::atomic<std::uint64_t>& visibility_passed() noexcept { return visibility_passed_; }
  std::atomic<std::uint64_t>& visibility_blocked() noexcept { return visibility_blocked_; }

 private:
  core::ShardedMap<std::uint64_t, std::vector<SubnetId>, std::hash<std::uint64_t>> exports_;
  std::shared_ptr<channel::ChannelConfigRegistry> registry_;
  SubnetId own_subnet_;
  std::atomic<std::uint64_t> visibility_passed_{0};
  std::atomic<std::uint64_t> visibility_blocked_{0};
};

}  // namespace vyx::mesh::subnet
