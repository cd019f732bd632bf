/*
 * Opens, sends on, measures and closes a node's outgoing streams. A send checks its handle and
 * events, packs the events into runs of one packet each, and flushes the runs in order; each flush
 * takes credit and a sequence number, builds the packet, and sends it or queues it with the
 * scheduler. Backpressure is reported only while nothing of the call has gone out, which is what
 * lets the retrying send repeat the whole call. The epoch in the handle ties it to one opening of
 * the stream, and it is compared again after waits, since the stream may have been closed and
 * reopened meanwhile.
 */
#include "mesh/node/streams/streams.h"

#include <cstdio>
#include <limits>

#include "core/clock.h"
#include "core/rt/time.h"
#include "mesh/node/sends/sends.h"
#include "mesh/transport/io_error.h"
#include "mesh/transport/session.h"

namespace vyx::mesh::node::streams {

namespace {

using Clock = std::chrono::steady_clock;

// Both the note of a sent packet and the reclaim of old credit use this clock, so their ages
// compare and changes to the wall clock do not disturb them.
std::uint64_t steady_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

using PeerRef = sends::PeerRoute;

std::optional<PeerRef> find_peer(const intake::PeerTables& peers, std::uint64_t node_id) {
  return sends::peer_route(peers, node_id);
}

// One batch of one call: the events, and what the call shares between its batches.
struct Call {
  // These refer into the frame of send_on_stream, which awaits every flush and so outlives them.
  const StreamTables& tables;
  const Stream& stream;
  const PeerRef& peer;
  // Set once a batch is out. From then on a refusal is waited for instead of being returned as
  // backpressure.
  bool sent_any = false;
};

// One wait for credit: fails once the batch's budget is spent. The wait ends as soon as a
// grant raises the stream's credit, and at the latest after the back-off, which doubles only
// when the whole of it passed without a rise (grants lost, or the receiver silent).
rt::awaitable<StreamResult> await_credit_or_stall(std::shared_ptr<transport::StreamState> state,
                                                  Clock::time_point deadline, std::chrono::milliseconds& backoff) {
  // The deadline is checked only before a wait, so the last wait may run past it by up to one
  // back-off. The error is of the transport kind, which send_with_retry does not repeat.
  if (Clock::now() >= deadline) co_return std::unexpected(StreamError::transport(kCreditStalled));
  bool raised = false;
  if (state) {
    raised = (co_await rt::timeout(backoff, state->credit_raised().notified())).has_value();
  } else {
    co_await rt::sleep(backoff);  // the next try reports the stream gone
  }
  if (!raised) backoff = std::min(backoff * 2, kMaxBackoff);
  co_return StreamResult{};
}

void register_retransmit(transport::VyxSession& session, const Stream& stream, std::uint64_t sequence,
                         const std::vector<transport::SharedBytes>& events, std::size_t begin, std::size_t end,
                         const std::shared_ptr<rt::Notify>& wake) {
  if (stream.config.reliability != Reliability::Reliable) return;
  auto held = std::make_shared<std::vector<transport::SharedBytes>>(events.begin() + begin, events.begin() + end);
  auto d = std::make_shared<transport::RetransmitDescriptor>();
  d->events.reserve(held->size());
  for (const auto& e : *held) d->events.push_back(e.view());
  // The descriptor's events are views into this vector, so it must live as long as the descriptor
  // does.
  d->owner = held;
  d->sequence = sequence;
  d->stream_id = stream.stream_id;
  d->flags = transport::kFlagReliable;
  auto state = session.find_stream(stream.stream_id);
  // A stream reopened under the same id has a new epoch and must not be given packets numbered for
  // the old one.
  if (!state || state->epoch() != stream.epoch) return;
  state->with_reliability([&](transport::ReliabilityMode& m) { (void)m.on_send(std::move(d)); });
  if (wake) wake->notify_one();
}

// Added up in 64 bits and capped, so that the caller's cast to 32 bits cannot wrap to a small
// cost. Events of 100 and 50 bytes come in as 104 + 54 = 158, to which the packet overhead is
// added.
std::uint64_t batch_cost(std::size_t sum) {
  return std::min<std::uint64_t>(std::uint64_t{sum} + PACKET_OVERHEAD, std::numeric_limits<std::uint32_t>::max());
}

// Sends the events from begin up to but not including end as one packet, trying until it is out, a
// refusal must be reported, or the wait budget ends. Each batch starts with a fresh deadline and
// back-off.
rt::awaitable<StreamResult> flush_stream_batch(Call& call, const std::vector<transport::SharedBytes>& events,
                                               std::size_t begin, std::size_t end, std::size_t sum) {
  const auto cost = static_cast<std::uint32_t>(batch_cost(sum));
  std::chrono::milliseconds backoff = kInitialBackoff;
  const auto deadline = Clock::now() + kStallBudget;
  const bool reliable = call.stream.config.reliability == Reliability::Reliable;
  auto& session = *call.peer.session;
  std::vector<ByteView> views;
  views.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) views.push_back(events[i].view());

