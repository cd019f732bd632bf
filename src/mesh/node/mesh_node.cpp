#include "mesh/node/mesh_node.h"

#include "mesh/node/connect/upgrade.h"
#include "mesh/node/org/slot_source.h"
#include "mesh/node/streams/grant_drainer.h"
#include "mesh/subnet/auth_error.h"

namespace vyx::mesh::node {

struct MeshNode::Parts {
  rt::Handle runtime;
  MeshNodeConfig config;
  NodeKeys keys;
  intake::PeerTables peers;
  TransportState transport;
  subnet::NamedSubnetExports exports;
  org_state::AdmissionState admission;
};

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
  if (!exports) return std::unexpected(bus::AdapterError::fatal(subnet::message(exports.error())));

  const identity::EntityId entity_id = identity.entity_id();
  auto authority = org_state::open_node_authority(config, entity_id);
  if (!authority) return std::unexpected(bus::AdapterError::fatal("node authority startup refusal: " + authority.error()));
  if (!config.node_authority_dir && config.emit_owner_cert) {
    return std::unexpected(bus::AdapterError::fatal(kEmitNeedsAuthority));
  }

  auto runtime = rt::Runtime::current();
  if (!runtime) return std::unexpected(bus::AdapterError::fatal("the mesh node must be created on a runtime"));

  NodeKeys keys;
  keys.node_id = identity.node_id();
  keys.identity = std::make_shared<const identity::EntityKeypair>(std::move(identity));
  keys.static_keypair = transport::StaticKeypair::generate();

  intake::PeerTables peers;
  auto transport = bind_transport(*runtime, config, keys.node_id, peers.peer_addr_index, peers.snapshot_fn());
  if (!transport) return std::unexpected(std::move(transport.error()));

  auto admission = org_state::build_admission(config);
  if (!admission) return std::unexpected(bus::AdapterError::fatal(admission.error()));

  std::shared_ptr<MeshNode> node(new MeshNode(Parts{*runtime, std::move(config), std::move(keys), std::move(peers),
                                                    std::move(*transport), std::move(*exports),
                                                    std::move(*admission)}));

  // The opened authority is installed last, then owner-certificate emission is switched on
  // when asked for. A refusal drops the assembled node.
  if (*authority) {
    auto installed = node->install_node_authority_inner(std::move(*authority));
    if (!installed) {
      return std::unexpected(bus::AdapterError::fatal("node authority install: " + org::message(installed.error())));
    }
    if (node->config_.emit_owner_cert) {
      if (auto on = org_state::set_owner_cert_emission(node->org_); !on) {
        return std::unexpected(bus::AdapterError::fatal("owner-cert emission: " + org::message(on.error())));
      }
    }
  }
  return node;
}

MeshNode::MeshNode(Parts p)
    : runtime_hold_(p.runtime),
      config_(std::move(p.config)),
      keys_(std::move(p.keys)),
      peers_(std::move(p.peers)),
      transport_(std::move(p.transport)),
      inbound_(std::make_shared<intake::InboundQueues>(config_.num_shards, config_.inbound_queue_capacity)),
      announce_(p.runtime, keys_.node_id),
      sensing_(config_, keys_.node_id, keys_.identity->entity_id().bytes()),
      liveness_(liveness::build_liveness(config_, peers_, transport_.reroute_policy)),
      connect_(config_.reflex_override),
      subnets_(config_, std::move(p.exports)),
      discovery_(peers_.session_routing_mutex),
      rpc_(announce_.local_services_changed),
      org_(std::move(p.admission.replay), std::move(p.admission.limiter)),
      lifecycle_(p.runtime),
      intake_(intake::PeerInstaller(peers_, transport_.routing_table(), announce_.withdrawal_gate,
                                    {static_cast<std::size_t>(config_.session_packet_pool),
                                     config_.default_reliable_streams, config_.session_timeout, keys_.node_id}),
              announce_.proximity_graph) {
  // The org routing registry reads the node through its slot source.
  org_state::build_org_routing(org_, discovery_.session_routing);
  // Peer transitions republish the session routing and tell the registry.
  *peers_.session_publication = discovery::session_publication(discovery_.session_routing, peers_, org_.org_routing);
  liveness_.session_routing.republish = peers_.session_publication->republish_locked;
  liveness::install_callbacks(*this);
}

MeshNode::~MeshNode() {
  lifecycle_.request_stop();
  transport_.router->stop();
  org_.routing_health->store(org::RoutingHealth::stopped());
  // The routing supervisor is cancelled rather than awaited; the floor-raise subscription is
  // released under its lock, which waits for a callback run in progress on another thread.
  if (auto supervisor = lifecycle_.take_org_routing_task()) supervisor->cancel();
  std::lock_guard lock(org_.raise_subscription_mutex);
  org_.revocation_raise_subscription.reset();
}

