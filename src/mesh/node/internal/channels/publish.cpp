#include "mesh/node/internal/channels/publish.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/clock.h"
#include "core/rt/time.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/node/internal/sends/sends.h"
#include "mesh/node/stream_types.h"
#include "transport/header.h"
#include "transport/io_error.h"
#include "transport/pieces.h"
#include "transport/reliable_stream.h"
#include "transport/session.h"

namespace vyx::mesh::node::channels {

namespace {

using PeerRef = sends::PeerRoute;

std::optional<PeerRef> find_peer(const intake::PeerTables& peers, std::uint64_t node_id) {
  return sends::peer_route(peers, node_id);
}

std::size_t framed_size(const Events& events) {
  std::size_t n = 0;
  for (const auto& e : events) n += 4 + e.size();
  return n;
}

// Keeps a sent packet of a reliable stream for resend, as the stream's mode decides.
void register_resend(transport::StreamState& stream, const Events& events, std::uint64_t sequence,
                     std::uint64_t stream_id, std::uint8_t flags, std::uint16_t channel_hint, std::uint64_t origin,
                     const std::shared_ptr<rt::Notify>& wake) {
  auto d = std::make_shared<transport::RetransmitDescriptor>();
  transport::hold_events(*d, events);
  d->sequence = sequence;
  d->stream_id = stream_id;
  d->flags = flags;
  d->channel_hint = channel_hint;
  d->origin_hash = origin;
  const bool kept = stream.with_reliability([&](transport::ReliabilityMode& m) {
    if (!m.is_reliable()) return false;
    (void)m.on_send(std::move(d));
    return true;
  });
  if (kept && wake) wake->notify_one();
}

}  // namespace

std::uint32_t packet_charge(const Events& events) noexcept {
  const std::uint64_t sum = std::uint64_t{transport::HEADER_SIZE + transport::TAG_SIZE} + framed_size(events);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

namespace {

// Who sends a packet. A publish's packets carry the node's origin and take the routing table's
// next hop; a push's carry no origin and no channel hint and go to the peer's own address.
enum class Sender : std::uint8_t { kPublish, kPush };

// A packet sealed for one peer, its credit taken, not sent yet.
struct PreparedPacket {
  std::shared_ptr<transport::VyxSession> session;
  transport::TxCreditAcquired slot;
  transport::SharedBytes packet;
  transport::SocketAddress dest;
  std::uint8_t flags = 0;
  std::uint16_t channel_hint = 0;
  std::uint64_t origin_hash = 0;  // what the header carries, and a resend repeats
  Sender sender = Sender::kPublish;
  // A reliable packet's place in its stream's windows, until it is recorded as sent or its
  // number given back.
  transport::StreamState::RoomClaim room;
};

// Everything a per-peer publish does before its send: the size check, the peer's session, the
// stream opened, its credit taken and the packet sealed; or the outcome that ends it there.
// A `bound` session is the one the packet was made for: another in its place refuses it.
std::variant<PreparedPacket, TryPublishOutcome> prepare_peer_packet(const DeliveryTables& t, const Events& events,
                                                                   std::uint64_t node_id, std::uint64_t channel_hint,
                                                                   std::uint64_t stream_id, std::uint8_t reliability,
                                                                   std::uint8_t extra_flags = 0,
                                                                   Sender sender = Sender::kPublish,
                                                                   const transport::VyxSession* bound = nullptr) {
  // Receivers drop a packet whose events do not fit one payload: never send one.
  if (const std::size_t framed = framed_size(events); framed > transport::MAX_PAYLOAD_SIZE) {
    return NodeError::invalid_argument("publish: " + std::to_string(framed) + " bytes of events exceed the " +
                                       std::to_string(transport::MAX_PAYLOAD_SIZE) + "-byte payload of one packet");
  }
  auto peer = find_peer(t.peers, node_id);
  if (!peer) return TryPublishNoSession{};
  if (bound && peer->session.get() != bound) return NodeError::connection(std::string(kSessionReplacedInPieces));
  auto& session = *peer->session;
  // Neither brings credit or acknowledgements again: a send waiting on them ends here.
  if (!session.is_active()) return NodeError::shut_down();
  if (session.peer_failed()) return NodeError::lost_peer(std::string("publish: ") + streams::kReceiverDeclaredFailed);
  (void)session.open_stream_full(stream_id, reliability != 0, 1, PUBLISH_STREAM_WINDOW);
  // A reliable packet goes only while the stream's window of unacknowledged packets (and its
  // congestion window) has room: one past it would be sent without being held for resend, and
  // lost, would leave its receiver a gap nothing fills and its credit spent for good. The place
  // is claimed, not only looked at, so that publishes racing on the stream cannot all take the
  // last one.
  transport::StreamState::RoomClaim room;
  if (reliability != 0) {
    if (auto stream = session.find_stream(stream_id)) {
      room = transport::StreamState::RoomClaim(std::move(stream), 1);
      if (room.count() == 0) return NodeError::stream_backpressured(stream_id);
    }
  }

  auto slot = session.try_acquire_tx_credit_inner(stream_id, std::nullopt, packet_charge(events));
  if (!slot) {
    if (slot.error() == transport::TxCreditRefusal::kStreamGone) return NodeError::stream_closed(stream_id);
    return NodeError::stream_backpressured(stream_id);
  }
  const std::uint8_t flags = static_cast<std::uint8_t>((reliability != 0 ? transport::kFlagReliable : 0) | extra_flags);
  const std::uint64_t origin = sender == Sender::kPublish ? t.origin_hash : 0;
  PreparedPacket out{peer->session, std::move(*slot), {}, peer->addr, flags, static_cast<std::uint16_t>(channel_hint),
                     origin, sender};
  out.room = std::move(room);
  {
    auto builder = session.builder_pool().get();
    builder->channel_hint = static_cast<std::uint16_t>(channel_hint);
    builder->origin_hash = origin;
    std::vector<ByteView> views;
    views.reserve(events.size());
    for (const auto& e : events) views.push_back(e.view());
    out.packet = builder.build_subprotocol(stream_id, out.slot.sequence, views, flags, transport::SUBPROTOCOL_EVENTS);
  }
  if (t.routing_table && sender == Sender::kPublish) {
    if (auto hop = t.routing_table->lookup(node_id)) out.dest = *hop;
  }
  return out;
}

// A prepared packet the socket did not take. Its number goes back, with its credit, while nobody
// has taken a later one on the stream; once somebody has, a reliable packet is held for resend
// as if it had left, its credit spent: a number left behind without its packet would be a gap
// the receiver waits on for good. A reliable packet is held in any case when the socket may
// have taken it after all (`may_have_left`: a wait for room cut short), as a second copy is
// dropped as a repeat where a number used twice would lose the second packet, and when it is
// to go again cut to a path that shrank (`cut_later`). True when it is held.
bool hold_or_give_back(const DeliveryTables& t, PreparedPacket& p, const Events& events, std::uint64_t stream_id,
                       std::uint8_t reliability, bool may_have_left, bool cut_later = false) {
  auto stream = p.session->find_stream(stream_id);
  const bool reliable = stream && reliability != 0;
  if (stream && !may_have_left && !(reliable && cut_later) && stream->give_back_tx_seq(p.slot.sequence)) {
    p.slot.guard = transport::TxSlotGuard();
    p.room.release();
    return false;
  }
  // A fire-and-forget receiver takes what comes without waiting for a gap to fill.
  if (!reliable) {
    p.slot.guard = transport::TxSlotGuard();
    return false;
  }
  p.slot.guard.disarm();
  register_resend(*stream, events, p.slot.sequence, stream_id, p.flags, p.channel_hint, p.origin_hash,
                  t.retransmit_wake);
  p.room.release();
  return true;
}

// A prepared packet waiting for room in the socket: settled as one the socket may have taken
// when the wait is cut short (the publish cancelled), unless the wait ended first.
struct PendingSend {
  const DeliveryTables& t;
  PreparedPacket& p;
  const Events& events;
  std::uint64_t stream_id = 0;
  std::uint8_t reliability = 0;
  bool settled = false;
  ~PendingSend() {
    if (settled) return;
    try {
      (void)hold_or_give_back(t, p, events, stream_id, reliability, true);
    } catch (...) {
      // Out of memory while unwinding: the stream's time-outs end it.
    }
  }
};

// What a publish reports once the socket took the packet or refused it. A packet taken keeps
// its credit, and a reliable one is held for resend; a refused one gives its number and credit
// back, or is held for resend when it cannot (hold_or_give_back) and then counts as sent. A
// refusal as too long for the path lowers the session's packet limit to the path's, as a
// stream send's does, and the packet is held to go again cut to it.
TryPublishOutcome settle_send(const DeliveryTables& t, PreparedPacket& p, const Events& events,
                              const std::expected<std::size_t, transport::IoError>& sent, std::uint64_t stream_id,
                              std::uint8_t reliability) {
  if (!sent) {
    const bool too_long = sent.error().code == std::errc::message_size;
    if (too_long) p.session->fit_after_refusal(p.packet.size());
    const bool cut_later = too_long && p.session->peer_takes_pieces();
    if (!hold_or_give_back(t, p, events, stream_id, reliability, false, cut_later)) {
      const std::string_view what = p.sender == Sender::kPublish ? "publish send failed: " : "send failed: ";
      return NodeError::connection(std::string(what) + transport::message(sent.error()));
    }
    p.session->touch();
    return TryPublishSent{};
  }
  p.slot.guard.disarm();
  // A reliable publish is resent like any packet of a reliable stream until acknowledged.
  if (reliability != 0) {
    if (auto stream = p.session->find_stream(stream_id)) {
      register_resend(*stream, events, p.slot.sequence, stream_id, p.flags, p.channel_hint, p.origin_hash,
                      t.retransmit_wake);
    }
  }
  p.room.release();
  p.session->touch();
  return TryPublishSent{};
}

// The outcome of a send already reported sent, whose rest went on from a task: a failure is
// kept on its stream for the next publish to the member to tell (untold_losses).
void keep_untold(const std::shared_ptr<transport::VyxSession>& session, std::uint64_t stream_id,
                 const TryPublishOutcome& outcome) {
  const auto* failed = std::get_if<NodeError>(&outcome);
  // A send its owner cut short lost nothing anybody waits for.
  if (!failed || !session || failed->code == NodeErrc::kShutDown || failed->detail == kSendCut) return;
  if (auto stream = session->find_stream(stream_id)) stream->note_untold_failure(message(*failed));
}

// A sealed packet for which the socket had no room: sent once it has.
rt::awaitable<void> send_prepared_later(DeliveryTables t, PreparedPacket p, Events events, std::uint64_t stream_id,
                                        std::uint8_t reliability, std::shared_ptr<void> hold = {}) {
  (void)hold;  // kept until the packet has left
  PendingSend pending{t, p, events, stream_id, reliability};
  auto sent = co_await t.socket.send_to(p.packet.view(), p.dest);
  pending.settled = true;
  keep_untold(p.session, stream_id, settle_send(t, p, events, sent, stream_id, reliability));
}

// The largest event one packet to the peer carries, and the most framed bytes of events.
std::size_t max_event_to(const DeliveryTables& t, std::uint64_t node_id) {
  auto peer = find_peer(t.peers, node_id);
  return peer ? peer->session->max_event() : transport::MAX_EVENT_SIZE;
}

// Whether one event goes in pieces: alone, past one packet, to a peer that takes them.
bool goes_in_pieces(const DeliveryTables& t, const Events& events, std::uint64_t node_id) {
  return events.size() == 1 && transport::needs_pieces(events.front().size(), max_event_to(t, node_id)) &&
         events.front().size() <= transport::MAX_MESSAGE_SIZE && peer_takes_pieces(t, node_id);
}

// Events that fit one full-size packet but not one packet of the peer's session (its path takes
// less), cut into runs that each fit one; nothing when they go as one packet, as they do to
// every peer whose session is not fitted to a narrower path.
std::optional<std::vector<Events>> runs_for_path(const DeliveryTables& t, const Events& events,
                                                 std::uint64_t node_id) {
  if (events.size() < 2) return std::nullopt;
  const std::size_t framed = framed_size(events);
  if (framed > transport::MAX_PAYLOAD_SIZE) return std::nullopt;  // refused as it is
  auto peer = find_peer(t.peers, node_id);
  if (!peer || framed <= peer->session->max_payload()) return std::nullopt;
  const std::size_t room = peer->session->max_payload();
  std::vector<Events> runs(1);
  std::size_t sum = 0;
  for (const auto& e : events) {
    const std::size_t cost = 4 + e.size();
    if (!runs.back().empty() && sum + cost > room) {
      runs.emplace_back();
      sum = 0;
    }
    runs.back().push_back(e);
    sum += cost;
  }
  return runs;
}

// Whether the stream has credit and window room for one more piece now.
bool room_for_piece(const DeliveryTables& t, std::uint64_t node_id, std::uint64_t stream_id) {
  auto peer = find_peer(t.peers, node_id);
  auto stream = peer ? peer->session->find_stream(stream_id) : nullptr;
  return !stream || stream->with_reliability([](transport::ReliabilityMode& m) { return m.can_send(); });
}

// Waits (at most `at_most`) for the stream's credit or window room to rise; a wait that ends
// without a rise asks the peer for its grant again, as a stream send does. True when it rose,
// or when `cut` (the send's, if any) fired meanwhile, which ends the wait at once.
rt::awaitable<bool> wait_for_piece_room(const DeliveryTables& t, std::uint64_t node_id, std::uint64_t stream_id,
                                        std::chrono::milliseconds at_most, const transport::SendCut* cut = nullptr) {
  auto peer = find_peer(t.peers, node_id);
  auto stream = peer ? peer->session->find_stream(stream_id) : nullptr;
  if (!stream) co_return true;
  transport::StreamState::RoomWatch watch(stream);
  auto raised = stream->credit_raised().notified();
  bool rose = false;
  if (cut) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto cut_made = cut->made();
    auto either = rt::timeout(at_most, std::move(raised) || std::move(cut_made));
    rose = (co_await std::move(either)).has_value();
  } else {
    rose = (co_await rt::timeout(at_most, std::move(raised))).has_value();
  }
  if (!rose) sends::probe_for_credit(t.socket, *peer, *stream);
  co_return rose;
}

// The wait of a message for room among what the peer holds unfinished (at most `at_most`),
// ended at once by its `cut`.
rt::awaitable<void> wait_for_budget(transport::PieceSendBudget& budget, std::chrono::milliseconds at_most,
                                    const transport::SendCut* cut) {
  auto released = budget.released().notified();
  if (cut) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto cut_made = cut->made();
    auto either = rt::timeout(at_most, std::move(released) || std::move(cut_made));
    (void)co_await std::move(either);
  } else {
    (void)co_await rt::timeout(at_most, std::move(released));
  }
}

// The longest a send in pieces waits for credit before it asks for its grant again.
constexpr std::chrono::milliseconds kPieceProbeAfter{50};
constexpr std::chrono::milliseconds kPieceProbeMax{800};

// A subscriber that answers neither the credit probes nor with its heartbeats (its process
// stopped or killed, its path gone) while a publish's event in pieces waits on it is reported
// failed for this event, well before the publish's own bound: the others' report is not lost
// with it. A subscriber still heard from keeps the stall budget, as it may grant credit (or
// acknowledge the messages ahead) yet.
std::optional<NodeError> silent_subscriber(const DeliveryTables& t, Sender sender, const transport::VyxSession* bound,
                                           std::uint64_t node_id, std::chrono::steady_clock::time_point waiting_since) {
  if (sender != Sender::kPublish || !bound) return std::nullopt;
  auto text = t.silence.silent_text(*bound, node_id, waiting_since);
  if (!text) return std::nullopt;
  return NodeError::lost_peer(std::move(*text));
}

}  // namespace

