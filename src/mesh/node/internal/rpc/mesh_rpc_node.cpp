#include "mesh/node/internal/rpc/mesh_rpc_node.h"

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/rt/time.h"
#include "mesh/identity/entity_id.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/rpc/rpc_uses.h"
#include "mesh/node/internal/sends/sends.h"
#include "transport/pieces.h"

namespace vyx::mesh::node {

namespace {

std::expected<rpc::PeerSend, bus::AdapterError> peer_send_of(channels::TryPublishOutcome outcome) {
  if (std::holds_alternative<channels::TryPublishSent>(outcome)) return rpc::PeerSend::Sent;
  if (std::holds_alternative<channels::TryPublishNoSession>(outcome)) return rpc::PeerSend::NoSession;
  const NodeError& refused = std::get<NodeError>(outcome);
  // The one refusal that credit from the peer clears.
  if (refused.code == NodeErrc::kStreamBackpressured) return rpc::PeerSend::Backpressured;
  return std::unexpected(to_adapter_error(refused));
}

class MeshRpcNode final : public rpc::RpcNode, public std::enable_shared_from_this<MeshRpcNode> {
 public:
  // The peer tables are handed over once here: every send asks them for the peer's session.
  explicit MeshRpcNode(std::shared_ptr<const rpc_tables::RpcUses> uses)
      : uses_(std::move(uses)),
        node_id_(uses_->node_id),
        origin_(uses_->identity->origin_hash()),
        peers_(uses_->peers) {}

  std::uint64_t node_id() const override { return node_id_; }
  std::uint64_t origin_hash() const override { return origin_; }
  // This node is a peer of its own: the one whose frames come back to it (a call to itself).
  std::optional<std::uint64_t> peer_origin(std::uint64_t peer) const override {
    if (peer == node_id_) return origin_;
    auto id = peers_.entity_of(peer);
    if (!id) return std::nullopt;
    return identity::origin_hash_of(*id);
  }
  std::optional<std::uint64_t> node_for_origin(std::uint64_t origin) const override {
    if (origin == origin_) return node_id_;
    return peers_.origin_to_node()->read(
        origin, [](const std::uint64_t* n) { return n ? std::optional(*n) : std::nullopt; });
  }

  // A frame to this node itself never leaves it: as large as a message may be.
  std::size_t max_frame_to(std::uint64_t peer) const override {
    if (peer == node_id_) return transport::MAX_MESSAGE_SIZE;
    return channels::peer_takes_pieces(uses_->delivery_tables(), peer) ? transport::MAX_MESSAGE_SIZE
                                                                       : transport::MAX_EVENT_SIZE;
  }

  // A frame to this node itself is handed to its own inbound table (rpc_tables.h,
  // LocalDelivery); every other goes out on the peer's session.
  rt::awaitable<std::expected<rpc::PeerSend, bus::AdapterError>> try_publish_to_peer(
      std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, rpc::SharedBytes frame,
      bool reliable) override {
    if (peer == node_id_) {
      auto op = uses_->rpc.local_delivery().deliver(channel_hash, {std::move(frame)}, origin_, peer);
      const bool queued = co_await std::move(op);
      co_return queued ? rpc::PeerSend::Sent : rpc::PeerSend::NoSession;
    }
    channels::Events events{std::move(frame)};
    auto send = channels::try_publish_to_peer(uses_->delivery_tables(), std::move(events), peer, channel_hash,
                                              stream_id, reliable ? std::uint8_t{1} : std::uint8_t{0});
    auto outcome = co_await std::move(send);
    co_return peer_send_of(std::move(outcome));
  }

  std::optional<std::expected<rpc::PeerSend, bus::AdapterError>> try_publish_to_peer_now(
      std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, ByteView frame, bool reliable) override {
    if (peer == node_id_) return deliver_here_now(channel_hash, {rpc::shared_copy(frame)});
    // A frame past one packet waits for credit piece by piece: the waiting send carries it.
    if (!rt::Runtime::current() || transport::needs_pieces(frame.size(), max_event_on(peer))) return std::nullopt;
    channels::Events events{transport::SharedBytes::copy_of(frame)};
    return peer_send_of(channels::try_publish_to_peer_now(uses_->delivery_tables(), std::move(events), peer,
                                                          channel_hash, stream_id,
                                                          reliable ? std::uint8_t{1} : std::uint8_t{0}));
  }

