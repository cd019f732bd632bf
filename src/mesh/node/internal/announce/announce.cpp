/*
 * Keeps the state behind a node's capability announcements and runs the loops that repeat them,
 * react to service changes and drop old records. AnnounceRate decides when a send may go, and
 * BaselineSet merges the parts that several owners contribute to the announced set. Standing
 * claims and held reservations keep frames for a later answer or replay, each behind its own lock.
 * The loops run in one child task group and hold the announcement's uses weakly, so they end with
 * the stop signal and do not keep those uses alive between cycles.
 */
#include "mesh/node/internal/announce/announce.h"

#include <algorithm>

#include "core/clock.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/fold/capability_index.h"
#include "mesh/fold/dispatch.h"
#include "mesh/fold/island.h"
#include "mesh/fold/proximity.h"
#include "mesh/node/internal/announce/announce_uses.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/lifecycle/periodic.h"
#include "mesh/node/internal/liveness/liveness.h"

namespace vyx::mesh::node::announce {

std::uint64_t announce_version_seed() noexcept { return core::unix_us(); }

namespace {

// Dividing by 1000 gives microseconds, the unit that fold generations, their recorded times and
// the collection cutoff share.
std::uint64_t unix_us_now() { return core::current_timestamp() / 1000; }

// The graph's fixed settings: node, de-duplication and edge ages; node, record and edge
// counts; the hop count written into every pingwave it creates.
fold::ProximityConfig proximity_config() {
  fold::ProximityConfig c;
  c.node_timeout = std::chrono::seconds(30);
  c.seen_window = std::chrono::seconds(10);
  c.edge_timeout = std::chrono::seconds(5);
  c.max_nodes = 10'000;
  c.max_seen = 40'000;
  c.max_edges = 40'000;
  c.pingwave_ttl = 3;
  return c;
}

}  // namespace

namespace {

std::shared_ptr<fold::FoldChannelRouter> fold_registry(const std::shared_ptr<fold::CapabilityFoldHandle>& capability,
                                                       const std::shared_ptr<fold::ReservationFoldHandle>& reservation,
                                                       const std::shared_ptr<fold::IslandFoldHandle>& island) {
  auto registry = std::make_shared<fold::FoldRegistry>();
  registry->insert(std::make_shared<fold::FoldDispatchAdapter<fold::CapabilityFold>>(capability));
  registry->insert(std::make_shared<fold::FoldDispatchAdapter<fold::ReservationFold>>(reservation));
  registry->insert(std::make_shared<fold::FoldDispatchAdapter<fold::IslandTopologyFold>>(island));
  return registry;
}

// A `then` later than `now` gives zero rather than a negative span, so a delay computed as
// interval minus elapsed never exceeds the interval.
Duration elapsed_since(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point then) {
  return now > then ? std::chrono::duration_cast<Duration>(now - then) : Duration::zero();
}

// The parts in owner order, `part` standing in for the owner at `replaced` when given.
capability::CapabilitySet union_of(const std::array<capability::CapabilitySet, kCapabilityOwners>& parts,
                                   std::size_t replaced, const capability::CapabilitySet* part) {
  capability::CapabilitySet all;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& one = i == replaced && part ? *part : parts[i];
    all.tags.insert(one.tags.begin(), one.tags.end());
    // Tags add up, but when two owners set the same metadata key, the later one in owner order
    // wins.
    for (const auto& [k, v] : one.metadata) all.metadata.insert_or_assign(k, v);
  }
  return all;
}

}  // namespace

capability::CapabilitySet BaselineSet::snapshot() const {
  std::shared_lock read(mutex_);
  // kCapabilityOwners is one past the last index, so no part is replaced.
  return union_of(parts_, kCapabilityOwners, nullptr);
}

// Each owner has its own counter, and the order of claims, not of stores, decides which part
// stays. With 4 and 5 claimed and 5 stored first, a store at 4 is refused.
CapabilityPart BaselineSet::claim(CapabilityOwner owner) {
  return CapabilityPart{owner, claimed_[static_cast<std::size_t>(owner)].fetch_add(1) + 1};
}

// Gives the union as it would stand with `part` in place, without storing it. The result is empty
// once a newer part of the same owner is stored; an equal generation still passes, as it does in
// store.
std::optional<capability::CapabilitySet> BaselineSet::snapshot_with(CapabilityPart at,
                                                                    const capability::CapabilitySet& part) const {
  const auto i = static_cast<std::size_t>(at.owner);
  std::shared_lock read(mutex_);
  if (at.generation < stored_[i]) return std::nullopt;
  return union_of(parts_, i, &part);
}

