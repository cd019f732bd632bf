#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/connect/first_resend.h"
#include "transport/pieces.h"
#include "transport/stream_control.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/endian.h"
#include "mesh/node/internal/connect/connect_uses.h"
#include "mesh/node/internal/connect/routed_connect.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/transport/transport_state.h"

// ---- direct connect and accept ----

namespace vyx::mesh::node::connect {

std::array<std::uint8_t, 32> handshake_prologue(std::uint64_t initiator, std::uint64_t responder) noexcept {
  std::array<std::uint8_t, 32> p{};
  std::copy(transport::MESH_PROLOGUE_PREFIX.begin(), transport::MESH_PROLOGUE_PREFIX.end(), p.begin());
  core::store_le<std::uint64_t>(p.data() + 16, initiator & 0xffff'ffffu);
  core::store_le<std::uint64_t>(p.data() + 24, responder & 0xffff'ffffu);
  return p;
}

namespace {

using transport::ParsedPacket;
using transport::SharedBytes;
using transport::SocketAddress;
using Clock = std::chrono::steady_clock;

const std::array<std::uint8_t, 32> kZeroKey{};

SharedBytes handshake_packet(ByteView message) {
  transport::PacketBuilder builder(kZeroKey);  // handshake packets are not sealed
  return builder.build_handshake(message);
}

NodeError noise_error(bool fatal, std::string_view what, const transport::CryptoError& e) {
  std::string m = std::string(what) + transport::message(e);
  return fatal ? NodeError::refused(std::move(m)) : NodeError::connection(std::move(m));
}

// Reads the socket until `deadline` for the first handshake packet `wanted` takes; any other
// handshake packet goes to `stray` (another handshake of the node may wait for it), and
// everything else is discarded. A read cancelled once its datagram came (the wait it runs
// beside ended first) hands a packet it wanted to `stray` too, which leaves it with its
// handshake: returned, it would be dropped with the losing side of that wait, and an answer
// dropped so never comes again.
template <class Wanted, class Stray>
rt::awaitable<std::expected<ParsedPacket, NodeError>> read_handshake(const transport::VyxSocket& socket,
                                                                       Clock::time_point deadline, Wanted wanted,
                                                                       Stray stray) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) co_return std::unexpected(NodeError::timeout("handshake timeout"));
    auto got = co_await rt::timeout(deadline - now, socket.recv_from());
    if (!got || (!*got && Clock::now() >= deadline)) {
      co_return std::unexpected(NodeError::timeout("handshake timeout"));
    }
    if (!*got) co_return std::unexpected(NodeError::connection("recv failed: " + transport::message(got->error())));
    transport::Datagram d = std::move(**got);
    auto packet = ParsedPacket::parse(std::move(d.bytes), d.source);
    if (!packet || !packet->header.is_handshake()) continue;
    if (!wanted(*packet)) {
      stray(*packet);
      continue;
    }
    const auto cancel = co_await boost::asio::this_coro::cancellation_state;
    if (cancel.cancelled() != boost::asio::cancellation_type::none) {
      stray(*packet);
      co_return std::unexpected(NodeError::connection("handshake read cancelled"));
    }
    co_return std::move(*packet);
  }
}

// Sends the answer kept for a first message that came again; true when it was one.
bool answered_again(const transport::VyxSocket& socket, const AnsweredHandshakes& answered,
                    const transport::ParsedPacket& packet) {
  auto answer = answer_again(answered, packet.source, packet.payload.view());
  if (!answer) return false;
  (void)socket.try_send_to(answer->view(), packet.source);  // a lost answer is asked for again
  return true;
}

// Removes the address's waiter only while it is this attempt's own; false when it was not
// there (the receive thread took it for an answer, or a later registration replaced it).
bool forget_waiter(HandshakeReplies& waiters, const SocketAddress& address, std::uint64_t registration) {
  return waiters.write(address, [&](HandshakeReplies::Map& m) {
    auto it = m.find(address);
    if (it == m.end() || it->second.registration != registration) return false;
    m.erase(it);
    return true;
  });
}

}  // namespace

void remember_answer(AnsweredHandshakes& answered, const SocketAddress& from, SharedBytes first, SharedBytes answer) {
  answered.write(from, [&](AnsweredHandshakes::Map& m) {
    m.insert_or_assign(from, AnsweredFirst{std::move(first), std::move(answer), Clock::now()});
  });
}

