// The loop's decisions and their hand-over to the executor.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "supervisor/event.h"

namespace vyx::supervisor {

namespace act {
struct StartDaemon { DaemonRef daemon; bool operator==(const StartDaemon&) const = default; };
struct StopDaemon { DaemonRef daemon; std::string reason; Instant deadline = 0; bool operator==(const StopDaemon&) const = default; };
struct PullReplica { std::uint64_t chain = 0; std::uint64_t source = 0; bool operator==(const PullReplica&) const = default; };
struct DropReplica { std::uint64_t chain = 0; bool operator==(const DropReplica&) const = default; };
struct RequestPlacement {
  std::uint64_t chain = 0;
  std::optional<std::uint64_t> target;
  std::vector<std::uint64_t> exclude;
  bool operator==(const RequestPlacement&) const = default;
};
struct RequestEviction { std::uint64_t chain = 0; std::uint64_t victim = 0; bool operator==(const RequestEviction&) const = default; };
// Produced by other planners only; the loop never emits them.
struct MigrateBlob { std::uint64_t blob = 0; std::uint64_t target = 0; bool operator==(const MigrateBlob&) const = default; };
struct ReduceHeat { std::uint64_t chain = 0; std::uint64_t factor_permille = 0; bool operator==(const ReduceHeat&) const = default; };
struct MarkAvoid { std::uint64_t node = 0; std::string reason; Duration ttl; bool operator==(const MarkAvoid&) const = default; };
struct ApplyBackoff { DaemonRef daemon; Instant until = 0; bool operator==(const ApplyBackoff&) const = default; };
// The phase to enter: Maintenance, DrainFailed (with its reason), Recovery or Active, without
// instants.
struct CommitMaintenanceTransition {
  std::uint64_t node = 0;
  MaintenanceMirror phase = MaintenanceMirror::Active;
  std::string reason;  // DrainFailed only
  bool operator==(const CommitMaintenanceTransition&) const = default;
};
}  // namespace act

using ZiveVoAction = std::variant<act::StartDaemon, act::StopDaemon, act::PullReplica, act::DropReplica,
                                  act::RequestPlacement, act::RequestEviction, act::MigrateBlob, act::ReduceHeat,
                                  act::MarkAvoid, act::ApplyBackoff, act::CommitMaintenanceTransition>;

// "start_daemon", "stop_daemon", ...: the one table of kind names.
const char* action_kind_name(std::size_t kind_index);
inline const char* action_kind_name(const ZiveVoAction& a) { return action_kind_name(a.index()); }

struct PendingAction {
  ZiveVoAction action;
  std::uint64_t id = 0;
  Instant emitted_at = 0;
  friend bool operator==(const PendingAction&, const PendingAction&) = default;
};

// The loop's side of the hand-over: ids, the actions that reached the queue (newest
// `capacity`), and the count of those that did not.
class ActionEmitter {
 public:
  // A single non-blocking attempt; false when the queue is full or closed.
  using TrySend = std::function<bool(PendingAction)>;

  ActionEmitter(std::size_t capacity, std::shared_ptr<std::atomic<std::uint64_t>> dropped)
      : capacity_(capacity), dropped_(std::move(dropped)) {}

  // Stamps each planned action in order and hands it over without waiting.
  void emit(const std::vector<ZiveVoAction>& plan, Instant now, const TrySend& try_send);
  // Cuts the list to its newest `capacity` entries (after the tick's snapshot is published).
  void trim();

  const std::deque<PendingAction>& recently_emitted() const { return recent_; }
  std::uint64_t peek_next_id() const { return next_id_.load(std::memory_order_relaxed); }
  std::uint64_t dropped() const { return dropped_->load(std::memory_order_relaxed); }

 private:
  std::size_t capacity_;
  std::atomic<std::uint64_t> next_id_{1};
  std::deque<PendingAction> recent_;
  std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

}  // namespace vyx::supervisor
