/*
 * Drives a SupervisorLoop by hand, at instants the tests choose, with no threads of their own.
 * Harness stands on both sides of the loop: it supplies the inbox that a tick drains and collects
 * the actions that a tick plans. Nothing executes those actions, so the maintenance tests turn
 * planned commits into inbox events themselves, and the next tick takes them in. Results are read
 * from the published snapshot, the change counter and the loop's command state.
 */
#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

#include "supervisor/supervisor.h"

namespace supervisor_cases {

using namespace vyx;
using namespace vyx::supervisor;

// Instants count nanoseconds: one kSec between start and tick shows up as an age_ms of 1000.
constexpr Instant kSec = 1'000'000'000ULL;
constexpr std::uint64_t kThis = 7;

struct Sink final : ControlSink {
  void emit(const ControlNotice& n) override { notices.push_back(n); }
  std::vector<ControlNotice> notices;
};

struct Harness {
  explicit Harness(SupervisorLoop::Parts parts = {}) {
    auto cfg = std::make_shared<ZiveVoConfig>();
    cfg->this_node = kThis;
    auto [tx, rx] = rt::watch<std::uint64_t>(0);
    counter.emplace(std::move(rx));
    loop.emplace(cfg, std::move(parts), slot, std::move(tx), 99, 0);
  }
  // True means the loop is to end: the drain met a Shutdown, or found the inbox empty and closed.
  bool tick(Instant now) {
    return loop->tick(
        now,
        [&](PendingAction a) {
          queue.push_back(std::move(a));
          return true;
        },
        [&](bool& closed) -> std::optional<ZiveVoEvent> {
          closed = false;
          if (inbox.empty()) {
            // Closure is reported only once the inbox is empty, so events queued earlier are still
            // handed over.
            closed = inbox_closed;
            return std::nullopt;
          }
          auto e = std::move(inbox.front());
          inbox.pop_front();
          return e;
        },
        clock);
  }
  std::uint64_t changes() const { return counter->borrow(); }

