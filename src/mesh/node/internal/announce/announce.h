// Capability state and announcements: the three folds with their expiry tasks, the capability
// set cache, the fold registry that routes fold broadcasts by kind, announcements already
// taken in, the node's baseline capability set, the withdrawal gate and fold generations, and
// the loops that expire capability state and re-announce the node.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "core/rt/join_handle.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "core/sharded_map.h"
#include "mesh/capability/capability_set.h"
#include "mesh/capability/withdrawal_gate.h"
#include "mesh/fold/fold_fwd.h"
#include "mesh/identity/entity_id.h"
#include "mesh/node/capability_owner.h"
#include "mesh/node/internal/announce/emission.h"
#include "mesh/node/internal/announce/local_services.h"
#include "mesh/node/internal/intake/piece_copies.h"
#include "mesh/node/config.h"
#include "transport/mono_clock.h"
#include "mesh/node/internal/lifecycle/self_ref.h"

// The folds are held through pointers only: their headers are included where they are used.
namespace vyx::mesh::fold {
class CapabilitySetCache;
class FoldChannelRouter;
}  // namespace vyx::mesh::fold

namespace vyx::mesh::node::announce {

struct AnnounceUses;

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
// The signed reservation behind each claim that stands in this node's reservation fold, the
// node's own or one its fold took from a peer, kept to answer a claim the fold keeps out: the
// claimant's fold, which knew nothing of the standing claim (it joined, restarted or resumed
// since the last renewal, or lies beyond the holder's direct peers), learns it while its own
// claim is still inside its settle window, and the claimant answers "lost" rather than holding
// the island beside the holder. A claim is answered once to each peer that brings it, so two
// nodes that each hold the island in their own fold do not answer each other without end.
class StandingClaims {
 public:
  // The reservation of `publisher` at `generation` now stands for the island. True when the
  // table has grown to twice its size after the last prune (and at least 64): time to prune.
  bool store(std::uint64_t island, std::uint64_t publisher, std::uint64_t generation, Bytes frame);
  void forget(std::uint64_t island);
  // The frame of the island's claim by `publisher` at `generation`, for `sender`, which brought
  // `claimant`'s claim of `claim_generation`: nothing when the stored claim is another one, or
  // the sender was answered for that claim (or a later one of the claimant) already.
  std::optional<Bytes> answer(std::uint64_t island, std::uint64_t publisher, std::uint64_t generation,
                              std::uint64_t sender, std::uint64_t claimant, std::uint64_t claim_generation);
  // Keeps only the islands whose stored claim `stands(island, publisher, generation)`.
  void prune(const std::function<bool(std::uint64_t, std::uint64_t, std::uint64_t)>& stands);
  std::size_t size() const;

 private:
  struct Claim {
    std::uint64_t publisher = 0;
    std::uint64_t generation = 0;
    Bytes frame;
    // (sender, claimant) -> the claimant's last claim answered to that sender
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::uint64_t> answered;
  };
  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Claim> claims_;
  std::size_t prune_at_ = 64;
};

// Reservations handed on from nodes this one knows no identity of yet (neither their relayed
// announcement nor, for a peer, its own has arrived; they repeat every 150 s): such a
// reservation cannot be checked, so it is held until the identity arrives and then taken and
// handed on as if it had just come, so that a node joining between a holder and a claimant
// passes the holder's claim on. At most kMaxHeldReservations are held, each for at most
// kReservationHoldTime (past it the fold would have dropped the claim again); a newer one of the
// same publisher and island takes the place of the one before, and a full table drops its
// oldest. A frame longer than kMaxHeldReservationBytes is no reservation this node would sign
// (those take under 200 bytes) and is not held.
inline constexpr std::size_t kMaxHeldReservations = 256;
inline constexpr std::chrono::seconds kReservationHoldTime{30};
inline constexpr std::size_t kMaxHeldReservationBytes = 512;

class HeldReservations {
 public:
  using Clock = std::chrono::steady_clock;
  // Takes one held reservation: the peer that brought it and its frame.
  using Replay = std::function<void(std::uint64_t sender, ByteView frame)>;

  void hold(std::uint64_t publisher, std::uint64_t island, std::uint64_t sender, Bytes frame, Clock::time_point now);
  // The identity of `publisher` arrived: its reservations still within their hold go to the
  // replay (installed by set_replay), oldest first, outside the table's lock.
  void release(std::uint64_t publisher, Clock::time_point now);
  void set_replay(Replay replay);
  std::size_t size() const;

