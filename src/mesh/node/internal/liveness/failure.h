// What the node does when the failure detector declares a peer failed: it stops relying on
// everything it learned from or through the peer (routes, subscriptions, capabilities, subnet
// admission, entity binding, retained tokens, reply subscriptions, the proximity edge, the
// cached acknowledgement-range answer) and withdraws the peer as a destination towards its
// other peers. The peer's session, address entries and detector record stay until the
// heartbeat loop evicts it or a newer session replaces it.
//
// A failure recorded under an older session of the peer (the peer reconnected before the
// event was handled) is skipped whole: the tables then describe the new session, and wiping
// them would cut a live peer off.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/rt/watch.h"
#include "core/sharded_map.h"
#include "mesh/channel/roster.h"
#include "mesh/fold/fold_fwd.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/recipients.h"
#include "mesh/node/internal/liveness/withdrawal.h"
#include "mesh/subnet/gateway_context.h"
#include "transport/failure.h"
#include "transport/reroute.h"

// Held through pointers or named in the map types only.
namespace vyx::mesh::org {
class NodeOrgRoutingRegistry;
}
namespace vyx::mesh::node::channels {
struct RetainedChain;
struct PairHash;
}  // namespace vyx::mesh::node::channels
namespace vyx::mesh::node::rpc_tables {
struct ReplySubscription;
}
namespace vyx::mesh::rpc {
class RpcClientPending;
class ServedCalls;
}

namespace vyx::mesh::node::liveness {

// Failure generations: every failure of any peer takes a fresh, larger value; a peer never
// failed (or forgotten by the reset at 4096 peers) has `reset_floor`. Readers that set up
// per-peer state across a wait compare a peer's generation before and after.
class PeerFailureGenerations {
 public:
  static constexpr std::size_t kResetAt = 4096;

  std::uint64_t current(std::uint64_t node_id) const;
  // Records a new failure of the peer; returns its generation.
  std::uint64_t record_failure(std::uint64_t node_id);
  std::size_t size() const { return by_peer_.size(); }
  std::uint64_t reset_floor() const { return reset_floor_.load(); }

 private:
  core::ShardedMap<std::uint64_t, std::uint64_t, std::hash<std::uint64_t>> by_peer_;
  std::atomic<std::uint64_t> next_{1};
  std::atomic<std::uint64_t> reset_floor_{0};
};

// What a failed peer had set up at this node, put aside by the failure callback under the
// session the failure was declared on: a verdict on silence from one side only (the path lost
// one way, or this process paused past the bound) leaves the peer running on that session,
// sure that its subscriptions, entity binding and announcements still stand here, and nothing
// tells it otherwise. Heard again on that same session (only the process that holds its keys
// can send on it), or on a newer one whose process has the same static key, the peer gets them
// back; another process's session, or the peer's eviction, drops them.
struct HeldForPeer;
class FailedPeerHolds {
 public:
  // Peers held at once; a failure beyond that holds nothing, as before this existed.
  static constexpr std::size_t kMaxPeers = 4096;
  // False when the table is full.
  bool put(std::uint64_t peer, std::shared_ptr<HeldForPeer> held);
  std::shared_ptr<HeldForPeer> take(std::uint64_t peer);
  void forget(std::uint64_t peer) { (void)take(peer); }
  std::size_t size() const { return by_peer_.size(); }

