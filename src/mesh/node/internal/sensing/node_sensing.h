// The node's sensing paths over its sensing state: the intake of interest frames (0x0C02) and
// readiness attestations (0x0C03), forwarding admitted beats hop by hop along the registered
// branches, the heartbeat's sensing upkeep, the emitter loop that signs and sends the
// provider's beats, provider registration, branch removal and provider disruption, and the
// rendezvous leader's handling. Sensing frames travel one hop at a time and every send is
// fire-and-forget: a missing route, session or encoding drops the frame, and later beats, the
// heartbeat flush and registration refresh repair the loss.
//
// Every operation runs with the locks it names and none held by its caller; the receive path,
// the heartbeat (and the failure callback it runs), the emitter loop and deferred leader
// reconciliations interleave only through those locks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "core/rt/task_group.h"
#include "mesh/fold/capability_index.h"
#include "mesh/fold/fold.h"
#include "mesh/fold/proximity.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/announce/local_services.h"
#include "mesh/node/internal/intake/auth_throttle.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/sensing/leader.h"
#include "mesh/node/internal/sensing/sensing.h"
#include "transport/failure.h"
#include "transport/routing_table.h"
#include "transport/socket.h"

namespace vyx::mesh::org {
class NodeAuthority;
class OrgRevocationStore;
}  // namespace vyx::mesh::org

namespace vyx::mesh::node {
struct MeshNodeConfig;
class TransportState;
}  // namespace vyx::mesh::node
namespace vyx::mesh::node::liveness {
class LivenessState;
}
namespace vyx::mesh::node::announce {
class AnnounceState;
}
namespace vyx::mesh::node::intake {
class IntakeState;
}
namespace vyx::mesh::node::org_state {
class OrgState;
}

namespace vyx::mesh::node::sensing {

// The node's organisation trust as org-scoped registrations read it: the installed authority
// and revocation store, swapped at run time, and the lock their joint use is taken under.
struct SensingOrgHandles {
  std::function<std::shared_ptr<const org::NodeAuthority>()> authority;
  std::function<std::shared_ptr<org::OrgRevocationStore>()> store;
  std::shared_ptr<std::mutex> lock;
  std::shared_ptr<std::atomic<std::uint64_t>> epoch;
};

// The handles every sensing path works with, taken from the node once; copies share them.
struct SensingCtx {
  bool enabled = false;
  std::uint64_t node_id = 0;
  std::array<std::uint8_t, 32> entity_id{};
  std::shared_ptr<const identity::EntityKeypair> keypair;
  WireDuration max_interval;
  std::uint32_t miss_factor = 3;
  std::array<std::uint8_t, 32> owner_root{};
  bool owner_root_explicit = false;
  intake::AuthThrottleSettings auth_settings;

  intake::PeerTables peers;
  transport::VyxSocket socket;
  std::shared_ptr<transport::RoutingTable> routing_table;
  std::shared_ptr<transport::FailureDetector> failure_detector;
  std::shared_ptr<fold::CapabilityFoldHandle> capability_fold;
  std::shared_ptr<fold::ProximityGraph> proximity_graph;
  std::shared_ptr<announce::LocalServiceRegistry> local_services;
  std::shared_ptr<intake::AuthFailures> auth_failures;
  // The capability-announcement version counter: the epoch of every beat.
  std::shared_ptr<std::atomic<std::uint64_t>> announce_version;
  SensingOrgHandles org;

  std::shared_ptr<TableCell> table;
  std::shared_ptr<GateCell> gate;
  std::shared_ptr<ObservationsCell> observations;
  std::shared_ptr<EmitterCell> emitter;
  std::shared_ptr<ExpectationCell> expectations;
  std::shared_ptr<std::mutex> forward_lock;
  std::shared_ptr<rt::WatchSender<std::uint64_t>> consumer_watch;
  std::shared_ptr<ReadinessEvaluators> evaluators;
  std::shared_ptr<UpstreamDamper> damper;
  std::shared_ptr<LeaderSlot> leader;
  std::shared_ptr<FoldGates> fold_gates;
  std::shared_ptr<rt::Notify> wake;
  std::shared_ptr<SensingCounters> counters;
  std::optional<rt::TaskGroupRef> tasks;

