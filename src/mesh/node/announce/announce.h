// Capability state and announcements: the three folds with their expiry tasks, the capability
// set cache, the fold registry that routes fold broadcasts by kind, announcements already
// taken in, the node's baseline capability set, the withdrawal gate and fold generations, and
// the loops that expire capability state and re-announce the node.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "core/sharded_map.h"
#include "mesh/capability/capability_set.h"
#include "mesh/capability/withdrawal_gate.h"
#include "mesh/fold/fold_fwd.h"
#include "mesh/node/announce/emission.h"
#include "mesh/node/announce/local_services.h"
#include "mesh/node/config.h"
#include "transport/mono_clock.h"
#include "mesh/node/lifecycle/self_ref.h"

// The folds are held through pointers only: their headers are included where they are used.
namespace vyx::mesh::fold {
class CapabilitySetCache;
class FoldChannelRouter;
}  // namespace vyx::mesh::fold

namespace vyx::mesh::node::announce {

// An announcement taken in: (announcing node, version, received straight from it).
struct AnnounceKey {
  std::uint64_t publisher = 0;
  std::uint64_t sequence = 0;
  bool direct = false;
  friend bool operator==(const AnnounceKey&, const AnnounceKey&) = default;
};
struct AnnounceKeyHash {
  std::size_t operator()(const AnnounceKey& k) const noexcept {
    return static_cast<std::size_t>(core::mix_hash(k.publisher ^ core::mix_hash(k.sequence) ^ (k.direct ? 1 : 0)));
  }
};

// The generation of the last fold publication of one (fold kind, origin), with when it was
// handed out (microseconds since the Unix epoch).
struct FoldGenerationEntry {
  std::uint64_t generation = 0;
  std::uint64_t recorded_unix_us = 0;
};
struct FoldGenerationKey {
  std::uint16_t kind = 0;
  std::uint64_t origin = 0;
  friend bool operator==(const FoldGenerationKey&, const FoldGenerationKey&) = default;
};
struct FoldGenerationKeyHash {
  std::size_t operator()(const FoldGenerationKey& k) const noexcept {
    return static_cast<std::size_t>(core::mix_hash(k.origin ^ (std::uint64_t{k.kind} << 48)));
  }
};
using FoldGenerations = core::ShardedMap<FoldGenerationKey, FoldGenerationEntry, FoldGenerationKeyHash>;
// When it was taken in, and the lowest relay count a copy of it came with.
struct AnnounceSeenEntry {
  std::chrono::steady_clock::time_point at;
  std::uint8_t hop_count = 0;
};
using AnnounceSeen = core::ShardedMap<AnnounceKey, AnnounceSeenEntry, AnnounceKeyHash>;
// Entries this old are pruned by the collection loop, whatever its period.
inline constexpr std::chrono::seconds kAnnounceSeenRetention{600};

// One version of one node's announcement, however it came.
struct AnnounceVersionKey {
  std::uint64_t publisher = 0;
  std::uint64_t version = 0;
  friend bool operator==(const AnnounceVersionKey&, const AnnounceVersionKey&) = default;
};
struct AnnounceVersionKeyHash {
  std::size_t operator()(const AnnounceVersionKey& k) const noexcept {
    return static_cast<std::size_t>(core::mix_hash(k.publisher ^ core::mix_hash(k.version)));
  }
};
// The peers known to hold one announcement version, each with the lowest relay count it is
// known to hold it by: a peer that handed on a copy holds it one relay below that copy's count,
// a peer this node handed a copy to holds it by that copy's count at most. The relay sends a
// peer a copy only when it comes by fewer relays than that. Kept as long as `seen` entries.
struct AnnounceHoldersEntry {
  std::chrono::steady_clock::time_point at;  // when the version was first noted
  std::vector<std::pair<std::uint64_t, std::uint8_t>> peers;
};
using AnnounceHolders = core::ShardedMap<AnnounceVersionKey, AnnounceHoldersEntry, AnnounceVersionKeyHash>;

// Notes that `peer` holds the version by `hops` relays; true when that is news (the peer was
// not known to hold it by as few): a relayed copy goes to a peer only then.
bool note_holder(AnnounceHolders& holders, const AnnounceVersionKey& key, std::uint64_t peer, std::uint8_t hops,
                 std::chrono::steady_clock::time_point now);

// Fold generations recorded longer ago than this are dropped by the collection loop.
inline constexpr std::chrono::seconds kFoldGenerationLife{3600};
inline constexpr std::chrono::seconds kFoldGenerationPeriod{300};

// Where a node's announcement versions start: the wall clock in microseconds when the node is
// built. The counter is not kept on disk, yet a node restarted on the same id starts above
// every version it announced before (it announces far less than once a microsecond), so its
// peers' folds, which keep only newer versions, take its announcements at once. Microseconds
// stay exact in JSON readers that hold numbers as doubles.
std::uint64_t announce_version_seed() noexcept;

struct AnnounceState {
  std::shared_ptr<fold::CapabilityFoldHandle> capability_fold;
  std::shared_ptr<fold::ReservationFoldHandle> reservation_fold;
  std::shared_ptr<fold::IslandFoldHandle> island_fold;
  std::shared_ptr<fold::CapabilitySetCache> capability_cache;  // made by the constructor
  std::shared_ptr<fold::ProximityGraph> proximity_graph;

