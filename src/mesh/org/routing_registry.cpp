/*
 * Routing facts of slots are kept current here by withdrawing them when something they rest on
 * moves and rebuilding them in batches. Most invalidation methods empty a slot's cells and put its
 * key in `pending`; `apply` takes keys off that queue, builds their facts without the mutex, and
 * publishes them if the incarnation, the slot's generation and the source still match. `settle`
 * then decides whether work is left, and `empty_commit` reaches it when there is nothing to build.
 * Keys taken by a build that loses a race return through `requeue_matching` unless the source is
 * closed. `activate_incarnation` must come before `apply`, which otherwise answers retry.
 */
#include "mesh/org/routing_registry.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace vyx::mesh::org {

namespace {

void add(std::atomic<std::uint64_t>& counter, std::uint64_t n) noexcept {
  // Relaxed is enough because no reader derives the state of the cells from a counter; a zero
  // count skips the atomic write.
  if (n) counter.fetch_add(n, std::memory_order_relaxed);
}

std::vector<SlotKey> keys_of(const std::set<SlotKey>& set) { return {set.begin(), set.end()}; }

// At most `limit` keys of `work`: after the cursor in order, then from the smallest key up to
// and including the cursor, so that successive batches walk a long queue in rotation.
std::vector<SlotKey> choose_batch(const std::set<SlotKey>& work, const std::optional<SlotKey>& cursor,
                                  std::size_t limit) {
  std::vector<SlotKey> batch;
  auto take = [&](auto first, auto last) {
    for (; first != last && batch.size() < limit; ++first) batch.push_back(*first);
  };
  if (!cursor) {
    take(work.begin(), work.end());
    return batch;
  }
  // `upper_bound` needs no exact match, so the cursor may name a key that has since left `work`.
  // With keys 1 to 5, cursor 3 and limit 3 the batch is 4, 5, 1; the cursor then becomes 1 and the
  // next batch is 2, 3, 4.
  const auto split = work.upper_bound(*cursor);
  take(split, work.end());
  take(work.begin(), split);
  return batch;
}

}  // namespace

// One slot of a batch as built from the snapshot, before its commit.
struct NodeOrgRoutingRegistry::BuiltSlot {
  // Carries the slot generation seen at planning, which the commit compares with the current one
  // to detect a redefinition during the build.
  Planned planned;
  SlotProviders facts;
  // The route part, when the slot has providers and a session view was observed.
  std::shared_ptr<const std::vector<UnsensedRouteEntry>> route_entries;
};

std::shared_ptr<NodeOrgRoutingRegistry> NodeOrgRoutingRegistry::create(std::shared_ptr<SlotSource> source,
                                                                       std::shared_ptr<RoutingWake> wake,
                                                                       std::shared_ptr<RoutingRegistryStats> stats) {
  return std::make_shared<NodeOrgRoutingRegistry>(std::move(source), std::move(wake), std::move(stats));
}

NodeOrgRoutingRegistry::NodeOrgRoutingRegistry(std::shared_ptr<SlotSource> source, std::shared_ptr<RoutingWake> wake,
                                               std::shared_ptr<RoutingRegistryStats> stats)
    : source_(std::move(source)), wake_(std::move(wake)), stats_(std::move(stats)) {}

bool NodeOrgRoutingRegistry::withdraw(SlotCells& cells) {
  cells.pool_.store(nullptr, std::memory_order_release);
  // The exchange reports whether base facts were really there, so withdrawing a slot twice counts
  // once.
  return cells.base_.exchange(nullptr, std::memory_order_acq_rel) != nullptr;
}

// An unknown key gives false. The key is not queued here; the caller inserts it into `pending`
// itself.
bool NodeOrgRoutingRegistry::RegistryInner::invalidate(const SlotKey& key) {
  auto it = slots.find(key);
  return it != slots.end() && withdraw(*it->second.cells);
}