StartOutcome MeshNode::start() {
  const StartOutcome gate = lifecycle_.begin_start();
  if (gate != StartOutcome::kStarted) return gate;
  rt::TaskGroup& group = lifecycle_.group();
  const rt::StopSignal stop = group.signal();
  std::vector<lifecycle::NamedTask> tasks;
  auto spawn = [&](std::string name, rt::awaitable<void> body) {
    tasks.push_back({std::move(name), group.spawn(std::move(body))});
  };

  auto dispatch = dispatch_context();
  const auto grants = streams::grant_drainer_inputs(*this);
  dispatch.after_batch = [grants] { return streams::flush_stream_grants(grants); };
  dispatch.after_batch_due = [grants] { return streams::stream_grants_pending(grants); };
  dispatch.after_batch_now = [grants](const rt::Handle& runtime) { streams::flush_stream_grants_now(grants, runtime); };
  spawn("receive", intake::spawn_receive_loop(std::move(dispatch), intake_counters_, stop));
  // Inputs are named values: g++ 12 mis-destroys braced temporaries passed into a coroutine.
  auto heartbeat = liveness::heartbeat_inputs(*this);
  spawn("heartbeat", liveness::heartbeat_loop(std::move(heartbeat), stop));
  auto grant_drainer = streams::grant_drainer_inputs(*this);
  spawn("stream_grant_drainer", streams::stream_grant_drainer_loop(std::move(grant_drainer), stop));
  auto retransmit = liveness::retransmit_inputs(*this);
  spawn("retransmit", liveness::retransmit_loop(std::move(retransmit), liveness_.retransmit_wake, stop));
  if (auto router = transport_.router->start()) {
    tasks.push_back({"router", std::move(*router)});
    // A shutdown that came meanwhile cleared the flag before the router set it again.
    if (lifecycle_.stop_requested()) transport_.router->stop();
  }
  announce::GcInputs gc{config_.capability_gc_interval, announce_.clock, announce_.announce_seen,
                        announce_.proximity_graph, announce_.gc_cycles};
  spawn("capability_gc", announce::capability_gc_loop(std::move(gc), stop));
  auto revisions = org_.scoped_publication->subscribe();
  spawn("exact_expiry",
        liveness::exact_expiry_timer(org_.scoped_publication, std::move(revisions), org_.scoped_expiry, stop));
  start_org_routing_supervisor();
  const Duration ttl = announcement_ttl(config_);
  spawn("capability_reannounce",
        announce::capability_reannounce_loop(config_.capability_reannounce_interval, ttl, lifecycle_.self(), stop));
  auto local_changes = announce_.local_services_changed->subscribe();
  spawn("announce_on_change",
        announce::capability_announce_on_change_loop(config_.capability_announce_debounce, ttl,
                                                     std::move(local_changes), lifecycle_.self(), stop));
  spawn("fold_generation_gc", announce::fold_generation_gc_loop(announce_.fold_generations, stop));
  if (sensing_.has_origin_emitter()) {
    spawn("sensing_emitter", sensing::sensing_emitter_loop(sensing_.origin_emitter, sensing_.sensing_wake, stop));
  }
  channels::TokenSweepInputs sweep{config_.token_sweep_interval, channels_.roster, channels_.auth_guard,
                                   channels_.retained_chains, peers_.peer_entity_ids, channels_.token_cache,
                                   channels_.installed().registry, channels_.token_sweeps};
  spawn("token_sweep", channels::token_sweep_loop(std::move(sweep), stop));
  lifecycle_.append(std::move(tasks));
  return StartOutcome::kStarted;
}

// The eighth loop, spawned at most once and not after shutdown; its handle is kept apart, for
// shutdown to wait for it first and for drop to cancel it. It drives the org routing
// registry, which exists once the node has its routing slot source.
void MeshNode::start_org_routing_supervisor() {
  if (!org_.org_routing) return;
  if (org_.org_routing_supervisor_started->exchange(true)) return;
  if (lifecycle_.stop_requested()) return;
  org::RoutingSupervisor supervisor(org_.scoped_discovery, org_.routing_health, org_.org_supervisor_stats);
  auto revisions = org_.scoped_publication->subscribe();
  auto run = org::RoutingSupervisor::run(std::move(supervisor), std::move(revisions), org_.org_routing,
                                         org_.org_routing_wake, lifecycle_.signal());
  lifecycle_.set_org_routing_task(lifecycle_.group().spawn(std::move(run)));
}

StartOutcome MeshNode::start_arc() {
  lifecycle_.self()->offer(weak_from_this());
  const StartOutcome started = start();
  if (started == StartOutcome::kStarted) {
    (void)lifecycle_.group().spawn(connect::direct_upgrade_loop(weak_from_this(), lifecycle_.signal()));
  }
  return started;
}

bool MeshNode::enqueue_inbound(std::uint64_t stream_id, core::StoredEvent event) {
  return inbound_->push(stream_id, std::move(event));
}

rt::awaitable<announce::AnnounceResult> MeshNode::announce_capabilities(capability::CapabilitySet caps) {
  announce::AnnounceRequest request;
  request.caps = std::move(caps);
  return announce::announce_loop(shared_from_this(), std::move(request));
}

rt::awaitable<announce::AnnounceResult> MeshNode::reannounce(Duration ttl) {
  // Reclassifying the NAT when the reflexive address moved is the connect path's.
  return announce_from_baseline(ttl);
}

rt::awaitable<announce::AnnounceResult> MeshNode::announce_from_baseline(Duration ttl) {
  announce::AnnounceRequest request;
  request.ttl = ttl;
  return announce::announce_loop(shared_from_this(), std::move(request));
}

void MeshNode::emit_event_pingwave(std::uint8_t extra_rounds) { liveness::emit_event_pingwave(*this, extra_rounds); }

MeshNodeStats MeshNode::stats() const {
  MeshNodeStats s;
  s.inbound = inbound_->stats();
  s.datagrams_received = intake_counters_->datagrams_received.load(std::memory_order_relaxed);
  return s;
}

}  // namespace vyx::mesh::node
