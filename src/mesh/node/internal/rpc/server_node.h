// The node's own capability entries as the callee-side gate of its public services reads them
// (rpc::CapabilityGateIndex). Holds the rpc part's record shared through the node, like every
// part of a served service.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "mesh/rpc/precheck.h"

namespace vyx::mesh::node::rpc_tables {
struct RpcUses;
}

namespace vyx::mesh::node::rpc_server {

class NodeCapabilityGate final : public rpc::CapabilityGateIndex {
 public:
  explicit NodeCapabilityGate(std::shared_ptr<const rpc_tables::RpcUses> uses) : uses_(std::move(uses)) {}

  std::vector<rpc::PublishedCapability> published_by(std::uint64_t publisher) const override;
  rpc::GateFacts gate_facts(std::uint64_t publisher, std::string_view tag, std::uint64_t caller) const override;
  std::vector<bool> may_execute_batch(std::span<const std::uint64_t> candidates, std::string_view tag,
                                      std::uint64_t caller) const override;

 private:
  std::shared_ptr<const rpc_tables::RpcUses> uses_;
};

}  // namespace vyx::mesh::node::rpc_server