// Slots that were already empty are queued too but not counted: five slots of which two have base
// facts give 2, with five keys pending.
std::uint64_t NodeOrgRoutingRegistry::RegistryInner::invalidate_and_queue_all() {
  std::uint64_t withdrawn = 0;
  for (auto& [key, slot] : slots) {
    if (withdraw(*slot.cells)) ++withdrawn;
    pending.insert(key);
  }
  return withdrawn;
}

void NodeOrgRoutingRegistry::requeue_matching(RegistryInner& inner, const std::vector<BuiltSlot>& built) {
  for (const auto& b : built) {
    auto it = inner.slots.find(b.planned.key);
    // A slot whose generation has changed is skipped, because `register_slot` queued the key
    // itself when it raised the generation. The caller holds the mutex.
    if (it != inner.slots.end() && it->second.generation == b.planned.generation) inner.pending.insert(b.planned.key);
  }
}

void NodeOrgRoutingRegistry::activate_incarnation(std::uint64_t incarnation) {
  bool queued;
  {
    std::lock_guard lock(mutex_);
    inner_.active_incarnation = incarnation;
    // A full pass begun under an earlier incarnation does not carry over; the next request of kind
    // All starts its own.
    inner_.full_pass = false;
    add(stats_->withdrawn, inner_.invalidate_and_queue_all());
    queued = !inner_.pending.empty();
  }
  if (queued) wake_supervisor();
}

void NodeOrgRoutingRegistry::deactivate_incarnation(std::uint64_t incarnation) {
  std::lock_guard lock(mutex_);
  // A late call for a replaced incarnation changes nothing: after activating 7 and then 8,
  // deactivating 7 leaves 8 active. Slots and pending keys are kept either way.
  if (inner_.active_incarnation == incarnation) inner_.active_incarnation.reset();
}

