/*
 * Connects the liveness code to the rest of the node. The LivenessState constructor creates the
 * failure detector and gives the reroute policy a check on its verdicts; install_callbacks later
 * attaches the failure and recovery callbacks. The other functions gather pointers and settings
 * from the node's component states into the input structs that the heartbeat, failure, pingwave,
 * withdrawal and retransmit code work on. Lambdas stored in those structs capture what they need
 * by value, not the LivenessUses reference, and since the detector holds its callbacks, they refer
 * back to it weakly or with the pointer cleared.
 */
#include "mesh/node/internal/liveness/liveness.h"

#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/discovery/subnets.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/sensing/node_sensing.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/node/internal/transport/transport_state.h"

namespace vyx::mesh::node::liveness {

// Session routing shares the peer tables' own mutex, so evictions and other users of that mutex
// exclude each other. `republish` starts empty; while it is, an eviction invalidates org routing
// wholesale. The detector has to be created before the unreachable-peer watch and the verdict
// check, which both take it.
LivenessState::LivenessState(const MeshNodeConfig& config, const intake::PeerTables& tables,
                             const std::shared_ptr<transport::ReroutePolicy>& reroute, const rt::TaskGroup& node_tasks,
                             std::shared_ptr<const transport::MonoClock> clock)
    : session_routing_{.mutex = tables.session_routing_mutex(), .republish = {}}, tasks_(node_tasks.child()) {
  transport::FailureConfig fc;
  fc.heartbeat_timeout = config.session_timeout;
  fc.failure_threshold = 3;
  fc.suspect_threshold = 2;
  // The heartbeat loop checks once a tick: a tick far later than that finds the node was stopped
  // itself, and its peers are not failed for the silence it caused.
  fc.check_period = loop_period(config.heartbeat_interval);
  own_presence_ = std::make_shared<OwnPresence>(config.heartbeat_interval == kForever ? Duration::zero()
                                                                                      : loop_period(config.heartbeat_interval));
  failure_detector_ = transport::FailureDetector::with_config(fc, std::move(clock));
  unreachable_peers_ = std::make_shared<UnreachablePeers>(tables, failure_detector_, Spawner{tasks_.ref()});

  // A verdict formed for an earlier failure or recovery applies only while the detector has
  // recorded nothing newer for the node.
  // The check holds the detector weakly: the detector's callbacks hold the policy.
  reroute->set_verdict_check([weak = std::weak_ptr(failure_detector_)](std::uint64_t node_id, std::uint64_t sequence) {
    // A detector that is gone, or a node it has no sequence for, makes the verdict void. So does a
    // newer event: a failure recorded as 7 stops applying once a recovery is recorded as 8.
    auto detector = weak.lock();
    if (!detector) return false;
    const auto current = detector->event_sequence(node_id);
    return current && *current == sequence;
  });
}

Spawner spawner(const LivenessUses& u) {
  return Spawner{u.liveness.task_ref()};
}

// The throttle belongs to the liveness state, so pingwaves sent on a recovery and those from
// emit_event_pingwave draw on the same one instead of each having its own.
PingwaveInputs pingwave_inputs(const LivenessUses& u) {
  return PingwaveInputs{u.liveness.event_pingwave_throttle(), u.config.event_pingwave_min_interval,
                        u.announce.proximity_graph(), u.transport.socket(), u.peers.peers()};
}

WithdrawalFloodInputs withdrawal_inputs(const LivenessUses& u) {
  // These values are positional and must follow the order of the struct's fields. The sequence
  // source and the dedup state are the node's shared ones, so floods from the failure path and
  // from repairs are numbered and deduplicated together.
  return WithdrawalFloodInputs{u.announce.withdrawal_seq(), u.liveness.withdrawal_flood_dedup(),
                               u.transport.socket(), u.peers.peers()};
}

WithdrawalRepairInputs withdrawal_repair_inputs(const LivenessUses& u) {
  return WithdrawalRepairInputs{.flood = withdrawal_inputs(u),
                                .local_node_id = u.node_id,
                                .graph = u.announce.proximity_graph(),
                                .routing_table = u.transport.routing_table(),
                                .peer_addrs = u.peers.peer_addr_index(),
                                .addr_to_node = u.peers.addr_to_node(),
                                .detector = u.liveness.failure_detector(),
                                .floods_in_flight = u.liveness.withdrawal_flood_counter()};
}

namespace {

// What the failure callback's sensing steps use: without the detector, which holds the
// callback (and needs no asking about the peer it has just declared failed).
sensing::SensingCtx failure_sensing_ctx(const LivenessUses& u) {
  auto ctx = sensing::sensing_ctx(u.sensing_uses);
  // Only this copy loses the pointer. Kept, it would close an ownership cycle, detector to
  // callback to handles to context and back to the detector, and none of them would be freed.
  // heartbeat_inputs builds its own context and keeps the detector there, as the detector does not
  // hold that one.
  ctx.failure_detector.reset();
  return ctx;
}

}  // namespace

// Each call builds a new bundle, but the bundles share the state behind their pointers.
// install_callbacks relies on this: it makes one for failures and one for recoveries, and what the
// first puts into `holds` is what the second finds there.
FailureHandles failure_handles(const LivenessUses& u) {
  return FailureHandles{.local_node_id = u.node_id,
                        .sensing_enabled = u.config.sensing_enabled,
                        .route_withdrawal_enabled = u.config.flood_route_withdrawals,
                        .peers = u.peers,
                        .reroute = u.transport.reroute_policy(),
                        .roster = u.channels.roster(),
                        .subnet_challenges = u.subnets.subnet_challenges(),
                        .subnet_contexts = u.subnets.subnet_contexts(),
                        .session_routing = u.liveness.session_routing(),
                        .org_routing = u.org.routing(),
                        .capability_fold = u.announce.capability_fold(),
                        .retained_chains = u.channels.retained_chains(),
                        .reply_subscriptions = u.rpc.reply_subscriptions(),
                        .generations = u.liveness.peer_failure_generations(),
                        .graph = u.announce.proximity_graph(),
                        .ack_range_cache = u.liveness.ack_range_cache(),
                        .capability_changed = u.sensing.consumer_watch(),
                        .sensing_peer_failed = [s = failure_sensing_ctx(u)](std::uint64_t peer) {
                          // The time is read at each failure; captured with the context, it would
                          // stay at the moment the handles were built.
                          sensing::sensing_peer_failed(s, peer, std::chrono::steady_clock::now());
                        },
                        .corrective_claims = u.announce.corrective_claims(),
                        .withdrawal = withdrawal_inputs(u),
                        .spawner = spawner(u),
                        .rpc_pending = u.rpc.pending(),
                        .served_calls = u.rpc.served_calls(),
                        .end_membership_waits =
                            [waiters = u.channels.membership_ack_waiters()](std::uint64_t peer) {
                              // Dropping a waiter's sender ends its wait as "closed".
                              waiters->for_each_shard_mut([&](channels::MembershipAckWaiters::Map& m) {
                                // The peer id is matched in the stored value, not looked up as the
                                // key, so all shards are walked. Waits for other peers stay.
                                boost::unordered::erase_if(m, [&](const auto& kv) { return kv.second.first == peer; });
                              });
                            },
                        .peer_failed = [slot = u.hooks.migration_slot()](std::uint64_t peer) {
                          // The slot is loaded at each failure, not once when the handles are
                          // built, and an empty one means there is nobody to tell.
                          if (auto handler = slot.load()) handler->on_peer_failed(peer);
                        },
                        .holds = u.liveness.failed_peer_holds(),
                        .tell_withdrawn_calls =
                            [teller = u.rpc.withdrawn_teller()](std::uint64_t peer) {
                              // Both the pointer and the function behind it matter: the function
                              // is tested at each call, because it may still be empty when the
                              // handles are built.
                              if (*teller) (*teller)(peer);
                            },
                        .recovered_since = [weak = std::weak_ptr(u.liveness.failure_detector())](
                                               std::uint64_t node_id, std::uint64_t sequence) {
                          auto detector = weak.lock();
                          if (!detector) return false;
                          // True only when the node is out of the failed state and its latest
                          // event is not the failure being handled. If that failure was 12, a
                          // recovery as 13 gives true, while a second failure as 14 gives false
                          // again. A node the detector no longer knows gives false.
                          const auto state = detector->node_state(node_id);
                          return state && state->state != transport::NodeHealth::kFailed &&
                                 state->event_sequence != sequence;
                        }};
}

// The handles copy their pointers at this moment, so the component states in `u` must already hold
// the objects the callbacks are to use; a pointer replaced in a state afterwards is not seen here.
void install_callbacks(const LivenessUses& u) {
  auto& detector = *u.liveness.failure_detector();
  detector.set_failure_callback(
      [h = failure_handles(u)](const transport::PeerFailureEvent& e) { handle_peer_failure(h, e); });
  // A peer heard again on the session it was declared failed on gets back what it had set up
  // here (it may never have noticed its silence); otherwise its announcements and
  // subscriptions bring that back.
  detector.set_recovery_callback([h = failure_handles(u), peers = u.peers, reroute = u.transport.reroute_policy(),
                                  pingwaves = pingwave_inputs(u), spawn = spawner(u), sensing = u.config.sensing_enabled,
                                  changed = u.sensing.consumer_watch(),
                                  migration = u.hooks.migration_slot()](const transport::PeerFailureEvent& e) {
    // The sequence goes along because it is the number the verdict check compares with the
    // detector's latest event for the node.
    reroute->apply_recovery(e.node_id, e.incarnation, e.sequence);
    // Marked first: the CANCELs of the calls withdrawn at the verdict leave on its streams.
    streams::mark_peer_recovered(peers, e.node_id, e.incarnation);
    (void)restore_recovered_peer(h, e);
    // Told after the restore, so the handler finds the memberships and entity binding already back
    // where they could be given back.
    if (auto handler = migration.load()) handler->on_peer_recovered(e.node_id);
    spawn_event_pingwave(pingwaves, spawn, 0);
    if (sensing && changed) changed->send_modify([](std::uint64_t& v) { ++v; });
  });
  (void)u.liveness.unreachable_peers()->watch(u.transport.socket());
}

// The recovery callback performs the same two steps from captured copies, since it outlives this
// call and must not keep the reference `u`.
void emit_event_pingwave(const LivenessUses& u, std::uint8_t extra_rounds) {
  spawn_event_pingwave(pingwave_inputs(u), spawner(u), extra_rounds);
  if (u.config.sensing_enabled) u.sensing.bump_consumer_watch();
}

// `sensing_upkeep` is filled in even with sensing off; the tick decides by
// `settings.sensing_enabled` whether to run it. The holds and pending calls are the same objects
// the failure handles use, so an eviction drops what the failure callback put aside.
HeartbeatInputs heartbeat_inputs(const LivenessUses& u) {
  return HeartbeatInputs{.settings = HeartbeatSettings::from(u.config),
                         .tables = u.peers,
                         .socket = u.transport.socket(),
                         .graph = u.announce.proximity_graph(),
                         .routing_table = u.transport.routing_table(),
                         .detector = u.liveness.failure_detector(),
                         .ack_range_cache = u.liveness.ack_range_cache(),
                         .subnet_challenges = u.subnets.subnet_challenges(),
                         .subnet_contexts = u.subnets.subnet_contexts(),
                         .withdrawal_gate = u.announce.withdrawal_gate(),
                         .session_routing = u.liveness.session_routing(),
                         .org_routing = u.org.routing(),
                         .sensing_upkeep = [s = sensing::sensing_ctx(u.sensing_uses)] {
                           sensing::sensing_upkeep(s, std::chrono::steady_clock::now());
                         },
                         .announced =
                             [fold = u.announce.capability_fold()](std::uint64_t id) {
                               // Without a fold the answer is false for each node, so routes
                               // learned from announcements are not refreshed and age out like the
                               // others.
                               return fold && fold->read([&](const auto& s) { return s.by_publisher.contains(id); });
                             },
                         .cycles = u.liveness.heartbeat_cycles(),
                         .presence = u.liveness.own_presence(),
                         .holds = u.liveness.failed_peer_holds(),
                         .rpc_pending = u.rpc.pending()};
}

// The acknowledgement-range cache is shared with the heartbeat tick and with eviction, which both
// erase from it, so an answer can disappear between two uses. The values are positional and must
// keep the order of the struct's fields.
RetransmitInputs retransmit_inputs(const LivenessUses& u) {
  return RetransmitInputs{u.peers, u.transport.socket(), u.channels.stream_counters(),
                          u.liveness.ack_range_cache(), u.announce.capability_fold(),
                          u.config.stream_ack_ranges};
}

}  // namespace vyx::mesh::node::liveness
