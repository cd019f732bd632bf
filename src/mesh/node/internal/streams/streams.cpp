#include "mesh/node/internal/streams/streams.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/rt/block_on.h"
#include "core/rt/time.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/node/internal/streams/credit_line.h"
#include "mesh/node/internal/sends/sends.h"
#include "transport/failure.h"
#include "transport/io_error.h"
#include "transport/pieces.h"
#include "transport/reliable_stream.h"
#include "transport/session.h"

namespace vyx::mesh::node::streams {

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

using PeerRef = sends::PeerRoute;

std::optional<PeerRef> find_peer(const intake::PeerTables& peers, std::uint64_t node_id) {
  return sends::peer_route(peers, node_id);
}

// The silence of a peer unheard for longer than the tables' bound: a send refused or waiting
// for it is told so, as no credit, acknowledgement or room will come from it while it lasts.
std::optional<StreamError> silence_of(const StreamTables& t, const transport::VyxSession& session,
                                      std::uint64_t peer_node_id) {
  auto text = t.silence.silent_text(session, peer_node_id);
  if (!text) return std::nullopt;
  return StreamError::transport(std::move(*text));
}

// A send that found its stream unconnected for no reason of its own ends so because the node
// shut down, when it did: the caller is told that rather than a bare "not connected". One
// refused for back-pressure by a peer gone silent is told of the silence.
StreamResult said_why(const StreamTables& t, const Stream& stream, StreamResult r) {
  if (!r && r.error().kind == StreamError::Kind::kNotConnected && r.error().text.empty() && t.tasks &&
      t.tasks->stop_requested()) {
    return std::unexpected(StreamError::shut_down());
  }
  if (!r && r.error().kind == StreamError::Kind::kBackpressure) {
    if (auto peer = find_peer(t.peers, stream.peer_node_id)) {
      if (auto silent = silence_of(t, *peer->session, stream.peer_node_id)) return std::unexpected(std::move(*silent));
    }
  }
  return r;
}

// Why a send finds its stream or session gone.
StreamError gone(const transport::VyxSession& session) {
  if (session.replaced()) return StreamError::session_replaced();
  return session.peer_failed() ? StreamError::peer_failed() : StreamError::not_connected();
}

// The room a call took in its peer's PieceSendBudget for the messages in pieces it started and
// whose last piece has not left yet, in order; the batches below `upto` have taken theirs.
struct PieceRooms {
  std::deque<transport::PieceSendBudget::Hold> held;
  std::size_t upto = 0;
};

// What one call shares between its batches.
struct Call {
  const StreamTables& tables;
  const Stream& stream;
  const PeerRef& peer;
  const std::vector<transport::SharedBytes>& events;
  bool sent_any = false;
  PieceRooms rooms{};
  // Its place among the sends waiting on the stream, from its first wait to its end.
  std::optional<CreditPlace> line{};
};

// What every wait of a send looks at first: the stream, failing at once when it is gone
// (closed, evicted or re-created: nothing can come for it) or its session was shut down with
// the node or replaced by a newer one of the peer, and the send's budget, failing with
// `stalled` once it is spent.
std::expected<std::shared_ptr<transport::StreamState>, StreamError> stream_to_wait_on(const Call& call,
                                                                                     Clock::time_point deadline,
                                                                                     const char* stalled) {
  const transport::VyxSession& session = *call.peer.session;
  auto state = session.find_stream(call.stream.stream_id);
  if (!session.is_active() || session.peer_failed() || session.replaced() || !state ||
      state->epoch() != call.stream.epoch) {
    return std::unexpected(gone(session));
  }
  if (auto silent = silence_of(call.tables, session, call.stream.peer_node_id)) return std::unexpected(std::move(*silent));
  if (Clock::now() >= deadline) return std::unexpected(StreamError::transport(stalled));
  return state;
}

// stream_to_wait_on once the send's turn among the sends waiting on the stream came
// (CreditLine): the send ahead of it left, its send done, failed or cut short. Only the first
// in line waits on the stream's signal: a grant wakes it alone, not every waiting send.
rt::awaitable<std::expected<std::shared_ptr<transport::StreamState>, StreamError>> stream_in_turn(
    Call& call, Clock::time_point deadline, const char* stalled) {
  auto found = stream_to_wait_on(call, deadline, stalled);
  if (!found) co_return found;
  // A send that waits again after its turn goes to the back of the line: the sends behind it
  // take theirs before it takes another, as a send of many packets would otherwise hold the
  // stream's credit for all of them while the others' budgets run out.
  if (call.line && call.line->of(found->get()) && call.line->first()) call.line.reset();
  if (!call.line || !call.line->of(found->get())) call.line.emplace(*found);
  if (call.line->first()) co_return found;
  const bool first = co_await call.line->turn(deadline);
  found = stream_to_wait_on(call, deadline, stalled);
  if (found && !first) found = std::unexpected(StreamError::transport(stalled));
  co_return found;
}

// One wait for credit: fails once the batch's budget is spent, and at once when the stream
// is gone (closed, evicted or re-created: no grant can come for it) or its session was shut
// down with the node. The wait ends as soon as a grant raises the stream's credit, and at the
// latest after the back-off, which doubles only when the whole of it passed without a rise
// (grants lost, the receiver silent, or its consumer not polling).
rt::awaitable<StreamResult> await_credit_or_stall(Call& call, Clock::time_point deadline,
                                                  std::chrono::milliseconds& backoff, std::uint32_t want,
                                                  std::uint32_t need) {
  auto found = co_await stream_in_turn(call, deadline, kCreditStalled);
  if (!found) co_return std::unexpected(found.error());
  const auto state = *found;
  // The rest of the call waits for a run's worth of credit, not for each grant, and at least
  // for its next packet's (`need`).
  if (state->wake_at_credit(want, need)) {
    state->wake_at_credit(0);
    co_return StreamResult{};
  }
  const std::uint32_t before = state->tx_credit_remaining();
  bool raised = (co_await rt::timeout(backoff, state->credit_raised().notified())).has_value();
  state->wake_at_credit(0);
  // Credit that came below the run's worth is a rise too: no probe, no longer back-off.
  raised = raised || state->tx_credit_remaining() > before;
  if (raised) {
    state->count_credit_wait_woken();
  } else {
    backoff = std::min(backoff * 2, kMaxBackoff);
    sends::probe_for_credit(call.tables.socket, call.peer, *state);
  }
  co_return StreamResult{};
}

// Whether a reliable stream's windows (of unacknowledged packets, and the congestion window)
// have room for one more packet now; always for a fire-and-forget stream, and for a stream
// gone (the attempt reports that).
bool window_has_room(const Call& call) {
  if (call.stream.config.reliability != Reliability::Reliable) return true;
  auto state = call.peer.session->find_stream(call.stream.stream_id);
  if (!state || state->epoch() != call.stream.epoch) return true;
  return state->with_reliability([](transport::ReliabilityMode& m) { return m.can_send(); });
}

// The packets one run may put out: up to `most` of the room in a reliable stream's windows,
// claimed under the stream's lock until the run is done, so that another sender on the stream
// sizes its run by what this one leaves (each sizing its own by the same room, two runs would
// pass the congestion window together); `most` for a fire-and-forget stream, and for a stream
// gone (the attempt reports that). A packet sent alone claims its place the same way (a run of
// one), kept while it waits for room in the socket.
class RunRoom {
 public:
  RunRoom() = default;
  RunRoom(const Call& call, std::size_t most) : count_(most) {
    if (call.stream.config.reliability != Reliability::Reliable) return;
    auto state = call.peer.session->find_stream(call.stream.stream_id);
    if (!state || state->epoch() != call.stream.epoch) return;
    claim_ = transport::StreamState::RoomClaim(std::move(state), most);
    count_ = claim_.count();
  }
  // What went is recorded as sent by then: the claim goes.
  std::size_t count() const noexcept { return count_; }