 private:
  struct Held {
    std::uint64_t publisher = 0;
    std::uint64_t island = 0;
    std::uint64_t sender = 0;
    Bytes frame;
    Clock::time_point at;
  };
  mutable std::mutex mu_;
  std::deque<Held> held_;  // oldest first
  std::atomic<std::size_t> count_{0};  // read without the lock: most identities find none held
  std::shared_ptr<const Replay> replay_;
};

// The identities of nodes that are no direct peers, from their signed announcements relayed to
// this node: a reservation a peer hands on from one of them is checked under it. Kept as long
// as `seen` entries after the last announcement, and for at most kMaxRelayedEntities nodes.
struct RelayedEntity {
  identity::EntityId entity;
  std::chrono::steady_clock::time_point at;
};
using RelayedEntities = core::ShardedMap<std::uint64_t, RelayedEntity, std::hash<std::uint64_t>>;
inline constexpr std::size_t kMaxRelayedEntities = 10'000;

// For each node whose signed announcement the capability fold holds, the process key that
// announcement named, and the few processes the fold held before it: a later process announcing
// below the fold's version is told from a reordered copy of the same process's by the first,
// and from a replayed announcement of an earlier process by the others. Emptied should it ever
// hold kMaxFoldedProcesses nodes, which only forgets what a later process could be told from.
struct FoldedProcess {
  static constexpr std::size_t kEarlierKept = 4;
  Key32 key{};
  std::array<Key32, kEarlierKept> earlier{};  // newest first; all zero past those known
  // Whether `k` is the key or one of the earlier ones.
  bool knows(const Key32& k) const noexcept {
    return k == key || std::find(earlier.begin(), earlier.end(), k) != earlier.end();
  }
  // `k` becomes the key; the key before it goes first among the earlier ones.
  void fold(const Key32& k) noexcept {
    if (k == key) return;
    std::move_backward(earlier.begin(), earlier.end() - 1, earlier.end());
    earlier.front() = key;
    key = k;
  }
};
using FoldedProcesses = core::ShardedMap<std::uint64_t, FoldedProcess, std::hash<std::uint64_t>>;
inline constexpr std::size_t kMaxFoldedProcesses = 1u << 16;

// For each node with a staged session, the signed announcement that came on it and could not
// prove it yet (not fresh enough while the node's current session lives), with that session's
// id. Taken again once the current session's process is declared failed, when the staged
// session's next packet comes: a process whose clock reads more than an announcement's
// lifetime behind its predecessor's can give no fresher one. At most kMaxHeldProofs nodes, an
// announcement of at most kMaxHeldProofBytes each (a larger one waits for the node's next),
// forgotten with the announcements seen as long ago (kAnnounceSeenRetention).
struct HeldProof {
  std::uint64_t session_id = 0;
  Bytes event;
  std::chrono::steady_clock::time_point at;
};
using HeldProofs = core::ShardedMap<std::uint64_t, HeldProof, std::hash<std::uint64_t>>;
inline constexpr std::size_t kMaxHeldProofs = 256;
inline constexpr std::size_t kMaxHeldProofBytes = 64 * 1024;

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

// The node's stored capability set, one part per owner: every re-announcement starts from
// their union. Tags are merged; a metadata key stated by two owners keeps the later owner's
// value (the tool publisher's over the host's).
class BaselineSet {
 public:
  // The union of the stored parts; an empty set before any owner announced one.
  capability::CapabilitySet snapshot() const;
  // The owner's next decision, later than every one taken before.
  CapabilityPart claim(CapabilityOwner owner);
  // The union as it would be with `at`'s part replaced by `part`; nothing is stored. Nothing
  // when a later decision of the owner is stored: `part` is out of date.
  std::optional<capability::CapabilitySet> snapshot_with(CapabilityPart at, const capability::CapabilitySet& part) const;
  // Stores `part` as `at.owner`'s part unless a later decision of the owner is stored; false then.
  bool store(CapabilityPart at, capability::CapabilitySet part);

