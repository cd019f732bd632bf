// The supervisor's vocabulary: inbox events, operator commands, the observed and desired state
// and the configuration every part reads.
//
// Instants are monotonic-clock nanoseconds (core::mono_ns); the pure parts (state application,
// backoff) take them as arguments so that tests can feed any instant. Durations are a seconds
// count plus nanoseconds, the form they take inside signed commands.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

namespace vyx::supervisor {

// std::visit over a set of lambdas.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

using Instant = std::uint64_t;  // monotonic nanoseconds
inline constexpr Instant kInstantMax = std::numeric_limits<Instant>::max();

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // below 1,000,000,000

  static constexpr Duration from_millis(std::uint64_t ms) { return {ms / 1000, static_cast<std::uint32_t>((ms % 1000) * 1'000'000)}; }
  static constexpr Duration from_secs(std::uint64_t s) { return {s, 0}; }
  // Whole milliseconds, truncated and saturating.
  constexpr std::uint64_t millis() const {
    if (secs > (std::numeric_limits<std::uint64_t>::max() - nanos / 1'000'000) / 1000) return std::numeric_limits<std::uint64_t>::max();
    return secs * 1000 + nanos / 1'000'000;
  }
  // Nanoseconds, saturating.
  constexpr std::uint64_t nanos_total() const {
    if (secs > (std::numeric_limits<std::uint64_t>::max() - nanos) / 1'000'000'000ULL) return std::numeric_limits<std::uint64_t>::max();
    return secs * 1'000'000'000ULL + nanos;
  }
  friend constexpr bool operator==(const Duration&, const Duration&) = default;
};

// at + d, saturating at the largest instant; `wrapped` tells whether it had to.
constexpr Instant add_saturating(Instant at, Duration d, bool* wrapped = nullptr) {
  const std::uint64_t n = d.nanos_total();
  const bool over = n == std::numeric_limits<std::uint64_t>::max() || at > kInstantMax - n;
  if (wrapped) *wrapped = over;
  return over ? kInstantMax : at + n;
}

struct DaemonRef {
  std::uint64_t id = 0;
  std::string name;
  friend bool operator==(const DaemonRef&, const DaemonRef&) = default;
  friend auto operator<=>(const DaemonRef&, const DaemonRef&) = default;
};

struct DaemonRefHash {
  std::size_t operator()(const DaemonRef& d) const noexcept {
    return std::hash<std::uint64_t>{}(d.id) ^ (std::hash<std::string>{}(d.name) * 0x9e3779b97f4a7c15ULL);
  }
};

// Which avoid lists a flush touches; the alternative index is the encoding's variant index.
struct AvoidLocal {
  std::uint64_t node = 0;
  friend bool operator==(const AvoidLocal&, const AvoidLocal&) = default;
};
struct AvoidOnPeer {
  std::uint64_t peer = 0;
  friend bool operator==(const AvoidOnPeer&, const AvoidOnPeer&) = default;
};
struct AvoidGlobal {
  friend bool operator==(const AvoidGlobal&, const AvoidGlobal&) = default;
};
using AvoidScope = std::variant<AvoidLocal, AvoidOnPeer, AvoidGlobal>;

// Operator commands. The alternative order is fixed by the signing payload: 0 to 8 are the
// ordinary admin commands, 9 to 15 the emergency actions.
namespace admin {
struct EnterMaintenance { std::uint64_t node = 0; std::optional<Duration> drain_for; bool operator==(const EnterMaintenance&) const = default; };
struct ExitMaintenance { std::uint64_t node = 0; bool operator==(const ExitMaintenance&) const = default; };
struct Drain { std::uint64_t node = 0; Duration drain_for; bool operator==(const Drain&) const = default; };
struct Cordon { std::uint64_t node = 0; bool operator==(const Cordon&) const = default; };
struct Uncordon { std::uint64_t node = 0; bool operator==(const Uncordon&) const = default; };
struct RestartAllDaemons { std::uint64_t node = 0; bool operator==(const RestartAllDaemons&) const = default; };
struct ClearAvoidList { std::uint64_t node = 0; bool operator==(const ClearAvoidList&) const = default; };
struct DropReplicas { std::uint64_t node = 0; std::vector<std::uint64_t> chains; bool operator==(const DropReplicas&) const = default; };
struct InvalidatePlacement { std::uint64_t node = 0; bool operator==(const InvalidatePlacement&) const = default; };
struct FreezeCluster { Duration ttl; bool operator==(const FreezeCluster&) const = default; };
struct ThawCluster { bool operator==(const ThawCluster&) const = default; };
struct FlushAvoidLists { AvoidScope scope; bool operator==(const FlushAvoidLists&) const = default; };
struct ForceEvictReplica { std::uint64_t chain = 0; std::uint64_t victim = 0; bool operator==(const ForceEvictReplica&) const = default; };
struct ForceRestartDaemon { DaemonRef daemon; bool operator==(const ForceRestartDaemon&) const = default; };
struct ForceCutover { std::uint64_t chain = 0; std::uint64_t target = 0; bool operator==(const ForceCutover&) const = default; };
struct KillMigration { std::uint64_t migration = 0; bool operator==(const KillMigration&) const = default; };
}  // namespace admin

using AdminEvent = std::variant<admin::EnterMaintenance, admin::ExitMaintenance, admin::Drain, admin::Cordon,
                                admin::Uncordon, admin::RestartAllDaemons, admin::ClearAvoidList, admin::DropReplicas,
                                admin::InvalidatePlacement, admin::FreezeCluster, admin::ThawCluster,
                                admin::FlushAvoidLists, admin::ForceEvictReplica, admin::ForceRestartDaemon,
                                admin::ForceCutover, admin::KillMigration>;

// An emergency action: the same seven commands as AdminEvent's 9 to 15, in the same order.
using IceActionProposal = std::variant<admin::FreezeCluster, admin::ThawCluster, admin::FlushAvoidLists,
                                       admin::ForceEvictReplica, admin::ForceRestartDaemon, admin::ForceCutover,
                                       admin::KillMigration>;
inline constexpr std::size_t kIceIndexOffset = 9;

// The admin command an emergency action becomes.
AdminEvent to_admin_event(const IceActionProposal& p);

struct OperatorSignature {
  std::uint64_t operator_id = 0;
  std::vector<std::uint8_t> signature;
  friend bool operator==(const OperatorSignature&, const OperatorSignature&) = default;
};

enum class NodeHealth : std::uint8_t { Healthy = 0, Degraded = 1, Unreachable = 2 };

struct PeerInventory {
  std::optional<double> cpu_load_1m;
  std::optional<std::uint64_t> mem_used_bytes, mem_total_bytes, disk_used_bytes, disk_total_bytes, forked_from;
  std::optional<std::string> software_version;
  std::optional<float> saturation_trend;
  std::set<std::string> capability_set;
};

// This node's maintenance phase; the alternative index is the phase index.
namespace phase {
struct Active { bool operator==(const Active&) const = default; };
struct EnteringMaintenance { std::optional<Instant> deadline; Instant since = 0; bool operator==(const EnteringMaintenance&) const = default; };
struct Maintenance { Instant since = 0; bool operator==(const Maintenance&) const = default; };
struct ExitingMaintenance { Instant since = 0; bool operator==(const ExitingMaintenance&) const = default; };
struct DrainFailed { std::string reason; Instant since = 0; bool operator==(const DrainFailed&) const = default; };
struct Recovery { Instant since = 0; bool operator==(const Recovery&) const = default; };
}  // namespace phase
using LocalMaintenance = std::variant<phase::Active, phase::EnteringMaintenance, phase::Maintenance,
                                      phase::ExitingMaintenance, phase::DrainFailed, phase::Recovery>;

enum class MaintenanceMirror : std::uint8_t {
  Active = 0, EnteringMaintenance = 1, Maintenance = 2, ExitingMaintenance = 3, DrainFailed = 4, Recovery = 5
};
const char* maintenance_name(MaintenanceMirror m);

struct DaemonHealth {
  enum class Kind : std::uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2 } kind = Kind::Healthy;
  std::string reason;  // Degraded only
  friend bool operator==(const DaemonHealth&, const DaemonHealth&) = default;
};

