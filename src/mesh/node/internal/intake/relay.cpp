/*
 * Takes a frame off the receive path and unwraps it for this node, sends it one hop further or
 * drops it. handle_routed_frame decides by destination: deliver_locally hands the inner packet to
 * the receive loop's helpers, and a frame for another node is patched and sent to the routing
 * table's next address. relay_protected_hop opens its frame with the ingress session, authorizes
 * the step to the egress session and builds a new frame tagged with the egress key. Peer records
 * are read as snapshots, so the egress peer is read again before sending.
 */
#include "mesh/node/internal/intake/relay.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "core/clock.h"
#include "core/endian.h"
#include "mesh/node/internal/intake/classify.h"
#include "mesh/node/internal/intake/handshake_responder.h"
#include "mesh/node/internal/intake/receive_loop.h"
#include "mesh/node/internal/intake/session_packet.h"
#include "transport/route_hop.h"

namespace vyx::mesh::node::intake {

namespace {

using transport::SharedBytes;
using transport::SocketAddress;
namespace hop = transport::route_hop;

constexpr std::size_t kTtlOffset = 2;
constexpr std::size_t kHopCountOffset = 3;
constexpr std::size_t kFlagsOffset = 4;
constexpr std::uint8_t kLowFlags = 0x0F;

// The inner packet's own flags choose the path. header.src_id goes to the handshake responder
// alone; for heartbeats and data the peer is found through the inner session id, because source is
// the address of the last hop and may belong to a relay.
RelayOutcome deliver_locally(const DispatchCtx& ctx, const SharedBytes& frame, const RoutingHeader& header,
                             const SocketAddress& source) {
  SharedBytes inner = frame.slice(kRoutingHeaderSize, frame.size() - kRoutingHeaderSize);
  auto packet = transport::ParsedPacket::parse(std::move(inner), source);
  if (!packet) return RelayOutcome::kDropped;
  // A peer behind a relay heartbeats through it, and those heartbeats count as on a direct
  // path: without them a quiet routed session looked idle at both ends, and a live peer's next
  // connect made a new session over it. The heartbeat test comes before the handshake test (a
  // first message with the heartbeat flag fails as a heartbeat).
  if (packet->header.is_heartbeat()) {
    const auto peer = find_session_peer(ctx, source, packet->header.session_id);
    return peer && take_heartbeat(ctx, *packet, *peer, source) ? RelayOutcome::kDelivered : RelayOutcome::kDropped;
  }
  // The responder's result is discarded, so kDelivered means handed over, not accepted. A hop
  // count of 0 tells it that no relay has raised the count on the way.
  if (packet->header.is_handshake()) {
    (void)handle_routed_handshake(ctx, std::move(*packet), header.src_id, source, header.hop_count == 0);
    return RelayOutcome::kDelivered;
  }
  auto peer = find_session_peer(ctx, source, packet->header.session_id);
  if (!peer) return RelayOutcome::kDropped;
  (void)process_local_packet(ctx, std::move(*packet), peer->node_id, peer->session, peer->staged);
  peer->session->touch();
  return RelayOutcome::kDelivered;
}

// The caller must have ruled out ttl 0, which would wrap to 255. The hop count stops at 255, since
// wrapping to 0 would make a relayed handshake look unrelayed to deliver_locally. Flags keep their
// low four bits, so 0xA5 goes out as 0x05.
void rewrite_hop(std::uint8_t* h) noexcept {
  h[kTtlOffset] = static_cast<std::uint8_t>(h[kTtlOffset] - 1);
  if (h[kHopCountOffset] != 0xFF) ++h[kHopCountOffset];
  h[kFlagsOffset] &= kLowFlags;
}

std::shared_ptr<const subnet::SubnetGatewayAuthorityState> gateway_state(const DispatchCtx& ctx) {
  if (!ctx.relay || !ctx.relay->gateway) return nullptr;
  return ctx.relay->gateway->load();
}

bool acts_as_gateway(const std::shared_ptr<const subnet::SubnetGatewayAuthorityState>& s) {
  return s && s->contexts;
}

struct HopPeer {
  std::shared_ptr<transport::VyxSession> session;
  SocketAddress path;
};

// Copies the session pointer and address out of the record, so the session stays alive after the
// read even if the record is replaced. Empty when the node is unknown or has no session.
std::optional<HopPeer> current_peer(const PeerTables& t, std::uint64_t node) {
  return t.peers()->read(node, [](const PeerInfo* p) -> std::optional<HopPeer> {
    if (!p || !p->session) return std::nullopt;
    return HopPeer{p->session, p->address};
  });
}

// A clock set before 1970 yields 0; cast straight to unsigned, a negative count would become a
// huge time.
std::uint64_t unix_secs_or_zero() noexcept {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  return t.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(t).count());
}

}  // namespace