 private:
  mutable std::shared_mutex mutex_;
  std::array<capability::CapabilitySet, kCapabilityOwners> parts_;  // guarded by mutex_
  std::array<std::uint64_t, kCapabilityOwners> stored_{};           // the stored parts' generations; guarded by mutex_
  std::array<std::atomic<std::uint64_t>, kCapabilityOwners> claimed_{};  // the last generation claimed
};

// The broadcast rate state: when the last broadcast went, the deferred send pending, and the
// services generation the last broadcast carried. Every method takes the one mutex.
class AnnounceRate {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // What an attempt may do at `now`.
  struct Decision {
    bool send = false;                       // broadcast now; else the attempt is deferred
    std::uint64_t seq = 0;                   // with send: the send's number
    std::optional<TimePoint> previous;       // with send: the last send before it
    std::optional<std::uint64_t> deferral;   // without send: the token of a deferred send to start
    Duration delay{};                        // with a deferral: until the interval has passed
  };
  // Sends now when nothing was sent yet, when `generation` is above the last sent one, with
  // `force`, or once `interval` has passed since the last send (recording `now` as the last
  // send); otherwise defers, and with `may_defer` and no deferred send pending, starts one
  // (its token and delay returned, its send left to the caller).
  Decision decide(TimePoint now, std::uint64_t generation, Duration interval, bool force, bool may_defer);
  // The deferred send of `token`, when still the pending one: taken, its send recorded at `now`.
  struct Taken {
    std::uint64_t seq = 0;
    std::optional<TimePoint> previous;
  };
  std::optional<Taken> take_deferred(std::uint64_t token, TimePoint now);
  // The token of a deferred send that repeats the broadcast just made, when no deferred send
  // is pending.
  std::optional<std::uint64_t> defer_repeat();
  // Undoes the record of send `seq` when nothing was sent after all and no later send came.
  void restore_last_sent(std::uint64_t seq, std::optional<TimePoint> previous);
  void raise_sent_generation(std::uint64_t generation);
  void clear_deferred();
  // The next announcement goes out at once.
  void forget_last_sent();
  AnnounceRateState snapshot() const;

 private:
  mutable std::mutex mutex_;
  AnnounceRateState state_;  // guarded by mutex_
};

// The heat and causal tags of the storage sinks, kept apart from the host's set so that a
// host announcement does not drop them; composition adds them. Each sink edit copies, edits
// and stores under the one mutex.
class SinkTags {
 public:
  template <class Edit>
  void edit(Edit&& edit) {
    std::lock_guard lock(mutex_);
    edit(tags_);
  }
  void add_to(capability::TagSet& out) const;
  capability::TagSet snapshot() const;

 private:
  mutable std::mutex mutex_;
  capability::TagSet tags_;  // guarded by mutex_
};

// The budget of corrective re-announcements: at most 8 in a 10-second window.
class CorrectiveWindow {
 public:
  // One unit of the window that holds `now`, when one is left.
  bool take(std::chrono::steady_clock::time_point now);
  void give_back();

 private:
  std::mutex mutex_;
  std::optional<std::chrono::steady_clock::time_point> start_;  // guarded by mutex_; none: construction
  std::uint32_t count_ = 0;                                     // guarded by mutex_
};

// The fold registry as the router of fold broadcasts.
class FoldRouterSlot {
 public:
  explicit FoldRouterSlot(std::shared_ptr<fold::FoldChannelRouter> router) : router_(std::move(router)) {}
  std::shared_ptr<fold::FoldChannelRouter> get() const {
    std::shared_lock lock(mutex_);
    return router_;
  }
  void set(std::shared_ptr<fold::FoldChannelRouter> router) {
    std::unique_lock lock(mutex_);
    router_ = std::move(router);
  }
  // Calls `fn` with the router under the shared lock; false when there is none.
  template <class F>
  bool with(F&& fn) const {
    std::shared_lock lock(mutex_);
    if (!router_) return false;
    fn(*router_);
    return true;
  }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<fold::FoldChannelRouter> router_;  // guarded by mutex_
};

// The node's announcement state. The folds, the graph, the tables and the counters handed to
// other parts' loops are shared pointers fixed at construction; each piece with a lock of its
// own is one of the classes above. The announce lock serialises announce attempts and
// re-signing; it is taken with a bounded wait.
class AnnounceState {
 public:
  using CorrectiveClaims = core::ShardedMap<std::uint64_t, bool, std::hash<std::uint64_t>>;
  using IslandSet = boost::unordered_flat_set<std::uint64_t>;

  // Builds the folds (each with its expiry task on `runtime`, 500 ms), the proximity graph of
  // `node_id` and the registry of the three folds (kinds 1, 3, 4).
  AnnounceState(const rt::Handle& runtime, std::uint64_t node_id, const rt::TaskGroup& node_tasks);