// A daemon's crash window: ordinary restart delays growing by `multiplier`, or a crash-loop
// hold once `threshold` crashes fall inside `window`.
struct BackoffTracker {
  enum class State : std::uint8_t { Idle, BackingOff, CrashLooping };
  State state = State::Idle;
  Instant until = 0;  // BackingOff and CrashLooping
  std::deque<Instant> crashes;
  Duration base{0, 500'000'000};
  Duration max{60, 0};
  Duration window{60, 0};
  Duration crash_loop_hold{300, 0};
  Duration stable_after{60, 0};
  float multiplier = 2.0f;
  std::uint32_t threshold = 5;
  Duration current{0, 500'000'000};

  void observe_crash(Instant at);
  void reset() {
    state = State::Idle;
    current = base;
    crashes.clear();
  }
};

enum class Lifecycle : std::uint8_t { Stopped = 0, Starting = 1, Running = 2, Stopping = 3 };

struct DaemonStatus {
  Lifecycle lifecycle = Lifecycle::Stopped;
  std::optional<DaemonHealth> health;
  float saturation = 0.0f;
  BackoffTracker backoff;
  std::optional<Instant> running_since, started_at, stopped_at, crashed_at;

  // Its last change is an orderly stop: the registry let it go, and no crash or start came
  // after. A crashed daemon is still registered (it is taken back after its back-off).
  bool left_registry() const {
    return lifecycle == Lifecycle::Stopped && stopped_at && (!crashed_at || *crashed_at <= *stopped_at) &&
           (!started_at || *started_at <= *stopped_at);
  }
};

