// The heartbeat loop, the node's liveness clock. Once per interval (the first one interval
// after start) it sends every peer an authenticated heartbeat and the node's periodic
// pingwave, expires stale routes and proximity nodes, runs the sensing upkeep (with sensing),
// drops stale acknowledgement-range answers, evicts idle streams, runs the failure detector
// (whose callback cleans up after each newly failed peer) and evicts failed peers silent for
// longer than 30 session time-outs, unless a newer session replaced them meanwhile. A tick that
// finds the node itself was away (its process stopped) for longer than that has its direct
// peers dialled again: they have evicted it meanwhile, as it would them, and drop what it
// sends on the sessions it still holds, while it would hear nothing of them until its own
// verdicts and evictions, and never again after those.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/rt/task_group.h"
#include "mesh/capability/withdrawal_gate.h"
#include "mesh/fold/proximity.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/failure.h"
#include "mesh/node/internal/liveness/own_presence.h"
#include "mesh/org/routing_registry.h"
#include "mesh/subnet/gateway_context.h"
#include "transport/failure.h"
#include "transport/routing_table.h"
#include "transport/socket.h"

namespace vyx::mesh::node::liveness {

// Answers of the acknowledgement-range cache this old or older are dropped every tick.
inline constexpr std::chrono::seconds kAckRangeEntryLife{40};

// Settings fixed when the loop is spawned.
struct HeartbeatSettings {
  Duration interval{};
  Duration stale_route_age{};  // 3 x session_timeout, saturating (kForever: never)
  Duration eviction_age{};     // 30 x session_timeout, saturating (kForever: never)
  Duration stream_idle_timeout{};
  std::uint64_t stream_cap = 0;
  bool sensing_enabled = false;

  static HeartbeatSettings from(const MeshNodeConfig& config);
};

struct HeartbeatInputs {
  HeartbeatSettings settings;
  intake::PeerTables tables;
  transport::VyxSocket socket;
  std::shared_ptr<fold::ProximityGraph> graph;
  std::shared_ptr<transport::RoutingTable> routing_table;
  std::shared_ptr<transport::FailureDetector> detector;
  std::shared_ptr<AckRangeCache> ack_range_cache;
  std::shared_ptr<subnet::SubnetChallengeStore> subnet_challenges;
  std::shared_ptr<subnet::SubnetContextStore> subnet_contexts;
  std::shared_ptr<capability::WithdrawalSeqGate> withdrawal_gate;
  SessionRoutingHook session_routing;
  std::shared_ptr<org::NodeOrgRoutingRegistry> org_routing;  // may be absent
  std::function<void()> sensing_upkeep;                       // run when sensing is enabled
  // Whether the capability fold holds an announcement of the node (may be empty: none does).
  std::function<bool(std::uint64_t)> announced;
  std::shared_ptr<std::atomic<std::uint64_t>> cycles;
  // Stamped around each sleep of the loop (may be absent).
  std::shared_ptr<OwnPresence> presence;
  // What failed peers set up here, dropped with the peer at eviction (may be absent).
  std::shared_ptr<FailedPeerHolds> holds;
  // The calls withdrawn at the peer's verdicts, forgotten with it at eviction (may be absent).
  std::shared_ptr<rpc::RpcClientPending> rpc_pending;
  // Dials a direct peer again at its address under the static key of its process, as a task of
  // the node's (may be empty: none is dialled).
  std::function<void(std::uint64_t, const transport::SocketAddress&, const Key32&)> redial;
};

// The direct peers to dial again after an absence of the node past the eviction age: each
// with its address and the static key of its process, when known.
struct Redial {
  std::uint64_t node_id = 0;
  std::uint64_t session_id = 0;
  transport::SocketAddress address;
  Key32 key{};
};
std::vector<Redial> peers_to_redial(const intake::PeerTables& tables);
// Whether a tick at `now`, after one at `previous`, finds the node was away for longer than
// the eviction age (its tick was that much later than its interval).
bool away_past_eviction(const HeartbeatSettings& settings, std::chrono::steady_clock::time_point previous,
                        std::chrono::steady_clock::time_point now);

// A route learned from a node's relayed announcement (the announcement metric, through the
// peer that relayed it first) is refreshed while the fold still holds an announcement of that
// node: the node re-announces less often than routes age out, and beyond the pingwaves' reach
// nothing else refreshes such a route. Returns the routes refreshed.
std::size_t refresh_announced_routes(transport::RoutingTable& table, const std::vector<std::pair<std::uint64_t, transport::SocketAddress>>& peers,
                                     std::uint16_t announcement_metric, const std::function<bool(std::uint64_t)>& announced);

// One tick's work, after the sleep.
rt::awaitable<void> heartbeat_tick(const HeartbeatInputs& in);

// Evicts the failed peer when it has been silent (by its session's idle time, monotonic clock)
// for longer than the eviction age; true when it was removed from the peer tables. Once that
// age is reached its detector record (of the session observed) and withdrawal state go even
// when a newer session took the peer over meanwhile and stays.
bool evict_if_silent(const HeartbeatInputs& in, std::uint64_t node_id);
// Removes the peer from the peer tables while `session_id` is its session (0: it has none),
// with its detector record and withdrawal state; true when it was removed.
bool evict_session(const HeartbeatInputs& in, std::uint64_t node_id, std::uint64_t session_id);

rt::awaitable<void> heartbeat_loop(HeartbeatInputs in, rt::StopSignal stop);

}  // namespace vyx::mesh::node::liveness