 private:
  transport::StreamState::RoomClaim claim_;
  std::size_t count_ = 0;
};

// One wait for room in a reliable stream's windows, as await_credit_or_stall waits for
// credit: ends at the acknowledgement that makes room (or the stream's close), at the latest
// after the back-off, which doubles when the whole of it passed without one.
rt::awaitable<StreamResult> await_room_or_stall(Call& call, Clock::time_point deadline,
                                                std::chrono::milliseconds& backoff) {
  auto found = co_await stream_in_turn(call, deadline, kWindowStalled);
  if (!found) co_return std::unexpected(found.error());
  const auto state = *found;
  // Watched before the look: room made after it still raises the signal.
  const transport::StreamState::RoomWatch watch(state);
  if (state->with_reliability([](transport::ReliabilityMode& m) { return m.can_send(); })) co_return StreamResult{};
  const bool raised = (co_await rt::timeout(backoff, state->credit_raised().notified())).has_value();
  if (!raised) backoff = std::min(backoff * 2, kMaxBackoff);
  co_return StreamResult{};
}

// One wait for room in a scheduled stream's queue, which the router makes as it takes the
// queued packets: ends at the router's next take from it (or the stream's close), at the
// latest after the back-off, which doubles when the whole of it passed. Trying again at once
// instead would keep the worker from the router, for good when every worker does so.
rt::awaitable<StreamResult> await_queue_room_or_stall(const Call& call, Clock::time_point deadline,
                                                      std::chrono::milliseconds& backoff) {
  if (auto found = stream_to_wait_on(call, deadline, kCreditStalled); !found) co_return std::unexpected(found.error());
  const bool room = (co_await rt::timeout(
                         backoff, call.tables.scheduler->wait_for_room(call.stream.stream_id, call.stream.peer_node_id)))
                        .has_value();
  if (!room) backoff = std::min(backoff * 2, kMaxBackoff);
  co_return StreamResult{};
}

// Fills the record a sent packet of events [begin, end) is held for resend by.
void fill_held(transport::RetransmitDescriptor& d, const Stream& stream, std::uint64_t sequence,
               const std::vector<transport::SharedBytes>& events, std::size_t begin, std::size_t end,
               std::uint8_t flags) {
  transport::hold_events(d, std::span(events).subspan(begin, end - begin));
  d.sequence = sequence;
  d.stream_id = stream.stream_id;
  d.flags = flags;
}

transport::SharedDescriptor held_packet(const Stream& stream, std::uint64_t sequence,
                                        const std::vector<transport::SharedBytes>& events, std::size_t begin,
                                        std::size_t end, std::uint8_t flags,
                                        std::shared_ptr<transport::DepartureMark> departure) {
  auto d = std::make_shared<transport::RetransmitDescriptor>();
  fill_held(*d, stream, sequence, events, begin, end, flags);
  d->departure = std::move(departure);
  return d;
}

// A scheduled packet's record for resend and the mark the router sets when the packet leaves.
// A run's pairs lie in one block, allocated once for the run: one a packet was most of what a
// holder's workers allocated a packet, and each was freed on the receive thread as its
// acknowledgement came, into the arena of the worker that made it. The queued packets' holds
// on their marks and the resend records keep the block until the last of the run is marked
// and acknowledged; a record points at its own mark without owning it, as a record cannot own
// itself.
struct HeldAndMark {
  transport::RetransmitDescriptor held;
  transport::DepartureMark mark;
};

// Records `held` (in sequence order) as sent on a reliable stream, under one hold of its
// reliability lock, and wakes the retransmit loop once.
void register_retransmit(transport::VyxSession& session, const Stream& stream,
                         std::span<transport::SharedDescriptor> held, const std::shared_ptr<rt::Notify>& wake) {
  if (held.empty()) return;
  auto state = session.find_stream(stream.stream_id);
  if (!state || state->epoch() != stream.epoch) return;
  state->with_reliability([&](transport::ReliabilityMode& m) {
    for (auto& d : held) (void)m.on_send(std::move(d));
  });
  if (wake) wake->notify_one();
}

std::uint64_t batch_cost(std::size_t sum) {
  return std::min<std::uint64_t>(std::uint64_t{sum} + PACKET_OVERHEAD, std::numeric_limits<std::uint32_t>::max());
}

// One packed run of a call's events: [begin, end), `cost` bytes of credit; `piece` for the one
// event of a packet that carries a piece of a larger event. On a reliable stream the first
// piece of a message takes `room` in the peer's PieceSendBudget, which the packet of its last
// piece (`ends_message`) hands to the stream.
struct Batch {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::uint32_t cost = 0;
  bool piece = false;
  std::size_t room = 0;
  bool ends_message = false;
};

// The events of a call as the session's packets carry them: on a session fitted to a path
// narrower than a full-size packet, an event past one of its packets is replaced by its pieces
// (`pieces` marks them). Nothing changes anywhere else.
void fit_to_path(transport::VyxSession& session, std::vector<transport::SharedBytes>& events,
                 std::vector<bool>& pieces) {
  const std::size_t max_event = session.max_event();
  if (std::none_of(events.begin(), events.end(), [&](const auto& e) { return transport::needs_pieces(e.size(), max_event); })) {
    return;
  }
  std::vector<transport::SharedBytes> out;
  pieces.clear();
  for (auto& e : events) {
    if (!transport::needs_pieces(e.size(), max_event)) {
      out.push_back(std::move(e));
      pieces.push_back(false);
      continue;
    }
    for (auto& p : transport::cut_into_pieces(e.view(), session.next_piece_message_id(), session.max_piece_data())) {
      out.push_back(std::move(p));
      pieces.push_back(true);
    }
  }
  events = std::move(out);
}

std::vector<Batch> batches_of(const transport::VyxSession& session, const std::vector<transport::SharedBytes>& events,
                              const std::vector<bool>& pieces, bool reliable) {
  std::vector<Batch> out;
  auto add = [&](std::size_t begin, std::size_t end, bool piece) {
    std::size_t sum = 0;
    for (std::size_t i = begin; i < end; ++i) sum += events[i].size() + 4;
    out.push_back(Batch{begin, end, static_cast<std::uint32_t>(batch_cost(sum)), piece});
  };
  if (pieces.empty()) {
    for (const auto& [begin, end] : pack_events(events, session.max_payload())) add(begin, end, false);
    return out;
  }
  // Runs of whole events packed as ever, each piece a packet of its own.
  const std::size_t room = session.max_payload();
  std::size_t start = 0;
  std::size_t sum = 0;
  auto flush = [&](std::size_t end) {
    if (end > start) add(start, end, false);
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (pieces[i]) {
      flush(i);
      add(i, i + 1, true);
      const transport::PieceRoom piece = transport::piece_room(events[i].view());
      if (reliable) out.back().room = piece.take;
      out.back().ends_message = piece.ends_message;
      start = i + 1;
      sum = 0;
      continue;
    }
    const std::size_t cost = events[i].size() + 4;
    if (i > start && sum + cost > room) {
      flush(i);
      start = i;
      sum = 0;
    }
    sum += cost;
  }
  flush(events.size());
  return out;
}

std::uint8_t batch_flags(const Call& call, const Batch& b) {
  const std::uint8_t reliable = call.stream.config.reliability == Reliability::Reliable ? transport::kFlagReliable : 0;
  return static_cast<std::uint8_t>(reliable | (b.piece ? transport::kFlagPiece : 0));
}

// Takes the room batch `i` needs in the peer's PieceSendBudget (the first piece of a message on
// a reliable stream) unless it holds it already; false when the messages ahead leave too little.
bool take_piece_room(Call& call, const Batch& b, std::size_t i) {
  if (b.room == 0 || i < call.rooms.upto) return true;
  auto hold = call.peer.session->piece_send_budget().try_take(b.room);
  if (!hold) return false;
  call.rooms.held.push_back(std::move(*hold));
  call.rooms.upto = i + 1;
  return true;
}

// A piece left as packet `sequence`: the messages the call holds room for still move, and the
// room of one whose last piece this was goes to the stream, which gives it back once the peer
// has acknowledged every piece of it.
void note_piece_sent(Call& call, const Batch& b, std::uint64_t sequence) {
  if (!b.piece || call.rooms.held.empty()) return;
  auto& session = *call.peer.session;
  session.piece_send_budget().note_progress(Clock::now());
  if (!b.ends_message) return;
  transport::PieceSendBudget::Hold hold = std::move(call.rooms.held.front());
  call.rooms.held.pop_front();
  if (auto state = session.find_stream(call.stream.stream_id); state && state->epoch() == call.stream.epoch) {
    state->hold_piece_room(sequence, std::move(hold));
  }
}

// One wait for room in the peer's PieceSendBudget for a message of `room` bytes: ends when a
// message ahead gives its room back (or the stream goes), at the latest at the batch's
// `deadline`, which the messages ahead push on while the peer still acknowledges their pieces
// (kPiecesStalled once they made no progress within the send budget).
rt::awaitable<StreamResult> await_piece_room_or_stall(const Call& call, std::size_t room, Clock::time_point deadline) {
  auto& budget = call.peer.session->piece_send_budget();
  const auto until = budget.stalled_at(deadline, kStallBudget);
  if (auto found = stream_to_wait_on(call, until, kPiecesStalled); !found) co_return std::unexpected(found.error());
  // Watched by the wait itself: a release just before it leaves the permit the wait takes.
  if (budget.has_room(room)) co_return StreamResult{};
  // Woken too when the peer would pass for silent, unless it is heard from by then.
  auto wake = until;
  if (auto look = call.tables.silence.look_again_at(*call.peer.session, call.stream.peer_node_id)) {
    wake = std::min(wake, *look);
  }
  (void)co_await rt::timeout(wake - Clock::now(), budget.released().notified());
  co_return StreamResult{};
}

// What one attempt to send a batch without waiting came to. kWouldBlock leaves the packet
// built and its credit, sequence number and place in the windows held, for a wait on the
// socket. kQueueFull: the scheduler's queue of the stream had no room; kNoRoom: the reliable
// stream's windows had none (nothing is held).
enum class Step : std::uint8_t { kSent, kFailed, kNoCredit, kWouldBlock, kQueueFull, kNoRoom };

struct Attempt {
  Step step = Step::kFailed;
  StreamError error;  // of kFailed
  std::optional<transport::TxCreditAcquired> slot;
  transport::SharedBytes packet;
  std::shared_ptr<transport::DepartureMark> departure;  // of a packet handed to the scheduler
  RunRoom room;  // of a kWouldBlock packet, until it is recorded as sent or given back
};

// A fire-and-forget packet is recorded before it is handed to the socket: on loopback the
// receiver can take it and its grant can come back before the send call has returned, and a
// grant that finds no record of the packet returns nothing for it.
void note_sending(Call& call, const Batch& b, const transport::TxCreditAcquired& slot) {
  if (call.stream.config.reliability == Reliability::Reliable) return;
  auto& session = *call.peer.session;
  if (auto state = session.find_stream(call.stream.stream_id); state && state->epoch() == call.stream.epoch) {
    state->note_sent(slot.sequence, b.cost, steady_ns());
  }
}

// The packet left: its credit stays spent.
void finish_sent(Call& call, const Batch& b, transport::TxCreditAcquired& slot,
                 std::shared_ptr<transport::DepartureMark> departure = nullptr) {
  slot.guard.disarm();
  if (call.stream.config.reliability == Reliability::Reliable) {
    transport::SharedDescriptor d =
        held_packet(call.stream, slot.sequence, call.events, b.begin, b.end, batch_flags(call, b), std::move(departure));
    register_retransmit(*call.peer.session, call.stream, std::span(&d, 1), call.tables.retransmit_wake);
    note_piece_sent(call, b, slot.sequence);
  }
  call.sent_any = true;
}

void refund(Call& call, transport::TxCreditAcquired& slot);


// A fire-and-forget packet the socket refused after it was recorded counts as lost: its credit
// stays spent and its number taken, and the record gives the credit back as for any lost
// packet. Anything else comes back at once.
void refund_or_lose(Call& call, transport::TxCreditAcquired& slot) {
  auto state = call.peer.session->find_stream(call.stream.stream_id);
  const bool recorded = call.stream.config.reliability != Reliability::Reliable && state &&
                        state->epoch() == call.stream.epoch && !state->reliable() && state->tx_window() != 0;
  if (recorded) {
    slot.guard.disarm();
  } else {
    refund(call, slot);
  }
}

// The packet never left: its credit comes back (the guard, dropped armed), and so does its
// number while nobody took a later one.
void refund(Call& call, transport::TxCreditAcquired& slot) {
  slot.guard = transport::TxSlotGuard();
  auto& session = *call.peer.session;
  if (auto state = session.find_stream(call.stream.stream_id); state && state->epoch() == call.stream.epoch) {
    (void)state->give_back_tx_seq(slot.sequence);
  }
}

// A packet built but not handed to the socket gives its sequence number back and then its
// credit; false, with both kept, when a later number was taken since.
bool take_back(Call& call, transport::TxCreditAcquired& slot) {
  auto state = call.peer.session->find_stream(call.stream.stream_id);
  if (state && state->epoch() == call.stream.epoch && !state->give_back_tx_seq(slot.sequence)) return false;
  slot.guard = transport::TxSlotGuard();
  return true;
}

// A packet of a reliable stream whose number was taken and that neither the socket nor the send
// queue took. The number goes back, with the packet's credit, while nobody has taken a later
// one; once somebody has (another sender on the stream, the cut of a held packet), the packet
// is held for resend as if it had left, its credit spent: a number left behind without its
// packet would be a gap the receiver waits on for good. A packet the socket may have taken
// after all (a wait for room cut short) is held in any case: a second copy is dropped as a
// repeat, while a number used twice would lose the second packet. True when it is held.
bool hold_or_give_back(Call& call, const Batch& b, transport::TxCreditAcquired& slot, bool may_have_left) {
  if (!may_have_left && take_back(call, slot)) return false;
  auto state = call.peer.session->find_stream(call.stream.stream_id);
  if (!state || state->epoch() != call.stream.epoch) {
    slot.guard = transport::TxSlotGuard();  // the stream is gone: nobody waits on its numbers
    return false;
  }
  finish_sent(call, b, slot);
  return true;
}

// The packet waiting for room in the socket while a send waits: settled as one the socket may
// have taken when the wait is cut short (the send cancelled), unless the wait ended first.
struct PendingPacket {
  Call& call;
  const Batch& b;
  transport::TxCreditAcquired& slot;
  bool settled = false;
  ~PendingPacket() {
    if (settled || call.stream.config.reliability != Reliability::Reliable) return;
    try {
      (void)hold_or_give_back(call, b, slot, true);
    } catch (...) {
      // Out of memory while unwinding: the stream's time-outs end it.
    }
  }
};

// A send the kernel refused as too long for the path: the path shrank since the session's
// limit was set. The limit falls to the path's now, so the packets built next fit. A reliable
// packet is then held as if it had left: its resend goes cut to the new size (true). Any other
// refusal, or a packet of a fire-and-forget stream, fails the send as before (false).
bool path_shrank(Call& call, const NodeError& e, std::size_t packet_size) {
  if (!sends::refused_as_too_long(e)) return false;
  call.peer.session->fit_after_refusal(packet_size);
  return call.stream.config.reliability == Reliability::Reliable && call.peer.session->peer_takes_pieces();
}

// Takes the batch's credit and builds its packet into `a` (its slot and packet); false with
// `a` saying why when there is no credit or no stream. With `run`, the packet is built by the
// run's builder and left unsealed there, its long events read from the call's own bytes when it
// is sealed (before the run leaves send_run).
struct RunBuild {
  transport::PacketBuilder& builder;
  std::vector<transport::UnsealedPacket>& unsealed;
};
bool take_and_build(Call& call, const Batch& b, Attempt& a, const RunBuild* run = nullptr) {
  const bool reliable = call.stream.config.reliability == Reliability::Reliable;
  auto& session = *call.peer.session;
  if (session.peer_failed() || session.replaced()) {
    a.step = Step::kFailed;
    a.error = gone(session);
    return false;
  }
  std::expected<transport::TxCreditAcquired, transport::TxCreditRefusal> slot;
  for (;;) {
    slot = session.try_acquire_tx_credit_inner(call.stream.stream_id, call.stream.epoch, b.cost);
    if (slot) break;
    if (slot.error() == transport::TxCreditRefusal::kStreamGone) {
      a.step = Step::kFailed;
      a.error = gone(session);
      return false;
    }
    // Fire-and-forget packets that no grant accounted for in a long while were lost (or
    // their grants were): their credit comes back, and the send tries again at once.
    if (!reliable) {
      auto state = session.find_stream(call.stream.stream_id);
      const auto age = static_cast<std::uint64_t>(std::chrono::nanoseconds(kUnresolvedCreditAge).count());
      const std::uint64_t now = steady_ns();
      if (state && now > age && state->reclaim_sent_before(now - age) > 0) continue;
    }
    a.step = Step::kNoCredit;
    return false;
  }
  {
    // The calling thread's own list, which keeps its room from one packet to the next.
    thread_local std::vector<ByteView> views;
    views.clear();
    for (std::size_t i = b.begin; i < b.end; ++i) views.push_back(call.events[i].view());
    if (run) {
      run->unsealed.push_back(
          run->builder.build_unstamped_over(call.stream.stream_id, slot->sequence, views, batch_flags(call, b)));
      a.packet = run->unsealed.back().packet;
    } else {
      auto builder = session.builder_pool().get();
      // Pooled builders keep the hint of their last channel publish; a stream packet has none.
      builder->channel_hint = 0;
      a.packet = builder.build(call.stream.stream_id, slot->sequence, views, batch_flags(call, b));
    }
  }
  a.slot.emplace(std::move(*slot));
  return true;
}

// Takes the batch's credit, builds its packet and hands it to the socket (or the scheduler),
// never waiting: this runs on whatever thread made the call.
Attempt try_batch_now(Call& call, const Batch& b) {
  const bool reliable = call.stream.config.reliability == Reliability::Reliable;
  Attempt a;
  // The packet's place in the windows, claimed before its number is taken: a look for room
  // alone lets senders racing on the stream take the same last place.
  RunRoom room(call, 1);
  if (room.count() == 0) {
    a.step = Step::kNoRoom;
    return a;
  }
  if (!take_and_build(call, b, a)) return a;
  auto slot = std::move(a.slot);
  a.slot.reset();
  if (call.stream.config.scheduled) {
    transport::QueuedPacket queued{call.peer.addr, a.packet, call.stream.stream_id, call.stream.peer_node_id};
    queued.weight = call.stream.config.fairness_weight;
    // A reliable packet's round trip and time-out run from when it leaves the queue.
    if (reliable) a.departure = queued.departure = std::make_shared<transport::DepartureMark>();
    if (!call.tables.scheduler->enqueue(std::move(queued))) {
      if (!reliable) {
        refund(call, *slot);
      } else if (hold_or_give_back(call, b, *slot, false)) {
        a.step = Step::kSent;
        return a;
      }
      a.step = Step::kQueueFull;
      return a;
    }
    note_sending(call, b, *slot);
  } else {
    note_sending(call, b, *slot);
    auto sent = sends::try_send_datagram_now(call.tables.socket, call.peer.addr, a.packet.view());
    if (!sent) {
      a.step = Step::kWouldBlock;
      a.slot.emplace(std::move(*slot));
      a.room = std::move(room);
      return a;
    }
    if (!*sent) {
      if (path_shrank(call, sent->error(), a.packet.size())) {
        finish_sent(call, b, *slot);
        a.step = Step::kSent;
        return a;
      }
      if (reliable && hold_or_give_back(call, b, *slot, false)) {
        a.step = Step::kSent;
        return a;
      }
      if (!reliable) refund_or_lose(call, *slot);
      a.error = StreamError::transport(sent->error().detail);
      return a;
    }
  }
  finish_sent(call, b, *slot, std::move(a.departure));
  a.step = Step::kSent;
  return a;
}

// How far the part of a call made without waiting got.
struct Progress {
  std::size_t next = 0;            // the first batch not sent
  std::optional<Attempt> blocked;  // that batch, built and waiting for room in the socket
  std::optional<StreamResult> done;
};

// The most packets of a call built ahead and handed to the scheduler's queue together.
constexpr std::size_t kRunPackets = 64;
// The most a call hands the socket at once. A run is built and sealed whole before its first
// packet leaves, so a run the size of a 64 KiB window of 1 KiB events (58 packets, 100-150 µs
// to build and seal) left the receiver idle that long, and the sender idle in turn while the
// receiver worked through it: in runs of this size the next run is built while the receiver
// takes the one before.
constexpr std::size_t kSocketRunPackets = 24;

// Whether a call's packets may go a run at a time: those of a reliable stream that sends
// straight to a peer (to the socket), or through the scheduler (to its queue, in one
// step). (A fire-and-forget packet is recorded as it is built, so one built ahead could not
// simply be taken back.)
bool sends_runs(const Call& call) {
  if (call.stream.config.reliability != Reliability::Reliable) return false;
  return call.stream.config.scheduled ? call.tables.scheduler != nullptr
                                       : call.peer.addr.is_v4() || call.peer.addr.is_v6();
}

// Hands a scheduled stream's run of sealed packets to the scheduler's queue in one step: the
// number taken, a prefix. Each packet goes with the mark of `held` the router sets when it
// leaves, from which its round trip and time-out run.
std::size_t queue_run(Call& call, const std::vector<Attempt>& built, const std::shared_ptr<HeldAndMark[]>& held) {
  thread_local std::vector<transport::QueuedPacket> queued;
  queued.clear();
  for (std::size_t k = 0; k < built.size(); ++k) {
    queued.push_back(transport::QueuedPacket{call.peer.addr, built[k].packet, call.stream.stream_id, call.stream.peer_node_id,
                                             std::shared_ptr<transport::DepartureMark>(held, &held[k].mark)});
    queued.back().weight = call.stream.config.fairness_weight;
  }
  const std::size_t taken = call.tables.scheduler->enqueue_run(queued);
  queued.clear();
  return taken;
}

// Builds the packets of the batches from `p.next` on while credit allows, up to a run, and
// hands them to the socket in one go (equal packets leave as one segmented message), or to the
// scheduler's queue for a scheduled stream. What went is recorded as sent; what the socket (or
// the queue) did not take gives its credit and its sequence number back, the latest first, so
// that the next look builds it again. False when nothing went: the next batch then goes alone,
// which tells why.
bool send_run(Call& call, const std::vector<Batch>& batches, Progress& p) {
  thread_local std::vector<Attempt> built;
  thread_local std::vector<ByteView> views;
  thread_local std::vector<transport::UnsealedPacket> unsealed;
  built.clear();
  views.clear();
  unsealed.clear();
  const RunRoom room(call, call.stream.config.scheduled ? kRunPackets : kSocketRunPackets);
  {
    // One builder for the run: its packets are sealed together once all are built, while the
    // loan (and with it the builder's key) lasts.
    auto builder = call.peer.session->builder_pool().get();
    builder->channel_hint = 0;  // pooled builders keep the hint of their last channel publish
    const RunBuild run{builder.builder(), unsealed};
    for (std::size_t i = p.next; i < batches.size() && built.size() < room.count(); ++i) {
      Attempt a;
      if (!take_piece_room(call, batches[i], i) || !take_and_build(call, batches[i], a, &run)) break;
      built.push_back(std::move(a));
    }
    transport::stamp_run(unsealed);
    // A scheduled stream's run is sealed on its sending thread: such senders (a holder's
    // replies) are many at once on the runtime's workers, which seal side by side already.
    if (call.tables.sealer && !call.stream.config.scheduled) {
      call.tables.sealer->seal(unsealed);
    } else {
      for (const auto& u : unsealed) u.seal();
    }
    unsealed.clear();
  }
  std::size_t sent = 0;
  std::shared_ptr<HeldAndMark[]> marked;
  std::size_t marks = 0;
  if (built.size() > 1 && call.stream.config.scheduled) {
    marks = built.size();
    // Each pair is made by its default constructor: make_shared of an array would copy one.
    marked = std::make_shared_for_overwrite<HeldAndMark[]>(marks);
    for (std::size_t k = 0; k < marks; ++k) {
      const Batch& b = batches[p.next + k];
      HeldAndMark& h = marked[k];
      fill_held(h.held, call.stream, built[k].slot->sequence, call.events, b.begin, b.end, batch_flags(call, b));
      h.held.departure = std::shared_ptr<transport::DepartureMark>(std::shared_ptr<void>(), &h.mark);
    }
    sent = queue_run(call, built, marked);
  } else if (built.size() > 1) {
    for (const auto& a : built) views.push_back(a.packet.view());
    sent = call.tables.socket.try_send_run(views, call.peer.addr);
  }
  std::size_t kept = built.size();
  for (; kept > sent && take_back(call, *built[kept - 1].slot); --kept) {
  }
  // Packets whose numbers cannot come back (another send on the stream took a later one
  // meanwhile) are held as if they had left, and go from the resend queue: a number taken
  // never stays a gap. Their timers run from now, not from a departure that will never come.
  // The run is recorded as one.
  thread_local std::vector<transport::SharedDescriptor> held;
  held.clear();
  for (std::size_t k = 0; k < kept; ++k) {
    const Batch& b = batches[p.next + k];
    transport::TxCreditAcquired& slot = *built[k].slot;
    slot.guard.disarm();
    if (k < marks) {
      HeldAndMark& h = marked[k];
      if (k >= sent) h.held.departure.reset();  // never queued: no mark will come
      held.push_back(transport::SharedDescriptor(marked, &h.held));
    } else {
      held.push_back(held_packet(call.stream, slot.sequence, call.events, b.begin, b.end, batch_flags(call, b), nullptr));
    }
  }
  // The records of packets taken back stay in the block unused: they let go of the events now,
  // as their own allocations did when they were dropped.
  for (std::size_t k = kept; k < marks; ++k) marked[k].held = transport::RetransmitDescriptor{};
  marked.reset();
  if (kept > 0) call.sent_any = true;
  register_retransmit(*call.peer.session, call.stream, held, call.tables.retransmit_wake);
  for (std::size_t k = 0; k < kept; ++k) note_piece_sent(call, batches[p.next + k], built[k].slot->sequence);
  held.clear();
  built.clear();
  views.clear();
  p.next += kept;
  return kept > 0;
}

// Sends batches while credit and the socket allow it, without waiting.
Progress send_without_waiting(Call& call, const std::vector<Batch>& batches) {
  Progress p;
  const bool runs = sends_runs(call);
  for (; p.next < batches.size(); ++p.next) {
    // A run advances past what it sent; the batch it stopped at goes alone below.
    while (runs && batches.size() - p.next > 1 && send_run(call, batches, p)) {
    }
    if (p.next == batches.size()) break;
    // The rest of a list the windows have no room for goes as acknowledgements make it.
    if (!window_has_room(call)) {
      if (!call.sent_any) p.done = std::unexpected(StreamError::backpressure());
      return p;
    }
    // A message in pieces the peer has no room for yet waits for the messages ahead, even
    // before anything of the call left: no credit or window of this stream will bring it.
    if (!take_piece_room(call, batches[p.next], p.next)) return p;
    auto a = try_batch_now(call, batches[p.next]);
    switch (a.step) {
      case Step::kSent:
        continue;
      case Step::kFailed:
        p.done = std::unexpected(a.error);
        return p;
      case Step::kNoCredit:
      case Step::kQueueFull:  // as good as no credit
      case Step::kNoRoom:     // as a window found full above
        if (!call.sent_any) p.done = std::unexpected(StreamError::backpressure());
        return p;
      case Step::kWouldBlock:
        p.blocked.emplace(std::move(a));
        return p;
    }
  }
  p.done = StreamResult{};
  return p;
}

// The credit the batches from `from` on take, as far as a wait's threshold cares.
std::uint32_t rest_cost(const std::vector<Batch>& batches, std::size_t from) {
  std::uint64_t sum = 0;
  for (std::size_t i = from; i < batches.size() && sum < std::numeric_limits<std::uint32_t>::max(); ++i) {
    sum += batches[i].cost;
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// The rest of a call, from the batch the part without waiting stopped at: waits for credit
// with the bounded back-off and for room in the socket.
//
// The loops leave by break only, with the outcome in `result` (g++ 12 miscompiles a co_return
// inside a loop of waits).
rt::awaitable<StreamResult> send_rest(Call& call, const std::vector<Batch>& batches, Progress p) {
  const bool reliable = call.stream.config.reliability == Reliability::Reliable;
  StreamResult result;
  const bool runs = sends_runs(call);
  for (std::size_t i = p.next; i < batches.size() && result; ++i) {
    const Batch& b = batches[i];
    std::chrono::milliseconds backoff = kInitialBackoff;
    const auto deadline = Clock::now() + kStallBudget;
    std::optional<Attempt> a = std::move(p.blocked);
    p.blocked.reset();
    for (;;) {
      if (!a && !take_piece_room(call, b, i)) {
        auto waited = co_await await_piece_room_or_stall(call, b.room, deadline);
        if (!waited) {
          result = std::move(waited);
          break;
        }
        co_await rt::stop_point();
        continue;
      }
      if (!a && !window_has_room(call)) {
        auto waited = co_await await_room_or_stall(call, deadline, backoff);
        if (!waited) {
          result = std::move(waited);
          break;
        }
        co_await rt::stop_point();
        continue;
      }
      // What the credit and the windows allow now goes a run at a time; the loop goes on after it.
      if (!a && runs && batches.size() - i > 1) {
        Progress q;
        q.next = i;
        while (batches.size() - q.next > 1 && send_run(call, batches, q)) {
        }
        if (q.next > i) {
          i = q.next - 1;
          break;
        }
      }
      if (!a) a = try_batch_now(call, b);
      if (a->step == Step::kSent) break;
      if (a->step == Step::kNoRoom) {
        a.reset();  // another sender took the place: the look above waits for the next
        continue;
      }
      if (a->step == Step::kFailed) {
        result = std::unexpected(a->error);
        break;
      }
      if (a->step == Step::kWouldBlock) {
        PendingPacket pending{call, b, *a->slot};
        auto sent = co_await sends::send_datagram(call.tables.socket, call.peer.addr, a->packet);
        pending.settled = true;
        if (sent || path_shrank(call, sent.error(), a->packet.size())) {
          finish_sent(call, b, *a->slot);
        } else if (!reliable) {
          refund_or_lose(call, *a->slot);
          result = std::unexpected(StreamError::transport(sent.error().detail));
        } else if (!hold_or_give_back(call, b, *a->slot, sent.error().code == NodeErrc::kTimeout)) {
          result = std::unexpected(StreamError::transport(sent.error().detail));
        }
        break;
      }
      if (!call.sent_any) {
        result = std::unexpected(StreamError::backpressure());
        break;
      }
      const bool queue_full = a->step == Step::kQueueFull;
      a.reset();
      // (Two waits in one conditional expression are miscompiled by g++ 12: one statement each.)
      StreamResult waited;
      if (queue_full) {
        waited = co_await await_queue_room_or_stall(call, deadline, backoff);
      } else {
        waited = co_await await_credit_or_stall(call, deadline, backoff, rest_cost(batches, i), b.cost);
      }
      if (!waited) {
        result = std::move(waited);
        break;
      }
      // A cancel that reached the caller while the grant (or the room) that ended the wait was
      // on its way sends nothing more: the caller may be sending its next list already.
      co_await rt::stop_point();
    }
  }
  co_return result;
}

// Whether the stream gave up packets after their resends since its sends were last told: the
// receiver may lack their events, and the sender is told once, by the send that looks first.
std::optional<std::string> untold_give_ups(const PeerRef& peer, const Stream& stream, bool before) {
  if (stream.config.reliability != Reliability::Reliable) return std::nullopt;
  auto state = peer.session->find_stream(stream.stream_id);
  if (!state || state->epoch() != stream.epoch) return std::nullopt;
  const std::uint64_t n = state->take_untold_give_ups();
  if (n == 0) return std::nullopt;
  return fmt::format("stream send: {} packet{} of this stream went unacknowledged through {} resends and {} given up {}: "
                     "the receiver may lack {}",
                     n, n == 1 ? "" : "s", transport::ReliableStream::kMaxRetransmissions, n == 1 ? "was" : "were",
                     before ? "after earlier sends" : "while this send was under way",
                     before ? "their events; nothing of this send was sent" : "events of this send or of earlier ones");
}

// The end of a call: a send that went is the session's activity, and a give-up of the stream
// while it was under way fails it.
StreamResult settle(const PeerRef& peer, const Stream& stream, StreamResult r) {
  if (!r) return r;
  if (auto lost = untold_give_ups(peer, stream, false)) return std::unexpected(StreamError::transport(std::move(*lost)));
  peer.session->touch();
  return r;
}

// The checks every send makes before anything leaves: the peer, the stream's epoch, the size
// of each event, and the room of a reliable stream's resend window.
std::expected<PeerRef, StreamError> check_send(const StreamTables& t, const Stream& stream,
                                               const std::vector<transport::SharedBytes>& events) {
  auto peer = find_peer(t.peers, stream.peer_node_id);
  if (!peer || !peer->session->is_active()) return std::unexpected(StreamError::not_connected());
  if (peer->session->peer_failed()) return std::unexpected(StreamError::peer_failed());
  auto state = peer->session->find_stream(stream.stream_id);
  if (!state || state->epoch() != stream.epoch) {
    // A handle to a stream of the session that a newer one of the receiver replaced (its node
    // started again under the same identity, say): its epoch names that session.
    if (stream.epoch != 0 && !peer->session->handed_out_epoch(stream.epoch)) {
      return std::unexpected(StreamError::session_replaced());
    }
    return std::unexpected(StreamError::not_connected());
  }
  if (auto big = sends::oversized_event("", events, [&] { return max_event_to(t, stream.peer_node_id); })) {
    return std::unexpected(StreamError::transport(std::move(big->detail)));
  }
  // A list of no events has nothing to wait for: a full window of earlier packets does not
  // refuse it.
  if (stream.config.reliability == Reliability::Reliable && !events.empty()) {
    const bool ok = state->with_reliability([](transport::ReliabilityMode& m) { return m.can_send(); });
    if (!ok) return std::unexpected(StreamError::backpressure());
  }
  if (auto lost = untold_give_ups(*peer, stream, true)) return std::unexpected(StreamError::transport(std::move(*lost)));
  return *std::move(peer);
}


// Waits up to `backoff` for the stream's credit to rise, or for room in a reliable stream's
// window of unacknowledged packets (or the stream to close); true when it came. A stream gone
// since returns at once: the next attempt says so. A wait that ran out asks the peer for its
// grant again, as a waiting send does. With `may_skip`, a wait that finds room and the credit
// of the refused send's first packet (`need`) there already returns at once: they came between
// the refusal and the look. (Not twice in a row: a refusal for another reason, a scheduler
// queue full, would otherwise spin.)
rt::awaitable<bool> wait_for_credit(const StreamTables& t, const Stream& stream, std::chrono::milliseconds backoff,
                                    std::uint32_t need, std::uint32_t want, bool may_skip, bool& skipped) {
  skipped = false;
  auto peer = find_peer(t.peers, stream.peer_node_id);
  auto state = peer ? peer->session->find_stream(stream.stream_id) : nullptr;
  if (!state || state->epoch() != stream.epoch) co_return true;
  // While the window is full, the acknowledgement that frees room in it wakes the wait,
  // whether or not it brings credit. Watched before the look below: room made after it still
  // raises the signal, whose stored permit the wait takes. Only then: with room, every look
  // at the stream would raise it, and a wait for credit would never end to ask for its grant.
  std::optional<transport::StreamState::RoomWatch> watch;
  if (stream.config.reliability == Reliability::Reliable) {
    auto room = [&] { return state->with_reliability([](transport::ReliabilityMode& m) { return m.can_send(); }); };
    if (!room()) watch.emplace(state);
    if (may_skip && room() && (state->tx_window() == 0 || state->tx_credit_remaining() >= need)) {
      skipped = true;
      co_return true;
    }
  }
  // Short of credit alone: woken once a list's worth (or a quarter of the window) is back. A
  // first packet past the whole window finds the window's worth there at every look: its wait
  // runs the back-off, where it returned at once and the retrying send spun at full speed,
  // uncounted and deaf to a cancel.
  const bool by_run = !watch && want > need;
  const bool fits = state->tx_window() == 0 || need <= state->tx_window();
  if (by_run && fits && state->wake_at_credit(want, need)) {
    state->wake_at_credit(0);
    co_return true;
  }
  const std::uint32_t before = state->tx_credit_remaining();
  bool raised = (co_await rt::timeout(backoff, state->credit_raised().notified())).has_value();
  if (by_run) {
    state->wake_at_credit(0);
    raised = raised || state->tx_credit_remaining() > before;
  }
  if (!raised) sends::probe_for_credit(t.socket, *peer, *state);
  co_return raised;
}

// The credit a send of `events` takes in all (an upper bound: a packet each).
std::uint32_t list_cost(const std::vector<transport::SharedBytes>& events) {
  std::uint64_t sum = 0;
  for (const auto& e : events) sum += e.size() + 4 + PACKET_OVERHEAD;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
}

// The credit the first packet of a send of `events` takes (an upper bound).
std::uint32_t first_packet_cost(const StreamTables& t, const Stream& stream,
                                const std::vector<transport::SharedBytes>& events) {
  auto peer = find_peer(t.peers, stream.peer_node_id);
  const std::size_t room = peer ? peer->session->max_payload() : transport::MAX_PAYLOAD_SIZE;
  std::size_t sum = 0;
  for (const auto& e : events) {
    if (sum != 0 && sum + e.size() + 4 > room) break;
    sum += e.size() + 4;
  }
  return static_cast<std::uint32_t>(batch_cost(sum));
}

rt::awaitable<StreamResult> send_rest_owned(StreamTables t, Stream stream, std::vector<transport::SharedBytes> events,
                                            PeerRef peer, std::vector<Batch> batches, Progress p, bool sent_any,
                                            PieceRooms rooms) {
  Call call{t, stream, peer, events, sent_any, std::move(rooms)};
  auto r = co_await send_rest(call, batches, std::move(p));
  co_return said_why(t, stream, settle(peer, stream, std::move(r)));
}

}  // namespace

std::string message(const StreamError& e) {
  switch (e.kind) {
    case StreamError::Kind::kBackpressure:
      return "backpressure";
    case StreamError::Kind::kNotConnected:
      return e.text.empty() ? "not connected" : "not connected: " + e.text;
    case StreamError::Kind::kTransport:
      break;
  }
  return e.text;
}

std::size_t max_event_to(const StreamTables& t, std::uint64_t peer_node_id) {
  if (!t.send_pieces) return sends::kMaxEventSize;
  auto peer = find_peer(t.peers, peer_node_id);
  return sends::max_event_for(
      intake::takes_pieces(peer ? peer->session.get() : nullptr, t.capability_fold.get(), peer_node_id));
}

std::vector<std::pair<std::size_t, std::size_t>> pack_events(const std::vector<transport::SharedBytes>& events,
                                                             std::size_t max_payload) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t start = 0;
  std::size_t sum = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::size_t cost = events[i].size() + 4;
    if (i > start && sum + cost > max_payload) {
      runs.emplace_back(start, i);
      start = i;
      sum = 0;
    }
    sum += cost;
  }
  if (start < events.size()) runs.emplace_back(start, events.size());
  return runs;
}

