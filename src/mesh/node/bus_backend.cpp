// The mesh node as a back end of the event bus.
#include "mesh/node/internal/node_state.h"
#include "core/rt/time.h"
#include "mesh/node/internal/liveness/retransmit.h"
#include "mesh/rpc/frame.h"
#include "mesh/node/internal/intake/channel_intake.h"
#include "mesh/node/internal/streams/grant_drainer.h"
#include "mesh/rpc/served_calls.h"

namespace vyx::mesh::node {

namespace {

// How long a shutdown waits for the answers of the calls it ended (one waiting for the
// caller's credit waits at most this long).
constexpr std::chrono::seconds kServedCallsAnswerBound{1};

// Each answer leaves in a task of the RPC part's group, all at once, so that one waiting for
// its caller's credit holds up no other.
// The streams a shutdown resets: those of channel frames (publishes, vRPC calls and answers) and
// of blob transfers. A stream of a peer's own numbering stays: a push to a raw stream id takes a
// stream opened afresh once a reset closed its own, and would go out on it, unacknowledged, in
// place of the back-pressure its held pushes give.
bool reset_at_shutdown(std::uint64_t stream_id) {
  return (stream_id & rpc::kChannelStreamBit) != 0 || intake::is_blob_data_stream(stream_id);
}

rt::awaitable<void> answer_served_calls(rpc_tables::RpcTables& rpc) {
  const auto going = rpc::RpcResponsePayload::with_text(rpc::RpcStatus::Fixed::Internal, rpc::kServerShutDownText);
  std::vector<rt::JoinHandle<void>> sends;
  for (auto& answers : rpc.served_calls()->end_all_calls(going)) sends.push_back(rpc.tasks().spawn(std::move(answers)));
  const auto until = std::chrono::steady_clock::now() + kServedCallsAnswerBound;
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
  // The calls this node serves will not be finished: their callers hear so now, while the
  // sessions still send and the node's tasks still run, rather than at their deadlines.
  co_await answer_served_calls(state_->rpc);
  state_->lifecycle.request_stop();
  // No response can reach a call from now on: its caller hears so rather than waiting for ever.
  state_->rpc.pending()->close();
  state_->transport.stop_router();
  if (auto supervisor = state_->lifecycle.take_org_routing_task()) (void)co_await supervisor->result();
  // The last packets: the peers close the channel and blob streams of this node's sessions, so
  // that what they have waiting on one (a blob pull, a call whose request came too late to be
  // refused, a publish waiting for credit) ends now.
  co_await liveness::reset_every_stream(state_->peers, state_->transport.socket(), *state_->channels.stream_counters(),
                                        reset_at_shutdown);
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
