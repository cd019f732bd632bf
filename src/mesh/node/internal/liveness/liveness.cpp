#include "mesh/node/internal/liveness/liveness.h"

#include "mesh/node/internal/node_state.h"
#include "mesh/node/internal/sensing/node_sensing.h"
#include "mesh/node/internal/node_parts.h"

namespace vyx::mesh::node::liveness {

LivenessState::LivenessState(const MeshNodeConfig& config, const intake::PeerTables& tables,
                             const std::shared_ptr<transport::ReroutePolicy>& reroute, const rt::TaskGroup& node_tasks,
                             std::shared_ptr<const transport::MonoClock> clock)
    : session_routing_{.mutex = tables.session_routing_mutex(), .republish = {}}, tasks_(node_tasks.child()) {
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
    if (!detector) return false;
    const auto current = detector->event_sequence(node_id);
    return current && *current == sequence;
  });
}

Spawner spawner(MeshNode& node) {
  return Spawner{node_parts::liveness(node).task_ref()};
}

PingwaveInputs pingwave_inputs(MeshNode& node) {
  return PingwaveInputs{node_parts::liveness(node).event_pingwave_throttle(), node.config().event_pingwave_min_interval,
                        node_parts::announce(node).proximity_graph(), node_parts::transport(node).socket(), node_parts::peers(node).peers()};
}

WithdrawalFloodInputs withdrawal_inputs(MeshNode& node) {
  return WithdrawalFloodInputs{node_parts::announce(node).withdrawal_seq(), node_parts::liveness(node).withdrawal_flood_dedup(),
                               node_parts::transport(node).socket(), node_parts::peers(node).peers()};
}

WithdrawalRepairInputs withdrawal_repair_inputs(MeshNode& node) {
  return WithdrawalRepairInputs{.flood = withdrawal_inputs(node),
                                .local_node_id = node.node_id(),
                                .graph = node_parts::announce(node).proximity_graph(),
                                .routing_table = node_parts::transport(node).routing_table(),
                                .peer_addrs = node_parts::peers(node).peer_addr_index(),
                                .addr_to_node = node_parts::peers(node).addr_to_node(),
                                .detector = node_parts::liveness(node).failure_detector(),
                                .floods_in_flight = node_parts::liveness(node).withdrawal_flood_counter()};
}

namespace {

// What the failure callback's sensing steps use: without the detector, which holds the
// callback (and needs no asking about the peer it has just declared failed).
sensing::SensingCtx failure_sensing_ctx(MeshNode& node) {
  auto ctx = sensing::sensing_ctx(node);
  ctx.failure_detector.reset();
  return ctx;
}

}  // namespace

FailureHandles failure_handles(MeshNode& node) {
  return FailureHandles{.local_node_id = node.node_id(),
                        .sensing_enabled = node.config().sensing_enabled,
                        .route_withdrawal_enabled = node.config().flood_route_withdrawals,
                        .peers = node_parts::peers(node),
                        .reroute = node_parts::transport(node).reroute_policy(),
                        .roster = node_parts::channels(node).roster(),
                        .subnet_challenges = node_parts::subnets(node).subnet_challenges(),
                        .subnet_contexts = node_parts::subnets(node).subnet_contexts(),
                        .session_routing = node_parts::liveness(node).session_routing(),
                        .org_routing = node_parts::org(node).routing(),
                        .capability_fold = node_parts::announce(node).capability_fold(),
                        .retained_chains = node_parts::channels(node).retained_chains(),
                        .reply_subscriptions = node_parts::rpc(node).reply_subscriptions(),
                        .generations = node_parts::liveness(node).peer_failure_generations(),
                        .graph = node_parts::announce(node).proximity_graph(),
                        .ack_range_cache = node_parts::liveness(node).ack_range_cache(),
                        .capability_changed = node_parts::sensing(node).consumer_watch(),
                        .sensing_peer_failed = [s = failure_sensing_ctx(node)](std::uint64_t peer) {
                          sensing::sensing_peer_failed(s, peer, std::chrono::steady_clock::now());
                        },
                        .corrective_claims = node_parts::announce(node).corrective_claims(),
                        .withdrawal = withdrawal_inputs(node),
                        .spawner = spawner(node),
                        .peer_failed = [slot = node_parts::hooks(node).migration_slot()](std::uint64_t peer) {
                          if (auto handler = slot.load()) handler->on_peer_failed(peer);
                        }};
}

void install_callbacks(MeshNode& node) {
  auto& detector = *node_parts::liveness(node).failure_detector();
  detector.set_failure_callback(
      [h = failure_handles(node)](const transport::PeerFailureEvent& e) { handle_peer_failure(h, e); });
  // A recovery restores nothing the failure removed: the peer's announcements and
  // subscriptions bring it back.
  detector.set_recovery_callback([reroute = node_parts::transport(node).reroute_policy(), pingwaves = pingwave_inputs(node),
                                  spawn = spawner(node), sensing = node.config().sensing_enabled,
                                  changed = node_parts::sensing(node).consumer_watch(),
                                  migration = node_parts::hooks(node).migration_slot()](const transport::PeerFailureEvent& e) {
    reroute->apply_recovery(e.node_id, e.incarnation, e.sequence);
    if (auto handler = migration.load()) handler->on_peer_recovered(e.node_id);
    spawn_event_pingwave(pingwaves, spawn, 0);
    if (sensing && changed) changed->send_modify([](std::uint64_t& v) { ++v; });
  });
}

void emit_event_pingwave(MeshNode& node, std::uint8_t extra_rounds) {
  spawn_event_pingwave(pingwave_inputs(node), spawner(node), extra_rounds);
  if (node.config().sensing_enabled) node_parts::sensing(node).bump_consumer_watch();
}

HeartbeatInputs heartbeat_inputs(MeshNode& node) {
  return HeartbeatInputs{.settings = HeartbeatSettings::from(node.config()),
                         .tables = node_parts::peers(node),
                         .socket = node_parts::transport(node).socket(),
                         .graph = node_parts::announce(node).proximity_graph(),
                         .routing_table = node_parts::transport(node).routing_table(),
                         .detector = node_parts::liveness(node).failure_detector(),
                         .ack_range_cache = node_parts::liveness(node).ack_range_cache(),
                         .subnet_challenges = node_parts::subnets(node).subnet_challenges(),
                         .subnet_contexts = node_parts::subnets(node).subnet_contexts(),
                         .withdrawal_gate = node_parts::announce(node).withdrawal_gate(),
                         .session_routing = node_parts::liveness(node).session_routing(),
                         .org_routing = node_parts::org(node).routing(),
                         .sensing_upkeep = [s = sensing::sensing_ctx(node)] {
                           sensing::sensing_upkeep(s, std::chrono::steady_clock::now());
                         },
                         .announced =
                             [fold = node_parts::announce(node).capability_fold()](std::uint64_t id) {
                               return fold && fold->read([&](const auto& s) { return s.by_publisher.contains(id); });
                             },
                         .cycles = node_parts::liveness(node).heartbeat_cycles()};
}

RetransmitInputs retransmit_inputs(MeshNode& node) {
  return RetransmitInputs{node_parts::peers(node), node_parts::transport(node).socket(), node_parts::channels(node).stream_counters(),
                          node_parts::liveness(node).ack_range_cache(), node_parts::announce(node).capability_fold(),
                          node.config().stream_ack_ranges};
}

}  // namespace vyx::mesh::node::liveness
