#include "mesh/node/internal/liveness/failure.h"

#include <limits>

#include "mesh/fold/capability_index.h"
#include "mesh/node/internal/announce/inbound.h"
#include "mesh/fold/proximity.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/org/routing_registry.h"
#include "mesh/rpc/pending.h"

namespace vyx::mesh::node::liveness {

struct HeldForPeer {
  std::uint64_t session_id = 0;
  // The static key of the peer's process on that session, when known.
  std::optional<Key32> process_key;
  std::vector<std::pair<channel::ChannelId, channel::SubscribeMode>> memberships;
  std::optional<identity::EntityId> entity;
  std::optional<subnet::SubnetId> subnet;
  std::vector<std::pair<fold::CapabilityFoldHandle::Key, fold::CapabilityFoldHandle::Entry>> announcements;
};

bool FailedPeerHolds::put(std::uint64_t peer, std::shared_ptr<HeldForPeer> held) {
  return by_peer_.write(peer, [&](auto& m) {
    auto it = m.find(peer);
    if (it != m.end()) {
      it->second = std::move(held);
      return true;
    }
    if (by_peer_.size() >= kMaxPeers) return false;
    m.emplace(peer, std::move(held));
    return true;
  });
}

std::shared_ptr<HeldForPeer> FailedPeerHolds::take(std::uint64_t peer) {
  return by_peer_.write(peer, [&](auto& m) {
    std::shared_ptr<HeldForPeer> out;
    auto it = m.find(peer);
    if (it != m.end()) {
      out = std::move(it->second);
      m.erase(it);
    }
    return out;
  });
}

std::uint64_t PeerFailureGenerations::current(std::uint64_t node_id) const {
  const auto g = by_peer_.read(node_id, [](const std::uint64_t* v) { return v ? std::optional(*v) : std::nullopt; });
  return g ? *g : reset_floor_.load();
}

std::uint64_t PeerFailureGenerations::record_failure(std::uint64_t node_id) {
  if (by_peer_.size() >= kResetAt) {
    reset_floor_.store(next_.fetch_add(1));
    by_peer_.for_each_shard_mut([](auto& m) { m.clear(); });
  }
  const std::uint64_t g = next_.fetch_add(1);
  by_peer_.write(node_id, [&](auto& m) { m[node_id] = g; });
  return g;
}

bool failure_event_is_stale(const intake::PeerTables::PeerMap& peers, const transport::PeerFailureEvent& event) {
  if (event.incarnation == 0) return false;
  return peers.read(event.node_id, [&](const intake::PeerInfo* p) {
    return p && p->session && p->session->session_id() != event.incarnation;
  });
}

void invalidate_org_routing(const std::shared_ptr<org::NodeOrgRoutingRegistry>& org_routing,
                            std::optional<std::uint64_t> generation) {
  if (!org_routing) return;
  org_routing->invalidate_session_older_than(generation.value_or(std::numeric_limits<std::uint64_t>::max()));
}

void unbind_peer_entity(const FailureHandles& h, std::uint64_t node_id) {
  std::optional<identity::EntityId> removed;
  std::optional<std::uint64_t> generation;
  {
    std::lock_guard lock(*h.session_routing.mutex);
    removed = h.peers.peer_entity_ids()->write(node_id, [&](auto& m) -> std::optional<identity::EntityId> {
      auto it = m.find(node_id);
      if (it == m.end()) return std::nullopt;
      identity::EntityId entity = it->second;
      m.erase(it);
      return entity;
    });
    if (removed && h.session_routing.republish) generation = h.session_routing.republish();
  }
  if (!removed) return;
  invalidate_org_routing(h.org_routing, generation);
  // The origin mapping goes with the binding, unless it already names another node.
  const std::uint64_t origin = identity::origin_hash_of(*removed);
  h.peers.origin_to_node()->write(origin, [&](auto& m) {
    auto it = m.find(origin);
    if (it != m.end() && it->second == node_id) m.erase(it);
  });
}

void evict_failed_peer_channel_state(std::uint64_t node_id, RetainedChains& retained, ReplySubscriptions& replies,
                                     PeerFailureGenerations& generations, CorrectiveClaims* corrective_claims) {
  (void)generations.record_failure(node_id);
  retained.for_each_shard_mut([&](RetainedChains::Map& m) {
    boost::unordered::erase_if(m, [&](const auto& kv) { return kv.first.first == node_id; });
  });
  replies.for_each_shard_mut([&](ReplySubscriptions::Map& m) {
    boost::unordered::erase_if(m, [&](const auto& kv) { return kv.first.first == node_id; });
  });
  // A corrective re-announcement towards the peer can be claimed again once it is back.
  if (corrective_claims) (void)corrective_claims->erase(node_id);
}

void handle_peer_new_incarnation(const FailureHandles& h, std::uint64_t node_id) {
  evict_failed_peer_channel_state(node_id, *h.retained_chains, *h.reply_subscriptions, *h.generations,
                                  h.corrective_claims.get());
  if (h.rpc_pending) (void)h.rpc_pending->withdraw_calls_to(node_id, rpc::CallLost::Restarted);
  if (h.served_calls) h.served_calls->end_calls_of(node_id);
}

void handle_peer_failure(const FailureHandles& h, const transport::PeerFailureEvent& event) {
  if (failure_event_is_stale(*h.peers.peers(), event)) return;
  const std::uint64_t n = event.node_id;
  // The sensing roles the peer held belong to the sensing paths; watchers of sensing state
  // re-evaluate on this signal.
  if (h.sensing_enabled) {
    if (h.sensing_peer_failed) {
      h.sensing_peer_failed(n);
    } else if (h.capability_changed) {
      h.capability_changed->send_modify([](std::uint64_t& v) { ++v; });
    }
  }
  h.reroute->apply_failure(n, event.incarnation, event.sequence);
  // Put aside for the peer should it be heard again on this session (see FailedPeerHolds).
  std::shared_ptr<HeldForPeer> held;
  if (h.holds && event.incarnation != 0) {
    held = std::make_shared<HeldForPeer>();
    held->session_id = event.incarnation;
    held->process_key = h.peers.peers()->read(n, [&](const intake::PeerInfo* p) -> std::optional<Key32> {
      if (!p || !p->session || p->session->session_id() != event.incarnation) return std::nullopt;
      return p->process_key();
    });
    held->memberships = h.roster->memberships_of(n);
    held->entity = h.peers.peer_entity_ids()->read(
        n, [](const identity::EntityId* e) { return e ? std::optional(*e) : std::nullopt; });
    held->subnet = h.peers.peer_subnets()->read(
        n, [](const subnet::SubnetId* id) { return id ? std::optional(*id) : std::nullopt; });
  }
  auto channels_left = h.roster->remove_peer(n);
  h.peers.peer_subnets()->erase(n);
  h.subnet_challenges->forget_peer(n);
  h.subnet_contexts->remove(n);
  unbind_peer_entity(h, n);
  if (held) {
    held->announcements = h.capability_fold->take_publisher(n);
  } else {
    h.capability_fold->remove_publisher(n);
  }
  evict_failed_peer_channel_state(n, *h.retained_chains, *h.reply_subscriptions, *h.generations,
                                  h.corrective_claims.get());
  // The stream sends waiting on its credit or acknowledgements end; the session's mark also
  // tells the calls withdrawn below why they ended.
  streams::mark_peer_failed(h.peers, n, event.incarnation);
  // With its reply subscriptions gone no response of the peer reaches a call any more: its
  // calls without a deadline would wait for ever.
  if (h.rpc_pending) {
    (void)h.rpc_pending->withdraw_calls_to(n);
    // An answer of theirs left half-sent (in pieces) would hold back what follows it on its reply
    // stream, the answers of later calls to the same service, should the peer be heard again.
    streams::drop_waiting_messages(h.peers, n, event.incarnation, h.rpc_pending->withdrawn_reply_streams(n));
  }
  // Nor will a CANCEL of the peer come for the calls it made here: their handlers, reading
  // its request stream, would wait for ever.
  if (h.served_calls) h.served_calls->end_calls_of(n);
  if (h.end_membership_waits) h.end_membership_waits(n);
  if (h.route_withdrawal_enabled) spawn_route_withdrawal_flood(h.withdrawal, h.spawner, n);
  h.graph->remove_edge(fold::proximity_id(h.local_node_id), fold::proximity_id(n));
  h.ack_range_cache->erase(n);
  channels_left.clear();
  if (h.peer_failed) h.peer_failed(n);
  if (!held) return;
  (void)h.holds->put(n, std::move(held));
  // The detector reports a recovery as soon as it hears the peer, on the receive path, while
  // this may still run (a process resumed from a pause runs its timers and reads its socket
  // at once): that recovery found nothing held yet, and the marks above came after its own.
  if (h.recovered_since && h.recovered_since(n, event.sequence)) {
    streams::mark_peer_recovered(h.peers, n, event.incarnation);
    (void)restore_recovered_peer(
        h, transport::PeerFailureEvent{event.address, n, event.incarnation, 0, transport::PeerEventKind::kRecovered});
  }
}

namespace {

enum class Restored : std::uint8_t {
  kNothingHeld,    // nothing put aside (yet: a recovery heard while the failure is still handled)
  kOtherProcess,   // what was held is dropped
  kSameProcess,    // given back
};

Restored restore_held(const FailureHandles& h, const transport::PeerFailureEvent& event);

}  // namespace

bool restore_recovered_peer(const FailureHandles& h, const transport::PeerFailureEvent& event) {
  const Restored restored = restore_held(h, event);
  // The calls withdrawn at the verdict: told when it is the same process, forgotten when another
  // one's; kept while nothing is held, for the failure's own late recovery to tell.
  if (restored == Restored::kSameProcess && h.tell_withdrawn_calls) {
    h.tell_withdrawn_calls(event.node_id);
  } else if (restored == Restored::kOtherProcess && h.rpc_pending) {
    (void)h.rpc_pending->take_withdrawn(event.node_id);
  }
  return restored == Restored::kSameProcess;
}

namespace {

Restored restore_held(const FailureHandles& h, const transport::PeerFailureEvent& event) {
  if (!h.holds) return Restored::kNothingHeld;
  const std::uint64_t n = event.node_id;
  const auto held = h.holds->take(n);
  if (!held || event.incarnation == 0) return Restored::kNothingHeld;
  // The session the failure was declared on, or a newer one with the same process (a running
  // peer that began a handshake again, its static key proved or announced): that process
  // still counts on what it set up here.
  const bool same_process = h.peers.peers()->read(n, [&](const intake::PeerInfo* p) {
    if (!p || !p->session || p->session->session_id() != event.incarnation) return false;
    if (held->session_id == event.incarnation) return true;
    const auto key = p->process_key();
    return held->process_key && key && *key == *held->process_key;
  });
  if (!same_process) return Restored::kOtherProcess;
  if (held->entity) (void)announce::commit_peer_binding(h.peers, n, *held->entity);
  if (held->subnet) {
    h.peers.peer_subnets()->write(n, [&](auto& m) { m.try_emplace(n, *held->subnet); });
  }
  // A membership the peer made again meanwhile stands as it made it.
  for (const auto& [channel, mode] : held->memberships) {
    if (!h.roster->is_subscribed(n, channel)) h.roster->add_with_mode(channel, n, mode);
  }
  (void)h.capability_fold->restore_entries(std::move(held->announcements), std::chrono::steady_clock::now());
  return Restored::kSameProcess;
}

}  // namespace

}  // namespace vyx::mesh::node::liveness