std::optional<NodeError> silent_receiver(const DeliveryTables& t, std::uint64_t node_id) {
  auto peer = find_peer(t.peers, node_id);
  if (!peer) return std::nullopt;
  auto text = t.silence.silent_text(*peer->session, node_id);
  if (!text) return std::nullopt;
  return NodeError::lost_peer(std::move(*text));
}

namespace {

// One packet of a list sent in order: its events, and the flags it adds (a piece's).
struct OrderedPacket {
  Events events;
  std::uint8_t extra_flags = 0;
};

rt::awaitable<TryPublishOutcome> send_in_order(DeliveryTables t, std::vector<OrderedPacket> packets,
                                               std::uint64_t node_id, std::uint64_t channel_hint,
                                               std::uint64_t stream_id, std::uint8_t reliability, bool wait_first,
                                               Sender sender, std::shared_ptr<transport::VyxSession> bound,
                                               transport::PieceSendBudget::Hold room = {},
                                               std::shared_ptr<const transport::SendCut> cut = {});

// What a packet of a reliable send asks of the peer's PieceSendBudget (nothing unless it
// carries a piece).
transport::PieceRoom piece_room_of(const Events& events, std::uint8_t flags, std::uint8_t reliability) {
  if (reliability == 0 || (flags & transport::kFlagPiece) == 0 || events.size() != 1) return {};
  return transport::piece_room(events.front().view());
}

// A piece that left as packet `p` while its message holds `room`: the messages ahead of a send
// waiting for room still move, and the packet of the message's last piece hands the room to the
// stream, which gives it back once the peer has acknowledged every piece (or the stream went).
void note_piece_left(const PreparedPacket& p, const Events& events, std::uint64_t stream_id,
                     transport::PieceSendBudget::Hold& room) {
  if (room.bytes() == 0) return;
  p.session->piece_send_budget().note_progress(std::chrono::steady_clock::now());
  if (!piece_room_of(events, p.flags, 1).ends_message) return;
  if (auto stream = p.session->find_stream(stream_id)) {
    stream->hold_piece_room(p.slot.sequence, std::move(room));
  } else {
    room = {};
  }
}

// The room of a message cut short once some of its pieces had left. The peer holds those
// pieces against its bound for the session until its assembly lets the message go, its
// time-out after the latest of them came; counted free at once, the room would let this node
// send more than that bound takes, and the peer would leave the first pieces of later messages
// unacknowledged until the cut ones expire. So the room stays taken until the peer has
// acknowledged everything the stream sent up to the cut (or the stream or the session went,
// or a minute passed), then kCutRoomHeld more. The messages waiting for room meanwhile see the
// messages ahead move: this room comes back by itself, and is no stall of the peer's. The
// node's shutdown (`stop`) ends the wait, as it ends the session.
rt::awaitable<void> hold_cut_room(std::shared_ptr<transport::VyxSession> session, std::uint64_t stream_id,
                                  transport::PieceSendBudget::Hold room, rt::StopSignal stop) {
  using Clock = std::chrono::steady_clock;
  const std::shared_ptr<transport::StreamState> stream = session->find_stream(stream_id);
  const std::uint64_t upto = stream ? stream->tx_seq() : 0;
  const auto wait_ends = Clock::now() + std::chrono::minutes(1);
  std::optional<Clock::time_point> release_at;
  // The loop leaves by break only (g++ 12 miscompiles a co_return inside a loop of waits).
  for (;;) {
    const auto now = Clock::now();
    if (!release_at) {
      const bool acknowledged =
          !stream || session->find_stream(stream_id) != stream || !session->is_active() || now >= wait_ends ||
          stream->with_reliability([&](transport::ReliabilityMode& m) { return m.peer_cumulative() >= upto; });
      if (acknowledged) release_at = now + kCutRoomHeld;
    }
    if (release_at && now >= *release_at) break;
    session->piece_send_budget().note_progress(now);
    if (!co_await stop.sleep(std::chrono::seconds(1))) break;
  }
  room = {};
}

// A send in pieces whose owner cut it (SendCut) before packet `next`: nothing more of it
// leaves. The room of a message of which pieces left is held on (hold_cut_room); that of one
// whose first piece has not left yet comes back at once.
TryPublishOutcome end_cut_send(const DeliveryTables& t, const std::vector<OrderedPacket>& packets, std::size_t next,
                               std::uint64_t stream_id, std::uint8_t reliability,
                               const std::shared_ptr<transport::VyxSession>& bound,
                               transport::PieceSendBudget::Hold& room) {
  const bool begun = next < packets.size() &&
                     piece_room_of(packets[next].events, packets[next].extra_flags, reliability).take == 0;
  if (room.bytes() != 0 && begun && bound && t.tasks) {
    const rt::TaskGroupRef tasks = *t.tasks;
    tasks.spawn(hold_cut_room(bound, stream_id, std::move(room), tasks.signal()));
  }
  room = {};
  return NodeError::connection(std::string(kSendCut));
}

// The packets of a send in order that its caller left unsent, cut short once the first had left
// (a cancelled await, a call past its deadline): they go on from a task of `t.tasks`. Left
// without them, the receiver would hold the first pieces of a message that never completes for
// its assembly's time-out, against its bound for the session, and drop the messages that find
// that bound full, though their packets are acknowledged.
struct UnsentRest {
  const DeliveryTables& t;
  std::vector<OrderedPacket>& packets;
  std::uint64_t node_id = 0;
  std::uint64_t channel_hint = 0;
  std::uint64_t stream_id = 0;
  std::uint8_t reliability = 0;
  Sender sender = Sender::kPublish;
  const std::shared_ptr<transport::VyxSession>& bound;
  transport::PieceSendBudget::Hold& room;  // of the message whose pieces are on their way
  const std::shared_ptr<const transport::SendCut>& cut;
  std::size_t next = 0;  // the first packet not handed to the socket
  bool ended = false;    // the send ended by itself: nothing is left to anyone
  ~UnsentRest() {
    if (ended || next == 0 || next >= packets.size() || !t.tasks) return;
    try {
      std::vector<OrderedPacket> rest(std::make_move_iterator(packets.begin() + static_cast<std::ptrdiff_t>(next)),
                                      std::make_move_iterator(packets.end()));
      const rt::TaskGroupRef tasks = *t.tasks;
      tasks.spawn([](rt::awaitable<TryPublishOutcome> send) -> rt::awaitable<void> {
        (void)co_await std::move(send);  // nobody waits for the outcome any more
      }(send_in_order(t, std::move(rest), node_id, channel_hint, stream_id, reliability, true, sender, bound,
                      std::move(room), cut)));
    } catch (...) {
      // Out of memory while unwinding: the receiver's time-out ends the message.
    }
  }
};

// Packets that go in order, one after the other, from a send of one peer. Nothing sent yet, a
// refusal for credit is the caller's to wait on (unless `wait_first`), as for any packet; once
// a packet has left, the rest waits here for credit and window room, for as long as they keep
// coming (at most kPieceStall without progress). A caller that stops waiting after that leaves
// the rest to go on without it (UnsentRest).
rt::awaitable<TryPublishOutcome> send_in_order(DeliveryTables t, std::vector<OrderedPacket> packets,
                                               std::uint64_t node_id, std::uint64_t channel_hint,
                                               std::uint64_t stream_id, std::uint8_t reliability, bool wait_first,
                                               Sender sender, std::shared_ptr<transport::VyxSession> bound,
                                               transport::PieceSendBudget::Hold room,
                                               std::shared_ptr<const transport::SendCut> cut) {
  using Clock = std::chrono::steady_clock;
  auto give_up = Clock::now() + kPieceStall;
  auto backoff = kPieceProbeAfter;
  // A subscriber never heard at all is unheard since this wait began, or its last piece left.
  auto waiting_since = Clock::now();
  TryPublishOutcome outcome = TryPublishSent{};
  // The stream the pieces go out on, once there is one.
  std::shared_ptr<transport::StreamState> carrying = bound ? bound->find_stream(stream_id) : nullptr;
  std::size_t i = 0;
  UnsentRest unsent{t, packets, node_id, channel_hint, stream_id, reliability, sender, bound, room, cut};
  // The loop leaves by break only (g++ 12 miscompiles a co_return inside a loop of waits).
  while (i < packets.size()) {
    const OrderedPacket& one = packets[i];
    if (cut && cut->is_cut()) {
      outcome = end_cut_send(t, packets, i, stream_id, reliability, bound, room);
      break;
    }
    if (auto peer = find_peer(t.peers, node_id); peer && bound && peer->session != bound) {
      outcome = NodeError::connection(std::string(kSessionReplacedInPieces));
      break;
    }
    if (carrying && bound->find_stream(stream_id) != carrying) {
      outcome = NodeError::connection(std::string(kStreamClosedInPieces));
      break;
    }
    // The node's shutdown deactivated the session and woke this wait: no credit comes any more.
    if (bound && !bound->is_active()) {
      outcome = NodeError::shut_down();
      break;
    }
    // The first piece of a reliable message takes the message's room among what the peer holds
    // unfinished from this node before it leaves: the peer leaves a piece it has no room for
    // unacknowledged, and once given up after its resends the message is lost.
    const transport::PieceRoom piece = piece_room_of(one.events, one.extra_flags, reliability);
    bool short_of_room = false;
    if (piece.take != 0 && room.bytes() == 0 && bound) {
      if (auto taken = bound->piece_send_budget().try_take(piece.take)) {
        room = std::move(*taken);
      } else {
        short_of_room = true;
      }
    }
    if (short_of_room) {
      // Nothing of the message has left: it waits for room whether or not packets went before
      // it (a caller cannot wait for room as it waits for credit).
      auto& budget = bound->piece_send_budget();
      const auto now = Clock::now();
      const auto until = budget.stalled_at(give_up, kPieceStall);
      if (now >= until) {
        outcome = NodeError::connection(streams::kPiecesStalled);
        break;
      }
      if (auto silent = silent_subscriber(t, sender, bound.get(), node_id, waiting_since)) {
        outcome = std::move(*silent);
        break;
      }
      if (!budget.has_room(piece.take)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        co_await wait_for_budget(budget, std::min(left, kPieceProbeMax), cut.get());
      }
      continue;
    }
    bool wait = reliability != 0 && !room_for_piece(t, node_id, stream_id);
    std::optional<PreparedPacket> ready;
    if (!wait) {
      auto prepared = prepare_peer_packet(t, one.events, node_id, channel_hint, stream_id, reliability,
                                          one.extra_flags, sender, bound.get());
      if (auto* done = std::get_if<TryPublishOutcome>(&prepared)) {
        const auto* refused = std::get_if<NodeError>(done);
        if (!refused || refused->code != NodeErrc::kStreamBackpressured) {
          outcome = std::move(*done);
          break;
        }
        wait = true;
      } else {
        ready.emplace(std::move(std::get<PreparedPacket>(prepared)));
      }
    }
    if (wait) {
      if (i == 0 && !wait_first) {
        outcome = NodeError::stream_backpressured(stream_id);
        break;
      }
      const auto now = Clock::now();
      if (now >= give_up) {
        outcome = NodeError::connection(std::string(kPieceCreditStalled));
        break;
      }
      if (auto silent = silent_subscriber(t, sender, bound.get(), node_id, waiting_since)) {
        outcome = std::move(*silent);
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - now);
      // A wait that passed without credit asks again, less often while none comes.
      const bool rose = co_await wait_for_piece_room(t, node_id, stream_id, std::min(left, backoff), cut.get());
      if (!rose) backoff = std::min(backoff * 2, kPieceProbeMax);
      continue;
    }
    PendingSend pending{t, *ready, one.events, stream_id, reliability};
    // Cut short in the wait for the socket, the packet is settled as one that may have left.
    unsent.next = i + 1;
    auto sent = co_await t.socket.send_to(ready->packet.view(), ready->dest);
    pending.settled = true;
    auto settled = settle_send(t, *ready, one.events, sent, stream_id, reliability);
    if (!std::holds_alternative<TryPublishSent>(settled)) {
      outcome = std::move(settled);
      break;
    }
    note_piece_left(*ready, one.events, stream_id, room);
    if (!carrying && bound) carrying = bound->find_stream(stream_id);
    ++i;
    give_up = Clock::now() + kPieceStall;
    waiting_since = Clock::now();
    backoff = kPieceProbeAfter;
  }
  unsent.ended = true;
  co_return outcome;
}

// One event in pieces, in order, each a packet of its own (send_in_order).
rt::awaitable<TryPublishOutcome> send_in_pieces(DeliveryTables t, transport::SharedBytes event, std::uint64_t node_id,
                                                std::uint64_t channel_hint, std::uint64_t stream_id,
                                                std::uint8_t reliability, bool wait_first,
                                                std::shared_ptr<const transport::SendCut> cut) {
  auto peer = find_peer(t.peers, node_id);
  if (!peer) co_return TryPublishNoSession{};
  std::vector<OrderedPacket> packets;
  for (auto& piece : transport::cut_into_pieces(event.view(), peer->session->next_piece_message_id(),
                                                peer->session->max_piece_data())) {
    packets.push_back(OrderedPacket{Events{std::move(piece)}, transport::kFlagPiece});
  }
  co_return co_await send_in_order(std::move(t), std::move(packets), node_id, channel_hint, stream_id, reliability,
                                   wait_first, Sender::kPublish, peer->session, {}, std::move(cut));
}

// One event in pieces from the calling thread: the pieces that have credit and window room
// leave here, one after the other, as send_in_order would send them; the rest (all of them when
// the first has none) leave in order from a task of `t.tasks` that waits for room, and Sent is
// reported then. A message that fits the stream's window (a catalogue, a tool's answer) so
// leaves without waking a worker. A refusal before the rest is handed on is reported, as the
// waiting send reports it.
TryPublishOutcome send_pieces_now(DeliveryTables t, const transport::SharedBytes& event, std::uint64_t node_id,
                                  std::uint64_t channel_hint, std::uint64_t stream_id, std::uint8_t reliability,
                                  std::shared_ptr<void> hold, std::shared_ptr<const transport::SendCut> cut) {
  auto peer = find_peer(t.peers, node_id);
  if (!peer) return TryPublishNoSession{};
  std::shared_ptr<transport::VyxSession> bound = peer->session;
  std::vector<OrderedPacket> packets;
  for (auto& piece :
       transport::cut_into_pieces(event.view(), bound->next_piece_message_id(), bound->max_piece_data())) {
    packets.push_back(OrderedPacket{Events{std::move(piece)}, transport::kFlagPiece});
  }
  std::size_t i = 0;
  // A piece sealed (its sequence and credit taken) that the socket had no room for: it goes
  // first from the task.
  std::optional<PreparedPacket> blocked;
  Events blocked_events;
  transport::PieceSendBudget::Hold room;
  while (i < packets.size()) {
    if (cut && cut->is_cut()) return end_cut_send(t, packets, i, stream_id, reliability, bound, room);
    if (reliability != 0 && !room_for_piece(t, node_id, stream_id)) break;
    if (const auto piece = piece_room_of(packets[i].events, packets[i].extra_flags, reliability); piece.take != 0) {
      auto taken = bound->piece_send_budget().try_take(piece.take);
      if (!taken) break;  // the whole message waits for room in the task
      room = std::move(*taken);
    }
    auto prepared = prepare_peer_packet(t, packets[i].events, node_id, channel_hint, stream_id, reliability,
                                        packets[i].extra_flags, Sender::kPublish, bound.get());
    if (auto* done = std::get_if<TryPublishOutcome>(&prepared)) {
      const auto* refused = std::get_if<NodeError>(done);
      if (refused && refused->code == NodeErrc::kStreamBackpressured) break;  // the rest waits for credit
      return std::move(*done);
    }
    auto& p = std::get<PreparedPacket>(prepared);
    auto sent = t.socket.try_send_to(p.packet.view(), p.dest);
    if (!sent && sent.error().would_block()) {
      blocked.emplace(std::move(p));
      blocked_events = std::move(packets[i].events);
      ++i;
      break;
    }
    auto settled = settle_send(t, p, packets[i].events, sent, stream_id, reliability);
    if (!std::holds_alternative<TryPublishSent>(settled)) return settled;
    note_piece_left(p, packets[i].events, stream_id, room);
    ++i;
  }
  if (i == packets.size() && !blocked) return TryPublishSent{};
  packets.erase(packets.begin(), packets.begin() + static_cast<std::ptrdiff_t>(i));
  const rt::TaskGroupRef tasks = *t.tasks;
  tasks.spawn([](DeliveryTables t, std::optional<PreparedPacket> blocked, Events blocked_events,
                 std::vector<OrderedPacket> rest, std::uint64_t node_id, std::uint64_t channel_hint,
                 std::uint64_t stream_id, std::uint8_t reliability, std::shared_ptr<transport::VyxSession> bound,
                 std::shared_ptr<void> hold, transport::PieceSendBudget::Hold room,
                 std::shared_ptr<const transport::SendCut> cut) -> rt::awaitable<void> {
    (void)hold;  // kept until the last piece has left
    if (blocked) {
      PendingSend pending{t, *blocked, blocked_events, stream_id, reliability};
      auto sent = co_await t.socket.send_to(blocked->packet.view(), blocked->dest);
      pending.settled = true;
      auto settled = settle_send(t, *blocked, blocked_events, sent, stream_id, reliability);
      if (!std::holds_alternative<TryPublishSent>(settled)) {
        keep_untold(bound, stream_id, settled);
        co_return;
      }
      note_piece_left(*blocked, blocked_events, stream_id, room);
    }
    if (rest.empty()) co_return;
    const std::shared_ptr<transport::VyxSession> session = bound;
    keep_untold(session, stream_id,
                co_await send_in_order(std::move(t), std::move(rest), node_id, channel_hint, stream_id, reliability,
                                       true, Sender::kPublish, std::move(bound), std::move(room), std::move(cut)));
  }(std::move(t), std::move(blocked), std::move(blocked_events), std::move(packets), node_id, channel_hint, stream_id,
    reliability, std::move(bound), std::move(hold), std::move(room), std::move(cut)));
  return TryPublishSent{};
}

}  // namespace

