#include "mesh/node/internal/rpc/mesh_rpc_node.h"

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/rt/time.h"
#include "mesh/fold/capability_bridge.h"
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

// How long one wait of a frame for credit lasts at most before the stream is looked at again.
constexpr std::chrono::milliseconds kCreditLook{250};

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
    return origin_of(*id);
  }
  // An entity's origin hash, a keyed hash of its id asked for at every request a public
  // service takes in: the last few a thread worked out are kept (by id, so never stale).
  static std::uint64_t origin_of(const identity::EntityId& id) noexcept {
    struct Known {
      identity::EntityId id;
      std::uint64_t origin = 0;
    };
    constexpr std::size_t kKept = 8;
    thread_local std::array<std::optional<Known>, kKept> known;
    thread_local std::size_t next = 0;
    for (const auto& k : known) {
      if (k && k->id.bytes() == id.bytes()) return k->origin;
    }
    const std::uint64_t origin = identity::origin_hash_of(id);
    known[next] = Known{id, origin};
    next = (next + 1) % kKept;
    return origin;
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
      bool reliable, rpc::SendCutRef cut) override {
    if (peer == node_id_) {
      auto op = uses_->rpc.local_delivery().deliver(channel_hash, {std::move(frame)}, origin_, peer);
      const bool queued = co_await std::move(op);
      co_return queued ? rpc::PeerSend::Sent : rpc::PeerSend::NoSession;
    }
    channels::Events events{std::move(frame)};
    auto tables = uses_->delivery_tables();
    if (!takes_cut_messages(tables, peer)) cut.reset();
    auto send = channels::try_publish_to_peer(std::move(tables), std::move(events), peer, channel_hash, stream_id,
                                              reliable ? std::uint8_t{1} : std::uint8_t{0}, std::move(cut));
    auto outcome = co_await std::move(send);
    co_return peer_send_of(std::move(outcome));
  }

  std::optional<std::expected<rpc::PeerSend, bus::AdapterError>> try_publish_to_peer_now(
      std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, ByteView frame, bool reliable,
      const rpc::LetGo& let_go) override {
    if (peer == node_id_) return deliver_here_now(channel_hash, {rpc::shared_copy(frame)});
    // A frame past one packet waits for credit piece by piece: the waiting send carries it.
    if (!rt::Runtime::current() || transport::needs_pieces(frame.size(), max_event_on(peer))) return std::nullopt;
    channels::Events events{transport::SharedBytes::copy_of(frame)};
    return peer_send_of(channels::try_publish_to_peer_now(uses_->delivery_tables(), std::move(events), peer,
                                                          channel_hash, stream_id,
                                                          reliable ? std::uint8_t{1} : std::uint8_t{0}, {}, let_go));
  }

  std::optional<std::expected<rpc::PeerSend, bus::AdapterError>> try_publish_in_pieces_now(
      std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, ByteView frame,
      std::shared_ptr<void> turn, rpc::SendCutRef cut) override {
    if (peer == node_id_ || !rt::Runtime::current() || !transport::needs_pieces(frame.size(), max_event_on(peer))) {
      return std::nullopt;
    }
    auto tables = uses_->delivery_tables();
    // To a peer that does not take pieces the waiting send refuses the frame as too large.
    if (!tables.tasks || !channels::peer_takes_pieces(tables, peer)) return std::nullopt;
    if (!takes_cut_messages(tables, peer)) cut.reset();
    channels::Events events{transport::SharedBytes::copy_of(frame)};
    return peer_send_of(channels::try_publish_to_peer_now(std::move(tables), std::move(events), peer, channel_hash,
                                                          stream_id, std::uint8_t{1}, std::move(turn), {},
                                                          std::move(cut)));
  }

  std::optional<std::expected<rpc::PeerSend, bus::AdapterError>> try_publish_frames_now(
      std::uint64_t peer, std::uint64_t channel_hash, std::uint64_t stream_id, std::span<const ByteView> frames,
      bool reliable, const rpc::LetGo& let_go) override {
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
                                                          reliable ? std::uint8_t{1} : std::uint8_t{0}, {}, let_go));
  }

  bool has_room(std::uint64_t peer, std::uint64_t stream_id) const override {
    auto stream = stream_to(peer, stream_id);
    return !stream || stream->with_reliability([](transport::ReliabilityMode& m) { return m.can_send(); });
  }

  std::uint64_t credit_progress(std::uint64_t peer, std::uint64_t stream_id) const override {
    auto stream = stream_to(peer, stream_id);
    return stream ? stream->credit_grants_received() : 0;
  }

  std::optional<bus::AdapterError> silent_peer(std::uint64_t peer, std::uint64_t) const override {
    if (peer == node_id_) return std::nullopt;
    auto silent = channels::silent_receiver(uses_->delivery_tables(), peer);
    if (!silent) return std::nullopt;
    return to_adapter_error(*silent);
  }

  rt::awaitable<void> wait_for_credit(std::uint64_t peer, std::uint64_t stream_id, bool for_room,
                                      std::chrono::milliseconds at_most) override {
    auto stream = stream_to(peer, stream_id);
    if (!stream) co_return;
    const auto room = [&] { return stream->with_reliability([](transport::ReliabilityMode& m) { return m.can_send(); }); };
    // Watching before the check: room made after it still raises credit_raised(), whose
    // stored permit the wait below takes. A refusal said to be for credit may be one for room
    // too (the packet's place in the windows is claimed before its credit): the room is
    // watched whenever the window is full, or the acknowledgement that frees it wakes nobody.
    std::optional<transport::StreamState::RoomWatch> watch;
    if (for_room || !room()) {
      watch.emplace(stream);
      if (for_room && room()) co_return;
    }
    // The signal alone does not tell every rise: the one permit a rise leaves goes to whichever
    // sender of the stream waits first (the calls to one server share it), and a grant below a
    // threshold another sender asked for raises none. So the wait looks at the stream again
    // after a while (kCreditLook), as the caller then tries again; a look that found nothing
    // new asks the peer for its grant, which may have been lost.
    const std::uint32_t before = stream->tx_credit_remaining();
    auto raised = stream->credit_raised().notified();
    const bool woken = (co_await rt::timeout(std::min(at_most, kCreditLook), std::move(raised))).has_value();
    if (!woken && at_most > kCreditLook && stream->tx_credit_remaining() <= before) {
      if (auto route = sends::peer_route(peers_, peer)) sends::probe_for_credit(uses_->delivery_tables().socket, *route, *stream);
    }
  }

  // Several may wait on one stream (the CANCELs of a shutdown's calls to one service), and a
  // drain wakes one waiter: each that finds the stream drained wakes the next.
  rt::awaitable<void> wait_acknowledged(std::uint64_t peer, std::uint64_t stream_id,
                                        std::chrono::milliseconds at_most) override {
    auto stream = stream_to(peer, stream_id);
    if (!stream) co_return;
    const auto until = rt::deadline_after(at_most);
    // Watching before each check: a drain after it leaves the permit the wait takes.
    const transport::StreamState::DrainWatch watch(stream);
    bool woken = false;
    for (;;) {
      if (!stream->with_reliability([](transport::ReliabilityMode& m) { return m.has_pending(); })) {
        if (woken) stream->drained().notify_one();
        break;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      auto drained = rt::timeout(until - now, stream->drained().notified());
      woken = (co_await std::move(drained)).has_value();
    }
  }

  // The call frames that go on a channel (the answer to a caller whose node this one does not
  // know, as a node that admits unconfigured channels has for every caller) go to each of the
  // channel's recipients (those a publish would send to, after its checks) as a frame to the
  // caller's node goes: reliable, held for resend, and waiting while the stream has no room for
  // one more unacknowledged packet (publish_to_peer_with_credit), in turn with the other sends
  // of that stream. Fired and forgotten, a lost answer left its call waiting until its
  // deadline; sent through the fan-out, which refuses a recipient short of room at once, an
  // answer given while the window was full (after a loss, or past the congestion window's 32
  // packets) was dropped with the same result.
  static std::expected<void, bus::AdapterError> none_reached(std::size_t attempted, std::uint64_t first,
                                                             const bus::AdapterError& error) {
    return std::unexpected(bus::AdapterError::connection("all " + std::to_string(attempted) + " peers failed (first: " +
                                                         sends::hex_id(first) + ": " + bus::message(error) + ")"));
  }

  static rt::awaitable<std::expected<void, bus::AdapterError>> send_to_each(std::shared_ptr<MeshRpcNode> self,
                                                                            std::uint64_t channel_hash,
                                                                            std::vector<std::uint64_t> peers,
                                                                            transport::SharedBytes frame,
                                                                            rpc::SendCutRef cut = {}) {
    const std::uint64_t stream_id = channels::publish_stream_id(channel_hash);
    std::size_t sent = 0;
    std::optional<std::pair<std::uint64_t, bus::AdapterError>> first_failure;
    for (const std::uint64_t peer : peers) {
      auto op = rpc::publish_to_peer_with_credit(*self, peer, channel_hash, stream_id, frame, rpc::kCreditStallLimit, cut);
      auto outcome = co_await std::move(op);
      if (outcome && *outcome == rpc::PeerSend::Sent) {
        ++sent;
      } else if (!first_failure) {
        first_failure.emplace(peer, !outcome                                 ? outcome.error()
                                    : *outcome == rpc::PeerSend::NoSession ? bus::AdapterError::connection(
                                                                                 "publish: no session for subscriber " +
                                                                                 sends::hex_id(peer))
                                                                           : rpc::backpressure_error(stream_id));
      }
    }
    // As a best-effort publish: a failure only when no recipient took the frame.
    if (sent == 0 && first_failure) co_return none_reached(peers.size(), first_failure->first, first_failure->second);
    co_return std::expected<void, bus::AdapterError>{};
  }

  // A `cut` ends the frame's pieces toward each recipient that takes a message cut short; to
  // any other, one begun goes whole (try_publish_to_peer).
  rt::awaitable<std::expected<void, bus::AdapterError>> publish(const channel::ChannelId& channel, Bytes frame,
                                                                rpc::SendCutRef cut) override {
    auto recipients = uses_->publish_recipients(channel);
    if (!recipients) co_return std::unexpected(to_adapter_error(recipients.error()));
    auto op = send_to_each(self(), channel.hash(), std::move(*recipients), transport::SharedBytes::adopt(std::move(frame)),
                           std::move(cut));
    co_return co_await std::move(op);
  }

  // Frames that share one packet to each recipient where they fit in one: a run of answers
  // to one caller takes one packet of its stream's window, as a run to the caller's node does.
  // A lone frame in pieces carries `cut` to each recipient, here and in the task.
  bool publish_frames_now(const channel::ChannelId& channel, std::span<const ByteView> frames,
                          const rpc::SendCutRef& cut) override {
    if (!rt::Runtime::current() || frames.empty()) return false;
    auto recipients = uses_->publish_recipients(channel);
    if (!recipients) return true;  // refused as the waiting publish would be
    const std::uint64_t stream_id = channels::publish_stream_id(channel.hash());
    std::vector<std::uint64_t> waiting;
    bool reached = false;
    for (const std::uint64_t peer : *recipients) {
      auto sent = frames.size() == 1
                      ? rpc::publish_to_peer_now(*this, peer, channel.hash(), stream_id, frames.front(), cut)
                      : rpc::publish_frames_to_peer_now(*this, peer, channel.hash(), stream_id, frames);
      if (!sent || (*sent && **sent == rpc::PeerSend::Backpressured)) {
        waiting.push_back(peer);
      } else if (*sent && **sent == rpc::PeerSend::Sent) {
        reached = true;
      }
    }
    if (waiting.empty()) return true;
    // Nothing sent: the waiting publish makes it all, in turn with the stream's other sends.
    if (!reached) return false;
    // The recipients that had no room take the frames from a task, one after another.
    std::vector<transport::SharedBytes> copies;
    copies.reserve(frames.size());
    for (const ByteView f : frames) copies.push_back(transport::SharedBytes::copy_of(f));
    uses_->rpc.tasks().spawn([](std::shared_ptr<MeshRpcNode> self, std::uint64_t hash, std::vector<std::uint64_t> peers,
                                std::vector<transport::SharedBytes> frames, rpc::SendCutRef cut) -> rt::awaitable<void> {
      for (auto& frame : frames) {
        auto op = send_to_each(self, hash, peers, std::move(frame), cut);
        (void)co_await std::move(op);
      }
    }(self(), channel.hash(), std::move(waiting), std::move(copies), cut));
    return true;
  }

 private:
  std::shared_ptr<MeshRpcNode> self() { return shared_from_this(); }

  // Whether a message to `peer` may be cut short part-way: the peer said that it drops the
  // first pieces of a message no longer wanted. To any other, one begun goes whole, as its
  // stream would otherwise hold what follows until its bound (and drop other messages then).
  static bool takes_cut_messages(const channels::DeliveryTables& tables, std::uint64_t peer) {
    return tables.capability_fold &&
           fold::capability_bridge::has_local_capability(*tables.capability_fold, peer, transport::kCutMessagesTag);
  }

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
