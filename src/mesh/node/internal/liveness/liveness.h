// Peer liveness: the failure detector (time-out = session_timeout; suspect after 2 silent
// time-outs, failed after 3) with the node's failure and recovery callbacks, the verdict
// check it lends the reroute policy, and the state of the node's liveness work (event
// pingwave pacing, failure generations, route withdrawal floods, acknowledgement-range
// answers) with the wiring that hands the loops their inputs.
//
// The loops themselves are in heartbeat.h, retransmit.h and expiry_timer.h; the failure
// callback in failure.h; floods in pingwave.h and withdrawal.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/rt/notify.h"
#include "core/rt/task_group.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/liveness/expiry_timer.h"
#include "mesh/node/internal/liveness/failure.h"
#include "mesh/node/internal/liveness/heartbeat.h"
#include "mesh/node/internal/liveness/pingwave.h"
#include "mesh/node/internal/liveness/retransmit.h"
#include "mesh/node/internal/liveness/unreachable.h"
#include "mesh/node/internal/liveness/withdrawal.h"
#include "transport/failure.h"
#include "transport/reroute.h"

namespace vyx::mesh::node {
class TransportState;
}
namespace vyx::mesh::node::announce {
class AnnounceState;
}
namespace vyx::mesh::node::channels {
class ChannelState;
}
namespace vyx::mesh::node::discovery {
class SubnetState;
}
namespace vyx::mesh::node::org_state {
class OrgState;
}
namespace vyx::mesh::node::rpc_tables {
class RpcTables;
}
namespace vyx::mesh::node::sensing {
class SensingState;
struct SensingUses;
}  // namespace vyx::mesh::node::sensing
namespace vyx::mesh::node::hooks {
class StorageHooks;
}

namespace vyx::mesh::node::liveness {

// The liveness part takes no lock of its own: the detector, the throttle, the generations and
// the caches each keep theirs. The handles are fixed at construction and shared with the loops
// and callbacks that use them; only the session-routing hook's republish step is set later,
// once, by the node's constructor.
class LivenessState {
 public:
  // The detector of the node's configuration (time-out = session_timeout), without callbacks,
  // and the verdict check offered to the reroute policy, which keeps the first check it is
  // given.
  LivenessState(const MeshNodeConfig& config, const intake::PeerTables& tables,
                const std::shared_ptr<transport::ReroutePolicy>& reroute, const rt::TaskGroup& node_tasks,
                std::shared_ptr<const transport::MonoClock> clock = transport::steady_mono_clock());

