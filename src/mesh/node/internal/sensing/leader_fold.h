// The rendezvous leader's answer to a changed capability fold. When a capability announcement
// has been folded in, every capability the leader holds interests of is reconciled again, at
// once, and at most once per 100 ms per capability: a burst of announcements gives one
// immediate run and at most one deferred run at the end of the window (the per-capability fold
// gate). Without a leader nothing happens, not even a gate.
//
// The leader slot is empty unless something takes the leader role; the role supplies the
// capabilities of its interests and the re-resolution of one capability.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "crypto/digest.h"

namespace vyx::mesh::node::sensing {

class SensingLeader;

using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::chrono::milliseconds kFoldGateWindow{100};
inline constexpr std::size_t kFoldGatePruneAbove = 4096;

// What a node holding the leader role answers.
class LeaderRole {
 public:
  virtual ~LeaderRole() = default;
  // The distinct capabilities of the leader's interests, each once, in the order met.
  virtual std::vector<Bytes> interest_capabilities() const = 0;
  // Re-resolves every interest of one capability; true when any interest's providers or
  // backups changed or an interest was removed.
  virtual bool reconcile_capability(ByteView capability, Instant now) = 0;
  // The leader's interests and relay, read and changed only under the slot's mutex; nothing
  // for a role that keeps no such state.
  virtual SensingLeader* state() noexcept { return nullptr; }
};

struct LeaderSlot {
  std::mutex mutex;
  std::shared_ptr<LeaderRole> leader;  // guarded by mutex; empty unless a node takes the role
};

// The fold gate of one capability.
struct FoldGate {
  bool pending = false;
  std::uint64_t scheduled = 0;  // `counter` when the pending run was scheduled
  Instant last_run;
  std::uint64_t counter = 0;
};

// The gates by the BLAKE3 hash of their capability's bytes, behind one lock.
class FoldGates {
 public:
  enum class Decision : std::uint8_t { kRunNow, kSkip, kDefer };
  struct Outcome {
    Decision decision = Decision::kRunNow;
    std::chrono::steady_clock::duration delay{};  // kDefer only
    std::uint64_t scheduled = 0;                  // kDefer only
  };

  // The decision for one capability at `now`, the gate updated; prunes the settled gates when
  // more than kFoldGatePruneAbove are held.
  Outcome decide(const crypto::Digest256& key, Instant now);
  // A deferred run's claim: true (pending cleared, last run = now) only while the gate exists,
  // is pending and is still scheduled at `scheduled`.
  bool claim_deferred(const crypto::Digest256& key, std::uint64_t scheduled, Instant now);

  std::size_t size() const;
  std::optional<FoldGate> gate(const crypto::Digest256& key) const;

 private:
  mutable std::mutex mutex_;
  std::map<crypto::Digest256, FoldGate> gates_;  // guarded by mutex_
};

// The handles a reconciliation works with, taken from the node once.
struct LeaderFoldHandles {
  std::shared_ptr<LeaderSlot> leader;
  std::shared_ptr<FoldGates> gates;
  // The consumer watch: bumped when a reconciliation changed something.
  std::shared_ptr<rt::WatchSender<std::uint64_t>> consumer_watch;
  // The sensing part's task group, where deferred runs wait.
  std::optional<rt::TaskGroupRef> tasks;
};

crypto::Digest256 fold_gate_key(ByteView capability);

// Reconciles every capability of the leader's interests after a fold change at `now`: each
// runs now, is skipped (a run is already pending) or is deferred to the end of its window.
// Bumps the consumer watch when an immediate run changed something; a deferred run bumps it
// itself. Returns at once without a leader.
void reconcile_sensing_leader_fold(const LeaderFoldHandles& handles, Instant now);

}  // namespace vyx::mesh::node::sensing
