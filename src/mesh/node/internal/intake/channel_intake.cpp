#include "mesh/node/internal/intake/channel_intake.h"

#include <algorithm>
#include <array>
#include <chrono>

#include "core/clock.h"
#include "core/endian.h"
#include "core/rt/time.h"
#include "mesh/capability/channel_view.h"
#include "mesh/identity/revocation.h"
#include "mesh/identity/token_chain.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/discovery/subnets.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/intake_uses.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/node/config.h"
#include "mesh/node/replication.h"
#include "transport/stream_control.h"

namespace vyx::mesh::node::intake {

namespace {

using Clock = std::chrono::steady_clock;
// Sealed bytes of a packet beyond its plaintext: the 68-byte header and the 16-byte tag.
constexpr std::uint64_t kPacketOverhead = transport::HEADER_SIZE + transport::TAG_SIZE;
constexpr std::size_t kTargetedMinSize = 24;
constexpr std::size_t kTargetedChannelEnd = 32;

// The longest call frames wait for a gap below them to fill: past the sender's own limit for
// giving a packet up, after which it says so (a stream reset) or has lost track of it.
constexpr std::chrono::seconds kCallFrameHoldLimit{8};

bool is_targeted_rpc(ByteView frame) { return frame.size() >= kTargetedMinSize && frame[0] >= 0x10 && frame[0] <= 0x16; }

// The defined levels of a subnet id: the mask that keeps them.
std::uint32_t level_mask(subnet::SubnetId s) {
  const std::uint32_t r = s.raw();
  if (r & 0x000000FFu) return 0xFFFFFFFFu;
  if (r & 0x0000FF00u) return 0xFFFFFF00u;
  if (r & 0x00FF0000u) return 0xFFFF0000u;
  return 0xFF000000u;
}

// Answers the request `nonce` of `peer` with the ack `decide` makes of it, or, when the same
// request came before, with the ack it was given then (the request is not decided again).
void answer(const ChannelIntakeCtx& ctx, std::uint64_t peer, std::uint64_t nonce,
            const std::function<channel::Ack()>& decide) {
  auto encoded = [&]() -> std::optional<Bytes> {
    auto bytes = channel::encode(decide());
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  };
  const auto bytes = ctx.membership_answers ? ctx.membership_answers->answer(peer, nonce, Clock::now(), encoded)
                                            : encoded();
  if (!bytes) return;
  const ByteView events[] = {*bytes};
  (void)send_to_peer_now(*ctx.peers.peers(), ctx.socket, peer, channel::SUBPROTOCOL_CHANNEL_MEMBERSHIP,
                         channel::SUBPROTOCOL_CHANNEL_MEMBERSHIP, events);
}

std::optional<identity::EntityId> entity_of(const ChannelIntakeCtx& ctx, std::uint64_t peer) {
  return ctx.peers.entity_of(peer);
}

// Whether the channel's visibility admits the sender; counted on the gateway when there is one.
// Nothing: refuse at once (an exported channel on a node without a gateway).
std::optional<bool> visibility_allows(const ChannelIntakeCtx& ctx, const channel::ChannelConfig& config,
                                      std::uint64_t sender, std::uint64_t channel_hash) {
  const auto p = ctx.peers.subnet_of(sender);
  const std::uint32_t l = ctx.local_subnet.raw();
  const auto& gateway = ctx.configs.gateway;
  bool allowed = false;
  switch (config.visibility) {
    case channel::Visibility::SubnetLocal:
      allowed = (p ? p->raw() : 0) == l;
      break;
    case channel::Visibility::ParentVisible:
      if (!p) {
        allowed = l == 0;
      } else {
        allowed = p->raw() == 0 || ((p->raw() ^ l) & level_mask(*p)) == 0;
      }
      break;
    case channel::Visibility::Exported: {
      if (!gateway) return std::nullopt;
      if (p) {
        if (auto targets = gateway->export_targets(channel_hash)) {
          for (const auto& t : *targets) {
            if (t.raw() == 0 || ((t.raw() ^ p->raw()) & level_mask(t)) == 0) {
              allowed = true;
              break;
            }
          }
        }
      }
      break;
    }
    case channel::Visibility::Global:
      allowed = true;
      break;
  }
  if (gateway) (allowed ? gateway->visibility_passed() : gateway->visibility_blocked()).fetch_add(1);
  return allowed;
}

void handle_ack(const ChannelIntakeCtx& ctx, std::uint64_t sender, const channel::Ack& ack) {
  std::optional<rt::OneshotSender<channels::MembershipAck>> waiter;
  ctx.membership_acks->write(ack.nonce, [&](auto& m) {
    auto it = m.find(ack.nonce);
    if (it == m.end() || it->second.first != sender) return;
    waiter.emplace(std::move(it->second.second));
    m.erase(it);
  });
  if (!waiter) return;
  channels::MembershipAck out;
  out.admitted = ack.accepted;
  out.reason = ack.reason ? static_cast<std::uint8_t>(*ack.reason) : 0;
  (void)waiter->send(out);
}

channel::Ack unsubscribe(const ChannelIntakeCtx& ctx, std::uint64_t sender, const channel::Unsubscribe& request) {
  const channel::ChannelId id(request.channel);
  ctx.auth_guard->revoke_channel(sender, request.channel);
  ctx.retained_chains->erase(std::pair{sender, id.hash()});
  ctx.roster->remove(id, sender);
  return channel::Ack{request.nonce, true, std::nullopt};
}

// Queues a grant of `consumed` bytes acknowledging `ack` for the packet's stream, replacing
// one not sent yet (keeping its acknowledgement when higher and `keep_higher_ack`), when the
// packet came over its sender's current session. `may_hold`: the receive thread may hold it
// back a moment (StreamGrants::queue).
void queue_grant_of(const ChannelIntakeCtx& ctx, const IntakePacket& packet, std::uint64_t consumed, std::uint64_t ack,
                    bool keep_higher_ack = false, bool pressing = false,
                    std::chrono::steady_clock::duration wait = std::chrono::steady_clock::duration::zero(),
                    bool may_hold = false) {
  if (packet.sender == 0) return;
  const std::uint64_t session_id = packet.session->session_id();
  const bool current = ctx.peers.peers()->read(packet.sender, [&](const PeerInfo* p) {
    return p && p->session && p->session->session_id() == session_id;
  });
  if (!current) return;
  ctx.pending_grants->queue(session_id, packet.header.stream_id, consumed, ack, keep_higher_ack, pressing, wait,
                            may_hold);
  if (!packet.grants_flushed) ctx.grant_notify->notify_one();
}

// The longest a grant waits for more packets of its stream, and the least round trip beside
// which a wait is small enough: an eighth of it, none below kLoneGrantFrom (loopback, a LAN).
constexpr auto kLoneGrantWait = std::chrono::milliseconds(2);
constexpr auto kLoneGrantFrom = std::chrono::milliseconds(4);

// How long the grant of a packet just taken in may wait for more of its stream: on a path that
// delivers a bulk sender's packets one at a time (a slow line), a grant each, with its
// acknowledgement, would fill an uplink much narrower than the downlink. Nothing where the
// session knows no round trip, or a short one.
std::chrono::steady_clock::duration lone_grant_wait(const IntakePacket& packet) {
  const auto rtt = packet.session->round_trip();
  if (!rtt || *rtt < kLoneGrantFrom) return {};
  return std::min<std::chrono::steady_clock::duration>(kLoneGrantWait, *rtt / 8);
}

// The grant of a packet the stream took in (`delivered`), or of one it had already (a resend,
// answered at once: its sender lacks the acknowledgement).
void queue_grant(const ChannelIntakeCtx& ctx, const IntakePacket& packet, transport::StreamState& stream,
                 std::uint64_t consumed, bool delivered = false) {
  const std::uint64_t ack = stream.with_reliability([](transport::ReliabilityMode& m) { return m.rx_ack_seq(); });
  queue_grant_of(ctx, packet, consumed, ack, false, stream.grant_pressing(consumed), lone_grant_wait(packet), delivered);
}

// Has the holder of an ended pull close its side of the stream: a plain reset, sent at once.
void reset_ended_transfer(const ChannelIntakeCtx& ctx, const IntakePacket& packet) {
  const auto addr = ctx.peers.peers()->read(packet.sender, [&](const PeerInfo* p) {
    return p && p->session && p->session->session_id() == packet.session->session_id()
               ? std::optional(p->address)
               : std::nullopt;
  });
  if (!addr) return;
  const Bytes frame = transport::StreamReset{packet.header.stream_id, std::nullopt}.encode();
  const std::array<ByteView, 1> events{ByteView(frame)};
  auto builder = packet.session->builder_pool().get();
  const auto datagram = builder.build_subprotocol(transport::CONTROL_STREAM_ID, packet.session->next_control_seq(),
                                                  events, 0, transport::SUBPROTOCOL_STREAM_RESET);
  (void)ctx.socket.try_send_to(datagram.view(), *addr);
}

// A blob pull's data stream is never used again once the pull closed it. Data of its holder
// that comes after the close is not taken in: a resend (the holder's time-out ran out before
// the last acknowledgement reached it) is acknowledged while the closed stream is quarantined,
// and the holder is told to close its side, so that a holder still serving a pull its fetcher
// gave up (cut short by a failed fetch, or left for another holder) stops at once instead of
// sending the rest of the chunk and keeping the slot of the fetcher's next request. Creating
// the stream again would have taken the data in, granting credit for more of it. A pull's
// stream that is open is left in `open` for the packet's intake.
bool answer_ended_transfer(const ChannelIntakeCtx& ctx, const IntakePacket& packet,
                           std::shared_ptr<transport::StreamState>& open) {
  const auto& h = packet.header;
  if (!is_blob_data_stream(h.stream_id) || packet.sender == 0) return false;
  open = packet.session->find_stream(h.stream_id);
  if (open) return false;
  if (packet.session->is_grant_quarantined(h.stream_id)) {
    queue_grant_of(ctx, packet, 0, h.sequence + 1, true);
  } else {
    // A pull whose stream could not be opened still takes its data on the stream made here.
    auto engine = ctx.blob_transfer->get();
    if (!engine || engine->awaits(h.stream_id)) return false;
  }
  reset_ended_transfer(ctx, packet);
  return true;
}

}  // namespace

// ---- context ----

ChannelIntakeCtx channel_intake_ctx(const IntakeUses& u) {
  const auto& config = u.config;
  auto& ch = u.channels;
  ChannelIntakeCtx ctx{.socket = u.transport.socket()};
  ctx.local_node_id = u.node_id;
  ctx.peers = u.peers;
  ctx.inbound = u.inbound;
  ctx.default_reliable = config.default_reliable_streams;
  ctx.stream_cap = static_cast<std::size_t>(config.session_stream_limit);
  ctx.subnet_control_channel = u.subnets.subnet_control_channel_hash();
  ctx.rpc_inbound = u.rpc.inbound_handlers();
  ctx.blob_transfer = u.hooks.blob_transfer_slot();
  ctx.replication_router = u.hooks.replication_router_slot();
  ctx.greedy_observer = u.hooks.greedy_observer_slot();
  ctx.capability_fold = u.announce.capability_fold();
  ctx.capability_cache = u.announce.capability_cache();
  ctx.pending_grants = ch.pending_stream_grants();
  ctx.grant_notify = ch.grant_notify();
  ctx.roster = ch.roster();
  ctx.auth_guard = ch.auth_guard();
  ctx.retained_chains = ch.retained_chains();
  ctx.membership_acks = ch.membership_ack_waiters();
  ctx.membership_answers = ch.membership_answers();
  ctx.auth_failures = u.intake.auth_failures();
  ctx.throttle = AuthThrottleSettings::of(config);
  ctx.max_channels_per_peer = config.max_channels_per_peer;
  ctx.configs = ch.installed();
  ctx.token_cache = ch.token_cache();
  ctx.local_subnet = u.subnets.local_subnet();
  ctx.tasks = u.intake.tasks().ref();
  ctx.permissive_channels = config.permissive_channels;
  ctx.unconfigured_channel_policy = config.unconfigured_channel_policy;
  ctx.permissive_fallback_used = ch.permissive_fallback_used();
  return ctx;
}

// ---- channel events ----

// The call frames of one packet, each to the handler of its channel.
void dispatch_call_frames(const std::vector<rpc_tables::InboundRegistration>& registrations,
                          const transport::StreamState::OrderedPacket& p) {
  for (const auto& f : transport::EventFrame::read_events(p.plaintext, p.event_count)) {
    if (is_targeted_rpc(f.view())) {
      if (f.size() < kTargetedChannelEnd) continue;
      const std::uint64_t target = core::load_le<std::uint64_t>(f.data() + kTargetedMinSize);
      const rpc_tables::InboundRegistration* match = nullptr;
      bool ambiguous = false;
      for (const auto& r : registrations) {
        if (r.channel_hash != target) continue;
        ambiguous = match != nullptr;
        match = &r;
      }
      if (!match || ambiguous || !match->handler) continue;
      (*match->handler)(rpc::RpcInboundEvent{f, match->channel_hash, p.origin_hash, p.sender});
    } else {
      for (const auto& r : registrations) {
        if (r.handler) (*r.handler)(rpc::RpcInboundEvent{f, r.channel_hash, p.origin_hash, p.sender});
      }
    }
  }
}

namespace {
std::uint64_t steady_now_ns() { return static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()); }
constexpr std::uint64_t kCallFrameHoldNs = static_cast<std::uint64_t>(std::chrono::nanoseconds(kCallFrameHoldLimit).count());

// Whether the consumer of a message in pieces still wants it, from the start of its frame: a
// call frame asks the registration of the channel it targets.
bool message_wanted(const std::vector<rpc_tables::InboundRegistration>& registrations, ByteView frame_start) {
  if (!is_targeted_rpc(frame_start) || frame_start.size() < kTargetedChannelEnd) return true;
  const std::uint64_t target = core::load_le<std::uint64_t>(frame_start.data() + kTargetedMinSize);
  for (const auto& r : registrations) {
    if (r.channel_hash == target) return !r.wants || (*r.wants)(frame_start);
  }
  return true;
}

std::optional<std::vector<rpc_tables::InboundRegistration>> registrations_of(const ChannelIntakeCtx::RpcInbound& rpc_inbound,
                                                                            std::uint16_t hint) {
  return rpc_inbound->read(hint, [](const std::vector<rpc_tables::InboundRegistration>* v) {
    return v ? std::optional(*v) : std::nullopt;
  });
}

// Ends a reliable stream's wait for call frames when no packet comes to end it: sleeps until the
// oldest held packet's bound (a message in pieces whose head waits there stopped coming), or
// until the stream asks for a look (look_at_held_again: a head waiting was dropped, or the
// stream skipped past a gap its sender gave up), lets what may go on go to the handlers of its
// channel, and looks again, until nothing is held or the stream or the intake goes. One per
// stream at a time.
rt::awaitable<void> end_order_wait(std::weak_ptr<transport::StreamState> weak, ChannelIntakeCtx::RpcInbound rpc_inbound,
                                   rt::StopSignal stop) {
  auto hand_on = [&](const transport::StreamState::OrderedPacket& p) {
    if (p.sender == 0) return;
    if (auto regs = registrations_of(rpc_inbound, p.channel_hint)) dispatch_call_frames(*regs, p);
  };
  auto wanted = [&](const transport::StreamState::OrderedPacket& head) {
    auto regs = registrations_of(rpc_inbound, head.channel_hint);
    return !regs || message_wanted(*regs, head.piece.head_start.view());
  };
  for (;;) {
    std::optional<std::uint64_t> due;
    {
      auto stream = weak.lock();
      if (!stream) co_return;
      due = stream->order_wait_ends_ns(kCallFrameHoldNs);
      if (!due) {
        // A packet held after the look above found this timer still armed: look once more.
        stream->order_timer_done();
        if (!stream->order_wait_ends_ns(kCallFrameHoldNs) || !stream->claim_order_timer()) co_return;
        continue;
      }
    }
    const std::uint64_t now = steady_now_ns();
    if (now <= *due) {
      // The wait does not keep the stream: one closed meanwhile ends the look below.
      std::shared_ptr<rt::Notify> look;
      if (auto stream = weak.lock()) look = stream->held_look();
      if (!look) co_return;
      const auto waited =
          co_await stop.until_stopped(rt::timeout(std::chrono::nanoseconds(*due - now + 1), look->notified()));
      if (!waited) co_return;
    }
    auto stream = weak.lock();
    if (!stream) co_return;
    (void)stream->release_held(steady_now_ns(), kCallFrameHoldNs, hand_on, wanted);
  }
}
}  // namespace