  // The fold registry as the router of fold broadcasts.
  mutable std::shared_mutex fold_router_mutex;
  std::shared_ptr<fold::FoldChannelRouter> fold_channel_router;  // guarded by fold_router_mutex

  std::shared_ptr<AnnounceSeen> announce_seen = std::make_shared<AnnounceSeen>();
  std::shared_ptr<AnnounceHolders> announce_holders = std::make_shared<AnnounceHolders>();
  std::shared_ptr<FoldGenerations> fold_generations = std::make_shared<FoldGenerations>();
  std::shared_ptr<capability::WithdrawalSeqGate> withdrawal_gate = std::make_shared<capability::WithdrawalSeqGate>();
  std::shared_ptr<std::atomic<std::uint64_t>> withdrawal_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> announce_seq = std::make_shared<std::atomic<std::uint64_t>>(0);

  struct Baseline {
    std::shared_mutex mutex;
    std::optional<capability::CapabilitySet> set;  // guarded by mutex
  };
  std::shared_ptr<Baseline> announced_capabilities = std::make_shared<Baseline>();
  std::atomic<std::shared_ptr<const boost::unordered_flat_set<std::uint64_t>>> island_match_set{
      std::make_shared<const boost::unordered_flat_set<std::uint64_t>>()};

  // Changes of the locally served services and tools; no receiver at construction.
  std::shared_ptr<rt::WatchSender<std::uint64_t>> local_services_changed;

  // Announcements of the baseline set made so far.
  std::shared_ptr<std::atomic<std::uint64_t>> baseline_announcements = std::make_shared<std::atomic<std::uint64_t>>(0);

  // ---- the node's own announcement ----
  std::shared_ptr<LocalServiceRegistry> local_services;
  // Serialises announce attempts and re-signing; taken with a bounded wait (lock_announce_mu).
  std::shared_ptr<std::timed_mutex> announce_mu = std::make_shared<std::timed_mutex>();
  Duration announce_lock_deadline = std::chrono::seconds(30);
  std::shared_ptr<std::atomic<std::uint64_t>> announce_version =
      std::make_shared<std::atomic<std::uint64_t>>(announce_version_seed());
  struct EmissionSlot {
    std::atomic<std::shared_ptr<const LocalCapabilityEmission>> current;
  };
  std::shared_ptr<EmissionSlot> local_emission = std::make_shared<EmissionSlot>();
  struct RateCell {
    std::mutex mutex;
    AnnounceRateState state;  // guarded by mutex
  };
  std::shared_ptr<RateCell> announce_rate = std::make_shared<RateCell>();
  // The heat and causal tags of the storage sinks, kept apart from the host's set so that a
  // host announcement does not drop them; composition adds them. Each sink edit copies, edits
  // and stores under the one mutex.
  struct SinkTags {
    std::mutex mutex;
    capability::TagSet tags;  // guarded by mutex
  };
  std::shared_ptr<SinkTags> sink_tags = std::make_shared<SinkTags>();
  // The monotonic clock of the rate limit, de-duplication and corrective claims; tests set a
  // manual one before the node announces.
  std::shared_ptr<const transport::MonoClock> clock = transport::steady_mono_clock();

