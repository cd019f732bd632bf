// What hosts read from and set on a node beyond its loops: each forwards to the part that owns
// the state.
#include <mutex>

#include "mesh/capability/announcement.h"
#include "mesh/node/internal/connect/direct.h"
#include "mesh/node/internal/connect/reflex.h"
#include "mesh/node/internal/node_state.h"
#include "mesh/node/internal/org/provider_grants.h"
#include "mesh/rpc/metrics.h"
#include "mesh/rpc/observer.h"

namespace vyx::mesh::node {

namespace {

}  // namespace

transport::SocketAddress MeshNode::local_address() const { return state_->transport.socket().local_address(); }

std::size_t MeshNode::peer_count() const { return state_->peers.peers()->size(); }

// Reports zero when the announce state holds no proximity graph.
std::uint64_t MeshNode::discovered_nodes() const {
  const auto& graph = state_->announce.proximity_graph();
  return graph ? graph->stats().nodes_discovered : 0;
}

void MeshNode::enable_token_cache() { state_->channels.enable_token_cache(); }

// Reads the registry installed at the time of the call; the returned pointer shares ownership, so
// it stays valid for as long as the caller keeps it.
std::shared_ptr<channel::ChannelConfigRegistry> MeshNode::channel_configs() const {
  return state_->channels.installed().registry;
}

connect::NatClass MeshNode::nat_class() const { return state_->connect.traversal()->own_class(); }

// The traversal handles are built anew from the connect inputs for this call, as the probe and the
// reclassification below also do.
connect::NatClass MeshNode::peer_nat_class(std::uint64_t peer) {
  return connect::traversal_handles(state_->connect_uses).peer_nat_class(peer);
}

std::optional<transport::SocketAddress> MeshNode::reflex_address() const {
  return state_->connect.traversal()->reflex_addr();
}

// The override lives in the traversal state but the announcement pacing belongs to the announce
// state, so the pacing reset is passed in. Clearing the override does the same; keep the two
// alike.
void MeshNode::set_reflex_override(const transport::SocketAddress& external) {
  state_->connect.traversal()->set_reflex_override(external, state_->announce.pacing_reset());
}

void MeshNode::clear_reflex_override() {
  state_->connect.traversal()->clear_reflex_override(state_->announce.pacing_reset());
}

transport::TraversalStatsSnapshot MeshNode::traversal_stats() const {
  return state_->connect.traversal()->stats().snapshot();
}

// This is not a coroutine: it returns the connect part's awaitable directly, so no extra coroutine
// frame is added. A failed attempt comes back as a TraversalError in the awaited result.
rt::awaitable<std::expected<std::uint64_t, connect::TraversalError>> MeshNode::connect_direct(
    std::uint64_t peer, Key32 peer_static_key, std::uint64_t coordinator) {
  return connect::connect_direct(state_->connect_uses, peer, peer_static_key, coordinator);
}

// Unlike connect_direct, the caller names no coordinator here; that is left to the connect part.
rt::awaitable<std::expected<std::uint64_t, connect::TraversalError>> MeshNode::connect_direct_auto(
    std::uint64_t peer, Key32 peer_static_key) {
  return connect::connect_direct_auto(state_->connect_uses, peer, peer_static_key);
}

rt::awaitable<std::expected<transport::SocketAddress, connect::TraversalError>> MeshNode::probe_reflex(
    std::uint64_t peer) {
  return connect::probe_reflex(connect::traversal_handles(state_->connect_uses), peer);
}

rt::awaitable<void> MeshNode::reclassify_nat() { return connect::reclassify_nat(connect::traversal_handles(state_->connect_uses)); }

void MeshNode::add_route(std::uint64_t destination, const transport::SocketAddress& next_hop) {
  (void)state_->transport.routing_table()->add_route(destination, next_hop);
}

// The fold is dereferenced here, so the node must hold one when this is called.
std::vector<std::uint64_t> MeshNode::find_nodes(const capability::CapabilityFilter& filter) const {
  return fold::capability_bridge::find_nodes_matching(*state_->announce.capability_fold(), filter);
}

std::shared_ptr<fold::CapabilityFoldHandle> MeshNode::capability_fold() const {
  return state_->announce.capability_fold();
}

// No signature is checked in this method: the verified flag is the caller's statement and is
// passed on as given. The announcement goes through the owner projection step, not straight into
// the fold.
void MeshNode::ingest_capability_announcement(const capability::CapabilityAnnouncement& announcement,
                                              bool verified) {
  announce::ingest_with_owner_projection(state_->announce_uses, announcement, verified);
}

// Opens the authority directory for the node's entity, installs it and switches
// owner-certificate emission on. Blocking; the error is the authority's.
std::expected<void, org::OrgAuthorityError> MeshNode::install_org_authority(const std::filesystem::path& dir) {
  // The directory is opened for this node's own entity id. A failure returns here, before anything
  // on the node has changed.
  auto opened = org::NodeAuthority::open(dir, state_->keys.identity->entity_id());
  if (!opened) return std::unexpected(std::move(opened.error()));
  // The opened authority becomes shared and const on installation, so its holders cannot modify it
  // through this pointer.
  auto installed = install_node_authority_inner(std::make_shared<const org::NodeAuthority>(std::move(*opened)));
  if (!installed) return installed;
  // Emission comes last, so it is never switched on by this call without an installed authority.
  // An error from this step is returned with the authority already in place.
  return state_->org.enable_owner_cert_emission();
}

// The secret is taken by value and moved onward, while the grant is only read by reference. The
// entity id passed along is the node's own.
std::expected<void, org::GrantAudienceInstallError> MeshNode::install_provider_grant_audience(
    const org::OrgCapabilityGrant& grant, org::OrgAudienceSecret secret) {
  auto installed = org_state::install_provider_grant_audience(state_->org, state_->announce,
                                                              state_->keys.identity->entity_id(), grant, std::move(secret));
  // Only success or the error reaches the caller; the value of a successful inner install is
  // dropped.
  if (!installed) return std::unexpected(installed.error());
  return {};
}

// The observer goes into a slot owned by the RPC state, so it can be set after the node is built.
void MeshNode::set_rpc_observer(std::shared_ptr<rpc::RpcObserver> observer) {
  state_->rpc.observer()->set(std::move(observer));
}

rpc::RpcMetricsSnapshot MeshNode::rpc_metrics() const { return state_->rpc.metrics()->snapshot(); }

}  // namespace vyx::mesh::node