void handle_channel_events(const ChannelIntakeCtx& ctx, const IntakePacket& packet) {
  const auto& h = packet.header;

  if (ctx.subnet_control_channel && *ctx.subnet_control_channel == h.stream_id && ctx.apply_subnet_control_fact) {
    for (const auto& f : packet.frames()) ctx.apply_subnet_control_fact(f.view());
  }

  // Stream accounting. A retransmission the stream already took in is not delivered again,
  // but it is answered: the sender resends only what it holds unacknowledged, so the grant that
  // acknowledged it may have been lost, and if it was the last one the sender's window stays
  // full for good. The answer repeats the current total (no new credit) with the current
  // acknowledgement, through the same table as every grant, so a burst of resends costs one
  // grant a drain.
  std::shared_ptr<transport::StreamState> stream;
  if (answer_ended_transfer(ctx, packet, stream)) return;
  auto registrations = ctx.rpc_inbound->read(h.channel_hint, [](const std::vector<rpc_tables::InboundRegistration>* v) {
    return v ? std::optional(*v) : std::nullopt;
  });
  if (!stream) {
    stream = packet.session->get_or_create_stream_for_packet(h.stream_id, h.is_reliable() || ctx.default_reliable,
                                                             ctx.stream_cap);
  }
  // Call frames of a reliable stream reach their handlers in the order they were sent: the
  // chunks of a streamed call carry no number of their own, so a packet taken in above a gap
  // waits for the resend that fills it.
  if (registrations && h.is_reliable() && stream->reliable()) {
    const std::uint64_t packet_bytes = std::uint64_t{h.payload_len} + kPacketOverhead;
    transport::StreamState::OrderedPacket ordered{h.sequence,     packet.framed(), h.event_count, h.channel_hint,
                                                  h.origin_hash, packet.sender,    packet.piece};
    const auto decision = stream->accept_in_order(
        std::move(ordered), packet_bytes, steady_now_ns(), kCallFrameHoldNs,
        [&](const transport::StreamState::OrderedPacket& p) {
          if (p.sender == 0) return;
          if (p.channel_hint == h.channel_hint) {
            dispatch_call_frames(*registrations, p);
          } else if (auto other = ctx.rpc_inbound->read(p.channel_hint, [](const auto* v) {
                       return v ? std::optional(*v) : std::nullopt;
                     })) {
            dispatch_call_frames(*other, p);
          }
        },
        [&](const transport::StreamState::OrderedPacket& head) {
          if (head.channel_hint == h.channel_hint) return message_wanted(*registrations, head.piece.head_start.view());
          auto other = ctx.rpc_inbound->read(head.channel_hint, [](const auto* v) {
            return v ? std::optional(*v) : std::nullopt;
          });
          return !other || message_wanted(*other, head.piece.head_start.view());
        });
    if (ctx.tasks && stream->order_wait_ends_ns(kCallFrameHoldNs) && stream->claim_order_timer()) {
      ctx.tasks->spawn(end_order_wait(stream, ctx.rpc_inbound, ctx.tasks->signal()));
    }
    if (stream->rx_window() != 0) {
      if (!decision.deliver) {
        queue_grant(ctx, packet, *stream, stream->rx_bytes_consumed());
      } else if (decision.grant_consumed) {
        queue_grant(ctx, packet, *stream, *decision.grant_consumed, true);
      }
    }
    return;
  }
  // The events of a reliable packet for the bus wait for the program that polls them, and so
  // does its credit once their shard holds more than a consumer that keeps up leaves there: a
  // consumer slower than its sender then slows the sender down, where credit given back on
  // arrival let the sender overrun the queue, which had to drop what it could not hold.
  // Handlers, the blob engine and log replication take their events at once.
  const std::uint64_t packet_bytes = std::uint64_t{h.payload_len} + kPacketOverhead;
  const bool held =
      h.is_reliable() && stream->rx_window() != 0 && !registrations && !is_blob_data_stream(h.stream_id) &&
      !is_replication_stream(h.stream_id);
  const auto decision = stream->accept_received(h.sequence, packet_bytes, h.is_reliable(), held);
  // A catch-up answer in pieces shows its requester that it is still arriving.
  if (is_replication_stream(h.stream_id)) stream->touch();
  if (!decision.deliver) {
    if (stream->rx_window() != 0) queue_grant(ctx, packet, *stream, stream->rx_bytes_consumed());
    return;
  }
  if (decision.grant_consumed) queue_grant(ctx, packet, *stream, *decision.grant_consumed, true);

  // vRPC frames for registered handlers.
  if (registrations) {
    if (registrations->empty() || packet.sender == 0) return;
    dispatch_call_frames(*registrations, transport::StreamState::OrderedPacket{
                                             h.sequence, packet.framed(), h.event_count, h.channel_hint,
                                             h.origin_hash, packet.sender});
    return;
  }

  // Log replication messages past one packet, each whole.
  if (is_replication_stream(h.stream_id)) {
    auto router = ctx.replication_router ? ctx.replication_router->get() : nullptr;
    if (!router || packet.sender == 0 || h.event_count == 0) return;
    transfer::replication::route_inbound(router.get(), packet.sender,
                                         transport::EventFrame::read_events(packet.plaintext, h.event_count));
    return;
  }

  // Blob transfer data.
  if (is_blob_data_stream(h.stream_id)) {
    if (auto engine = ctx.blob_transfer->get()) {
      // A placed packet is its one event already: no list of frames made for it.
      if (packet.placed) {
        engine->on_peer_data(packet.sender, h.stream_id, h.sequence, std::span(&packet.plaintext, 1), packet.piece);
      } else {
        engine->on_peer_data(packet.sender, h.stream_id, h.sequence, packet.frames(), packet.piece);
      }
    }
    return;
  }

  // Bus events, with a copy to the greedy cache's observer.
  auto observer = ctx.greedy_observer->get();
  std::shared_ptr<const capability::CapabilitySet> caps;
  if (observer) {
    const auto node = ctx.peers.origin_to_node()->read(
        h.origin_hash, [](const std::uint64_t* n) { return n ? std::optional(*n) : std::nullopt; });
    if (node) {
      caps = ctx.capability_cache->get_or_synthesize(*ctx.capability_fold, *node);
    } else {
      caps = std::make_shared<const capability::CapabilitySet>();
    }
  }
  if (observer && caps) {
    for (const auto& f : packet.frames()) observer->observe_event(h.channel_hint, h.origin_hash, *caps, f.view());
  }
  // The packet's events reach their queue as one entry, under one look-up and one lock; their
  // records are made by the poll that takes them.
  std::optional<HeldCredit> credit;
  if (held) credit = HeldCredit{stream, packet.session->session_id(), h.stream_id, packet_bytes};
  bool credit_now = false;
  const std::size_t queued = ctx.inbound->push_packet(h.stream_id, h.sequence, packet.plaintext, h.event_count,
                                                      std::move(credit), &credit_now);
  // A packet without a complete event leaves nothing to wait for, and one that finds its
  // consumer keeping up need not wait for it: its credit goes back now.
  if (held && (queued == 0 || credit_now)) {
    queue_grant(ctx, packet, *stream, stream->credit_consumed(packet_bytes), true);
  }
}