std::optional<SharedBytes> answer_again(const AnsweredHandshakes& answered, const SocketAddress& from,
                                        ByteView first) {
  return answered.read(from, [&](const AnsweredFirst* a) -> std::optional<SharedBytes> {
    if (!a || Clock::now() - a->at > kAnswerKept) return std::nullopt;
    const ByteView kept = a->first.view();
    if (kept.size() != first.size() || !std::equal(kept.begin(), kept.end(), first.begin())) return std::nullopt;
    return a->answer;
  });
}

std::shared_ptr<AcceptMail> WaitingAccepts::enter(std::uint64_t peer) {
  auto mine = std::make_shared<AcceptMail>();
  std::lock_guard lock(mutex_);
  waiting_.insert_or_assign(peer, mine);
  return mine;
}

void WaitingAccepts::leave(std::uint64_t peer, const std::shared_ptr<AcceptMail>& mine) {
  std::lock_guard lock(mutex_);
  if (auto it = waiting_.find(peer); it != waiting_.end() && it->second == mine) waiting_.erase(it);
}

std::vector<std::uint64_t> WaitingAccepts::others(std::uint64_t peer) const {
  std::vector<std::uint64_t> out;
  std::lock_guard lock(mutex_);
  for (const auto& [id, mail] : waiting_) {
    if (id != peer) out.push_back(id);
  }
  return out;
}

bool WaitingAccepts::post(std::uint64_t peer, transport::ParsedPacket first) {
  std::shared_ptr<rt::Notify> wake;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(peer);
    if (it == waiting_.end()) return false;
    it->second->mail.push_back(std::move(first));
    wake = it->second->wake;
  }
  wake->notify_one();
  return true;
}

std::optional<transport::ParsedPacket> WaitingAccepts::take(const std::shared_ptr<AcceptMail>& mine) {
  std::lock_guard lock(mutex_);
  if (mine->mail.empty()) return std::nullopt;
  auto first = std::move(mine->mail.front());
  mine->mail.pop_front();
  return first;
}

std::shared_ptr<AcceptMail> WaitingAnswers::enter(const SocketAddress& from) {
  auto mine = std::make_shared<AcceptMail>();
  std::lock_guard lock(mutex_);
  waiting_.insert_or_assign(from, mine);
  return mine;
}

void WaitingAnswers::leave(const SocketAddress& from, const std::shared_ptr<AcceptMail>& mine) {
  std::lock_guard lock(mutex_);
  if (auto it = waiting_.find(from); it != waiting_.end() && it->second == mine) waiting_.erase(it);
}

bool WaitingAnswers::post(transport::ParsedPacket& answer) {
  std::shared_ptr<rt::Notify> wake;
  {
    std::lock_guard lock(mutex_);
    auto it = waiting_.find(answer.source);
    if (it == waiting_.end()) return false;
    it->second->mail.push_back(std::move(answer));
    wake = it->second->wake;
  }
  wake->notify_one();
  return true;
}

std::optional<transport::ParsedPacket> WaitingAnswers::take(const std::shared_ptr<AcceptMail>& mine) {
  std::lock_guard lock(mutex_);
  if (mine->mail.empty()) return std::nullopt;
  auto answer = std::move(mine->mail.front());
  mine->mail.pop_front();
  return answer;
}

