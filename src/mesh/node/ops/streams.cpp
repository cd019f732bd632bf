// The node's stream operations: each forwards to the streams part over the node's stream tables.
#include "mesh/node/internal/node_state.h"
#include "mesh/node/stream_send.h"

namespace vyx::mesh::node {

streams::PeerSilence MeshNode::silence() const {
  return streams::PeerSilence{streams::silence_bound(state_->config.heartbeat_interval),
                              state_->liveness.failure_detector(), state_->liveness.own_presence()};
}

streams::StreamTables MeshNode::stream_tables() const {
  return streams::StreamTables{state_->peers, state_->transport.socket(), state_->transport.router()->scheduler(),
                               state_->liveness.retransmit_wake(), state_->config.session_stream_limit,
                               state_->transport.run_sealer(), state_->announce.capability_fold(),
                               state_->config.large_event_pieces, state_->channels.tasks().ref(),
                               silence()};
}

std::expected<streams::Stream, NodeError> MeshNode::open_stream(std::uint64_t peer_node_id, std::uint64_t stream_id,
                                                                streams::StreamConfig config) {
  return streams::open_stream(stream_tables(), peer_node_id, stream_id, config);
}

rt::awaitable<streams::StreamResult> MeshNode::send_on_stream(streams::Stream stream,
                                                              std::vector<transport::SharedBytes> events) {
  auto tables = stream_tables();
  return streams::send_on_stream(tables, stream, std::move(events));
}

streams::StreamResult MeshNode::send_on_stream_blocking(const rt::Handle& runtime, streams::Stream stream,
                                                       std::vector<transport::SharedBytes> events) {
  return streams::send_on_stream_blocking(runtime, stream_tables(), stream, std::move(events));
}

std::variant<streams::StreamResult, rt::awaitable<streams::StreamResult>> start_send_on_stream(
    const MeshNode& node, streams::Stream stream, std::vector<transport::SharedBytes> events) {
  return streams::start_send_on_stream(node.stream_tables(), stream, std::move(events));
}

rt::awaitable<streams::StreamResult> MeshNode::send_with_retry(streams::Stream stream,
                                                               std::vector<transport::SharedBytes> events,
                                                               std::uint64_t max_retries) {
  auto tables = stream_tables();
  return streams::send_with_retry(tables, stream, std::move(events), max_retries);
}

std::optional<streams::StreamStats> MeshNode::stream_stats(std::uint64_t peer_node_id, std::uint64_t stream_id) const {
  return streams::stream_stats(state_->peers, peer_node_id, stream_id);
}

bool MeshNode::close_stream(std::uint64_t peer_node_id, std::uint64_t stream_id) {
  return streams::close_stream(stream_tables(), peer_node_id, stream_id);
}

}  // namespace vyx::mesh::node