ApplyOutcome NodeOrgRoutingRegistry::apply(std::uint64_t incarnation, ApplyRequest request) {
  // Plan, under the mutex.
  std::vector<Planned> planned;
  {
    std::unique_lock lock(mutex_);
    // Checked before the queue is touched, so a stale caller takes no key off `pending`.
    if (inner_.active_incarnation != incarnation) {
      add(stats_->stale_apply, 1);
      lock.unlock();
      wake_supervisor();
      return ApplyOutcome::retry();
    }
    std::set<SlotKey> work;
    std::uint64_t withdrawn = 0;
    switch (request.dirty.kind()) {
      case DirtyCapabilities::Kind::Clean:
        break;
      case DirtyCapabilities::Kind::All:
        // Only the first All request of a pass withdraws everything. Without this test each
        // repeated request would empty what earlier batches had published, and a table larger than
        // one batch would never finish.
        if (!inner_.full_pass) {
          inner_.full_pass = true;
          withdrawn += inner_.invalidate_and_queue_all();
        }
        work = inner_.pending;
        break;
      case DirtyCapabilities::Kind::Some:
        for (const auto& id : request.dirty.ids()) {
          auto it = inner_.authority_index.find(id);
          if (it == inner_.authority_index.end()) continue;
          for (const auto& key : it->second) {
            // A key listed under two of the dirty ids is visited twice, but the second
            // `invalidate` returns false and both sets hold it once.
            if (inner_.invalidate(key)) ++withdrawn;
            inner_.pending.insert(key);
            work.insert(key);
          }
        }
        break;
    }
    add(stats_->withdrawn, withdrawn);
    if (request.wake) work.insert(inner_.pending.begin(), inner_.pending.end());

    const auto batch = choose_batch(work, inner_.cursor, kBatch);
    if (!batch.empty()) inner_.cursor = batch.back();
    for (const auto& key : batch) {
      // Only the chosen keys leave the queue. With 100 keys in `work` and a batch of 64, the other
      // 36 stay in `pending` for a later call. From here on, each path that gives up must put the
      // chosen keys back or drop them on purpose.
      inner_.pending.erase(key);
      auto it = inner_.slots.find(key);
      if (it != inner_.slots.end()) planned.push_back({key, it->second.generation});
    }
  }
  if (planned.empty()) return empty_commit(incarnation);

  // Build, from a snapshot and without the mutex.
  std::vector<SlotKey> keys;
  keys.reserve(planned.size());
  for (const auto& p : planned) keys.push_back(p.key);
  std::vector<BuiltSlot> built;
  built.reserve(planned.size());
  SourceToken token;
  SessionObservation observed;
  {
    // The snapshot lives only in this block, so it is destroyed before the pin is requested. Its
    // token ties the facts read here to that later check.
    auto snapshot = source_->snapshot(keys);
    token = snapshot->token();
    observed = source_->session_view();
    for (const auto& p : planned) {
      BuiltSlot b{p, snapshot->providers(p.key), nullptr};
      // A slot with no providers, or built while there is no session view, gets no route entries.
      // It is then published with base facts alone and is not queued again for a pool.
      if (observed.view && b.facts.providers && !b.facts.providers->empty()) {
        auto entries = std::make_shared<std::vector<UnsensedRouteEntry>>();
        entries->reserve(b.facts.providers->size());
        for (const auto& provider : *b.facts.providers) {
          entries->push_back({provider, observed.view->eligibility(provider.provider)});
        }
        b.route_entries = std::move(entries);
      }
      built.push_back(std::move(b));
    }
  }

  // Commit, under the pin and then the mutex.
  auto pin = source_->pin_if_current(keys, token);
  if (!pin) {
    const auto liveness = source_->liveness();
    {
      std::lock_guard lock(mutex_);
      // A poisoned source still gets its keys back in the queue but causes no wake; a closed one
      // has them dropped.
      if (liveness != SourceLiveness::Closed) requeue_matching(inner_, built);
      add(stats_->superseded, built.size());
    }
    if (liveness == SourceLiveness::Live) wake_supervisor();
    return ApplyOutcome::retry();
  }
  const SourceEpoch epoch = pin->epoch();
  std::unique_lock lock(mutex_);
  // The incarnation may have changed while the mutex was released for the build, so the check made
  // at planning is repeated before anything is published.
  if (inner_.active_incarnation != incarnation) {
    requeue_matching(inner_, built);
    add(stats_->stale_apply, 1);
    add(stats_->superseded, built.size());
    lock.unlock();
    wake_supervisor();
    return ApplyOutcome::retry();
  }

  // Read under the mutex that `invalidate_session_older_than` also takes. If the session
  // generation moved before this load, the pool is deferred; if it moves afterwards, a following
  // call to that method waits for this commit and then finds the pool to withdraw. The maximum
  // value marks an exhausted generation and never counts as fresh, even when it equals the
  // observed one.
  const bool fresh_view = observed.view && observed.current_generation && [&] {
    const std::uint64_t current = observed.current_generation->load(std::memory_order_acquire);
    return current != std::numeric_limits<std::uint64_t>::max() && current == observed.generation;
  }();
  bool superseded = false;
  for (auto& b : built) {
    auto it = inner_.slots.find(b.planned.key);
    if (it == inner_.slots.end()) {
      add(stats_->superseded, 1);
      continue;
    }
    // The facts were built for a definition that no longer holds, so they are discarded and the
    // key is queued; the remaining slots of the batch still commit.
    if (it->second.generation != b.planned.generation) {
      add(stats_->superseded, 1);
      inner_.pending.insert(b.planned.key);
      superseded = true;
      continue;
    }
    std::uint64_t expires_at = b.facts.expires_at;
    if (b.facts.providers) {
      // The slot lives only as long as its shortest-lived provider: a slot expiry of 500 with
      // providers expiring at 300 and 900 gives 300.
      for (const auto& p : *b.facts.providers) expires_at = std::min(expires_at, p.expires_at);
    }
    auto base = std::make_shared<const SlotBaseFacts>(SlotBaseFacts{b.facts.stamp, b.facts.grants_exhausted,
                                                                    b.facts.grant_generation, b.facts.providers,
                                                                    epoch, incarnation, b.planned.generation,
                                                                    expires_at});
    std::shared_ptr<const ScopedUnsensedRoutePool> pool;
    if (b.route_entries && fresh_view) {
      pool = std::make_shared<const ScopedUnsensedRoutePool>(ScopedUnsensedRoutePool{
          b.planned.key, b.facts.stamp, epoch, base, b.route_entries, observed.generation, expires_at});
    } else if (b.route_entries) {
      // The session view went out of date during the build. The base facts are still published,
      // and the queued key brings a new build with a newer view.
      add(stats_->pools_deferred, 1);
      inner_.pending.insert(b.planned.key);
    }
    SlotCells& cells = *it->second.cells;
    // The old pool goes first, so it is not left beside the new base; the new pool, which points
    // to that base, is stored last.
    cells.pool_.store(nullptr, std::memory_order_release);
    cells.base_.store(std::move(base), std::memory_order_release);
    if (pool) {
      cells.pool_.store(std::move(pool), std::memory_order_release);
      add(stats_->pools_published, 1);
    }
    add(stats_->published, 1);
  }

  auto settled = pin->settle_if_current([&] { return settle(inner_, incarnation, epoch, *stats_); });
  if (!settled) {
    // What was published above stays published; the keys are built again under a fresh pin.
    // The source answers for its liveness under the lock the pin holds: released first.
    pin.reset();
    const auto liveness = source_->liveness();
    if (liveness != SourceLiveness::Closed) requeue_matching(inner_, built);
    add(stats_->settle_refused, 1);
    lock.unlock();
    if (liveness == SourceLiveness::Live) wake_supervisor();
    return ApplyOutcome::retry();
  }
  // Read before unlocking, since `pending` belongs to the mutex; the wake itself must come after
  // the release.
  const bool queued = !inner_.pending.empty();
  lock.unlock();
  if (queued) wake_supervisor();
  // A slot redefined during the build turns even a successful settlement into a retry.
  return superseded ? ApplyOutcome::retry() : std::move(*settled);
  // The pin is released after the mutex, on return.
}