namespace {

using transport::SessionKeys;

// Whether `first` is a first message of `initiator` to this node (its prologue binds both ids).
bool first_message_of(const ConnectUses& u, std::uint64_t initiator, const transport::ParsedPacket& first) {
  auto probe = transport::NoiseHandshake::responder_with_keypair(u.config.psk, u.static_keypair,
                                                                 connect::handshake_prologue(initiator, u.node_id));
  return probe && probe->read_message(first.payload.view()).has_value();
}

// An accept's registration among the waiting ones, for as long as its attempt runs.
struct WaitingHere {
  WaitingAccepts& waiting;
  std::uint64_t peer;
  std::shared_ptr<AcceptMail> mine;
  ~WaitingHere() { waiting.leave(peer, mine); }
};

// A connect's registration among those waiting for their answers, for as long as it reads.
struct AnswerHere {
  WaitingAnswers& waiting;
  SocketAddress from;
  std::shared_ptr<AcceptMail> mine;
  ~AnswerHere() { waiting.leave(from, mine); }
};

// Leaves a handshake packet that a reader of the socket took but is not for it with the
// handshake of this node waiting for it: a connect that dialled its source, else an accept
// that reads it as its peer's first message. False when none is.
// `reader`: the peer of the accept that took it (none: a connect).
static bool hand_on_stray(const ConnectUses& u, transport::ParsedPacket& p, std::uint64_t reader = 0) {
  if (u.connect.waiting_answers()->post(p)) return true;
  auto& accepts = *u.connect.waiting_accepts();
  for (const std::uint64_t other : accepts.others(reader)) {
    if (first_message_of(u, other, p)) return accepts.post(other, std::move(p));
  }
  return false;
}

// A session the receive thread installed when the answer came (see HandshakeWaiter), and the
// peer's session it replaced.
struct InstalledHere {
  std::shared_ptr<transport::VyxSession> before;
};

// A first message sent and its Noise state, until its answer is read. The receive thread reads
// the answer into `keys` when the node runs (this coroutine reads what it left only once the
// answer is sent it).
struct FirstMessage {
  transport::NoiseHandshake hs;
  SharedBytes packet;
  std::optional<std::expected<SessionKeys, NodeError>> keys;
  std::optional<InstalledHere> installed;
};

// One initiator attempt: message 1 out, the reply in (through the receive loop's waiter once
// the node runs, from the socket before), the keys out. With `installed` set, an answer that
// comes through the waiter has its session installed on the receive thread, and the record
// says so. An attempt that heard no answer leaves its first message in `unanswered`, and the
// next attempt sends that one again rather than a new one: a responder that answered it
// (the answer lost) answers only the same message again, from its accept or, once it runs,
// from its receive loop, and a responder past its accepts answers no new one.
struct InitiatorAttempt {
  const ConnectUses& u;
  SocketAddress address;
  Key32 peer_key;
  std::uint64_t peer_id;
  std::shared_ptr<std::optional<InstalledHere>> installed;
  std::shared_ptr<std::shared_ptr<FirstMessage>> unanswered = std::make_shared<std::shared_ptr<FirstMessage>>();
  // How long a started node waits for the answer (the handshake time-out when none is given).
  std::optional<Duration> within;

