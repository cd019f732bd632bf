/*
 * Numbers planned actions, offers each one to the caller's send function without waiting, and
 * remembers the accepted ones until trim() cuts the oldest.
 */
#include "supervisor/action.h"

#include <array>

namespace vyx::supervisor {

const char* action_kind_name(std::size_t kind_index) {
  // Indexed by the variant's index(), so the order must follow the alternatives of ZiveVoAction.
  static constexpr std::array<const char*, 11> kNames{
      "start_daemon", "stop_daemon", "pull_replica", "drop_replica", "request_placement", "request_eviction",
      "migrate_blob", "reduce_heat", "mark_avoid", "apply_backoff", "commit_maintenance_transition"};
  return kind_index < kNames.size() ? kNames[kind_index] : "unknown";
}

void ActionEmitter::emit(const std::vector<ZiveVoAction>& plan, Instant now, const TrySend& try_send) {
  std::uint64_t dropped = 0;
  for (const ZiveVoAction& a : plan) {
    const std::uint64_t id = next_id_.fetch_add(1, std::memory_order_relaxed);
    // A refused action has already used up its id, so the ids in recent_ can have gaps.
    if (!try_send(PendingAction{a, id, now})) {
      ++dropped;
      continue;
    }
    recent_.push_back(PendingAction{a, id, now});
  }
  if (dropped != 0) dropped_->fetch_add(dropped, std::memory_order_relaxed);
}

void ActionEmitter::trim() {
  while (recent_.size() > capacity_) recent_.pop_front();
}

}  // namespace vyx::supervisor