ApplyOutcome NodeOrgRoutingRegistry::empty_commit(std::uint64_t incarnation) {
  // Even with nothing to build, the outcome has to be decided under a pin: a full pass compares
  // published facts with the pinned epoch, so an empty key list is used to obtain one.
  SourceToken token = source_->snapshot({})->token();
  auto pin = source_->pin_if_current({}, token);
  if (!pin) {
    if (source_->liveness() == SourceLiveness::Live) wake_supervisor();
    return ApplyOutcome::retry();
  }
  const SourceEpoch epoch = pin->epoch();
  std::unique_lock lock(mutex_);
  if (inner_.active_incarnation != incarnation) {
    add(stats_->stale_apply, 1);
    const bool queued = !inner_.pending.empty();
    lock.unlock();
    if (queued) wake_supervisor();
    return ApplyOutcome::retry();
  }
  auto settled = pin->settle_if_current([&] { return settle(inner_, incarnation, epoch, *stats_); });
  if (!settled) {
    add(stats_->settle_refused, 1);
    lock.unlock();
    // Both the mutex and the pin are released before the source is asked for its liveness. No keys
    // need to go back, because none were taken.
    pin.reset();
    mark_if_movement();
    return ApplyOutcome::retry();
  }
  const bool queued = !inner_.pending.empty();
  lock.unlock();
  if (queued) wake_supervisor();
  return std::move(*settled);
}

