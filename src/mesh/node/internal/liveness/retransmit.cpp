#include "mesh/node/internal/liveness/retransmit.h"

#include <chrono>

#include "core/endian.h"
#include "core/rt/time.h"
#include "mesh/fold/capability_bridge.h"
#include "transport/header.h"
#include "transport/pieces.h"
#include "transport/refit.h"
#include "transport/stream_ack_ranges.h"
#include "transport/stream_control.h"

namespace vyx::mesh::node::liveness {

namespace {

using transport::SharedDescriptor;

struct PeerStreams {
  transport::SocketAddress addr;
  std::shared_ptr<transport::VyxSession> session;
};

std::vector<PeerStreams> peer_sessions(const intake::PeerTables::PeerMap& peers) {
  std::vector<PeerStreams> out;
  for (auto& r : snapshot_recipients(peers)) out.push_back({r.addr, std::move(r.session)});
  return out;
}

struct GapReport {
  std::vector<transport::SeqRange> ranges;
  std::uint64_t stream_id = 0;
  transport::Nack nack;
  std::uint64_t cumulative = 0;
};

// What one tick found on one session's streams, each stream looked at under one hold of its
// reliability lock: the packets that timed out, the streams that gave up, the gaps, and whether
// any stream still needs the next tick.
struct SessionWork {
  std::vector<SharedDescriptor> due;
  std::vector<Bytes> resets;
  std::vector<GapReport> gaps;
  bool again = false;
  std::optional<transport::MonoInstant> next_timer;
};

// `resumes` answers whether the peer takes the resuming reset; asked only once a stream failed.
template <class Resumes>
SessionWork collect(const std::shared_ptr<transport::VyxSession>& session, bool gaps, bool ranges,
                    Resumes&& resumes) {
  SessionWork w;
  std::vector<transport::TimedOut> timeouts;
  const auto now_ns = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  // Pieces that timed out, judged once every stream was looked at.
  struct PieceTimedOut {
    std::shared_ptr<transport::StreamState> stream;
    std::uint64_t sequence;
    std::size_t bytes;
    transport::TimedOut timed_out;
  };
  std::vector<PieceTimedOut> pieces_timed_out;
  session->for_each_stream([&](std::uint64_t id, const std::shared_ptr<transport::StreamState>& s) {
    bool failed = false;
    SharedDescriptor probe;
    s->with_reliability([&](transport::ReliabilityMode& m) {
      // Timed-out packets first: a stream whose last try ran out this tick gives up this tick.
      m.note_peer_heard(session->heard_at());
      auto d = m.get_timed_out(timeouts);
      // The same large packet timing out again and again, with the peer heard from after the
      // transmissions that timed out, tells of a path that drops large datagrams: the session
      // falls to the floor, and its held packets are cut as they go out again. Not so a piece
      // while a packet as large that left after it was acknowledged: the path carries that
      // size, and the peer leaves the first pieces of a new message unacknowledged while it has
      // no room for it (many senders at once). Other packets count even then, as their peer
      // takes them whenever they arrive: on a narrow path behind a small queue, streams of a
      // blob fetch, all at once, lost the resends of their whole windows there time after time
      // while other streams' packets crossed, and without the fall one gave them up after 5 s.
      bool probe_wanted = false;
      for (std::size_t i = 0; i < d.size(); ++i) {
        // A part of a cut packet that goes for the first time, now within the peer's reach.
        if (timeouts[i].timeouts == 0) continue;
        const auto bytes = transport::packet_charge(*d[i]);
        probe_wanted = probe_wanted || session->probes_after_timeout(bytes);
        if ((d[i]->flags & transport::kFlagPiece) != 0) {
          pieces_timed_out.push_back({s, d[i]->sequence, bytes, timeouts[i]});
          continue;
        }
        (void)session->note_timeout(timeouts[i].timeouts, bytes, timeouts[i].last_try, timeouts[i].previous_send,
                                     timeouts[i].heard_before_send);
      }
      // One small packet the peer answers, beside the large ones that timed out.
      if (probe_wanted) {
        if (auto p = m.answer_probe()) d.push_back(std::move(p));
      }
      // Nothing timed out, yet nothing was acknowledged for a few round trips: the newest held
      // packet again, whose answer names what was lost below it.
      if (d.empty()) {
        if (auto p = m.tail_probe()) d.push_back(std::move(p));
      }
      w.due.insert(w.due.end(), std::make_move_iterator(d.begin()), std::make_move_iterator(d.end()));
      failed = m.take_failed();
      w.again = w.again || m.needs_timer();
      if (const auto t = m.next_due(); t && (!w.next_timer || *t < *w.next_timer)) w.next_timer = t;
      probe = m.credit_probe();  // none while anything is unacknowledged
      if (!gaps) return;
      const auto nack = m.build_nack();
      if (!nack) return;
      GapReport r;
      if (ranges) r.ranges = m.build_ack_ranges(kMaxAckRanges);
      r.cumulative = m.rx_ack_seq();
      r.stream_id = id;
      r.nack = *nack;
      w.gaps.push_back(std::move(r));
    });
    // Everything acknowledged and the credit still short: the grant that returns it may have
    // been lost, and nothing else would ask for it again.
    if (probe && s->awaits_idle_credit()) {
      w.again = true;
      if (s->idle_credit_probe_due(now_ns)) w.due.push_back(std::move(probe));
    }
    if (!failed) return;
    // A peer that takes it is told where the stream goes on, and the stream carries on there; any
    // other peer closes its side, as the plain reset asks.
    transport::StreamReset reset{id, std::nullopt};
    if (resumes()) reset.resume_at = s->resume_after_give_up();
    w.resets.push_back(reset.encode());
  });
  if (pieces_timed_out.empty()) return w;
  // What the peer acknowledged of the session's streams, by size: a piece timing out tells
  // nothing of the path when a packet as large that left after it crossed; its peer refuses the
  // message for room, and the piece goes again soon enough to find the room when it comes back.
  // Only its time-outs in a row past the last such crossing count toward the fall: once the
  // session's other large traffic stops, a message still waiting for room would otherwise
  // bring the fall at its next time-out with the peer heard (answering probes, or acknowledging
  // small packets), whatever its count of time-outs, all of them the refusal's.
  transport::DeliveredSizes delivered;
  session->for_each_stream([&](std::uint64_t, const std::shared_ptr<transport::StreamState>& s) {
    s->with_reliability([&](transport::ReliabilityMode& m) { delivered.merge(m.delivered_sizes()); });
  });
  for (const auto& p : pieces_timed_out) {
    const transport::TimedOut& t = p.timed_out;
    const auto crossed = delivered.latest_at_least(p.bytes);
    if (crossed && *crossed > t.previous_send) {
      p.stream->with_reliability([&](transport::ReliabilityMode& m) {
        m.note_refused_for_room(p.sequence);
        if (const auto due = m.next_due(); due && (!w.next_timer || *due < *w.next_timer)) w.next_timer = due;
      });
      continue;
    }
    // Its losses before that crossing were the path's own drops: only those since count.
    (void)session->note_timeout(t.losses_since(crossed), p.bytes, t.last_try, t.previous_send, t.heard_before_send);
  }
  return w;
}

// Whether `session`'s peer showed it takes events in pieces: its handshake mark, or its
// capability tag. Such a peer also takes the resuming reset.
bool peer_takes_resume(const RetransmitInputs& in, const transport::VyxSession& session) {
  if (session.peer_takes_pieces()) return true;
  if (!in.capability_fold) return false;
  const auto node = in.tables.session_to_node()->read(
      session.session_id(), [](const std::uint64_t* id) { return id ? std::optional(*id) : std::nullopt; });
  return node && fold::capability_bridge::has_local_capability(*in.capability_fold, *node, transport::kPiecesTag);
}

bool too_long(const transport::IoError& e) { return e.code == std::errc::message_size; }

// Sends held packets again, each cut first when it no longer fits the session's packets. One
// the kernel refuses as too long lowers the session's limit to the path's, and goes cut.
rt::awaitable<void> resend(const RetransmitInputs& in, const PeerStreams& p, const std::vector<SharedDescriptor>& due,
                           transport::PacketBuilder& builder) {
  for (const auto& held : due) {
    auto stream = p.session->find_stream(held->stream_id);
    std::vector<SharedDescriptor> fitted = stream ? transport::fit_held_packet(*p.session, *stream, held)
                                                  : std::vector<SharedDescriptor>{held};
    for (std::size_t i = 0; i < fitted.size(); ++i) {
      auto packet = builder.build_again(*fitted[i]);
      auto sent = in.socket.send_to(packet, p.addr);
      const auto result = co_await std::move(sent);
      if (result) {
        in.stats->count_retransmitted();
      } else if (too_long(result.error()) && stream) {
        p.session->fit_after_refusal(packet.size());
        auto again = transport::fit_held_packet(*p.session, *stream, fitted[i]);
        if (again.size() > 1) fitted.insert(fitted.begin() + static_cast<std::ptrdiff_t>(i) + 1, again.begin(), again.end());
      }
    }
  }
}

rt::awaitable<void> report_gaps(const RetransmitInputs& in, const PeerStreams& p, const std::vector<GapReport>& reports,
                                transport::PacketBuilder& builder) {
  std::vector<Bytes> nacks;
  std::vector<Bytes> range_frames;
  for (const auto& r : reports) {
    const auto frame = transport::StreamNack{r.stream_id, r.nack}.encode();
    nacks.emplace_back(frame.begin(), frame.end());
    if (!r.ranges.empty()) range_frames.push_back(transport::StreamAckRanges::encode(r.stream_id, r.cumulative, r.ranges));
  }
  co_await emit_control_chunks(nacks, p.addr, in.socket, builder, *p.session, *in.stats,
                               channels::ControlFamily::kNacks, transport::SUBPROTOCOL_STREAM_NACK);
  co_await emit_control_chunks(range_frames, p.addr, in.socket, builder, *p.session, *in.stats,
                               channels::ControlFamily::kAckRanges, transport::SUBPROTOCOL_STREAM_ACK_RANGES);
}

}  // namespace

std::vector<std::size_t> control_chunk_sizes(const std::vector<Bytes>& frames, std::size_t max_payload) {
  std::vector<std::size_t> out;
  std::size_t size = 0;
  for (const Bytes& f : frames) {
    const std::size_t framed = f.size() + 4;
    if (!out.empty() && out.back() > 0 && size + framed > max_payload) {
      out.push_back(0);
      size = 0;
    }
    if (out.empty()) out.push_back(0);
    ++out.back();
    size += framed;
  }
  return out;
}

rt::awaitable<void> emit_control_chunks(const std::vector<Bytes>& frames, transport::SocketAddress addr,
                                        const transport::VyxSocket& socket, transport::PacketBuilder& builder,
                                        transport::VyxSession& session, channels::StreamControlCounters& counters,
                                        channels::ControlFamily family, std::uint16_t subprotocol) {
  std::size_t at = 0;
  for (const std::size_t count : control_chunk_sizes(frames, session.max_payload())) {
    std::vector<ByteView> events;
    events.reserve(count);
    for (std::size_t i = 0; i < count; ++i) events.emplace_back(frames[at + i]);
    at += count;
    auto packet = builder.build_subprotocol(transport::CONTROL_STREAM_ID, session.next_control_seq(), events, 0,
                                            subprotocol);
    auto sent = socket.send_to(packet, addr);
    const auto result = co_await std::move(sent);
    if (!result) continue;
    counters.count_sent(family, count);
  }
}

bool peer_supports_ack_ranges(AckRangeCache& cache, const intake::PeerTables& tables,
                              const fold::CapabilityFoldHandle& fold, std::uint64_t session_id,
                              std::chrono::steady_clock::time_point now) {
  const auto node = tables.session_to_node()->read(
      session_id, [](const std::uint64_t* id) { return id ? std::optional(*id) : std::nullopt; });
  if (!node) return false;
  const auto cached = cache.read(*node, [&](const auto* e) -> std::optional<bool> {
    if (!e || now < e->second || now - e->second >= kAckRangeCacheLife) return std::nullopt;
    return e->first;
  });
  if (cached) return *cached;
  const bool supports = fold::capability_bridge::has_local_capability(fold, *node, kAckRangesTag);
  cache.write(*node, [&](auto& m) { m[*node] = {supports, now}; });
  return supports;
}

bool peer_takes_ack_ranges(const transport::VyxSession& session, AckRangeCache& cache, const intake::PeerTables& tables,
                           const fold::CapabilityFoldHandle* fold) {
  if (session.peer_takes_pieces()) return true;
  return fold && peer_supports_ack_ranges(cache, tables, *fold, session.session_id());
}

rt::awaitable<void> reset_every_stream(const intake::PeerTables& tables, const transport::VyxSocket& socket,
                                       channels::StreamControlCounters& counters,
                                       const std::function<bool(std::uint64_t stream_id)>& resettable,
                                       const std::function<bool(std::uint64_t stream_id)>& close_here) {
  for (const auto& p : peer_sessions(*tables.peers())) {
    std::vector<Bytes> resets;
    std::vector<std::uint64_t> ids;
    p.session->for_each_stream([&](std::uint64_t id, const auto&) {
      if (!resettable(id)) return;
      resets.push_back(transport::StreamReset{id, std::nullopt}.encode());
      if (close_here(id)) ids.push_back(id);
    });
    if (resets.empty()) continue;
    auto& pool = p.session->builder_pool();
    auto builder = pool.acquire();
    co_await emit_control_chunks(resets, p.addr, socket, *builder, *p.session, counters,
                                 channels::ControlFamily::kResets, transport::SUBPROTOCOL_STREAM_RESET);
    pool.release(std::move(builder));
    for (const std::uint64_t id : ids) p.session->close_stream(id);
  }
}

rt::awaitable<void> reset_stream_of(const intake::PeerTables& tables, const transport::VyxSocket& socket,
                                    channels::StreamControlCounters& counters, std::uint64_t peer_node_id,
                                    const transport::VyxSession* session, std::uint64_t stream_id) {
  std::optional<PeerStreams> peer;
  tables.peers()->read(peer_node_id, [&](const intake::PeerInfo* p) {
    if (p && p->session && p->session.get() == session) peer = PeerStreams{p->address, p->session};
  });
  if (!peer) co_return;
  const std::vector<Bytes> resets{transport::StreamReset{stream_id, std::nullopt}.encode()};
  auto& pool = peer->session->builder_pool();
  auto builder = pool.acquire();
  co_await emit_control_chunks(resets, peer->addr, socket, *builder, *peer->session, counters,
                               channels::ControlFamily::kResets, transport::SUBPROTOCOL_STREAM_RESET);
  pool.release(std::move(builder));
}

rt::awaitable<TickResult> retransmit_tick(const RetransmitInputs& in, bool gaps) {
  TickResult out;
  for (const auto& p : peer_sessions(*in.tables.peers())) {
    // A session without streams (most, between connected nodes that send nothing) costs a
    // look at its stream count, not the peer's acknowledgement-range lookup.
    if (p.session->stream_count() == 0) continue;
    (void)p.session->retry_full_size();
    const bool ranges = in.ack_ranges_enabled &&
                        peer_takes_ack_ranges(*p.session, *in.ack_range_cache, in.tables, in.capability_fold.get());
    std::optional<bool> resumes;
    const auto work = collect(p.session, gaps, ranges, [&] {
      if (!resumes) resumes = peer_takes_resume(in, *p.session);
      return *resumes;
    });
    out.again = out.again || work.again;
    if (work.next_timer && (!out.due || *work.next_timer < *out.due)) out.due = work.next_timer;
    if (work.due.empty() && work.resets.empty() && work.gaps.empty()) continue;
    auto& pool = p.session->builder_pool();
    auto builder = pool.acquire();
    co_await resend(in, p, work.due, *builder);
    co_await emit_control_chunks(work.resets, p.addr, in.socket, *builder, *p.session, *in.stats,
                                 channels::ControlFamily::kResets, transport::SUBPROTOCOL_STREAM_RESET);
    co_await report_gaps(in, p, work.gaps, *builder);
    pool.release(std::move(builder));
  }
  co_return out;
}

rt::awaitable<void> retransmit_loop(RetransmitInputs in, std::shared_ptr<transport::ReliabilityWatch> watch,
                                    rt::StopSignal stop) {
  using Clock = std::chrono::steady_clock;
  auto last_gaps = Clock::now() - kRetransmitTick;
  while (!stop.stop_requested()) {
    // Armed before the look: a stream that comes to need the loop after the look saw it wakes
    // the wait below.
    watch->arm();
    const auto started = Clock::now();
    const bool gaps = started - last_gaps >= kRetransmitTick - kMinRetransmitWait;
    if (gaps) last_gaps = started;
    const auto tick = co_await retransmit_tick(in, gaps);
    if (!tick.again) {
      auto woken = watch->wake().notified();
      const auto woke = co_await stop.until_stopped(std::move(woken));
      if (!woke) break;
      // A look again once its packets have left, which finds their timers.
      const bool slept = co_await stop.sleep(kLookAfterWake);
      if (!slept) break;
      continue;
    }
    if (tick.due) {
      // Sleeps until the earliest timer of a held packet, or until the parts of a cut packet
      // held for the congestion window may go (an acknowledgement opened it).
      watch->disarm();
      watch->arm_parts();
      const auto wait = std::max<Clock::duration>(std::min<Clock::duration>(kRetransmitTick, *tick.due - Clock::now()),
                                                  kMinRetransmitWait);
      const auto woke = co_await stop.until_stopped(rt::timeout(wait, watch->parts().notified()));
      watch->disarm_parts();
      if (!woke) break;
      continue;
    }
    // Streams that need the loop but hold no timer (a receiver's gaps, a sender waiting for
    // credit with everything acknowledged): the next regular tick, or sooner a stream that
    // comes to hold packets, after the least wait since this look.
    watch->arm(true);
    const auto woke = co_await stop.until_stopped(rt::timeout(kRetransmitTick, watch->wake().notified()));
    if (!woke) break;
    if (!woke->has_value()) continue;
    const auto rest = started + kMinRetransmitWait - Clock::now();
    if (rest > Clock::duration::zero()) {
      const bool slept = co_await stop.sleep(rest);
      if (!slept) break;
    }
  }
}

}  // namespace vyx::mesh::node::liveness