// The address index is tried first. If it names no node, or one without a session, the shards are
// scanned for a matching record, so a miss costs a pass over the whole peer table.
bool is_peer_address(const PeerTables& peers, const SocketAddress& address) {
  const auto node = peers.node_at(address);
  if (node && current_peer(peers, *node)) return true;
  bool found = false;
  peers.peers()->for_each_shard([&](const auto& m) {
    if (found) return;
    found = std::any_of(m.begin(), m.end(), [&](const auto& kv) { return kv.second.session && kv.second.address == address; });
  });
  return found;
}

RelayOutcome handle_routed_frame(const DispatchCtx& ctx, SharedBytes frame, const SocketAddress& source) {
  if (frame.size() < kMinRoutedFrame) return RelayOutcome::kDropped;
  const auto header = RoutingHeader::decode(frame.view());
  if (!header) return RelayOutcome::kDropped;
  // Local delivery comes before the ttl check, so a frame forwarded with ttl 1 and arriving with 0
  // is still accepted at its destination; another relay would drop it.
  if (header->dest == ctx.local_node_id) return deliver_locally(ctx, frame, *header, source);

  // A gateway still receives frames addressed to it, but passes none on here: transit through it
  // goes by relay_protected_hop, where the transition is authorized.
  if (acts_as_gateway(gateway_state(ctx))) return RelayOutcome::kDropped;
  if (header->ttl == 0) return RelayOutcome::kDropped;
  if (!is_peer_address(ctx.peers, source)) return RelayOutcome::kDropped;
  if (!ctx.routing_table) return RelayOutcome::kDropped;
  const auto next = ctx.routing_table->lookup(header->dest);
  if (!next) return RelayOutcome::kDropped;

  // Patched in place only when nothing else holds the buffer; otherwise another holder would see
  // the changed ttl and hop count, so a copy is rewritten instead.
  if (auto writable = frame.mutable_if_unique()) {
    rewrite_hop(writable->data());
    return ctx.socket.try_send_to(frame.view(), *next) ? RelayOutcome::kForwarded : RelayOutcome::kDropped;
  }
  Bytes copy(frame.view().begin(), frame.view().end());
  rewrite_hop(copy.data());
  return ctx.socket.try_send_to(ByteView(copy), *next) ? RelayOutcome::kForwarded : RelayOutcome::kDropped;
}

