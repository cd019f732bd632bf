// The node's island operations: each forwards to the islands part.
#include "mesh/fold/island.h"
#include "mesh/node/internal/node_state.h"

namespace vyx::mesh::node {

namespace {

// The islands part's record, shared through the node: an operation in flight keeps the node.
std::shared_ptr<const islands::IslandsUses> shared_uses(std::shared_ptr<MeshNode> node, const islands::IslandsUses& uses) {
  // This is shared_ptr's aliasing constructor: the result counts as an owner of the node but
  // points at the record. The record must therefore live as long as the node does, as
  // state_->islands_uses does for the callers below.
  return {std::move(node), &uses};
}

}  // namespace

rt::awaitable<islands::PublishResult> MeshNode::publish_island_topology(fold::IslandRecord record) {
  // shared_from_this runs when the method is called, not when the result is awaited, so the
  // operation holds the node from the start. It throws if no shared_ptr owns the node.
  return islands::publish_island_topology(shared_uses(shared_from_this(), state_->islands_uses), std::move(record));
}

std::vector<std::uint64_t> MeshNode::match_islands(const fold::MatchCriteria& criteria) {
  // The matches are returned directly rather than through an awaitable, so a plain reference to
  // the record is enough here.
  return islands::match_islands(state_->islands_uses, criteria);
}

rt::awaitable<islands::ClaimResult> MeshNode::claim_island(fold::MatchCriteria criteria, std::uint64_t until_unix_us) {
  return islands::claim_island(shared_uses(shared_from_this(), state_->islands_uses), std::move(criteria), until_unix_us);
}

rt::awaitable<islands::ReservationResult> MeshNode::reserve_island(std::uint64_t island_id,
                                                                   std::uint64_t until_unix_us) {
  return islands::reserve_island(shared_uses(shared_from_this(), state_->islands_uses), island_id, until_unix_us);
}

rt::awaitable<islands::ReservationResult> MeshNode::release_island(std::uint64_t island_id) {
  return islands::release_island(shared_uses(shared_from_this(), state_->islands_uses), island_id);
}

std::optional<std::uint64_t> MeshNode::island_holder(std::uint64_t island_id) const {
  // This reads the reservation fold directly, without going through the islands part.
  return fold::reservation::holder_of(*state_->announce.reservation_fold(), island_id);
}

std::uint64_t MeshNode::next_fold_generation(std::uint16_t kind, std::uint64_t key) {
  return state_->announce.next_fold_generation(kind, key);
}

}  // namespace vyx::mesh::node