// ---- membership ----

channel::Ack decide_subscribe(const ChannelIntakeCtx& ctx, std::uint64_t sender, const channel::Subscribe& request) {
  using channel::AckReason;
  const auto now = Clock::now();
  const channel::ChannelId id(request.channel);
  const std::string_view name = request.channel.str();
  auto refuse = [&](AckReason reason) {
    // Only a failed authorisation feeds the throttle: a request for a channel that is not
    // configured here (a call to a service this node does not serve) proves nothing about the
    // peer, and counting it locked callers out after a burst of such calls.
    if (reason == AckReason::Unauthorized) record_auth_failure(*ctx.auth_failures, sender, ctx.throttle, now);
    return channel::Ack{request.nonce, false, reason};
  };
  auto accept = [&] {
    ctx.auth_guard->allow_channel(sender, request.channel);
    ctx.roster->add_with_mode(id, sender, channel::SubscribeMode{request.queue_group});
    clear_auth_failures(*ctx.auth_failures, sender);
    return channel::Ack{request.nonce, true, std::nullopt};
  };

  if (is_auth_throttled(*ctx.auth_failures, sender, ctx.throttle.threshold, now)) return refuse(AckReason::RateLimited);
  if (!ctx.roster->is_subscribed(sender, id) && ctx.roster->channels_for_peer_count(sender) >= ctx.max_channels_per_peer) {
    return refuse(AckReason::TooManyChannels);
  }
  if (!ctx.configs.registry) {
    // No configuration at all: refused unless the host opted in, then the policy decides.
    if (!ctx.permissive_channels || ctx.unconfigured_channel_policy > 1) return refuse(AckReason::Unauthorized);
    if (ctx.unconfigured_channel_policy == 0) ctx.permissive_fallback_used->store(true);
    return accept();
  }
  auto resolved = ctx.configs.registry->resolve_by_name(name);
  if (!resolved) return refuse(AckReason::UnknownChannel);
  const channel::ChannelConfig& config = resolved->config;

  const auto visible = visibility_allows(ctx, config, sender, id.hash());
  if (!visible || !*visible) return refuse(AckReason::Unauthorized);

  const auto entity = entity_of(ctx, sender);
  if (config.require_origin_suffix &&
      !channel::origin_suffix_matches(name, resolved->matched_prefix, entity ? &*entity : nullptr)) {
    return refuse(AckReason::Unauthorized);
  }
  if (config.token_enforced() && !ctx.token_cache) return refuse(AckReason::Unauthorized);

  std::optional<identity::TokenChain> chain;
  if (request.token) {
    if (auto parsed = identity::TokenChain::from_bytes(*request.token)) chain = std::move(*parsed);
  }
  const bool open_group = !request.queue_group || config.queue_group_policy == channel::QueueGroupPolicy::Open;
  if (!config.publish_caps && !config.subscribe_caps && !config.token_enforced() && open_group) return accept();

  std::optional<capability::CapabilitySet> caps_set;
  if (ctx.capability_fold) caps_set = fold::capability_bridge::synthesize_capability_set_if_known(*ctx.capability_fold, sender);
  if (!caps_set) caps_set.emplace();
  const capability::ChannelCapabilityView caps(*caps_set);
  static const identity::RevocationRegistry kNoRevocations;
  const identity::RevocationRegistry& revocations = ctx.token_cache ? *ctx.token_cache->revocations() : kNoRevocations;
  const bool subscribe_caps_ok = !config.subscribe_caps || config.subscribe_caps->matches(caps);

  if (!entity) {
    if (config.token_enforced() || !open_group || !subscribe_caps_ok) return refuse(AckReason::Unauthorized);
    return accept();
  }
  const identity::TokenChain* chain_ptr = chain ? &*chain : nullptr;
  constexpr std::chrono::seconds kSkew{0};
  std::uint64_t verified = id.hash();
  bool ok = false;
  if (request.queue_group && config.queue_group_policy == channel::QueueGroupPolicy::Closed) {
    ok = false;
  } else if (request.queue_group && config.queue_group_policy == channel::QueueGroupPolicy::TokenRequired) {
    ok = config.can_join_queue_group(*entity, name, *request.queue_group, chain_ptr, revocations, kSkew) &&
         subscribe_caps_ok;
    verified = channel::queue_group_hash(name, *request.queue_group);
  } else {
    ok = config.can_subscribe(caps, *entity, id.hash(), chain_ptr, revocations, kSkew);
  }
  if (!ok) return refuse(AckReason::Unauthorized);
  if (chain) {
    ctx.retained_chains->write(std::pair{sender, id.hash()}, [&](auto& m) {
      m[{sender, id.hash()}] =
          channels::RetainedChain{std::make_shared<const identity::TokenChain>(std::move(*chain)), verified};
    });
  }
  return accept();
}

void handle_channel_membership(const ChannelIntakeCtx& ctx, const IntakePacket& packet) {
  if (packet.sender == 0) return;
  for (const auto& f : packet.frames()) {
    auto msg = channel::decode(f.view());
    if (!msg) continue;
    if (auto* ack = std::get_if<channel::Ack>(&*msg)) {
      handle_ack(ctx, packet.sender, *ack);
    } else if (auto* un = std::get_if<channel::Unsubscribe>(&*msg)) {
      answer(ctx, packet.sender, un->nonce, [&] { return unsubscribe(ctx, packet.sender, *un); });
    } else {
      const auto& request = std::get<channel::Subscribe>(*msg);
      answer(ctx, packet.sender, request.nonce, [&] { return decide_subscribe(ctx, packet.sender, request); });
    }
  }
}

}  // namespace vyx::mesh::node::intake
