#include "mesh/node/internal/rpc/server_node.h"

#include "mesh/fold/capability_bridge.h"
#include "mesh/fold/credentials.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/rpc/rpc_uses.h"

namespace vyx::mesh::node::rpc_server {

namespace {

// Calls `each` with the announcement of every entry `publisher` holds in the fold's state.
template <typename State, typename Each>
void for_each_published(const State& s, std::uint64_t publisher, Each&& each) {
  auto pit = s.by_publisher.find(publisher);
  if (pit == s.by_publisher.end()) return;
  for (const auto& key : pit->second) {
    auto it = s.entries.find(key);
    if (it != s.entries.end()) each(it->second.payload);
  }
}

}  // namespace

std::vector<rpc::PublishedCapability> NodeCapabilityGate::published_by(std::uint64_t publisher) const {
  const auto& fold = uses_->announce.capability_fold();
  if (!fold) return {};
  return fold->read([&](const auto& s) {
    std::vector<rpc::PublishedCapability> out;
    for_each_published(s, publisher, [&](const auto& m) {
      out.push_back(rpc::PublishedCapability{m.tags, m.allowed_nodes, !m.allowed_subnets.empty(),
                                             !m.allowed_groups.empty()});
    });
    return out;
  });
}

rpc::GateFacts NodeCapabilityGate::gate_facts(std::uint64_t publisher, std::string_view tag,
                                              std::uint64_t caller) const {
  const auto& fold = uses_->announce.capability_fold();
  if (!fold) return {};
  // Read in place: copying the tags and allowed nodes of every entry for each request cost a
  // provider of 50 tools about a hundred allocations a call.
  return fold->read([&](const auto& s) {
    rpc::GateFacts facts;
    for_each_published(s, publisher, [&](const auto& m) {
      facts.add(m.tags, m.allowed_nodes, !m.allowed_subnets.empty(), !m.allowed_groups.empty(), tag, caller);
    });
    return facts;
  });
}

std::vector<bool> NodeCapabilityGate::may_execute_batch(std::span<const std::uint64_t> candidates, std::string_view tag,
                                                 std::uint64_t caller) const {
  const auto& fold = uses_->announce.capability_fold();
  if (!fold) return std::vector<bool>(candidates.size(), false);
  // Callers prove no subnet or group to this node yet: an audience restricted that way admits
  // only the nodes it lists.
  const fold::NoCallerCredentials none;
  return fold::capability_bridge::may_execute_batch(*fold, candidates, tag, caller, none);
}

}  // namespace vyx::mesh::node::rpc_server
