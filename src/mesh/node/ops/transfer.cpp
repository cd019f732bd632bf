// The node's transfer operations: serving and fetching blob chunks, and log replication's
// sends, chain announcements and hooks.
#include "core/clock.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/node_state.h"
#include "mesh/node/internal/intake/channel_intake.h"
#include "mesh/node/internal/sends/sends.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/node/internal/transfer/transfer.h"
#include "mesh/node/replication.h"

namespace vyx::mesh::node {

// ---- blob chunk transfer ----

std::shared_ptr<transfer::BlobTransferEngine> MeshNode::serve_blob_transfer(
    std::shared_ptr<transfer::ChunkSource> adapter) {
  auto previous = std::dynamic_pointer_cast<transfer::BlobTransferEngine>(state_->hooks.blob_transfer());
  // The engine holds the transfer part's record weakly, through the node.
  std::weak_ptr<const transfer::TransferUses> uses;
  if (auto self = weak_from_this().lock()) {
    uses = std::shared_ptr<const transfer::TransferUses>(std::move(self), &state_->transfer_uses);
  }
  auto engine = std::make_shared<transfer::BlobTransferEngine>(std::move(uses), std::move(adapter), previous);
  state_->hooks.set_blob_transfer(engine);
  return engine;
}

rt::awaitable<transfer::FetchResult> MeshNode::transfer_fetch_chunk(std::uint64_t peer, blob::Hash32 hash,
                                                                    std::uint64_t expected_size,
                                                                    transfer::ArrivalSink arrivals,
                                                                    transfer::ReplyPlace into) {
  transfer::FetchLimits limits;
  limits.expected_size = expected_size;
  limits.arrivals = std::move(arrivals);
  limits.into = std::move(into);
  return transfer::fetch_chunk(state_->transfer_uses, peer, hash, limits);
}

rt::awaitable<transfer::FetchResult> MeshNode::transfer_fetch_chunk_discovered(blob::Hash32 hash) {
  return transfer::fetch_chunk_discovered(state_->transfer_uses, hash);
}

rt::awaitable<std::expected<void, NodeError>> MeshNode::send_transfer_control(std::uint64_t peer,
                                                                              std::uint64_t stream_id,
                                                                              transfer::TransferControl control) {
  return transfer::send_transfer_control(state_->transfer_uses, peer, stream_id, std::move(control));
}

std::string MeshNode::blob_hex(const blob::Hash32& hash) { return transfer::blob_hex(hash); }

bool MeshNode::blob_transfer_installed() { return transfer::installed_engine(state_->transfer_uses) != nullptr; }

Bytes MeshNode::encode_transfer_request(const blob::Hash32& hash) {
  return transfer::encode(transfer::TransferControl{transfer::TransferControl::Request{hash}});
}

std::expected<blob::Hash32, std::string> MeshNode::decode_transfer_request(ByteView bytes) {
  auto control = transfer::decode_transfer_control(bytes);
  if (!control) return std::unexpected(std::move(control.error()));
  return std::get<transfer::TransferControl::Request>(control->message).hash;
}

Bytes MeshNode::encode_transfer_header(std::optional<std::uint64_t> found_total_len) {
  return transfer::encode(transfer::TransferHeader{found_total_len});
}

std::expected<std::optional<std::uint64_t>, std::string> MeshNode::decode_transfer_header(ByteView bytes) {
  auto header = transfer::decode_transfer_header(bytes);
  if (!header) return std::unexpected(std::move(header.error()));
  return header->found_total_len;
}

std::uint64_t MeshNode::transfer_stream_id(std::uint64_t nonce) noexcept { return transfer::transfer_stream_id(nonce); }

std::uint64_t MeshNode::next_transfer_stream_id() noexcept { return transfer::next_transfer_stream_id(); }

// ---- log replication ----

rt::awaitable<transfer::replication::SendResult> MeshNode::send_heartbeat(std::uint64_t to, transfer::replication::ReplicationHeartbeat m) {
  return transfer::replication::send_rezaz_payload(state_->transfer_uses, to, transfer::replication::encode(m),
                                                  max_event_to(to));
}

rt::awaitable<transfer::replication::SendResult> MeshNode::send_sync_request(std::uint64_t to, transfer::replication::SyncRequest m) {
  return transfer::replication::send_rezaz_request(state_->transfer_uses, to, transfer::replication::encode(m),
                                                  max_event_to(to));
}

rt::awaitable<transfer::replication::SendResult> MeshNode::send_sync_response(std::uint64_t to, transfer::replication::SyncResponse m) {
  return transfer::replication::send_rezaz_payload(state_->transfer_uses, to, transfer::replication::encode(m),
                                                  max_event_to(to));
}

rt::awaitable<transfer::replication::SendResult> MeshNode::send_sync_nack(std::uint64_t to, transfer::replication::SyncNack m) {
  return transfer::replication::send_rezaz_payload(state_->transfer_uses, to, transfer::replication::encode(m),
                                                  max_event_to(to));
}

rt::awaitable<transfer::replication::SendResult> MeshNode::announce_chain(std::uint64_t key, std::uint64_t seq) {
  auto announced = co_await announce::announce_chain(state_->announce_uses.held(), key, seq);
  if (!announced) co_return std::unexpected(to_adapter_error(announced.error()));
  co_return transfer::replication::SendResult{};
}

rt::awaitable<transfer::replication::SendResult> MeshNode::withdraw_chain(std::uint64_t key) {
  auto withdrawn = co_await announce::withdraw_chain(state_->announce_uses.held(), key);
  if (!withdrawn) co_return std::unexpected(to_adapter_error(withdrawn.error()));
  co_return transfer::replication::SendResult{};
}

std::size_t MeshNode::max_message_size() const { return sends::kMaxEventSize; }

std::size_t MeshNode::max_message_size_to(std::uint64_t peer) const { return max_event_to(peer); }

std::optional<std::chrono::nanoseconds> MeshNode::pieces_progress_age(std::uint64_t peer) const {
  return streams::stream_idle(state_->peers, peer, intake::kReplicationStreamId);
}

bool MeshNode::pieces_in_flight_to(std::uint64_t peer) const {
  auto stats = streams::stream_stats(state_->peers, peer, intake::kReplicationStreamId);
  return stats && stats->tx_credit_remaining < stats->tx_window;
}

std::optional<std::uint64_t> MeshNode::proximity_rtt_us(std::uint64_t node_id) const {
  const auto& graph = state_->announce.proximity_graph();
  if (!graph) return std::nullopt;
  auto record = graph->get_node(fold::proximity_id(node_id));
  if (!record) return std::nullopt;
  return record->latency_us;
}

void MeshNode::set_replication_inbound_router(std::shared_ptr<transfer::replication::ReplicationInboundRouter> router) {
  state_->hooks.set_replication_router(std::move(router));
}

void MeshNode::set_greedy_observer(std::shared_ptr<hooks::GreedyObserver> observer) {
  state_->hooks.set_greedy_observer(std::move(observer));
}

}  // namespace vyx::mesh::node
