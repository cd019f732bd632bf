#include "mesh/node/internal/announce/inbound.h"

#include <algorithm>

#include <boost/container_hash/hash.hpp>

#include "core/hex.h"
#include "core/rt/per_process.h"
#include "core/sharded_map.h"
#include "transport/pieces.h"

#include <boost/unordered/unordered_flat_set.hpp>

#include "mesh/capability/channel_view.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/discovery/scoped_relay.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/announce/announce_uses.h"
#include "mesh/node/internal/discovery/subnets.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/sensing/sensing.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/org/cert.h"

namespace vyx::mesh::node::announce {

namespace {
using PiecesPushes =
    core::ShardedMap<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t, boost::hash<std::pair<std::uint64_t, std::uint64_t>>>;

// (node, peer) -> the version of the node's announcement last pushed to the peer because the
// peer showed it takes pieces. One map for each process: a child made by fork() starts its own,
// as a shard lock that a parent thread held at the fork would stay held in the child.
PiecesPushes& pieces_pushes() {
  static rt::PerProcess<PiecesPushes> maps;
  return maps.get();
}
}  // namespace

bool note_pieces_push(std::uint64_t node, std::uint64_t peer, std::uint64_t version) {
  const auto key = std::pair{node, peer};
  return pieces_pushes().write(key, [&](auto& m) {
    auto [it, fresh] = m.try_emplace(key, version);
    if (!fresh && it->second == version) return false;
    it->second = version;
    return true;
  });
}

namespace {

// The highest generation among the fold's entries published by `node`; 0 when it holds none.
std::uint64_t latest_folded(const fold::CapabilityFoldHandle& fold, std::uint64_t node) {
  return fold.read([&](const auto& s) {
    std::uint64_t g = 0;
    auto pit = s.by_publisher.find(node);
    if (pit == s.by_publisher.end()) return g;
    for (const auto& key : pit->second) {
      auto it = s.entries.find(key);
      if (it != s.entries.end()) g = std::max(g, it->second.generation);
    }
    return g;
  });
}

// Whether a staged session's announcement can prove the node id it claims: unexpired, and
// either newer than every announcement of that node the fold still holds, or naming a process
// of the node that the fold never held, so that an announcement already seen (or replayed after
// the de-duplication forgot it) proves nothing. The second is how a process started again whose
// wall clock reads behind its predecessor's proves the session it dialled: its numbers stay
// below the fold's until the old ones expire.
bool fresh_enough_to_prove(const InboundCtx& ctx, const capability::CapabilityAnnouncement& ann,
                           const std::optional<Key32>& process_key) {
  const std::uint64_t now_secs = org::current_timestamp();
  const std::uint64_t issued_secs = ann.timestamp_ns / 1'000'000'000ull;
  if (org::saturating_add(issued_secs, ann.ttl_secs) <= now_secs) return false;
  if (!ctx.capability_fold) return true;
  const std::uint64_t version = ann.version == 0 ? 1 : ann.version;
  if (version > latest_folded(*ctx.capability_fold, ann.node_id)) return true;
  if (!process_key || !ctx.folded_processes) return false;
  return ctx.folded_processes->read(ann.node_id, [&](const FoldedProcess* f) { return f && !f->knows(*process_key); });
}

// Whether the node `sender` has no current session here, or one whose process was declared
// failed: a claim for its id would now be taken as any first session is, and a staged session's
// announcement proves it without being fresher than what the fold holds.
bool current_session_gone(const InboundCtx& ctx, std::uint64_t sender) {
  return ctx.peers.peers()->read(sender, [](const intake::PeerInfo* p) {
    return !p || !p->session || p->session->peer_failed();
  });
}

void hold_proof(const InboundCtx& ctx, std::uint64_t sender, std::uint64_t session_id, ByteView event) {
  if (!ctx.held_proofs || event.size() > kMaxHeldProofBytes) return;
  if (!ctx.held_proofs->contains(sender) && ctx.held_proofs->size() >= kMaxHeldProofs) return;
  const auto at = ctx.clock ? ctx.clock->now() : std::chrono::steady_clock::now();
  ctx.held_proofs->write(sender, [&](auto& m) {
    m.insert_or_assign(sender, HeldProof{session_id, Bytes(event.begin(), event.end()), at});
  });
}

// The origin of a signed relayed announcement, whose node id its entity gives, is known by that
// entity; a node new to the table past its bound is left out.
void note_relayed_entity(RelayedEntities& known, std::uint64_t origin, const identity::EntityId& entity,
                         std::chrono::steady_clock::time_point now) {
  if (!known.contains(origin) && known.size() >= kMaxRelayedEntities) return;
  known.write(origin, [&](auto& m) { m.insert_or_assign(origin, RelayedEntity{entity, now}); });
}

// A signed relayed announcement teaches a route to its origin through the sender, only over
// the sender's own authenticated address.
void learn_route(const InboundCtx& ctx, std::uint64_t origin, std::uint64_t sender) {
  const auto address = ctx.peers.peer_addr_index()->read(
      sender, [](const transport::SocketAddress* a) -> std::optional<transport::SocketAddress> {
        if (!a) return std::nullopt;
        return *a;
      });
  if (!address) return;
  const bool authenticated =
      ctx.peers.addr_to_node()->read(*address, [&](const std::uint64_t* id) { return id != nullptr && *id == sender; });
  if (authenticated) ctx.routing_table->add_authenticated_route_with_metric(origin, *address, sender, kLearnedRouteMetric);
}


// A process of a node started again under its identity numbers its announcements from its wall
// clock, so one whose clock reads behind its predecessor's (set back, or corrected) announces
// below the versions the fold holds from that one, and the fold would keep the old process's
// capabilities until they expire. A direct announcement that names the process key of the
// session it came on, when the fold's entries of the node came from another process, is the
// later process's and takes their place whatever its version. The session's process is known
// on a session this node made, whose handshake proved the peer's key, and on a staged one the
// peer made that this announcement has just proved for a process the fold never held
// (`proved_new_process`). A reordered or replayed copy of the same process's names the key the
// fold's entries came from; one of an earlier process cannot come on the later one's session.
bool supersedes_earlier_process(const InboundCtx& ctx, const capability::CapabilityAnnouncement& ann,
                                const Key32& process_key, const Arrival& arrival, bool proved_new_process) {
  if (!ctx.capability_fold || !ctx.folded_processes || !arrival.session) return false;
  if (arrival.staged && !proved_new_process) return false;
  const auto earlier = ctx.folded_processes->read(ann.node_id, [](const FoldedProcess* f) -> std::optional<Key32> {
    if (!f) return std::nullopt;
    return f->key;
  });
  if (!earlier || *earlier == process_key) return false;
  const std::uint64_t sid = arrival.session->session_id();
  const bool on_its_session = ctx.peers.peers()->read(arrival.sender, [&](const intake::PeerInfo* p) {
    if (!p || !p->session || p->session->session_id() != sid) return false;
    if (p->static_key != Key32{}) return p->static_key == process_key;
    return proved_new_process && p->announced_key == process_key;
  });
  if (!on_its_session) return false;
  const std::uint64_t version = ann.version == 0 ? 1 : ann.version;
  return latest_folded(*ctx.capability_fold, ann.node_id) >= version;
}

void note_folded_process(FoldedProcesses& folded, std::uint64_t node, const Key32& key) {
  if (!folded.contains(node) && folded.size() >= kMaxFoldedProcesses) {
    folded.for_each_shard_mut([](FoldedProcesses::Map& m) { m.clear(); });
  }
  folded.write(node, [&](auto& m) {
    auto [it, fresh] = m.try_emplace(node);
    if (fresh) {
      it->second.key = key;
    } else {
      it->second.fold(key);
    }
  });
}

}  // namespace

std::optional<Key32> process_key_of(const capability::CapabilityAnnouncement& ann) {
  const auto it = ann.capabilities.metadata.find(kProcessKeyMetadata);
  if (it == ann.capabilities.metadata.end()) return std::nullopt;
  auto key = core::from_hex_array<32>(it->second);
  if (!key || *key == Key32{}) return std::nullopt;
  return *key;
}

InboundCtx inbound_ctx(const AnnounceUses& u) {
  const auto& config = u.config;
  InboundCtx ctx{.socket = u.transport.socket()};
  ctx.local_node_id = u.node_id;
  ctx.require_signed = config.require_signed_capabilities;
  ctx.sensing_enabled = config.sensing_enabled;
  ctx.peers = u.peers;
  ctx.installer = u.intake.installer();
  ctx.failure_detector = u.liveness.failure_detector();
  ctx.routing_table = u.transport.routing_table();
  ctx.capability_fold = u.announce.capability_fold();
  ctx.seen = u.announce.announce_seen();
  ctx.holders = u.announce.announce_holders();
  ctx.relayed_entities = u.announce.relayed_entities();
  ctx.folded_processes = u.announce.folded_processes();
  ctx.piece_copies = u.announce.piece_copies_handle();
  ctx.held_reservations = u.announce.held_reservations();
  ctx.held_proofs = u.announce.held_proofs();
  ctx.clock = u.announce.clock();
  ctx.subnet_policy = u.subnets.subnet_policy();
  ctx.ack_range_cache = u.liveness.ack_range_cache();
  ctx.revocation_store = u.org.revocation_store_slot();
  ctx.capability_changed = u.sensing.consumer_watch();
  ctx.tasks = u.announce.tasks().ref();
  ctx.sensing_leader = u.sensing.leader_fold_handles();
  ctx.on_new_process = [weak = u.held ? std::weak_ptr<const AnnounceUses>(u.held())
                                        : std::weak_ptr<const AnnounceUses>()](std::uint64_t peer) {
    if (auto uses = weak.lock()) {
      liveness::handle_peer_new_incarnation(liveness::failure_handles(uses->liveness_uses), peer);
    }
  };
  if (config.large_event_pieces) {
    ctx.takes_pieces = intake::pieces_check(ctx.peers, ctx.capability_fold);
    ctx.on_pieces_peer = [weak = std::weak_ptr<const AnnounceUses>(u.held()), tasks = ctx.tasks](std::uint64_t peer) {
      auto uses = weak.lock();
      if (!uses || !tasks || !emission_needs_pieces(*uses)) return;
      // Once per peer and emission: a peer announces again every few minutes.
      auto record = uses->announce.current_emission();
      if (!record || !note_pieces_push(uses->node_id, peer, record->announcement.version)) return;
      tasks->spawn(push_local_announcement(std::move(uses), peer));
    };
  }
  return ctx;
}

void handle_capability_announcement(const InboundCtx& ctx, const intake::IntakePacket& packet) {
  if (packet.sender == 0) return;
  const Arrival arrival{packet.sender, packet.session.get(), packet.staged};
  for (const auto& frame : packet.frames()) (void)handle_one_announcement(ctx, frame.view(), arrival);
}

void handle_capability_announcement(const AnnounceUses& u, const intake::IntakePacket& packet) {
  handle_capability_announcement(inbound_ctx(u), packet);
}

InboundVerdict handle_one_announcement(const AnnounceUses& u, ByteView event, std::uint64_t sender) {
  return handle_one_announcement(inbound_ctx(u), event, Arrival{sender});
}

void retry_held_proof(const InboundCtx& ctx, std::uint64_t sender, const transport::VyxSession& session) {
  if (!ctx.held_proofs || !ctx.held_proofs->contains(sender)) return;
  if (!current_session_gone(ctx, sender)) return;
  std::optional<HeldProof> held;
  ctx.held_proofs->write(sender, [&](auto& m) {
    auto it = m.find(sender);
    if (it == m.end()) return;
    if (it->second.session_id == session.session_id()) held = std::move(it->second);
    m.erase(it);
  });
  if (held) (void)handle_one_announcement(ctx, held->event, Arrival{sender, &session, true});
}

BindingOutcome commit_peer_binding(const intake::PeerTables& peers, std::uint64_t node_id,
                                   const identity::EntityId& entity) {
  // Under the routing lock, so that bindings and session changes publish in one order.
  intake::RoutingTransition transition(peers);
  const BindingOutcome outcome = peers.peer_entity_ids()->write(node_id, [&](auto& m) {
    auto it = m.find(node_id);
    if (it == m.end()) {
      m.emplace(node_id, entity);
      return BindingOutcome::kCommitted;
    }
    return it->second == entity ? BindingOutcome::kUnchanged : BindingOutcome::kConflict;
  });
  if (outcome != BindingOutcome::kCommitted) return outcome;
  const std::uint64_t origin = identity::origin_hash_of(entity);
  // The newest binding wins: a mapping left by a peer that bound this entity before is stale.
  peers.origin_to_node()->write(origin, [&](auto& m) { m.insert_or_assign(origin, node_id); });
  transition.changed();
  return outcome;
}

void filter_unauthorized_heat_tags(capability::TagSet& tags) {
  boost::unordered_flat_set<std::string> vouched;
  for (const auto& t : tags) {
    if (t.kind() != capability::Tag::Kind::Reserved || t.prefix() != "causal:") continue;
    const std::string_view rest = t.rest();
    vouched.emplace(rest.substr(0, rest.find_first_of(":[")));
  }
  std::size_t blob_budget = kMaxBlobHeatTags;
  boost::unordered::erase_if(tags, [&](const capability::Tag& t) {
    if (t.kind() != capability::Tag::Kind::Reserved || t.prefix() != "heat:") return false;
    const std::string_view rest = t.rest();
    if (rest.starts_with("blob:")) {
      if (blob_budget == 0) return true;
      --blob_budget;
      return false;
    }
    return !vouched.contains(std::string(rest.substr(0, rest.find('='))));
  });
}

void forward_capability_announcement(const InboundCtx& ctx, const capability::CapabilityAnnouncement& copy,
                                     std::uint64_t sender) {
  const std::uint64_t origin = copy.node_id;
  std::function<bool(std::uint64_t)> admit;
  if (ctx.holders) {
    admit = [holders = ctx.holders, clock = ctx.clock, key = AnnounceVersionKey{origin, copy.version}, origin,
             hops = copy.hop_count](std::uint64_t peer) {
      if (peer == origin) return false;
      return note_holder(*holders, key, peer, hops, clock ? clock->now() : std::chrono::steady_clock::now());
    };
  }
  const std::uint64_t draw = core::mix_hash(ctx.local_node_id ^ core::mix_hash(origin ^ core::mix_hash(copy.version)));
  const auto hold = std::chrono::nanoseconds(kRelayHoldMax) * static_cast<std::int64_t>(draw % 1024) / 1024;
  // Split horizon: never back to the sender, nor to the next hop toward the origin.
  discovery::spawn_relay(discovery::RelayPass{.peers = ctx.peers.peers(),
                                              .suppressed = ctx.peers.suppressed_addresses(),
                                              .socket = ctx.socket,
                                              .subprotocol = kCapabilitySubprotocol,
                                              .event = copy.to_bytes(),
                                              .sender = sender,
                                              .routing = ctx.routing_table,
                                              .origin = origin,
                                              .admit = std::move(admit),
                                              .hold = hold,
                                              .takes_pieces = ctx.takes_pieces,
                                              .copies = ctx.piece_copies},
                         ctx.tasks);
}

void ingest_with_owner_projection(fold::CapabilityFoldHandle& fold,
                                  const std::shared_ptr<org_state::StoreSlot>& revocation_store,
                                  const capability::CapabilityAnnouncement& ann, bool signed_) {
  fold::capability_bridge::SnapshotSource source =
      [slot = revocation_store]() -> std::shared_ptr<const fold::capability_bridge::RevocationSnapshot> {
    auto store = slot ? slot->load() : nullptr;
    if (!store) return nullptr;
    return std::make_shared<const fold::capability_bridge::RevocationSnapshot>(store->snapshot());
  };
  (void)fold::capability_bridge::ingest_announcement(fold, ann, signed_, source, org::current_timestamp());
}

InboundVerdict handle_one_announcement(const InboundCtx& ctx, ByteView event, const Arrival& arrival) {
  const std::uint64_t sender = arrival.sender;
  auto decoded = capability::CapabilityAnnouncement::from_bytes(event);
  // The reader refuses anything but white space after the value.
  if (!decoded) return InboundVerdict::kUndecodable;
  capability::CapabilityAnnouncement ann = std::move(*decoded);

  if (ann.allowed_nodes.size() > kMaxAllowListEntries || ann.allowed_subnets.size() > kMaxAllowListEntries ||
      ann.allowed_groups.size() > kMaxAllowListEntries) {
    return InboundVerdict::kOversizedAllowList;
  }
  const bool direct = ann.hop_count == 0;
  if (direct && ann.node_id != sender) return InboundVerdict::kImpostor;
  if (ann.node_id == ctx.local_node_id) return InboundVerdict::kOwnEcho;

  const AnnounceKey key{ann.node_id, ann.version, direct};
  // A relayed copy seen before is handed on again only when it came by fewer relays: a copy
  // with an inflated count taken in first must not stop the announcement's spread. It is not
  // folded again.
  const auto seen_hops = ctx.seen->read(key, [](const AnnounceSeenEntry* e) -> std::optional<std::uint8_t> {
    if (!e) return std::nullopt;
    return e->hop_count;
  });
  const auto now = ctx.clock ? ctx.clock->now() : std::chrono::steady_clock::now();
  // The peer that handed on a copy holds it one relay below the copy's count.
  auto note_sender = [&] {
    if (!ctx.holders) return;
    const std::uint8_t held = ann.hop_count == 0 ? 0 : static_cast<std::uint8_t>(ann.hop_count - 1);
    (void)note_holder(*ctx.holders, AnnounceVersionKey{ann.node_id, ann.version}, sender, held, now);
  };
  if (seen_hops && (direct || ann.hop_count >= *seen_hops)) {
    note_sender();
    return InboundVerdict::kDuplicate;
  }
  const bool relay_only = seen_hops.has_value();

  const bool signed_ = ann.signature.has_value();
  if (!signed_ && ctx.require_signed) return InboundVerdict::kUnsigned;
  if (signed_ && !ann.verify()) return InboundVerdict::kBadSignature;
  if (ann.node_id != identity::node_id_of(ann.entity_id)) return InboundVerdict::kIdMismatch;
  const std::optional<Key32> process_key = signed_ ? process_key_of(ann) : std::nullopt;
  if (arrival.staged) {
    if (!signed_ || !direct) return InboundVerdict::kUnproved;
    if (!fresh_enough_to_prove(ctx, ann, process_key) && !current_session_gone(ctx, sender)) {
      if (arrival.session) hold_proof(ctx, sender, arrival.session->session_id(), event);
      return InboundVerdict::kUnproved;
    }
    if (ctx.held_proofs) ctx.held_proofs->erase(sender);
  }
  // This announcement proved the staged session it came on for a later process of its node.
  bool proved_new_process = false;
  if (signed_ && direct) {
    if (commit_peer_binding(ctx.peers, ann.node_id, ann.entity_id) == BindingOutcome::kConflict) {
      return InboundVerdict::kIdentityConflict;
    }
    if (ctx.held_reservations) ctx.held_reservations->release(ann.node_id, std::chrono::steady_clock::now());
    // The announcement verified under an entity whose node id is the session's: the session
    // belongs to that node (a staged one takes over now).
    if (arrival.session && ctx.installer) {
      const intake::Proof proof = ctx.installer->prove(sender, arrival.session->session_id(), process_key);
      proved_new_process = arrival.staged && proof == intake::Proof::kNewProcess;
      if (proof == intake::Proof::kNewProcess && ctx.on_new_process) ctx.on_new_process(sender);
      // The session installed now is the peer's incarnation: the record the replaced one left
      // gives verdicts taken for stale, so a peer gone before its first heartbeat on the new
      // session would never be declared failed.
      if ((proof == intake::Proof::kTakenOver || proof == intake::Proof::kNewProcess) && ctx.failure_detector) {
        const std::uint64_t sid = arrival.session->session_id();
        const auto at = ctx.peers.peers()->read(sender, [&](const intake::PeerInfo* p) -> std::optional<transport::SocketAddress> {
          if (!p || !p->session || p->session->session_id() != sid) return std::nullopt;
          return p->address;
        });
        if (at) ctx.failure_detector->heartbeat_for_incarnation(sender, *at, sid);
      }
    }
    if (ctx.subnet_policy) {
      const subnet::SubnetId id = ctx.subnet_policy->assign(capability::ChannelCapabilityView(ann.capabilities));
      ctx.peers.peer_subnets()->write(sender, [&](auto& m) { m.insert_or_assign(sender, id); });
    }
  }
  // Which process of its node the announcement comes from, by whatever way it came: once a
  // later process has announced itself the calls held by the one this node has a session with
  // can never be answered, and they end now rather than at their deadline.
  if (process_key && ctx.installer && !relay_only) {
    const auto on_session = direct && arrival.session ? std::optional(arrival.session->session_id()) : std::nullopt;
    if (ctx.installer->note_process(ann.node_id, *process_key, ann.version, on_session) ==
            intake::ProcessNote::kSuperseded &&
        ctx.on_new_process) {
      ctx.on_new_process(ann.node_id);
    }
  }

  note_sender();
  ctx.seen->write(key, [&](auto& m) { m.insert_or_assign(key, AnnounceSeenEntry{now, ann.hop_count}); });

  // Routes and relays only for what the origin signed.
  if (signed_ && !direct && !relay_only) {
    learn_route(ctx, ann.node_id, sender);
    if (ctx.relayed_entities) note_relayed_entity(*ctx.relayed_entities, ann.node_id, ann.entity_id, now);
    if (ctx.held_reservations) ctx.held_reservations->release(ann.node_id, std::chrono::steady_clock::now());
  }
  if (signed_ && ann.hop_count < kRelayHopLimit) {
    capability::CapabilityAnnouncement copy = ann;
    ++copy.hop_count;
    forward_capability_announcement(ctx, copy, sender);
  }
  if (relay_only) return InboundVerdict::kRelayedAgain;

  ann.strip_reserved_metadata();
  if (sender != ctx.local_node_id) filter_unauthorized_heat_tags(ann.capabilities.tags);
  if (ctx.capability_fold) {
    const bool later_process =
        signed_ && direct && process_key && supersedes_earlier_process(ctx, ann, *process_key, arrival, proved_new_process);
    if (later_process) ctx.capability_fold->remove_publisher(ann.node_id);
    ingest_with_owner_projection(*ctx.capability_fold, ctx.revocation_store, ann, signed_);
    const std::uint64_t version = ann.version == 0 ? 1 : ann.version;
    // Relayed or direct, the announcement the fold now holds names the process its entries came from.
    if (signed_ && process_key && ctx.folded_processes && latest_folded(*ctx.capability_fold, ann.node_id) == version) {
      note_folded_process(*ctx.folded_processes, ann.node_id, *process_key);
    }
  }
  if (ctx.sensing_enabled) {
    if (ctx.capability_changed) ctx.capability_changed->send_modify([](std::uint64_t& v) { ++v; });
    // Sensing leadership follows the fold at once, not at the next sensing upkeep.
    sensing::reconcile_sensing_leader_fold(ctx.sensing_leader, std::chrono::steady_clock::now());
  }
  // The next question whether the peer takes acknowledgement ranges reads its new tags.
  if (ctx.ack_range_cache) ctx.ack_range_cache->erase(ann.node_id);
  if (direct && signed_ && ctx.on_pieces_peer && std::any_of(ann.capabilities.tags.begin(), ann.capabilities.tags.end(),
                  [](const capability::Tag& t) { return t.to_string() == transport::kPiecesTag; })) {
    ctx.on_pieces_peer(ann.node_id);
  }
  return InboundVerdict::kAccepted;
}

}  // namespace vyx::mesh::node::announce
