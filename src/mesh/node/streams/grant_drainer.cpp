/*
 * Turns the credit grants queued for inbound streams into control packets, grouped by session. A
 * drain swaps the shared pending map out under its lock, finds the peer now behind each session
 * id, and asks each stream still open for its current acknowledgement and gaps. Per session the
 * grants go out first, then resend requests, then acknowledgement ranges, through one packet
 * builder. The loop drains each time it is woken, and a flush drains once on demand.
 */
#include "mesh/node/streams/grant_drainer.h"

#include <map>

#include "mesh/node/mesh_node.h"
#include "mesh/transport/stream_ack_ranges.h"
#include "mesh/transport/stream_control.h"

namespace vyx::mesh::node::streams {

namespace {

using GrantKey = std::pair<std::uint64_t, std::uint64_t>;  // (session id, stream id)

// Holds the session by shared pointer, so it outlives its entry in the peer table while a drain is
// still sending to it.
struct PeerOfSession {
  transport::SocketAddress addr;
  std::shared_ptr<transport::VyxSession> session;
};

// The current record of the peer behind a session id: none once the session was replaced.
std::optional<PeerOfSession> resolve_grant_peer(const intake::PeerTables& tables, std::uint64_t session_id) {
  const auto node = tables.session_to_node->read(
      session_id, [](const std::uint64_t* id) { return id ? std::optional(*id) : std::nullopt; });
  // An entry counts only if its session has this very id: a peer that has since got a newer
  // session does not match, so old grants are not sent on the new one.
  auto match = [&](const intake::PeerInfo* p) -> std::optional<PeerOfSession> {
    if (!p || !p->session || p->session->session_id() != session_id) return std::nullopt;
    return PeerOfSession{p->address, p->session};
  };
  if (node) {
    if (auto found = tables.peers->read(*node, match)) return found;
  }
  // Reached when the index has no entry or names a peer that does not match. This walks the whole
  // peer table, and once a match is found the remaining entries are passed over.
  std::optional<PeerOfSession> found;
  tables.peers->for_each_shard([&](const auto& m) {
    for (const auto& [id, info] : m) {
      if (!found) found = match(&info);
    }
  });
  return found;
}

Bytes frame(std::span<const std::uint8_t> bytes) { return Bytes(bytes.begin(), bytes.end()); }

}  // namespace

GrantDrainerInputs grant_drainer_inputs(MeshNode& node) {
  auto& ch = node.channels();
  return GrantDrainerInputs{ch.pending_stream_grants, ch.grant_notify, node.peers(), node.transport().socket,
                            ch.stream_counters, node.liveness().ack_range_cache, node.announce().capability_fold,
                            node.config().stream_ack_ranges};
}

// The returned count is of grants taken from the map, including those dropped because their
// session has no current peer. The inputs come by reference and must live until the coroutine
// ends.
rt::awaitable<std::size_t> drain_stream_grants(const GrantDrainerInputs& in) {
  std::map<GrantKey, channels::PendingStreamGrant> taken;
  {
    // Held for the swap alone, so the lock is not kept across a co_await and new grants can queue
    // while these are sent.
    std::lock_guard lock(in.grants->mutex);
    taken.swap(in.grants->pending);
  }
  if (taken.empty()) co_return 0;

  auto& stats = *in.stats;
  auto it = taken.begin();
  while (it != taken.end()) {
    const std::uint64_t session_id = it->first.first;
    // Keys sort by session first, so one session's grants lie side by side: (7,1), (7,4), (9,2)
    // give a group of two, then a group of one.
    auto group_end = it;
    while (group_end != taken.end() && group_end->first.first == session_id) ++group_end;
    auto peer = resolve_grant_peer(in.tables, session_id);
    if (!peer) {
      it = group_end;
      continue;
    }
    const bool ranges_ok = in.ack_ranges_enabled && in.capability_fold &&
                           liveness::peer_supports_ack_ranges(*in.ack_range_cache, in.tables, *in.capability_fold,
                                                              session_id);
    std::vector<Bytes> grants, nacks, ranges;
    std::vector<std::uint64_t> grant_streams;
    for (; it != group_end; ++it) {
      const std::uint64_t stream_id = it->first.second;
      // A stream closed since its grant was queued (a receiver that took all it wanted) still
      // acknowledges what it had received then: without that the sender would resend its last
      // packets until it gave them up, and wait as long to see its stream drained.
      std::uint64_t ack = it->second.acknowledged;
      auto state = peer->session->find_stream(stream_id);
      if (state) {
        std::optional<transport::Nack> nack;
        std::vector<transport::SeqRange> runs;
        const bool reliable = state->with_reliability([&](transport::ReliabilityMode& m) {
          if (ranges_ok) runs = m.build_ack_ranges(transport::StreamAckRanges::kMaxRanges);
          ack = m.rx_ack_seq();
          nack = m.build_nack();
          return m.is_reliable();
        });
        // A fire-and-forget receiver acknowledges nothing, but the highest sequence it took
        // tells the sender which of its packets can no longer arrive in order.
        if (!reliable) ack = state->rx_seq() + 1;
        if (nack) nacks.push_back(frame(transport::StreamNack{stream_id, *nack}.encode()));
        if (!runs.empty()) ranges.push_back(transport::StreamAckRanges::encode(stream_id, ack, runs));
      }
      grants.push_back(frame(transport::StreamGrant{stream_id, it->second.consumed, ack}.encode()));
      grant_streams.push_back(stream_id);
    }

    auto builder = peer->session->builder_pool().get();
    std::size_t at = 0;
    for (const std::size_t count : liveness::control_chunk_sizes(grants)) {
      std::vector<ByteView> events(grants.begin() + at, grants.begin() + at + count);
      auto packet = builder->build_subprotocol(transport::CONTROL_STREAM_ID, peer->session->next_control_seq(), events,
                                               0, transport::SUBPROTOCOL_STREAM_GRANT);
      auto sent = co_await in.socket.send_to(packet.view(), peer->addr);
      if (sent) {
        // Each stream is looked up again because it may have closed during the send. grant_streams
        // runs parallel to grants, so index i names the stream of frame i.
        for (std::size_t i = at; i < at + count; ++i) {
          if (auto s = peer->session->find_stream(grant_streams[i])) s->count_credit_grant_sent();
        }
        stats[liveness::kGrantPacketsSent].fetch_add(1, std::memory_order_relaxed);
        stats[liveness::kGrantFramesSent].fetch_add(count, std::memory_order_relaxed);
      }
      at += count;
    }
    co_await liveness::emit_control_chunks(nacks, peer->addr, in.socket, builder.builder(), *peer->session,
                                           stats[liveness::kNackPacketsSent], stats[liveness::kNackFramesSent],
                                           transport::SUBPROTOCOL_STREAM_NACK);
    co_await liveness::emit_control_chunks(ranges, peer->addr, in.socket, builder.builder(), *peer->session,
                                           stats[liveness::kAckRangePacketsSent], stats[liveness::kAckRangeFramesSent],
                                           transport::SUBPROTOCOL_STREAM_ACK_RANGES);
  }
  co_return taken.size();
}

// Takes the inputs by value, so that this coroutine's frame owns the struct the drain refers to.
rt::awaitable<void> flush_stream_grants(GrantDrainerInputs in) { (void)co_await drain_stream_grants(in); }

// False as soon as a drain has swapped the map out, even if that drain is still sending what it
// took.
bool stream_grants_pending(const GrantDrainerInputs& in) {
  std::lock_guard lock(in.grants->mutex);
  return !in.grants->pending.empty();
}

rt::awaitable<void> stream_grant_drainer_loop(GrantDrainerInputs in, rt::StopSignal stop) {
  while (!stop.stop_requested()) {
    auto wait = in.wake->notified();
    const auto woke = co_await stop.until_stopped(std::move(wait));
    // A stop ends the loop without a last drain: grants queued by then stay in the map.
    if (!woke) break;
    (void)co_await drain_stream_grants(in);
  }
}

}  // namespace vyx::mesh::node::streams
