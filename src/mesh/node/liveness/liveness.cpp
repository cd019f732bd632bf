/*
 * Builds the failure detector and gathers, from the node's parts, the handles that the liveness
 * loops, floods and detector callbacks work on. The constructor makes the detector and lends the
 * reroute policy a check on how current a verdict is. install_callbacks then connects failures to
 * handle_peer_failure and recoveries to the reroute policy, the migration handler, a pingwave
 * flood and the sensing signal. What the detector's callbacks capture must not own the detector,
 * or neither would be freed; inputs for loops and repairs may hold it.
 */
#include "mesh/node/liveness/liveness.h"

#include "mesh/node/node_state.h"
#include "mesh/node/sensing/node_sensing.h"

namespace vyx::mesh::node::liveness {

// The republish hook starts empty. The node's constructor sets it, once peer publication is
// installed, before install_callbacks collects session_routing for the failure handles.
LivenessState::LivenessState(const MeshNodeConfig& config, const intake::PeerTables& tables,
                             const std::shared_ptr<transport::ReroutePolicy>& reroute, const rt::TaskGroup& node_tasks,
                             std::shared_ptr<const transport::MonoClock> clock)
    : session_routing_{.mutex = tables.session_routing_mutex(), .republish = {}}, tasks_(node_tasks.child()) {
  // With a 30 s session_timeout, a peer turns suspect after 60 s of silence and failed after 90 s,
  // the same three time-outs that bind_transport allows a route to age.
  transport::FailureConfig fc;
  fc.heartbeat_timeout = config.session_timeout;
  fc.failure_threshold = 3;
  fc.suspect_threshold = 2;
  failure_detector_ = transport::FailureDetector::with_config(fc, std::move(clock));

  // A verdict formed for an earlier failure or recovery applies only while the detector has
  // recorded nothing newer for the node.
  // The check holds the detector weakly: the detector's callbacks hold the policy.
  reroute->set_verdict_check([weak = std::weak_ptr(failure_detector_)](std::uint64_t node_id, std::uint64_t sequence) {
    auto detector = weak.lock();
    // With the detector gone nothing can vouch for a verdict, so it is refused.
    if (!detector) return false;
    const auto current = detector->event_sequence(node_id);
    // If a failure was recorded as 7 and a recovery as 8, work still carrying 7 is refused and
    // only 8 passes. A node without a recorded sequence is refused too.
    return current && *current == sequence;
  });
}

// Floods go into the liveness part's own group, a child of the node's, so stopping the node stops
// them as well.
Spawner spawner(MeshNode& node) {
  return Spawner{node.liveness().task_ref()};
}

// The recovery callback keeps these inputs for as long as the detector lives, so they carry the
// tables and the socket but neither the node nor the detector.
PingwaveInputs pingwave_inputs(MeshNode& node) {
  return PingwaveInputs{node.liveness().event_pingwave_throttle(), node.config().event_pingwave_min_interval,
                        node.announce().proximity_graph(), node.transport().socket(), node.peers().peers()};
}

// The failure callback and the repair inputs both get their flood handles here, so both work with
// the same sequence source and the same dedup.
WithdrawalFloodInputs withdrawal_inputs(MeshNode& node) {
  return WithdrawalFloodInputs{node.announce().withdrawal_seq(), node.liveness().withdrawal_flood_dedup(),
                               node.transport().socket(), node.peers().peers()};
}

// Unlike failure_handles, this record owns the detector. Capturing it in one of the detector's
// callbacks would close an ownership cycle.
WithdrawalRepairInputs withdrawal_repair_inputs(MeshNode& node) {
  return WithdrawalRepairInputs{.flood = withdrawal_inputs(node),
                                .local_node_id = node.node_id(),
                                .graph = node.announce().proximity_graph(),
                                .routing_table = node.transport().routing_table(),
                                .peer_addrs = node.peers().peer_addr_index(),
                                .addr_to_node = node.peers().addr_to_node(),
                                .detector = node.liveness().failure_detector(),
                                .floods_in_flight = node.liveness().withdrawal_flood_counter()};
}

namespace {

// What the failure callback's sensing steps use: without the detector, which holds the
// callback (and needs no asking about the peer it has just declared failed).
sensing::SensingCtx failure_sensing_ctx(MeshNode& node) {
  auto ctx = sensing::sensing_ctx(node);
  // Only this copy loses the pointer. If it stayed, the detector, its callback and this context
  // would keep one another alive for good.
  ctx.failure_detector.reset();
  return ctx;
}

}  // namespace

// The result is captured once, by the failure callback, and serves every later failure. It
// therefore needs the org routing and the republish hook in place beforehand, and a new field must
// not own the detector or the node.
FailureHandles failure_handles(MeshNode& node) {
  return FailureHandles{.local_node_id = node.node_id(),
                        .sensing_enabled = node.config().sensing_enabled,
                        .route_withdrawal_enabled = node.config().flood_route_withdrawals,
                        .peers = node.peers(),
                        .reroute = node.transport().reroute_policy(),
                        .roster = node.channels().roster(),
                        .subnet_challenges = node.subnets().subnet_challenges(),
                        .subnet_contexts = node.subnets().subnet_contexts(),
                        .session_routing = node.liveness().session_routing(),
                        .org_routing = node.org().routing(),
                        .capability_fold = node.announce().capability_fold(),
                        .retained_chains = node.channels().retained_chains(),
                        .reply_subscriptions = node.rpc().reply_subscriptions(),
                        .generations = node.liveness().peer_failure_generations(),
                        .graph = node.announce().proximity_graph(),
                        .ack_range_cache = node.liveness().ack_range_cache(),
                        .capability_changed = node.sensing().consumer_watch(),
                        .sensing_peer_failed = [s = failure_sensing_ctx(node)](std::uint64_t peer) {
                          // The clock is read when the failure is reported; a time captured with
                          // the handles would be that of the node's construction.
                          sensing::sensing_peer_failed(s, peer, std::chrono::steady_clock::now());
                        },
                        .corrective_claims = node.announce().corrective_claims(),
                        .withdrawal = withdrawal_inputs(node),
                        .spawner = spawner(node),
                        .peer_failed = [slot = node.hooks().migration_slot()](std::uint64_t peer) {
                          // The slot is read at each failure, so a handler set after the callbacks
                          // were installed is still told, and an empty slot is skipped.
                          if (auto handler = slot.load()) handler->on_peer_failed(peer);
                        }};
}

// Runs as the last step of the node's constructor, because the handles are collected here and not
// looked up again through the node when an event comes.
void install_callbacks(MeshNode& node) {
  auto& detector = *node.liveness().failure_detector();
  detector.set_failure_callback(
      [h = failure_handles(node)](const transport::PeerFailureEvent& e) { handle_peer_failure(h, e); });
  // A recovery restores nothing the failure removed: the peer's announcements and
  // subscriptions bring it back.
  detector.set_recovery_callback([reroute = node.transport().reroute_policy(), pingwaves = pingwave_inputs(node),
                                  spawn = spawner(node), sensing = node.config().sensing_enabled,
                                  changed = node.sensing().consumer_watch(),
                                  migration = node.hooks().migration_slot()](const transport::PeerFailureEvent& e) {
    // The sequence goes along so that the verdict check can turn this recovery down if the
    // detector has since recorded something newer for the peer.
    reroute->apply_recovery(e.node_id, e.incarnation, e.sequence);
    if (auto handler = migration.load()) handler->on_peer_recovered(e.node_id);
    spawn_event_pingwave(pingwaves, spawn, 0);
    // Does the work of bump_consumer_watch on the captured watch, since the callback has no node
    // to call it through. The watch may be empty, hence the second test.
    if (sensing && changed) changed->send_modify([](std::uint64_t& v) { ++v; });
  });
}

void emit_event_pingwave(MeshNode& node, std::uint8_t extra_rounds) {
  spawn_event_pingwave(pingwave_inputs(node), spawner(node), extra_rounds);
  if (node.config().sensing_enabled) node.sensing().bump_consumer_watch();
}

// The redial hook is not set here: MeshNode::start adds it before moving the record into the
// heartbeat loop. The detector may be held, as this record goes to a loop and not into a detector
// callback.
HeartbeatInputs heartbeat_inputs(MeshNode& node) {
  return HeartbeatInputs{.settings = HeartbeatSettings::from(node.config()),
                         .tables = node.peers(),
                         .socket = node.transport().socket(),
                         .graph = node.announce().proximity_graph(),
                         .routing_table = node.transport().routing_table(),
                         .detector = node.liveness().failure_detector(),
                         .ack_range_cache = node.liveness().ack_range_cache(),
                         .subnet_challenges = node.subnets().subnet_challenges(),
                         .subnet_contexts = node.subnets().subnet_contexts(),
                         .withdrawal_gate = node.announce().withdrawal_gate(),
                         .session_routing = node.liveness().session_routing(),
                         .org_routing = node.org().routing(),
                         .sensing_upkeep = [s = sensing::sensing_ctx(node)] {
                           // Uses the full sensing context, detector included, unlike the failure
                           // callback's copy, and takes the time afresh at each upkeep.
                           sensing::sensing_upkeep(s, std::chrono::steady_clock::now());
                         },
                         .announced =
                             [fold = node.announce().capability_fold()](std::uint64_t id) {
                               // Without a fold the answer is false, the same as for a peer that
                               // has published nothing in it.
                               return fold && fold->read([&](const auto& s) { return s.by_publisher.contains(id); });
                             },
                         .cycles = node.liveness().heartbeat_cycles()};
}

RetransmitInputs retransmit_inputs(MeshNode& node) {
  // These values are matched by position, so their order must follow the field order of
  // RetransmitInputs. The watch that wakes the loop is not among them; MeshNode::start passes it
  // separately.
  return RetransmitInputs{node.peers(), node.transport().socket(), node.channels().stream_counters(),
                          node.liveness().ack_range_cache(), node.announce().capability_fold(),
                          node.config().stream_ack_ranges};
}

}  // namespace vyx::mesh::node::liveness
