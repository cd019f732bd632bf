// The mesh node as a back end of the event bus.
#include "mesh/node/mesh_node.h"

namespace vyx::mesh::node {

rt::awaitable<bus::AdapterResult> MeshNode::init() { co_return bus::AdapterResult{}; }

rt::awaitable<bus::AdapterResult> MeshNode::on_batch(bus::SharedBatch batch) {
  (void)batch;
  co_return std::unexpected(bus::AdapterError::fatal("the mesh node carries no bus batches"));
}

rt::awaitable<bus::AdapterResult> MeshNode::flush() { co_return bus::AdapterResult{}; }

rt::awaitable<bus::AdapterResult> MeshNode::shutdown() {
  lifecycle_.request_stop();
  // No response can reach a call from now on: its caller hears so rather than waiting for ever.
  rpc_.pending->close();
  transport_.router->stop();
  if (auto supervisor = lifecycle_.take_org_routing_task()) (void)co_await supervisor->result();
  peers_.deactivate_sessions();
  (void)co_await lifecycle_.join_tasks();
  co_return bus::AdapterResult{};
}

rt::awaitable<bus::ShardPollOutcome> MeshNode::poll_shard(std::uint16_t shard_id, std::optional<std::string> from_id,
                                                          std::uint64_t limit) {
  (void)from_id;
  co_return inbound_->poll(shard_id, limit);
}

rt::awaitable<bool> MeshNode::is_healthy() { co_return !lifecycle_.stop_requested(); }

}  // namespace vyx::mesh::node