  // Corrective re-announcements toward peers that refused a subscription as unauthorized.
  struct CorrectiveWindow {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> start;  // guarded by mutex; none: construction
    std::uint32_t count = 0;                                     // guarded by mutex
  };
  std::shared_ptr<core::ShardedMap<std::uint64_t, bool, std::hash<std::uint64_t>>> corrective_claims =
      std::make_shared<core::ShardedMap<std::uint64_t, bool, std::hash<std::uint64_t>>>();
  std::shared_ptr<CorrectiveWindow> corrective_window = std::make_shared<CorrectiveWindow>();
  std::shared_ptr<std::atomic<std::uint64_t>> gc_cycles = std::make_shared<std::atomic<std::uint64_t>>(0);

  // The deferred and re-announcements: a child of the node's group, stopped with it and waited
  // for by shutdown.
  rt::TaskGroup tasks;

  // Builds the folds (each with its expiry task on `runtime`, 500 ms), the proximity graph of
  // `node_id` and the registry of the three folds (kinds 1, 3, 4).
  AnnounceState(const rt::Handle& runtime, std::uint64_t node_id, const rt::TaskGroup& node_tasks);

  // The next generation of a fold publication of (kind, origin), recorded now; a new entry
  // starts from the wall clock in microseconds, so generations of one key never go back.
  std::uint64_t next_fold_generation(std::uint16_t kind, std::uint64_t origin);
};

// Removes the fold generations recorded before `cutoff_unix_us`; returns how many went.
std::size_t collect_fold_generations(FoldGenerations& generations, std::uint64_t cutoff_unix_us);

struct GcInputs {
  Duration interval;
  std::shared_ptr<const transport::MonoClock> clock;
  std::shared_ptr<AnnounceSeen> announce_seen;
  std::shared_ptr<fold::ProximityGraph> proximity_graph;
  std::shared_ptr<std::atomic<std::uint64_t>> cycles;
  std::shared_ptr<AnnounceHolders> announce_holders;  // none: nothing to prune
};
// Every capability_gc_interval: forgets announcements taken in 600 s ago or longer (and who
// held them), then sweeps the proximity graph. The scoped discovery sweep joins it with organisation trust.
void capability_gc_pass(const GcInputs& in);
rt::awaitable<void> capability_gc_loop(GcInputs in, rt::StopSignal stop);

// Every 300 s: drops fold generations recorded more than 3600 s ago.
rt::awaitable<void> fold_generation_gc_loop(std::shared_ptr<FoldGenerations> generations, rt::StopSignal stop);

// Every capability_reannounce_interval: re-announces the stored set with the announcement
// time-to-live, through the node's self reference (a cycle without it is skipped). The first
// re-announcement comes one period after start.
rt::awaitable<void> capability_reannounce_loop(Duration interval, Duration ttl, std::shared_ptr<lifecycle::SelfRef> self,
                                               rt::StopSignal stop);

// Each change of the local services: after the debounce, re-announces and starts an event
// pingwave. Without the self reference it waits until start_arc sets it; with the node gone it ends.
// A debounce of kForever disables it.
rt::awaitable<void> capability_announce_on_change_loop(Duration debounce, Duration ttl,
                                                       rt::WatchReceiver<std::uint64_t> changes,
                                                       std::shared_ptr<lifecycle::SelfRef> self, rt::StopSignal stop);

}  // namespace vyx::mesh::node::announce