  // ---- the folds and the graph ----
  const std::shared_ptr<fold::CapabilityFoldHandle>& capability_fold() const noexcept { return capability_fold_; }
  const std::shared_ptr<fold::ReservationFoldHandle>& reservation_fold() const noexcept { return reservation_fold_; }
  const std::shared_ptr<fold::IslandFoldHandle>& island_fold() const noexcept { return island_fold_; }
  const std::shared_ptr<fold::CapabilitySetCache>& capability_cache() const noexcept { return capability_cache_; }
  const std::shared_ptr<fold::ProximityGraph>& proximity_graph() const noexcept { return proximity_graph_; }
  // The islands left out of every match (none so far).
  std::shared_ptr<const IslandSet> island_match_exclusions() const { return island_match_set_.load(); }

  std::shared_ptr<fold::FoldChannelRouter> fold_router() const { return fold_router_.get(); }
  void set_fold_router(std::shared_ptr<fold::FoldChannelRouter> router) { fold_router_.set(std::move(router)); }
  // Calls `fn` with the fold router under its shared lock; false when there is none.
  template <class F>
  bool with_fold_router(F&& fn) const {
    return fold_router_.with(std::forward<F>(fn));
  }

  // The numbers this node's announcement was last cut into pieces under, per peer: its copies
  // fill one another's gaps.
  intake::PieceCopies& piece_copies() const noexcept { return *piece_copies_; }
  const std::shared_ptr<intake::PieceCopies>& piece_copies_handle() const noexcept { return piece_copies_; }

  // ---- announcements taken in, withdrawals, fold generations ----
  const std::shared_ptr<AnnounceSeen>& announce_seen() const noexcept { return announce_seen_; }
  const std::shared_ptr<AnnounceHolders>& announce_holders() const noexcept { return announce_holders_; }
  const std::shared_ptr<FoldGenerations>& fold_generations() const noexcept { return fold_generations_; }
  const std::shared_ptr<capability::WithdrawalSeqGate>& withdrawal_gate() const noexcept { return withdrawal_gate_; }
  const std::shared_ptr<std::atomic<std::uint64_t>>& withdrawal_seq() const noexcept { return withdrawal_seq_; }
  // The next generation of a fold publication of (kind, origin), recorded now; a new entry
  // starts from the wall clock in microseconds, so generations of one key never go back.
  std::uint64_t next_fold_generation(std::uint16_t kind, std::uint64_t origin);
  // The reservations behind the claims standing in the reservation fold.
  StandingClaims& standing_claims() const noexcept { return *standing_claims_; }
  // Records the reservation of `publisher` at `generation` as the island's standing claim,
  // pruning the table of claims the fold no longer holds as it grows.
  void note_standing_claim(std::uint64_t island, std::uint64_t publisher, std::uint64_t generation, Bytes frame) const;
  // Nodes known only through relayed announcements, with their identities.
  const std::shared_ptr<RelayedEntities>& relayed_entities() const noexcept { return relayed_entities_; }
  // The process behind each node's folded direct announcement.
  const std::shared_ptr<FoldedProcesses>& folded_processes() const noexcept { return folded_processes_; }
  // Reservations waiting for their publisher's identity.
  const std::shared_ptr<HeldReservations>& held_reservations() const noexcept { return held_reservations_; }
  // Announcements on staged sessions waiting for the current session's process to fail.
  const std::shared_ptr<HeldProofs>& held_proofs() const noexcept { return held_proofs_; }

  // ---- the local services ----
  const std::shared_ptr<LocalServiceRegistry>& local_services() const noexcept { return local_services_; }
  // The change signal of the local services, which the announce-on-change loop follows.
  const std::shared_ptr<rt::WatchSender<std::uint64_t>>& local_services_changed() const noexcept {
    return local_services_changed_;
  }
  // Raises the change signal: the announce-on-change loop re-announces from the baseline.
  void note_local_services_changed() const;

  // ---- the node's own announcement ----
  // The announce lock within the deadline (30 s), waited for in 50 ms slices on the calling
  // thread; nothing when the deadline passed.
  std::optional<std::unique_lock<std::timed_mutex>> lock_announce() const;
  Duration announce_lock_deadline() const noexcept { return announce_lock_deadline_; }
  // Tests shorten it before the node announces.
  void set_announce_lock_deadline(Duration d) noexcept { announce_lock_deadline_ = d; }

