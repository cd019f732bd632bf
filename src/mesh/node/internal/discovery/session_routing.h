// The node's published view of its peer sessions for org routing: which providers it reaches
// over exactly one peer session, and whether that session is direct or relayed. Every peer
// transition rebuilds the projection under the routing lock and then, after releasing it, tells
// the org routing registry to drop route pools built on older projections.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "mesh/identity/entity_id.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/session_republish.h"
#include "mesh/org/routing_registry.h"

namespace vyx::mesh::node::discovery {

inline constexpr std::uint64_t kSessionGenerationExhausted = std::numeric_limits<std::uint64_t>::max();

// How the node reaches one entity: straight to the peer's address (kDirect), through a relay
// (kRelayed), or not at all (kNone, carrying nothing).
struct NodeDirectEligibility final : org::DirectEligibility {
  enum class Tag : std::uint8_t { kDirect = 0, kRelayed = 1, kNone = 2 };
  Tag tag = Tag::kNone;
  std::uint64_t node_id = 0;
  std::uint64_t session_id = 0;

  NodeDirectEligibility() = default;
  NodeDirectEligibility(Tag t, std::uint64_t node, std::uint64_t session) : tag(t), node_id(node), session_id(session) {}
  friend bool operator==(const NodeDirectEligibility& a, const NodeDirectEligibility& b) noexcept {
    return a.tag == b.tag && a.node_id == b.node_id && a.session_id == b.session_id;
  }
};

// One published projection; never changed once published.
class SessionProjection final : public org::SessionEligibility {
 public:
  using Map = std::map<identity::EntityId, NodeDirectEligibility>;
  SessionProjection(std::uint64_t generation, Map map) : generation_(generation), map_(std::move(map)) {}

  std::uint64_t generation() const noexcept { return generation_; }
  const Map& entries() const noexcept { return map_; }
  // The entity's eligibility; tag kNone when the projection holds no entry for it.
  NodeDirectEligibility lookup(const identity::EntityId& entity) const;
  // The registry's view: nothing for an entity without an entry.
  std::shared_ptr<const org::DirectEligibility> eligibility(const identity::EntityId& entity) const override;

 private:
  std::uint64_t generation_;
  Map map_;
};

class NodeSessionRouting {
 public:
  using Published = SessionRoutingPublished;
  using Republish = SessionRepublish;

  // `routing_lock` is the one the peer tables' transitions hold (a fresh one when none is given).
  static std::shared_ptr<NodeSessionRouting> create(std::shared_ptr<std::mutex> routing_lock = nullptr) {
    return std::make_shared<NodeSessionRouting>(std::move(routing_lock));
  }
  explicit NodeSessionRouting(std::shared_ptr<std::mutex> routing_lock = nullptr);

  // Held by every caller of republish_locked.
  std::mutex& routing_lock() noexcept { return *lock_; }
  // Rebuilds the projection from the peer table and the peer entity map; the caller holds the
  // routing lock. An entity reached by two node ids, or whose records changed while the
  // projection was built, gets no entry.
  Republish republish_locked(const intake::PeerTables::PeerMap& peers,
                             const core::ShardedMap<std::uint64_t, identity::EntityId, std::hash<std::uint64_t>>& entities);

  std::shared_ptr<const SessionProjection> projection() const { return projection_.load(std::memory_order_acquire); }
  std::uint64_t generation() const noexcept { return generation_->load(std::memory_order_acquire); }
  const std::shared_ptr<std::atomic<std::uint64_t>>& generation_cell() const noexcept { return generation_; }
  std::uint64_t publish_count() const noexcept { return publish_count_.load(std::memory_order_relaxed); }
  void set_generation_for_test(std::uint64_t g) { generation_->store(g); }

 private:
  std::shared_ptr<std::mutex> lock_;
  std::shared_ptr<std::atomic<std::uint64_t>> generation_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::shared_ptr<const SessionProjection>> projection_;
  std::atomic<std::uint64_t> publish_count_{0};
};

// What every peer transition does: rebuilds the projection under the routing lock, then, with
// the lock released, invalidates the registry's route pools built on an older projection (all
// of them once the generation is exhausted). `registry` may be null.
NodeSessionRouting::Republish republish_sessions(NodeSessionRouting& routing, const intake::PeerTables& peers,
                                                 org::NodeOrgRoutingRegistry* registry);

// The republication the node's peer transitions run (intake::SessionPublication), over
// `routing`, the maps of `peers` and the org routing registry (held weakly; may be absent).
intake::SessionPublication session_publication(std::shared_ptr<NodeSessionRouting> routing,
                                               const intake::PeerTables& peers,
                                               std::weak_ptr<org::NodeOrgRoutingRegistry> registry);

}  // namespace vyx::mesh::node::discovery
