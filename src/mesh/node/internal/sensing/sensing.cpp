/*
 * Holds the node's sensing state and gives the sensing paths their access to it. SensingState owns
 * a set of shared cells, and its accessors lock a single cell, work on it and return a value.
 * EmitterCell wraps an optional origin emitter, so a node without one goes through the same calls
 * and gets an empty answer. sensing_ctx gathers the node's other parts and then the shared cells
 * into one SensingCtx, through which frames are also sent upstream. Changes reach local consumers
 * through a watched counter.
 */
#include "mesh/node/internal/sensing/sensing.h"

#include "mesh/node/internal/intake/protocol_common.h"
#include "mesh/node/internal/intake/session_packet.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/sensing/node_sensing.h"
#include "mesh/node/internal/transport/transport_state.h"

namespace vyx::mesh::node::sensing {

// Splits a duration into whole seconds and leftover nanoseconds: 2.5 s becomes {2, 500000000}.
// Zero and negative durations both give the zero value, which also keeps the unsigned cast below
// from wrapping.
WireDuration to_wire(std::chrono::nanoseconds d) noexcept {
  if (d.count() <= 0) return {};
  const auto n = static_cast<std::uint64_t>(d.count());
  return {n / 1'000'000'000, static_cast<std::uint32_t>(n % 1'000'000'000)};
}

// Half the lease, but at most 100 ms: a 150 ms lease gives 75 ms, a 1 s lease gives 100 ms. The
// comparison is done in 128 bits, and the narrowing cast runs only for values below the cap, so a
// very long lease cannot overflow it.
std::chrono::nanoseconds damper_window(const WireDuration& lease) noexcept {
  constexpr std::chrono::nanoseconds cap = std::chrono::milliseconds(100);
  const unsigned __int128 half_ns = lease.total_nanos() / 2;
  return half_ns >= static_cast<unsigned __int128>(cap.count()) ? cap
                                                               : std::chrono::nanoseconds(static_cast<std::int64_t>(half_ns));
}

// The audience and the owner root each fall back to the node's entity id. The explicit flag
// records whether the root was configured, which the value alone cannot show when someone
// configures the entity id itself.
SensingState::SensingState(const MeshNodeConfig& config, std::uint64_t node_id, const Key32& entity_id,
                           const rt::TaskGroup& node_tasks)
    : sensing_audience_(config.sensing_audience.value_or(entity_id)),
      owner_root_(config.sensing_owner_root.value_or(entity_id)),
      owner_root_explicit_(config.sensing_owner_root.has_value()),
      interest_table_(std::make_shared<TableCell>(config.interest_table_capacity)),
      tasks_(node_tasks.child()) {
  if (config.sensing_enabled && config.sensing_incarnation) {
    origin_emitter_->emplace(node_id, *config.sensing_incarnation, to_wire(sensing_beat(config)));
  }
  // The receiver created with the channel is dropped when the constructor ends; later watchers
  // subscribe through the sender.
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  sensing_changed_ = std::make_shared<rt::WatchSender<std::uint64_t>>(std::move(tx));
}

SensingState::~SensingState() {
  // A leader role holds the node's sensing handles, the slot among them.
  std::lock_guard lock(leader_->mutex);
  // The slot owns the role and the role owns the slot, so without this reset neither reference
  // count would reach zero.
  leader_->leader.reset();
}

bool SensingState::has_origin_emitter() const { return origin_emitter_->present(); }

// Copies handles, not tables: the context works on the same cells as this object and keeps them
// alive for as long as the context exists. A new cell that the sensing paths need has to be handed
// over here as well.
void SensingState::share_into(SensingCtx& c) const {
  c.owner_root = owner_root_;
  c.owner_root_explicit = owner_root_explicit_;
  c.table = interest_table_;
  c.gate = gate_;
  c.observations = observations_;
  c.emitter = origin_emitter_;
  c.expectations = expectations_;
  c.forward_lock = forward_lock_;
  c.consumer_watch = sensing_changed_;
  c.evaluators = evaluators_;
  c.damper = damper_;
  c.leader = leader_;
  c.fold_gates = fold_gates_;
  c.wake = sensing_wake_;
  c.counters = counters_;
  c.tasks = tasks_.ref();
}