bool BaselineSet::store(CapabilityPart at, capability::CapabilitySet part) {
  const auto i = static_cast<std::size_t>(at.owner);
  std::unique_lock write(mutex_);
  if (at.generation < stored_[i]) return false;
  parts_[i] = std::move(part);
  stored_[i] = at.generation;
  return true;
}

// Allows a send if none is recorded, the services generation is newer, it is forced, or the
// interval has passed. Otherwise at most one deferral is booked: with a 10 s interval and a send 4
// s ago, the first call that may defer gets a token and a 6 s delay, and later ones get neither
// while it is pending.
AnnounceRate::Decision AnnounceRate::decide(TimePoint now, std::uint64_t generation, Duration interval, bool force,
                                            bool may_defer) {
  std::lock_guard lock(mutex_);
  Decision d;
  const Duration since = state_.last_sent ? elapsed_since(now, *state_.last_sent) : Duration::zero();
  d.send = !state_.last_sent || generation > state_.sent_services_generation || force || since >= interval;
  if (!d.send) {
    if (!state_.deferred_pending && may_defer) {
      state_.deferred_pending = true;
      d.deferral = ++state_.deferred_seq;
      d.delay = interval - since;
    }
    return d;
  }
  // The send is recorded before it happens, so a concurrent caller is already measured against it.
  // `seq` and `previous` are what restore_last_sent needs to take it back. The services generation
  // is not raised here; raise_sent_generation does that.
  d.seq = ++state_.send_seq;
  d.previous = state_.last_sent;
  state_.last_sent = now;
  return d;
}

// Only the newest pending token is honoured. If deferral 3 is cleared and 4 is booked, a late call
// with 3 gets nothing and leaves 4 pending. A match counts as a send, with the same `seq` and
// previous time as in decide.
std::optional<AnnounceRate::Taken> AnnounceRate::take_deferred(std::uint64_t token, TimePoint now) {
  std::lock_guard lock(mutex_);
  if (!state_.deferred_pending || state_.deferred_seq != token) return std::nullopt;
  state_.deferred_pending = false;
  Taken t{++state_.send_seq, state_.last_sent};
  state_.last_sent = now;
  return t;
}

// Books a deferral without looking at the interval; the caller chooses the delay. It shares the
// single pending slot with decide, so it gives nothing while that is taken.
std::optional<std::uint64_t> AnnounceRate::defer_repeat() {
  std::lock_guard lock(mutex_);
  if (state_.deferred_pending) return std::nullopt;
  state_.deferred_pending = true;
  return ++state_.deferred_seq;
}

// Takes a recorded send back only while it is still the newest. If send 7 is undone after send 8
// was recorded, last_sent keeps the time of 8.
void AnnounceRate::restore_last_sent(std::uint64_t seq, std::optional<TimePoint> previous) {
  std::lock_guard lock(mutex_);
  if (state_.send_seq == seq) state_.last_sent = previous;
}

// The maximum keeps an older send that finishes late from lowering the mark, which would make
// decide send again for services already announced.
void AnnounceRate::raise_sent_generation(std::uint64_t generation) {
  std::lock_guard lock(mutex_);
  state_.sent_services_generation = std::max(state_.sent_services_generation, generation);
}

void AnnounceRate::clear_deferred() {
  std::lock_guard lock(mutex_);
  state_.deferred_pending = false;
}

// With no last send on record, the next decide allows a send whatever the interval.
void AnnounceRate::forget_last_sent() {
  std::lock_guard lock(mutex_);
  state_.last_sent.reset();
}

AnnounceRateState AnnounceRate::snapshot() const {
  std::lock_guard lock(mutex_);
  return state_;
}

void SinkTags::add_to(capability::TagSet& out) const {
  std::lock_guard lock(mutex_);
  for (const auto& t : tags_) out.insert(t);
}

capability::TagSet SinkTags::snapshot() const {
  std::lock_guard lock(mutex_);
  return tags_;
}

// Grants up to eight takes per window: counts 0 to 7 pass and the ninth is refused. The window
// opens with the first take, and the first take at least 10 s later opens a new one with its count
// back at zero.
bool CorrectiveWindow::take(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!start_) start_ = now;
  if (elapsed_since(now, *start_) < std::chrono::seconds(10)) {
    if (count_ > 7) return false;
  } else {
    start_ = now;
    count_ = 0;
  }
  ++count_;
  return true;
}