  rt::awaitable<std::expected<SessionKeys, NodeError>> operator()() const;
};

// Message 2 read into the keys.
std::expected<SessionKeys, NodeError> finish_initiator(transport::NoiseHandshake& hs, bool mark, ByteView reply) {
  auto read = hs.read_message(reply);
  if (!read) return std::unexpected(connect::noise_error(false, "read_message failed: ", read.error()));
  const bool answered_mark = mark && transport::shows_pieces_mark(*read);
  auto keys = std::move(hs).into_session_keys();
  if (!keys) return std::unexpected(connect::noise_error(true, "key extraction failed: ", keys.error()));
  keys->peer_takes_pieces = answered_mark;
  keys->peer_takes_reach = mark && transport::shows_reach_mark(*read);
  return std::move(*keys);
}

// Takes the attempt's waiter out of the table however the attempt ends, so that no answer
// after it runs its completion.
struct WaiterGuard {
  HandshakeReplies& waiters;
  SocketAddress address;
  std::uint64_t registration;
  ~WaiterGuard() { (void)connect::forget_waiter(waiters, address, registration); }
};

rt::awaitable<std::expected<SharedBytes, NodeError>> reply_through_waiter(
    const ConnectUses& u, const SocketAddress& address, SharedBytes packet,
    std::function<void(const SharedBytes&)> on_answer, Duration within) {
  auto& waiters = *u.connect.pending_handshakes();
  const std::uint64_t registration = u.connect.next_handshake_registration();
  auto [tx, rx] = rt::oneshot<SharedBytes>();
  // A waiter already there is replaced and dropped: its attempt ends "handshake channel dropped".
  waiters.write(address, [&](connect::HandshakeReplies::Map& m) {
    m.insert_or_assign(address, connect::HandshakeWaiter{registration, std::move(tx), std::move(on_answer)});
  });
  WaiterGuard guard{waiters, address, registration};
  const auto& socket = u.transport.socket();
  if (auto sent = co_await socket.send_to(packet.view(), address); !sent) {
    co_return std::unexpected(NodeError::connection("send failed: " + transport::message(sent.error())));
  }
  // The same first message goes again while the answer stays away; the responder answers it again.
  auto got = co_await connect::recv_resending(rx, within,
                                              [&] { (void)socket.try_send_to(packet.view(), address); });
  // The receive thread took the waiter just as the time ran out: its answer is on its way, and
  // the session it made may be in place already.
  if (!got && !connect::forget_waiter(waiters, address, registration)) got.emplace(co_await rx.recv());
  if (!got) co_return std::unexpected(NodeError::timeout("handshake timeout"));
  if (!*got) co_return std::unexpected(NodeError::connection("handshake channel dropped"));
  co_return std::move(**got);
}

rt::awaitable<std::expected<SharedBytes, NodeError>> reply_from_socket(const ConnectUses& u, const SocketAddress& address,
                                                                         SharedBytes packet) {
  const auto& socket = u.transport.socket();
  // Another reader of the socket may take the answer and leave it here (so this registers
  // before the first message leaves); what this one takes for another handshake of the node
  // goes to it.
  const AnswerHere here{*u.connect.waiting_answers(), address, u.connect.waiting_answers()->enter(address)};
  if (auto sent = co_await socket.send_to(packet.view(), address); !sent) {
    co_return std::unexpected(NodeError::connection("send failed: " + transport::message(sent.error())));
  }
  // As through the waiter: the same first message again while no answer came.
  const auto deadline = Clock::now() + u.config.handshake_timeout;
  std::chrono::milliseconds resend = connect::kFirstResend;
  std::expected<transport::ParsedPacket, NodeError> reply = std::unexpected(NodeError::timeout("handshake timeout"));
  auto read_until = [&](Clock::time_point until) -> rt::awaitable<std::expected<transport::ParsedPacket, NodeError>> {
    for (;;) {
      if (auto left = here.waiting.take(here.mine)) co_return std::move(*left);
      using namespace boost::asio::experimental::awaitable_operators;
      auto which = co_await (here.mine->wake->notified() ||
                             read_handshake(
                                 socket, until, [&](const transport::ParsedPacket& p) { return p.source == address; },
                                 [&](transport::ParsedPacket& p) { (void)connect::hand_on_stray(u, p); }));
      if (which.index() == 0) continue;  // an answer was left here
      co_return std::move(std::get<1>(which));
    }
  };
  for (;;) {
    const auto until = std::min(deadline, Clock::now() + resend);
    reply = co_await read_until(until);
    if (reply || reply.error().code != NodeErrc::kTimeout || Clock::now() >= deadline) break;
    (void)socket.try_send_to(packet.view(), address);
    resend *= 2;
  }
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return std::move(reply->payload);
}

rt::awaitable<std::expected<SessionKeys, NodeError>> InitiatorAttempt::operator()() const {
  // The pieces mark shows the responder that this node takes events in pieces, and the reach
  // mark after it that it takes the grant telling the reach; an older responder reads past that.
  const bool mark = u.config.large_event_pieces;
  std::shared_ptr<FirstMessage> done = std::exchange(*unanswered, nullptr);
  if (!done) {
    const auto prologue = connect::handshake_prologue(u.node_id, peer_id);
    auto hs = transport::NoiseHandshake::initiator_with_prologue(u.config.psk, peer_key, prologue);
    if (!hs) co_return std::unexpected(connect::noise_error(true, "handshake init failed: ", hs.error()));
    auto first = hs->write_message(transport::handshake_marks(mark, mark));
    if (!first) co_return std::unexpected(connect::noise_error(false, "write_message failed: ", first.error()));
    SharedBytes packet = connect::handshake_packet(*first);
    done = std::make_shared<FirstMessage>(FirstMessage{std::move(*hs), std::move(packet), std::nullopt, std::nullopt});
  }
  // Kept for the next attempt when no answer came at all.
  auto unheard = [&](const NodeError& e) {
    if (e.code == NodeErrc::kTimeout) *unanswered = done;
  };
  if (!u.lifecycle.started()) {
    auto reply = co_await reply_from_socket(u, address, done->packet);
    if (!reply) {
      unheard(reply.error());
      co_return std::unexpected(std::move(reply.error()));
    }
    co_return finish_initiator(done->hs, mark, reply->view());
  }
  std::function<void(const SharedBytes&)> on_answer =
      [done, mark, install = installed != nullptr, installer = u.intake.installer(), peers = &u.peers,
       peer = peer_id, at = address](const SharedBytes& reply) {
        done->keys = finish_initiator(done->hs, mark, reply.view());
        if (!install || !*done->keys) return;
        auto before = peers->session_of(peer);
        (void)installer->install_peer_transition(peer, {intake::PeerPath::kDirect, at}, **done->keys, std::nullopt,
                                                 intake::Claim::kProved);
        done->installed = InstalledHere{std::move(before)};
      };
  auto reply = co_await reply_through_waiter(u, address, done->packet, std::move(on_answer),
                                             within.value_or(u.config.handshake_timeout));
  if (!reply) {
    unheard(reply.error());
    co_return std::unexpected(std::move(reply.error()));
  }
  if (!done->keys) co_return std::unexpected(NodeError::connection("handshake answer not read"));
  if (installed && done->installed) *installed = std::move(done->installed);
  co_return std::move(*done->keys);
}

struct ResponderOutcome {
  SessionKeys keys;
  SocketAddress initiator;
};

struct ResponderAttempt {
  const ConnectUses& u;
  std::uint64_t peer_id;

