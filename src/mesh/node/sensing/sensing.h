// The node's sensing role: the interest table, the origin emitter (present only when sensing
// is enabled with an incarnation), the change signal of sensing state and the emitter loop.
// Owned by sensing; the narrow types here hold what construction fixes, for the sensing paths
// to fill in.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/rt/notify.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "mesh/node/config.h"
#include "mesh/node/sensing/frames.h"
#include "mesh/node/sensing/leader_fold.h"
#include "mesh/node/sensing/table.h"

namespace vyx::mesh::node::sensing {

// The provider-side beat emitter of this node.
struct OriginEmitter {
  std::uint64_t node_id = 0;
  std::uint64_t incarnation = 0;
  Duration beat_interval{};
  std::chrono::steady_clock::time_point next_beat;
  std::uint64_t beats_sent = 0;
};

struct SensingState {
  Key32 sensing_audience{};
  struct Table {
    explicit Table(std::uint64_t row_limit) : table(row_limit) {}
    std::mutex mutex;
    InterestTable table;  // guarded by mutex
  };
  std::shared_ptr<Table> interest_table;
  struct Emitter {
    std::mutex mutex;
    std::optional<OriginEmitter> emitter;  // guarded by mutex
  };
  std::shared_ptr<Emitter> origin_emitter = std::make_shared<Emitter>();
  std::shared_ptr<rt::WatchSender<std::uint64_t>> sensing_changed;
  // The rendezvous leader role (empty unless the node takes it) and the per-capability gates
  // of its fold reconciliation.
  std::shared_ptr<LeaderSlot> leader = std::make_shared<LeaderSlot>();
  std::shared_ptr<FoldGates> fold_gates = std::make_shared<FoldGates>();
  std::shared_ptr<rt::Notify> sensing_wake = std::make_shared<rt::Notify>();
  std::shared_ptr<SensingCounters> counters = std::make_shared<SensingCounters>();
  std::shared_ptr<std::atomic<std::uint64_t>> sensing_seq = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<std::atomic<std::uint8_t>> sensing_gate = std::make_shared<std::atomic<std::uint8_t>>(0);
  std::atomic<std::uint64_t> sensing_lease_next{1};

  // The audience is the configured one, else the node's own entity id; the emitter exists
  // when sensing is enabled and an incarnation is configured.
  // The deferred fold reconciliations: a child of the node's group, stopped with it and waited
  // for by shutdown.
  rt::TaskGroup tasks;

  SensingState(const MeshNodeConfig& config, std::uint64_t node_id, const Key32& entity_id,
               const rt::TaskGroup& node_tasks);
  bool has_origin_emitter() const;
};

// Sleeps until the emitter's next beat (or `sensing_wake`), then sends what is due. Ends at
// the stop.
rt::awaitable<void> sensing_emitter_loop(std::shared_ptr<SensingState::Emitter> emitter,
                                         std::shared_ptr<rt::Notify> wake, rt::StopSignal stop);

}  // namespace vyx::mesh::node::sensing
