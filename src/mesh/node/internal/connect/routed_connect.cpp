#include "mesh/node/internal/connect/routed_connect.h"
#include "transport/pieces.h"
#include "transport/stream_control.h"

#include <cstdio>

#include "core/clock.h"
#include "core/endian.h"
#include "core/rt/time.h"
#include "mesh/node/internal/intake/classify.h"
#include "mesh/node/internal/intake/handshake_responder.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/connect/connect_uses.h"
#include "mesh/node/internal/connect/first_resend.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "transport/builder.h"
#include "transport/io_error.h"

namespace vyx::mesh::node::connect {

namespace {

using transport::CryptoError;
using transport::SessionKeys;
using Outcome = std::expected<SessionKeys, CryptoError>;

// Removes this attempt's pending entry when the attempt ends without its completion, however
// it ends; an entry that a newer attempt registered under the same key stays.
struct PendingGuard {
  std::shared_ptr<PendingRoutedHandshakes> table;
  std::uint64_t key = 0;
  const transport::NoiseHandshake* mine = nullptr;
  ~PendingGuard() {
    if (!table) return;
    table->write(key, [&](auto& m) {
      auto it = m.find(key);
      if (it != m.end() && it->second.noise.get() == mine) m.erase(it);
    });
  }
};

// The peer already has a live session with this node, reached at `relay` and authenticated
// under `peer_static_key`. A fresh handshake would gain nothing: the peer keeps a session that
// carries traffic and answers no handshake that would replace it, so the attempt could only
// time out.
bool reached_live_at(const ConnectUses& u, const transport::SocketAddress& relay, const Key32& peer_static_key,
                     std::uint64_t peer) {
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(u.config.session_timeout);
  return u.peers.peers()->read(peer, [&](const intake::PeerInfo* p) {
    if (!p || !p->session || !p->proved || p->superseded || p->address != relay || p->static_key != peer_static_key) {
      return false;
    }
    return p->session->idle_ns() <= static_cast<std::uint64_t>(timeout.count());
  });
}

// The peer's live session with this node when this node answered the peer's handshake (its
// remote static key is unknown here, all zero): the peer holds that session under this node's
// key and answers no handshake of this node's that would replace it while it lives. Such a
// session carries no proof of who made it until the peer's signed announcement arrives over it;
// with `proved_only` only a proved one counts (one that appeared while this node's own connect
// ran is the crossing connect's, and the caller takes it without proof, as an answered crossing
// first message is taken). A session whose process is known to be another than the one
// `peer_static_key` names (its announcement named another key, or a later process announced
// itself) is not the peer's any more: the new process answers a handshake.
std::shared_ptr<transport::VyxSession> answered_live(const ConnectUses& u, std::uint64_t peer, bool proved_only,
                                                     const Key32& peer_static_key) {
  const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(u.config.session_timeout);
  return u.peers.peers()->read(peer, [&](const intake::PeerInfo* p) -> std::shared_ptr<transport::VyxSession> {
    if (!p || !p->session || p->static_key != Key32{}) return nullptr;
    if (p->superseded || (p->announced_key && *p->announced_key != peer_static_key)) return nullptr;
    if (proved_only && !p->proved) return nullptr;
    if (p->session->idle_ns() > static_cast<std::uint64_t>(timeout.count())) return nullptr;
    return p->session;
  });
}

// Whether this node answered the peer's own routed handshake within the last handshake
// time-out and holds the session it made: the peer's connect ran at the same time as this
// node's, and the peer holds that session and answers no handshake of this node's that would
// replace it while it lives.
bool answered_just_now(const ConnectUses& u, std::uint64_t peer, const Key32& peer_static_key) {
  const auto window = std::chrono::duration_cast<std::chrono::nanoseconds>(u.config.handshake_timeout);
  return u.peers.peers()->read(peer, [&](const intake::PeerInfo* p) {
    if (!p || !p->session || p->static_key != Key32{} || p->answered_ns == 0) return false;
    if (p->superseded || (p->announced_key && *p->announced_key != peer_static_key)) return false;
    const std::uint64_t now = core::mono_ns();
    return (now > p->answered_ns ? now - p->answered_ns : 0) <= static_cast<std::uint64_t>(window.count());
  });
}

NodeError crossed_error() {
  return NodeError::connection("handshake crossed by the peer's, whose answer made the session");
}

rt::awaitable<std::expected<SessionKeys, NodeError>> attempt_via(const ConnectUses& u, transport::SocketAddress relay,
                                                                        Key32 peer_static_key, std::uint64_t peer,
                                                                        bool* crossed,
                                                                        std::shared_ptr<transport::VyxSession> before);

}  // namespace

std::string hex_node_id(std::uint64_t id) {
  char buf[19];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(id));
  return buf;
}