  std::optional<std::expected<rpc::PeerSend, bus::AdapterError>> try_publish_frames_now(
      std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, std::span<const ByteView> frames,
      bool reliable) override {
    if (peer == node_id_) {
      std::vector<rpc::SharedBytes> copies;
      copies.reserve(frames.size());
      for (const ByteView f : frames) copies.push_back(rpc::shared_copy(f));
      return deliver_here_now(channel_hash, std::move(copies));
    }
    if (!rt::Runtime::current()) return std::nullopt;
    // Frames that one packet of the peer's session does not hold go one by one.
    std::size_t framed = 0;
    for (const ByteView f : frames) framed += 4 + f.size();
    if (framed > max_event_on(peer) + 4) return std::nullopt;
    channels::Events events;
    events.reserve(frames.size());
    for (const ByteView f : frames) events.push_back(transport::SharedBytes::copy_of(f));
    return peer_send_of(channels::try_publish_to_peer_now(uses_->delivery_tables(), std::move(events), peer,
                                                          channel_hash, stream_id,
                                                          reliable ? std::uint8_t{1} : std::uint8_t{0}));
  }

  bool has_room(std::uint64_t peer, std::uint64_t stream_id) const override {
    auto stream = stream_to(peer, stream_id);
    return !stream || stream->with_reliability([](transport::ReliabilityMode& m) { return m.can_send(); });
  }

  rt::awaitable<void> wait_for_credit(std::uint64_t peer, std::uint64_t stream_id, bool for_room,
                                      std::chrono::milliseconds at_most) override {
    auto stream = stream_to(peer, stream_id);
    if (!stream) co_return;
    // Watching before the check: room made after it still raises credit_raised(), whose
    // stored permit the wait below takes. A rise of credit always leaves one.
    std::optional<transport::StreamState::RoomWatch> watch;
    if (for_room) {
      watch.emplace(stream);
      if (stream->with_reliability([](transport::ReliabilityMode& m) { return m.can_send(); })) co_return;
    }
    auto raised = stream->credit_raised().notified();
    (void)co_await rt::timeout(at_most, std::move(raised));
  }

  // The call frames that go on a channel (the answer to a caller whose node this one does not
  // know, as a node that admits unconfigured channels has for every caller) are held for
  // resend as those sent to the peer are: fired and forgotten, a lost answer left its call
  // waiting until its deadline. Every refusal is named in the report (collect), so that a
  // subscriber refused for want of room is sent to again below.
  static channels::ChannelPublisher call_frames_on(const channel::ChannelId& channel) {
    channels::PublishConfig reliable;
    reliable.reliable = true;
    reliable.on_failure = channels::OnFailure::kCollect;
    return channels::ChannelPublisher{channel, reliable};
  }

  // The subscribers the fan-out refused because their stream had no room for one more packet
  // (its window of unacknowledged packets full after a loss, or its credit spent): a frame to
  // a caller's node waits for that room (publish_to_peer_with_credit), and one on the caller's
  // reply channel must too, or the answer is lost with its call left to its deadline.
  static std::vector<std::uint64_t> short_of_room(const channels::PublishReport& report) {
    std::vector<std::uint64_t> out;
    for (const auto& [peer, error] : report.errors) {
      if (error.code == NodeErrc::kStreamBackpressured) out.push_back(peer);
    }
    return out;
  }

  // Sends `frame` on the channel's stream to each of `peers`, once its stream has room (at
  // most kCreditStallLimit each); how many it reached.
  static rt::awaitable<std::size_t> send_when_room(std::shared_ptr<MeshRpcNode> self, std::uint64_t channel_hash,
                                                   std::vector<std::uint64_t> peers, transport::SharedBytes frame) {
    std::size_t sent = 0;
    for (const std::uint64_t peer : peers) {
      auto op = rpc::publish_to_peer_with_credit(*self, peer, channel_hash, channels::publish_stream_id(channel_hash),
                                                 frame, rpc::kCreditStallLimit);
      auto outcome = co_await std::move(op);
      if (outcome && *outcome == rpc::PeerSend::Sent) ++sent;
    }
    co_return sent;
  }