LeaderFoldHandles SensingState::leader_fold_handles() const {
  return LeaderFoldHandles{leader_, fold_gates_, sensing_changed_, tasks_.ref()};
}

// The number itself carries no meaning beyond having changed; a watcher must read the state again
// to learn what is different.
void SensingState::bump_consumer_watch() const {
  sensing_changed_->send_modify([](std::uint64_t& v) { ++v; });
}

std::optional<DownstreamEntry> SensingState::downstream_entry(const ProviderInterestKey& key,
                                                              const DownstreamId& branch) const {
  std::lock_guard lock(interest_table_->mutex);
  return interest_table_->table.downstream_entry(key, branch);
}

std::size_t SensingState::interest_row_count() const {
  std::lock_guard lock(interest_table_->mutex);
  return interest_table_->table.size();
}

// Changes only the table. It neither takes the forward lock nor feeds the emitter, so acting on
// the result is left to the caller.
RegisterResult SensingState::register_branch(const ProviderInterestKey& key, const DownstreamId& branch,
                                             WireDuration interval, WireDuration lease,
                                             const std::array<std::uint8_t, 32>& scope, MonoTime now) {
  std::lock_guard lock(interest_table_->mutex);
  return interest_table_->table.register_branch(key, branch, interval, lease, scope, now);
}

std::optional<std::uint64_t> SensingState::emitter_incarnation() const { return origin_emitter_->incarnation(); }

std::optional<WireDuration> SensingState::emitter_minimum_interval() const {
  return origin_emitter_->minimum_interval();
}

std::size_t SensingState::emitter_live_streams() const { return origin_emitter_->live(); }

std::optional<EmitterRegistration> SensingState::register_emitter_interest(const InterestSpec& spec,
                                                                           WireDuration interval, MonoTime now) {
  return origin_emitter_->register_interest(spec, interval, now);
}

// Registering an interest does not wake the loop by itself; this is a separate call.
void SensingState::wake_emitter() const { sensing_wake_->notify_one(); }

// Calling this again replaces the emitter, and the streams of the earlier one go with it.
void EmitterCell::emplace(std::uint64_t origin, std::uint64_t incarnation, WireDuration minimum) {
  std::lock_guard lock(mutex_);
  emitter_.emplace(origin, incarnation, minimum);
}

bool EmitterCell::present() const {
  std::lock_guard lock(mutex_);
  return emitter_.has_value();
}

std::optional<std::uint64_t> EmitterCell::incarnation() const {
  std::lock_guard lock(mutex_);
  if (!emitter_) return std::nullopt;
  return emitter_->incarnation();
}

std::optional<WireDuration> EmitterCell::minimum_interval() const {
  std::lock_guard lock(mutex_);
  if (!emitter_) return std::nullopt;
  return emitter_->minimum_interval();
}

std::size_t EmitterCell::live() const {
  std::lock_guard lock(mutex_);
  return emitter_ ? emitter_->live() : 0;
}

std::optional<std::uint64_t> EmitterCell::tick() const {
  std::lock_guard lock(mutex_);
  if (!emitter_) return std::nullopt;
  return emitter_->tick();
}

// Two cases are kept apart: present is false when there is no emitter at all, while present with
// an empty due means an emitter that has no stream to wait for.
EmitterCell::Due EmitterCell::next_due() const {
  std::lock_guard lock(mutex_);
  if (!emitter_) return {};
  return {true, emitter_->earliest_due()};
}

std::optional<EmitterRegistration> EmitterCell::register_interest(const InterestSpec& spec, WireDuration interval,
                                                                  MonoTime now) {
  std::lock_guard lock(mutex_);
  if (!emitter_) return std::nullopt;
  return emitter_->register_interest(spec, interval, now);
}

std::optional<UnsignedAttestation> EmitterCell::refusal_beat(const InterestSpec& spec, WireDuration floor,
                                                             std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  if (!emitter_) return std::nullopt;
  return emitter_->refusal_beat(spec, floor, epoch);
}