std::expected<Stream, NodeError> open_stream(const StreamTables& t, std::uint64_t peer_node_id, std::uint64_t stream_id,
                                             StreamConfig config) {
  auto peer = find_peer(t.peers, peer_node_id);
  if (!peer) return std::unexpected(NodeError::no_session("open_stream: no session for peer " + sends::hex_id(peer_node_id)));
  const std::uint64_t epoch = peer->session->open_stream_full(
      stream_id, config.reliability == Reliability::Reliable, config.fairness_weight, config.window_bytes);
  if (t.scheduler) t.scheduler->register_weight(stream_id, std::max<std::uint8_t>(config.fairness_weight, 1), peer_node_id);
  if (peer->session->stream_count() > t.session_stream_limit) {
    peer->session->evict_idle_streams(std::chrono::nanoseconds::max(), static_cast<std::size_t>(t.session_stream_limit));
  }
  return Stream{peer_node_id, stream_id, epoch, config};
}

rt::awaitable<StreamResult> send_on_stream(StreamTables t, Stream stream, std::vector<transport::SharedBytes> events) {
  auto peer = check_send(t, stream, events);
  if (!peer) co_return said_why(t, stream, std::unexpected(peer.error()));
  std::vector<bool> pieces;
  fit_to_path(*peer->session, events, pieces);
  const bool reliable = stream.config.reliability == Reliability::Reliable;
  const auto batches = batches_of(*peer->session, events, pieces, reliable);
  Call call{t, stream, *peer, events};
  Progress p = send_without_waiting(call, batches);
  if (p.done) co_return said_why(t, stream, settle(*peer, stream, std::move(*p.done)));
  // A list of whole events goes on in the caller's own coroutine: the grant that ends its wait
  // for credit resumes it where the caller runs (a Python sender's own thread), with no hand-over
  // to a worker and back once a wait. A cut-short caller leaves whole events unsent, as a refusal
  // would.
  if (!t.tasks || pieces.empty()) {
    StreamResult result = co_await send_rest(call, batches, std::move(p));
    // A session the node's shutdown took is said to be shut down, as for a rest of pieces.
    co_return said_why(t, stream, settle(*peer, stream, std::move(result)));
  }
  // The receiver of an event whose last pieces never leave holds the rest for its assembly's
  // time-out, against its bound for the session, and drops the events that find that bound
  // full, though their packets are acknowledged: the rest is not the caller's to cut short.
  const rt::TaskGroupRef tasks = *t.tasks;
  const bool sent_any = call.sent_any;
  auto rest = tasks.spawn(send_rest_owned(t, stream, std::move(events), *std::move(peer), batches, std::move(p), sent_any,
                                          std::move(call.rooms)));
  auto joined = co_await rest.result();
  if (joined) co_return std::move(*joined);
  // Refused or cut short by the group's stop (the node's shutdown), or ended by a fault of its own.
  if (tasks.stop_requested()) co_return std::unexpected(StreamError::shut_down());
  co_return std::unexpected(StreamError::transport("stream send abandoned"));
}