rt::awaitable<std::expected<SessionKeys, NodeError>> try_connect_via_once(const ConnectUses& u,
                                                                                  transport::SocketAddress relay,
                                                                                  Key32 peer_static_key,
                                                                                  std::uint64_t peer, bool* crossed) {
  return attempt_via(u, relay, peer_static_key, peer, crossed, u.peers.session_of(peer));
}

namespace {

// One attempt; `before` is the peer's session when the connect began.
rt::awaitable<std::expected<SessionKeys, NodeError>> attempt_via(const ConnectUses& u, transport::SocketAddress relay,
                                                                        Key32 peer_static_key, std::uint64_t peer,
                                                                        bool* crossed,
                                                                        std::shared_ptr<transport::VyxSession> before) {
  const std::uint64_t own = u.node_id;
  // The routing header and the prologue name the initiator by its low 32 bits only; the full id
  // travels in the authenticated payload.
  const auto prologue = handshake_prologue(own, peer);
  auto started = transport::NoiseHandshake::initiator_with_prologue(ByteView(u.config.psk), ByteView(peer_static_key),
                                                                    ByteView(prologue));
  if (!started) co_return std::unexpected(NodeError::refused("handshake init failed: " + transport::message(started.error())));
  auto noise = std::make_shared<transport::NoiseHandshake>(std::move(*started));
  const auto& ephemerals = u.connect.ephemerals();
  noise->use_ephemeral(ephemerals->take());
  // The initiator's id, then the pieces mark and the reach mark, which an older responder reads
  // past. The routed answer carries no mark: a responder of this build tells this side its reach,
  // but is told none.
  const auto marks = transport::pieces_and_reach_marks();
  std::array<std::uint8_t, 8 + transport::kPiecesMark.size() + transport::kReachMark.size()> own_id{};
  core::store_le(own_id.data(), own);
  std::copy(marks.begin(), marks.end(), own_id.begin() + 8);
  const bool mark = u.config.large_event_pieces;
  auto msg1 = noise->write_message(ByteView(own_id.data(), mark ? own_id.size() : 8));
  if (!msg1) co_return std::unexpected(NodeError::connection("write_message failed: " + transport::message(msg1.error())));

  auto [sender, receiver] = rt::oneshot<Outcome>();
  const std::uint64_t key = intake::low32(peer);
  const auto& pending = u.connect.pending_routed_handshakes();
  const bool registered = pending->write(key, [&](auto& m) {
    if (m.contains(key)) return false;
    m.emplace(key, PendingHandshake{noise, std::move(sender)});
    return true;
  });
  if (!registered) {
    co_return std::unexpected(
        NodeError::connection("connect_via: handshake already in flight for peer " + hex_node_id(peer)));
  }
  PendingGuard guard{pending, key, noise.get()};
  // The peer's own first message reached this node before this attempt registered, and this
  // node answered it: that made the session, and the peer, which holds it, would drop or
  // refuse this attempt's first message. From here on a crossing first message finds the
  // entry.
  if (const auto answered = answered_live(u, peer, false, peer_static_key); answered && answered != before) {
    if (crossed != nullptr) *crossed = true;
    co_return std::unexpected(crossed_error());
  }

  const Key32 zero{};
  transport::PacketBuilder builder{std::span<const std::uint8_t, 32>(zero)};
  const transport::SharedBytes packet = builder.build_handshake(ByteView(*msg1));
  const Bytes frame = intake::routed_handshake_frame(own, peer, packet.view());
  auto sent = co_await u.transport.socket().send_to(ByteView(frame), relay);
  if (!sent) co_return std::unexpected(NodeError::connection("send failed: " + transport::message(sent.error())));
  // The next handshake's key pair is drawn while this one waits for its answer.
  ephemerals->refill();
  // The same first message goes again while no answer came, as a direct connect's does: it or
  // its answer may have been lost, and a peer that held its live session to an earlier process
  // of this node's identity refuses it until this process's announcement reaches it (through
  // the relay's flood, often just after the handshake); the copy that comes after is answered.
  // A responder answers a copy of a first message it took once at most once.
  auto outcome = co_await recv_resending(receiver, u.config.handshake_timeout,
                                         [&] { (void)u.transport.socket().try_send_to(ByteView(frame), relay); });
  if (!outcome) {
    // The peer's own handshake may have made a session while this one waited: it reached this
    // node just before this attempt registered, this node answered it, and the peer (whose
    // handshake wins the crossing) dropped this one.
    // So may a session this node answered before the connect began, once the peer's
    // announcement proved it: the peer, holding it, let this attempt go unanswered.
    const auto now = u.peers.session_of(peer);
    const auto answered = answered_live(u, peer, false, peer_static_key);
    if ((now && now != before) || (answered && answered != before) || answered_live(u, peer, true, peer_static_key)) {
      if (crossed != nullptr) *crossed = true;
      co_return std::unexpected(crossed_error());
    }
    co_return std::unexpected(NodeError::timeout("handshake timeout"));
  }
  if (!outcome->has_value()) co_return std::unexpected(NodeError::connection("handshake channel dropped"));
  Outcome& result = **outcome;
  if (!result && result.error() == crossed_handshake()) {
    if (crossed != nullptr) *crossed = true;
    co_return std::unexpected(crossed_error());
  }
  if (!result) co_return std::unexpected(NodeError::refused("handshake failed: " + transport::message(result.error())));
  co_return std::move(*result);
}

}  // namespace