  // The loop leaves by break only, with its outcome in `result` (g++ 12 miscompiles a
  // co_return inside a loop of waits).
  StreamResult result;
  for (;;) {
    auto slot = session.try_acquire_tx_credit_inner(call.stream.stream_id, call.stream.epoch, cost);
    if (!slot) {
      if (slot.error() == transport::TxCreditRefusal::kStreamGone) {
        result = std::unexpected(StreamError::not_connected());
        break;
      }
      // Fire-and-forget packets that no grant accounted for in a long while were lost (or
      // their grants were): their credit comes back, and the send tries again at once.
      if (!reliable) {
        auto state = session.find_stream(call.stream.stream_id);
        const auto age = static_cast<std::uint64_t>(std::chrono::nanoseconds(kUnresolvedCreditAge).count());
        const std::uint64_t now = steady_ns();
        // The test of now against age keeps the unsigned subtraction from wrapping when the clock
        // reads less than the age. Only a reclaim that freed something retries without a wait.
        if (state && now > age && state->reclaim_sent_before(now - age) > 0) continue;
      }
      // With nothing sent yet the caller can repeat the whole call. After a first batch that would
      // send its events twice, so later batches wait here instead.
      if (!call.sent_any) {
        result = std::unexpected(StreamError::backpressure());
        break;
      }
      auto waited = co_await await_credit_or_stall(session.find_stream(call.stream.stream_id), deadline, backoff);
      if (!waited) {
        result = std::move(waited);
        break;
      }
      continue;
    }
    const std::uint64_t sequence = slot->sequence;
    transport::SharedBytes packet;
    {
      // The inner block ends the use of the pooled builder before the send below can wait.
      auto builder = session.builder_pool().get();
      packet = builder.build(call.stream.stream_id, sequence, views, reliable ? transport::kFlagReliable : 0);
    }

    std::optional<StreamError> failed;
    if (call.stream.config.scheduled) {
      transport::QueuedPacket queued{call.peer.addr, packet, call.stream.stream_id, call.stream.peer_node_id};
      // Success here means that the scheduler took the packet, not that it has left the socket.
      if (!call.tables.scheduler->enqueue(std::move(queued))) failed = StreamError::backpressure();
    } else {
      auto sent = co_await sends::send_datagram(call.tables.socket, call.peer.addr, packet);
      if (!sent) failed = StreamError::transport(sent.error().detail);
    }

    if (!failed) {
      // The packet is out or queued, so its credit stays spent. Left armed, the guard would refund
      // it.
      slot->guard.disarm();
      if (!reliable) {
        if (auto state = session.find_stream(call.stream.stream_id); state && state->epoch() == call.stream.epoch) {
          state->note_sent(sequence, cost, steady_ns());
        }
      }
      register_retransmit(session, call.stream, sequence, events, begin, end, call.tables.retransmit_wake);
      call.sent_any = true;
      break;
    }
    // Refund (the guard, dropped armed) and give the number back while nobody took a later one.
    slot->guard = transport::TxSlotGuard();
    if (auto state = session.find_stream(call.stream.stream_id); state && state->epoch() == call.stream.epoch) {
      (void)state->give_back_tx_seq(sequence);
    }
    // A socket failure ends the call at once. A full scheduler is reported as backpressure on the
    // first batch, and on later ones is waited out like missing credit.
    if (failed->kind == StreamError::Kind::kTransport || !call.sent_any) {
      result = std::unexpected(*failed);
      break;
    }
    auto waited = co_await await_credit_or_stall(session.find_stream(call.stream.stream_id), deadline, backoff);
    if (!waited) {
      result = std::move(waited);
      break;
    }
  }
  co_return result;
}

}  // namespace

std::string message(const StreamError& e) {
  switch (e.kind) {
    case StreamError::Kind::kBackpressure:
      return "backpressure";
    case StreamError::Kind::kNotConnected:
      return "not connected";
    case StreamError::Kind::kTransport:
      break;
  }
  return e.text;
}

// Fills each run greedily and keeps the order. If the limit were 100, sizes 40, 50 and 10 would
// cost 44, 54 and 14: the first two make 98, the third would make 112, so the runs are [0,2) and
// [2,3). An empty list gives no runs.
std::vector<std::pair<std::size_t, std::size_t>> pack_events(const std::vector<transport::SharedBytes>& events) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  std::size_t start = 0;
  std::size_t sum = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const std::size_t cost = events[i].size() + 4;
    if (i > start && sum + cost > MAX_PACKET_PAYLOAD) {
      runs.emplace_back(start, i);
      start = i;
      sum = 0;
    }
    sum += cost;
  }
  if (start < events.size()) runs.emplace_back(start, events.size());
  return runs;
}