std::variant<StreamResult, rt::awaitable<StreamResult>> start_send_on_stream(const StreamTables& t, const Stream& stream,
                                                                             std::vector<transport::SharedBytes> events) {
  auto peer = check_send(t, stream, events);
  if (!peer) return said_why(t, stream, std::unexpected(peer.error()));
  std::vector<bool> pieces;
  fit_to_path(*peer->session, events, pieces);
  auto batches = batches_of(*peer->session, events, pieces, stream.config.reliability == Reliability::Reliable);
  Call call{t, stream, *peer, events};
  Progress p = send_without_waiting(call, batches);
  if (p.done) return said_why(t, stream, settle(*peer, stream, std::move(*p.done)));
  const bool sent_any = call.sent_any;
  return send_rest_owned(t, stream, std::move(events), *std::move(peer), std::move(batches), std::move(p), sent_any,
                         std::move(call.rooms));
}

StreamResult send_on_stream_blocking(const rt::Handle& runtime, const StreamTables& t, const Stream& stream,
                                     std::vector<transport::SharedBytes> events) {
  auto started = start_send_on_stream(t, stream, std::move(events));
  if (auto* done = std::get_if<StreamResult>(&started)) return std::move(*done);
  // Out of credit (or of room in the socket) part-way: the rest waits, as a task of the runtime
  // that this thread drives itself, so that the grant that raises the credit resumes the send
  // here instead of on a worker that would then have to wake this thread. A thread inside a
  // runtime goes through block_on, which refuses it.
  auto rest = std::get<rt::awaitable<StreamResult>>(std::move(started));
  if (rt::in_runtime_context()) return rt::block_on(runtime, std::move(rest));
  return rt::run_here(runtime, std::move(rest));
}