bool peer_takes_pieces(const DeliveryTables& t, std::uint64_t node_id) {
  if (!t.send_pieces) return false;
  auto peer = find_peer(t.peers, node_id);
  return intake::takes_pieces(peer ? peer->session.get() : nullptr, t.capability_fold.get(), node_id);
}

rt::awaitable<TryPublishOutcome> try_publish_to_peer(DeliveryTables t, Events events, std::uint64_t node_id,
                                                     std::uint64_t channel_hint, std::uint64_t stream_id,
                                                     std::uint8_t reliability,
                                                     std::shared_ptr<const transport::SendCut> cut) {
  if (auto runs = runs_for_path(t, events, node_id)) {
    // One packet after the other. A refusal for credit before the first has left is the
    // caller's to wait on; after it, the rest waits here, as the pieces of an event do. Any
    // other refusal ends the list (the loop leaves by break only, see send_in_pieces).
    using Clock = std::chrono::steady_clock;
    auto give_up = Clock::now() + kPieceStall;
    TryPublishOutcome outcome = TryPublishSent{};
    std::size_t i = 0;
    while (i < runs->size()) {
      outcome = co_await try_publish_to_peer(t, (*runs)[i], node_id, channel_hint, stream_id, reliability);
      const auto* refused = std::get_if<NodeError>(&outcome);
      if (i == 0 || !refused || refused->code != NodeErrc::kStreamBackpressured) {
        if (!std::holds_alternative<TryPublishSent>(outcome)) break;
        ++i;
        give_up = Clock::now() + kPieceStall;
        continue;
      }
      const auto now = Clock::now();
      if (now >= give_up) {
        outcome = NodeError::connection(std::string(kPieceCreditStalled));
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(give_up - now);
      co_await wait_for_piece_room(t, node_id, stream_id, std::min(left, std::chrono::milliseconds(50)));
    }
    co_return outcome;
  }
  if (goes_in_pieces(t, events, node_id)) {
    auto event = events.front();
    co_return co_await send_in_pieces(std::move(t), std::move(event), node_id, channel_hint, stream_id, reliability,
                                      false, std::move(cut));
  }
  auto prepared = prepare_peer_packet(t, events, node_id, channel_hint, stream_id, reliability);
  if (auto* done = std::get_if<TryPublishOutcome>(&prepared)) co_return std::move(*done);
  auto& p = std::get<PreparedPacket>(prepared);
  PendingSend pending{t, p, events, stream_id, reliability};
  auto sent = co_await t.socket.send_to(p.packet.view(), p.dest);
  pending.settled = true;
  co_return settle_send(t, p, events, sent, stream_id, reliability);
}

TryPublishOutcome try_publish_to_peer_now(DeliveryTables t, Events events, std::uint64_t node_id,
                                          std::uint64_t channel_hint, std::uint64_t stream_id,
                                          std::uint8_t reliability, std::shared_ptr<void> hold,
                                          const std::function<void()>& let_go,
                                          std::shared_ptr<const transport::SendCut> cut) {
  if (t.tasks && runs_for_path(t, events, node_id)) {
    // Several packets where one full-size packet would do: they leave from a task, in order,
    // as pieces do.
    const rt::TaskGroupRef tasks = *t.tasks;
    tasks.spawn([](DeliveryTables t, Events events, std::uint64_t node_id, std::uint64_t channel_hint,
                   std::uint64_t stream_id, std::uint8_t reliability, std::shared_ptr<void> hold) -> rt::awaitable<void> {
      (void)hold;  // kept until the last packet has left
      auto peer = find_peer(t.peers, node_id);
      std::shared_ptr<transport::VyxSession> session = peer ? peer->session : nullptr;
      keep_untold(session, stream_id,
                  co_await try_publish_to_peer(std::move(t), std::move(events), node_id, channel_hint, stream_id,
                                               reliability));
    }(std::move(t), std::move(events), node_id, channel_hint, stream_id, reliability, std::move(hold)));
    return TryPublishSent{};
  }
  if (goes_in_pieces(t, events, node_id) && t.tasks) {
    return send_pieces_now(std::move(t), events.front(), node_id, channel_hint, stream_id, reliability,
                           std::move(hold), std::move(cut));
  }
  auto prepared = prepare_peer_packet(t, events, node_id, channel_hint, stream_id, reliability);
  if (auto* done = std::get_if<TryPublishOutcome>(&prepared)) return std::move(*done);
  auto& p = std::get<PreparedPacket>(prepared);
  if (let_go) let_go();
  auto sent = t.socket.try_send_to(p.packet.view(), p.dest);
  if (!sent && sent.error().would_block() && t.tasks) {
    // The socket has no room: the sealed packet (its sequence drawn) leaves from a task that
    // waits for room, as the waiting publish would send it.
    const rt::TaskGroupRef tasks = *t.tasks;
    tasks.spawn(send_prepared_later(std::move(t), std::move(p), std::move(events), stream_id, reliability,
                                    std::move(hold)));
    return TryPublishSent{};
  }
  return settle_send(t, p, events, sent, stream_id, reliability);
}

namespace {
// What a member's publish stream lost since its publishes were last told: the failure of an
// event already reported delivered whose rest went on from a task (keep_untold), or reliable
// packets given up after their resends. The member may lack those events: the next publish to
// it says so and sends it nothing, so that the caller can tell what to publish again; the
// stream goes on, and the publish after it is sent as usual.
std::optional<NodeError> untold_losses(const DeliveryTables& t, std::uint64_t node_id, std::uint64_t stream_id,
                                       std::uint8_t reliability) {
  auto peer = find_peer(t.peers, node_id);
  if (!peer) return std::nullopt;
  auto stream = peer->session->find_stream(stream_id);
  if (!stream) return std::nullopt;
  if (auto failed = stream->take_untold_failure()) {
    return NodeError::connection("publish: an earlier event to subscriber " + sends::hex_id(node_id) +
                                 ", reported delivered when its rest went on from a task, did not reach it (" +
                                 *failed + "); nothing of this publish was sent to it");
  }
  if (reliability == 0) return std::nullopt;
  const std::uint64_t n = stream->take_untold_give_ups();
  if (n == 0) return std::nullopt;
  return NodeError::connection("publish: " + std::to_string(n) + (n == 1 ? " packet" : " packets") +
                               " to subscriber " + sends::hex_id(node_id) + " went unacknowledged through " +
                               std::to_string(transport::ReliableStream::kMaxRetransmissions) + " resends and " +
                               (n == 1 ? "was" : "were") +
                               " given up after earlier publishes: the subscriber may lack their events; nothing "
                               "of this publish was sent to it");
}

std::expected<void, NodeError> published(TryPublishOutcome outcome, std::uint64_t node_id) {
  if (std::holds_alternative<TryPublishSent>(outcome)) return {};
  if (std::holds_alternative<TryPublishNoSession>(outcome)) {
    return std::unexpected(NodeError::no_session("publish: no session for subscriber " + sends::hex_id(node_id)));
  }
  return std::unexpected(std::move(std::get<NodeError>(outcome)));
}
}  // namespace

rt::awaitable<std::expected<void, NodeError>> publish_to_peer(DeliveryTables t, Events events, std::uint64_t node_id,
                                                              std::uint64_t channel_hint, std::uint64_t stream_id,
                                                              std::uint8_t reliability) {
  if (auto lost = untold_losses(t, node_id, stream_id, reliability)) co_return std::unexpected(std::move(*lost));
  // Short of credit before anything left, the send waits for the member's grant a little: a
  // publisher faster than one round trip finds the credit of its last packets still on its way
  // back, and a frame refused then would be refused only for that. A member that holds its
  // credit back for longer is refused as backpressured, one that went silent as lost.
  using Clock = std::chrono::steady_clock;
  const auto give_up = Clock::now() + kFirstCreditWait;
  auto backoff = kPieceProbeAfter;
  TryPublishOutcome outcome = TryPublishSent{};
  // The loop leaves by break only (g++ 12 miscompiles a co_return inside a loop of waits).
  for (;;) {
    outcome = co_await try_publish_to_peer(t, events, node_id, channel_hint, stream_id, reliability);
    const auto* refused = std::get_if<NodeError>(&outcome);
    if (!refused || refused->code != NodeErrc::kStreamBackpressured) break;
    if (auto silent = silent_receiver(t, node_id)) {
      outcome = std::move(*silent);
      break;
    }
    const auto now = Clock::now();
    if (now >= give_up) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(give_up - now);
    const bool rose = co_await wait_for_piece_room(t, node_id, stream_id, std::min(left, backoff));
    if (!rose) backoff = std::min(backoff * 2, kPieceProbeMax);
  }
  co_return published(std::move(outcome), node_id);
}

std::expected<void, NodeError> publish_to_peer_now(DeliveryTables t, Events events, std::uint64_t node_id,
                                                   std::uint64_t channel_hint, std::uint64_t stream_id,
                                                   std::uint8_t reliability) {
  if (auto lost = untold_losses(t, node_id, stream_id, reliability)) return std::unexpected(std::move(*lost));
  auto outcome = try_publish_to_peer_now(t, std::move(events), node_id, channel_hint, stream_id, reliability);
  if (const auto* refused = std::get_if<NodeError>(&outcome); refused && refused->code == NodeErrc::kStreamBackpressured) {
    if (auto silent = silent_receiver(t, node_id)) outcome = std::move(*silent);
  }
  return published(std::move(outcome), node_id);
}

rt::awaitable<std::expected<void, NodeError>> send_to_peer(DeliveryTables t, transport::SocketAddress addr,
                                                           bus::SharedBatch batch) {
  const auto node = t.peers.node_at(addr);
  if (!node) co_return std::unexpected(NodeError::unknown_peer());
  co_return co_await send_to_peer_node(std::move(t), *node, std::move(batch));
}

rt::awaitable<std::expected<void, NodeError>> send_to_peer_node(DeliveryTables t, std::uint64_t node_id,
                                                                bus::SharedBatch batch) {
  // What the peer takes is looked up only for an event past one packet.
  std::size_t largest = 0;
  for (const auto& e : batch->events) largest = std::max(largest, e.raw.size());
  if (largest > sends::kMaxEventSize) {
    const std::size_t limit = sends::max_event_for(peer_takes_pieces(t, node_id));
    if (largest > limit) {
      for (const auto& e : batch->events) {
        if (e.raw.size() > limit) co_return std::unexpected(sends::payload_too_large("", e.raw.size(), limit));
      }
    }
  }
  auto peer = find_peer(t.peers, node_id);
  if (!peer) co_return std::unexpected(NodeError::unknown_peer());
  auto& session = *peer->session;
  const std::uint64_t stream_id = batch->shard_id;
  const bool reliable = session.get_or_create_stream(stream_id)->with_reliability(
      [](transport::ReliabilityMode& m) { return m.is_reliable(); });
  const std::uint8_t flags = reliable ? transport::kFlagReliable : 0;

  std::uint64_t sequence = 0;
  auto build = [&](std::span<const ByteView> list, std::uint8_t packet_flags) {
    {
      auto stream = session.get_or_create_stream(stream_id);
      stream->touch();
      sequence = stream->take_tx_seq();
    }
    transport::SharedBytes packet;
    {
      auto builder = session.builder_pool().get();
      // Pooled builders keep the hint of their last channel publish; a push has none.
      builder->channel_hint = 0;
      packet = builder.build(stream_id, sequence, list, packet_flags);
    }
    return packet;
  };

  // Cut greedily at the payload limit of the session's path, then sent packet by packet; the
  // first failure ends the batch (the loop leaves by break: see streams.cpp). An event past one
  // packet of the session goes in pieces, each a packet of its own.
  struct Packet {
    std::vector<ByteView> events;
    std::uint8_t flags = 0;
  };
  const std::size_t room = session.max_payload();
  std::vector<transport::SharedBytes> pieces;
  std::vector<Packet> packets(1, Packet{{}, flags});
  std::size_t sum = 0;
  for (const auto& e : batch->events) {
    if (transport::needs_pieces(e.raw.size(), session.max_event())) {
      const std::size_t first = pieces.size();
      auto cut = transport::cut_into_pieces(e.raw.view(), session.next_piece_message_id(), session.max_piece_data());
      pieces.insert(pieces.end(), std::make_move_iterator(cut.begin()), std::make_move_iterator(cut.end()));
      if (packets.back().events.empty()) packets.pop_back();
      for (std::size_t i = first; i < pieces.size(); ++i) {
        packets.push_back(Packet{{}, static_cast<std::uint8_t>(flags | transport::kFlagPiece)});
        packets.back().events.push_back(pieces[i].view());
      }
      packets.push_back(Packet{{}, flags});
      sum = 0;
      continue;
    }
    const std::size_t cost = 4 + e.raw.size();
    if (!packets.back().events.empty() && sum + cost > room) {
      packets.push_back(Packet{{}, flags});
      sum = 0;
    }
    packets.back().events.push_back(e.raw.view());
    sum += cost;
  }
  if (reliable) {
    // A reliable stream's receiver waits for every number in turn: each packet goes as a
    // reliable publish does, within the stream's credit and windows, and is held for resend.
    // The held events are copies, as the caller's batch may go before their acknowledgement.
    std::vector<OrderedPacket> ordered;
    for (const auto& p : packets) {
      if (p.events.empty()) continue;
      OrderedPacket o{{}, static_cast<std::uint8_t>(p.flags & transport::kFlagPiece)};
      for (const ByteView e : p.events) o.events.push_back(transport::SharedBytes::copy_of(e));
      ordered.push_back(std::move(o));
    }
    session.get_or_create_stream(stream_id)->touch();
    auto outcome = co_await send_in_order(std::move(t), std::move(ordered), node_id, 0, stream_id, 1, false,
                                          Sender::kPush, peer->session);
    if (std::holds_alternative<TryPublishNoSession>(outcome)) co_return std::unexpected(NodeError::unknown_peer());
    if (auto* refused = std::get_if<NodeError>(&outcome)) co_return std::unexpected(std::move(*refused));
    co_return std::expected<void, NodeError>{};
  }
  sends::SendResult result;
  for (const auto& p : packets) {
    if (p.events.empty()) continue;
    result = co_await sends::send_datagram(t.socket, peer->addr, build(p.events, p.flags));
    if (!result) {
      // A packet the socket refused leaves no gap in the stream's numbering (while nobody took
      // a later number); one whose send ran out of time may have left, and keeps its number.
      if (result.error().code != NodeErrc::kTimeout) {
        if (auto stream = session.find_stream(stream_id)) (void)stream->give_back_tx_seq(sequence);
      }
      break;
    }
  }
  if (!result) co_return std::unexpected(std::move(result.error()));
  session.touch();
  co_return std::expected<void, NodeError>{};
}

}  // namespace vyx::mesh::node::channels