struct AvoidEntry {
  std::string reason;
  Instant expires_at = 0;
};

struct BlobObservation {
  std::vector<std::uint64_t> holders;  // first seen first, no duplicates
  std::uint64_t value = 0;
};

enum class LocalReplicaIntent : std::uint8_t { Keep = 0, Drop = 1 };
enum class DaemonIntent : std::uint8_t { Run = 0, Stop = 1 };

struct ZiveVoState {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> forced_evictions;  // (chain, victim)
  std::vector<std::pair<std::uint64_t, std::uint64_t>> forced_cutovers;   // (chain, target)
  LocalMaintenance local_maintenance;
  std::optional<Instant> clock;
  std::optional<Instant> frozen_until;
  std::unordered_map<DaemonRef, DaemonStatus, DaemonRefHash> daemons;
  std::unordered_map<std::uint64_t, std::set<std::uint64_t>> replicas;
  std::unordered_map<std::uint64_t, std::uint64_t> leaders;
  std::unordered_map<std::uint64_t, Duration> peer_rtt;
  std::unordered_map<std::uint64_t, NodeHealth> peer_health;
  std::unordered_map<std::uint64_t, MaintenanceMirror> peer_maintenance;
  std::unordered_map<std::uint64_t, PeerInventory> peer_inventory;
  std::unordered_map<std::uint64_t, BlobObservation> blobs;
  std::unordered_map<std::uint64_t, AvoidEntry> avoid_list;
  std::unordered_map<DaemonRef, Instant, DaemonRefHash> backoff_applied;
  std::unordered_map<std::uint64_t, Instant> evicted_at;
  // When this node's current maintenance began (it entered EnteringMaintenance from Active or
  // Recovery): the instant the entry was applied, never before the clock. A daemon whose stop
  // (stamped where it happened) came before then is not waited for on the way out.
  std::optional<Instant> maintenance_entered_at;
  // The daemons this node supervised when that maintenance began (registered, crashed ones
  // too), and those whose start from before then was taken in after it: the ones its exit
  // waits for. A daemon that came and went during the maintenance is not among them.
  std::unordered_set<DaemonRef, DaemonRefHash> maintenance_daemons;

  // Folds one event in. `now` is the current monotonic instant: a Tick sets the clock to it,
  // and admin commands read the clock when set, else `now`; a maintenance's beginning is the
  // later of the two.
  void apply(const struct ZiveVoEvent& event, std::uint64_t this_node, Instant now);
};

struct DesiredState {
  std::unordered_map<std::uint64_t, std::uint32_t> replica_counts;
  std::unordered_map<std::uint64_t, LocalReplicaIntent> local_replica_intents;
  std::unordered_map<DaemonRef, DaemonIntent, DaemonRefHash> daemon_intents;
  std::unordered_map<DaemonRef, std::uint64_t, DaemonRefHash> daemon_pins;
};

