/*
 * Sets up state and desired state by hand, runs reconcile() at chosen instants and compares the
 * whole plan, so the order of actions counts as well as their content. A pass also writes to the
 * state it reads: it empties the forced queues, stamps evictions and extends the avoid list, and
 * it keeps scores in the scheduler, so several passes in one test build on each other. Plans are
 * not carried out here; holders and daemons stay as they are until a test or an applied event
 * changes them.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "supervisor/reconcile.h"

namespace reconcile_cases {

using namespace vyx::supervisor;

constexpr Instant kSec = 1'000'000'000ULL;
constexpr std::uint64_t kThis = 7;

struct Fixture {
  Fixture() { cfg.this_node = kThis; }
  std::vector<ZiveVoAction> tick(Instant now, PlacementScorer* scorer = nullptr) {
    return reconcile(state, desired, cfg, sched, scorer, now);
  }
  ZiveVoState state;
  DesiredState desired;
  ZiveVoConfig cfg;
  LocalScheduler sched;
};

// A node missing from live has no score. The constant node version leaves elapsed time as what
// brings on a new round of scoring.
struct TableScorer final : PlacementScorer {
  std::optional<float> score(std::uint64_t, std::uint64_t node) override {
    ++score_calls;
    auto it = live.find(node);
    return it == live.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::pair<std::uint64_t, float>> best_candidate(std::uint64_t, const std::vector<std::uint64_t>&) override {
    return candidate;
  }
  std::optional<std::uint64_t> node_version(std::uint64_t) override { return 1; }
  std::optional<std::tuple<Duration, Duration, float>> move_cost(std::uint64_t, std::uint64_t) override { return cost; }
  std::map<std::uint64_t, float> live;
  std::optional<std::pair<std::uint64_t, float>> candidate;
  std::optional<std::tuple<Duration, Duration, float>> cost;
  int score_calls = 0;
};

TEST(Reconcile, AFreezePlansNothingButForcedCommandsAreStillDiscarded) {
  Fixture f;
  f.state.leaders[1] = kThis;
  f.state.replicas[1] = {kThis, 2};
  f.state.forced_evictions = {{1, 2}, {1, 3}};
  f.state.frozen_until = 10 * kSec;
  EXPECT_TRUE(f.tick(5 * kSec).empty());
  // The queue is emptied although nothing was planned, so a forced eviction taken in during a
  // freeze is lost and does not run after it.
  EXPECT_TRUE(f.state.forced_evictions.empty());

  f.state.frozen_until.reset();
  f.state.forced_evictions = {{1, 2}, {1, 3}};
  f.desired.replica_counts[1] = 1;  // also over its count: only the forced eviction is planned
  const auto plan = f.tick(5 * kSec);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_EQ(plan[0], ZiveVoAction{(act::RequestEviction{1, 2})});
  EXPECT_EQ(f.state.evicted_at.at(1), 5 * kSec);
  // Over its count on the next tick, the smallest holder is the victim.
  EXPECT_EQ(f.tick(6 * kSec), std::vector<ZiveVoAction>{(act::RequestEviction{1, 2})});
}

TEST(Reconcile, DaemonIntentsStartStopAndBackOff) {
  Fixture f;
  const DaemonRef a{1, "a"}, pinned{2, "p"};
  f.desired.daemon_intents[a] = DaemonIntent::Run;
  EXPECT_EQ(f.tick(0), std::vector<ZiveVoAction>{act::StartDaemon{a}});

  DaemonStatus& st = f.state.daemons[a];
  st.backoff.state = BackoffTracker::State::BackingOff;
  st.backoff.until = 10 * kSec;
  // The backoff is announced once: the tick at 2 s stays silent, and at 10 s, the end itself, the
  // start is planned.
  EXPECT_EQ(f.tick(1 * kSec), std::vector<ZiveVoAction>{(act::ApplyBackoff{a, 10 * kSec})});
  EXPECT_TRUE(f.tick(2 * kSec).empty());
  EXPECT_EQ(f.tick(10 * kSec), std::vector<ZiveVoAction>{act::StartDaemon{a}});

  f.desired.daemon_intents.clear();
  f.desired.daemon_intents[pinned] = DaemonIntent::Run;
  // Pinned to node 99, so on this node the intent to run is read as a stop. The stop's deadline is
  // 30 s after the tick, 3 + 30 = 33.
  f.desired.daemon_pins[pinned] = 99;
  f.state.daemons[pinned].lifecycle = Lifecycle::Running;
  EXPECT_EQ(f.tick(3 * kSec), std::vector<ZiveVoAction>{(act::StopDaemon{pinned, "desired-state intent: Stop", 33 * kSec})});
}

TEST(Reconcile, ReplicaIntentsCountsAndCutovers) {
  Fixture f;
  f.state.replicas[1] = {kThis};
  f.state.replicas[2] = {5, 4};
  f.state.replicas[3] = {4};
  f.state.leaders[3] = kThis;
  // Chain 1 is held here and dropped. Chain 2 is pulled from 4, the smaller of its two holders.
  // Chain 9 has no known holder, so keeping it yields nothing.
  f.desired.local_replica_intents = {{1, LocalReplicaIntent::Drop}, {2, LocalReplicaIntent::Keep}, {9, LocalReplicaIntent::Keep}};
  f.desired.replica_counts = {{3, 2}, {8, 1}};
  f.state.leaders[8] = kThis;
  // Forced cutovers are planned ahead of intents and counts. The one for chain 2, which this node
  // does not lead, yields no action.
  f.state.forced_cutovers = {{3, 4}, {2, 1}};
  EXPECT_EQ(f.tick(0), (std::vector<ZiveVoAction>{
                           act::RequestPlacement{3, 4, {}},
                           act::DropReplica{1},
                           act::PullReplica{2, 4},
                           act::RequestPlacement{3, std::nullopt, {4}},
                           act::RequestPlacement{8, std::nullopt, {}},
                       }));
}

TEST(Reconcile, SlowPeersAreAvoidedOnce) {
  Fixture f;
  // 250 ms is the last round trip let pass, and 251 is marked. Node 5 is far slower but already on
  // the list, so it is not marked again.
  f.state.peer_rtt = {{3, Duration::from_millis(250)}, {4, Duration::from_millis(251)}, {5, Duration::from_secs(1)}};
  f.state.avoid_list[5] = {"x", kInstantMax};
  EXPECT_EQ(f.tick(kSec), std::vector<ZiveVoAction>{(act::MarkAvoid{4, "rtt-degradation: 251 ms", Duration::from_secs(300)})});
  EXPECT_EQ(f.state.avoid_list.at(4).expires_at, 301 * kSec);
  EXPECT_TRUE(f.tick(2 * kSec).empty());
}

TEST(Reconcile, MaintenancePhasesCommitWhenTheNodeIsIdle) {
  Fixture f;
  const auto commit = [](MaintenanceMirror p, std::string r = {}) {
    return std::vector<ZiveVoAction>{act::CommitMaintenanceTransition{kThis, p, std::move(r)}};
  };
  f.state.local_maintenance = phase::EnteringMaintenance{std::nullopt, 0};
  f.state.replicas[1] = {kThis};
  EXPECT_TRUE(f.tick(1000 * kSec).empty());
  // At the deadline itself the drain fails; the reason counts from the start of the phase, 5 s - 1
  // s = 4000 ms.
  f.state.local_maintenance = phase::EnteringMaintenance{5 * kSec, 1 * kSec};
  EXPECT_EQ(f.tick(5 * kSec), commit(MaintenanceMirror::DrainFailed, "drain deadline elapsed after 4000ms"));
  // The same instant with no replica left ends in Maintenance: being idle is looked at before the
  // deadline.
  f.state.replicas[1].clear();
  EXPECT_EQ(f.tick(5 * kSec), commit(MaintenanceMirror::Maintenance));

  f.state.local_maintenance = phase::ExitingMaintenance{0};
  EXPECT_EQ(f.tick(0), commit(MaintenanceMirror::Recovery));
  f.state.daemons[{1, "a"}].lifecycle = Lifecycle::Running;
  f.state.daemons[{1, "a"}].health = DaemonHealth{DaemonHealth::Kind::Degraded, "slow"};
  EXPECT_TRUE(f.tick(0).empty());

  // Recovery lasts 300 s from its start at 10 s, so 309 waits and 310 commits. The degraded daemon
  // does not matter in this phase.
  f.state.local_maintenance = phase::Recovery{10 * kSec};
  EXPECT_TRUE(f.tick(309 * kSec).empty());
  EXPECT_EQ(f.tick(310 * kSec), commit(MaintenanceMirror::Active));
}

TEST(Reconcile, LeavingMaintenanceWaitsForTheDaemonsThatWereThereWhenItBegan) {
  const std::optional<Instant> none;
  const auto at = [](std::uint64_t s) { return std::optional<Instant>(s * kSec); };
  // A stop excuses a daemon when it is the latest thing that happened to it and came strictly
  // before the maintenance, or when the daemon was not there at the beginning. A crash excuses
  // nothing, and with no known beginning the stop does not count. In the fifth case the stop at 30
  // precedes the start at 40, so it belongs to an earlier run.
  struct Case {
    const char* name;
    std::optional<Instant> entered, started, stopped, crashed;
    bool there_when_it_began;
    bool waited;
  } cases[] = {
      {"left before the maintenance began", at(100), at(10), at(50), none, true, false},
      {"drained during the maintenance", at(100), at(10), at(150), none, true, true},
      {"left at the very instant it began", at(100), at(10), at(100), none, true, true},
      {"crashed before it began, still registered", at(100), at(10), none, at(50), true, true},
      {"crashed after an earlier stop", at(100), at(40), at(30), at(60), true, true},
      {"no known beginning", none, at(10), at(50), none, true, true},
      {"came and went during the maintenance", at(100), at(120), at(150), none, false, false},
      {"came during the maintenance and crashed", at(100), at(120), none, at(150), false, true},
  };
  Fixture f;
  f.state.local_maintenance = phase::ExitingMaintenance{200 * kSec};
  for (const auto& c : cases) {
    f.state.maintenance_entered_at = c.entered;
    f.state.maintenance_daemons.clear();
    if (c.there_when_it_began) f.state.maintenance_daemons.insert({1, "a"});
    DaemonStatus& d = f.state.daemons[{1, "a"}];
    d.lifecycle = Lifecycle::Stopped;
    d.started_at = c.started;
    d.stopped_at = c.stopped;
    d.crashed_at = c.crashed;
    EXPECT_EQ(f.tick(200 * kSec).empty(), c.waited) << c.name;
  }
}

// The beginning is the instant the loop takes the entry in, not its last tick's clock, and a
// stop or a start counts by the instant it was stamped where it happened, in whichever order
// the loop takes them in. A daemon that left in the tick before the command used to be one the
// maintenance stopped, and one that came and went during the maintenance one it had to wait
// for: either held the node on its way out until it ran again.
TEST(Reconcile, LeavingMaintenanceJudgesStopsAndStartsByWhenTheyHappened) {
  const DaemonRef gone{1, "gone"};
  const auto stop = [&](std::uint64_t s) { return ZiveVoEvent{ev::DaemonLifecycle{gone, ev::Stopped{s * kSec}}}; };
  const auto crash = [&](std::uint64_t s) { return ZiveVoEvent{ev::DaemonLifecycle{gone, ev::Crashed{s * kSec, "x"}}}; };
  const auto start = [&](std::uint64_t s) { return ZiveVoEvent{ev::DaemonLifecycle{gone, ev::Started{s * kSec}}}; };
  const auto renamed = [&](std::uint64_t s) {
    return ZiveVoEvent{ev::DaemonLifecycle{{gone.id, "gone-v2"}, ev::Started{s * kSec}}};
  };
  const ZiveVoEvent enter{ev::Admin{admin::EnterMaintenance{kThis, std::nullopt}}};
  // The phase says it began at 100 s, but the event is taken in at 160 s and that is what counts:
  // with 100, the stop at 150 would fall inside the maintenance and the node would wait.
  const ZiveVoEvent entering{ev::MaintenanceTransition{kThis, phase::EnteringMaintenance{std::nullopt, 100 * kSec}}};
  struct Case {
    const char* name;
    std::vector<std::pair<ZiveVoEvent, std::uint64_t>> taken;  // (event, second it is taken in)
    bool waited;
  } cases[] = {
      {"left in the tick before the command", {{start(10), 10}, {stop(150), 150}, {enter, 160}}, false},
      {"left before the command, taken in after it", {{start(10), 10}, {enter, 160}, {stop(150), 170}}, false},
      {"left before a reported entry", {{start(10), 10}, {stop(150), 150}, {entering, 160}}, false},
      {"left before the tick", {{start(10), 10}, {stop(50), 100}, {enter, 160}}, false},
      {"drained", {{start(10), 10}, {enter, 160}, {stop(170), 170}}, true},
      {"crashed before the command, taken in after it", {{start(10), 10}, {enter, 160}, {crash(150), 170}}, true},
      {"registered during the maintenance and gone again", {{enter, 160}, {start(165), 165}, {stop(170), 170}}, false},
      {"registered before it, taken in after it, then drained",
       {{enter, 160}, {start(155), 165}, {stop(170), 170}}, true},
      {"drained, back under another name",
       {{start(10), 10}, {enter, 160}, {stop(170), 170}, {renamed(175), 175}}, false},
  };
  for (const auto& c : cases) {
    Fixture f;
    // Leaves the last tick at 100 s, well behind the entry at 160 s, so a beginning taken from
    // that tick would give the wrong answer for a stop at 150 s.
    f.state.apply({ev::Tick{}}, kThis, 100 * kSec);
    for (const auto& [e, s] : c.taken) f.state.apply(e, kThis, s * kSec);
    f.state.apply({ev::MaintenanceTransition{kThis, phase::Maintenance{200 * kSec}}}, kThis, 200 * kSec);
    f.state.apply({ev::MaintenanceTransition{kThis, phase::ExitingMaintenance{210 * kSec}}}, kThis, 210 * kSec);
    ASSERT_EQ(f.state.local_maintenance.index(), 3u) << c.name;
    EXPECT_EQ(f.tick(220 * kSec).empty(), c.waited) << c.name;
  }
}

TEST(Reconcile, RebalanceWeighsGainAgainstMoveCost) {
  struct Case {
    const char* name;
    float weakest;
    float candidate;
    std::optional<std::tuple<Duration, Duration, float>> cost;
    bool evicts;
  };
  // Half a second of cost in total makes the penalty of 0.05 in the first case; at that rate the 3
  // s of the fourth cost 0.3, more than the gain of 0.25.
  const Duration quarter{0, 250'000'000};
  const Case cases[] = {
      {"gain 0.25, penalty 0.05", 0.25f, 0.5f, std::tuple{quarter, quarter, 1.0f}, true},
      {"zero weight counts as one", 0.25f, 0.5f, std::tuple{quarter, quarter, 0.0f}, true},
      {"NaN weight counts as one", 0.25f, 0.5f, std::tuple{quarter, quarter, NAN}, true},
      {"cost eats the gain", 0.25f, 0.5f, std::tuple{Duration{2, 0}, Duration{1, 0}, 1.0f}, false},
      {"gain 0.125 is too small", 0.25f, 0.375f, std::nullopt, false},
      {"a holder at the threshold stays", 0.5f, 1.0f, std::nullopt, false},
      {"a NaN candidate passes both tests", 0.25f, NAN, std::tuple{quarter, quarter, 1.0f}, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.state.replicas[1] = {kThis, 3};
    f.state.leaders[1] = kThis;
    TableScorer scorer;
    scorer.live = {{kThis, 0.9f}, {3, c.weakest}};
    scorer.candidate = std::pair<std::uint64_t, float>{4, c.candidate};
    scorer.cost = c.cost;
    const auto plan = f.tick(1000 * kSec, &scorer);
    EXPECT_EQ(plan == std::vector<ZiveVoAction>{(act::RequestEviction{1, 3})}, c.evicts) << c.name;
    EXPECT_EQ(plan.empty(), !c.evicts) << c.name;
  }
}

TEST(Reconcile, ScoresAreKeptWhileTheInputsStayTheSameAndPrunedWhenTheChainLeaves) {
  Fixture f;
  f.state.replicas[1] = {kThis, 3};
  f.state.leaders[1] = kThis;
  TableScorer scorer;
  scorer.live = {{kThis, 0.9f}, {3, NAN}};
  f.tick(0, &scorer);
  EXPECT_EQ(scorer.score_calls, 2);
  EXPECT_EQ(f.sched.scores.scores.at(1).size(), 1u);  // NaN is not kept
  f.tick(29 * kSec, &scorer);
  // Node 3 has no kept score, yet that alone does not bring on a new round before the 30 s are
  // over. Then both holders are scored again, 2 + 2 = 4.
  EXPECT_EQ(scorer.score_calls, 2);
  f.tick(30 * kSec, &scorer);
  EXPECT_EQ(scorer.score_calls, 4);
  // With another leader the chain is no longer this node's to balance, and both its timestamp and
  // its scores go at the next tick.
  f.state.leaders[1] = 99;
  f.tick(31 * kSec, &scorer);
  EXPECT_TRUE(f.sched.last_scored.empty());
  EXPECT_TRUE(f.sched.scores.scores.empty());
}

}  // namespace reconcile_cases