  // The union of the stored owners' sets, or an empty set.
  capability::CapabilitySet baseline() const { return baseline_.snapshot(); }
  CapabilityPart claim_baseline_part(CapabilityOwner owner) { return baseline_.claim(owner); }
  std::optional<capability::CapabilitySet> baseline_with(CapabilityPart at, const capability::CapabilitySet& part) const {
    return baseline_.snapshot_with(at, part);
  }
  bool set_baseline(CapabilityPart at, capability::CapabilitySet part) { return baseline_.store(at, std::move(part)); }
  // Announcements of the baseline set made so far.
  void note_baseline_announcement() noexcept { baseline_announcements_.fetch_add(1, std::memory_order_relaxed); }
  std::uint64_t baseline_announcements() const noexcept { return baseline_announcements_.load(); }

  // The version of the last composed announcement, and the next one (counted now).
  std::uint64_t announce_version() const noexcept { return announce_version_->load(); }
  std::uint64_t next_announce_version() noexcept { return announce_version_->fetch_add(1) + 1; }
  // The counter itself, for the sensing epoch.
  const std::shared_ptr<std::atomic<std::uint64_t>>& announce_version_counter() const noexcept {
    return announce_version_;
  }

  std::shared_ptr<const LocalCapabilityEmission> current_emission() const { return emission_.load(); }
  void publish_emission(std::shared_ptr<const LocalCapabilityEmission> emission) { emission_.store(std::move(emission)); }

  AnnounceRate& rate() noexcept { return *rate_; }
  const AnnounceRate& rate() const noexcept { return *rate_; }
  // A callback that lets the next announcement go out at once; it may outlive the state.
  std::function<void()> pacing_reset() const;

  template <class Edit>
  void edit_sink_tags(Edit&& edit) {
    sink_tags_.edit(std::forward<Edit>(edit));
  }
  void add_sink_tags_to(capability::TagSet& out) const { sink_tags_.add_to(out); }
  capability::TagSet sink_tags() const { return sink_tags_.snapshot(); }

  // The monotonic clock of the rate limit, de-duplication and corrective claims; tests set a
  // manual one before the node announces.
  const std::shared_ptr<const transport::MonoClock>& clock() const noexcept { return clock_; }
  void set_clock(std::shared_ptr<const transport::MonoClock> clock) noexcept { clock_ = std::move(clock); }

  // ---- corrective re-announcements toward peers that refused a subscription as unauthorized ----
  const std::shared_ptr<CorrectiveClaims>& corrective_claims() const noexcept { return corrective_claims_; }
  // True when one corrective re-announcement toward `peer` may go: at most one claim per peer
  // until released, at most 8 per 10-second window.
  bool claim_corrective(std::uint64_t peer);
  // Releases the claim of `peer` and, when it was held, its budget unit.
  void release_corrective(std::uint64_t peer);

  // ---- the loops ----
  // The deferred and relayed announcements and the loops below: a child of the node's group,
  // stopped with it and waited for by shutdown. The stop ends each loop at its current wait
  // and drops a deferred send not yet due; an attempt past its wait finishes its broadcast.
  rt::TaskGroup& tasks() noexcept { return tasks_; }
  // Completed collection passes.
  std::uint64_t gc_cycles() const noexcept { return gc_cycles_->load(); }
  // The collection loop of announcements taken in and the graph, every `interval`.
  rt::JoinHandle<void> spawn_capability_gc(Duration interval);
  // The re-announcement loop (every `reannounce_interval`), the announce-on-change loop (after
  // `debounce`), both announcing with `ttl` through the node's self reference and holding the
  // part's record `uses` weakly, and the fold-generation collection, spawned in that order.
  struct Announcers {
    rt::JoinHandle<void> reannounce;
    rt::JoinHandle<void> on_change;
    rt::JoinHandle<void> generation_gc;
  };
  Announcers spawn_announcers(Duration reannounce_interval, Duration debounce, Duration ttl, const AnnounceUses& uses);

 private:
  std::shared_ptr<fold::CapabilityFoldHandle> capability_fold_;
  std::shared_ptr<fold::ReservationFoldHandle> reservation_fold_;
  std::shared_ptr<fold::IslandFoldHandle> island_fold_;
  std::shared_ptr<fold::CapabilitySetCache> capability_cache_;
  std::shared_ptr<fold::ProximityGraph> proximity_graph_;
  FoldRouterSlot fold_router_;

