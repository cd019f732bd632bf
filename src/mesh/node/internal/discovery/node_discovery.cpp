// The node's discovery, org-scope and subnet-control operations: thin members over the parts in
// this folder and in org/.
#include <chrono>

#include "core/clock.h"
#include "mesh/node/internal/node_state.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/org/slot_source.h"
#include "mesh/org/cert.h"

namespace vyx::mesh::node {

namespace {

discovery::SubnetView subnet_view(const MeshNode& node, const discovery::SubnetState& subnets) {
  return {node.node_id(), subnets.local_subnet(), subnets.subnet_policy().get()};
}

std::uint64_t unix_secs_now() { return core::current_timestamp() / 1'000'000'000; }

}  // namespace

std::vector<std::uint64_t> MeshNode::find_nodes_by_filter_scoped(const capability::CapabilityFilter& filter,
                                                                 const capability::ScopeFilter& scope) const {
  return discovery::find_nodes_by_filter_scoped(*state_->announce.capability_fold(), filter, scope,
                                                subnet_view(*this, state_->subnets));
}

std::optional<std::uint64_t> MeshNode::find_best_node(const capability::CapabilityRequirement& requirement) const {
  return discovery::find_best_node(*state_->announce.capability_fold(), requirement, nullptr,
                                   subnet_view(*this, state_->subnets));
}

std::optional<std::uint64_t> MeshNode::find_best_node_scoped(const capability::CapabilityRequirement& requirement,
                                                             const capability::ScopeFilter& scope) const {
  return discovery::find_best_node(*state_->announce.capability_fold(), requirement, &scope,
                                   subnet_view(*this, state_->subnets));
}

std::vector<std::uint64_t> MeshNode::find_service_nodes(std::string_view service) const {
  return discovery::find_service_nodes(*state_->announce.capability_fold(), service);
}

std::uint64_t MeshNode::select_target(std::span<const std::uint64_t> candidates,
                                      const discovery::TargetPolicy& policy) {
  return discovery::select_target(
      candidates, policy, {&state_->discovery.selection_counter(), state_->announce.proximity_graph().get()});
}

std::vector<rpc::ToolDescriptor> MeshNode::list_tools(const std::optional<fold::TagMatcher>& matcher) const {
  return discovery::list_tools(*state_->announce.capability_fold(), matcher);
}

discovery::ToolWatch MeshNode::watch_tools(std::optional<fold::TagMatcher> matcher, std::optional<Duration> interval) {
  return discovery::watch_tools(state_->lifecycle.runtime(), shared_from_this(), state_->announce.capability_fold(),
                                std::move(matcher), interval);
}

std::uint64_t MeshNode::identity_origin_hash() const {
  return identity::origin_hash_of(state_->keys.identity->entity_id());
}

std::optional<identity::EntityId> MeshNode::peer_entity_id(std::uint64_t node) const {
  return state_->peers.entity_of(node);
}

discovery::NodeSessionRouting::Republish MeshNode::republish_session_routing() {
  return discovery::republish_sessions(*state_->discovery.session_routing(), state_->peers,
                                       state_->org.routing().get());
}

bool MeshNode::ingest_scoped_announcement(const org::ScopedCapabilityAnnouncement& announcement,
                                          std::uint64_t sender) {
  (void)sender;  // the receive path has matched the provider with its sender where it must
  return org_state::ingest_scoped_announcement(state_->org, announcement, org::current_timestamp()).release;
}

void MeshNode::forward_scoped_announcement(ByteView event, std::uint64_t sender) {
  discovery::forward_scoped_announcement(state_->discovery.task_ref(), state_->peers, state_->transport.socket(), event,
                                         sender);
}

std::expected<void, org::OrgAuthorityError> MeshNode::install_node_authority_inner(
    std::shared_ptr<const org::NodeAuthority> authority) {
  auto outcome = state_->org.install_authority(state_->announce.capability_fold(),
                                                   state_->keys.identity->entity_id(), std::move(authority),
                                                   state_->config.sensing_owner_root);
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (*outcome == org_state::InstallOutcome::kChanged && rt::Runtime::current()) {
    // The re-announcement runs outside every lock, once the node runs as a shared object.
    auto self = state_->lifecycle.self()->upgrade();
    if (self.state == lifecycle::SelfRef::State::kAlive) {
      const Duration ttl = announcement_ttl(state_->config);
      state_->announce.tasks().spawn([](std::shared_ptr<MeshNode> node, Duration t) -> rt::awaitable<void> {
        (void)co_await node->announce_from_baseline(t);
      }(std::move(self.node), ttl));
    }
  }
  return {};
}

std::optional<std::uint64_t> MeshNode::publish_consumer_grant_snapshot(org::ConsumerGrantSnapshot snapshot,
                                                                       std::optional<std::uint64_t> next) {
  return org_state::publish_consumer_grant_snapshot(state_->org, std::move(snapshot), next);
}

void MeshNode::note_consumer_grant_movement(org::NodeOrgRoutingRegistry& registry,
                                            const org::ConsumerGrantMovement& movement) {
  org_state::note_consumer_grant_movement(registry, movement);
}

std::expected<void, org::GrantAudienceInstallError> MeshNode::acquire_consumer_audience_lease(
    const org::LeaseId& lease_id, const org::OrgCapabilityGrant& grant, org::OrgAudienceSecret secret) {
  return org_state::acquire_consumer_audience_lease(state_->org, lease_id, grant, std::move(secret), unix_secs_now());
}

void MeshNode::release_consumer_audience_leases(std::span<const org::LeaseId> lease_ids) {
  org_state::release_consumer_audience_leases(state_->org, lease_ids);
}

std::expected<discovery::SubnetFactApplied, subnet::SubnetProvisionError> MeshNode::apply_subnet_control_fact(
    ByteView fact) {
  return discovery::apply_subnet_control_fact(state_->subnets, fact, unix_secs_now());
}

std::expected<void, subnet::SubnetProvisionError> MeshNode::install_subnet_gateway_credentials(
    std::span<const Bytes> sets) {
  return discovery::install_gateway_credentials(state_->subnets, keys().identity->entity_id().bytes(), sets,
                                                unix_secs_now());
}

void MeshNode::declare_subnet_boundaries(const Key32& authority, std::uint32_t topology_epoch,
                                         std::vector<std::uint32_t> boundaries) {
  discovery::declare_subnet_boundaries(state_->subnets, authority, topology_epoch, std::move(boundaries));
}

}  // namespace vyx::mesh::node