rt::awaitable<std::expected<std::uint64_t, NodeError>> connect_via(const ConnectUses& u, transport::SocketAddress relay,
                                                                         Key32 peer_static_key, std::uint64_t peer,
                                                                         bool direct, std::uint64_t attempts) {
  if (reached_live_at(u, relay, peer_static_key, peer)) co_return peer;
  // The peer connected to this node and its announcement proved the session: it answers no
  // handshake of ours.
  if (answered_live(u, peer, true, peer_static_key)) co_return peer;
  // The peer's connect crossed this one but reached this node just before it began: answering
  // it made the session both ends hold, taken without proof as an answered crossing first
  // message is taken. A handshake of ours could only time out.
  if (answered_just_now(u, peer, peer_static_key)) co_return peer;
  const auto before = u.peers.session_of(peer);
  // The static key of the peer's process the session held now is with: proved by the handshake
  // when this node made it, named by the peer's announcement on it when this node answered it
  // (zero when neither is known).
  const Key32 before_key = u.peers.peers()->read(peer, [](const intake::PeerInfo* p) {
    return p && p->session ? p->process_key().value_or(Key32{}) : Key32{};
  });
  bool crossed = false;
  auto keys = co_await with_handshake_retries(
      attempts != 0 ? attempts : u.config.handshake_max_attempts,
      [&] { return attempt_via(u, relay, peer_static_key, peer, &crossed, before); },
      [&] { return crossed; });
  // The peer's handshake won the crossing: answering it installed the session already.
  if (crossed) co_return peer;
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  const auto installed = u.intake.installer()->install_peer_transition(
      peer, intake::PathSpec{direct ? intake::PeerPath::kDirect : intake::PeerPath::kRelayed, relay}, *keys,
      std::nullopt, intake::Claim::kProved);
  // A node draws its static key when it is built: a peer that proves another key than the one
  // its replaced session was made with is a new process under the same identity. What the old
  // one held for this node went with it, as when a restarted peer answers a direct connect.
  if (installed.installed && before && before_key != Key32{} && before_key != keys->remote_static) {
    liveness::handle_peer_new_incarnation(liveness::failure_handles(u.liveness_uses), peer);
  }
  if (installed.installed) {
    // A live detector record of this session, as a direct connect makes: a peer that goes
    // before its first heartbeat is declared failed all the same.
    u.liveness.failure_detector()->heartbeat_for_incarnation(peer, relay, installed.session_id);
    // The peer learns this node's announcement from this node itself, which binds the node's
    // identity to the session there: without it the peer refuses the node's reply-channel
    // subscriptions until a corrective re-announcement, flooded to the whole mesh, arrives.
    // A peer that had a session with this node staged this one, and only a newer announcement
    // than it holds proves it: until then the peer drops all but announcements on it and keeps
    // sending on the session replaced here. So does a peer that had one with an earlier process
    // of this identity, which this node cannot tell: the announcement it sends is a newly
    // versioned one, since the one it holds may have reached the peer by the flood already.
    co_await u.push_announcement(peer, true);
  }
  co_return peer;
}

}  // namespace vyx::mesh::node::connect
