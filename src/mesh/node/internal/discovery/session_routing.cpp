/*
 * Maps each entity to the one peer session that reaches it and publishes the result as an
 * immutable, numbered snapshot. A rebuild copies the node-to-entity pairs, reads each peer twice
 * to catch changes made meanwhile, then stores the new projection and, after it, the new
 * generation. Rebuilds must run under the routing lock, as nothing else orders two of them;
 * readers load the snapshot without it. One entry point takes that lock itself, the other hands
 * out separate rebuild and invalidate callbacks and leaves the locking to their caller.
 */
#include "mesh/node/internal/discovery/session_routing.h"

#include <set>
#include <utility>
#include <vector>

namespace vyx::mesh::node::discovery {

namespace {

struct PeerView {
  bool direct = false;
  std::uint64_t session_id = 0;
};

// Copies path and session id out inside the read callback, so nothing refers to the table entry
// afterwards. An entry without a session, or whose own node_id differs from its key, counts as no
// peer.
std::optional<PeerView> peer_view(const intake::PeerTables::PeerMap& peers, std::uint64_t node) {
  return peers.read(node, [node](const intake::PeerInfo* p) -> std::optional<PeerView> {
    if (!p || !p->session || p->node_id != node) return std::nullopt;
    return PeerView{p->path == intake::PeerPath::kDirect, p->session->session_id()};
  });
}

}  // namespace

NodeDirectEligibility SessionProjection::lookup(const identity::EntityId& entity) const {
  auto it = map_.find(entity);
  return it == map_.end() ? NodeDirectEligibility{} : it->second;
}

std::shared_ptr<const org::DirectEligibility> SessionProjection::eligibility(const identity::EntityId& entity) const {
  auto it = map_.find(entity);
  if (it == map_.end()) return nullptr;
  return std::make_shared<const NodeDirectEligibility>(it->second);
}

NodeSessionRouting::NodeSessionRouting(std::shared_ptr<std::mutex> routing_lock)
    : lock_(routing_lock ? std::move(routing_lock) : std::make_shared<std::mutex>()) {
  projection_.store(std::make_shared<const SessionProjection>(0, SessionProjection::Map{}));
}

NodeSessionRouting::Republish NodeSessionRouting::republish_locked(
    const intake::PeerTables::PeerMap& peers,
    const core::ShardedMap<std::uint64_t, identity::EntityId, std::hash<std::uint64_t>>& entities) {
  const std::uint64_t g = generation_->load(std::memory_order_acquire);
  if (g == kSessionGenerationExhausted) return std::nullopt;
  // The maximum is kept as the exhaustion mark: at max - 2 a call publishes max - 1, the next one
  // stores max and publishes nothing, so g + 1 below cannot wrap.
  if (g == kSessionGenerationExhausted - 1) {
    generation_->store(kSessionGenerationExhausted, std::memory_order_release);
    return std::nullopt;
  }

  std::vector<std::pair<std::uint64_t, identity::EntityId>> pairs;
  entities.for_each_shard([&](const auto& shard) {
    for (const auto& [node, entity] : shard) pairs.emplace_back(node, entity);
  });

  SessionProjection::Map map;
  std::set<identity::EntityId> excluded;
  for (const auto& [node, entity] : pairs) {
    const auto first = peer_view(peers, node);
    if (!first) continue;
    const bool same_entity = entities.read(node, [&](const identity::EntityId* e) { return e && *e == entity; });
    const auto again = peer_view(peers, node);
    const bool consistent =
        same_entity && again && again->session_id == first->session_id && again->direct == first->direct;
    if (!consistent) {
      excluded.insert(entity);
      continue;
    }
    const auto tag = first->direct ? NodeDirectEligibility::Tag::kDirect
                                   : NodeDirectEligibility::Tag::kRelayed;
    auto [it, inserted] = map.insert_or_assign(entity, NodeDirectEligibility{tag, node, first->session_id});
    // Only noted here and erased after the loop: if nodes 7, 8 and 9 all name one entity, erasing
    // it at 8 would let 9 insert it again as if it were the sole route.
    if (!inserted) excluded.insert(entity);
  }
  for (const auto& e : excluded) map.erase(e);

  // The projection goes first, so a reader that sees generation g + 1 and then loads the
  // projection gets that one or a newer one.
  projection_.store(std::make_shared<const SessionProjection>(g + 1, std::move(map)), std::memory_order_release);
  generation_->store(g + 1, std::memory_order_release);
  publish_count_.fetch_add(1, std::memory_order_relaxed);
  return Published{g + 1};
}

NodeSessionRouting::Republish republish_sessions(NodeSessionRouting& routing, const intake::PeerTables& peers,
                                                 org::NodeOrgRoutingRegistry* registry) {
  NodeSessionRouting::Republish result;
  {
    std::lock_guard lock(routing.routing_lock());
    result = routing.republish_locked(*peers.peers(), *peers.peer_entity_ids());
  }
  if (registry) registry->invalidate_session_older_than(result ? result->generation : kSessionGenerationExhausted);
  return result;
}

intake::SessionPublication session_publication(std::shared_ptr<NodeSessionRouting> routing,
                                               const intake::PeerTables& peers,
                                               std::weak_ptr<org::NodeOrgRoutingRegistry> registry) {
  intake::SessionPublication publication;
  // The maps only: the tables themselves hold this publication.
  publication.republish_locked = [routing, peer_map = peers.peers(),
                                  entities = peers.peer_entity_ids()]() -> std::optional<std::uint64_t> {
    // Takes no lock: whoever runs this callback must already hold the routing lock.
    const auto r = routing->republish_locked(*peer_map, *entities);
    if (!r) return std::nullopt;
    return r->generation;
  };
  publication.invalidate = [registry = std::move(registry)](std::optional<std::uint64_t> generation) {
    if (auto r = registry.lock()) r->invalidate_session_older_than(generation.value_or(kSessionGenerationExhausted));
  };
  return publication;
}

}  // namespace vyx::mesh::node::discovery