void EmitterCell::retire_if_stale(const Digest256& interest, std::uint64_t cutoff) {
  std::lock_guard lock(mutex_);
  if (emitter_) emitter_->retire_if_stale(interest, cutoff);
}

// An empty optional means there is no emitter, whereas an empty vector means there is one with
// nothing due.
std::optional<std::vector<DueBeat>> EmitterCell::take_due(MonoTime now, std::uint64_t epoch) {
  std::lock_guard lock(mutex_);
  if (!emitter_) return std::nullopt;
  return emitter_->take_due(now, epoch);
}

// Calls the emitter directly rather than this class's own methods, because they take the same
// non-recursive mutex and would deadlock. The refusal is built before the stream is touched, and
// an Unchanged action leaves the stream as it is.
std::optional<UnsignedAttestation> EmitterCell::refuse(const InterestSpec& spec, WireDuration floor,
                                                       std::uint64_t epoch, const RowAction& action,
                                                       const Digest256& interest, MonoTime now) {
  std::lock_guard lock(mutex_);
  if (!emitter_) return std::nullopt;
  auto refusal = emitter_->refusal_beat(spec, floor, epoch);
  if (action.kind == RowAction::Kind::Update) {
    (void)emitter_->register_interest(spec, action.interval, now);
  } else if (action.kind == RowAction::Kind::Release) {
    // The cutoff is the current tick, read under the same hold, so no registration can slip in
    // between reading it and retiring the stream.
    emitter_->retire_if_stale(interest, emitter_->tick());
  }
  return refusal;
}

void ExpectationCell::expect(const CapabilityInterestKey& key, CapabilityInterestExpectation expectation) {
  std::lock_guard lock(mutex_);
  expectations_[key] = expectation;
}

// The deadline itself is already too late: with a deadline of 500, a call at 499 returns the
// identity and a call at 500 returns nothing. An expired entry is ignored, not erased, and stays
// in the map until expect replaces it.
std::optional<std::array<std::uint8_t, 32>> ExpectationCell::live_identity(const CapabilityInterestKey& key,
                                                                           MonoTime now) const {
  std::lock_guard lock(mutex_);
  auto it = expectations_.find(key);
  if (it == expectations_.end() || it->second.deadline <= now) return std::nullopt;
  return it->second.provider_identity;
}

void SensingState::expect_beats(const CapabilityInterestKey& key, CapabilityInterestExpectation expectation) {
  expectations_->expect(key, expectation);
}

// The view is computed while the lock is held and returned by value, so it is a snapshot that
// later beats do not alter.
std::optional<ConsumerView> SensingState::consumer_view(const ProviderInterestKey& key) const {
  std::lock_guard lock(observations_->mutex);
  const auto& cells = observations_->observations.consumer_cells;
  auto it = cells.find(key);
  if (it == cells.end()) return std::nullopt;
  return it->second.consumer_view();
}

std::optional<ReadinessAttestation> SensingState::latest_attestation(const ProviderInterestKey& key) const {
  std::lock_guard lock(observations_->mutex);
  const auto& latest = observations_->observations.latest;
  auto it = latest.find(key);
  if (it == latest.end()) return std::nullopt;
  return it->second;
}

std::optional<ReadinessAttestation> SensingState::held_refusal(const ProviderInterestKey& key) const {
  std::lock_guard lock(observations_->mutex);
  const auto& held = observations_->observations.held;
  auto it = held.find(key);
  if (it == held.end()) return std::nullopt;
  // The held entry is a pair, and only its attestation is handed out.
  return it->second.first;
}

// A later call for the same capability replaces the evaluator. A null pointer is stored like any
// other value and does not remove the entry.
void SensingState::set_evaluator(const CapabilityId& capability, std::shared_ptr<ReadinessEvaluator> evaluator) {
  std::unique_lock lock(evaluators_->mutex);
  evaluators_->by_capability[capability] = std::move(evaluator);
}

void SensingState::install_leader(std::shared_ptr<LeaderRole> role) {
  std::lock_guard lock(leader_->mutex);
  // The slot lets go of the previous role while its mutex is held, so a role's destructor must not
  // try to lock the slot.
  leader_->leader = std::move(role);
}

