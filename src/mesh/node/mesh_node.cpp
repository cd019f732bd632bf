#include "mesh/node/internal/node_state.h"

#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/connect/upgrade.h"
#include "mesh/node/internal/org/slot_source.h"
#include "mesh/node/internal/rpc/mesh_rpc_node.h"
#include "mesh/node/internal/sensing/node_sensing.h"
#include "mesh/node/internal/streams/grant_drainer.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/subnet/auth_error.h"

namespace vyx::mesh::node {

namespace {

constexpr const char* kEmitNeedsAuthority =
    "emit_owner_cert requires node_authority_dir: emission is sourced only from an adopted authority";

}  // namespace

struct MeshNode::CreateArgs {
  identity::EntityKeypair identity;
  MeshNodeConfig config;
};

rt::awaitable<MeshNode::CreateResult> MeshNode::create(identity::EntityKeypair identity, MeshNodeConfig config) {
  return create_from(std::make_unique<CreateArgs>(CreateArgs{std::move(identity), std::move(config)}));
}

// One heap record as the only parameter: with the values as separate parameters, g++ 12 pairs
// the frame's aligned allocation with the wrong deallocation (-Wmismatched-new-delete).
// Nothing in construction waits (the sockets bind at once), so the coroutine only hands the
// built node over.
rt::awaitable<MeshNode::CreateResult> MeshNode::create_from(std::unique_ptr<CreateArgs> args) {
  co_return build(std::move(args->identity), std::move(args->config));
}

MeshNode::CreateResult MeshNode::build(identity::EntityKeypair identity, MeshNodeConfig config) {
  auto exports = subnet::NamedSubnetExports::try_new(config.subnet_exports);
  if (!exports) return std::unexpected(NodeError::refused(subnet::message(exports.error())));

  const identity::EntityId entity_id = identity.entity_id();
  auto authority = org_state::open_node_authority(config, entity_id);
  if (!authority) return std::unexpected(NodeError::refused("node authority startup refusal: " + authority.error()));
  if (!config.node_authority_dir && config.emit_owner_cert) {
    return std::unexpected(NodeError::refused(kEmitNeedsAuthority));
  }

  auto runtime = rt::Runtime::current();
  if (!runtime) return std::unexpected(NodeError::refused("the mesh node must be created on a runtime"));

  NodeKeys keys;
  keys.node_id = identity.node_id();
  keys.identity = std::make_shared<const identity::EntityKeypair>(std::move(identity));
  keys.static_keypair = transport::StaticKeypair::generate();
  transport::prepare_session_path();

  intake::PeerTables peers;
  auto transport = bind_transport(*runtime, config, keys.node_id, peers.peer_addr_index(), peers.snapshot_fn());
  if (!transport) return std::unexpected(std::move(transport.error()));

  auto admission = org_state::build_admission(config);
  if (!admission) return std::unexpected(NodeError::refused(admission.error()));

  std::shared_ptr<MeshNode> node(new MeshNode(Parts{*runtime, std::move(config), std::move(keys), std::move(peers),
                                                    std::move(*transport), std::move(*exports),
                                                    std::move(*admission)}));

  // The opened authority is installed last, then owner-certificate emission is switched on
  // when asked for. A refusal drops the assembled node.
  if (*authority) {
    auto installed = node->install_node_authority_inner(std::move(*authority));
    if (!installed) {
      return std::unexpected(NodeError::refused("node authority install: " + org::message(installed.error())));
    }
    if (node->state_->config.emit_owner_cert) {
      if (auto on = node->state_->org.enable_owner_cert_emission(); !on) {
        return std::unexpected(NodeError::refused("owner-cert emission: " + org::message(on.error())));
      }
    }
  }
  return node;
}

MeshNode::State::State(Parts p)
    : runtime_hold(p.runtime),
      lifecycle(p.runtime),
      config(std::move(p.config)),
      keys(std::move(p.keys)),
      peers(std::move(p.peers)),
      transport(std::move(p.transport)),
      inbound(std::make_shared<intake::InboundQueues>(config.num_shards, config.inbound_queue_capacity)),
      announce(p.runtime, keys.node_id, lifecycle.group()),
      sensing(config, keys.node_id, keys.identity->entity_id().bytes(), lifecycle.group()),
      islands(lifecycle.group()),
      liveness(config, peers, transport.reroute_policy(), lifecycle.group()),
      channels(lifecycle.group()),
      connect(config.reflex_override, lifecycle.group()),
      subnets(config, std::move(p.exports)),
      discovery(peers.session_routing_mutex(), lifecycle.group()),
      rpc(announce.local_services_changed(), lifecycle.group()),
      org(std::move(p.admission.replay), std::move(p.admission.limiter), lifecycle.group()),
      intake(intake::PeerInstaller(peers, transport.routing_table(), announce.withdrawal_gate(),
                                    {static_cast<std::size_t>(config.session_packet_pool),
                                     config.default_reliable_streams, config.session_timeout, keys.node_id,
                                     liveness.retransmit_watch(), static_cast<std::size_t>(config.path_mtu)}),
              announce.proximity_graph(), lifecycle.group()),
      sensing_uses{.config = config,
                   .node_id = keys.node_id,
                   .keypair = keys.identity,
                   .sensing = sensing,
                   .transport = transport,
                   .peers = peers,
                   .liveness = liveness,
                   .announce = announce,
                   .intake = intake,
                   .org = org,
                   .org_weak = {}},
      liveness_uses{.config = config,
                    .node_id = keys.node_id,
                    .liveness = liveness,
                    .transport = transport,
                    .peers = peers,
                    .announce = announce,
                    .channels = channels,
                    .subnets = subnets,
                    .org = org,
                    .rpc = rpc,
                    .sensing = sensing,
                    .sensing_uses = sensing_uses,
                    .hooks = hooks},
      streams_uses{.config = config,
                   .channels = channels,
                   .peers = peers,
                   .transport = transport,
                   .liveness = liveness,
                   .announce = announce},
      intake_uses{.config = config,
                  .node_id = keys.node_id,
                  .transport = transport,
                  .peers = peers,
                  .inbound = inbound,
                  .intake = intake,
                  .channels = channels,
                  .announce = announce,
                  .liveness = liveness,
                  .liveness_uses = liveness_uses,
                  .rpc = rpc,
                  .hooks = hooks,
                  .subnets = subnets,
                  .discovery = discovery,
                  .org = org,
                  .sensing_uses = sensing_uses,
                  .announce_weak = {},
                  .announce_inbound = {},
                  .scoped_ingest = {}},
      connect_uses{.config = config,
                   .node_id = keys.node_id,
                   .static_keypair = keys.static_keypair,
                   .transport = transport,
                   .peers = peers,
                   .connect = connect,
                   .intake = intake,
                   .liveness = liveness,
                   .liveness_uses = liveness_uses,
                   .lifecycle = lifecycle,
                   .announce = announce,
                   .push_announcement = {}},
      transfer_uses{.config = config,
                    .node_id = keys.node_id,
                    .transport = transport,
                    .peers = peers,
                    .liveness = liveness,
                    .hooks = hooks,
                    .lifecycle = lifecycle,
                    .stream_counters = channels.stream_counters()},
      islands_uses{.node_id = keys.node_id,
                   .identity = keys.identity,
                   .transport = transport,
                   .peers = peers,
                   .announce = announce,
                   .islands = islands},
      announce_uses{.config = config,
                    .node_id = keys.node_id,
                    .identity = keys.identity,
                    .static_key = keys.static_keypair.public_key,
                    .transport = transport,
                    .peers = peers,
                    .announce = announce,
                    .org = org,
                    .rpc = rpc,
                    .connect = connect,
                    .intake = intake,
                    .subnets = subnets,
                    .liveness = liveness,
                    .liveness_uses = liveness_uses,
                    .sensing = sensing,
                    .lifecycle = lifecycle,
                    .held = {}},
      rpc_uses{.node_id = keys.node_id,
               .identity = keys.identity,
               .peers = peers,
               .liveness = liveness,
               .channels = channels,
               .announce = announce,
               .subnets = subnets,
               .org = org,
               .lifecycle = lifecycle,
               .rpc = rpc,
               .delivery_tables = {},
               .publish_recipients = {},
               .subscribe = {},
               .index_local_services = {},
               .announce_from_baseline = {},
               .claim_corrective_announce = {},
               .reannounce_for_authorization = {},
               .release_corrective_announce = {},
               .announce_first = {}} {}

MeshNode::MeshNode(Parts p) : state_(std::make_unique<State>(std::move(p))) {
  // The org part shares the node's lifetime: sensing's handles hold it weakly through the node.
  state_->sensing_uses.org_weak = [this]() -> std::weak_ptr<const org_state::OrgState> {
    auto self = weak_from_this().lock();
    if (!self) return {};
    return std::shared_ptr<const org_state::OrgState>(std::move(self), &state_->org);
  };
  // What the intake part reaches through the node: announce's fold router (weakly), the inbound
  // announcement path and the node's scoped ingest (holding the node weakly).
  state_->intake_uses.announce_weak = [this]() -> std::weak_ptr<const announce::AnnounceState> {
    auto self = weak_from_this().lock();
    if (!self) return {};
    return std::shared_ptr<const announce::AnnounceState>(std::move(self), &state_->announce);
  };
  state_->intake_uses.announce_inbound = [this] { return announce::inbound_ctx(state_->announce_uses); };
  state_->intake_uses.scoped_ingest = [this]() -> intake::ScopedIngest {
    return [weak = weak_from_this()](const org::ScopedCapabilityAnnouncement& ann, std::uint64_t sender) {
      auto n = weak.lock();
      return n && n->ingest_scoped_announcement(ann, sender);
    };
  };
  // The announce part's operations that wait hold its record, and so the node.
  state_->announce_uses.held = [this]() -> std::shared_ptr<const announce::AnnounceUses> {
    auto self = weak_from_this().lock();
    if (!self) return {};
    return std::shared_ptr<const announce::AnnounceUses>(std::move(self), &state_->announce_uses);
  };
  // A new session hears the node's announcement from announce, which holds the node.
  state_->connect_uses.push_announcement = [this](std::uint64_t peer, bool fresh) -> rt::awaitable<void> {
    if (fresh) return announce::push_fresh_announcement(state_->announce_uses.held(), peer);
    return announce::push_local_announcement(state_->announce_uses.held(), peer);
  };
  // The rpc part's sends go through the node's channel paths; its services and reply
  // subscribes reach announce through the node. The record is only used while the node lives.
  auto& rpc = state_->rpc_uses;
  rpc.delivery_tables = [this] { return delivery_tables(); };
  rpc.publish_recipients = [this](const channel::ChannelId& channel) { return publish_checked_recipients(channel); };
  rpc.subscribe = [this](std::uint64_t publisher, channel::ChannelName channel) {
    return subscribe_channel_reporting_reason(publisher, std::move(channel));
  };
  rpc.index_local_services = [this] { announce::index_self_with_local_services(state_->announce_uses); };
  rpc.announce_from_baseline = [this](Duration ttl) { return announce_from_baseline(ttl); };
  rpc.claim_corrective_announce = [this](std::uint64_t peer) {
    return announce::claim_corrective_announce(state_->announce_uses, peer);
  };
  rpc.reannounce_for_authorization = [this](std::uint64_t peer) {
    return announce::reannounce_for_authorization(state_->announce_uses.held(), peer);
  };
  rpc.release_corrective_announce = [this](std::uint64_t peer) { state_->announce.release_corrective(peer); };
  rpc.announce_first = [this](std::uint64_t peer) {
    return announce::push_first_announcement(state_->announce_uses.held(), peer);
  };
  // The org routing registry reads the node through its slot source.
  state_->org.build_routing(state_->discovery.session_routing());
  // Peer transitions republish the session routing and tell the registry.
  state_->peers.install_publication(
      discovery::session_publication(state_->discovery.session_routing(), state_->peers, state_->org.routing()));
  state_->liveness.set_session_republish(state_->peers.session_publication()->republish_locked);
  // A peer declared failed may only have been silent (a process paused past the detector's
  // bound): heard again, it is told of the calls withdrawn at the verdict, whose handlers it may
  // still run, answering on the reply streams that later calls' answers take too.
  *state_->rpc.withdrawn_teller() = [this](std::uint64_t peer) {
    auto self = weak_from_this().lock();
    if (!self) return;
    auto withdrawn = state_->rpc.pending()->take_withdrawn(peer);
    if (withdrawn.empty()) return;
    auto port = rpc_node_of(shared_rpc_uses());
    const std::uint64_t origin = identity_origin_hash();
    for (const auto& call : withdrawn) {
      state_->rpc.tasks().spawn(rpc::publish_cancel(port, peer, call.request_route, origin, call.call_id));
    }
  };
  // A call given up while the first pieces of its answer wait on its reply stream: what they
  // hold back there goes on now, not with the server's next packet on the stream.
  state_->rpc.pending()->set_on_given_up([peers = state_->peers](std::uint64_t node, std::uint64_t stream) {
    streams::look_at_held_frames(peers, node, stream);
  });
  liveness::install_callbacks(state_->liveness_uses);
}

MeshNode::~MeshNode() {
  // In a child that fork() made after the node, its threads are the parent's, and a lock or
  // wake-up that one of them held at the fork stays held here: stopping the node's tasks would
  // wait for good (a forked child's exit hung in it). Nothing of the node is torn down there;
  // the child's exit takes its memory.
  if (state_->forks != rt::fork_generation()) {
    (void)state_.release();
    return;
  }
  state_->lifecycle.request_stop();
  state_->transport.stop_router();
  state_->org.note_routing_stopped();
  // The routing supervisor is cancelled rather than awaited; the floor-raise subscription is
  // released under its lock, which waits for a callback run in progress on another thread.
  if (auto supervisor = state_->lifecycle.take_org_routing_task()) supervisor->cancel();
  state_->org.release_raise_subscription();
}

// Out of line, so that the node's users need none of the parts' headers.
const MeshNodeConfig& MeshNode::config() const noexcept { return state_->config; }
const NodeKeys& MeshNode::keys() const noexcept { return state_->keys; }
std::uint64_t MeshNode::node_id() const noexcept { return state_->keys.node_id; }
const rt::Handle& MeshNode::runtime() const noexcept { return state_->lifecycle.runtime(); }

const rpc_tables::RpcUses& MeshNode::rpc_uses() const noexcept { return state_->rpc_uses; }
std::shared_ptr<const rpc_tables::RpcUses> MeshNode::shared_rpc_uses() const {
  return {shared_from_this(), &state_->rpc_uses};
}

bool MeshNode::begin_accept() { return state_->lifecycle.begin_accept(); }
void MeshNode::end_accept() { state_->lifecycle.end_accept(); }

StartOutcome MeshNode::start() {
  const StartOutcome gate = state_->lifecycle.begin_start();
  if (gate != StartOutcome::kStarted) return gate;
  rt::TaskGroup& group = state_->lifecycle.group();
  const rt::StopSignal stop = group.signal();
  std::vector<lifecycle::NamedTask> tasks;
  auto spawn = [&](std::string name, rt::awaitable<void> body) {
    tasks.push_back({std::move(name), group.spawn(std::move(body))});
  };

  auto dispatch = dispatch_context();
  const auto grants = streams::grant_drainer_inputs(state_->streams_uses);
  dispatch.after_batch = [grants] { return streams::flush_stream_grants(grants); };
  dispatch.after_batch_due = [grants] { return streams::stream_grants_pending(grants); };
  dispatch.after_batch_pressing = [grants] { return streams::stream_grants_pressing(grants); };
  dispatch.after_batch_now = [grants, tasks = state_->channels.tasks().ref()](const rt::Handle&, bool hold) {
    streams::flush_stream_grants_now(grants, tasks, hold);
  };
  dispatch.after_batch_held = [grants] { return streams::stream_grants_held(grants); };
  dispatch.after_batch_held_due = [grants] { return streams::stream_grants_held_due(grants); };
  // What waited in the socket has been read: a node resumed from a stop may judge its peers again.
  dispatch.socket_emptied = [presence = state_->liveness.own_presence()] {
    presence->read_all(std::chrono::steady_clock::now());
  };
  spawn("receive", intake::spawn_receive_loop(std::move(dispatch), state_->intake_counters, stop));
  // Inputs are named values: g++ 12 mis-destroys braced temporaries passed into a coroutine.
  auto heartbeat = liveness::heartbeat_inputs(state_->liveness_uses);
  // Each dial holds the connect part's record, and so the node, until it ends.
  heartbeat.redial = [weak = weak_from_this(), tasks = group.ref()](std::uint64_t peer, const transport::SocketAddress& address,
                                                                    const Key32& key) {
    auto self = weak.lock();
    if (!self || tasks.stop_requested()) return;
    const connect::ConnectUses* record = &self->state_->connect_uses;
    std::shared_ptr<const connect::ConnectUses> uses(std::move(self), record);
    tasks.spawn([](std::shared_ptr<const connect::ConnectUses> u, transport::SocketAddress at, Key32 k,
                   std::uint64_t id) -> rt::awaitable<void> {
      (void)co_await connect::connect_direct(*u, at, k, id);
    }(std::move(uses), address, key, peer));
  };
  spawn("heartbeat", liveness::heartbeat_loop(std::move(heartbeat), stop));
  auto grant_drainer = streams::grant_drainer_inputs(state_->streams_uses);
  spawn("stream_grant_drainer", streams::stream_grant_drainer_loop(std::move(grant_drainer), stop));
  auto retransmit = liveness::retransmit_inputs(state_->liveness_uses);
  spawn("retransmit", liveness::retransmit_loop(std::move(retransmit), state_->liveness.retransmit_watch(), stop));
  if (auto router = state_->transport.start_router()) {
    tasks.push_back({"router", std::move(*router)});
    // A shutdown that came meanwhile cleared the flag before the router set it again.
    if (state_->lifecycle.stop_requested()) state_->transport.stop_router();
  }
  tasks.push_back({"capability_gc", state_->announce.spawn_capability_gc(state_->config.capability_gc_interval)});
  tasks.push_back({"exact_expiry", state_->org.spawn_exact_expiry()});
  start_org_routing_supervisor();
  const Duration ttl = announcement_ttl(state_->config);
  // The announce part's loops run in its own group; the node keeps their handles in its order.
  auto announcers = state_->announce.spawn_announcers(state_->config.capability_reannounce_interval,
                                                      state_->config.capability_announce_debounce, ttl,
                                                      state_->announce_uses);
  tasks.push_back({"capability_reannounce", std::move(announcers.reannounce)});
  tasks.push_back({"announce_on_change", std::move(announcers.on_change)});
  tasks.push_back({"fold_generation_gc", std::move(announcers.generation_gc)});
  if (state_->sensing.has_origin_emitter()) {
    auto sensing_ctx = sensing::sensing_ctx(state_->sensing_uses);
    spawn("sensing_emitter", sensing::sensing_emitter_loop(std::move(sensing_ctx), stop));
  }
  tasks.push_back({"token_sweep", state_->channels.spawn_token_sweep(state_->config.token_sweep_interval,
                                                                     state_->peers.peer_entity_ids())});
  state_->lifecycle.append(std::move(tasks));
  return StartOutcome::kStarted;
}

// The eighth loop, spawned at most once and not after shutdown; its handle is kept apart, for
// shutdown to wait for it first and for drop to cancel it. It drives the org routing
// registry, which exists once the node has its routing slot source.
void MeshNode::start_org_routing_supervisor() {
  if (!state_->org.claim_routing_supervisor()) return;
  if (state_->lifecycle.stop_requested()) return;
  state_->lifecycle.set_org_routing_task(state_->org.spawn_routing_supervisor());
}

StartOutcome MeshNode::start_arc() {
  state_->lifecycle.self()->offer(weak_from_this());
  const StartOutcome started = start();
  // On every call, also when start did nothing (a start refused while an accept ran included);
  // each loop ends at shutdown. After shutdown a loop would end at once: none is spawned.
  if (!state_->lifecycle.stop_requested()) {
    // The loop holds the connect part's record weakly, through the node.
    std::weak_ptr<const connect::ConnectUses> uses;
    if (auto self = weak_from_this().lock()) {
      uses = std::shared_ptr<const connect::ConnectUses>(std::move(self), &state_->connect_uses);
    }
    state_->lifecycle.group().spawn(connect::direct_upgrade_loop(std::move(uses), state_->lifecycle.signal()));
  }
  return started;
}

bool MeshNode::try_direct_upgrades() {
  // Each attempt spawned holds the record, and so the node, until it ends.
  return connect::try_direct_upgrades(std::shared_ptr<const connect::ConnectUses>(shared_from_this(), &state_->connect_uses));
}

bool MeshNode::enqueue_inbound(std::uint64_t stream_id, core::StoredEvent event) {
  return state_->inbound->push(stream_id, std::move(event));
}

CapabilityPart MeshNode::claim_capability_part(CapabilityOwner owner) {
  return state_->announce.claim_baseline_part(owner);
}

rt::awaitable<announce::AnnounceResult> MeshNode::announce_capabilities(capability::CapabilitySet caps,
                                                                        CapabilityOwner owner) {
  return announce_capabilities(std::move(caps), claim_capability_part(owner));
}

rt::awaitable<announce::AnnounceResult> MeshNode::announce_capabilities(capability::CapabilitySet caps,
                                                                        CapabilityPart part) {
  announce::AnnounceRequest request;
  request.caps = std::move(caps);
  request.part = part;
  request.change = true;
  return announce::announce_loop(state_->announce_uses.held(), std::move(request));
}

void MeshNode::forget_capabilities(CapabilityOwner owner) {
  auto& st = state_->announce;
  st.set_baseline(st.claim_baseline_part(owner), {});
}

rt::awaitable<announce::AnnounceResult> MeshNode::reannounce(Duration ttl) {
  // Reclassifying the NAT when the reflexive address moved is the connect path's.
  return announce_from_baseline(ttl);
}

rt::awaitable<announce::AnnounceResult> MeshNode::announce_from_baseline(Duration ttl) {
  announce::AnnounceRequest request;
  request.ttl = ttl;
  return announce::announce_loop(state_->announce_uses.held(), std::move(request));
}

void MeshNode::emit_event_pingwave(std::uint8_t extra_rounds) { liveness::emit_event_pingwave(state_->liveness_uses, extra_rounds); }

MeshNodeStats MeshNode::stats() const {
  MeshNodeStats s;
  s.inbound = state_->inbound->stats();
  s.datagrams_received = state_->intake_counters->datagrams_received.load(std::memory_order_relaxed);
  s.packets_too_old = state_->packets_too_old->load(std::memory_order_relaxed);
  s.stream_control = state_->channels.stream_counters()->snapshot();
  const auto& pieces = *state_->transport.piece_budget();
  s.pieces = {pieces.completed.load(std::memory_order_relaxed), pieces.timed_out.load(std::memory_order_relaxed),
              pieces.refused.load(std::memory_order_relaxed), pieces.held.load(std::memory_order_relaxed)};
  return s;
}

}  // namespace vyx::mesh::node