std::expected<Stream, bus::AdapterError> open_stream(const StreamTables& t, std::uint64_t peer_node_id,
                                                     std::uint64_t stream_id, StreamConfig config) {
  auto peer = find_peer(t.peers, peer_node_id);
  if (!peer) return std::unexpected(bus::AdapterError::connection("open_stream: no session for peer " + sends::hex_id(peer_node_id)));
  const std::uint64_t epoch = peer->session->open_stream_full(
      stream_id, config.reliability == Reliability::Reliable, config.fairness_weight, config.window_bytes);
  // The scheduler gets a weight of at least 1, while the session and the returned handle keep the
  // configured value, even 0.
  if (t.scheduler) t.scheduler->register_weight(stream_id, std::max<std::uint8_t>(config.fairness_weight, 1), peer_node_id);
  // Checked after the open, so the new stream counts: with a limit of 8, the eighth stream passes
  // and the ninth calls for an eviction.
  if (peer->session->stream_count() > t.session_stream_limit) {
    peer->session->evict_idle_streams(std::chrono::nanoseconds::max(), static_cast<std::size_t>(t.session_stream_limit));
  }
  return Stream{peer_node_id, stream_id, epoch, config};
}

rt::awaitable<StreamResult> send_on_stream(StreamTables t, Stream stream, std::vector<transport::SharedBytes> events) {
  auto peer = find_peer(t.peers, stream.peer_node_id);
  if (!peer) co_return std::unexpected(StreamError::not_connected());
  auto state = peer->session->find_stream(stream.stream_id);
  // A handle from an earlier opening of the same stream id is refused here.
  if (!state || state->epoch() != stream.epoch) co_return std::unexpected(StreamError::not_connected());
  // All sizes are checked before the first packet is built, so one oversized event refuses the
  // call with nothing sent.
  for (const auto& e : events) {
    if (!sends::fits_one_packet(e.size())) {
      co_return std::unexpected(StreamError::transport(sends::payload_too_large("", e.size()).detail));
    }
  }
  if (stream.config.reliability == Reliability::Reliable) {
    const bool ok = state->with_reliability([](transport::ReliabilityMode& m) { return m.can_send(); });
    if (!ok) co_return std::unexpected(StreamError::backpressure());
  }
  // Dropped so that this call does not keep a closed stream's state alive through its waits; later
  // steps look the stream up again.
  state.reset();

  Call call{t, stream, *peer};
  StreamResult result;
  for (const auto& [begin, end] : pack_events(events)) {
    std::size_t sum = 0;
    for (std::size_t i = begin; i < end; ++i) sum += events[i].size() + 4;
    result = co_await flush_stream_batch(call, events, begin, end, sum);
    // Batches already sent stay sent, and the result does not say how many there were.
    if (!result) break;
  }
  if (result) peer->session->set_last_activity_ns(core::current_timestamp());
  co_return result;
}

rt::awaitable<StreamResult> send_with_retry(StreamTables t, Stream stream, std::vector<transport::SharedBytes> events,
                                            std::uint64_t max_retries) {
  // Retries come on top of the first try, so 3 gives 4 attempts. The largest value is kept as it
  // is, because adding one would wrap to 0.
  const std::uint64_t attempts = max_retries == std::numeric_limits<std::uint64_t>::max() ? max_retries : max_retries + 1;
  std::chrono::milliseconds backoff = kInitialBackoff;
  StreamResult result;
  for (std::uint64_t i = 0;; ++i) {
    result = co_await send_on_stream(t, stream, events);
    // Only backpressure is tried again, since it means that no event of the call went out.
    if (result || result.error().kind != StreamError::Kind::kBackpressure) break;
    co_await rt::sleep(backoff);
    backoff = std::min(backoff * 2, kMaxBackoff);
    if (i + 1 >= attempts) break;
  }
  co_return result;
}

std::optional<StreamStats> stream_stats(const intake::PeerTables& peers, std::uint64_t peer_node_id,
                                        std::uint64_t stream_id) {
  auto peer = find_peer(peers, peer_node_id);
  if (!peer) return std::nullopt;
  auto s = peer->session->find_stream(stream_id);
  if (!s) return std::nullopt;
  // Filled by position: the order must follow the fields of StreamStats, and two swapped counters
  // of the same type would still compile.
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

// True means that there is a session to the peer, not that the stream existed.
bool close_stream(const StreamTables& t, std::uint64_t peer_node_id, std::uint64_t stream_id) {
  auto peer = find_peer(t.peers, peer_node_id);
  if (!peer) return false;
  peer->session->close_stream(stream_id);
  if (t.scheduler) (void)t.scheduler->remove_stream(stream_id, peer_node_id);
  return true;
}

}  // namespace vyx::mesh::node::streams
