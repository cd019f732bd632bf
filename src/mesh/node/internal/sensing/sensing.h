// The node's sensing state: each table behind its own mutex, the values the sensing paths
// share, and what construction fixes. Lock orders: forward lock before the interest table;
// the table before the node-authority lock; the observations mutex is never held with the
// table's; the emitter mutex is released before the table's is taken; the leader mutex is
// never held with the table, observations or emitter mutexes.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/rt/notify.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/sensing/emitter.h"
#include "mesh/node/internal/sensing/frames.h"
#include "mesh/node/internal/sensing/incarnation.h"
#include "mesh/node/internal/sensing/leader_fold.h"
#include "mesh/node/internal/sensing/observations.h"
#include "mesh/node/internal/sensing/table.h"

namespace vyx::mesh::node {
class MeshNode;
}
namespace vyx::mesh::node::sensing {

// The beat gate of the node's intake behind its lock.
class GateCell {
 public:
  Admission admit(std::uint64_t origin, const Digest256& interest, std::uint64_t incarnation, std::uint64_t seq,
                  const Digest256& transcript) {
    std::lock_guard lock(mutex_);
    return gate_.admit(origin, interest, incarnation, seq, transcript);
  }

 private:
  std::mutex mutex_;
  IncarnationSeqGate gate_;  // guarded by mutex_
};

// The node's origin emitter behind its lock. A node without one answers nothing (or 0) and
// changes nothing.
class EmitterCell {
 public:
  struct Due {
    bool present = false;
    std::optional<MonoTime> due;  // the earliest stream's
  };

  void emplace(std::uint64_t origin, std::uint64_t incarnation, WireDuration minimum);
  bool present() const;
  std::optional<std::uint64_t> incarnation() const;
  std::optional<WireDuration> minimum_interval() const;
  std::size_t live() const;
  std::optional<std::uint64_t> tick() const;
  Due next_due() const;
  std::optional<EmitterRegistration> register_interest(const InterestSpec& spec, WireDuration interval, MonoTime now);
  std::optional<UnsignedAttestation> refusal_beat(const InterestSpec& spec, WireDuration floor, std::uint64_t epoch);
  void retire_if_stale(const Digest256& interest, std::uint64_t cutoff);
  std::optional<std::vector<DueBeat>> take_due(MonoTime now, std::uint64_t epoch);
  // The origin refused intervals below `floor`: the refusal beat, with the stream registered
  // again at the row's new interval (an Update) or retired (a Release), all under one hold.
  std::optional<UnsignedAttestation> refuse(const InterestSpec& spec, WireDuration floor, std::uint64_t epoch,
                                            const RowAction& action, const Digest256& interest, MonoTime now);

 private:
  mutable std::mutex mutex_;
  std::optional<OriginEmitter> emitter_;  // guarded by mutex_
};

// A local consumer waiting for beats of one interest from one provider identity; counts only
// before its deadline. Nothing in the node adds one: an embedding consumer would.
struct CapabilityInterestExpectation {
  std::array<std::uint8_t, 32> provider_identity{};
  MonoTime deadline;
};
class ExpectationCell {
 public:
  // Adds or replaces the expectation of `key`.
  void expect(const CapabilityInterestKey& key, CapabilityInterestExpectation expectation);
  // The provider identity of the expectation of `key` while it is before its deadline.
  std::optional<std::array<std::uint8_t, 32>> live_identity(const CapabilityInterestKey& key, MonoTime now) const;

 private:
  mutable std::mutex mutex_;
  std::map<CapabilityInterestKey, CapabilityInterestExpectation> expectations_;  // guarded by mutex_
};

struct SensingCtx;

// The part itself. Its fields are private: the node's sources and its tests reach them
// through the methods below, each of which takes the one lock of the cell it reads or
// changes (and no other); the sensing paths work through a SensingCtx, which shares the
// cells and follows the lock orders above.
class SensingState {
 public:
  // The emitter exists when sensing is enabled and an incarnation is configured.
  SensingState(const MeshNodeConfig& config, std::uint64_t node_id, const Key32& entity_id,
               const rt::TaskGroup& node_tasks);
  ~SensingState();
  SensingState(const SensingState&) = delete;
  SensingState& operator=(const SensingState&) = delete;

  // ---- what construction fixed ----
  const Key32& audience() const noexcept { return sensing_audience_; }
  bool has_origin_emitter() const;

