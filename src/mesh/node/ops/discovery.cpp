// The node's discovery and subnet-control operations: thin members over the discovery part.
#include <chrono>

#include "core/clock.h"
#include "mesh/node/internal/node_state.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/org/slot_source.h"
#include "mesh/org/cert.h"

namespace vyx::mesh::node {

namespace {

// Answers capability, service and tool lookups from the announce part's capability fold, and
// passes subnet control input to the subnets part. The four-way split of state is simple: lookups
// read state_->announce, control calls work on state_->subnets. Lookups that depend on subnets
// also get a view made by subnet_view, which borrows the policy through a raw pointer, so it is
// built afresh for one query and not stored. Control facts and gateway credentials are handed over
// with the current second from unix_secs_now.
discovery::SubnetView subnet_view(const MeshNode& node, const discovery::SubnetState& subnets) {
  return {node.node_id(), subnets.local_subnet(), subnets.subnet_policy().get()};
}

// The division drops the fraction instead of rounding: a reading of 1'999'999'999 gives 1, not 2.
std::uint64_t unix_secs_now() { return core::current_timestamp() / 1'000'000'000; }

}  // namespace

std::vector<std::uint64_t> MeshNode::find_nodes_by_filter_scoped(const capability::CapabilityFilter& filter,
                                                                 const capability::ScopeFilter& scope) const {
  return discovery::find_nodes_by_filter_scoped(*state_->announce.capability_fold(), filter, scope,
                                                subnet_view(*this, state_->subnets));
}

std::optional<std::uint64_t> MeshNode::find_best_node(const capability::CapabilityRequirement& requirement) const {
  // The null scope means an unscoped search; find_best_node_scoped runs the same function with the
  // address of its scope, so a change to the search affects both.
  return discovery::find_best_node(*state_->announce.capability_fold(), requirement, nullptr,
                                   subnet_view(*this, state_->subnets));
}

std::optional<std::uint64_t> MeshNode::find_best_node_scoped(const capability::CapabilityRequirement& requirement,
                                                             const capability::ScopeFilter& scope) const {
  return discovery::find_best_node(*state_->announce.capability_fold(), requirement, &scope,
                                   subnet_view(*this, state_->subnets));
}

std::vector<std::uint64_t> MeshNode::find_service_nodes(std::string_view service) const {
  // Rely on neither order nor uniqueness in this result: org_public_candidates and
  // choose_service_target both sort it and remove duplicates themselves. No subnet view is passed,
  // unlike in the filter lookups above.
  return discovery::find_service_nodes(*state_->announce.capability_fold(), service);
}

std::uint64_t MeshNode::select_target(std::span<const std::uint64_t> candidates,
                                      const discovery::TargetPolicy& policy) {
  // The counter is handed over by address, so successive selections on this node work on one
  // counter rather than a fresh one per call. choose_service_target returns an error for an empty
  // candidate list before it gets here.
  return discovery::select_target(
      candidates, policy, {&state_->discovery.selection_counter(), state_->announce.proximity_graph().get()});
}

std::vector<rpc::ToolDescriptor> MeshNode::list_tools(const std::optional<fold::TagMatcher>& matcher) const {
  return discovery::list_tools(*state_->announce.capability_fold(), matcher);
}

discovery::ToolWatch MeshNode::watch_tools(std::optional<fold::TagMatcher> matcher, std::optional<Duration> interval) {
  // shared_from_this needs the node to be owned by a shared_ptr already; otherwise it throws
  // std::bad_weak_ptr. An unset interval is passed on as unset, with no default chosen here.
  return discovery::watch_tools(state_->lifecycle.runtime(), shared_from_this(), state_->announce.capability_fold(),
                                std::move(matcher), interval);
}

std::uint64_t MeshNode::identity_origin_hash() const {
  return state_->keys.identity->origin_hash();
}

std::optional<identity::EntityId> MeshNode::peer_entity_id(std::uint64_t node) const {
  return state_->peers.entity_of(node);
}

discovery::NodeSessionRouting::Republish MeshNode::republish_session_routing() {
  return discovery::republish_sessions(*state_->discovery.session_routing(), state_->peers,
                                       state_->org.routing().get());
}

void MeshNode::forward_scoped_announcement(ByteView event, std::uint64_t sender) {
  discovery::forward_scoped_announcement(state_->discovery.task_ref(), state_->peers, state_->transport.socket(), event,
                                         sender);
}

std::expected<discovery::SubnetFactApplied, subnet::SubnetProvisionError> MeshNode::apply_subnet_control_fact(
    ByteView fact) {
  return discovery::apply_subnet_control_fact(state_->subnets, fact, unix_secs_now());
}

std::expected<void, subnet::SubnetProvisionError> MeshNode::install_subnet_gateway_credentials(
    std::span<const Bytes> sets) {
  // The sets go in together with this node's own entity id, so the discovery part has both the
  // holder's identity and the time at hand.
  return discovery::install_gateway_credentials(state_->subnets, keys().identity->entity_id().bytes(), sets,
                                                unix_secs_now());
}

void MeshNode::declare_subnet_boundaries(const Key32& authority, std::uint32_t topology_epoch,
                                         std::vector<std::uint32_t> boundaries) {
  discovery::declare_subnet_boundaries(state_->subnets, authority, topology_epoch, std::move(boundaries));
}

}  // namespace vyx::mesh::node
