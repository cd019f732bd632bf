/*
 * Sets up the node's sensing state and gathers it, with handles from the node's other parts, into
 * the context the sensing paths work on. SensingState makes the cells once; sensing_ctx copies the
 * pointers, so every context it returns works on the same tables under the same mutexes. Outgoing
 * frames take one path: the destination is resolved to an address, the address to the neighbour
 * behind it, and the packet is built on that neighbour's session.
 */
#include "mesh/node/sensing/sensing.h"

#include "mesh/node/intake/session_packet.h"
#include "mesh/node/node_state.h"
#include "mesh/node/sensing/node_sensing.h"

namespace vyx::mesh::node::sensing {

// Splits into whole seconds and the remainder, so 1500 ms becomes {1, 500000000}. Zero and
// negative durations give the empty value, since a negative count cast to unsigned would turn into
// a huge one.
WireDuration to_wire(std::chrono::nanoseconds d) noexcept {
  if (d.count() <= 0) return {};
  const auto n = static_cast<std::uint64_t>(d.count());
  return {n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

// Half the lease, at most 100 ms: a 120 ms lease gives 60 ms, a 1 s lease gives 100 ms. The
// comparison stays in 128 bits, so the narrowing to 64 bits only happens to values below the cap.
std::chrono::nanoseconds damper_window(const WireDuration& lease) noexcept {
  constexpr std::chrono::nanoseconds cap = std::chrono::milliseconds(100);
  const unsigned __int128 half_ns = lease.total_nanos() / 2;
  return half_ns >= static_cast<unsigned __int128>(cap.count()) ? cap
                                                               : std::chrono::nanoseconds(static_cast<std::int64_t>(half_ns));
}

SensingState::SensingState(const MeshNodeConfig& config, std::uint64_t node_id, const Key32& entity_id,
                           const rt::TaskGroup& node_tasks)
    : sensing_audience(config.sensing_audience.value_or(entity_id)),
      owner_root(config.sensing_owner_root.value_or(entity_id)),
      owner_root_explicit(config.sensing_owner_root.has_value()),
      interest_table(std::make_shared<TableCell>(config.interest_table_capacity)),
      tasks(node_tasks.child()) {
  // The emitter is emplaced without its mutex because nothing else can reach the cell during
  // construction.
  if (config.sensing_enabled && config.sensing_incarnation) {
    origin_emitter->emitter.emplace(node_id, *config.sensing_incarnation, to_wire(sensing_beat(config)));
  }
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  sensing_changed = std::make_shared<rt::WatchSender<std::uint64_t>>(std::move(tx));
}

// Emptying the slot breaks a cycle of shared pointers, slot to leader to slot, that would
// otherwise keep them alive after the node.
SensingState::~SensingState() {
  // A leader role holds the node's sensing handles, the slot among them.
  std::lock_guard lock(leader->mutex);
  leader->leader.reset();
}

bool SensingState::has_origin_emitter() const {
  std::lock_guard lock(origin_emitter->mutex);
  return origin_emitter->emitter.has_value();
}

void SensingCtx::bump_watch() const {
  // Receivers wake on the change of the counter; a context without a watch skips this.
  if (consumer_watch) consumer_watch->send_modify([](std::uint64_t& v) { ++v; });
}

SensingCtx sensing_ctx(MeshNode& node) {
  const auto& config = node.config();
  auto& s = node.sensing();
  SensingCtx c{.socket = node.transport().socket};
  c.enabled = config.sensing_enabled;
  c.node_id = node.node_id();
  c.keypair = node.keys().identity;
  c.entity_id = c.keypair->entity_id().bytes();
  c.max_interval = to_wire(config.sensing_max_interval);
  c.miss_factor = config.sensing_deadline_multiplier;
  c.owner_root = s.owner_root;
  c.owner_root_explicit = s.owner_root_explicit;
  c.auth_settings = intake::AuthThrottleSettings::of(config);
  c.peers = node.peers();
  c.routing_table = node.transport().routing_table();
  c.failure_detector = node.liveness().failure_detector;
  c.capability_fold = node.announce().capability_fold();
  c.proximity_graph = node.announce().proximity_graph();
  c.local_services = node.announce().local_services();
  c.auth_failures = node.intake().auth_failures;
  c.announce_version = node.announce().announce_version_counter();
  auto& org = node.org();
  // Reached through the node: the authority is a member of its state, not shared.
  c.org.authority = [weak = node.weak_from_this()]() -> std::shared_ptr<const org::NodeAuthority> {
    auto n = weak.lock();
    return n ? n->org().authority() : nullptr;
  };
  // Loads the slot at each call, so a store replaced after the context was made is still found.
  c.org.store = [slot = org.revocation_store_slot()] { return slot->load(); };
  c.org.lock = org.install_lock();
  c.org.epoch = org.authority_change_counter();
  c.table = s.interest_table;
  c.gate = s.gate;
  c.observations = s.observations;
  c.emitter = s.origin_emitter;
  c.expectations = s.expectations;
  c.forward_lock = s.forward_lock;
  c.consumer_watch = s.sensing_changed;
  c.evaluators = s.evaluators;
  c.damper = s.damper;
  c.leader = s.leader;
  c.fold_gates = s.fold_gates;
  c.wake = s.sensing_wake;
  c.counters = s.counters;
  c.tasks = s.tasks.ref();
  return c;
}

void spawn_sensing_frame_send(const SensingCtx& ctx, std::uint64_t destination, std::uint64_t stream,
                              std::uint16_t subprotocol, ByteView payload) {
  auto address = ctx.peers.peers->read(destination, [](const intake::PeerInfo* p) -> std::optional<transport::SocketAddress> {
    if (!p) return std::nullopt;
    return p->address;
  });
  // No peer entry gave an address, so the route's next hop is used.
  if (!address && ctx.routing_table) address = ctx.routing_table->lookup(destination);
  if (!address) return;
  if (ctx.peers.suppressed_addresses->contains(*address)) return;
  // The session must belong to whoever receives at this address, not to the destination: for node
  // 7 routed through node 5, the address maps to 5 and the packet is built on 5's session. An
  // unmapped address, or one mapped to this node, drops the frame.
  const auto hop = ctx.peers.addr_to_node->read(*address, [](const std::uint64_t* id) -> std::optional<std::uint64_t> {
    if (!id) return std::nullopt;
    return *id;
  });
  if (!hop || *hop == ctx.node_id) return;
  const auto session = ctx.peers.session_of(*hop);
  if (!session) return;
  const ByteView events[] = {payload};
  const auto packet = intake::build_session_packet(*session, stream, subprotocol, events);
  (void)ctx.socket.try_send_to(packet.view(), *address);
}

// Best effort: an encoding failure or an unreachable provider ends it silently, and the caller
// learns nothing.
void send_sensing_deregister_upstream(const SensingCtx& ctx, const ProviderInterestKey& key) {
  const auto bytes = encode_interest_frame({Deregistration{key.interest, key.provider}});
  if (bytes) spawn_sensing_frame_send(ctx, key.provider, kInterestStream, kInterestSubprotocol, *bytes);
}

}  // namespace vyx::mesh::node::sensing