  const std::shared_ptr<transport::FailureDetector>& failure_detector() const noexcept { return failure_detector_; }
  const std::shared_ptr<EventPingwaveThrottle>& event_pingwave_throttle() const noexcept {
    return event_pingwave_throttle_;
  }
  const std::shared_ptr<PeerFailureGenerations>& peer_failure_generations() const noexcept {
    return peer_failure_generations_;
  }
  const SessionRoutingHook& session_routing() const noexcept { return session_routing_; }
  // The step the failure callback and the heartbeat take to republish the session routing.
  void set_session_republish(std::function<std::optional<std::uint64_t>()> republish) {
    session_routing_.republish = std::move(republish);
  }
  const std::shared_ptr<AckRangeCache>& ack_range_cache() const noexcept { return ack_range_cache_; }
  const std::shared_ptr<WithdrawalFloodDedup>& withdrawal_flood_dedup() const noexcept {
    return withdrawal_flood_dedup_;
  }
  // Route withdrawal floods started and not yet ended, and the counter itself.
  std::uint64_t withdrawal_floods_in_flight() const noexcept { return withdrawal_floods_in_flight_->load(); }
  const std::shared_ptr<std::atomic<std::uint64_t>>& withdrawal_flood_counter() const noexcept {
    return withdrawal_floods_in_flight_;
  }
  // Woken when reliable traffic is handed to a session, so the retransmit loop looks again.
  const std::shared_ptr<rt::Notify>& retransmit_wake() const noexcept { return retransmit_wake_; }
  // Wakes the same loop, sleeping while no stream needs it, from the first stream of any
  // session that comes to need it.
  const std::shared_ptr<transport::ReliabilityWatch>& retransmit_watch() const noexcept { return retransmit_watch_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& heartbeat_cycles() const noexcept { return heartbeat_cycles_; }
  // Whether the node has been running to hear its peers, as its heartbeat loop sees it.
  const std::shared_ptr<OwnPresence>& own_presence() const noexcept { return own_presence_; }
  // What failed peers had set up here, kept for their recovery on the same session.
  const std::shared_ptr<FailedPeerHolds>& failed_peer_holds() const noexcept { return failed_peer_holds_; }
  // The port-unreachable hints (unreachable.h); watching the socket once install_callbacks ran.
  const std::shared_ptr<UnreachablePeers>& unreachable_peers() const noexcept { return unreachable_peers_; }

  // The floods (event pingwaves, route withdrawals): a child of the node's group, stopped with
  // it and waited for by shutdown. A flood asked for once the group stops never starts; a
  // deferred event flood still waiting ends without sending; one already sending finishes.
  rt::TaskGroup& tasks() noexcept { return tasks_; }
  rt::TaskGroupRef task_ref() const { return tasks_.ref(); }

 private:
  std::shared_ptr<transport::FailureDetector> failure_detector_;
  std::shared_ptr<EventPingwaveThrottle> event_pingwave_throttle_ = std::make_shared<EventPingwaveThrottle>();
  std::shared_ptr<PeerFailureGenerations> peer_failure_generations_ = std::make_shared<PeerFailureGenerations>();
  SessionRoutingHook session_routing_;
  std::shared_ptr<AckRangeCache> ack_range_cache_ = std::make_shared<AckRangeCache>();
  std::shared_ptr<WithdrawalFloodDedup> withdrawal_flood_dedup_ = std::make_shared<WithdrawalFloodDedup>();
  std::shared_ptr<std::atomic<std::uint64_t>> withdrawal_floods_in_flight_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<rt::Notify> retransmit_wake_ = std::make_shared<rt::Notify>();
  std::shared_ptr<transport::ReliabilityWatch> retransmit_watch_ =
      std::make_shared<transport::ReliabilityWatch>(retransmit_wake_);
  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat_cycles_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<OwnPresence> own_presence_;
  std::shared_ptr<FailedPeerHolds> failed_peer_holds_ = std::make_shared<FailedPeerHolds>();
  rt::TaskGroup tasks_;
  std::shared_ptr<UnreachablePeers> unreachable_peers_;  // after tasks_: its prober runs there
};

// What the liveness work uses of the node's other parts, handed over when the node is built:
// the peer tables and transport it probes and floods over, the fold, graph and withdrawal
// state of announce, the subscriptions (channels), reply subscriptions (rpc), subnet stores,
// org routing and migration hook a failure clears, and sensing. Sensing and liveness use each
// other: liveness owns the exchange, calling sensing's peer-failure and upkeep steps from its
// failure callback and heartbeat; sensing only reads the failure detector.
struct LivenessUses {
  const MeshNodeConfig& config;
  std::uint64_t node_id = 0;
  const LivenessState& liveness;
  const TransportState& transport;
  const intake::PeerTables& peers;
  const announce::AnnounceState& announce;
  const channels::ChannelState& channels;
  const discovery::SubnetState& subnets;
  const org_state::OrgState& org;
  const rpc_tables::RpcTables& rpc;
  const sensing::SensingState& sensing;
  const sensing::SensingUses& sensing_uses;
  const hooks::StorageHooks& hooks;
};

// Installs the failure callback and the recovery callback (the reroute policy's recovery, an
// event pingwave flood, the sensing change signal with sensing) on the node's detector, and
// has the port-unreachable hints watch the node's socket. They hold the node's tables, never
// the node. Called once, when the node is built.
void install_callbacks(const LivenessUses& uses);

// The handles each piece works on, from the node's parts.
FailureHandles failure_handles(const LivenessUses& uses);
PingwaveInputs pingwave_inputs(const LivenessUses& uses);
WithdrawalFloodInputs withdrawal_inputs(const LivenessUses& uses);
WithdrawalRepairInputs withdrawal_repair_inputs(const LivenessUses& uses);
HeartbeatInputs heartbeat_inputs(const LivenessUses& uses);
RetransmitInputs retransmit_inputs(const LivenessUses& uses);
Spawner spawner(const LivenessUses& uses);

// MeshNode::emit_event_pingwave: an event flood with `extra_rounds`, and with sensing the
// capability change signal, raised even when the flood itself is dropped or switched off.
void emit_event_pingwave(const LivenessUses& uses, std::uint8_t extra_rounds);

}  // namespace vyx::mesh::node::liveness