ApplyOutcome NodeOrgRoutingRegistry::settle(RegistryInner& inner, std::uint64_t incarnation, const SourceEpoch& epoch,
                                            RoutingRegistryStats& stats) {
  if (inner.full_pass) {
    // Everything not built by this incarnation, for the slot's current definition, at this very
    // source state is built again.
    std::uint64_t swept = 0;
    for (auto& [key, slot] : inner.slots) {
      const auto base = slot.cells->base();
      // All three must match. With 100 slots, the first commit publishes 64 and the sweep queues
      // the 36 still empty; the second publishes those, and the pass can end if the epoch has not
      // moved. If it has, the first 64 are swept and built again.
      if (base && base->incarnation == incarnation && base->generation == slot.generation && base->epoch == epoch) {
        continue;
      }
      withdraw(*slot.cells);
      inner.pending.insert(key);
      ++swept;
    }
    if (swept) {
      add(stats.withdrawn, swept);
      add(stats.sweeps, 1);
    }
  }
  // Tested after the sweep, so `full_pass` is cleared only when no slot is left to rebuild,
  // including those waiting for a deferred pool.
  if (!inner.pending.empty()) return ApplyOutcome::more_queued();
  inner.full_pass = false;
  return ApplyOutcome::settled();
}

std::optional<std::uint64_t> NodeOrgRoutingRegistry::next_deadline() {
  std::lock_guard lock(mutex_);
  std::optional<std::uint64_t> earliest;
  for (const auto& [key, slot] : inner_.slots) {
    const auto base = slot.cells->base();
    // Withdrawn slots and those without expiry give no deadline. Expiries of 300, `kNoExpiry` and
    // 120 yield 120; if no slot qualifies, the result is empty.
    if (!base || base->expires_at == kNoExpiry) continue;
    if (!earliest || base->expires_at < *earliest) earliest = base->expires_at;
  }
  return earliest;
}

std::uint64_t NodeOrgRoutingRegistry::retire_expired(std::uint64_t now_secs) {
  std::lock_guard lock(mutex_);
  std::uint64_t retired = 0;
  for (auto& [key, slot] : inner_.slots) {
    const auto base = slot.cells->base();
    // The expiry second itself counts as expired: facts expiring at 120 stay at 119 and go at 120,
    // so a call made exactly at `next_deadline` retires them. Nobody is woken here; the caller
    // learns the count.
    if (!base || base->expires_at > now_secs) continue;
    withdraw(*slot.cells);
    inner_.pending.insert(key);
    ++retired;
  }
  add(stats_->withdrawn, retired);
  return retired;
}

void NodeOrgRoutingRegistry::invalidate_session_older_than(std::uint64_t bound) {
  bool queued;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t withdrawn = 0;
    for (auto& [key, slot] : inner_.slots) {
      const auto pool = slot.cells->pool();
      // A pool built at exactly `bound` stays. The base facts do not depend on the session view,
      // so they remain readable while the pool is rebuilt.
      if (!pool || pool->session_generation >= bound) continue;
      slot.cells->pool_.store(nullptr, std::memory_order_release);
      inner_.pending.insert(key);
      ++withdrawn;
    }
    add(stats_->pools_withdrawn_session, withdrawn);
    queued = !inner_.pending.empty();
  }
  if (queued) wake_supervisor();
}

void NodeOrgRoutingRegistry::invalidate_authority_older_than(std::uint64_t bound) {
  bool queued;
  {
    std::lock_guard lock(mutex_);
    std::uint64_t withdrawn = 0;
    for (auto& [key, slot] : inner_.slots) {
      const auto base = slot.cells->base();
      // An already empty slot is passed over, and one built at exactly `bound` is kept: with bound
      // 9, generation 8 is withdrawn and 9 is not.
      if (!base || base->epoch.authority_generation >= bound) continue;
      withdraw(*slot.cells);
      inner_.pending.insert(key);
      ++withdrawn;
    }
    add(stats_->withdrawn, withdrawn);
    queued = !inner_.pending.empty();
  }
  if (queued) wake_supervisor();
}