// A take from an earlier window may be given back after the count was reset, so the check keeps it
// from going below zero.
void CorrectiveWindow::give_back() {
  std::lock_guard lock(mutex_);
  if (count_ > 0) --count_;
}

// fold_router_ is built from the three fold handles, so those members must be declared before it:
// members are initialised in declaration order, whatever the order of this list.
AnnounceState::AnnounceState(const rt::Handle& runtime, std::uint64_t node_id, const rt::TaskGroup& node_tasks)
    : capability_fold_(fold::CapabilityFoldHandle::create(&runtime, fold::kExpiryPeriod)),
      reservation_fold_(fold::ReservationFoldHandle::create(&runtime, fold::kExpiryPeriod)),
      island_fold_(fold::IslandFoldHandle::create(&runtime, fold::kExpiryPeriod)),
      capability_cache_(std::make_shared<fold::CapabilitySetCache>()),
      proximity_graph_(std::make_shared<fold::ProximityGraph>(fold::proximity_id(node_id), proximity_config())),
      fold_router_(fold_registry(capability_fold_, reservation_fold_, island_fold_)),
      tasks_(node_tasks.child()) {
  // The first receiver goes at once: the signal starts with none.
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  local_services_changed_ = std::make_shared<rt::WatchSender<std::uint64_t>>(std::move(tx));
  local_services_ = std::make_shared<LocalServiceRegistry>(local_services_changed_);
}

void AnnounceState::note_local_services_changed() const {
  if (local_services_changed_) local_services_changed_->send_modify([](std::uint64_t& v) { ++v; });
}

// Blocks the calling thread in slices of up to 50 ms and gives nothing once the deadline has
// passed. The deadline is checked only after a slice, so a 120 ms deadline gives up at about 150
// ms, and even a zero deadline waits one slice. The caller must keep the returned lock for as long
// as it needs the exclusion.
std::optional<std::unique_lock<std::timed_mutex>> AnnounceState::lock_announce() const {
  using Clock = std::chrono::steady_clock;
  std::unique_lock lock(announce_mu_, std::try_to_lock);
  if (lock.owns_lock()) return lock;
  const auto deadline = Clock::now() + announce_lock_deadline_;
  for (;;) {
    if (lock.try_lock_for(std::chrono::milliseconds(50))) return lock;
    if (Clock::now() >= deadline) return std::nullopt;
    if (lock.try_lock()) return lock;
  }
}

// The callback holds the rate object, not this state, so it may be called after the state is gone.
std::function<void()> AnnounceState::pacing_reset() const {
  return [rate = rate_] { rate->forget_last_sent(); };
}

// At most one claim per peer, within the shared window's budget. The first lookup spares the
// budget when the peer is already claimed. The emplace decides between two callers that both
// passed it, and the loser gives its take back.
bool AnnounceState::claim_corrective(std::uint64_t peer) {
  if (corrective_claims_->contains(peer)) return false;
  if (!corrective_window_.take(clock_->now())) return false;
  const bool inserted = corrective_claims_->write(peer, [&](auto& m) { return m.emplace(peer, true).second; });
  if (!inserted) {
    corrective_window_.give_back();
    return false;
  }
  return true;
}

// Only the call that really erases the claim gives a take back, so releasing twice does not free a
// second one.
void AnnounceState::release_corrective(std::uint64_t peer) {
  if (corrective_claims_->erase(peer)) corrective_window_.give_back();
}

rt::JoinHandle<void> AnnounceState::spawn_capability_gc(Duration interval) {
  GcInputs gc{interval,           clock_,          announce_seen_, proximity_graph_, gc_cycles_, announce_holders_,
              relayed_entities_, held_proofs_};
  return tasks_.spawn(capability_gc_loop(std::move(gc), tasks_.signal()));
}

// The change receiver is subscribed before its task is spawned, so a change made between the two
// still wakes the loop.
AnnounceState::Announcers AnnounceState::spawn_announcers(Duration reannounce_interval, Duration debounce, Duration ttl,
                                                          const AnnounceUses& uses) {
  const rt::StopSignal stop = tasks_.signal();
  const std::shared_ptr<lifecycle::SelfRef>& self = uses.lifecycle.self();
  const std::weak_ptr<const AnnounceUses> weak = uses.held();
  auto reannounce = tasks_.spawn(capability_reannounce_loop(reannounce_interval, ttl, self, weak, stop));
  auto changes = local_services_changed_->subscribe();
  auto on_change = tasks_.spawn(capability_announce_on_change_loop(debounce, ttl, std::move(changes), self, weak, stop));
  auto generation_gc = tasks_.spawn(fold_generation_gc_loop(fold_generations_, stop));
  return Announcers{std::move(reannounce), std::move(on_change), std::move(generation_gc)};
}

