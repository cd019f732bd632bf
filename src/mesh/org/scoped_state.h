// What a node knows about org-scoped providers, and what org routing must recompute because of
// it: the dirty capability marks that the scoped discovery state collects and the routing
// supervisor drains.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include "mesh/org/ids.h"

namespace vyx::mesh::org {

// The capabilities whose visible providers changed since the last drain: nothing, a bounded
// set, or everything. A set that would grow past kMaxIds degrades to All instead.
class DirtyCapabilities {
 public:
  enum class Kind : std::uint8_t { Clean, Some, All };
  static constexpr std::size_t kMaxIds = 256;
  using IdSet = std::set<CapabilityAuthorityId>;

  DirtyCapabilities() = default;
  static DirtyCapabilities clean() { return {}; }
  static DirtyCapabilities all() { return DirtyCapabilities(Kind::All, {}); }
  // A set of ids as one mark would leave a clean value: All above kMaxIds, Clean when empty.
  static DirtyCapabilities some(const IdSet& ids) {
    DirtyCapabilities d;
    d.mark(ids);
    return d;
  }

  Kind kind() const noexcept { return kind_; }
  bool is_clean() const noexcept { return kind_ == Kind::Clean; }
  bool is_all() const noexcept { return kind_ == Kind::All; }
  // The marked ids; empty unless kind() is Some.
  const IdSet& ids() const noexcept { return ids_; }

  // Adds `ids` to the mark. An empty set changes nothing; All stays All.
  void mark(const IdSet& ids);
  // Everything must be recomputed; any pending set is dropped.
  void mark_all() noexcept {
    kind_ = Kind::All;
    ids_.clear();
  }
  // Hands the mark over and leaves Clean behind.
  DirtyCapabilities take() noexcept { return std::exchange(*this, DirtyCapabilities{}); }

  friend bool operator==(const DirtyCapabilities&, const DirtyCapabilities&) = default;

 private:
  DirtyCapabilities(Kind kind, IdSet ids) : kind_(kind), ids_(std::move(ids)) {}

  Kind kind_ = Kind::Clean;
  IdSet ids_;  // non-empty exactly when kind_ is Some
};

// Everything a node knows about org-scoped providers. No operation fails or waits; all run
// under the mutex of the ScopedDiscovery that holds the state.
class ScopedDiscoveryState {
 public:
  static constexpr std::uint64_t kRevisionSaturated = std::numeric_limits<std::uint64_t>::max();

  ScopedDiscoveryState() : drain_claim_(std::make_shared<std::atomic<bool>>(false)) {}

  // The capabilities whose visible providers changed since the last drain.
  DirtyCapabilities& dirty() noexcept { return dirty_; }
  const DirtyCapabilities& dirty() const noexcept { return dirty_; }
  // Set while one org-routing task owns the drain of dirty(); the pointer never changes, so it
  // may be read outside the mutex.
  const std::shared_ptr<std::atomic<bool>>& drain_claim() const noexcept { return drain_claim_; }

  // Bumped each time dirty() is marked; it only grows, and stops at its maximum, after which
  // revision_saturated() stays set.
  std::uint64_t revision() const noexcept { return revision_; }
  bool revision_saturated() const noexcept { return revision_saturated_; }

  // The drain: hands the mark over (leaving it clean) together with the revision it belongs to.
  std::pair<DirtyCapabilities, std::uint64_t> drain() { return {dirty_.take(), revision_}; }
  // Marks `ids` dirty and bumps the revision, when `ids` is not empty.
  void mark_and_bump(const DirtyCapabilities::IdSet& ids);

 private:
  void bump_revision() noexcept;

  DirtyCapabilities dirty_;
  std::shared_ptr<std::atomic<bool>> drain_claim_;
  std::uint64_t revision_ = 0;
  bool revision_saturated_ = false;

 public:
  // Test hook: puts the revision where a long-lived node would have it.
  void set_revision_for_test(std::uint64_t r) noexcept { revision_ = r; }
};

// The scoped discovery state behind its mutex, shared by reference counting between the
// ingest, the sweeps, the floor-raise handler, the discovery lookups and the routing
// supervisor. The mutex is held for whole operations and never across a wait.
class ScopedDiscovery {
 public:
  ScopedDiscovery() = default;
  ScopedDiscovery(const ScopedDiscovery&) = delete;
  ScopedDiscovery& operator=(const ScopedDiscovery&) = delete;

  // Runs `fn` on the state under the mutex and returns its result.
  template <class F>
  decltype(auto) with_state(F&& fn) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(state_);
  }
  template <class F>
  decltype(auto) with_state(F&& fn) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(fn)(std::as_const(state_));
  }
  const std::shared_ptr<std::atomic<bool>>& drain_claim() const noexcept { return state_.drain_claim(); }

 private:
  mutable std::mutex mutex_;
  ScopedDiscoveryState state_;
};

}  // namespace vyx::mesh::org