namespace {

// When a send that is refused `attempts` times, each after the whole of its back-off, gives up:
// never, for attempts past any bound.
Clock::time_point retry_schedule_end(std::uint64_t attempts) {
  std::chrono::milliseconds total{0};
  std::chrono::milliseconds backoff = kInitialBackoff;
  for (std::uint64_t i = 0; i < attempts; ++i) {
    if (backoff == kMaxBackoff) {
      const std::uint64_t left = attempts - i;
      if (left > static_cast<std::uint64_t>(std::chrono::hours(24 * 365) / kMaxBackoff)) return Clock::time_point::max();
      total += kMaxBackoff * static_cast<std::int64_t>(left);
      break;
    }
    total += backoff;
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
  return rt::deadline_after(total);
}

// The stream of the handle as it is now, or nothing once it is gone.
std::shared_ptr<transport::StreamState> stream_state_of(const StreamTables& t, const Stream& stream) {
  auto peer = find_peer(t.peers, stream.peer_node_id);
  auto state = peer ? peer->session->find_stream(stream.stream_id) : nullptr;
  if (!state || state->epoch() != stream.epoch) return nullptr;
  return state;
}

}  // namespace

rt::awaitable<StreamResult> send_with_retry(StreamTables t, Stream stream, std::vector<transport::SharedBytes> events,
                                            std::uint64_t max_retries) {
  const std::uint64_t attempts = max_retries == std::numeric_limits<std::uint64_t>::max() ? max_retries : max_retries + 1;
  std::chrono::milliseconds backoff = kInitialBackoff;
  StreamResult result;
  bool skipped = false;
  // Behind other sends waiting on the stream, the list waits for its turn (CreditLine) for
  // as long as its own schedule of back-offs would have lasted, then is given up as refused.
  const auto give_up = retry_schedule_end(attempts);
  std::optional<CreditPlace> line;
  for (std::uint64_t i = 0;;) {
    // A cancel that reached the caller while the grant that ended its last wait was on its way
    // sends nothing of the next attempt.
    co_await rt::stop_point();
    // Out of line while it tries: the next in line takes the turn, and a send that must wait
    // part-way takes a place of its own.
    line.reset();
    result = co_await send_on_stream(t, stream, events);
    if (result || result.error().kind != StreamError::Kind::kBackpressure) break;
    if (auto state = stream_state_of(t, stream)) {
      line.emplace(state);
      bool first = line->first();
      if (!first) first = co_await line->turn(give_up);
      if (!first) break;
    }
    // A refusal for want of credit lasts until the receiver gives credit back: the wait ends at
    // that rise, and at the latest after the back-off. Only a wait that ran its whole back-off
    // counts as a retry, so the list is given up no sooner than after the full schedule of
    // back-offs (credit stops rising once the window is full again).
    if (co_await wait_for_credit(t, stream, backoff, first_packet_cost(t, stream, events), list_cost(events), !skipped,
                                 skipped)) {
      continue;
    }
    backoff = std::min(backoff * 2, kMaxBackoff);
    if (++i >= attempts) break;
  }
  co_return result;
}

namespace {

std::shared_ptr<transport::VyxSession> session_of(const intake::PeerTables& peers, std::uint64_t peer_node_id,
                                                  std::uint64_t incarnation) {
  auto peer = find_peer(peers, peer_node_id);
  if (!peer || (incarnation != 0 && peer->session->session_id() != incarnation)) return nullptr;
  return std::move(peer->session);
}

}  // namespace

void mark_peer_failed(const intake::PeerTables& peers, std::uint64_t peer_node_id, std::uint64_t incarnation) {
  auto session = session_of(peers, peer_node_id, incarnation);
  if (!session) return;
  // Marked first: the sends woken by the give-up find the mark.
  session->set_peer_failed(true);
  (void)session->give_up_held_packets();
}

void drop_waiting_messages(const intake::PeerTables& peers, std::uint64_t peer_node_id, std::uint64_t incarnation,
                           const std::vector<std::uint64_t>& stream_ids) {
  if (stream_ids.empty()) return;
  auto session = session_of(peers, peer_node_id, incarnation);
  if (!session) return;
  for (const std::uint64_t id : stream_ids) {
    if (auto stream = session->find_stream(id)) (void)stream->drop_waiting_heads();
  }
}

void mark_peer_recovered(const intake::PeerTables& peers, std::uint64_t peer_node_id, std::uint64_t incarnation) {
  if (auto session = session_of(peers, peer_node_id, incarnation)) session->set_peer_failed(false);
}

void look_at_held_frames(const intake::PeerTables& peers, std::uint64_t peer_node_id, std::uint64_t stream_id) {
  auto session = session_of(peers, peer_node_id, 0);
  if (!session) return;
  if (auto stream = session->find_stream(stream_id)) stream->look_at_held_again();
}

std::optional<StreamStats> stream_stats(const intake::PeerTables& peers, std::uint64_t peer_node_id,
                                        std::uint64_t stream_id) {
  auto peer = find_peer(peers, peer_node_id);
  if (!peer) return std::nullopt;
  auto s = peer->session->find_stream(stream_id);
  if (!s) return std::nullopt;
  return StreamStats{s->tx_seq(),
                     s->rx_seq(),
                     s->inbound_pending(),
                     s->last_activity_ns(),
                     s->backpressure_events(),
                     s->credit_grants_received(),
                     s->credit_grants_sent(),
                     s->tx_credit_remaining(),
                     s->tx_window(),
                     s->active()};
}

std::optional<std::chrono::nanoseconds> stream_idle(const intake::PeerTables& peers, std::uint64_t peer_node_id,
                                                    std::uint64_t stream_id) {
  auto peer = find_peer(peers, peer_node_id);
  if (!peer) return std::nullopt;
  auto s = peer->session->find_stream(stream_id);
  if (!s) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min<std::uint64_t>(s->idle_ns(), INT64_MAX)));
}

