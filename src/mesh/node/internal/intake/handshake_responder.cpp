#include "mesh/node/internal/intake/handshake_responder.h"
#include "transport/pieces.h"
#include "transport/stream_control.h"

#include <optional>

#include "core/endian.h"
#include "core/rt/runtime.h"
#include "mesh/node/internal/intake/classify.h"
#include "transport/builder.h"

namespace vyx::mesh::node::intake {

using transport::SocketAddress;

namespace {

const std::array<std::uint8_t, 32> kZeroKey{};

// Undoes the routed commit unless disarmed: the reply never left.
class PeerRegistrationGuard {
 public:
  PeerRegistrationGuard(std::shared_ptr<PeerInstaller> installer, std::uint64_t node_id, RoutedCommit commit,
                        SocketAddress relay)
      : installer_(std::move(installer)), node_id_(node_id), commit_(commit), relay_(relay) {}
  PeerRegistrationGuard(PeerRegistrationGuard&& o) noexcept
      : installer_(std::move(o.installer_)), node_id_(o.node_id_), commit_(o.commit_), relay_(o.relay_),
        armed_(std::exchange(o.armed_, false)) {}
  PeerRegistrationGuard(const PeerRegistrationGuard&) = delete;
  PeerRegistrationGuard& operator=(const PeerRegistrationGuard&) = delete;
  PeerRegistrationGuard& operator=(PeerRegistrationGuard&&) = delete;
  ~PeerRegistrationGuard() {
    if (armed_ && installer_) installer_->rollback_routed(node_id_, commit_.session_id, commit_.route_version, relay_);
  }
  void disarm() noexcept { armed_ = false; }