enum class LogLevel : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

// Inbox events; the alternative index is the event's fixed index.
namespace ev {
struct Tick {};
struct ReplicaMembership { std::uint32_t change = 0; std::uint64_t chain = 0; std::uint64_t node = 0; };
struct Started { Instant at = 0; };
struct Stopped { Instant at = 0; };
struct Crashed { Instant at = 0; std::string error; };
struct HealthChanged { DaemonHealth health; };
struct SaturationChanged { float saturation = 0; };
using LifecycleChange = std::variant<Started, Stopped, Crashed, HealthChanged, SaturationChanged>;
struct DaemonLifecycle { DaemonRef daemon; LifecycleChange change; };
struct PeerRtt { std::uint64_t node = 0; Duration rtt; };
struct PeerHealth { std::uint64_t node = 0; NodeHealth health = NodeHealth::Healthy; };
struct Admin { AdminEvent event; };
struct IceCommit {
  std::vector<OperatorSignature> signatures;
  IceActionProposal proposal;
  std::uint64_t issued_at_ms = 0;
  std::array<std::uint8_t, 32> blast_hash{};
};
struct SignedAdmin { AdminEvent event; OperatorSignature signature; std::uint64_t issued_at_ms = 0; };
struct DaemonLog { std::optional<std::uint64_t> daemon_id; std::string message; LogLevel level = LogLevel::Info; };
struct BlobObserved { std::uint64_t blob = 0; std::uint64_t node = 0; std::uint64_t value = 0; bool present = false; };
struct DesiredReplicaCount { std::uint64_t chain = 0; std::uint32_t count = 0; };
struct SetDaemonIntent { DaemonRef daemon; DaemonIntent intent = DaemonIntent::Run; std::optional<std::uint64_t> pin; };
struct SetLocalReplicaIntent { std::uint64_t chain = 0; LocalReplicaIntent intent = LocalReplicaIntent::Keep; };
struct ReplicaLeader { std::uint64_t chain = 0; std::optional<std::uint64_t> leader; };
struct ReplicaLeaderLost { std::uint64_t chain = 0; std::uint64_t node = 0; };
struct ReplicaLeaderElected { std::uint64_t chain = 0; std::uint64_t node = 0; };
struct MaintenanceTransition { std::uint64_t node = 0; LocalMaintenance phase; };
struct Shutdown {};
}  // namespace ev

struct ZiveVoEvent {
  std::variant<ev::Tick, ev::ReplicaMembership, ev::DaemonLifecycle, ev::PeerRtt, ev::PeerHealth, ev::Admin,
               ev::IceCommit, ev::SignedAdmin, ev::DaemonLog, ev::BlobObserved, ev::DesiredReplicaCount,
               ev::SetDaemonIntent, ev::SetLocalReplicaIntent, ev::ReplicaLeader, ev::ReplicaLeaderLost,
               ev::ReplicaLeaderElected, ev::MaintenanceTransition, ev::Shutdown>
      v;
};

struct ZiveVoConfig {
  std::uint64_t this_node = 0;
  std::size_t event_queue_capacity = 1024;
  std::size_t action_queue_capacity = 1024;
  Duration tick_interval = Duration::from_millis(500);
  Duration pull_replica_min_interval = Duration::from_millis(250);
  Duration replica_chain_cooldown = Duration::from_secs(60);
  std::uint64_t backpressure_high_watermark = 1000;
  std::uint64_t backpressure_low_watermark = 200;
  std::uint32_t migrate_blob_per_second = 10;
  std::uint32_t max_defer_count = 16;
  Duration rebalance_cooldown = Duration::from_secs(300);
  Duration rescore_interval = Duration::from_secs(30);
  float rebalance_score_threshold = 0.5f;
  float rebalance_min_gain = 0.2f;
  float rebalance_cost_weight = 0.1f;
  Duration rtt_degradation_threshold = Duration::from_millis(250);
  Duration rtt_avoid_ttl = Duration::from_secs(300);
  Duration default_drain_deadline = Duration::from_secs(600);
  Duration recovery_hold = Duration::from_secs(300);
};

}  // namespace vyx::supervisor