// Gives a number above the last one for this kind and origin. With the clock at 1000, a new key
// gets 1001 and the next call 1002, even if the clock has not moved. Each call renews the recorded
// time, which keeps a key in use from being collected.
std::uint64_t AnnounceState::next_fold_generation(std::uint16_t kind, std::uint64_t origin) {
  const FoldGenerationKey key{kind, origin};
  const std::uint64_t now = unix_us_now();
  return fold_generations_->write(key, [&](FoldGenerations::Map& m) {
    // A new counter starts from the wall clock: the table is not kept on disk, and a node
    // restarted within a peer's hold of its entries would otherwise start below them.
    auto [it, fresh] = m.try_emplace(key);
    auto& e = it->second;
    if (fresh) e.generation = now;
    ++e.generation;
    e.recorded_unix_us = now;
    return e.generation;
  });
}

bool StandingClaims::store(std::uint64_t island, std::uint64_t publisher, std::uint64_t generation, Bytes frame) {
  std::lock_guard lock(mu_);
  Claim& c = claims_[island];
  // Another holder's claim: what was answered for the one before says nothing of it.
  if (c.publisher != publisher) c.answered.clear();
  c.publisher = publisher;
  c.generation = generation;
  c.frame = std::move(frame);
  // True tells the caller that the table has reached its pruning mark; nothing is removed here.
  return claims_.size() >= prune_at_;
}

void StandingClaims::forget(std::uint64_t island) {
  std::lock_guard lock(mu_);
  claims_.erase(island);
}

// Returns the stored frame only if the caller names the current publisher and generation, and only
// once per sender and claimant for each claim generation. After an answer to generation 5, another
// 5 or a 4 gets nothing, while a 6 is answered again.
std::optional<Bytes> StandingClaims::answer(std::uint64_t island, std::uint64_t publisher, std::uint64_t generation,
                                            std::uint64_t sender, std::uint64_t claimant,
                                            std::uint64_t claim_generation) {
  std::lock_guard lock(mu_);
  auto it = claims_.find(island);
  if (it == claims_.end()) return std::nullopt;
  Claim& c = it->second;
  if (c.publisher != publisher || c.generation != generation) return std::nullopt;
  auto [seen, fresh] = c.answered.try_emplace({sender, claimant}, claim_generation);
  if (!fresh) {
    if (seen->second >= claim_generation) return std::nullopt;
    seen->second = claim_generation;
  }
  return c.frame;
}

// `stands` runs under the table's lock, so it must not call back into this table. The next mark is
// twice what is left, at least 64: 20 claims left give 64, 100 give 200. The cost of a full pass
// is thus spread over many stores.
void StandingClaims::prune(const std::function<bool(std::uint64_t, std::uint64_t, std::uint64_t)>& stands) {
  std::lock_guard lock(mu_);
  std::erase_if(claims_, [&](const auto& kv) { return !stands(kv.first, kv.second.publisher, kv.second.generation); });
  prune_at_ = std::max<std::size_t>(64, 2 * claims_.size());
}

std::size_t StandingClaims::size() const {
  std::lock_guard lock(mu_);
  return claims_.size();
}

// Keeps one frame per publisher and island, the latest. Expired frames are removed first, so the
// oldest live frame is pushed out only when the table is still full. An oversized frame is ignored
// and leaves an earlier one in place.
void HeldReservations::hold(std::uint64_t publisher, std::uint64_t island, std::uint64_t sender, Bytes frame,
                            Clock::time_point now) {
  if (frame.size() > kMaxHeldReservationBytes) return;
  std::lock_guard lock(mu_);
  std::erase_if(held_, [&](const Held& h) {
    return (h.publisher == publisher && h.island == island) || now - h.at >= kReservationHoldTime;
  });
  if (held_.size() >= kMaxHeldReservations) held_.pop_front();
  held_.push_back(Held{publisher, island, sender, std::move(frame), now});
  count_.store(held_.size(), std::memory_order_relaxed);
}