namespace {

void close_on(const StreamTables& t, const PeerRef& peer, std::uint64_t peer_node_id, std::uint64_t stream_id,
              const std::shared_ptr<transport::StreamState>& state) {
  peer.session->close_stream(stream_id);
  // A sender waiting for credit on it learns at once that none can come; one that is about to
  // wait finds the permit and looks at the stream again.
  if (state) state->signal_credit_raised();
  peer.session->piece_send_budget().wake_waiters();
  if (t.scheduler) (void)t.scheduler->remove_stream(stream_id, peer_node_id);
}

}  // namespace

bool close_stream(const StreamTables& t, std::uint64_t peer_node_id, std::uint64_t stream_id) {
  auto peer = find_peer(t.peers, peer_node_id);
  if (!peer) return false;
  close_on(t, *peer, peer_node_id, stream_id, peer->session->find_stream(stream_id));
  return true;
}

bool close_stream(const StreamTables& t, const Stream& stream) {
  auto peer = find_peer(t.peers, stream.peer_node_id);
  if (!peer) return false;
  auto state = peer->session->find_stream(stream.stream_id);
  if (!state || state->epoch() != stream.epoch) return false;
  close_on(t, *peer, stream.peer_node_id, stream.stream_id, state);
  return true;
}

}  // namespace vyx::mesh::node::streams