  rt::awaitable<std::expected<ResponderOutcome, NodeError>> operator()() const {
    const auto& socket = u.transport.socket();
    auto& answered = *u.connect.answered_handshakes();
    const auto prologue = connect::handshake_prologue(peer_id, u.node_id);
    const auto deadline = rt::deadline_after(u.config.handshake_timeout);
    // A first message this accept cannot read is not its peer's. One of another accept
    // waiting beside it goes to that accept; any other (of another key, say) is left, and only
    // when none of the peer's came does the attempt fail, naming what could not be read.
    auto& waiting = *u.connect.waiting_accepts();
    const WaitingHere here{waiting, peer_id, waiting.enter(peer_id)};
    std::optional<transport::ParsedPacket> first;
    std::optional<transport::NoiseHandshake> hs;
    std::optional<transport::CryptoError> unread;
    std::optional<SocketAddress> unread_from;
    Bytes payload;
    // Takes `p` when it is the peer's first message; the error of a responder that cannot be made.
    auto take = [&](transport::ParsedPacket& p) -> std::expected<bool, NodeError> {
      auto fresh = transport::NoiseHandshake::responder_with_keypair(u.config.psk, u.static_keypair, prologue);
      if (!fresh) return std::unexpected(connect::noise_error(true, "handshake init failed: ", fresh.error()));
      auto read = fresh->read_message(p.payload.view());
      if (!read) {
        unread = read.error();
        unread_from = p.source;
        return false;
      }
      payload = std::move(*read);
      first.emplace(std::move(p));
      hs.emplace(std::move(*fresh));
      return true;
    };
    std::optional<NodeError> failed;
    while (!first && !failed) {
      while (auto left = waiting.take(here.mine)) {
        auto taken = take(*left);
        if (!taken) failed = std::move(taken.error());
        if (!taken || *taken) break;
      }
      if (first || failed) break;
      using namespace boost::asio::experimental::awaitable_operators;
      // A first message answered before (its answer lost, or the message doubled) is answered
      // again as it was, not taken for a new handshake.
      auto which = co_await (here.mine->wake->notified() ||
                             read_handshake(
                                 socket, deadline,
                                 [&](const transport::ParsedPacket& p) { return !connect::answered_again(socket, answered, p); },
                                 [&](transport::ParsedPacket& p) { (void)connect::hand_on_stray(u, p); }));
      if (which.index() == 0) continue;  // a first message was left for this accept
      auto got = std::move(std::get<1>(which));
      if (!got) {
        if (unread && got.error().code == NodeErrc::kTimeout) {
          failed = connect::noise_error(false, "read_message failed: no first message of this peer came, and one from " +
                                                   unread_from->to_string() + " could not be read: ",
                                        *unread);
        } else {
          failed = std::move(got.error());
        }
        break;
      }
      auto taken = take(*got);
      if (!taken) {
        failed = std::move(taken.error());
        break;
      }
      if (*taken) break;
      // Not this peer's: the answer to a connect of this node, or another accept's first message.
      if (connect::hand_on_stray(u, *got, peer_id)) unread.reset();
    }
    if (failed) co_return std::unexpected(std::move(*failed));
    const auto& read = payload;
    // Answered with each mark only when the initiator showed it: any other gets the plain answer.
    const bool mark = u.config.large_event_pieces && transport::shows_pieces_mark(read);
    const bool reach = mark && transport::shows_reach_mark(read);
    auto second = hs->write_message(transport::handshake_marks(mark, reach));
    if (!second) co_return std::unexpected(connect::noise_error(false, "write_message failed: ", second.error()));
    const SharedBytes packet = connect::handshake_packet(*second);
    if (auto sent = co_await socket.send_to(packet.view(), first->source); !sent) {
      co_return std::unexpected(NodeError::connection("send failed: " + transport::message(sent.error())));
    }
    auto keys = std::move(*hs).into_session_keys();
    if (!keys) co_return std::unexpected(connect::noise_error(true, "key extraction failed: ", keys.error()));
    keys->peer_takes_pieces = mark;
    keys->peer_takes_reach = reach;
    connect::remember_answer(answered, first->source, first->payload, packet);
    co_return ResponderOutcome{std::move(*keys), first->source};
  }
};
}  // namespace

