/*
 * Limits how often a capability fold change makes the leader reconcile.
 * reconcile_sensing_leader_fold asks the leader for its capabilities and puts each one's hash
 * through FoldGates::decide, which answers run now, skip or defer. A deferred run sleeps out the
 * rest of the window in the task group, then must win claim_deferred before it may reconcile. The
 * gates have their own mutex, and the slot's mutex is held only to copy the leader pointer.
 */
#include "mesh/node/internal/sensing/leader_fold.h"

#include <utility>

#include "core/rt/time.h"
#include "crypto/blake3.h"

namespace vyx::mesh::node::sensing {

crypto::Digest256 fold_gate_key(ByteView capability) { return crypto::blake3(capability); }

FoldGates::Outcome FoldGates::decide(const crypto::Digest256& key, Instant now) {
  std::lock_guard lock(mutex_);
  Outcome out;
  auto it = gates_.find(key);
  if (it == gates_.end()) {
    gates_.emplace(key, FoldGate{.last_run = now});
  } else {
    FoldGate& g = it->second;
    // Callers pass their own `now`, so it can lie before a run already recorded. That counts as
    // inside the window and waits a full one. Otherwise the wait is the remainder: last run at 0
    // ms and a call at 30 ms defers by 70 ms.
    const bool before = now < g.last_run;
    const auto elapsed = before ? std::chrono::steady_clock::duration::zero() : now - g.last_run;
    if (before || elapsed < kFoldGateWindow) {
      if (g.pending) {
        out.decision = Decision::kSkip;
      } else {
        // The counter only grows, so each deferral gets its own number and an older sleeper cannot
        // claim a newer deferral.
        g.scheduled = ++g.counter;
        g.pending = true;
        out = {Decision::kDefer, before ? std::chrono::steady_clock::duration(kFoldGateWindow) : kFoldGateWindow - elapsed,
               g.scheduled};
      }
    } else {
      // An immediate run after the window also cancels a deferral still waiting: with pending
      // cleared, its claim fails.
      g.last_run = now;
      g.pending = false;
    }
  }
  if (gates_.size() > kFoldGatePruneAbove) {
    // A pending gate stays, since its sleeper still has to claim it. A settled gate past its
    // window can go, because a missing gate also answers run now.
    std::erase_if(gates_, [&](const auto& entry) {
      const FoldGate& g = entry.second;
      return !g.pending && g.last_run <= now && now - g.last_run >= kFoldGateWindow;
    });
  }
  return out;
}

bool FoldGates::claim_deferred(const crypto::Digest256& key, std::uint64_t scheduled, Instant now) {
  std::lock_guard lock(mutex_);
  auto it = gates_.find(key);
  if (it == gates_.end() || !it->second.pending || it->second.scheduled != scheduled) return false;
  it->second.pending = false;
  it->second.last_run = now;
  return true;
}

std::size_t FoldGates::size() const {
  std::lock_guard lock(mutex_);
  return gates_.size();
}

std::optional<FoldGate> FoldGates::gate(const crypto::Digest256& key) const {
  std::lock_guard lock(mutex_);
  auto it = gates_.find(key);
  if (it == gates_.end()) return std::nullopt;
  return it->second;
}

namespace {

// Returns a copy so that the role outlives the lock. The role's methods lock this same
// non-recursive mutex, so calling them with it held would deadlock.
std::shared_ptr<LeaderRole> current_leader(LeaderSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return slot.leader;
}

void bump(const LeaderFoldHandles& h) {
  if (h.consumer_watch) h.consumer_watch->send_modify([](std::uint64_t& v) { ++v; });
}

// Parameters are taken by value because the coroutine outlives the loop that spawned it. The
// leader is looked up again after the sleep, as the slot may have changed meanwhile.
rt::awaitable<void> deferred_run(LeaderFoldHandles h, Bytes capability, crypto::Digest256 key,
                                 std::chrono::steady_clock::duration delay, std::uint64_t scheduled) {
  // A run still waiting when the node stops is not made.
  if (!h.tasks || !co_await h.tasks->signal().sleep(delay)) co_return;
  const Instant now = std::chrono::steady_clock::now();
  if (!h.gates->claim_deferred(key, scheduled, now)) co_return;
  auto leader = current_leader(*h.leader);
  if (leader && leader->reconcile_capability(capability, now)) bump(h);
}

}  // namespace

void reconcile_sensing_leader_fold(const LeaderFoldHandles& h, Instant now) {
  if (!h.leader || !h.gates) return;
  auto leader = current_leader(*h.leader);
  if (!leader) return;
  bool changed = false;
  for (auto& capability : leader->interest_capabilities()) {
    const auto key = fold_gate_key(capability);
    const auto outcome = h.gates->decide(key, now);
    switch (outcome.decision) {
      case FoldGates::Decision::kRunNow:
        // The call stands left of || so that it runs even when `changed` is already true.
        changed = leader->reconcile_capability(capability, now) || changed;
        break;
      case FoldGates::Decision::kSkip: break;
      case FoldGates::Decision::kDefer: {
        if (h.tasks) h.tasks->spawn(deferred_run(h, std::move(capability), key, outcome.delay, outcome.scheduled));
        break;
      }
    }
  }
  if (changed) bump(h);
}

}  // namespace vyx::mesh::node::sensing