// Takes the publisher's frames out under the lock and replays them after it is let go, so the
// replay may itself call hold or release. The relaxed count lets the common case of an empty table
// return without locking. With no replay set, the frames taken out are dropped.
void HeldReservations::release(std::uint64_t publisher, Clock::time_point now) {
  if (count_.load(std::memory_order_relaxed) == 0) return;
  std::vector<Held> due;
  std::shared_ptr<const Replay> replay;
  {
    std::lock_guard lock(mu_);
    std::erase_if(held_, [&](Held& h) {
      if (now - h.at >= kReservationHoldTime) return true;
      if (h.publisher != publisher) return false;
      due.push_back(std::move(h));
      return true;
    });
    count_.store(held_.size(), std::memory_order_relaxed);
    replay = replay_;
  }
  if (!replay) return;
  for (const Held& h : due) (*replay)(h.sender, ByteView(h.frame));
}

// An empty function is stored as null, which release tests for. A release already under way keeps
// its own reference to the old replay.
void HeldReservations::set_replay(Replay replay) {
  std::lock_guard lock(mu_);
  replay_ = replay ? std::make_shared<const Replay>(std::move(replay)) : nullptr;
}

std::size_t HeldReservations::size() const {
  std::lock_guard lock(mu_);
  return held_.size();
}

// Most of the work happens only when store reports the pruning mark. The fold's entries are then
// copied and sorted, and a claim is kept only if its exact island, publisher and generation are
// among them.
void AnnounceState::note_standing_claim(std::uint64_t island, std::uint64_t publisher, std::uint64_t generation,
                                        Bytes frame) const {
  if (!standing_claims_->store(island, publisher, generation, std::move(frame))) return;
  // Outside the table's lock: the fold's is taken on its own.
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> standing;
  reservation_fold_->read([&](const auto& state) {
    standing.reserve(state.entries.size());
    for (const auto& [key, entry] : state.entries) standing.emplace_back(key, entry.publisher, entry.generation);
  });
  std::sort(standing.begin(), standing.end());
  standing_claims_->prune([&](std::uint64_t key, std::uint64_t publisher, std::uint64_t generation) {
    return std::binary_search(standing.begin(), standing.end(), std::tuple{key, publisher, generation});
  });
}

// An entry recorded exactly at the cutoff stays, and a cutoff of 0 removes nothing.
std::size_t collect_fold_generations(FoldGenerations& generations, std::uint64_t cutoff_unix_us) {
  std::size_t removed = 0;
  generations.for_each_shard_mut([&](FoldGenerations::Map& m) {
    removed += boost::unordered::erase_if(m, [&](const auto& kv) { return kv.second.recorded_unix_us < cutoff_unix_us; });
  });
  return removed;
}

// True means that the caller learned something: a new holder, or a shorter way to a known one.
// After 3 hops, another 3 gives false and a 2 gives true. The time is set only when the key is
// new, so later holders do not prolong the entry's retention.
bool note_holder(AnnounceHolders& holders, const AnnounceVersionKey& key, std::uint64_t peer, std::uint8_t hops,
                 std::chrono::steady_clock::time_point now) {
  return holders.write(key, [&](AnnounceHolders::Map& m) {
    auto [it, fresh] = m.try_emplace(key);
    if (fresh) it->second.at = now;
    auto& peers = it->second.peers;
    auto p = std::find_if(peers.begin(), peers.end(), [&](const auto& e) { return e.first == peer; });
    if (p == peers.end()) {
      peers.emplace_back(peer, hops);
      return true;
    }
    if (p->second <= hops) return false;
    p->second = hops;
    return true;
  });
}

// Holders, relayed entities and held proofs are optional and skipped when null; the other inputs
// must be set. The tables expire by the given clock, while the graph is swept by the real steady
// clock.
void capability_gc_pass(const GcInputs& in) {
  const auto now = in.clock->now();
  // A time in the future counts as taken in just now.
  auto expired = [&](std::chrono::steady_clock::time_point at) { return at <= now && now - at >= kAnnounceSeenRetention; };
  in.announce_seen->for_each_shard_mut([&](AnnounceSeen::Map& m) {
    boost::unordered::erase_if(m, [&](const auto& kv) { return expired(kv.second.at); });
  });
  if (in.announce_holders) {
    in.announce_holders->for_each_shard_mut([&](AnnounceHolders::Map& m) {
      boost::unordered::erase_if(m, [&](const auto& kv) { return expired(kv.second.at); });
    });
  }
  if (in.relayed_entities) {
    in.relayed_entities->for_each_shard_mut([&](RelayedEntities::Map& m) {
      boost::unordered::erase_if(m, [&](const auto& kv) { return expired(kv.second.at); });
    });
  }
  if (in.held_proofs) {
    in.held_proofs->for_each_shard_mut([&](HeldProofs::Map& m) {
      boost::unordered::erase_if(m, [&](const auto& kv) { return expired(kv.second.at); });
    });
  }
  in.proximity_graph->sweep(std::chrono::steady_clock::now());
  in.cycles->fetch_add(1, std::memory_order_relaxed);
}