std::size_t SensingState::leader_interest_count() const {
  std::lock_guard lock(leader_->mutex);
  // A role can be installed and still have no state, so both are tested before the interests are
  // counted.
  if (!leader_->leader || !leader_->leader->state()) return 0;
  return leader_->leader->state()->interests().size();
}

void SensingCtx::bump_watch() const {
  // A context can lack a watch, in which case the bump does nothing.
  if (consumer_watch) consumer_watch->send_modify([](std::uint64_t& v) { ++v; });
}

SensingCtx sensing_ctx(const SensingUses& u) {
  const auto& config = u.config;
  SensingCtx c{.socket = u.transport.socket()};
  c.enabled = config.sensing_enabled;
  c.node_id = u.node_id;
  c.keypair = u.keypair;
  // Reads the keypair assigned just above, so these lines must keep their order and the caller
  // must supply a keypair.
  c.entity_id = c.keypair->entity_id().bytes();
  c.max_interval = to_wire(config.sensing_max_interval);
  c.miss_factor = config.sensing_deadline_multiplier;
  c.auth_settings = intake::AuthThrottleSettings::of(config);
  c.peers = u.peers;
  c.routing_table = u.transport.routing_table();
  c.failure_detector = u.liveness.failure_detector();
  c.capability_fold = u.announce.capability_fold();
  c.proximity_graph = u.announce.proximity_graph();
  c.local_services = u.announce.local_services();
  c.auth_failures = u.intake.auth_failures();
  c.announce_version = u.announce.announce_version_counter();
  const auto& org = u.org;
  // The context holds the org state weakly and so does not prolong its life. Once that state is
  // gone, or when no weak handle was supplied, the callback returns null, and callers have to
  // expect that.
  c.org.authority = [weak = u.org_weak ? u.org_weak() : std::weak_ptr<const org_state::OrgState>()]()
      -> std::shared_ptr<const org::NodeAuthority> {
    auto o = weak.lock();
    return o ? o->authority() : nullptr;
  };
  // Loads the slot on each call, so a store swapped in later is seen by contexts that already
  // exist.
  c.org.store = [slot = org.revocation_store_slot()] { return slot->load(); };
  c.org.lock = org.install_lock();
  c.org.epoch = org.authority_change_counter();
  u.sensing.share_into(c);
  return c;
}

// Sends at once on an existing session and drops the frame silently when there is no address, the
// address is suppressed, or no session is found. The send result is discarded too, so callers
// cannot tell whether anything left the node.
void spawn_sensing_frame_send(const SensingCtx& ctx, std::uint64_t destination, std::uint64_t stream,
                              std::uint16_t subprotocol, ByteView payload) {
  auto address = ctx.peers.address_of(destination);
  // The peer's own address is preferred, and the routing table is asked only when there is none.
  if (!address && ctx.routing_table) address = ctx.routing_table->lookup(destination);
  if (!address) return;
  if (ctx.peers.suppressed(*address)) return;
  // On a routed path the address belongs to the next hop, so the session must be looked up by the
  // node at that address and not by the destination. For destination 9 routed through node 4, the
  // frame goes out on node 4's session. An address that resolves to this node is dropped, which
  // avoids sending to itself.
  const auto hop = ctx.peers.node_at(*address);
  if (!hop || *hop == ctx.node_id) return;
  const auto session = ctx.peers.session_of(*hop);
  if (!session) return;
  const ByteView events[] = {payload};
  (void)intake::send_on_session_now(*session, ctx.socket, *address, subprotocol, stream, events);
}

// Names both the interest and the provider, so that only this one branch is withdrawn. If encoding
// fails, nothing is sent.
void send_sensing_deregister_upstream(const SensingCtx& ctx, const ProviderInterestKey& key) {
  const auto bytes = encode_interest_frame({Deregistration{key.interest, key.provider}});
  if (bytes) spawn_sensing_frame_send(ctx, key.provider, kInterestStream, kInterestSubprotocol, *bytes);
}

}  // namespace vyx::mesh::node::sensing