  // ---- what the node's other parts hold ----
  // Gives a sensing context every handle of the part (the context's other fields are the
  // node's).
  void share_into(SensingCtx& ctx) const;
  // What the announcement intake's leader reconciliation works with.
  LeaderFoldHandles leader_fold_handles() const;
  // The consumer watch: a counter local consumers await, raised by every sensing change.
  const std::shared_ptr<rt::WatchSender<std::uint64_t>>& consumer_watch() const noexcept { return sensing_changed_; }
  void bump_consumer_watch() const;
  rt::WatchReceiver<std::uint64_t> subscribe_changes() const { return sensing_changed_->subscribe(); }
  std::uint64_t change_count() const { return sensing_changed_->borrow(); }
  // The part's group, for the node's shutdown to join.
  rt::TaskGroup& task_group() noexcept { return tasks_; }
  const SensingCounters& counters() const noexcept { return *counters_; }

  // ---- the interest table (its lock) ----
  std::optional<DownstreamEntry> downstream_entry(const ProviderInterestKey& key, const DownstreamId& branch) const;
  std::size_t interest_row_count() const;
  RegisterResult register_branch(const ProviderInterestKey& key, const DownstreamId& branch, WireDuration interval,
                                 WireDuration lease, const std::array<std::uint8_t, 32>& scope, MonoTime now);

  // ---- the origin emitter (its lock); nothing, or 0, without one ----
  std::optional<std::uint64_t> emitter_incarnation() const;
  std::optional<WireDuration> emitter_minimum_interval() const;
  std::size_t emitter_live_streams() const;
  std::optional<EmitterRegistration> register_emitter_interest(const InterestSpec& spec, WireDuration interval,
                                                               MonoTime now);
  // Wakes the emitter loop to look at its streams again.
  void wake_emitter() const;

  // ---- what local consumers see (the observations' lock, or the expectations') ----
  void expect_beats(const CapabilityInterestKey& key, CapabilityInterestExpectation expectation);
  std::optional<ConsumerView> consumer_view(const ProviderInterestKey& key) const;
  std::optional<ReadinessAttestation> latest_attestation(const ProviderInterestKey& key) const;
  // The refusal held for the key, if any.
  std::optional<ReadinessAttestation> held_refusal(const ProviderInterestKey& key) const;

  // ---- the provider's evaluators (their lock) ----
  void set_evaluator(const CapabilityId& capability, std::shared_ptr<ReadinessEvaluator> evaluator);

  // ---- the leader role (the slot's lock) ----
  // Makes the node a rendezvous leader (an empty role ends it).
  void install_leader(std::shared_ptr<LeaderRole> leader);
  // The interests the leader holds; 0 without the role.
  std::size_t leader_interest_count() const;
  std::size_t fold_gate_count() const { return fold_gates_->size(); }

 private:
  Key32 sensing_audience_{};
  // The configured root, else the node's own entity id (then not explicit).
  Key32 owner_root_{};
  bool owner_root_explicit_ = false;

  std::shared_ptr<TableCell> interest_table_;
  std::shared_ptr<GateCell> gate_ = std::make_shared<GateCell>();
  std::shared_ptr<ObservationsCell> observations_ = std::make_shared<ObservationsCell>();
  std::shared_ptr<EmitterCell> origin_emitter_ = std::make_shared<EmitterCell>();
  std::shared_ptr<ExpectationCell> expectations_ = std::make_shared<ExpectationCell>();
  // Serialises the node's forwarding decisions; holds no data.
  std::shared_ptr<std::mutex> forward_lock_ = std::make_shared<std::mutex>();
  std::shared_ptr<rt::WatchSender<std::uint64_t>> sensing_changed_;
  std::shared_ptr<ReadinessEvaluators> evaluators_ = std::make_shared<ReadinessEvaluators>();
  std::shared_ptr<UpstreamDamper> damper_ = std::make_shared<UpstreamDamper>();
  // The rendezvous leader role (empty unless the node takes it) and the per-capability gates
  // of its fold reconciliation.
  std::shared_ptr<LeaderSlot> leader_ = std::make_shared<LeaderSlot>();
  std::shared_ptr<FoldGates> fold_gates_ = std::make_shared<FoldGates>();
  // Wakes the emitter loop when a registration fed it.
  std::shared_ptr<rt::Notify> sensing_wake_ = std::make_shared<rt::Notify>();
  std::shared_ptr<SensingCounters> counters_ = std::make_shared<SensingCounters>();

  // The deferred fold reconciliations: a child of the node's group, stopped with it and waited
  // for by shutdown.
  rt::TaskGroup tasks_;
};

}  // namespace vyx::mesh::node::sensing
