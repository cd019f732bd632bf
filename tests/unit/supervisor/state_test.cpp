/*
 * Feeds events to a ZiveVoState, and crashes to a BackoffTracker, and checks the fields they leave
 * behind. Each apply call takes the event, the id of the node that owns the state and an instant,
 * so time moves only as the test says. A Tick stores its instant as the state's clock, and later
 * admin commands count from that clock, which makes the order of events within a test matter.
 */
#include <gtest/gtest.h>

#include "supervisor/event.h"

namespace state_cases {

using namespace vyx::supervisor;

constexpr Instant kSec = 1'000'000'000ULL;
// The node that owns the state. Events naming another id, such as 8 or 99, show what a node does
// with commands and transitions meant for others.
constexpr std::uint64_t kThis = 7;

ZiveVoEvent lifecycle(const DaemonRef& d, ev::LifecycleChange c) { return {ev::DaemonLifecycle{d, std::move(c)}}; }
ZiveVoEvent admin_event(AdminEvent e) { return {ev::Admin{std::move(e)}}; }

TEST(Backoff, DelaysDoubleThenTheFifthCrashInTheWindowHoldsTheDaemonDown) {
  BackoffTracker b;
  const Instant t0 = 1000 * kSec;
  const std::uint64_t expected_wait_ms[] = {500, 1000, 2000, 4000};
  // The crashes come one second apart, so all of them stay inside the window. Each wait is
  // measured from its own crash.
  for (int i = 0; i < 4; ++i) {
    const Instant at = t0 + static_cast<Instant>(i) * kSec;
    b.observe_crash(at);
    EXPECT_EQ(b.state, BackoffTracker::State::BackingOff) << i;
    EXPECT_EQ((b.until - at) / 1'000'000, expected_wait_ms[i]) << i;
  }
  b.observe_crash(t0 + 4 * kSec);
  EXPECT_EQ(b.state, BackoffTracker::State::CrashLooping);
  EXPECT_EQ(b.until, t0 + 4 * kSec + 300 * kSec);
  // The long hold also puts the delay back to its starting 500 ms instead of leaving it at the 4 s
  // reached before.
  EXPECT_EQ(b.current, (Duration{0, 500'000'000}));
}

TEST(Backoff, TheWindowKeepsACrashExactlySixtySecondsOldAndTheDelayStopsAtItsCeiling) {
  BackoffTracker b;
  const Instant t0 = 1000 * kSec;
  b.observe_crash(t0);
  b.observe_crash(t0 + 60 * kSec);  // equal to the cutoff: still counted
  EXPECT_EQ(b.crashes.size(), 2u);
  // The cutoff is now 61 s after t0, so the crashes at 0 s and 60 s are both too old and only the
  // new one remains.
  b.observe_crash(t0 + 121 * kSec);  // both earlier ones fall out
  EXPECT_EQ(b.crashes.size(), 1u);

  BackoffTracker c;
  // Doubling 50 s would give 100 s; the ceiling holds it at 60 s.
  c.current = Duration{50, 0};
  c.observe_crash(t0);
  EXPECT_EQ(c.current, (Duration{60, 0}));
  // An instant so early that the window reaches before the clock's origin keeps the crash.
  BackoffTracker d;
  d.observe_crash(5);
  EXPECT_EQ(d.crashes.size(), 1u);
  // A hold that cannot be represented ends at the crash instant rather than wrapping.
  BackoffTracker e;
  // With a threshold of 1 the first crash goes straight to the long hold, whose end would lie
  // beyond the largest instant.
  e.threshold = 1;
  e.observe_crash(kInstantMax - 1);
  EXPECT_EQ(e.until, kInstantMax - 1);
}

TEST(StateApply, AStableRunResetsTheCrashHistoryAndAShortOneDoesNot) {
  const DaemonRef d{1, "a"};
  // A run of exactly 60 s counts as stable, and one of 59.9 s does not.
  for (auto [after, resets] : {std::pair{60 * kSec, true}, std::pair{59 * kSec + 900'000'000, false}}) {
    ZiveVoState s;
    const Instant t0 = 1000 * kSec;
    // Leaves one crash in the history, so that there is something for the stable run to clear.
    s.apply(lifecycle(d, ev::Crashed{t0 - 2 * kSec, "boom"}), kThis, t0);
    s.apply(lifecycle(d, ev::Started{t0}), kThis, t0);
    // No stop is reported between the two starts: the run is measured from one start to the next.
    // The instant given to apply stays at t0, so the one inside the event is what counts.
    s.apply(lifecycle(d, ev::Started{t0 + after}), kThis, t0);
    const auto& st = s.daemons.at(d);
    EXPECT_EQ(st.backoff.crashes.empty(), resets);
    EXPECT_EQ(st.backoff.current == st.backoff.base, resets);
    EXPECT_EQ(st.lifecycle, Lifecycle::Running);
    EXPECT_EQ(st.running_since, t0 + after);
  }
}

TEST(StateApply, TickExpiresAvoidEntriesBackoffsAndTheFreeze) {
  ZiveVoState s;
  const DaemonRef d{1, "a"};
  s.apply(lifecycle(d, ev::Crashed{10 * kSec, ""}), kThis, 10 * kSec);
  s.avoid_list[3] = {"slow", 20 * kSec};
  s.avoid_list[4] = {"slow", 21 * kSec};
  // No tick has come yet, so the freeze counts from the instant passed in: 10 s plus 10 s.
  s.apply(admin_event(admin::FreezeCluster{{10, 0}}), kThis, 10 * kSec);
  EXPECT_EQ(s.frozen_until, 20 * kSec);

  // An end equal to the tick already counts as over: the freeze and entry 3, both ending at 20 s,
  // go, while entry 4 at 21 s stays. The backoff from the crash at 10 s ran out long before.
  s.apply({ev::Tick{}}, kThis, 20 * kSec);
  EXPECT_EQ(s.clock, 20 * kSec);
  EXPECT_FALSE(s.avoid_list.contains(3));
  EXPECT_TRUE(s.avoid_list.contains(4));
  EXPECT_EQ(s.daemons.at(d).backoff.state, BackoffTracker::State::Idle);
  EXPECT_FALSE(s.frozen_until);

  // Admin commands now read the tick's clock, not the instant passed in.
  s.apply(admin_event(admin::FreezeCluster{{1, 0}}), kThis, 999 * kSec);
  // The tick's 20 s plus 1 s, not the 1000 s that the passed instant would give.
  EXPECT_EQ(s.frozen_until, 21 * kSec);
  // A freeze past the end of the clock saturates.
  s.apply(admin_event(admin::FreezeCluster{{std::numeric_limits<std::uint64_t>::max(), 0}}), kThis, 0);
  EXPECT_EQ(s.frozen_until, kInstantMax);
}

TEST(StateApply, MaintenanceCommandsAndTransitions) {
  ZiveVoState s;
  // Sets the clock that the commands below count from, although they pass 0: a 30 s drain
  // therefore ends at 130 s.
  s.apply({ev::Tick{}}, kThis, 100 * kSec);
  // A transition this node may not take is still mirrored.
  s.apply({ev::MaintenanceTransition{kThis, phase::Maintenance{1}}}, kThis, 0);
  // Index 0 is Active and index 1 is EnteringMaintenance. Maintenance cannot be reached straight
  // from Active, so the phase stays while the mirror records what was announced.
  EXPECT_EQ(s.local_maintenance.index(), 0u);
  EXPECT_EQ(s.peer_maintenance.at(kThis), MaintenanceMirror::Maintenance);

  s.apply(admin_event(admin::EnterMaintenance{kThis, Duration{30, 0}}), kThis, 0);
  ASSERT_EQ(s.local_maintenance.index(), 1u);
  EXPECT_EQ(std::get<phase::EnteringMaintenance>(s.local_maintenance).deadline, 130 * kSec);
  EXPECT_EQ(s.maintenance_entered_at, 100 * kSec);
  // Exit while still entering: the phase stays, the mirror says exiting.
  s.apply(admin_event(admin::ExitMaintenance{kThis}), kThis, 0);
  EXPECT_EQ(s.local_maintenance.index(), 1u);
  EXPECT_EQ(s.peer_maintenance.at(kThis), MaintenanceMirror::ExitingMaintenance);

  // The order matters: each phase is accepted from the one before it, starting from the
  // EnteringMaintenance left above.
  const std::vector<LocalMaintenance> cycle{phase::Maintenance{2}, phase::ExitingMaintenance{3}, phase::Recovery{4},
                                            phase::Active{}};
  for (const auto& p : cycle) {
    s.apply({ev::MaintenanceTransition{kThis, p}}, kThis, 0);
    EXPECT_EQ(s.local_maintenance, p);
  }
  // Another node's transition never moves this node.
  s.apply({ev::MaintenanceTransition{8, phase::EnteringMaintenance{}}}, kThis, 0);
  EXPECT_EQ(s.local_maintenance.index(), 0u);
  // A huge drain deadline saturates. A maintenance begun anew from Active has a new beginning;
  // one entered again from within it keeps its own.
  s.apply({ev::Tick{}}, kThis, 200 * kSec);
  s.apply(admin_event(admin::EnterMaintenance{kThis, Duration{std::numeric_limits<std::uint64_t>::max(), 0}}), kThis, 0);
  EXPECT_EQ(std::get<phase::EnteringMaintenance>(s.local_maintenance).deadline, kInstantMax);
  EXPECT_EQ(s.maintenance_entered_at, 200 * kSec);
  s.apply({ev::MaintenanceTransition{kThis, phase::Maintenance{210 * kSec}}}, kThis, 0);
  s.apply({ev::Tick{}}, kThis, 300 * kSec);
  s.apply(admin_event(admin::EnterMaintenance{kThis, std::nullopt}), kThis, 0);
  // The clock reads 300 s by now, but the node was already in maintenance, so the start at 200 s
  // is kept.
  EXPECT_EQ(s.maintenance_entered_at, 200 * kSec);
}

TEST(StateApply, AvoidListFlushesAndReplicaAndBlobBookkeeping) {
  ZiveVoState s;
  // The entries never run out by time, so only a flush can remove them. Calling this again
  // restores the full list for the next case.
  auto fill = [&] { s.avoid_list = {{3, {"x", kInstantMax}}, {4, {"y", kInstantMax}}}; };
  fill();
  // A local flush naming another node leaves this node's list alone, whereas ClearAvoidList below
  // empties it even though it names 99 too.
  s.apply(admin_event(admin::FlushAvoidLists{AvoidLocal{99}}), kThis, 0);
  EXPECT_EQ(s.avoid_list.size(), 2u);
  s.apply(admin_event(admin::FlushAvoidLists{AvoidOnPeer{3}}), kThis, 0);
  EXPECT_EQ(s.avoid_list.size(), 1u);
  fill();
  s.apply(admin_event(admin::ClearAvoidList{99}), kThis, 0);
  EXPECT_TRUE(s.avoid_list.empty());

  // The withdrawal of a blob not yet known must not create an entry for it.
  s.apply({ev::BlobObserved{5, 1, 10, false}}, kThis, 0);
  EXPECT_FALSE(s.blobs.contains(5));
  s.apply({ev::BlobObserved{5, 1, 10, true}}, kThis, 0);
  s.apply({ev::BlobObserved{5, 2, 11, true}}, kThis, 0);
  s.apply({ev::BlobObserved{5, 1, 12, true}}, kThis, 0);
  s.apply({ev::BlobObserved{5, 1, 13, false}}, kThis, 0);
  // Node 1 was reported twice and withdrawn once, and no second entry for it survives. The value
  // stays at the 12 of the last report, because the withdrawal carrying 13 does not update it.
  EXPECT_EQ(s.blobs.at(5).holders, std::vector<std::uint64_t>{2});
  EXPECT_EQ(s.blobs.at(5).value, 12u);

  s.apply({ev::ReplicaLeaderElected{9, 1}}, kThis, 0);
  // A first number of 0 adds the node to the chain, and 2 below removes it. Losing the leader
  // clears only the leader entry and leaves the members as they are.
  s.apply({ev::ReplicaMembership{0, 9, 2}}, kThis, 0);
  s.apply({ev::ReplicaLeaderLost{9, 1}}, kThis, 0);
  EXPECT_FALSE(s.leaders.contains(9));
  EXPECT_EQ(s.replicas.at(9), std::set<std::uint64_t>{2});
  s.apply({ev::ReplicaMembership{2, 9, 2}}, kThis, 0);
  EXPECT_TRUE(s.replicas.at(9).empty());  // the set stays
  // A change for a chain that is not held yet creates no row when the first number is 1.
  s.apply({ev::ReplicaMembership{1, 77, 2}}, kThis, 0);
  EXPECT_FALSE(s.replicas.contains(77));

  // The same id under another name is another daemon.
  s.apply(lifecycle({1, "a"}, ev::SaturationChanged{0.5f}), kThis, 0);
  // No start was reported for either daemon: the first event of whatever kind creates the entry.
  s.apply(lifecycle({1, "b"}, ev::HealthChanged{{DaemonHealth::Kind::Degraded, "slow"}}), kThis, 0);
  EXPECT_EQ(s.daemons.size(), 2u);
  EXPECT_EQ(s.daemons.at({1, "a"}).saturation, 0.5f);
  EXPECT_FALSE(s.daemons.at({1, "a"}).health);

  s.daemons.at({1, "a"}).backoff.observe_crash(100);
  // Together with the crash above, this gives the forced restart three things to clear: the
  // waiting state, the crash history and the record kept outside the tracker.
  s.backoff_applied[{1, "a"}] = 5;
  s.apply(admin_event(admin::ForceRestartDaemon{{1, "a"}}), kThis, 0);
  EXPECT_EQ(s.daemons.at({1, "a"}).backoff.state, BackoffTracker::State::Idle);
  EXPECT_TRUE(s.daemons.at({1, "a"}).backoff.crashes.empty());
  EXPECT_FALSE(s.backoff_applied.contains({1, "a"}));
}

}  // namespace state_cases