 private:
  std::shared_ptr<PeerInstaller> installer_;
  std::uint64_t node_id_;
  RoutedCommit commit_;
  SocketAddress relay_;
  bool armed_ = true;
};

rt::awaitable<void> send_reply(transport::VyxSocket socket, Bytes frame, SocketAddress to,
                               PeerRegistrationGuard guard) {
  auto sent = co_await socket.send_to(frame, to);
  if (sent) guard.disarm();
}

// The second message of the handshake: the responder's ephemeral key and the tag of an empty
// payload. A first message also carries the initiator's 8-byte id, so it is longer.
constexpr std::size_t kAnswerSize = 32 + 16;
// The shortest first message: the ephemeral key, the 8-byte id and its tag.
constexpr std::size_t kFirstMinSize = 32 + 8 + 16;

// Keeps the answered session among those not yet heard from, and undoes the oldest of those
// that the list pushes out.
void hold_unheard(const DispatchCtx& ctx, std::uint64_t initiator, const RoutedCommit& commit,
                  const SocketAddress& relay) {
  if (!ctx.handshake_guard) return;
  auto session_of = [&](const AnsweredRouted& a) -> std::shared_ptr<transport::VyxSession> {
    auto pick = [&](const PeerInfo* p) -> std::shared_ptr<transport::VyxSession> {
      return p && p->session && p->session->session_id() == a.session_id ? p->session : nullptr;
    };
    if (auto s = ctx.peers.peers()->read(a.node_id, pick)) return s;
    return ctx.peers.staged()->read(a.node_id, pick);
  };
  auto heard = [&](const AnsweredRouted& a) {
    const auto s = session_of(a);
    // A session no longer held has nothing to undo.
    return !s || s->heard_at().time_since_epoch().count() != 0;
  };
  const auto out = ctx.handshake_guard->answered(
      AnsweredRouted{initiator, commit.session_id, commit.route_version, relay, commit.staged}, heard);
  for (const auto& a : out) {
    ctx.installer->rollback_routed(a.node_id, a.session_id, a.route_version, a.relay);
    if (!a.staged && ctx.failure_detector) (void)ctx.failure_detector->remove_node(a.node_id, a.session_id);
  }
}

std::optional<connect::PendingHandshake> take_pending(const DispatchCtx& ctx, std::uint32_t src_id) {
  if (!ctx.pending_routed_handshakes) return std::nullopt;
  return ctx.pending_routed_handshakes->write(src_id, [&](connect::PendingRoutedHandshakes::Map& m)
                                                          -> std::optional<connect::PendingHandshake> {
    auto it = m.find(src_id);
    if (it == m.end()) return std::nullopt;
    auto p = std::move(it->second);
    m.erase(it);
    return p;
  });
}

RoutedHandshakeOutcome deliver_answer(const DispatchCtx& ctx, transport::ParsedPacket& packet, std::uint32_t src_id) {
  auto pending = take_pending(ctx, src_id);
  if (!pending) return RoutedHandshakeOutcome::kDropped;
  std::expected<transport::SessionKeys, transport::CryptoError> outcome =
      std::unexpected(transport::CryptoError::handshake("no handshake state"));
  if (!pending->noise) {
    (void)pending->outcome.send(std::move(outcome));
    return RoutedHandshakeOutcome::kAnswerDelivered;
  }
  if (auto read = pending->noise->read_message(packet.payload.view()); !read) {
    outcome = std::unexpected(read.error());
  } else {
    outcome = std::move(*pending->noise).into_session_keys();
  }
  (void)pending->outcome.send(std::move(outcome));
  return RoutedHandshakeOutcome::kAnswerDelivered;
}

// The hop an answer to `initiator` goes by: the way this node routes to it. The hop the first
// message came from need not lead back: routes differ by direction, and that hop's own route
// to the initiator may run through this node, which would send every packet of the session
// round between the two until its hop limit ran out. A first message that no relay passed on
// came from the initiator itself (a punch's or an upgrade's handshake, sent to this node's
// public address): the session goes straight back there. Routed by the table it went through
// whichever relay the table named, which the session then needed both for its answers and for
// its life, and kept loading with what the punch was for.
SocketAddress answer_hop(const DispatchCtx& ctx, std::uint64_t initiator, const SocketAddress& from, bool from_initiator) {
  return from_initiator || !ctx.routing_table ? from : ctx.routing_table->lookup(initiator).value_or(from);
}

bool holds_session(const DispatchCtx& ctx, std::uint64_t node_id, std::uint64_t session_id) {
  auto is = [&](const PeerInfo* p) { return p && p->session && p->session->session_id() == session_id; };
  return ctx.peers.peers()->read(node_id, is) || ctx.peers.staged()->read(node_id, is);
}

// A copy of a first message this node answered: its answer is lost, or the hop it took led
// nowhere (a relay that left, which the routes learn of later). It gets the same answer again,
// by the way this node routes to the initiator now, and the session, while the initiator is
// unheard on it, goes that way too. Refused (nothing sent) once the session is not held any
// more: its keys would make a session with nothing at this end.
RoutedHandshakeOutcome answer_again(const DispatchCtx& ctx, const KeptAnswer& kept, const SocketAddress& from,
                                    bool from_initiator) {
  if (!ctx.installer || !holds_session(ctx, kept.node_id, kept.session_id)) return RoutedHandshakeOutcome::kRefused;
  const SocketAddress next_hop = answer_hop(ctx, kept.node_id, from, from_initiator);
  (void)ctx.installer->move_unheard_routed(kept.node_id, kept.session_id, next_hop);
  (void)ctx.socket.try_send_to(ByteView(kept.frame), next_hop);  // a lost one is asked for again
  return RoutedHandshakeOutcome::kAnswered;
}

}  // namespace

Bytes routed_handshake_frame(std::uint64_t sender, std::uint64_t destination, ByteView handshake_packet) {
  Bytes frame(kRoutingHeaderSize + handshake_packet.size());
  RoutingHeader h;
  h.src_id = low32(sender);
  h.dest = destination;
  h.encode(frame.data());
  std::copy(handshake_packet.begin(), handshake_packet.end(), frame.begin() + kRoutingHeaderSize);
  return frame;
}

RoutedHandshakeOutcome handle_routed_handshake(const DispatchCtx& ctx, transport::ParsedPacket&& packet,
                                               std::uint32_t src_id, const SocketAddress& from, bool from_initiator) {
  if (!packet.header.is_handshake()) return RoutedHandshakeOutcome::kDropped;
  if (ctx.handshake_guard) {
    if (auto kept = ctx.handshake_guard->kept_answer(src_id, packet.payload.view(), from)) {
      return answer_again(ctx, *kept, from, from_initiator);
    }
  }
  // The waiting connect that the peer's first message crossed, when this node yields to it.
  std::optional<connect::PendingHandshake> yielded;
  if (ctx.pending_routed_handshakes && ctx.pending_routed_handshakes->contains(src_id)) {
    // An answer carries no payload; a first message carries the initiator's id. When both ends
    // start towards each other at once each sees the other's first message while it waits:
    // the handshake of the end with the lower id is the one answered, so exactly one completes.
    if (packet.payload.size() <= kAnswerSize) return deliver_answer(ctx, packet, src_id);
    if (low32(ctx.local_node_id) < src_id) return RoutedHandshakeOutcome::kDropped;
    yielded = take_pending(ctx, src_id);
  }
  // The next answer's ephemeral key is drawn once this one has gone out (after the yielded
  // connect below has been told), while the node waits for its next datagram.
  struct Restock {
    transport::EphemeralStock* stock;
    ~Restock() {
      if (stock) stock->refill();
    }
  } restock{ctx.ephemerals.get()};
  // A yielded connect learns the outcome when this function returns: crossed when the answer
  // made the session, a failure (it retries) otherwise.
  bool made = false;
  struct Tell {
    std::optional<connect::PendingHandshake>& pending;
    const bool& made;
    ~Tell() {
      if (!pending) return;
      (void)pending->outcome.send(made ? std::unexpected(connect::crossed_handshake())
                                       : std::unexpected(transport::CryptoError::handshake(
                                             "crossed by the peer's own handshake, which was not answered")));
    }
  } tell{yielded, made};
  if (!ctx.static_keypair || !ctx.installer) return RoutedHandshakeOutcome::kDropped;
  const ByteView first = packet.payload.view();
  if (first.size() < kFirstMinSize) return RoutedHandshakeOutcome::kDropped;
  // The reading below is what a stranger's first message costs: it is rate limited.
  if (ctx.handshake_guard && !ctx.handshake_guard->admit(from)) return RoutedHandshakeOutcome::kDropped;
  const auto prologue = connect::handshake_prologue(src_id, ctx.local_node_id);
  auto hs = transport::NoiseHandshake::responder_with_keypair(ctx.psk, *ctx.static_keypair, prologue);
  if (!hs) return RoutedHandshakeOutcome::kDropped;
  Key32 ephemeral{};
  std::copy_n(first.begin(), 32, ephemeral.begin());
  auto claimed = hs->read_message(first);
  if (!claimed || claimed->size() < 8) return RoutedHandshakeOutcome::kDropped;
  const std::uint64_t initiator = core::load_le<std::uint64_t>(claimed->data());
  if (low32(initiator) != src_id) return RoutedHandshakeOutcome::kDropped;
  // The stock's key goes only to a first message that has been read and checked.
  if (ctx.ephemerals) hs->use_ephemeral(ctx.ephemerals->take());
  // The initiator's mark tells this end that it takes pieces. The answer stays empty: a routed
  // answer is told from a crossing first message by its size alone (and an initiator that shows
  // the reach mark but reads no more than that waits for such an answer). An initiator that
  // takes the grant telling the reach learns that this end takes it too from a notice sent on
  // the session (handle_stream_grant).
  const bool mark = ctx.config && ctx.config->large_event_pieces && transport::shows_pieces_mark(*claimed, 8);
  const bool reach = mark && transport::shows_reach_mark(*claimed, 8);
  auto second = hs->write_message({});
  if (!second) return RoutedHandshakeOutcome::kDropped;
  auto keys = std::move(*hs).into_session_keys();
  if (!keys) return RoutedHandshakeOutcome::kDropped;
  keys->peer_takes_pieces = mark;
  keys->peer_takes_reach = reach;
  keys->own_marks_unshown = true;

  transport::PacketBuilder builder(kZeroKey);
  const auto reply = builder.build_handshake(*second);
  Bytes frame = routed_handshake_frame(ctx.local_node_id, initiator, reply.view());
  // The answer, and the session after it, go the way this node routes to the initiator.
  const SocketAddress next_hop = answer_hop(ctx, initiator, from, from_initiator);

  const auto commit = ctx.installer->commit_routed(initiator, keys->remote_static, ephemeral, next_hop,
                                                   RoutedOrigin{from, ctx.announced && ctx.announced()}, *keys);
  if (!commit) return RoutedHandshakeOutcome::kRefused;
  PeerRegistrationGuard guard(ctx.installer, initiator, *commit, next_hop);
  if (ctx.handshake_guard) ctx.handshake_guard->keep_answer(src_id, first, from, KeptAnswer{initiator, commit->session_id, frame});
  // Without a group to answer from (or once the node stops) the guard rolls the commit back.
  if (!ctx.tasks || ctx.tasks->stop_requested()) return RoutedHandshakeOutcome::kDropped;
  // The answer leaves from here; only a socket that cannot take it now hands it to a task that
  // waits for room. Any other failure to send rolls the commit back, as a failed wait does.
  if (auto sent = ctx.socket.try_send_to(frame, next_hop); sent) {
    guard.disarm();
  } else if (sent.error().would_block()) {
    ctx.tasks->spawn(send_reply(ctx.socket, std::move(frame), next_hop, std::move(guard)));
  } else {
    return RoutedHandshakeOutcome::kDropped;
  }
  made = true;
  hold_unheard(ctx, initiator, *commit, next_hop);
  // A session installed here gets a live detector record, as an answered direct connect does;
  // a staged one gets none before its proof.
  if (!commit->staged && ctx.failure_detector) {
    ctx.failure_detector->heartbeat_for_incarnation(initiator, next_hop, commit->session_id);
  }
  // This node's own connect to the initiator may have registered after the check above and
  // before the commit, and so missed the session when it registered: its first message, if
  // sent, is never answered, since the lower id's handshake (the one answered here) wins at
  // the peer. It learns now that this answer made the session, not at its time-out. With the
  // lower id this node's own handshake can still win, and its connect keeps waiting.
  if (!yielded && low32(ctx.local_node_id) > src_id) yielded = take_pending(ctx, src_id);
  return RoutedHandshakeOutcome::kAnswered;
}

}  // namespace vyx::mesh::node::intake
