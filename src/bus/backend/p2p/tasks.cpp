#include <algorithm>
#include <chrono>
#include <map>

#include "core/clock.h"
#include "core/endian.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "bus/backend/p2p/internal/link.h"
#include "transport/refit.h"
#include "transport/stream_ack_ranges.h"
#include "transport/stream_control.h"

namespace vyx::bus::backend::p2p::detail {

namespace {

// The largest stream id an adapter sends on (batches go on the stream of their shard id).
constexpr std::uint64_t kMaxShardStream = 0xffff;

// Frames of one kind packed into as few control packets as they fit in.
std::vector<SharedBytes> control_packets(VyxSession& session, std::uint16_t subprotocol,
                                         const std::vector<Bytes>& frames, std::size_t max_payload) {
  std::vector<SharedBytes> out;
  if (frames.empty()) return out;
  auto builder = session.builder_pool().get();
  std::vector<ByteView> views;
  std::size_t payload = 0;
  auto emit = [&] {
    if (views.empty()) return;
    out.push_back(builder.build_subprotocol(CONTROL_STREAM_ID, 0, views, 0, subprotocol));
    views.clear();
    payload = 0;
  };
  for (const Bytes& f : frames) {
    if (payload + 4 + f.size() > max_payload || views.size() == MAX_EVENTS_PER_PACKET) emit();
    views.push_back(f);
    payload += 4 + f.size();
  }
  emit();
  return out;
}

// A held packet of `bytes` found lost once more, as `lost` tells, by a time-out or by a request
// for it, with the peer heard from since that transmission left (`heard`): counted toward the
// session's fall to the floor (VyxSession::note_timeout). Not once a packet of the session at
// least as large arrived (`largest_arrived`, P2pLink::largest_arrived): the path carries that
// size, and the loss is the path's own, or the refusal of a receiver whose held events fill its
// limit. True when the session fell now, which the link's count of falls takes.
bool note_loss(P2pLink& link, VyxSession& s, const TimedOut& lost, std::uint64_t bytes,
               std::uint64_t largest_arrived, bool heard) {
  if (!s.note_timeout(lost.timeouts, bytes, lost.last_try, heard && largest_arrived < bytes)) return false;
  link.counters.path_falls.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The held packets of `stream` that the peer's resend request (`base`, `mask`) has go again. A
// packet the request found lost once more counts toward the fall as a time-out of it would:
// a receiver that gets the small packets sent after a large one the path drops asks for the
// large one again and again, and each resend restarts its timer, which so never runs out. The
// request is the peer heard from; a transmission that left into an outage says nothing of the
// path. `largest_arrived` is taken once needed, for every request of the datagram.
std::vector<SharedDescriptor> resend_requested(P2pLink& link, VyxSession& s, StreamState& stream, std::uint64_t base,
                                               std::uint64_t mask, std::optional<std::uint64_t>& largest_arrived) {
  std::vector<TimedOut> lost;
  auto due = stream.with_reliability([&](ReliabilityMode& m) { return m.on_nack(base, mask, lost); });
  for (std::size_t i = 0; i < due.size() && i < lost.size(); ++i) {
    const auto bytes = packet_charge(*due[i]);
    if (lost[i].timeouts == 0 || !s.probes_after_timeout(bytes)) continue;
    if (!largest_arrived) largest_arrived = P2pLink::largest_arrived(s);
    (void)note_loss(link, s, lost[i], bytes, *largest_arrived, lost[i].heard_before_send);
  }
  return due;
}

// Datagrams of the stream-window subprotocols from the peer.
rt::awaitable<void> handle_control(P2pLink& link, const VyxSocket& socket, const std::shared_ptr<VyxSession>& s,
                                   std::uint16_t subprotocol, const std::vector<SharedBytes>& frames) {
  bool acked = false;
  std::vector<SharedDescriptor> again;
  // Fallen below the path's size (the session's limit under the link's): held packets past it
  // wait for their markers' answers, which acknowledgements bring.
  const bool fallen = s->peer_takes_pieces() && s->max_packet() < link.packet_limit.load(std::memory_order_relaxed);
  std::vector<std::shared_ptr<StreamState>> answered;
  std::optional<std::uint64_t> largest_arrived;  // of the session, once a request needs it
  auto note_answered = [&](std::uint64_t stream_id) {
    if (!fallen) return;
    auto stream = s->find_stream(stream_id);
    if (stream && std::find(answered.begin(), answered.end(), stream) == answered.end()) answered.push_back(stream);
  };
  for (const SharedBytes& f : frames) {
    if (subprotocol == SUBPROTOCOL_STREAM_GRANT) {
      if (auto g = StreamGrant::decode(f)) {
        s->apply_credit_grant(g->stream_id, g->consumed, g->acknowledged, g->reach);
        acked = true;
        note_answered(g->stream_id);
      }
    } else if (subprotocol == SUBPROTOCOL_STREAM_ACK_RANGES) {
      auto m = StreamAckRanges::decode(f);
      if (!m || s->is_grant_quarantined(m->stream_id)) continue;
      if (auto stream = s->find_stream(m->stream_id)) {
        stream->with_reliability([&](ReliabilityMode& mode) { mode.on_ack_ranges(m->cumulative, m->ranges); });
        acked = true;
        note_answered(m->stream_id);
      }
    } else if (subprotocol == SUBPROTOCOL_STREAM_NACK) {
      auto m = StreamNack::decode(f);
      if (!m || s->is_grant_quarantined(m->stream_id)) continue;
      if (auto stream = s->find_stream(m->stream_id)) {
        // Cut as they go out (resend) where they no longer fit the session's packets.
        auto d = resend_requested(link, *s, *stream, m->nack.base, m->nack.mask, largest_arrived);
        again.insert(again.end(), d.begin(), d.end());
      }
    }
  }
  // A held packet whose marker was answered while it was not goes now, cut to the floor: the
  // request for it may be lost, and its time-out, backed off by the time-outs that brought the
  // fall, may be seconds away.
  const std::uint64_t room = s->max_packet();
  for (const auto& stream : answered) {
    auto cut = stream->with_reliability([&](ReliabilityMode& m) { return m.take_answered_markers(room); });
    for (auto& d : cut) {
      if (std::find(again.begin(), again.end(), d) == again.end()) again.push_back(std::move(d));
    }
  }
  if (acked) link.bump_progress();
  co_await resend(link, socket, *s, again);
}

// Opens an authenticated packet and commits its counter; nothing for one to drop.
std::optional<SharedBytes> open(VyxSession& s, ParsedPacket& packet) {
  const VyxHeader& h = packet.header;
  if (!packet.sealed_payload()) return std::nullopt;  // the length rule
  // No source check for data: the authenticated encryption decides.
  auto plain = s.rx_cipher().decrypt_to_bytes(h.packet_counter, h.associated_data(), std::move(packet.payload));
  if (!plain || !s.rx_cipher().commit(h.packet_counter)) return std::nullopt;
  return std::move(*plain);
}

// The one event of a piece packet, when it is a piece of an event this adapter carries (at most
// kMaxEventBytes long). The assembly checks the rest.
std::optional<SharedBytes> piece_of(const SharedBytes& plain, std::uint16_t event_count) {
  auto events = EventFrame::read_events(plain, event_count);
  if (events.size() != 1 || events.front().size() < PIECE_HEADER_SIZE) return std::nullopt;
  if (read_piece_header(events.front().data()).total_len > VyxAdapter::kMaxEventBytes) return std::nullopt;
  return std::move(events.front());
}

// The data path, on the receive thread: open, let the stream's mode decide, store the events
// for polling.
void receive_data(P2pLink& link, const std::shared_ptr<VyxSession>& s, ParsedPacket& packet) {
  auto& c = link.counters;
  const VyxHeader h = packet.header;
  auto plain = open(*s, packet);
  // A sender's stream is its batch's shard, a 16-bit number: a packet naming any other stream
  // comes from no adapter, and taking it would have the session keep a stream for every such
  // number for as long as the link lives.
  if (!plain || h.stream_id > kMaxShardStream) {
    c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!link.confirm(s, packet.source)) {
    c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Pieces come only from a peer that was told in the handshake that they are taken; from any
  // other the flag means nothing and the packet is read as the events it frames.
  std::optional<SharedBytes> piece;
  if ((h.flags & kFlagPiece) != 0 && s->peer_takes_pieces()) {
    piece = piece_of(*plain, h.event_count);
    if (!piece) {
      c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  s->touch();
  c.packets_received.fetch_add(1, std::memory_order_relaxed);
  auto stream = s->get_or_create_stream_for_packet(h.stream_id, h.is_reliable() || s->default_reliable());
  // A peer configured without reliability never resends: its packets are not held to the
  // reliable order even where this side's stream is reliable (the replay window already keeps
  // each one to a single delivery).
  const bool tracked = stream->reliable() && h.is_reliable();
  if (!link.inbound.has_room()) {
    // Held events fill the limit. A reliable packet stays unacknowledged (and unrecorded), so
    // the sender sends it again; any other is lost here.
    if (tracked) {
      c.packets_unacknowledged_full.fetch_add(1, std::memory_order_relaxed);
    } else {
      c.events_dropped_full.fetch_add(h.event_count, std::memory_order_relaxed);
    }
    return;
  }
  const auto decision = stream->accept_received(h.sequence, plain->size(), tracked || !stream->reliable());
  // Duplicates of reliable packets are acknowledged again: the earlier answer may be lost.
  if (tracked) link.owe_ack(s, h.stream_id);
  if (!decision.deliver) {
    c.duplicates_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto shard = static_cast<std::uint16_t>(h.stream_id % link.inbound.num_shards());
  if (piece) {
    // Taken only once the stream took its packet: a piece of a packet refused as a repeat is
    // not kept, so a message never completes in a packet that is then dropped.
    auto joined = s->pieces(link.piece_budget).add(h.stream_id, piece->view(), std::chrono::steady_clock::now(),
                                                  h.sequence, stream->reliable());
    if (joined.outcome == PieceAssembly::Outcome::kRefused || joined.outcome == PieceAssembly::Outcome::kNoRoom) {
      c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    }
    if (joined.outcome != PieceAssembly::Outcome::kComplete) return;
    c.events_joined.fetch_add(1, std::memory_order_relaxed);
    const std::size_t stored = link.inbound.deliver(shard, std::move(joined.framed), 1);
    c.events_received.fetch_add(stored, std::memory_order_relaxed);
    return;
  }
  const std::size_t stored = link.inbound.deliver(shard, std::move(*plain), h.event_count);
  c.events_received.fetch_add(stored, std::memory_order_relaxed);
}

// A data packet taken on the receive thread: the checks the receive task makes, then the data
// path.
void receive_event_packet(P2pLink& link, Datagram d) {
  auto& c = link.counters;
  auto packet = ParsedPacket::parse(std::move(d.bytes), d.source);
  if (!packet || !link.admits(packet->source)) {
    c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  auto s = link.session_for(packet->header.session_id);
  if (!s) {
    c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  receive_data(link, s, *packet);
}

// A datagram that claims to be a data packet of the events subprotocol (the parse still checks
// it in full).
bool is_event_packet(const SharedBytes& b) {
  if (b.size() < HEADER_SIZE) return false;
  if (b.data()[header_offset::kFlags] & (kFlagHandshake | kFlagHeartbeat)) return false;
  return core::load_le<std::uint16_t>(b.data() + header_offset::kSubprotocolId) == SUBPROTOCOL_EVENTS;
}

// The receive thread's intake: it opens and stores every data packet of the events
// subprotocol itself, in arrival order, which keeps each stream's packets in their order and
// costs no thread hand-over per packet (an event reaches the poll sooner, and a burst is taken
// out of the socket's buffer as fast as one thread opens packets, the rate of the transport
// itself). The other datagrams (handshakes, heartbeats, acknowledgements) are left at the end
// of the batch, in their order, for the receive task; none of them is ordered against data
// packets. Returns how many it took from the front.
std::size_t take_event_packets(P2pLink& link, std::span<Datagram> batch) {
  std::size_t left = 0;  // datagrams for the receive task, moved to the front meanwhile
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (is_event_packet(batch[i].bytes)) {
      receive_event_packet(link, std::move(batch[i]));
    } else {
      if (left != i) batch[left] = std::move(batch[i]);
      ++left;
    }
  }
  // The taken ones go first: the rest keep their order behind them.
  std::rotate(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(left), batch.end());
  return batch.size() - left;
}

rt::awaitable<void> handle_datagram(const std::shared_ptr<P2pLink>& link, const VyxSocket& socket, Datagram d) {
  auto& c = link->counters;
  // A handshake answer is handed over whole; any other datagram keeps its buffer to itself, so
  // that it opens in place.
  const bool handshake = d.bytes.size() > header_offset::kFlags && (d.bytes[header_offset::kFlags] & kFlagHandshake);
  const SharedBytes whole = handshake ? d.bytes : SharedBytes();
  auto packet = ParsedPacket::parse(std::move(d.bytes), d.source);
  if (!packet) {
    c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  const VyxHeader& h = packet->header;
  if (!link->admits(packet->source)) {
    auto& refused = h.is_handshake() ? c.handshakes_refused : c.datagrams_dropped;
    refused.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  if (h.is_handshake()) {
    if (link->initiator) {
      // Only an answer to a re-handshake in flight, and only from the peer.
      std::lock_guard lock(link->answer_mutex);
      if (link->answer_tx && packet->source == link->peer_addr) {
        (void)link->answer_tx->try_send(Datagram{whole, packet->source});
      }
      co_return;
    }
    co_await accept_handshake(link, socket, std::move(*packet));
    co_return;
  }
  auto s = link->session_for(h.session_id);
  if (!s) {
    c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  if (h.is_heartbeat()) {
    if (!s->verify_and_touch_heartbeat(*packet) || !link->confirm(s, packet->source)) {
      c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    c.heartbeats_received.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  if (h.subprotocol_id == SUBPROTOCOL_EVENTS) {
    // The receive thread takes these itself; one it left is stored here all the same.
    receive_data(*link, s, *packet);
    co_return;
  }
  auto plain = open(*s, *packet);
  if (!plain || !link->confirm(s, packet->source)) {
    c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  link->note_answer(*s);
  const auto frames = EventFrame::read_events(*plain, h.event_count);
  co_await handle_control(*link, socket, s, h.subprotocol_id, frames);
}

rt::awaitable<std::expected<Datagram, IoError>> next_answer(const rt::Receiver<Datagram>& rx) {
  auto d = co_await rx.recv();
  if (!d) co_return std::unexpected(IoError::receiver_closed());
  co_return std::move(*d);
}

// Takes datagrams until the receive thread ends. Runs inside one stop race for its whole life
// rather than one per datagram: a race per receive cost a spawn and two hand-overs between
// runtime threads for every packet, on the latency path and the throughput path alike.
rt::awaitable<void> receive_loop(std::shared_ptr<P2pLink> link, VyxSocket socket, BatchedPacketReceiver& receiver) {
  for (;;) {
    auto d = co_await receiver.recv();
    if (!d) {
      if (d.error().kind == IoErrorKind::kReceiverClosed) co_return;
      continue;
    }
    co_await handle_datagram(link, socket, std::move(*d));
  }
}

rt::awaitable<void> receive_task(std::shared_ptr<P2pLink> link, VyxSocket socket,
                                 std::unique_ptr<BatchedPacketReceiver> receiver, rt::StopSignal stop) {
  // A stop ends the loop at its current wait.
  (void)co_await stop.until_stopped(receive_loop(std::move(link), std::move(socket), *receiver));
}

rt::awaitable<void> heartbeat_task(std::shared_ptr<P2pLink> link, VyxSocket socket, rt::StopSignal stop) {
  rt::Interval tick(link->heartbeat_interval);
  for (;;) {
    if (!co_await stop.until_stopped(tick.tick())) co_return;
    // Heartbeats never stop while the adapter runs: a silent peer may come back.
    if (auto s = link->current()) {
      const SharedBytes hb = s->build_heartbeat();
      (void)co_await socket.send_to(hb.view(), link->send_addr(*s));
    }
  }
}

rt::awaitable<void> ack_task(std::shared_ptr<P2pLink> link, VyxSocket socket, rt::StopSignal stop) {
  for (;;) {
    // The wait's outcome kept in a variable: GCC 12 builds `if (!co_await ...) co_return;`
    // followed by a second co_await in this loop into a frame that crashes on resumption.
    auto woke = co_await stop.until_stopped(link->ack_notify.notified());
    if (!woke) co_return;
    co_await send_owed_acks(*link, socket);
  }
}

// A probe for a stream none of whose packets was acknowledged yet (its first batch is all large
// packets, which the path drops), on a stream whose packets the peer acknowledged: the peer's
// answer to it counts for the whole session. None when no reliable stream has any.
SharedDescriptor probe_on_another_stream(VyxSession& s) {
  SharedDescriptor probe;
  s.for_each_stream([&](std::uint64_t id, const std::shared_ptr<StreamState>& stream) {
    if (probe || !stream->reliable()) return;
    const std::uint64_t cumulative = stream->with_reliability([](ReliabilityMode& m) { return m.peer_cumulative(); });
    if (cumulative == 0) return;
    auto d = std::make_shared<RetransmitDescriptor>();
    d->sequence = cumulative - 1;
    d->stream_id = id;
    d->flags = kFlagReliable;
    probe = std::move(d);
  });
  return probe;
}

rt::awaitable<void> retransmit_task(std::shared_ptr<P2pLink> link, VyxSocket socket, rt::StopSignal stop) {
  for (;;) {
    // Nothing in flight: nothing can time out, and no sender waits for acknowledgements.
    if (auto s = link->current(); !s || !s->has_unacked()) {
      if (!co_await stop.until_stopped(link->retransmit_notify.notified())) co_return;
      continue;
    }
    // The tick, cut short when an acknowledgement lets held parts of a cut packet go.
    link->reliability_watch->arm_parts();
    const auto woke = co_await stop.until_stopped(
        rt::timeout(VyxAdapter::kRetransmitTick, link->reliability_watch->parts().notified()));
    link->reliability_watch->disarm_parts();
    if (!woke) co_return;
    if (auto s = link->current()) {
      std::vector<SharedDescriptor> due;
      std::vector<TimedOut> timeouts;
      // A stream that wanted a probe and had no acknowledged sequence, and its packet that wanted
      // it.
      std::shared_ptr<StreamState> unprobed;
      SharedDescriptor unprobed_packet;
      // The streams share the path: a packet that arrived on any of them shows it carries
      // datagrams that large.
      const std::uint64_t largest_arrived = P2pLink::largest_arrived(*s);
      s->for_each_stream([&](std::uint64_t, const std::shared_ptr<StreamState>& stream) {
        if (!stream->reliable()) return;
        stream->with_reliability([&](ReliabilityMode& m) {
          auto d = m.get_timed_out(timeouts);
          // The same large packet timing out again and again while the peer answers tells of
          // a path that drops large datagrams (fragments dropped past a hop the kernel does not
          // see): the session falls to the floor, and its held packets are cut as they go out
          // again. A small packet the peer answers goes beside them. Once a packet of the session
          // as large has arrived the path takes its size, and a packet that times out was
          // refused by a receiver whose held events fill its limit (it answers again once it
          // polls): that tells nothing of the path. So does a stream whose packets all came while
          // the receiver was full, once it answers the other streams again: a fall then would cut
          // held packets that did arrive, their answers still on the way, and their later events
          // would come again under new numbers.
          SharedDescriptor probe;  // the first large packet that wants a probe
          for (std::size_t i = 0; i < d.size(); ++i) {
            const auto bytes = packet_charge(*d[i]);
            if (!probe && s->probes_after_timeout(bytes)) probe = d[i];
            (void)note_loss(*link, *s, timeouts[i], bytes, largest_arrived,
                            link->answered_since(*s, timeouts[i].previous_send));
          }
          if (probe) {
            if (auto p = m.answer_probe()) {
              d.push_back(std::move(p));
            } else if (!unprobed) {
              unprobed = stream;
              unprobed_packet = std::move(probe);
            }
          }
          due.insert(due.end(), std::make_move_iterator(d.begin()), std::make_move_iterator(d.end()));
        });
      });
      if (unprobed) {
        if (auto p = probe_on_another_stream(*s)) {
          due.push_back(std::move(p));
        } else if (auto marker = hold_marker(*unprobed, *unprobed_packet)) {
          // Nothing of the session acknowledged: a small packet at a new number draws the answer.
          due.push_back(std::move(marker));
        }
      }
      co_await resend(*link, socket, *s, due);
    }
    // Senders waiting for acknowledgements look again: a packet may have run out of tries, or
    // the peer may have fallen silent.
    link->bump_progress();
  }
}

rt::awaitable<void> rehandshake_task(std::shared_ptr<P2pLink> link, VyxSocket socket, rt::StopSignal stop) {
  rt::Interval tick(std::min<std::chrono::nanoseconds>(link->heartbeat_interval, P2pLink::kRehandshakeLook));
  const auto answer_wait = std::min<std::chrono::nanoseconds>(link->handshake_timeout, P2pLink::kRehandshakeAnswerWait);
  for (;;) {
    if (!co_await stop.until_stopped(tick.tick())) co_return;
    if (!link->silent_past_rehandshake()) continue;

    const std::uint64_t asked_at = core::mono_ns();
    auto [tx, rx] = rt::channel<Datagram>(8);
    {
      std::lock_guard lock(link->answer_mutex);
      link->answer_tx = std::move(tx);
    }
    const NextDatagram next = [&rx]() { return next_answer(rx); };
    auto attempt = co_await stop.until_stopped(initiator_attempt(*link, socket, next, answer_wait));
    {
      std::lock_guard lock(link->answer_mutex);
      link->answer_tx.reset();
    }
    if (!attempt) co_return;  // stopped while waiting for the answer
    auto& done = *attempt;
    if (!done) continue;  // tried again at the next tick while the peer stays silent
    auto s = link->make_session(*done);
    if (!s) continue;
    // Answered: a peer that takes handshakes, not yet the session's peer gone (a live one that
    // lost a heartbeat answers too, and a switch would fail the batches waiting on the current
    // session). The new session waits as pending: the peer's first packet on it (a restarted
    // responder beats at once) makes it current (confirm()); the peer heard on the current one
    // keeps that, the answered session left unused on both sides; silence past peer_gone_after
    // installs it.
    {
      std::lock_guard lock(link->pending_mutex);
      link->pending = *s;
    }
    while (link->current() != *s && !link->heard_since(asked_at) && !link->silent_past_gone()) {
      if (!co_await stop.until_stopped(tick.tick())) co_return;
    }
    bool kept = false;
    {
      // Under the lock a promotion by confirm() takes: promoted, or kept, or neither.
      std::lock_guard lock(link->pending_mutex);
      if (link->current() != *s && !link->silent_past_gone()) {
        kept = true;
        if (link->pending == *s) link->pending.reset();
      }
    }
    if (kept) continue;
    if (link->current() != *s) link->install_session(*s);
    // Counted once batches go on it: a caller that sees the count sends on the new session.
    link->counters.handshakes_completed.fetch_add(1, std::memory_order_relaxed);
    // The responder switches to the new session once it carries authenticated traffic.
    const SharedBytes hb = (*s)->build_heartbeat();
    (void)co_await socket.send_to(hb.view(), (*s)->peer_addr());
  }
}

}  // namespace

rt::awaitable<void> send_owed_acks(P2pLink& link, const VyxSocket& socket) {
  std::vector<std::pair<std::shared_ptr<VyxSession>, std::uint64_t>> owed;
  {
    std::lock_guard lock(link.owed_mutex);
    owed.swap(link.owed);
  }
  std::map<std::shared_ptr<VyxSession>, std::vector<std::uint64_t>> by_session;
  for (auto& [s, id] : owed) by_session[s].push_back(id);
  for (const auto& [s, ids] : by_session) {
    std::vector<Bytes> grants, ranges, nacks;
    for (const std::uint64_t id : ids) {
      auto stream = s->find_stream(id);
      if (!stream) continue;
      std::uint64_t cumulative = 0;
      std::vector<SeqRange> got;
      std::optional<Nack> missing;
      std::optional<std::uint64_t> reach;
      stream->with_reliability([&](ReliabilityMode& m) {
        cumulative = m.rx_ack_seq();
        got = m.build_ack_ranges(StreamAckRanges::kMaxRanges);
        missing = m.build_nack();
        // Told only a peer that showed it takes the longer grant.
        if (s->peer_takes_reach()) reach = m.reach();
      });
      grants.push_back(StreamGrant{id, stream->rx_bytes_consumed(), cumulative, reach}.encode());
      stream->count_credit_grant_sent();
      if (!got.empty()) ranges.push_back(StreamAckRanges::encode(id, cumulative, got));
      if (missing) {
        const auto n = StreamNack{id, *missing}.encode();
        nacks.emplace_back(n.begin(), n.end());
      }
    }
    const std::size_t room = link.payload_room(*s);
    std::vector<SharedBytes> packets = control_packets(*s, SUBPROTOCOL_STREAM_GRANT, grants, room);
    for (auto& p : control_packets(*s, SUBPROTOCOL_STREAM_ACK_RANGES, ranges, room)) packets.push_back(std::move(p));
    for (auto& p : control_packets(*s, SUBPROTOCOL_STREAM_NACK, nacks, room)) packets.push_back(std::move(p));
    if (packets.empty()) continue;
    if (co_await send_all(socket, link.send_addr(*s), packets)) {
      link.counters.control_packets_sent.fetch_add(packets.size(), std::memory_order_relaxed);
    }
  }
}

bool start_tasks(const std::shared_ptr<P2pLink>& link, rt::TaskGroup& group, const VyxSocket& socket) {
  // The receive task owns the thread and holds the link, so the link outlives the thread.
  auto receiver = BatchedPacketReceiver::create(
      socket, [link = link.get()](std::span<Datagram> batch) { return take_event_packets(*link, batch); });
  if (!receiver) return false;
  const rt::StopSignal stop = group.signal();
  group.spawn(receive_task(link, socket, std::move(*receiver), stop));
  group.spawn(heartbeat_task(link, socket, stop));
  group.spawn(ack_task(link, socket, stop));
  group.spawn(retransmit_task(link, socket, stop));
  if (link->initiator) group.spawn(rehandshake_task(link, socket, stop));
  return true;
}

}  // namespace vyx::bus::backend::p2p::detail
