#include "mesh/node/internal/intake/window_intake.h"

#include <optional>
#include <utility>
#include <vector>

#include "core/endian.h"
#include "core/rt/notify.h"
#include "core/rt/thread_role.h"
#include "mesh/node/internal/intake/channel_intake.h"
#include "mesh/node/internal/liveness/retransmit.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/intake_uses.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/node/config.h"
#include "transport/fair_scheduler.h"
#include "transport/refit.h"
#include "transport/stream_ack_ranges.h"
#include "transport/stream_control.h"

namespace vyx::mesh::node::intake {

namespace {

// The resends of a request go first as one run where the socket takes it (a stream's lost run is
// asked for whole): one system call for them all rather than one each, which on a fast path left
// the receiver waiting on the sends, and the requests behind them naming resends still on their
// way. What the socket did not take goes one at a time, waiting for room.
rt::awaitable<void> resend(std::vector<transport::SharedBytes> packets, transport::VyxSocket socket,
                           transport::SocketAddress to, std::shared_ptr<channels::StreamControlCounters> counters) {
  std::size_t from = 0;
  if (packets.size() > 1) {
    std::vector<ByteView> views;
    views.reserve(packets.size());
    for (const auto& p : packets) views.push_back(p.view());
    from = socket.try_send_run(views, to);
    for (std::size_t i = 0; i < from; ++i) counters->count_retransmitted();
  }
  for (std::size_t i = from; i < packets.size(); ++i) {
    auto sent = co_await socket.send_to(packets[i].view(), to);
    if (sent) counters->count_retransmitted();
  }
}

// Hands the resends of a stream that sends through the router's scheduler to its queue, where
// they leave in their turn: the number left over, a prefix of `packets` (all of them for a
// stream without a queue, or what a full queue did not take), for the socket. Sent around the
// queue, a resend sealed under the session's newest counter would reach the peer ahead of the
// packets queued before it (a holder's replies to a many-chunk fetch queue a thousand and
// more), and the peer's replay window, which takes nothing more than 1,023 counters below the
// newest it saw, would drop those: lost, they are asked for and resent in turn, and their
// streams' congestion windows halved.
std::size_t queue_resends(const WindowIntakeCtx& ctx, const IntakePacket& packet, std::uint64_t stream_id,
                          std::span<transport::SharedBytes> packets) {
  if (!ctx.scheduler || packets.empty()) return packets.size();
  const auto weight = ctx.scheduler->weight_of(stream_id, packet.sender);
  if (!weight) return packets.size();
  std::vector<transport::QueuedPacket> run;
  run.reserve(packets.size());
  for (const auto& p : packets) {
    transport::QueuedPacket q{packet.source, p, stream_id, packet.sender, nullptr};
    q.weight = static_cast<std::uint8_t>(*weight);
    run.push_back(std::move(q));
  }
  const std::size_t taken = ctx.scheduler->enqueue_run(run);
  for (std::size_t i = 0; i < taken; ++i) ctx.stream_counters->count_retransmitted();
  // The ones the queue did not take, in their order, for the socket.
  std::move(packets.begin() + static_cast<std::ptrdiff_t>(taken), packets.end(), packets.begin());
  return packets.size() - taken;
}

// The notice that this node takes the grant telling the reach, to the peer whose short grant
// came in `packet`, at the address its session's other control packets go to; nothing where
// that session is not the peer's current one.
void send_reach_notice(const WindowIntakeCtx& ctx, const IntakePacket& packet) {
  auto& session = *packet.session;
  const auto addr = ctx.peers.peers()->read(packet.sender, [&](const PeerInfo* p) {
    return p && p->session && p->session->session_id() == session.session_id() ? std::optional(p->address)
                                                                                : std::nullopt;
  });
  if (!addr || !session.take_reach_notice()) return;
  const Bytes frame = transport::StreamGrant{transport::CONTROL_STREAM_ID, 0, 0, 0}.encode();
  const std::array<ByteView, 1> events{ByteView(frame)};
  auto builder = session.builder_pool().get();
  const auto datagram = builder.build_subprotocol(transport::CONTROL_STREAM_ID, session.next_control_seq(), events, 0,
                                                  transport::SUBPROTOCOL_STREAM_GRANT);
  (void)ctx.socket.try_send_to(datagram.view(), *addr);
}

}  // namespace

WindowIntakeCtx window_intake_ctx(const IntakeUses& u) {
  return WindowIntakeCtx{u.transport.socket(),         u.intake.tasks().ref(),
                         u.hooks.blob_transfer_slot(),  u.channels.stream_counters(),
                         u.rpc.pending(),               static_cast<std::size_t>(u.config.session_stream_limit),
                         u.peers,                       u.transport.router() ? u.transport.router()->scheduler() : nullptr};
}

void handle_stream_grant(const WindowIntakeCtx& ctx, const IntakePacket& packet) {
  // A packet of grants raises the credit of many streams at once, and each rise wakes the send
  // waiting for it. Made from the receive thread, each wake would hand its send to an idle
  // worker, and that hand-off can wait until the workers woken before are scheduled, while the
  // grants and acknowledgements behind it wait too. So the wakes of a packet of several go to
  // the runtime's inbox together, where the worker that takes them resumes the sends in turn
  // from its own queue; a packet's one wake is made at once, the quickest way for a lone send.
  std::optional<rt::GatheredWakes> gathered;
  if (!rt::on_worker_thread()) gathered.emplace();
  bool short_grant = false;
  for (const auto& f : packet.frames()) {
    auto grant = transport::StreamGrant::decode(f.view());
    if (!grant) continue;
    if (grant->reach) {
      packet.session->note_reach_grant();
    } else {
      short_grant = true;
    }
    // Ignored for quarantined and unknown streams (the notice's among them); counts, raises
    // credit and acknowledges.
    packet.session->apply_credit_grant(grant->stream_id, grant->consumed, grant->acknowledged, grant->reach);
  }
  if (short_grant) send_reach_notice(ctx, packet);
  if (!gathered || gathered->empty()) return;
  auto wakes = gathered->take();
  std::optional<rt::WakesInBursts> bursts;
  if (wakes.size() > 1) bursts.emplace();
  rt::GatheredWakes::run(wakes);
}

void handle_stream_nack(const WindowIntakeCtx& ctx, const IntakePacket& packet) {
  std::vector<transport::SharedBytes> packets;
  auto& session = *packet.session;
  for (const auto& f : packet.frames()) {
    auto nack = transport::StreamNack::decode(f.view());
    if (!nack || session.is_grant_quarantined(nack->stream_id)) continue;
    auto stream = session.find_stream(nack->stream_id);
    if (!stream) continue;
    // One that no longer fits the path goes cut to the session's size; one the request found
    // lost again counts toward the session's fall to the floor.
    const auto descriptors = transport::resend_on_request(session, *stream, nack->nack.base, nack->nack.mask);
    if (descriptors.empty()) continue;
    auto builder = session.builder_pool().get();
    // A resend carries the channel hint and origin of the first: the receiver routes call
    // frames by the hint.
    const std::size_t first = packets.size();
    for (const auto& d : descriptors) packets.push_back(builder->build_again(*d));
    packets.resize(first + queue_resends(ctx, packet, nack->stream_id, std::span(packets).subspan(first)));
  }
  if (packets.empty()) return;
  ctx.tasks.spawn(resend(std::move(packets), ctx.socket, packet.source, ctx.stream_counters));
}

void handle_stream_reset(const WindowIntakeCtx& ctx, const IntakePacket& packet) {
  for (const auto& f : packet.frames()) {
    const auto reset = transport::StreamReset::decode(f.view());
    if (!reset) continue;
    const std::uint64_t stream_id = reset->stream_id;
    const bool blob = is_blob_data_stream(stream_id);
    if (blob) {
      if (auto engine = ctx.blob_transfer->get()) engine->finish_failed_from(packet.sender, stream_id, std::string(kHolderResetReason));
    }
    std::shared_ptr<transport::StreamState> resumed;
    if (reset->resume_at && !blob) {
      // The sender goes on at its own numbering: everything below the point counts as received,
      // and its later packets are taken as usual. A stream closed here meanwhile starts there.
      resumed = packet.session->find_stream(stream_id);
      if (!resumed) resumed = packet.session->get_or_create_stream_for_packet(stream_id, true, ctx.stream_cap);
      resumed->with_reliability([&](transport::ReliabilityMode& m) { m.skip_to(*reset->resume_at); });
    } else {
      packet.session->close_stream(stream_id);
    }
    // The sender gave up a packet of the stream: a call answered on it would otherwise wait
    // for that frame until its deadline.
    if (ctx.rpc_pending && packet.sender != 0) (void)ctx.rpc_pending->break_streams(packet.sender, stream_id);
    // What was held above the gap given up, or behind the head of an answer whose call just
    // broke, goes on now, not with the sender's next packet on the stream (there may be none).
    if (resumed) resumed->look_at_held_again();
  }
}

void handle_stream_ack_ranges(const WindowIntakeCtx&, const IntakePacket& packet) {
  auto& session = *packet.session;
  for (const auto& f : packet.frames()) {
    auto ranges = transport::StreamAckRanges::decode(f.view());
    if (!ranges || session.is_grant_quarantined(ranges->stream_id)) continue;
    auto stream = session.find_stream(ranges->stream_id);
    if (!stream) continue;
    stream->with_reliability(
        [&](transport::ReliabilityMode& m) { m.on_ack_ranges(ranges->cumulative, ranges->ranges); });
  }
}

}  // namespace vyx::mesh::node::intake