 private:
  core::ShardedMap<std::uint64_t, std::shared_ptr<HeldForPeer>, std::hash<std::uint64_t>> by_peer_;
};

using AckRangeCache =
    core::ShardedMap<std::uint64_t, std::pair<bool, std::chrono::steady_clock::time_point>, std::hash<std::uint64_t>>;
using RetainedChains = core::ShardedMap<std::pair<std::uint64_t, std::uint64_t>, channels::RetainedChain,
                                        channels::PairHash>;
using ReplySubscriptions =
    core::ShardedMap<std::pair<std::uint64_t, std::uint64_t>, rpc_tables::ReplySubscription, channels::PairHash>;
// The peers towards which a corrective capability re-announcement is claimed.
using CorrectiveClaims = core::ShardedMap<std::uint64_t, bool, std::hash<std::uint64_t>>;

// Session routing as the failure and eviction paths use it: under `mutex`, `republish`
// rebuilds the published view and yields its new generation (nothing when generations are
// exhausted). Without a view the node has nothing to rebuild, and org routing is invalidated
// wholesale.
struct SessionRoutingHook {
  std::shared_ptr<std::mutex> mutex;  // the peer tables' session-routing mutex
  std::function<std::optional<std::uint64_t>()> republish;
};

struct FailureHandles {
  std::uint64_t local_node_id = 0;
  bool sensing_enabled = false;
  bool route_withdrawal_enabled = true;
  intake::PeerTables peers;
  std::shared_ptr<transport::ReroutePolicy> reroute;
  std::shared_ptr<channel::SubscriberRoster> roster;
  std::shared_ptr<subnet::SubnetChallengeStore> subnet_challenges;
  std::shared_ptr<subnet::SubnetContextStore> subnet_contexts;
  SessionRoutingHook session_routing;
  std::shared_ptr<org::NodeOrgRoutingRegistry> org_routing;  // may be absent
  std::shared_ptr<fold::CapabilityFoldHandle> capability_fold;
  std::shared_ptr<RetainedChains> retained_chains;
  std::shared_ptr<ReplySubscriptions> reply_subscriptions;
  std::shared_ptr<PeerFailureGenerations> generations;
  std::shared_ptr<fold::ProximityGraph> graph;
  std::shared_ptr<AckRangeCache> ack_range_cache;
  std::shared_ptr<rt::WatchSender<std::uint64_t>> capability_changed;  // raised with sensing
  // With sensing, first of all: the failed peer's sensing branches and the providers reached
  // through it; bumps the watch itself.
  std::function<void(std::uint64_t)> sensing_peer_failed;
  std::shared_ptr<CorrectiveClaims> corrective_claims;  // peers a corrective re-announcement is claimed for
  WithdrawalFloodInputs withdrawal;
  Spawner spawner;
  // The calls this node has in flight: those addressed to the failed peer are withdrawn.
  std::shared_ptr<rpc::RpcClientPending> rpc_pending;
  // The calls this node serves: those the failed peer made are ended (may be absent).
  std::shared_ptr<rpc::ServedCalls> served_calls;
  // Ends the subscribes and unsubscribes waiting for the failed peer's acknowledgement (may be
  // empty): a peer declared failed sends none, and a call subscribing its reply channel there
  // would wait out the acknowledgement's time-out.
  std::function<void(std::uint64_t)> end_membership_waits;
  // Told of every failed peer last (the migration handler, when one is installed).
  std::function<void(std::uint64_t)> peer_failed;
  // Where what the peer set up here is put aside (may be absent: nothing is).
  std::shared_ptr<FailedPeerHolds> holds;
  // Tells the peer of the calls withdrawn at its verdict, once it is heard again from the same
  // process (may be empty): their handlers may still run there, answering nobody.
  std::function<void(std::uint64_t)> tell_withdrawn_calls;
  // Whether the detector has heard the peer again since the failure event of that sequence
  // (may be empty: never): its recovery may have run while the failure was being handled.
  std::function<bool(std::uint64_t node_id, std::uint64_t sequence)> recovered_since;
};

// The recovery's half: a peer heard again on the session its failure was declared on (or on a
// newer session of the same process, by its static key) gets
// back its channel memberships, its entity binding (unless another one was made meanwhile),
// its subnet and the capability entries it announced (those not expired nor replaced). Heard
// on another session, what was held is dropped, and so are the calls withdrawn at the verdict
// (RpcClientPending::take_withdrawn); heard from the same process, they are left to
// tell_withdrawn_calls. Returns whether anything was given back.
bool restore_recovered_peer(const FailureHandles& h, const transport::PeerFailureEvent& event);

// Whether the event was recorded under a session the peer no longer has.
bool failure_event_is_stale(const intake::PeerTables::PeerMap& peers, const transport::PeerFailureEvent& event);

// The failure callback: runs once per transition to failed, on the heartbeat task, and waits
// on nothing but locks.
void handle_peer_failure(const FailureHandles& h, const transport::PeerFailureEvent& event);

// A fresh handshake answered by a peer while a session of it was still in place: the peer
// came back as a new incarnation before the detector declared the old one failed. What the
// old incarnation held for this node is gone with it, so the reply subscriptions and token
// chains held at it are dropped (the next call subscribes again) and the calls in flight to
// it are withdrawn, as after a failure. Nothing else of the failure path runs: the peer is
// reachable, and its routes, announcements and subscriptions stay.
void handle_peer_new_incarnation(const FailureHandles& h, std::uint64_t node_id);

// Removes the entity binding under the session-routing lock, republishes and invalidates org
// routing built on older sessions, and drops the binding's origin hash when it still maps to
// the peer; nothing when the peer had no binding.
void unbind_peer_entity(const FailureHandles& h, std::uint64_t node_id);

// Records the failure generation, then drops the peer's retained token chains, the reply
// subscriptions held at it and its corrective re-announcement claim (when given).
void evict_failed_peer_channel_state(std::uint64_t node_id, RetainedChains& retained, ReplySubscriptions& replies,
                                     PeerFailureGenerations& generations, CorrectiveClaims* corrective_claims = nullptr);

// Invalidates org routing built on sessions older than the republished generation (all of it
// when there was none).
void invalidate_org_routing(const std::shared_ptr<org::NodeOrgRoutingRegistry>& org_routing,
                            std::optional<std::uint64_t> generation);

}  // namespace vyx::mesh::node::liveness