// After a session is in place: the peer becomes a proximity neighbour and a live failure
// detector record of this session, hears the node's announcement (outside the broadcast rate
// limit; the caller returns once it is sent), and an event pingwave goes out.
static rt::awaitable<void> after_handshake(const ConnectUses& u, std::uint64_t peer_id,
                                           SocketAddress address, std::uint64_t session_id) {
  u.intake.proximity_feed()->session_established(peer_id);
  u.liveness.failure_detector()->heartbeat_for_incarnation(peer_id, address, session_id);
  auto pushed = u.push_announcement(peer_id, false);
  co_await std::move(pushed);
  liveness::emit_event_pingwave(u.liveness_uses, 1);
}

rt::awaitable<std::expected<std::uint64_t, NodeError>> connect_direct(const ConnectUses& u, SocketAddress address,
                                                                      Key32 peer_static_key, std::uint64_t peer_node_id) {
  auto installed = std::make_shared<std::optional<InstalledHere>>();
  InitiatorAttempt attempt{u, address, peer_static_key, peer_node_id, installed};
  // A node answers a direct handshake only before it starts, so a peer started already (one
  // started again under its identity that took its other peers back before this node dialled
  // it) never answers these. A running node answers the routed handshake, and sent straight to
  // the peer's address it makes a direct session all the same. A started node tries it once
  // its first direct attempt went unanswered for kDirectBeforeRouted (its first message sent
  // and resent meanwhile, which a peer that answers directly answers within a round trip), not
  // after every direct attempt ran out (fifteen seconds); the direct attempts left follow when
  // the routed one fails too, and the direct error stands.
  const bool started = u.lifecycle.started();
  const std::uint64_t attempts = u.config.handshake_max_attempts;
  if (started) attempt.within = std::min<Duration>(u.config.handshake_timeout, kDirectBeforeRouted);
  auto keys = co_await with_handshake_retries(started ? 1 : attempts, [&] { return attempt(); });
  if (!keys && keys.error().code == NodeErrc::kTimeout && started) {
    auto made = co_await connect_via(u, address, peer_static_key, peer_node_id, true, 1);
    if (made) {
      u.intake.proximity_feed()->session_established(peer_node_id);
      liveness::emit_event_pingwave(u.liveness_uses, 1);
      co_return peer_node_id;
    }
    attempt.within.reset();
    if (attempts > 1) keys = co_await with_handshake_retries(attempts - 1, [&] { return attempt(); });
  }
  if (!keys) co_return std::unexpected(std::move(keys.error()));
  std::shared_ptr<transport::VyxSession> before;
  if (*installed) {
    before = (*installed)->before;
  } else {
    before = u.peers.session_of(peer_node_id);
    (void)u.intake.installer()->install_peer_transition(peer_node_id, {intake::PeerPath::kDirect, address}, *keys,
                                                        std::nullopt, intake::Claim::kProved);
  }
  const auto session = u.peers.session_of(peer_node_id);
  // A responder answers a fresh handshake only before it starts, so a peer that answers one
  // while its session is in place here has restarted.
  if (before && session && before->session_id() != session->session_id()) {
    liveness::handle_peer_new_incarnation(liveness::failure_handles(u.liveness_uses), peer_node_id);
  }
  auto settle = after_handshake(u, peer_node_id, address, session ? session->session_id() : 0);
  co_await std::move(settle);
  co_return peer_node_id;
}

rt::awaitable<std::expected<SocketAddress, NodeError>> accept_direct(const ConnectUses& u, std::uint64_t peer_node_id) {
  ResponderAttempt attempt{u, peer_node_id};
  auto done = co_await with_handshake_retries(u.config.handshake_max_attempts, [&] { return attempt(); });
  if (!done) co_return std::unexpected(std::move(done.error()));
  const auto outcome = u.intake.installer()->install_peer_transition(
      peer_node_id, {intake::PeerPath::kDirect, done->initiator}, done->keys, std::nullopt, intake::Claim::kClaimed);
  auto settle = after_handshake(u, peer_node_id, done->initiator, outcome.installed ? outcome.session_id : 0);
  co_await std::move(settle);
  co_return done->initiator;
}

}  // namespace vyx::mesh::node::connect