void NodeOrgRoutingRegistry::retire_terminal() {
  std::lock_guard lock(mutex_);
  std::uint64_t withdrawn = 0;
  for (auto& [key, slot] : inner_.slots) {
    if (withdraw(*slot.cells)) ++withdrawn;
  }
  // The slots and their cells stay registered, so readers holding them simply load empty cells
  // from now on.
  inner_.pending.clear();
  inner_.full_pass = false;
  add(stats_->withdrawn, withdrawn);
}

void NodeOrgRoutingRegistry::mark_if_movement() {
  if (source_->liveness() == SourceLiveness::Live) wake_supervisor();
}

void NodeOrgRoutingRegistry::note_consumer_grant_movement(const Bytes32& grant_id, const Bytes32& audience_id,
                                                          std::uint64_t new_grant_generation, bool exhausted) {
  bool queued;
  {
    std::lock_guard lock(mutex_);
    const SlotKey first{CapabilityAudienceScope::grant(grant_id, audience_id), CapabilityAuthorityId{}};
    std::uint64_t withdrawn = 0;
    // Keys sort by scope first, so the slots of one audience lie next to each other and the walk
    // can stop at the first different scope.
    for (auto it = inner_.slots.lower_bound(first); it != inner_.slots.end() && it->first.scope == first.scope; ++it) {
      const auto base = it->second.cells->base();
      // A slot without base facts counts as moved, since a build under way may hold the older
      // grant facts; it is queued although there is nothing to withdraw. Facts built with grants
      // exhausted are left alone.
      const bool moved =
          !base || (!base->grants_exhausted && (exhausted || base->grant_generation < new_grant_generation));
      if (!moved) continue;
      if (withdraw(*it->second.cells)) ++withdrawn;
      inner_.pending.insert(it->first);
    }
    add(stats_->withdrawn, withdrawn);
    queued = !inner_.pending.empty();
  }
  if (queued) wake_supervisor();
}

std::shared_ptr<const SlotCells> NodeOrgRoutingRegistry::register_slot(
    const SlotKey& key, std::span<const CapabilityAuthorityId> depends_on) {
  std::shared_ptr<const SlotCells> cells;
  {
    std::lock_guard lock(mutex_);
    auto [it, inserted] = inner_.slots.try_emplace(key);
    Slot& slot = it->second;
    if (inserted) {
      slot.cells = std::make_shared<SlotCells>();
    } else {
      // A new definition: facts built for the old one no longer hold.
      ++slot.generation;
      if (withdraw(*slot.cells)) add(stats_->withdrawn, 1);
      // A slot does not record what it depended on, so the whole index is searched for its key.
      // Sets left empty are removed, and `erase` supplies the next valid iterator.
      for (auto dep = inner_.authority_index.begin(); dep != inner_.authority_index.end();) {
        dep->second.erase(key);
        dep = dep->second.empty() ? inner_.authority_index.erase(dep) : std::next(dep);
      }
    }
    inner_.authority_index[key.capability].insert(key);
    // Sets absorb repeated ids, including the slot's own capability if it is listed again.
    for (const auto& id : depends_on) inner_.authority_index[id].insert(key);
    inner_.pending.insert(key);
    // Redefinition reuses the same cells object, so readers that obtained it earlier see the facts
    // of the new definition as well.
    cells = slot.cells;
  }
  wake_supervisor();
  return cells;
}

std::shared_ptr<const SlotCells> NodeOrgRoutingRegistry::cells(const SlotKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = inner_.slots.find(key);
  return it == inner_.slots.end() ? nullptr : it->second.cells;
}

std::vector<SlotKey> NodeOrgRoutingRegistry::pending_keys() const {
  std::lock_guard lock(mutex_);
  return keys_of(inner_.pending);
}

bool NodeOrgRoutingRegistry::full_pass() const {
  std::lock_guard lock(mutex_);
  return inner_.full_pass;
}

std::optional<std::uint64_t> NodeOrgRoutingRegistry::active_incarnation() const {
  std::lock_guard lock(mutex_);
  return inner_.active_incarnation;
}

}  // namespace vyx::mesh::org
