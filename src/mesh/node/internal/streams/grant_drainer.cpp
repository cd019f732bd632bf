#include "mesh/node/internal/streams/grant_drainer.h"

#include <map>

#include "core/rt/time.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/sends/sends.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "transport/stream_ack_ranges.h"
#include "transport/stream_control.h"

namespace vyx::mesh::node::streams {

namespace {

using GrantKey = std::pair<std::uint64_t, std::uint64_t>;  // (session id, stream id)

struct PeerOfSession {
  transport::SocketAddress addr;
  std::shared_ptr<transport::VyxSession> session;
};

// The current record of the peer behind a session id: none once the session was replaced.
std::optional<PeerOfSession> resolve_grant_peer(const intake::PeerTables& tables, std::uint64_t session_id) {
  const auto node = tables.session_to_node()->read(
      session_id, [](const std::uint64_t* id) { return id ? std::optional(*id) : std::nullopt; });
  auto match = [&](const intake::PeerInfo* p) -> std::optional<PeerOfSession> {
    if (!p || !p->session || p->session->session_id() != session_id) return std::nullopt;
    return PeerOfSession{p->address, p->session};
  };
  if (node) {
    if (auto found = tables.peers()->read(*node, match)) return found;
  }
  std::optional<PeerOfSession> found;
  tables.peers()->for_each_shard([&](const auto& m) {
    for (const auto& [id, info] : m) {
      if (!found) found = match(&info);
    }
  });
  return found;
}

Bytes frame(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

}  // namespace

GrantDrainerInputs grant_drainer_inputs(const StreamsUses& u) {
  const auto& ch = u.channels;
  return GrantDrainerInputs{ch.pending_stream_grants(), ch.grant_notify(), u.peers, u.transport.socket(),
                            ch.stream_counters(), u.liveness.ack_range_cache(), u.announce.capability_fold(),
                            u.config.stream_ack_ranges};
}

namespace {

// One control packet built from the queued grants, waiting to be sent, with what its sending
// counts.
struct ControlPacket {
  transport::SocketAddress addr;
  std::shared_ptr<transport::VyxSession> session;
  transport::SharedBytes packet;
  std::vector<std::uint64_t> grant_streams;  // grant packets only: the streams it grants
  channels::ControlFamily family = channels::ControlFamily::kGrants;
  std::size_t frames = 0;
};

// Packs `frames` into sealed control packets of `subprotocol` for the peer, as
// emit_control_chunks groups them.
void pack_control(std::vector<ControlPacket>& out, const std::vector<Bytes>& frames, const PeerOfSession& peer,
                  transport::ThreadLocalPooledBuilder& builder, std::uint16_t subprotocol,
                  channels::ControlFamily family, const std::vector<std::uint64_t>* grant_streams) {
  std::size_t at = 0;
  for (const std::size_t count : liveness::control_chunk_sizes(frames, peer.session->max_payload())) {
    std::vector<ByteView> events(frames.begin() + at, frames.begin() + at + count);
    ControlPacket c{peer.addr, peer.session, {}, {}, family, count};
    c.packet = builder.build_subprotocol(transport::CONTROL_STREAM_ID, peer.session->next_control_seq(), events, 0,
                                         subprotocol);
    if (grant_streams) c.grant_streams.assign(grant_streams->begin() + at, grant_streams->begin() + at + count);
    out.push_back(std::move(c));
    at += count;
  }
}

// Takes the queued grants and builds every packet they call for: per peer its grants (0x0B00),
// then the resend requests (0x0B01) and acknowledgement ranges (0x0B03) of the same streams.
std::vector<ControlPacket> collect_stream_grants(const GrantDrainerInputs& in, std::size_t& taken_count,
                                                bool hold = false) {
  std::map<GrantKey, channels::PendingStreamGrant> taken = in.grants->take_due(std::chrono::steady_clock::now(), hold);
  taken_count = taken.size();
  std::vector<ControlPacket> out;
  auto it = taken.begin();
  while (it != taken.end()) {
    const std::uint64_t session_id = it->first.first;
    auto group_end = it;
    while (group_end != taken.end() && group_end->first.first == session_id) ++group_end;
    auto peer = resolve_grant_peer(in.tables, session_id);
    if (!peer) {
      it = group_end;
      continue;
    }
    const bool ranges_ok = in.ack_ranges_enabled && liveness::peer_takes_ack_ranges(*peer->session, *in.ack_range_cache,
                                                                                    in.tables, in.capability_fold.get());
    std::vector<Bytes> grants, nacks, ranges;
    std::vector<std::uint64_t> grant_streams;
    for (; it != group_end; ++it) {
      const std::uint64_t stream_id = it->first.second;
      // A stream closed since its grant was queued (a receiver that took all it wanted) still
      // acknowledges what it had received then: without that the sender would resend its last
      // packets until it gave them up, and wait as long to see its stream drained.
      std::uint64_t ack = it->second.acknowledged;
      std::optional<std::uint64_t> reach;
      auto state = peer->session->find_stream(stream_id);
      if (state) {
        state->note_grant_built(it->second.consumed);
        std::optional<transport::Nack> nack;
        std::vector<transport::SeqRange> runs;
        const bool reliable = state->with_reliability([&](transport::ReliabilityMode& m) {
          if (ranges_ok) runs = m.build_ack_ranges(transport::StreamAckRanges::kMaxRanges);
          ack = m.rx_ack_seq();
          nack = m.build_nack();
          // Told only a peer that showed it takes the longer grant.
          if (peer->session->peer_takes_reach()) reach = m.reach();
          return m.is_reliable();
        });
        // A fire-and-forget receiver acknowledges nothing, but the highest sequence it took
        // tells the sender which of its packets can no longer arrive in order.
        if (!reliable) ack = state->rx_seq() + 1;
        if (nack) nacks.push_back(frame(transport::StreamNack{stream_id, *nack}.encode()));
        if (!runs.empty()) ranges.push_back(transport::StreamAckRanges::encode(stream_id, ack, runs));
      }
      grants.push_back(transport::StreamGrant{stream_id, it->second.consumed, ack, reach}.encode());
      grant_streams.push_back(stream_id);
    }

    auto builder = peer->session->builder_pool().get();
    pack_control(out, grants, *peer, builder, transport::SUBPROTOCOL_STREAM_GRANT, channels::ControlFamily::kGrants,
                 &grant_streams);
    pack_control(out, nacks, *peer, builder, transport::SUBPROTOCOL_STREAM_NACK, channels::ControlFamily::kNacks,
                 nullptr);
    pack_control(out, ranges, *peer, builder, transport::SUBPROTOCOL_STREAM_ACK_RANGES,
                 channels::ControlFamily::kAckRanges, nullptr);
  }
  return out;
}

void count_sent(const GrantDrainerInputs& in, const ControlPacket& c) {
  for (const std::uint64_t id : c.grant_streams) {
    if (auto s = c.session->find_stream(id)) s->count_credit_grant_sent();
  }
  in.stats->count_sent(c.family, c.frames);
}

// Sends the packets from `from` on, in order, waiting for room in the socket where needed.
rt::awaitable<void> send_control(GrantDrainerInputs in, std::vector<ControlPacket> packets, std::size_t from) {
  for (std::size_t i = from; i < packets.size(); ++i) {
    auto sent = co_await in.socket.send_to(packets[i].packet.view(), packets[i].addr);
    if (sent) count_sent(in, packets[i]);
  }
}

}  // namespace

rt::awaitable<std::size_t> drain_stream_grants(const GrantDrainerInputs& in) {
  std::size_t taken = 0;
  auto packets = collect_stream_grants(in, taken);
  co_await send_control(in, std::move(packets), 0);
  co_return taken;
}

// A grant left waiting (StreamGrants::queue) is the drainer's to send when it falls due.
rt::awaitable<void> flush_stream_grants(GrantDrainerInputs in) {
  (void)co_await drain_stream_grants(in);
  if (in.grants->any_waiting()) in.wake->notify_one();
}

bool stream_grants_pending(const GrantDrainerInputs& in) {
  return !in.grants->empty();
}

bool stream_grants_pressing(const GrantDrainerInputs& in) { return in.grants->pressing(); }

bool stream_grants_held(const GrantDrainerInputs& in) { return in.grants->any_held(); }

bool stream_grants_held_due(const GrantDrainerInputs& in) {
  return in.grants->held_due(std::chrono::steady_clock::now());
}

void flush_stream_grants_now(const GrantDrainerInputs& in, const rt::TaskGroupRef& tasks, bool hold) {
  std::size_t taken = 0;
  auto packets = collect_stream_grants(in, taken, hold);
  if (in.grants->any_waiting()) in.wake->notify_one();
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto sent = sends::try_send_datagram_now(in.socket, packets[i].addr, packets[i].packet.view());
    if (sent && *sent) {
      count_sent(in, packets[i]);
      continue;
    }
    if (!sent) {
      // The socket is full: the rest leaves, in order, from a task that waits for room.
      tasks.spawn(send_control(in, std::move(packets), i));
      return;
    }
    // Any other failure drops that packet, as the waiting send does.
  }
}

void grant_taken_credit(channels::ChannelState::StreamGrants& grants, rt::Notify& wake,
                        const std::vector<intake::HeldCredit>& taken) {
  for (std::size_t i = 0; i < taken.size();) {
    // A poll takes a stream's packets in a run: one grant for the run.
    const intake::HeldCredit& first = taken[i];
    std::uint64_t bytes = 0;
    for (; i < taken.size() && taken[i].stream == first.stream && taken[i].session_id == first.session_id; ++i) {
      bytes += taken[i].bytes;
    }
    const std::uint64_t total = first.stream->credit_consumed(bytes);
    const std::uint64_t ack = first.stream->with_reliability([](transport::ReliabilityMode& m) { return m.rx_ack_seq(); });
    grants.queue(first.session_id, first.stream_id, total, ack, true);
  }
  if (!taken.empty()) wake.notify_one();
}

rt::awaitable<void> stream_grant_drainer_loop(GrantDrainerInputs in, rt::StopSignal stop) {
  while (!stop.stop_requested()) {
    auto wait = in.wake->notified();
    // A grant left waiting for more packets of its stream goes when it falls due, unless
    // something wakes the drainer before.
    if (const auto due = in.grants->next_due()) {
      const auto left = *due - std::chrono::steady_clock::now();
      if (left > std::chrono::steady_clock::duration::zero()) {
        const auto woke = co_await stop.until_stopped(rt::timeout(left, std::move(wait)));
        if (!woke) break;
      }
    } else {
      const auto woke = co_await stop.until_stopped(std::move(wait));
      if (!woke) break;
    }
    (void)co_await drain_stream_grants(in);
  }
}

}  // namespace vyx::mesh::node::streams