  std::shared_ptr<intake::PieceCopies> piece_copies_ = std::make_shared<intake::PieceCopies>();
  std::shared_ptr<AnnounceSeen> announce_seen_ = std::make_shared<AnnounceSeen>();
  std::shared_ptr<AnnounceHolders> announce_holders_ = std::make_shared<AnnounceHolders>();
  std::shared_ptr<FoldGenerations> fold_generations_ = std::make_shared<FoldGenerations>();
  std::shared_ptr<StandingClaims> standing_claims_ = std::make_shared<StandingClaims>();
  std::shared_ptr<RelayedEntities> relayed_entities_ = std::make_shared<RelayedEntities>();
  std::shared_ptr<FoldedProcesses> folded_processes_ = std::make_shared<FoldedProcesses>();
  std::shared_ptr<HeldReservations> held_reservations_ = std::make_shared<HeldReservations>();
  std::shared_ptr<HeldProofs> held_proofs_ = std::make_shared<HeldProofs>();
  std::shared_ptr<capability::WithdrawalSeqGate> withdrawal_gate_ = std::make_shared<capability::WithdrawalSeqGate>();
  std::shared_ptr<std::atomic<std::uint64_t>> withdrawal_seq_ = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::atomic<std::shared_ptr<const IslandSet>> island_match_set_{std::make_shared<const IslandSet>()};

  std::shared_ptr<rt::WatchSender<std::uint64_t>> local_services_changed_;
  std::shared_ptr<LocalServiceRegistry> local_services_;

  BaselineSet baseline_;
  std::atomic<std::uint64_t> baseline_announcements_{0};
  mutable std::timed_mutex announce_mu_;
  Duration announce_lock_deadline_ = std::chrono::seconds(30);
  std::shared_ptr<std::atomic<std::uint64_t>> announce_version_ =
      std::make_shared<std::atomic<std::uint64_t>>(announce_version_seed());
  std::atomic<std::shared_ptr<const LocalCapabilityEmission>> emission_;
  std::shared_ptr<AnnounceRate> rate_ = std::make_shared<AnnounceRate>();
  SinkTags sink_tags_;
  std::shared_ptr<const transport::MonoClock> clock_ = transport::steady_mono_clock();

  std::shared_ptr<CorrectiveClaims> corrective_claims_ = std::make_shared<CorrectiveClaims>();
  CorrectiveWindow corrective_window_;
  std::shared_ptr<std::atomic<std::uint64_t>> gc_cycles_ = std::make_shared<std::atomic<std::uint64_t>>(0);

  rt::TaskGroup tasks_;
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
  std::shared_ptr<RelayedEntities> relayed_entities;  // none: nothing to prune
  std::shared_ptr<HeldProofs> held_proofs;            // none: nothing to prune
};
// Every capability_gc_interval: forgets announcements taken in 600 s ago or longer (and who
// held them, the relayed identities last announced and the proofs held that long ago), then sweeps the
// proximity graph. The scoped discovery sweep joins it with organisation trust.
void capability_gc_pass(const GcInputs& in);
rt::awaitable<void> capability_gc_loop(GcInputs in, rt::StopSignal stop);

// Every 300 s: drops fold generations recorded more than 3600 s ago.
rt::awaitable<void> fold_generation_gc_loop(std::shared_ptr<FoldGenerations> generations, rt::StopSignal stop);

// Every capability_reannounce_interval: re-announces the stored set with the announcement
// time-to-live, through the node's self reference (a cycle without it is skipped), holding the
// record for the cycle. The first re-announcement comes one period after start.
rt::awaitable<void> capability_reannounce_loop(Duration interval, Duration ttl, std::shared_ptr<lifecycle::SelfRef> self,
                                               std::weak_ptr<const AnnounceUses> uses, rt::StopSignal stop);

// Each change of the local services: after the debounce, re-announces and starts an event
// pingwave. Without the self reference it waits until start_arc sets it; with the node gone it ends.
// A debounce of kForever disables it.
rt::awaitable<void> capability_announce_on_change_loop(Duration debounce, Duration ttl,
                                                       rt::WatchReceiver<std::uint64_t> changes,
                                                       std::shared_ptr<lifecycle::SelfRef> self,
                                                       std::weak_ptr<const AnnounceUses> uses, rt::StopSignal stop);

}  // namespace vyx::mesh::node::announce