RelayOutcome relay_protected_hop(const DispatchCtx& ctx, SharedBytes frame, const SocketAddress& source) {
  (void)source;
  const auto state = gateway_state(ctx);
  if (!acts_as_gateway(state)) return RelayOutcome::kDropped;
  const ByteView f = frame.view();
  if (f.size() < kMinProtectedHopFrame) return RelayOutcome::kDropped;
  if (core::load_le<std::uint16_t>(f.data()) != kMagicProtectedHop ||
      core::load_le<std::uint16_t>(f.data() + kRoutingHeaderSize) != kMagicRouted) {
    return RelayOutcome::kDropped;
  }
  const std::uint64_t ingress_session = core::load_le<std::uint64_t>(f.data() + 2);
  const auto ingress_node = ctx.peers.session_to_node()->read(ingress_session, [](const std::uint64_t* id) {
    return id ? std::optional<std::uint64_t>(*id) : std::nullopt;
  });
  if (!ingress_node) return RelayOutcome::kDropped;
  auto ingress = current_peer(ctx.peers, *ingress_node);
  // The index entry may name a session the node has since replaced, so the id must also be that of
  // its current session.
  if (!ingress || ingress->session->session_id() != ingress_session) return RelayOutcome::kDropped;
  auto opened = ingress->session->open_route_hop(f);
  if (!opened) return RelayOutcome::kDropped;
  const std::uint8_t ttl = opened->routing_bytes[0];
  if (ttl == 0) return RelayOutcome::kDropped;

  const RelayHandles& r = *ctx.relay;
  const std::uint32_t topology = r.topology_epoch->load();
  const Key32& authority = state->contexts->authority();
  const std::uint64_t floor = r.subnet_floors->auth_epoch(authority);
  const std::uint64_t now = unix_secs_or_zero();
  auto ingress_ctx = r.subnet_contexts->get_for_session(*ingress_node, ingress_session);
  if (!ingress_ctx) return RelayOutcome::kDropped;
  auto next = ctx.routing_table ? ctx.routing_table->lookup_authenticated(opened->destination) : std::nullopt;
  if (!next) return RelayOutcome::kDropped;
  auto egress = current_peer(ctx.peers, next->first);
  if (!egress) return RelayOutcome::kDropped;
  const std::uint64_t egress_session = egress->session->session_id();
  auto egress_ctx = r.subnet_contexts->get_for_session(next->first, egress_session);
  if (!egress_ctx) return RelayOutcome::kDropped;
  const auto boundaries = state->boundaries
                              ? *state->boundaries
                              : subnet::SubnetBoundarySet::create(authority, topology, {});
  auto granted = state->contexts->authorize_transition_counted(*ingress_ctx, *egress_ctx, boundaries, topology, floor, now);
  if (!granted) {
    (*r.protected_hop_counters)[1 + static_cast<std::size_t>(granted.error())].fetch_add(1);
    return RelayOutcome::kDropped;
  }

  // The next hop's record may have changed session or path since it was read.
  auto again = current_peer(ctx.peers, next->first);
  // The transition was authorized for egress_session, so a newer session must not inherit it. The
  // peer's path must also equal the address the route lookup returned, or the frame would go
  // somewhere the route did not name.
  if (!again || again->session->session_id() != egress_session || !(again->path == egress->path) ||
      !(again->path == next->second)) {
    return RelayOutcome::kDropped;
  }
  // Keeps the payload copy below inside scratch.
  if (opened->payload.size() > hop::kMaxPayload) return RelayOutcome::kDropped;

  thread_local std::array<std::uint8_t, hop::kFrameOverhead + hop::kMaxPayload> scratch;
  const std::uint64_t hop_seq = again->session->next_route_hop_sequence();
  std::uint8_t* out = scratch.data();
  // Offsets in the outgoing frame: magic at 0, session id at 2, hop sequence at 10, routing header
  // at 18, payload at 36, then the tag. A 100-byte payload fills 36 to 135 and its tag starts at
  // 136.
  core::store_le<std::uint16_t>(out, kMagicProtectedHop);
  core::store_le<std::uint64_t>(out + 2, egress_session);
  core::store_le<std::uint64_t>(out + 10, hop_seq);
  RoutingHeader outgoing;
  outgoing.ttl = static_cast<std::uint8_t>(ttl - 1);
  outgoing.hop_count = opened->routing_bytes[1] == 0xFF ? 0xFF : static_cast<std::uint8_t>(opened->routing_bytes[1] + 1);
  outgoing.flags = opened->routing_bytes[2];
  outgoing.reserved = opened->routing_bytes[3];
  outgoing.src_id = opened->source_id;
  outgoing.dest = opened->destination;
  outgoing.encode(out + 18);
  std::memcpy(out + 36, opened->payload.data(), opened->payload.size());
  // Computed once the header and payload are in place, since the tag covers both.
  const auto tag = hop::compute_tag(again->session->route_hop_tx_key().view(), egress_session, hop_seq,
                                    std::span<const std::uint8_t, kRoutingHeaderSize>(out + 18, kRoutingHeaderSize),
                                    ByteView(out + 36, opened->payload.size()));
  std::memcpy(out + 36 + opened->payload.size(), tag.data(), tag.size());
  const std::size_t len = hop::kFrameOverhead + opened->payload.size();
  if (!ctx.socket.try_send_to(ByteView(out, len), again->path)) return RelayOutcome::kDropped;
  (*r.protected_hop_counters)[0].fetch_add(1);
  return RelayOutcome::kForwarded;
}

}  // namespace vyx::mesh::node::intake
