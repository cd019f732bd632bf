// The mesh node as a back end of the event bus.
#include "mesh/node/internal/node_state.h"
#include "core/rt/time.h"
#include "mesh/node/internal/liveness/retransmit.h"
#include "mesh/node/internal/rpc/mesh_rpc_node.h"
#include "mesh/rpc/cancel.h"
#include "mesh/rpc/frame.h"
#include "mesh/node/internal/intake/channel_intake.h"
#include "mesh/node/internal/streams/grant_drainer.h"
#include "mesh/rpc/served_calls.h"

namespace vyx::mesh::node {

namespace {

// How long a shutdown waits for what it tells its peers of the calls it ends: the answers of
// the calls it serves and the CANCELs of the calls it made, acknowledged, with the REQUESTs
// still on their way before them (a send waiting for its stream's credit, or for the
// acknowledgement of a peer that is gone, waits at most this long). The streams' resets leave
// after: one that overtook an answer on the way would be read in its place.
constexpr std::chrono::seconds kCallsEndedBound{1};

// The streams a shutdown resets: those of channel frames (publishes, vRPC calls and answers) and
// of blob transfers. A stream of a peer's own numbering stays: a push to a raw stream id takes a
// stream opened afresh once a reset closed its own, and would go out on it, unacknowledged, in
// place of the back-pressure its held pushes give.
bool reset_at_shutdown(std::uint64_t stream_id) {
  return (stream_id & rpc::kChannelStreamBit) != 0 || intake::is_blob_data_stream(stream_id);
}

// Ends the calls in flight on both sides, while the sessions still send and the node's tasks
// still run. The callers of the calls this node serves are answered with an error, each answer
// waited for until its caller's node has acknowledged it. The calls
// this node made end with ShutDown (their pending table closes), and each server whose handler
// may run one hears its CANCEL, as from a caller that cancels (after the REQUEST, for one still
// on its way), until it acknowledged it: the handler stops now rather than at the failure
// detector's verdict on this node. Each send leaves in a task of the RPC part's group, all at
// once, so that one waiting for its stream's credit holds up no other.
rt::awaitable<void> end_calls_in_flight(rpc_tables::RpcTables& rpc, std::shared_ptr<rpc::RpcNode> port,
                                        std::uint64_t own_node, std::uint64_t origin) {
  const auto until = std::chrono::steady_clock::now() + kCallsEndedBound;
  const auto going = rpc::RpcResponsePayload::with_text(rpc::RpcStatus::Fixed::Internal, rpc::kServerShutDownText);
  std::vector<rt::JoinHandle<void>> sends;
  for (auto& answers : rpc.served_calls()->end_all_calls(going, until)) {
    sends.push_back(rpc.tasks().spawn(std::move(answers)));
  }
  // A call to this node itself was ended with the calls it serves.
  for (auto& call : rpc.pending()->close()) {
    if (call.node == own_node) continue;
    sends.push_back(rpc.tasks().spawn(rpc::withdraw_open_call(port, std::move(call), origin, until)));
  }
  for (auto& sent : sends) (void)co_await rt::timeout(until - std::chrono::steady_clock::now(), sent.result());
}

}  // namespace

rt::awaitable<bus::AdapterResult> MeshNode::init() { co_return bus::AdapterResult{}; }

rt::awaitable<bus::AdapterResult> MeshNode::on_batch(bus::SharedBatch batch) {
  (void)batch;
  co_return std::unexpected(bus::AdapterError::fatal("the mesh node carries no bus batches"));
}

rt::awaitable<bus::AdapterResult> MeshNode::flush() { co_return bus::AdapterResult{}; }

rt::awaitable<bus::AdapterResult> MeshNode::shutdown() {
  // The calls in flight will not be finished: their peers hear so now, rather than at their
  // deadlines or the failure detector's verdict, and so do the calls this node made, which no
  // response can reach from now on.
  co_await end_calls_in_flight(state_->rpc, rpc_node_of(shared_rpc_uses()), node_id(), identity_origin_hash());
  state_->lifecycle.request_stop();
  state_->transport.stop_router();
  if (auto supervisor = state_->lifecycle.take_org_routing_task()) (void)co_await supervisor->result();
  // The last packets: the peers close the channel and blob streams of this node's sessions, so
  // that what they have waiting on one (a blob pull, a call whose request came too late to be
  // refused, a publish waiting for credit) ends now. The blob answers under way here end with
  // them: they would wait for acknowledgements until this node's tasks were cut short (2 s).
  co_await liveness::reset_every_stream(state_->peers, state_->transport.socket(), *state_->channels.stream_counters(),
                                        reset_at_shutdown, intake::is_blob_data_stream);
  state_->peers.deactivate_sessions();
  // Then the parts' own tasks, those that answer peers first.
  std::vector<rt::TaskGroup*> parts{&state_->intake.tasks(),   &state_->connect.tasks(), &state_->liveness.tasks(),
                                    &state_->announce.tasks(), &state_->channels.tasks(), &state_->sensing.task_group(),
                                    &state_->islands.task_group(), &state_->discovery.tasks(), &state_->rpc.tasks()};
  (void)co_await state_->lifecycle.join_tasks(std::move(parts));
  co_return bus::AdapterResult{};
}

rt::awaitable<bus::ShardPollOutcome> MeshNode::poll_shard(std::uint16_t shard_id, std::optional<std::string> from_id,
                                                          std::uint64_t limit) {
  (void)from_id;
  std::vector<intake::HeldCredit> taken;
  auto page = state_->inbound->poll(shard_id, limit, &taken);
  // What the poll took makes room for its senders: reliable streams get their credit back.
  streams::grant_taken_credit(*state_->channels.pending_stream_grants(), *state_->channels.grant_notify(), taken);
  co_return page;
}

rt::awaitable<bool> MeshNode::is_healthy() { co_return !state_->lifecycle.stop_requested(); }

rt::StopSignal MeshNode::stop_signal() const { return state_->lifecycle.signal(); }

}  // namespace vyx::mesh::node
