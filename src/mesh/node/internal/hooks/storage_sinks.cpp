/*
 * Converts the heat batch entry by entry during the call itself, before anything is awaited, then
 * passes on the announce layer's awaitable.
 */
#include "mesh/node/internal/node_state.h"

namespace vyx::mesh::node {

rt::awaitable<std::expected<void, NodeError>> MeshNode::announce_heat_batch(HeatBatch entries) {
  std::vector<announce::HeatEntry> batch;
  batch.reserve(entries.size());
  for (const auto& [key, rate] : entries) batch.push_back(announce::HeatEntry{key, rate});
  return announce::announce_heat_batch(state_->announce_uses.held(), std::move(batch));
}

}  // namespace vyx::mesh::node