  rt::awaitable<std::expected<void, bus::AdapterError>> publish(const channel::ChannelId& channel,
                                                                Bytes frame) override {
    channels::ChannelPublisher publisher = call_frames_on(channel);
    auto payload = transport::SharedBytes::copy_of(frame);
    auto op = uses_->publish(publisher, payload);
    auto report = co_await std::move(op);
    if (!report) co_return std::unexpected(to_adapter_error(report.error()));
    std::size_t delivered = report->delivered;
    if (auto waiting = short_of_room(*report); !waiting.empty()) {
      auto resend = send_when_room(self(), channel.hash(), std::move(waiting), std::move(payload));
      delivered += co_await std::move(resend);
    }
    // As a best-effort publish: a failure only when no subscriber took the frame.
    if (report->attempted > 0 && delivered == 0) {
      const auto& [peer, error] = report->errors.front();
      co_return std::unexpected(bus::AdapterError::connection(
          "all " + std::to_string(report->attempted) + " peers failed (first: " + sends::hex_id(peer) + ": " +
          bus::message(to_adapter_error(error)) + ")"));
    }
    co_return std::expected<void, bus::AdapterError>{};
  }

  bool publish_now(const channel::ChannelId& channel, ByteView frame) override {
    channels::ChannelPublisher publisher = call_frames_on(channel);
    auto payload = transport::SharedBytes::copy_of(frame);
    auto result = uses_->publish_now(publisher, payload);
    if (!result) return false;
    if (!*result) return true;  // refused as the waiting publish would be
    auto waiting = short_of_room(**result);
    if (waiting.empty()) return true;
    // Nothing sent: the waiting publish makes it all, with its waits for room.
    if ((*result)->delivered == 0) return false;
    uses_->rpc.tasks().spawn([](std::shared_ptr<MeshRpcNode> self, std::uint64_t hash, std::vector<std::uint64_t> peers,
                                transport::SharedBytes frame) -> rt::awaitable<void> {
      (void)co_await send_when_room(std::move(self), hash, std::move(peers), std::move(frame));
    }(self(), channel.hash(), std::move(waiting), std::move(payload)));
    return true;
  }

 private:
  std::shared_ptr<MeshRpcNode> self() { return shared_from_this(); }

  // Queued for this node's own inbound table, or nothing when the queue is full now (the
  // caller then makes the waiting send).
  std::optional<std::expected<rpc::PeerSend, bus::AdapterError>> deliver_here_now(std::uint64_t channel_hash,
                                                                                  std::vector<rpc::SharedBytes> frames) {
    if (!uses_->rpc.local_delivery().try_deliver(channel_hash, std::move(frames), origin_, node_id_)) {
      return std::nullopt;
    }
    return rpc::PeerSend::Sent;
  }

  // The largest event one packet of the peer's session carries.
  std::size_t max_event_on(std::uint64_t peer) const {
    auto session = peers_.session_of(peer);
    return session ? session->max_event() : transport::MAX_EVENT_SIZE;
  }

  // None once the session was shut down with the node or its peer declared failed: no credit
  // comes then, and a send waiting on it tries again at once and hears why.
  std::shared_ptr<transport::StreamState> stream_to(std::uint64_t peer, std::uint64_t stream_id) const {
    auto session = peers_.session_of(peer);
    if (!session || !session->is_active() || session->peer_failed()) return nullptr;
    return session->find_stream(stream_id);
  }

  std::shared_ptr<const rpc_tables::RpcUses> uses_;
  std::uint64_t node_id_;
  std::uint64_t origin_;
  intake::PeerTables peers_;
};

}  // namespace

std::shared_ptr<rpc::RpcNode> rpc_node_of(std::shared_ptr<const rpc_tables::RpcUses> uses) {
  return std::make_shared<MeshRpcNode>(std::move(uses));
}

}  // namespace vyx::mesh::node
