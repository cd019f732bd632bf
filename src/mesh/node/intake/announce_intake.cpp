#include "mesh/node/intake/announce_intake.h"

#include <chrono>
#include <mutex>

#include "core/endian.h"
#include "mesh/capability/channel_view.h"
#include "mesh/node/announce/inbound.h"
#include "mesh/node/intake/dispatch.h"
#include "mesh/node/mesh_node.h"
#include "mesh/org/cert.h"

namespace vyx::mesh::node::intake {

namespace {

constexpr std::size_t kWithdrawalSize = 16;

enum class Binding : std::uint8_t { kNew, kSame, kConflict };

// Binds the sender to the announced entity unless it is bound already; a binding to another
// entity is a conflict and changes nothing.
Binding bind_peer_entity(const AnnounceIntakeCtx& ctx, std::uint64_t sender, const identity::EntityId& entity) {
  std::lock_guard lock(*ctx.peers.session_routing_mutex);
  const Binding b = ctx.peers.peer_entity_ids->write(sender, [&](auto& m) {
    auto [it, inserted] = m.try_emplace(sender, entity);
    if (inserted) return Binding::kNew;
    return it->second == entity ? Binding::kSame : Binding::kConflict;
  });
  if (b == Binding::kNew) {
    const std::uint64_t origin = identity::origin_hash_of(entity);
    ctx.peers.origin_to_node->write(origin, [&](auto& m) { m[origin] = sender; });
  }
  return b;
}

// Whether a staged session's announcement can prove the node id it claims: unexpired, and
// newer than every announcement of that node the fold still holds, so that an announcement
// already seen (or replayed after the de-duplication forgot it) proves nothing.
bool fresh_enough_to_prove(const AnnounceIntakeCtx& ctx, const capability::CapabilityAnnouncement& ann) {
  const std::uint64_t now_secs = org::current_timestamp();
  const std::uint64_t issued_secs = ann.timestamp_ns / 1'000'000'000ull;
  if (org::saturating_add(issued_secs, ann.ttl_secs) <= now_secs) return false;
  if (!ctx.capability_fold) return true;
  const std::uint64_t latest = ctx.capability_fold->read([&](const auto& s) {
    std::uint64_t g = 0;
    auto pit = s.by_publisher.find(ann.node_id);
    if (pit == s.by_publisher.end()) return g;
    for (const auto& key : pit->second) {
      auto it = s.entries.find(key);
      if (it != s.entries.end()) g = std::max(g, it->second.generation);
    }
    return g;
  });
  const std::uint64_t version = ann.version == 0 ? 1 : ann.version;
  return version > latest;
}

// To every peer but the sender and the next hop toward the origin.
void forward(const AnnounceIntakeCtx& ctx, const Bytes& bytes, std::uint64_t origin, std::uint64_t sender) {
  const auto toward_origin = ctx.routing_table->lookup(origin);
  const ByteView events[] = {bytes};
  send_to_peers_now(*ctx.peers.peers, ctx.socket, SUBPROTOCOL_CAPABILITY_ANNOUNCEMENT,
                    SUBPROTOCOL_CAPABILITY_ANNOUNCEMENT, events,
                    [&](std::uint64_t id, const transport::SocketAddress& address) {
                      return id == sender || (toward_origin && address == *toward_origin);
                    });
}

void ingest(const AnnounceIntakeCtx& ctx, const capability::CapabilityAnnouncement& ann, bool signed_) {
  if (!ctx.capability_fold) return;
  auto store = ctx.revocation_store;
  const fold::capability_bridge::SnapshotSource snapshot =
      [store]() -> std::shared_ptr<const fold::capability_bridge::RevocationSnapshot> {
    auto s = store ? store->load() : nullptr;
    if (!s) return nullptr;
    return std::make_shared<const fold::capability_bridge::RevocationSnapshot>(s->snapshot());
  };
  (void)fold::capability_bridge::ingest_announcement(*ctx.capability_fold, ann, signed_, snapshot,
                                                     org::current_timestamp());
}

void one_announcement(const AnnounceIntakeCtx& ctx, const IntakePacket& packet, ByteView frame) {
  const std::uint64_t sender = packet.sender;
  auto parsed = capability::CapabilityAnnouncement::from_bytes(frame);
  if (!parsed) return;
  auto& ann = *parsed;
  if (ann.allowed_nodes.size() > kMaxAllowListEntries || ann.allowed_subnets.size() > kMaxAllowListEntries ||
      ann.allowed_groups.size() > kMaxAllowListEntries) {
    return;
  }
  const bool direct = ann.hop_count == 0;
  if (direct && ann.node_id != sender) return;
  if (ann.node_id == ctx.local_node_id) return;
  // The key's third member is the direct flag: a relayed copy is taken once besides the direct one.
  const announce::AnnounceKey key{ann.node_id, ann.version, direct};
  // A relayed copy seen before is handed on again only when it came by fewer relays (a first
  // copy with an inflated count must not stop the spread); it is not folded again.
  const auto seen_hops = ctx.seen->read(key, [](const announce::AnnounceSeenEntry* e) -> std::optional<std::uint8_t> {
    if (!e) return std::nullopt;
    return e->hop_count;
  });
  if (seen_hops && (direct || ann.hop_count >= *seen_hops)) return;
  const bool relay_only = seen_hops.has_value();

  const bool signed_ = ann.signature.has_value();
  if (!signed_ && ctx.require_signed) return;
  if (signed_ && !ann.verify()) return;
  if (identity::node_id_of(ann.entity_id) != ann.node_id) return;

  // A staged session carries nothing but the proof of the node id it claims.
  if (packet.staged && !(signed_ && direct && fresh_enough_to_prove(ctx, ann))) return;
  if (signed_ && direct) {
    if (bind_peer_entity(ctx, sender, ann.entity_id) == Binding::kConflict) return;
    // The announcement verified under an entity whose node id is the session's: the session
    // belongs to that node (a staged one takes over now).
    if (ctx.installer) (void)ctx.installer->prove(sender, packet.session->session_id());
    if (ctx.subnet_policy) {
      const capability::ChannelCapabilityView view(ann.capabilities);
      const auto subnet = ctx.subnet_policy->assign(view);
      ctx.peers.peer_subnets->write(sender, [&](auto& m) { m[sender] = subnet; });
    }
  } else if (packet.staged) {
    return;
  }
  const auto now = ctx.clock ? ctx.clock->now() : std::chrono::steady_clock::now();
  ctx.seen->write(key, [&](auto& m) { m.insert_or_assign(key, announce::AnnounceSeenEntry{now, ann.hop_count}); });

  // Routes and relays only for what the origin signed, and a route only through the
  // authenticated session it came on, at a fixed metric: the hop count is not signed, so a
  // count any peer can set never draws routes.
  if (signed_ && !direct && !relay_only) {
    const auto next_hop = ctx.peers.peer_addr_index->read(
        sender, [](const transport::SocketAddress* a) { return a ? std::optional(*a) : std::nullopt; });
    if (next_hop) {
      const bool authenticated = ctx.peers.addr_to_node->read(
          *next_hop, [&](const std::uint64_t* n) { return n && *n == sender; });
      if (authenticated) {
        ctx.routing_table->add_authenticated_route_with_metric(ann.node_id, *next_hop, sender,
                                                               announce::kLearnedRouteMetric);
      }
    }
  }
  if (signed_ && ann.hop_count < kAnnounceForwardHops) {
    capability::CapabilityAnnouncement copy = ann;
    copy.hop_count = static_cast<std::uint8_t>(ann.hop_count + 1);
    forward(ctx, copy.to_bytes(), ann.node_id, sender);
  }
  if (relay_only) return;

  ann.strip_reserved_metadata();
  ingest(ctx, ann, signed_);
  if (ctx.sensing_enabled && ctx.capability_changed) {
    ctx.capability_changed->send_modify([](std::uint64_t& v) { ++v; });
  }
  if (ctx.ack_range_cache) ctx.ack_range_cache->erase(ann.node_id);
}

void one_withdrawal(const AnnounceIntakeCtx& ctx, std::uint64_t sender, ByteView frame) {
  if (!ctx.route_withdrawal_enabled || frame.size() != kWithdrawalSize) return;
  const std::uint64_t destination = core::load_le<std::uint64_t>(frame.data());
  const std::uint64_t sequence = core::load_le<std::uint64_t>(frame.data() + 8);
  if (destination == sender || destination == ctx.local_node_id) return;
  const auto path = ctx.peers.peers->read(sender, [](const PeerInfo* p) {
    return p ? std::optional(std::pair{p->address, p->path}) : std::nullopt;
  });
  if (!path) return;
  const auto& [sender_addr, sender_path] = *path;
  if (!ctx.withdrawal_gate->admit(sender, destination, sequence)) return;

  ctx.proximity_graph->remove_edge(fold::proximity_id(sender), fold::proximity_id(destination));
  const auto before = ctx.routing_table->observe(destination);
  const auto outcome = ctx.routing_table->remove_route_if_from_hop(destination, sender_addr, sender,
                                                                   sender_path == PeerPath::kDirect);
  const auto after = ctx.routing_table->observe(destination);
  const bool removed = before && (!after || after->generation != before->generation);
  const bool remains = outcome.after.has_value();
  if (!removed || remains) return;

  // The destination is itself a connected peer that may carry its own route again.
  const auto own = ctx.peers.peer_addr_index->read(
      destination, [](const transport::SocketAddress* a) { return a ? std::optional(*a) : std::nullopt; });
  if (own && ctx.peers.peers->contains(destination) && ctx.failure_detector &&
      liveness::promotable_direct_hop(*ctx.peers.addr_to_node, *ctx.failure_detector, destination, *own, sender_addr)) {
    ctx.routing_table->add_authenticated_route(destination, *own, destination);
    return;
  }
  if (!ctx.runtime || !ctx.withdrawal_repair.floods_in_flight) return;
  if (!liveness::claim_intake_withdrawal_flood(*ctx.withdrawal_repair.floods_in_flight)) return;
  (void)ctx.runtime->spawn(liveness::repair_or_flood_withdrawal(ctx.withdrawal_repair, destination, sender, sender_addr));
}

}  // namespace

AnnounceIntakeCtx announce_intake_ctx(MeshNode& node) {
  const auto& config = node.config();
  AnnounceIntakeCtx ctx{.socket = node.transport().socket,
                        .withdrawal_repair = liveness::withdrawal_repair_inputs(node)};
  ctx.local_node_id = node.node_id();
  ctx.require_signed = config.require_signed_capabilities;
  ctx.route_withdrawal_enabled = config.flood_route_withdrawals;
  ctx.sensing_enabled = config.sensing_enabled;
  ctx.peers = node.peers();
  ctx.installer = node.intake().installer;
  ctx.routing_table = node.transport().routing_table();
  ctx.proximity_graph = node.announce().proximity_graph;
  ctx.withdrawal_gate = node.announce().withdrawal_gate;
  ctx.capability_fold = node.announce().capability_fold;
  ctx.seen = node.announce().announce_seen;
  ctx.clock = node.announce().clock;
  ctx.subnet_policy = node.subnets().subnet_policy;
  ctx.ack_range_cache = node.liveness().ack_range_cache;
  ctx.revocation_store = node.org().revocation_store;
  ctx.capability_changed = node.sensing().sensing_changed;
  ctx.failure_detector = node.liveness().failure_detector;
  ctx.runtime = node.lifecycle().runtime();
  return ctx;
}

void handle_capability_announcement(const AnnounceIntakeCtx& ctx, const IntakePacket& packet) {
  if (packet.sender == 0) return;
  for (const auto& f : packet.frames()) one_announcement(ctx, packet, f.view());
}

void handle_route_withdrawal(const AnnounceIntakeCtx& ctx, const IntakePacket& packet) {
  if (packet.sender == 0) return;
  for (const auto& f : packet.frames()) one_withdrawal(ctx, packet.sender, f.view());
}

}  // namespace vyx::mesh::node::intake
