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
#include <memory>

#include "core/rt/notify.h"
#include "core/rt/task_group.h"
#include "mesh/node/config.h"
#include "mesh/node/liveness/expiry_timer.h"
#include "mesh/node/liveness/failure.h"
#include "mesh/node/liveness/heartbeat.h"
#include "mesh/node/liveness/pingwave.h"
#include "mesh/node/liveness/retransmit.h"
#include "mesh/node/liveness/withdrawal.h"
#include "transport/failure.h"
#include "transport/reroute.h"

namespace vyx::mesh::node {
class MeshNode;
}

namespace vyx::mesh::node::liveness {

struct LivenessState {
  std::shared_ptr<transport::FailureDetector> failure_detector;
  std::shared_ptr<EventPingwaveThrottle> event_pingwave_throttle = std::make_shared<EventPingwaveThrottle>();
  std::shared_ptr<PeerFailureGenerations> peer_failure_generations = std::make_shared<PeerFailureGenerations>();
  SessionRoutingHook session_routing;
  std::shared_ptr<AckRangeCache> ack_range_cache = std::make_shared<AckRangeCache>();
  std::shared_ptr<WithdrawalFloodDedup> withdrawal_flood_dedup = std::make_shared<WithdrawalFloodDedup>();
  std::shared_ptr<std::atomic<std::uint64_t>> withdrawal_floods_in_flight =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  // Woken when reliable traffic is handed to a session, so the retransmit loop looks again.
  std::shared_ptr<rt::Notify> retransmit_wake = std::make_shared<rt::Notify>();
  // Wakes the same loop, sleeping while no stream needs it, from the first stream of any
  // session that comes to need it.
  std::shared_ptr<transport::ReliabilityWatch> retransmit_watch =
      std::make_shared<transport::ReliabilityWatch>(retransmit_wake);
  std::shared_ptr<std::atomic<std::uint64_t>> heartbeat_cycles = std::make_shared<std::atomic<std::uint64_t>>(0);
  // The floods (event pingwaves, route withdrawals): a child of the node's group, stopped with
  // it and waited for by shutdown.
  rt::TaskGroup tasks;
};

// The detector of the node's configuration, without callbacks, and the verdict check offered
// to the reroute policy, which keeps the first check it is given.
LivenessState build_liveness(const MeshNodeConfig& config, const intake::PeerTables& tables,
                             const std::shared_ptr<transport::ReroutePolicy>& reroute, const rt::TaskGroup& node_tasks,
                             std::shared_ptr<const transport::MonoClock> clock = transport::steady_mono_clock());

// Installs the failure callback and the recovery callback (the reroute policy's recovery, an
// event pingwave flood, the sensing change signal with sensing) on the node's detector. They
// hold the node's tables, never the node. Called once, when the node is built.
void install_callbacks(MeshNode& node);

// The handles each piece works on, from the node's parts.
FailureHandles failure_handles(MeshNode& node);
PingwaveInputs pingwave_inputs(MeshNode& node);
WithdrawalFloodInputs withdrawal_inputs(MeshNode& node);
WithdrawalRepairInputs withdrawal_repair_inputs(MeshNode& node);
HeartbeatInputs heartbeat_inputs(MeshNode& node);
RetransmitInputs retransmit_inputs(MeshNode& node);
Spawner spawner(MeshNode& node);

// MeshNode::emit_event_pingwave: an event flood with `extra_rounds`, and with sensing the
// capability change signal, raised even when the flood itself is dropped or switched off.
void emit_event_pingwave(MeshNode& node, std::uint8_t extra_rounds);

}  // namespace vyx::mesh::node::liveness