  std::shared_ptr<SnapshotSlot> slot = std::make_shared<SnapshotSlot>(ZiveVoSnapshot{});
  // Optional because the watch pair is made in the constructor's body: the loop takes the sending
  // half, this keeps the receiving one.
  std::optional<rt::WatchReceiver<std::uint64_t>> counter;
  std::optional<SupervisorLoop> loop;
  std::deque<ZiveVoEvent> inbox;
  bool inbox_closed = false;
  std::vector<PendingAction> queue;
  SupervisorLoop::Clock clock;  // the drain's clock; none: the tick's instant
};

TEST(SupervisorTick, TheCounterMovesOnDataChangesOnlyWhileEveryTickPublishes) {
  Harness h;
  h.loop->apply({ev::DaemonLifecycle{{1, "a"}, ev::Started{1 * kSec}}}, 1 * kSec);
  EXPECT_FALSE(h.tick(2 * kSec));
  EXPECT_EQ(h.changes(), 1u);
  const auto first = h.slot->load();
  EXPECT_EQ(first->daemons.at(1).age_ms, 1000u);
  EXPECT_EQ(first->runtime_epoch_id, 99u);

  // Only the age differs here (started at 1 s, seen at 3 s: 2000 ms), so a new snapshot is
  // published but the counter stays at 1.
  EXPECT_FALSE(h.tick(3 * kSec));
  EXPECT_EQ(h.changes(), 1u);
  EXPECT_NE(h.slot->load(), first);
  EXPECT_EQ(h.slot->load()->daemons.at(1).age_ms, 2000u);

  h.loop->apply({ev::PeerHealth{3, NodeHealth::Degraded}}, 3 * kSec);
  h.tick(4 * kSec);
  EXPECT_EQ(h.changes(), 2u);
  EXPECT_EQ(h.loop->reconcile_passes(), 3u);
}

TEST(SupervisorTick, TheDrainTakesAtMost32EventsAndStopsAtShutdown) {
  Harness h;
  for (int i = 0; i < 100; ++i) h.inbox.push_back({ev::DaemonLog{std::nullopt, "x", LogLevel::Info}});
  EXPECT_FALSE(h.tick(kSec));
  EXPECT_EQ(h.loop->commands().log_ring().size(), 32u);
  // 100 queued less the 32 taken; the rest wait for a later tick.
  EXPECT_EQ(h.inbox.size(), 68u);

  h.inbox.clear();
  h.inbox.push_back({ev::DaemonLog{std::nullopt, "before", LogLevel::Info}});
  h.inbox.push_back({ev::Shutdown{}});
  h.inbox.push_back({ev::DaemonLog{std::nullopt, "after", LogLevel::Info}});
  EXPECT_TRUE(h.tick(2 * kSec));
  // "after" was queued behind the Shutdown, so the drain never reached it.
  EXPECT_EQ(h.loop->commands().log_ring().back().message, "before");

  Harness closed;
  closed.inbox_closed = true;
  EXPECT_TRUE(closed.tick(kSec));
}

// The executor's dispatcher turns each planned commit into a MaintenanceTransition back into
// the inbox; a full cycle then runs through to Active with the drain notices in order.
TEST(SupervisorTick, AMaintenanceCycleRunsThroughTheInbox) {
  auto sink = std::make_shared<Sink>();
  SupervisorLoop::Parts parts;
  parts.commands.control_sink = sink;
  Harness h(std::move(parts));
  h.loop->apply({ev::Admin{admin::EnterMaintenance{kThis, Duration{60, 0}}}}, 0);
  std::vector<std::size_t> phases;
  Instant now = 10 * kSec;
  // Ticks fall at 10, 210, 410, 610, 810 and 1010 s. The commit to Recovery is stamped 410 s and
  // drained at 610 s; at 810 s the 300 s have passed, and that tick's commit lands at 1010 s.
  for (int i = 0; i < 6; ++i, now += 200 * kSec) {
    h.tick(now);
    for (const auto& a : h.queue) {
      if (const auto* c = std::get_if<act::CommitMaintenanceTransition>(&a.action)) {
        h.inbox.push_back({maintenance_transition_for(*c, now)});
      }
    }
    // Without this, commits already passed on would be sent again in the next round.
    h.queue.clear();
    phases.push_back(h.loop->commands().state().local_maintenance.index());
    if (i == 1) h.loop->apply({ev::Admin{admin::ExitMaintenance{kThis}}}, now);
  }
  // A commit planned on one tick lands in the next tick's drain: Entering, Maintenance (then
  // the exit command), Exiting, Recovery held for 300 s, Active.
  EXPECT_EQ(phases, (std::vector<std::size_t>{1, 2, 3, 5, 5, 0}));
  ASSERT_EQ(sink->notices.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<notice::DrainStart>(sink->notices[0]));
  EXPECT_TRUE(std::holds_alternative<notice::DrainFinish>(sink->notices[1]));
}

// A command taken in by a tick's drain begins the maintenance at the drain's own instant: a
// daemon that left while the tick ran, before the command came, is not waited for.
TEST(SupervisorTick, AMaintenanceEnteredInTheDrainBeginsWhenTheDrainTakesItIn) {
  const DaemonRef gone{1, "gone"};
  Harness h;
  h.loop->apply({ev::DaemonLifecycle{gone, ev::Started{1 * kSec}}}, 1 * kSec);
  h.inbox.push_back({ev::DaemonLifecycle{gone, ev::Stopped{15 * kSec}}});
  h.inbox.push_back({ev::Admin{admin::EnterMaintenance{kThis, std::nullopt}}});
  // Later than the stop at 15 s, while the tick itself is at 10 s: begun at the tick's instant,
  // the maintenance would predate the daemon's stop.
  h.clock = [] { return 16 * kSec; };
  h.tick(10 * kSec);  // the stop and the command are drained after the tick's work
  // A reference into the loop, so the checks below see each later tick's changes.
  const auto& state = h.loop->commands().state();
  EXPECT_EQ(state.maintenance_entered_at, 16 * kSec);
  Instant now = 20 * kSec;
  // Four ticks are just enough: plan the entry, drain it, plan the exit's commit, drain that. One
  // tick spent waiting for the stopped daemon would miss Recovery.
  for (int i = 0; i < 4 && state.local_maintenance.index() != 5; ++i, now += kSec) {
    if (state.local_maintenance.index() == 2) h.loop->apply({ev::Admin{admin::ExitMaintenance{kThis}}}, now);
    h.tick(now);
    for (const auto& a : h.queue) {
      if (const auto* c = std::get_if<act::CommitMaintenanceTransition>(&a.action)) {
        h.inbox.push_back({maintenance_transition_for(*c, now)});
      }
    }
    h.queue.clear();
  }
  EXPECT_EQ(state.local_maintenance.index(), 5u);  // Recovery
}

struct ListInventory final : InventoryProbe {
  std::vector<std::pair<std::uint64_t, PeerInventory>> rows;
  bool fail = false;
  std::vector<std::pair<std::uint64_t, PeerInventory>> probe() override {
    if (fail) throw std::runtime_error("probe down");
    return rows;
  }
};

// A peer is pruned only after a tick in which no probe failed and rows came back; a failure still
// lets the other probe's rows in.
TEST(SupervisorTick, InventoryPruningAndFaultyByteSources) {
  SupervisorLoop::Parts parts;
  auto a = std::make_shared<ListInventory>(), b = std::make_shared<ListInventory>();
  parts.probes->inventory = {a, b};
  // A second handle on the shared list, since parts is moved into the harness before the list is
  // checked.
  auto sources = parts.byte_sources;
  int calls = 0;
  sources->sources.push_back([&] {
    ++calls;
    return Bytes{1};
  });
  sources->sources.push_back([]() -> Bytes { throw std::runtime_error("gone"); });
  Harness h(std::move(parts));
  auto& inv = h.loop->commands().state().peer_inventory;
  inv[9] = {};
  h.tick(kSec);  // both empty: nothing pruned
  EXPECT_TRUE(inv.contains(9));
  a->rows = {{1, {}}};
  b->fail = true;
  h.tick(2 * kSec);  // one failed: nothing pruned
  EXPECT_TRUE(inv.contains(9) && inv.contains(1));
  b->fail = false;
  b->rows = {{2, {}}};
  h.tick(3 * kSec);
  EXPECT_EQ(inv.size(), 2u);
  EXPECT_FALSE(inv.contains(9));
  EXPECT_EQ(calls, 3);
  // The source that threw was dropped, while the working one was called on each of the three
  // ticks.
  EXPECT_EQ(sources->sources.size(), 1u);
}

}  // namespace supervisor_cases
