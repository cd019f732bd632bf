#include <algorithm>
#include <chrono>
#include <map>

#include "core/clock.h"
#include "core/endian.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "bus/backend/p2p/internal/link.h"
#include "mesh/transport/stream_ack_ranges.h"
#include "mesh/transport/stream_control.h"

namespace vyx::bus::backend::p2p::detail {

namespace {

// Data packets are opened on this many workers (streams are spread over them by id); each
// takes this many packets ahead before the receive task waits for it.
constexpr std::size_t kReceiveWorkers = 4;
constexpr std::size_t kWorkerQueue = 256;
// A receive of at most this many datagrams is light traffic: the receive thread opens its
// data packets itself.
constexpr std::size_t kLightTraffic = 4;

// Frames of one kind packed into as few control packets as they fit in.
std::vector<SharedBytes> control_packets(VyxSession& session, std::uint16_t subprotocol,
                                         const std::vector<Bytes>& frames) {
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
    if (payload + 4 + f.size() > MAX_PAYLOAD_SIZE || views.size() == MAX_EVENTS_PER_PACKET) emit();
    views.push_back(f);
    payload += 4 + f.size();
  }
  emit();
  return out;
}

// Datagrams of the stream-window subprotocols from the peer.
rt::awaitable<void> handle_control(P2pLink& link, const VyxSocket& socket, const std::shared_ptr<VyxSession>& s,
                                   std::uint16_t subprotocol, const std::vector<SharedBytes>& frames) {
  bool acked = false;
  std::vector<SharedDescriptor> again;
  for (const SharedBytes& f : frames) {
    if (subprotocol == SUBPROTOCOL_STREAM_GRANT) {
      if (auto g = StreamGrant::decode(f)) {
        s->apply_credit_grant(g->stream_id, g->consumed, g->acknowledged);
        acked = true;
      }
    } else if (subprotocol == SUBPROTOCOL_STREAM_ACK_RANGES) {
      auto m = StreamAckRanges::decode(f);
      if (!m || s->is_grant_quarantined(m->stream_id)) continue;
      if (auto stream = s->find_stream(m->stream_id)) {
        stream->with_reliability([&](ReliabilityMode& mode) { mode.on_ack_ranges(m->cumulative, m->ranges); });
        acked = true;
      }
    } else if (subprotocol == SUBPROTOCOL_STREAM_NACK) {
      auto m = StreamNack::decode(f);
      if (!m || s->is_grant_quarantined(m->stream_id)) continue;
      if (auto stream = s->find_stream(m->stream_id)) {
        auto d = stream->with_reliability([&](ReliabilityMode& mode) { return mode.on_nack(m->nack.base, m->nack.mask); });
        again.insert(again.end(), d.begin(), d.end());
      }
    }
  }
  if (acked) link.bump_progress();
  co_await resend(link, socket, *s, again);
}

// A data packet on its way to the worker of its stream, its session already found.
struct DataPacket {
  std::shared_ptr<VyxSession> session;
  ParsedPacket packet;
};
// A worker's queue and the count of packets handed to it and not yet stored: while that is 0
// the receive task opens a packet itself, which saves a thread hop when traffic is light
// without letting a packet overtake one of its stream still in the worker.
struct Worker {
  rt::Sender<DataPacket> tx;
  std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
};
using Workers = std::vector<Worker>;

// Opens an authenticated packet and commits its counter; nothing for one to drop.
std::optional<SharedBytes> open(VyxSession& s, ParsedPacket& packet) {
  const VyxHeader& h = packet.header;
  if (!packet.sealed_payload()) return std::nullopt;  // the length rule
  // No source check for data: the authenticated encryption decides.
  auto plain = s.rx_cipher().decrypt_to_bytes(h.packet_counter, h.associated_data(), std::move(packet.payload));
  if (!plain || !s.rx_cipher().commit(h.packet_counter)) return std::nullopt;
  return std::move(*plain);
}

// The data path, on the worker of the packet's stream: open, let the stream's mode decide,
// store the events for polling.
void receive_data(P2pLink& link, const std::shared_ptr<VyxSession>& s, ParsedPacket& packet) {
  auto& c = link.counters;
  const VyxHeader h = packet.header;
  auto plain = open(*s, packet);
  if (!plain) {
    c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!link.confirm(s)) {
    c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    return;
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

// The receive thread's intake. The data packets of light traffic are opened and stored right
// there, which saves waking a runtime thread for each: an event reaches the poll one thread
// hand-over sooner. Only while nothing handed over earlier is still on its way (the receive
// task holds no datagram, the packet's worker no packet), so that no packet overtakes an
// earlier one of its stream; the first datagram it leaves, and all after it, go to the receive
// task. `handed` counts the datagrams handed over that the receive task has not finished.
std::size_t take_light_traffic(P2pLink& link, const std::vector<std::shared_ptr<std::atomic<std::size_t>>>& workers,
                               std::atomic<std::size_t>& handed, std::span<Datagram> batch) {
  std::size_t taken = 0;
  if (batch.size() <= kLightTraffic) {
    for (Datagram& d : batch) {
      if (handed.load(std::memory_order_acquire) != 0 || !is_event_packet(d.bytes)) break;
      const auto stream_id = core::load_le<std::uint64_t>(d.bytes.data() + header_offset::kStreamId);
      if (workers[stream_id % workers.size()]->load(std::memory_order_acquire) != 0) break;
      receive_event_packet(link, std::move(d));
      ++taken;
    }
  }
  if (taken < batch.size()) handed.fetch_add(batch.size() - taken, std::memory_order_acq_rel);
  return taken;
}

rt::awaitable<void> data_worker(std::shared_ptr<P2pLink> link, rt::Receiver<DataPacket> rx,
                                std::shared_ptr<std::atomic<std::size_t>> in_flight) {
  for (;;) {
    auto item = co_await rx.recv();
    if (!item) co_return;  // the receive task ended
    receive_data(*link, item->session, item->packet);
    in_flight->fetch_sub(1, std::memory_order_release);
  }
}

rt::awaitable<void> handle_datagram(const std::shared_ptr<P2pLink>& link, const VyxSocket& socket, Datagram d,
                                    const Workers& workers) {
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
    if (packet->source != s->peer_addr() || !s->verify_and_touch_heartbeat(*packet) || !link->confirm(s)) {
      c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
      co_return;
    }
    c.heartbeats_received.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  if (h.subprotocol_id == SUBPROTOCOL_EVENTS) {
    // Packets of one stream go to one worker, so that they keep their order.
    const auto& to = workers[h.stream_id % workers.size()];
    if (to.in_flight->load(std::memory_order_acquire) == 0) {
      receive_data(*link, s, *packet);
      co_return;
    }
    to.in_flight->fetch_add(1, std::memory_order_relaxed);
    DataPacket item{std::move(s), std::move(*packet)};  // named: a temporary in a co_await miscompiles here
    if (!co_await to.tx.send(std::move(item))) to.in_flight->fetch_sub(1, std::memory_order_relaxed);
    co_return;
  }
  auto plain = open(*s, *packet);
  if (!plain || !link->confirm(s)) {
    c.datagrams_dropped.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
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
rt::awaitable<void> receive_loop(std::shared_ptr<P2pLink> link, VyxSocket socket, BatchedPacketReceiver& receiver,
                                 Workers workers, std::shared_ptr<std::atomic<std::size_t>> handed) {
  for (;;) {
    auto d = co_await receiver.recv();
    if (!d) {
      if (d.error().kind == IoErrorKind::kReceiverClosed) co_return;
      continue;
    }
    co_await handle_datagram(link, socket, std::move(*d), workers);
    // After the packet is stored or queued to its worker (whose count now holds it).
    handed->fetch_sub(1, std::memory_order_acq_rel);
  }
}

rt::awaitable<void> receive_task(std::shared_ptr<P2pLink> link, VyxSocket socket,
                                 std::unique_ptr<BatchedPacketReceiver> receiver, Workers workers,
                                 std::shared_ptr<std::atomic<std::size_t>> handed, rt::StopSignal stop) {
  // A stop ends the loop at its current wait; leaving it drops the workers' queues, so they
  // end once they have opened what they hold.
  (void)co_await stop.until_stopped(
      receive_loop(std::move(link), std::move(socket), *receiver, std::move(workers), std::move(handed)));
}

rt::awaitable<void> heartbeat_task(std::shared_ptr<P2pLink> link, VyxSocket socket, rt::StopSignal stop) {
  rt::Interval tick(link->heartbeat_interval);
  for (;;) {
    if (!co_await stop.until_stopped(tick.tick())) co_return;
    // Heartbeats never stop while the adapter runs: a silent peer may come back.
    if (auto s = link->current()) {
      const SharedBytes hb = s->build_heartbeat();
      (void)co_await socket.send_to(hb.view(), s->peer_addr());
    }
  }
}

rt::awaitable<void> ack_task(std::shared_ptr<P2pLink> link, VyxSocket socket, rt::StopSignal stop) {
  for (;;) {
    if (!co_await stop.until_stopped(link->ack_notify.notified())) co_return;
    std::vector<std::pair<std::shared_ptr<VyxSession>, std::uint64_t>> owed;
    {
      std::lock_guard lock(link->owed_mutex);
      owed.swap(link->owed);
    }
    std::map<VyxSession*, std::vector<std::uint64_t>> by_session;
    std::map<VyxSession*, std::shared_ptr<VyxSession>> sessions;
    for (auto& [s, id] : owed) {
      by_session[s.get()].push_back(id);
      sessions[s.get()] = s;
    }
    for (auto& [raw, ids] : by_session) {
      const auto& s = sessions[raw];
      std::vector<Bytes> grants, ranges, nacks;
      for (const std::uint64_t id : ids) {
        auto stream = s->find_stream(id);
        if (!stream) continue;
        std::uint64_t cumulative = 0;
        std::vector<SeqRange> got;
        std::optional<Nack> missing;
        stream->with_reliability([&](ReliabilityMode& m) {
          cumulative = m.rx_ack_seq();
          got = m.build_ack_ranges(StreamAckRanges::kMaxRanges);
          missing = m.build_nack();
        });
        const auto g = StreamGrant{id, stream->rx_bytes_consumed(), cumulative}.encode();
        grants.emplace_back(g.begin(), g.end());
        stream->count_credit_grant_sent();
        if (!got.empty()) ranges.push_back(StreamAckRanges::encode(id, cumulative, got));
        if (missing) {
          const auto n = StreamNack{id, *missing}.encode();
          nacks.emplace_back(n.begin(), n.end());
        }
      }
      std::vector<SharedBytes> packets = control_packets(*s, SUBPROTOCOL_STREAM_GRANT, grants);
      for (auto& p : control_packets(*s, SUBPROTOCOL_STREAM_ACK_RANGES, ranges)) packets.push_back(std::move(p));
      for (auto& p : control_packets(*s, SUBPROTOCOL_STREAM_NACK, nacks)) packets.push_back(std::move(p));
      if (packets.empty()) continue;
      if (co_await send_all(socket, s->peer_addr(), packets)) {
        link->counters.control_packets_sent.fetch_add(packets.size(), std::memory_order_relaxed);
      }
    }
  }
}

rt::awaitable<void> retransmit_task(std::shared_ptr<P2pLink> link, VyxSocket socket, rt::StopSignal stop) {
  for (;;) {
    // Nothing in flight: nothing can time out, and no sender waits for acknowledgements.
    if (auto s = link->current(); !s || !s->has_unacked()) {
      if (!co_await stop.until_stopped(link->retransmit_notify.notified())) co_return;
      continue;
    }
    if (!co_await stop.sleep(VyxAdapter::kRetransmitTick)) co_return;
    if (auto s = link->current()) {
      std::vector<SharedDescriptor> due;
      s->for_each_stream([&](std::uint64_t, const std::shared_ptr<StreamState>& stream) {
        if (!stream->reliable()) return;
        auto d = stream->with_reliability([](ReliabilityMode& m) { return m.get_timed_out(); });
        due.insert(due.end(), d.begin(), d.end());
      });
      co_await resend(*link, socket, *s, due);
    }
    // Senders waiting for acknowledgements look again: a packet may have run out of tries, or
    // the peer may have fallen silent.
    link->bump_progress();
  }
}

rt::awaitable<void> rehandshake_task(std::shared_ptr<P2pLink> link, VyxSocket socket, rt::StopSignal stop) {
  rt::Interval tick(link->heartbeat_interval);
  for (;;) {
    if (!co_await stop.until_stopped(tick.tick())) co_return;
    const std::uint64_t now = core::current_timestamp();
    const std::uint64_t last = link->last_inbound_ns.load(std::memory_order_acquire);
    if ((now > last ? now - last : 0) <= static_cast<std::uint64_t>(link->rehandshake_after.count())) continue;

    auto [tx, rx] = rt::channel<Datagram>(8);
    {
      std::lock_guard lock(link->answer_mutex);
      link->answer_tx = std::move(tx);
    }
    const NextDatagram next = [&rx]() { return next_answer(rx); };
    auto attempt = co_await stop.until_stopped(initiator_attempt(*link, socket, next));
    {
      std::lock_guard lock(link->answer_mutex);
      link->answer_tx.reset();
    }
    if (!attempt) co_return;  // stopped while waiting for the answer
    auto& done = *attempt;
    if (!done) continue;  // tried again at the next tick while the peer stays silent
    auto s = link->make_session(*done);
    if (!s) continue;
    link->install_session(*s);
    // The responder switches to the new session once it carries authenticated traffic.
    const SharedBytes hb = (*s)->build_heartbeat();
    (void)co_await socket.send_to(hb.view(), (*s)->peer_addr());
  }
}

}  // namespace

bool start_tasks(const std::shared_ptr<P2pLink>& link, rt::TaskGroup& group, const VyxSocket& socket) {
  // Opening data packets is the costly step: it runs on workers, one per group of streams.
  // Each ends when the receive task does (its channel closes).
  Workers workers;
  std::vector<rt::Receiver<DataPacket>> queues;
  std::vector<std::shared_ptr<std::atomic<std::size_t>>> in_flight;
  for (std::size_t i = 0; i < kReceiveWorkers; ++i) {
    auto [tx, rx] = rt::channel<DataPacket>(kWorkerQueue);
    workers.push_back(Worker{std::move(tx)});
    queues.push_back(std::move(rx));
    in_flight.push_back(workers.back().in_flight);
  }
  auto handed = std::make_shared<std::atomic<std::size_t>>(0);
  // The receive task owns the thread and holds the link, so the link outlives the thread.
  auto receiver = BatchedPacketReceiver::create(
      socket, [link = link.get(), in_flight, handed](std::span<Datagram> batch) {
        return take_light_traffic(*link, in_flight, *handed, batch);
      });
  if (!receiver) return false;
  for (std::size_t i = 0; i < kReceiveWorkers; ++i) {
    group.spawn(data_worker(link, std::move(queues[i]), in_flight[i]));
  }
  const rt::StopSignal stop = group.signal();
  group.spawn(receive_task(link, socket, std::move(*receiver), std::move(workers), std::move(handed), stop));
  group.spawn(heartbeat_task(link, socket, stop));
  group.spawn(ack_task(link, socket, stop));
  group.spawn(retransmit_task(link, socket, stop));
  if (link->initiator) group.spawn(rehandshake_task(link, socket, stop));
  return true;
}

}  // namespace vyx::bus::backend::p2p::detail
