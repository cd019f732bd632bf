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

#include "core/rt/notify.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "mesh/node/config.h"
#include "mesh/node/sensing/emitter.h"
#include "mesh/node/sensing/frames.h"
#include "mesh/node/sensing/incarnation.h"
#include "mesh/node/sensing/leader_fold.h"
#include "mesh/node/sensing/observations.h"
#include "mesh/node/sensing/table.h"

namespace vyx::mesh::node::sensing {

struct GateCell {
  std::mutex mutex;
  IncarnationSeqGate gate;  // guarded by mutex
};

struct EmitterCell {
  std::mutex mutex;
  std::optional<OriginEmitter> emitter;  // guarded by mutex
};

// A local consumer waiting for beats of one interest from one provider identity; counts only
// before its deadline. Nothing in the node adds one: an embedding consumer would.
struct CapabilityInterestExpectation {
  std::array<std::uint8_t, 32> provider_identity{};
  MonoTime deadline;
};
struct ExpectationCell {
  std::mutex mutex;
  std::map<CapabilityInterestKey, CapabilityInterestExpectation> expectations;  // guarded by mutex
};

struct SensingState {
  Key32 sensing_audience{};
  // The configured root, else the node's own entity id (then not explicit).
  Key32 owner_root{};
  bool owner_root_explicit = false;

  std::shared_ptr<TableCell> interest_table;
  std::shared_ptr<GateCell> gate = std::make_shared<GateCell>();
  std::shared_ptr<ObservationsCell> observations = std::make_shared<ObservationsCell>();
  std::shared_ptr<EmitterCell> origin_emitter = std::make_shared<EmitterCell>();
  std::shared_ptr<ExpectationCell> expectations = std::make_shared<ExpectationCell>();
  // Serialises the node's forwarding decisions; holds no data.
  std::shared_ptr<std::mutex> forward_lock = std::make_shared<std::mutex>();
  // The consumer watch: a counter local consumers await.
  std::shared_ptr<rt::WatchSender<std::uint64_t>> sensing_changed;
  std::shared_ptr<ReadinessEvaluators> evaluators = std::make_shared<ReadinessEvaluators>();
  std::shared_ptr<UpstreamDamper> damper = std::make_shared<UpstreamDamper>();
  // The rendezvous leader role (empty unless the node takes it) and the per-capability gates
  // of its fold reconciliation.
  std::shared_ptr<LeaderSlot> leader = std::make_shared<LeaderSlot>();
  std::shared_ptr<FoldGates> fold_gates = std::make_shared<FoldGates>();
  // Wakes the emitter loop when a registration fed it.
  std::shared_ptr<rt::Notify> sensing_wake = std::make_shared<rt::Notify>();
  std::shared_ptr<SensingCounters> counters = std::make_shared<SensingCounters>();

  // The deferred fold reconciliations: a child of the node's group, stopped with it and waited
  // for by shutdown.
  rt::TaskGroup tasks;

  // The emitter exists when sensing is enabled and an incarnation is configured.
  SensingState(const MeshNodeConfig& config, std::uint64_t node_id, const Key32& entity_id,
               const rt::TaskGroup& node_tasks);
  ~SensingState();
  SensingState(const SensingState&) = delete;
  SensingState& operator=(const SensingState&) = delete;
  bool has_origin_emitter() const;
};

}  // namespace vyx::mesh::node::sensing
