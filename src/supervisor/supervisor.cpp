/*
 * Runs the supervisor as one task that alternates between applying events and ticking.
 * run_supervisor applies queued events until the next tick is due; SupervisorLoop::tick then
 * refreshes what the probes know, reconciles state with the desired counts, emits the resulting
 * actions and publishes a snapshot. Parts shared with others are copied or swapped out under their
 * mutexes and used after the lock is released. At the end the inbox is closed first, and what it
 * still held goes to close_out.
 */
#include "supervisor/supervisor.h"

#include <algorithm>
#include <set>

#include "core/rt/runtime.h"

namespace vyx::supervisor {

namespace {

// A probe or source that throws costs only its own contribution.
template <class F>
bool guarded(F&& f) {
  // What `f` changed before it threw stays changed; the caller learns only that it failed.
  try {
    f();
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

// commands_ and emitter_ read from parts_ after the argument was moved into it, so parts_ must be
// declared before them in the class. The config is dereferenced here and must not be null.
SupervisorLoop::SupervisorLoop(std::shared_ptr<const ZiveVoConfig> config, Parts parts, std::shared_ptr<SnapshotSlot> slot,
                               rt::WatchSender<std::uint64_t> change_counter, std::uint64_t runtime_epoch_id,
                               Instant created_at)
    : config_(config),
      parts_(std::move(parts)),
      commands_(config, parts_.commands),
      emitter_(config->action_queue_capacity, parts_.dropped_actions),
      slot_(std::move(slot)),
      change_counter_(std::move(change_counter)),
      runtime_epoch_id_(runtime_epoch_id),
      created_at_(created_at) {}

void SupervisorLoop::run_probes() {
  std::vector<std::shared_ptr<RttProbe>> rtt;
  std::vector<std::shared_ptr<HealthProbe>> health;
  std::vector<std::shared_ptr<InventoryProbe>> inventory;
  {
    // The lists are copied so that slow probes run without the lock. The shared pointers keep a
    // probe alive even if it is unregistered meanwhile.
    std::shared_lock lock(parts_.probes->mutex);
    rtt = parts_.probes->rtt;
    health = parts_.probes->health;
    inventory = parts_.probes->inventory;
  }
  ZiveVoState& st = commands_.state();
  // Readings overwrite per node, so a node that no probe mentions keeps its last value, and for a
  // node reported twice the later probe wins.
  for (const auto& p : rtt) {
    guarded([&] {
      for (auto& [node, d] : p->probe()) st.peer_rtt[node] = d;
    });
  }
  for (const auto& p : health) {
    guarded([&] {
      for (auto& [node, h] : p->probe()) st.peer_health[node] = h;
    });
  }
  // With no inventory probes registered there is nothing to judge absence by, so the table stays
  // as it is.
  if (inventory.empty()) return;
  std::set<std::uint64_t> seen;
  bool failed = false, reported = false;
  for (const auto& p : inventory) {
    // The compound assignment does not short-circuit, so every probe runs even after one has
    // failed.
    failed |= !guarded([&] {
      auto rows = p->probe();
      reported |= !rows.empty();
      for (auto& [node, inv] : rows) {
        seen.insert(node);
        st.peer_inventory[node] = std::move(inv);
      }
    });
  }
  // Drops nodes that nobody reported, but only when every probe succeeded and at least one row
  // came back. With 1, 2 and 3 in the table and 1 and 2 reported, 3 goes; had a probe thrown, 3
  // would stay, as that probe may be the one that knows it.
  if (!failed && reported) std::erase_if(st.peer_inventory, [&](const auto& kv) { return !seen.contains(kv.first); });
}

void SupervisorLoop::run_byte_sources() {
  std::vector<ByteSource> sources;
  {
    std::lock_guard lock(parts_.byte_sources->mutex);
    // Taking the whole list lets sources run unlocked, so others can register new ones during the
    // run.
    sources.swap(parts_.byte_sources->sources);
  }
  std::vector<ByteSource> kept;
  for (auto& s : sources) {
    // A source that throws is dropped for good; the others return to the list with any added
    // meanwhile behind them.
    if (guarded([&] { (void)s(); })) kept.push_back(std::move(s));
  }
  std::lock_guard lock(parts_.byte_sources->mutex);
  for (auto& added : parts_.byte_sources->sources) kept.push_back(std::move(added));
  parts_.byte_sources->sources = std::move(kept);
}

// Builds two snapshots from the same inputs: one at `now` for readers, and one at the fixed
// created_at_ to detect change. A backoff that ends 5 s after creation reads 5000 in every
// compared build while the published figure counts down, so passing time alone does not raise the
// counter through such fields.
void SupervisorLoop::publish(Instant now) {
  const std::deque<FailureRecord> failures =
      parts_.commands.failures ? parts_.commands.failures->copy() : std::deque<FailureRecord>{};
  std::vector<MigrationSnapshot> migrations = parts_.migration_snapshots->list();
  auto build = [&](Instant at, std::vector<MigrationSnapshot> m) {
    ZiveVoSnapshot s = ZiveVoSnapshot::from_state_at(commands_.state(), at, commands_.desired().replica_counts,
                                                     emitter_.recently_emitted(), failures, std::move(m),
                                                     commands_.admin_audit(), commands_.log_ring(), config_->this_node);
    s.runtime_epoch_id = runtime_epoch_id_;
    return s;
  };
  // Published before the counter is raised, so a watcher woken by the counter finds the new
  // snapshot in the slot.
  slot_->publish(std::make_shared<const ZiveVoSnapshot>(build(now, migrations)));
  ZiveVoSnapshot compared = build(created_at_, std::move(migrations));
  // The first call has nothing to compare with and counts as a change.
  if (!last_compared_ || *last_compared_ != compared) {
    last_compared_ = std::move(compared);
    change_counter_.send_modify([](std::uint64_t& v) { ++v; });
  }
}

void SupervisorLoop::close_out(std::deque<ZiveVoEvent> left, Instant now) {
  // Refusals come before the publish, so the final snapshot is built after they have been handled.
  for (const auto& e : left) commands_.refuse_unapplied(e);
  publish(commands_.state().clock.value_or(now));
}

// Returns true when the loop should stop, either on a Shutdown event or on a closed inbox.
bool SupervisorLoop::tick(Instant now_in, const TrySend& send, const TryRecv& recv, const Clock& clock) {
  // Comes first so that expired avoid entries, holds and freezes are gone before reconcile looks
  // at the state.
  commands_.apply(ZiveVoEvent{ev::Tick{}}, now_in);
  const Instant now = commands_.state().clock.value_or(now_in);
  run_probes();
  run_byte_sources();

  std::shared_ptr<PlacementScorer> scorer;
  {
    std::shared_lock lock(parts_.scorer->mutex);
    // The copied pointer keeps the scorer alive through reconcile even if it is replaced
    // meanwhile. It may be null, and reconcile is then given a null pointer.
    scorer = parts_.scorer->scorer;
  }
  const auto plan = reconcile(commands_.state(), commands_.desired(), *config_, scheduler_, scorer.get(), now);
  ++reconcile_passes_;
  emitter_.emit(plan, now, send);

  // Follows emit so that the snapshot includes this tick's actions, and precedes trim so that it
  // shows the list before it is cut.
  publish(now);
  emitter_.trim();

  // The bound keeps a steady stream of events from holding the tick open. Events applied here show
  // up in the next published snapshot.
  for (std::size_t i = 0; i < kDrainPerTick; ++i) {
    bool closed = false;
    auto e = recv(closed);
    if (closed) return true;
    if (!e) break;
    if (std::holds_alternative<ev::Shutdown>(e->v)) return true;
    // An event taken after the tick's work is applied at its own instant, as between ticks: a
    // maintenance entered here begins now, not when the tick did.
    commands_.apply(std::move(*e), clock ? std::max(now, clock()) : now);
  }
  return false;
}

}  // namespace vyx::supervisor

namespace vyx::supervisor {

ev::MaintenanceTransition maintenance_transition_for(const act::CommitMaintenanceTransition& a, Instant now) {
  LocalMaintenance p;
  switch (a.phase) {
    case MaintenanceMirror::Maintenance: p = phase::Maintenance{now}; break;
    case MaintenanceMirror::DrainFailed: p = phase::DrainFailed{a.reason, now}; break;
    case MaintenanceMirror::Recovery: p = phase::Recovery{now}; break;
    case MaintenanceMirror::ExitingMaintenance: p = phase::ExitingMaintenance{now}; break;
    // A committed transition carries no deadline; deadlines come from an EnterMaintenance command
    // with drain_for.
    case MaintenanceMirror::EnteringMaintenance: p = phase::EnteringMaintenance{std::nullopt, now}; break;
    case MaintenanceMirror::Active: p = phase::Active{}; break;
  }
  return {a.node, std::move(p)};
}

}  // namespace vyx::supervisor

namespace vyx::supervisor {

Instant supervisor_now() {
  // Steady-clock nanoseconds: they do not run backwards and have no fixed relation to calendar
  // time.
  return static_cast<Instant>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

rt::awaitable<std::uint64_t> run_supervisor(std::unique_ptr<SupervisorLoop> loop, rt::Receiver<ZiveVoEvent> events,
                                            rt::Sender<PendingAction> actions, Duration tick_interval,
                                            std::shared_ptr<LogLane> logs) {
  using Clock = std::chrono::steady_clock;
  const auto period = std::chrono::nanoseconds(static_cast<std::int64_t>(tick_interval.nanos_total()));
  auto due = Clock::now() + period;
  // Events are taken from the inbox a batch at a time under one lock (daemon log lines come
  // in bursts, and wait in the log lane as one batch) and applied one by one from here, in
  // order, the timer checked before each.
  std::deque<ZiveVoEvent> taken;
  LogBatch lines(logs ? &logs->stock : nullptr);
  LogBatch::Reader reading = lines.reader();
  // Hands out one event at a time: the rest of the current log batch, then events already taken,
  // then a fresh log batch, then the inbox. `closed` becomes true only when all of these are used
  // up and the inbox reports itself closed.
  const auto take = [&](bool& closed) -> std::optional<ZiveVoEvent> {
    closed = false;
    if (auto line = reading.next()) return ZiveVoEvent{std::move(*line)};
    if (taken.empty()) {
      if (logs && !lines.empty()) lines.clear();  // read: its chunks go back to the senders
      if (logs && events.take_side([&] {
            // Swapping takes all waiting lines without copying them and leaves the emptied batch
            // for new ones, so the byte count has to be stored anew.
            logs->pending.swap(lines);
            logs->pending_bytes.store(logs->pending.text_bytes(), std::memory_order_relaxed);
          }) > 0) {
        // The old reader belongs to the batch that was read out, so a new one is needed after the
        // swap.
        reading = lines.reader();
        if (auto line = reading.next()) return ZiveVoEvent{std::move(*line)};
      }
      auto n = events.try_recv_many(taken, kTakeBatch);
      if (!n) {
        closed = n.error() == rt::Error::Closed;
        return std::nullopt;
      }
    }
    ZiveVoEvent e = std::move(taken.front());
    taken.pop_front();
    return e;
  };
  const auto send = [&](PendingAction a) { return actions.try_send(std::move(a)).has_value(); };
  for (;;) {
    const auto now = Clock::now();
    // Checked before each event, so a busy inbox cannot put off a tick by more than one event.
    if (now < due) {
      bool closed = false;
      if (auto queued = take(closed)) {
        if (std::holds_alternative<ev::Shutdown>(queued->v)) break;
        loop->apply(std::move(*queued), static_cast<Instant>(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count()));
        continue;
      }
      if (closed) break;  // every sender gone, inbox empty
      // Sleeps until an event comes or the tick is due. On an error result control falls through
      // to the tick.
      auto r = co_await events.recv_until(due);
      if (r) {
        if (!*r) {
          if (events.is_closed_and_drained()) break;
          continue;  // woken by the log lane filling up
        }
        if (std::holds_alternative<ev::Shutdown>((*r)->v)) break;
        // The instant read before the wait is stale by now, so the clock is read again.
        loop->apply(std::move(**r), supervisor_now());
        continue;
      }
    }
    // The tick drains through the same `take`, so events already pulled from the inbox keep their
    // order.
    const bool stop = loop->tick(supervisor_now(), send, take, supervisor_now);
    // Counted from the end of the tick, so a slow tick pushes the next one back instead of causing
    // a burst to catch up.
    due = Clock::now() + period;
    if (stop) break;
  }
  // Nothing behind the shutdown is applied. The inbox is closed first, so that a command sent
  // from now on fails ("loop_closed") rather than being taken and dropped, then whatever it
  // still held is audited as refused.
  events.close();
  // Events left in `taken` from an earlier batch are closed out together with these.
  while (events.try_recv_many(taken, kTakeBatch)) {
  }
  loop->close_out(std::move(taken), supervisor_now());
  co_return loop->reconcile_passes();
}

// Keeps the log lane's stock of chunks filled, waiting until more are wanted before each fill. It
// returns at once without a current runtime and otherwise has no exit of its own. The blocking job
// holds its own reference to the lane, so the lane outlives a fill in progress.
rt::awaitable<void> make_log_chunks(std::shared_ptr<LogLane> logs) {
  const auto runtime = rt::Runtime::current();
  if (!runtime) co_return;
  for (;;) {
    co_await logs->stock.wanted();
    // Zeroing a chunk's pages takes a millisecond or more: on the blocking pool, not a worker.
    auto made = runtime->spawn_blocking([logs] { logs->stock.fill(); });
    (void)co_await made.result();
  }
}

}  // namespace vyx::supervisor