  std::uint64_t epoch() const { return announce_version ? announce_version->load() : 0; }
  void bump_watch() const;
};

// What the sensing paths use of the node's other parts, handed over when the node is built:
// the node's identity, the transport and peer tables they send over, the failure detector
// (liveness), the capability fold, proximity graph and local services (announce), the
// authentication throttle (intake) and the org trust. Liveness and intake call into sensing
// (the failure callback, the heartbeat's upkeep, the receive path) with a SensingCtx taken from
// this record; sensing only reads their handles and never calls back.
struct SensingUses {
  const MeshNodeConfig& config;
  std::uint64_t node_id = 0;
  const std::shared_ptr<const identity::EntityKeypair>& keypair;
  const SensingState& sensing;
  const TransportState& transport;
  const intake::PeerTables& peers;
  const liveness::LivenessState& liveness;
  const announce::AnnounceState& announce;
  const intake::IntakeState& intake;
  const org_state::OrgState& org;
  // The org part held weakly, through the node that owns it: the authority is a member of the
  // node's state, not shared. Set by the node once it is built; empty while it is not shared.
  std::function<std::weak_ptr<const org_state::OrgState>()> org_weak;
};

SensingCtx sensing_ctx(const SensingUses& uses);

// ---- sending ----

// One sensing frame toward `destination`, sealed for the next hop's session (a connected
// peer, else the routing table's next hop); dropped silently without an address, on a
// suppressed address, without a session or on a socket that does not take it.
void spawn_sensing_frame_send(const SensingCtx& ctx, std::uint64_t destination, std::uint64_t stream,
                              std::uint16_t subprotocol, ByteView payload);
void send_sensing_deregister_upstream(const SensingCtx& ctx, const ProviderInterestKey& key);

// ---- intake ----

void handle_sensing_interest_frame(const SensingCtx& ctx, std::uint64_t sender, std::span<const ByteView> events);
void handle_sensing_attestation_frame(const SensingCtx& ctx, std::uint64_t sender, std::uint64_t stream,
                                      std::span<const ByteView> events);

// ---- forwarding ----

void schedule_sensing_forwards(const SensingCtx& ctx, const ProviderInterestKey& key,
                               const ReadinessAttestation& attestation, ByteView encoded, bool continuous, MonoTime now);
void dispatch_sensing_leader_deliveries(const SensingCtx& ctx, const std::vector<Delivery>& deliveries, MonoTime now);
// The heartbeat's sensing steps: the leader relay, the node's table, held refusals, cells,
// pending slots and local consumer cells.
void sensing_upkeep(const SensingCtx& ctx, MonoTime now);

// ---- the provider ----

// Sleeps until the earliest stream is due (or a registration wakes it), then evaluates, signs
// and hands out every due beat. Ends at the stop, or once the node has no emitter.
rt::awaitable<void> sensing_emitter_loop(SensingCtx ctx, rt::StopSignal stop);

struct ProviderRegistrationRecord {
  std::uint64_t provider = 0;
  WireDuration interval;
  WireDuration lease;
  InterestSpec spec;
  bool org = false;
  std::array<std::uint8_t, 32> scope_bytes{};  // the organisation id, else the interest's audience
};
struct SensingAuthoritySnapshot;

void apply_provider_registration(const SensingCtx& ctx, const ProviderRegistrationRecord& record,
                                 const SensingAuthoritySnapshot* snapshot, std::uint64_t sender, MonoTime now);
void feed_sensing_origin(const SensingCtx& ctx, const ProviderInterestKey& key, const InterestSpec& spec,
                         const DownstreamId& branch, MonoTime now);
// Signs, encodes and sends the refusal to each destination; the bytes sent, if any.
std::optional<Bytes> send_sensing_refusal_beat(const SensingCtx& ctx, const UnsignedAttestation& refusal,
                                               std::span<const std::uint64_t> destinations);

// ---- removal and disruption ----

bool sensing_live_direct_session(const SensingCtx& ctx, bool consult_detector, std::uint64_t node);
void disrupt_sensing_provider(const SensingCtx& ctx, std::uint64_t provider, ContinuityCause cause);
struct EmitterNote {
  bool present = false;
  std::uint64_t cutoff = 0;
};
EmitterNote emitter_note(const SensingCtx& ctx);
void apply_sensing_removal_action(const SensingCtx& ctx, const EmitterNote& note, const ProviderInterestKey& key,
                                  const RowAction& action, MonoTime now);
void remove_sensing_downstream(const SensingCtx& ctx, std::uint64_t neighbour, MonoTime now);
// A refusal recorded on the node's row (its floor set, the branches wanting less removed) and
// the local consumer cell reconciled, under the forward lock: the removed branches and the
// row's action.
std::pair<std::vector<DownstreamId>, RowAction> record_sensing_refusal(const SensingCtx& ctx,
                                                                       const ProviderInterestKey& key,
                                                                       WireDuration floor, MonoTime now);
void reclaim_dead_sensing_branch(const SensingCtx& ctx, const ProviderInterestKey& key, MonoTime now);
// The failure detector declared `failed` failed: disrupts the providers reached through it,
// removes its branches and its consumer registrations at the leader, then bumps the watch.
void sensing_peer_failed(const SensingCtx& ctx, std::uint64_t failed, MonoTime now);
// A neighbour withdrew its routes to `destination`.
void sensing_route_withdrawn(const SensingCtx& ctx, std::uint64_t destination, bool dropped, bool route_left,
                             bool next_hop_changed);

// ---- the leader ----

std::vector<CandidateProvider> sensing_candidate_snapshot(const SensingCtx& ctx, const CapabilityId& capability);
void handle_leader_consumer_registration(const SensingCtx& ctx, const SensingInterestFrame& frame,
                                         std::uint64_t sender, const std::array<std::uint8_t, 32>& sender_entity,
                                         MonoTime now);
bool reconcile_sensing_leader_fold_one(const SensingCtx& ctx, const CapabilityId& capability, MonoTime now);
void apply_sensing_leader_refusal(const SensingCtx& ctx, const ProviderInterestKey& key, WireDuration floor,
                                  ByteView refusal, MonoTime now);
void remove_sensing_leader_consumer(const SensingCtx& ctx, std::uint64_t peer, MonoTime now);

// The leader role over a SensingLeader: its fold reconciliation reaches the node through the
// context it was given. Install it in the node's leader slot to make the node a leader.
class NodeSensingLeader final : public LeaderRole {
 public:
  NodeSensingLeader(SensingLeader state, std::shared_ptr<const SensingCtx> ctx)
      : state_(std::move(state)), ctx_(std::move(ctx)) {}
  std::vector<Bytes> interest_capabilities() const override;
  bool reconcile_capability(ByteView capability, Instant now) override;
  SensingLeader* state() noexcept override { return &state_; }

 private:
  SensingLeader state_;  // guarded by the slot's mutex
  std::shared_ptr<const SensingCtx> ctx_;
};

// How long the upstream damper holds back a repeated registration with this lease: half the
// lease, at most 100 ms.
std::chrono::nanoseconds damper_window(const WireDuration& lease) noexcept;

// Conversions between the node's durations and the wire's.
WireDuration to_wire(std::chrono::nanoseconds d) noexcept;

}  // namespace vyx::mesh::node::sensing
