// Discovery over the node's capability fold: nodes by filter and scope, the best node for a
// requirement, the nodes serving a vRPC service, and one target out of a candidate list by
// policy. Everything here is local and synchronous and never fails: no match is an empty list
// or no node; lists are ascending without duplicates; ties go to the lowest node id.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mesh/capability/filter.h"
#include "mesh/fold/fold_fwd.h"
#include "mesh/node/scope_fields.h"
#include "mesh/node/target_policy.h"
#include "mesh/subnet/subnet_id.h"

namespace vyx::mesh::subnet {
class SubnetPolicy;
}

namespace vyx::mesh::node::discovery {

// What a scoped walk needs of the node to decide "same subnet".
struct SubnetView {
  std::uint64_t own_node_id = 0;
  subnet::SubnetId own_subnet;
  const subnet::SubnetPolicy* policy = nullptr;  // none: only the node itself is in its subnet
};

std::vector<std::uint64_t> find_nodes_by_filter_scoped(const fold::CapabilityFoldHandle& fold,
                                                       const capability::CapabilityFilter& filter,
                                                       const capability::ScopeFilter& scope, const SubnetView& subnet);
// Without a scope every candidate passes the scope test.
std::optional<std::uint64_t> find_best_node(const fold::CapabilityFoldHandle& fold,
                                            const capability::CapabilityRequirement& requirement,
                                            const capability::ScopeFilter* scope, const SubnetView& subnet);
// The nodes whose folded tags hold "vrpc:" + service.
std::vector<std::uint64_t> find_service_nodes(const fold::CapabilityFoldHandle& fold, std::string_view service);

// The proximity graph keys a node's record by the id its pingwaves carry as origin, the node id
// widened to 32 bytes (fold::proximity_id): every look-up of a candidate's record goes through
// this one function.
std::optional<fold::ProximityNode> proximity_record(const fold::ProximityGraph& graph, std::uint64_t node_id);

// A proximity health level from which a node counts as unhealthy for service-addressed calls.
inline constexpr std::uint8_t kUnhealthyLevel = 2;
// Whether the graph holds a record of `node_id` at an unhealthy level (no record: healthy).
bool marked_unhealthy(const fold::ProximityGraph& graph, std::uint64_t node_id);

struct SelectionInputs {
  std::atomic<std::uint64_t>* counter;  // shared by every round-robin and random selection
  const fold::ProximityGraph* proximity;
};
// One of `candidates`, which must not be empty. LowestLatency picks the candidate whose record
// has the lowest latency, the first of them on ties, the first candidate when none has one.
std::uint64_t select_target(std::span<const std::uint64_t> candidates, const TargetPolicy& policy,
                            const SelectionInputs& in);

}  // namespace vyx::mesh::node::discovery