rt::awaitable<void> capability_gc_loop(GcInputs in, rt::StopSignal stop) {
  auto cycle = [in] { capability_gc_pass(in); };
  co_await lifecycle::run_every(in.interval, std::move(stop), std::move(cycle));
}

rt::awaitable<void> fold_generation_gc_loop(std::shared_ptr<FoldGenerations> generations, rt::StopSignal stop) {
  auto cycle = [generations] {
    const std::uint64_t now = unix_us_now();
    // The comparison below guards the unsigned subtraction: a clock reading smaller than the life
    // would wrap to a huge cutoff and clear the table.
    const std::uint64_t life = std::chrono::duration_cast<std::chrono::microseconds>(kFoldGenerationLife).count();
    (void)collect_fold_generations(*generations, now > life ? now - life : 0);
  };
  co_await lifecycle::run_every(kFoldGenerationPeriod, std::move(stop), std::move(cycle));
}

// A cycle that finds the node not alive, or its uses gone, does nothing, and the loop carries on
// until the stop. The locked uses are held only for the length of one announcement.
rt::awaitable<void> capability_reannounce_loop(Duration interval, Duration ttl, std::shared_ptr<lifecycle::SelfRef> self,
                                               std::weak_ptr<const AnnounceUses> uses, rt::StopSignal stop) {
  auto cycle = [self, uses, ttl]() -> rt::awaitable<void> {
    if (self->upgrade().state != lifecycle::SelfRef::State::kAlive) co_return;
    auto held = uses.lock();
    if (!held) co_return;
    AnnounceRequest request;
    request.ttl = ttl;
    (void)co_await announce_loop(std::move(held), std::move(request));
  };
  co_await lifecycle::run_every(interval, std::move(stop), std::move(cycle));
}

rt::awaitable<void> capability_announce_on_change_loop(Duration debounce, Duration ttl,
                                                       rt::WatchReceiver<std::uint64_t> changes,
                                                       std::shared_ptr<lifecycle::SelfRef> self,
                                                       std::weak_ptr<const AnnounceUses> uses, rt::StopSignal stop) {
  // With the debounce set to forever, changes are never announced, but the task still lives until
  // the stop.
  if (debounce == kForever) {
    co_await stop.stopped();
    co_return;
  }
  // A break inside the inner loop leaves only that loop, so this flag carries the decision to end
  // to the outer one.
  bool running = true;
  while (running && !stop.stop_requested()) {
    auto next = changes.changed();
    const auto changed = co_await stop.until_stopped(std::move(next));
    // Stopped, or the signal's sender is gone.
    if (!changed || !*changed) break;
    // Repeats only while the node has no reference yet; every other path ends in a break, after
    // one announcement or with `running` cleared.
    for (;;) {
      const lifecycle::SelfRef::State state = self->upgrade().state;
      if (state == lifecycle::SelfRef::State::kGone) {
        running = false;
        break;
      }
      if (state == lifecycle::SelfRef::State::kUnset) {
        // The change is announced once start_arc has given the node its reference.
        auto set = self->offered();
        const auto woke = co_await stop.until_stopped(std::move(set));
        if (!woke) {
          running = false;
          break;
        }
        continue;
      }
      // The node is not held across the debounce.
      const bool slept = co_await stop.sleep(debounce);
      if (!slept) {
        running = false;
        break;
      }
      auto held = self->upgrade().state == lifecycle::SelfRef::State::kAlive ? uses.lock() : nullptr;
      if (!held) {
        running = false;
        break;
      }
      // Every change made during the debounce is covered by this one announcement.
      (void)changes.borrow_and_update();
      // The changes were marked as seen before the announcement starts, so one made while it runs
      // wakes the loop again instead of being lost.
      AnnounceRequest request;
      request.ttl = ttl;
      request.change = true;
      (void)co_await announce_loop(held, std::move(request));
      // `held` was copied into the call above rather than moved, because the pingwave still needs
      // it.
      liveness::emit_event_pingwave(held->liveness_uses, 0);
      break;
    }
  }
}

}  // namespace vyx::mesh::node::announce
