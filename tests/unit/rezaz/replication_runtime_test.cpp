#include <gtest/gtest.h>

#include <thread>

#include "unit/rezaz/replication_fakes.h"

namespace vyx::rezaz::replication {
namespace {

using namespace std::chrono_literals;
using namespace test;
using R = ReplicationRole;
using T = TransitionReason;
using K = TransitionOutcome::Kind;

TEST(ReplicationCoordinator, FollowsTheRoleTableAndPublishesTheChainTag) {
  struct Step {
    R to;
    T reason;
    K outcome;
    R after;
    const char* sink_call;  // nullptr: none
  };
  // One walk through every kind of edge from a fresh (Idle) coordinator.
  const Step steps[] = {
      {R::Idle, T::Shutdown, K::NoChange, R::Idle, nullptr},
      {R::Follower, T::ElectionLost, K::InvalidReason, R::Idle, nullptr},
      {R::Leader, T::ElectionWon, K::InvalidTarget, R::Idle, nullptr},
      {R::Follower, T::Start, K::Applied, R::Follower, "announce 9:0"},
      {R::Leader, T::ElectionWon, K::InvalidTarget, R::Follower, nullptr},
      {R::Candidate, T::LeaderTimeout, K::Applied, R::Candidate, nullptr},
      {R::Leader, T::ElectionWon, K::Applied, R::Leader, "announce 9:0"},
      {R::Idle, T::FollowerWithdraw, K::InvalidReason, R::Leader, nullptr},
      {R::Follower, T::LeaderSuperseded, K::Applied, R::Follower, nullptr},
      {R::Idle, T::Shutdown, K::Applied, R::Idle, "withdraw 9"},
  };
  Harness h(1, {1, 2});
  std::size_t calls = 0;
  for (const auto& s : steps) {
    auto out = rt::block_on(h.runtime, h.coordinator->transition_to(s.to, s.reason));
    EXPECT_EQ(out.kind, s.outcome) << static_cast<int>(s.to) << "/" << static_cast<int>(s.reason);
    EXPECT_EQ(h.coordinator->role(), s.after);
    if (s.sink_call) {
      ASSERT_EQ(h.sink->calls.size(), calls + 1);
      EXPECT_EQ(h.sink->calls.back(), s.sink_call);
      ++calls;
    } else {
      EXPECT_EQ(h.sink->calls.size(), calls);
    }
  }
  EXPECT_EQ(h.counters->leader_changes, 1u);
  EXPECT_EQ(h.counters->election_thrash, 1u);
}

TEST(ReplicationCoordinator, AFailingSinkLeavesTheChangeAndCountsOnlyWithdrawals) {
  Harness h(1, {1, 2});
  h.become(R::Candidate);
  h.sink->fail = true;
  auto won = rt::block_on(h.runtime, h.coordinator->transition_to(R::Leader, T::ElectionWon));
  EXPECT_EQ(won.kind, K::SinkFailed);
  EXPECT_EQ(h.coordinator->role(), R::Leader);
  EXPECT_EQ(h.counters->announce_divergence, 0u);
  auto idle = rt::block_on(h.runtime, h.coordinator->transition_to(R::Idle, T::LeaderWithdraw));
  EXPECT_EQ(idle.kind, K::SinkFailed);
  EXPECT_EQ(h.coordinator->role(), R::Idle);
  EXPECT_EQ(h.counters->announce_divergence, 1u);
}

TEST(ReplicationElection, TheNearestLiveCandidateWinsTheLocalNodeAtNoDelay) {
  struct Case {
    const char* name;
    NodeId local;
    R role;
  };
  const Case cases[] = {{"local in peers", 7, R::Leader}, {"local outside peers", 4, R::Follower}};
  for (const auto& c : cases) {
    Harness h(c.local, {3, 7, 9});
    h.rtts = {{3, 5ms}, {9, 2ms}};
    h.become(R::Candidate);
    h.heartbeat(3, R::Follower, 0);
    h.heartbeat(9, R::Leader, 0);
    ASSERT_TRUE(h.ctx->state.tracker->value.leader_belief);
    rt::block_on(h.runtime, elect(*h.ctx, Clock::now()));
    EXPECT_EQ(h.coordinator->role(), c.role) << c.name;
    EXPECT_FALSE(h.ctx->state.tracker->value.leader_belief) << c.name;
  }
  Harness lonely(4, {3, 7, 9});
  lonely.become(R::Candidate);
  rt::block_on(lonely.runtime, elect(*lonely.ctx, Clock::now()));
  EXPECT_EQ(lonely.coordinator->role(), R::Candidate) << "no live candidate";
}

TEST(ReplicationTick, AFollowerTimesOutOnItsSilentLeaderAndWithoutOne) {
  Harness h(2, {1, 2});
  h.become(R::Follower);
  // With no leader heard: the first tick starts the clock, one window later it times out.
  h.tick_now();
  EXPECT_EQ(h.coordinator->role(), R::Follower);
  h.ctx->no_leader_since = Clock::now() - 300ms;
  h.tick_now();
  EXPECT_EQ(h.coordinator->role(), R::Leader) << "timed out and, alone, won";

  Harness g(2, {1, 2});
  g.become(R::Follower);
  const auto now = Clock::now();
  g.ctx->state.tracker->with([&](HeartbeatTracker& t) { t.record_heartbeat(1, 0, 0, now - 250ms); });
  g.tick_now();
  EXPECT_EQ(g.coordinator->role(), R::Follower) << "heard within the window";
  g.ctx->state.tracker->with([&](HeartbeatTracker& t) { t.record_heartbeat(1, 0, 0, now - 300ms); });
  g.tick_now();
  EXPECT_NE(g.coordinator->role(), R::Follower) << "heard exactly one window ago";
  EXPECT_EQ(g.counters->election_thrash, 1u);
}

// A follower whose task could not run for longer than the liveness window (busy, or its process
// not scheduled) meets, on its next tick, heartbeats it has not read yet: they wait in its queue
// behind the ticks it missed. Timing the leader out there made it lead for a moment and drop the
// answers it was waiting for, which the leader then shipped again (every entry twice over a
// lossy link).
TEST(ReplicationTick, TheTimeAFollowerCouldNotListenIsNoSilenceOfItsLeader) {
  Harness h(2, {1, 2});
  h.become(R::Follower);
  h.heartbeat(1, R::Leader, 0);
  h.tick_now();
  std::this_thread::sleep_for(600ms);  // the task does not run
  h.tick_now();
  h.tick_now();  // the missed ticks come back to back
  EXPECT_EQ(h.coordinator->role(), R::Follower) << "timed out on heartbeats it could not have read";
  EXPECT_EQ(h.counters->election_thrash, 0u);

  // Heard no more once it listens again, it times out a window after its leader was last heard,
  // the stretch it could not listen in left out.
  const auto resumed = Clock::now();
  while (h.coordinator->role() == R::Follower && Clock::now() - resumed < 2s) {
    std::this_thread::sleep_for(20ms);
    h.tick_now();
  }
  EXPECT_EQ(h.coordinator->role(), R::Leader) << "alone, it timed out and won";
  EXPECT_GE(Clock::now() - resumed, 100ms);
}

// Three heartbeats lost in a row on a lossy path, while the leader's answer in pieces keeps
// arriving: that answer is word from the leader. Once its pieces stop, the silence counts.
TEST(ReplicationTick, AFollowerHearsItsLeaderInTheAnswerArrivingFromIt) {
  Harness h(2, {1, 2});
  h.become(R::Follower);
  h.ctx->state.tracker->with([&](HeartbeatTracker& t) { t.record_heartbeat(1, 0, 4, Clock::now() - 400ms); });
  h.dispatcher->progress_age = 20ms;
  h.tick_now();
  EXPECT_EQ(h.coordinator->role(), R::Follower) << "timed out while its leader's answer arrives";
  h.dispatcher->progress_age = kCatchupLost;
  h.tick_now();
  EXPECT_NE(h.coordinator->role(), R::Follower) << "the pieces stopped and no heartbeat came";
}

TEST(ReplicationTick, HeartbeatsPeersAndAsksTheLeaderWhenBehind) {
  Harness h(2, {1, 2, 3, 3});
  h.become(R::Follower);
  h.heartbeat(1, R::Leader, 5);
  h.dispatcher->clear();
  h.tick_now();
  const auto hbs = h.dispatcher->of<wire::ReplicationHeartbeat>();
  ASSERT_EQ(hbs.size(), 2u) << "each other peer once";
  EXPECT_EQ(hbs[0].first, 1u);
  EXPECT_EQ(hbs[1].first, 3u);
  EXPECT_EQ(hbs[0].second.role, static_cast<std::uint8_t>(R::Follower));
  const auto reqs = h.dispatcher->of<wire::SyncRequest>();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].first, 1u);
  EXPECT_EQ(reqs[0].second.since_seq, 0u);
  EXPECT_EQ(reqs[0].second.max_bytes, kRequestMaxBytes);
  EXPECT_NE(h.counters->replica_lag_us, kNoLag);
}

// The replicated-through position of a leader comes from live followers only: a heartbeat of
// a node in another role (a rival leader, a candidate) proves nothing about this leader's log.
TEST(ReplicationTick, OnlyLiveFollowersRaiseALeadersReplicatedThroughPosition) {
  Harness h(1, {1, 2, 3});
  h.become(R::Leader);
  h.append_texts({"a", "b", "c", "d"});
  h.heartbeat(2, R::Candidate, 4);
  h.heartbeat(3, R::Idle, 4);
  h.tick_now();
  EXPECT_EQ(h.coordinator->high_water_seq(), 0u);
  h.ask(2);
  h.ask(3);
  h.heartbeat(2, R::Follower, 3);
  EXPECT_EQ(h.coordinator->high_water_seq(), 3u) << "raised as the follower's report arrives";
  h.heartbeat(3, R::Follower, 9);
  EXPECT_EQ(h.coordinator->high_water_seq(), 4u) << "never above the leader's own log";
  EXPECT_TRUE(rt::block_on(h.runtime, h.coordinator->wait_replicated(3, 10ms)));
  EXPECT_FALSE(rt::block_on(h.runtime, h.coordinator->wait_replicated(4, 10ms)));
}

// A leader counts an event replicated once a majority of the placement's distinct nodes holds
// it, itself among them.
TEST(ReplicationTick, ALeadersReplicatedThroughPositionIsWhatAQuorumHolds) {
  struct Case {
    const char* name;
    std::vector<NodeId> peers;
    std::vector<std::pair<NodeId, std::uint64_t>> followers;  // live follower reports
    std::uint64_t expected;
  };
  const Case cases[] = {
      {"one of two others", {1, 2, 3}, {{2, 6}}, 6},
      {"one other of five", {1, 2, 3, 4, 5}, {{2, 9}}, 0},
      {"two others of five", {1, 2, 3, 4, 5}, {{2, 9}, {4, 5}}, 5},
      {"three others of five", {1, 2, 3, 4, 5}, {{2, 9}, {3, 7}, {4, 5}}, 7},
      {"two of four", {1, 2, 3, 4}, {{2, 9}}, 0},
      {"a node named twice counts once", {1, 2, 2, 3, 4}, {{2, 9}}, 0},
      {"alone", {1}, {}, 10},
  };
  for (const auto& c : cases) {
    Harness h(1, c.peers);
    h.become(R::Leader);
    h.append_texts({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"});
    for (const auto& [node, next] : c.followers) {
      h.ask(node);
      h.heartbeat(node, R::Follower, next);
    }
    h.tick_now();
    EXPECT_EQ(h.coordinator->high_water_seq(), c.expected) << c.name;
  }
}

// A follower's report proves it holds this leader's events only as far as this leader had sent
// it events when the report came: a node that follows a rival leader (elected by nodes this one
// cannot reach) reports a log with other events at the same seqs, and counting it confirmed
// appends no other node held.
TEST(ReplicationTick, AFollowerCountsTowardTheQuorumOnlyAsFarAsItWasSentEvents) {
  Harness h(1, {1, 2, 3});
  h.become(R::Leader);
  h.append_texts({"a", "b", "c", "d"});
  h.heartbeat(2, R::Follower, 9);
  h.tick_now();
  EXPECT_EQ(h.coordinator->high_water_seq(), 0u) << "a report of a log this leader never sent to";
  EXPECT_FALSE(rt::block_on(h.runtime, h.coordinator->wait_replicated(0, 10ms)));
  h.ask(2, 2);
  h.heartbeat(2, R::Follower, 9);
  EXPECT_EQ(h.coordinator->high_water_seq(), 4u) << "sent seqs 2 to 3, on a log that held 0 and 1";
  h.append_texts({"e", "f"});
  h.heartbeat(2, R::Follower, 9);
  h.tick_now();
  EXPECT_EQ(h.coordinator->high_water_seq(), 4u) << "seqs 4 and 5 were never sent";
  h.ask(2, 4);
  h.tick_now();
  EXPECT_EQ(h.coordinator->high_water_seq(), 4u) << "a report from before they were sent";
  h.heartbeat(2, R::Follower, 5);
  EXPECT_EQ(h.coordinator->high_water_seq(), 5u) << "and the follower's own report still bounds it";
}

// Lets the runtime tick as its loop would, every half period, for `d`.
void listen(Harness& h, Clock::duration d) {
  for (const auto from = Clock::now(); Clock::now() - from < d;) {
    std::this_thread::sleep_for(50ms);
    h.tick_now();
  }
}

// A leader whose task could not run for longer than the liveness window (its process stopped)
// may have been replaced meanwhile: the followers that turned to the new leader report the
// length of its log, which holds other events at the seqs this one had sent them. Counted, they
// confirmed a wait for events no other node held (seen with five node processes, one SIGSTOPped
// for 1.5 s mid-wait).
TEST(ReplicationTick, ALeaderThatCouldNotListenCountsNoReportOfWhatItHadSentBefore) {
  for (const bool tick_first : {false, true}) {
    Harness h(1, {1, 2, 3});
    h.become(R::Leader);
    h.append_texts({"a", "b", "c", "d"});
    h.tick_now();
    h.ask(2, 0);
    h.ask(3, 0);
    std::this_thread::sleep_for(600ms);  // the task does not run
    if (tick_first) h.tick_now();
    h.heartbeat(2, R::Follower, 9);
    h.heartbeat(3, R::Follower, 9);
    h.tick_now();
    EXPECT_EQ(h.coordinator->high_water_seq(), 0u) << "reports of another leader's log counted, tick first "
                                                  << tick_first;
    // Sent again once it has listened for a liveness window, the events count as the followers
    // report them.
    listen(h, 400ms);
    h.ask(2, 0);
    h.heartbeat(2, R::Follower, 4);
    EXPECT_EQ(h.coordinator->high_water_seq(), 4u) << "tick first " << tick_first;
  }
}

// A leader whose task could not run for longer than the liveness window has been timed out by
// its followers, which may have elected a leader that wrote appends a quorum confirmed: it
// steps down at its late tick, or at the first rival claim it reads, also when it holds more
// events than that rival (appends no follower fetched before it stopped, confirmed by none).
// Node 2 led, was stopped 4.4 s, and its next wait returned True within 27 ms; stopped just
// after appends of its own, it kept the role on waking and the new leader's confirmed appends
// were lost on every node that held them. Before any tick, the appends that reach it as it
// wakes are refused: it took them only for a liveness window past its last tick.
TEST(ReplicationTick, ALeaderThatCouldNotRunForALivenessWindowTakesNoAppendsAndStepsDown) {
  const auto append = [](Harness& h) { return h.file.append(rezaz::test::bytes_of("w")).has_value(); };
  for (const bool rival_first : {false, true}) {
    Harness h(2, {1, 2, 3});
    h.become(R::Leader);
    h.append_texts({"a", "b", "c", "d"});
    std::this_thread::sleep_for(300ms);
    h.tick_now();
    h.ask(3, 0);
    ASSERT_TRUE(append(h)) << "a settled leader";
    std::this_thread::sleep_for(350ms);  // the task does not run
    EXPECT_FALSE(append(h)) << "woke, rival first " << rival_first;
    if (rival_first) {
      h.heartbeat(1, R::Leader, 2);
    } else {
      h.tick_now();
    }
    EXPECT_EQ(h.coordinator->role(), R::Follower) << "rival first " << rival_first;
    h.heartbeat(3, R::Follower, 20);  // of the rival's log
    h.tick_now();
    EXPECT_EQ(h.coordinator->high_water_seq(), 0u) << "rival first " << rival_first;
    EXPECT_FALSE(append(h));
  }
}

// A leader counts a follower's report as far as it had sent that follower events, on the
// belief that the follower took them. It did not when its belief moved to another leader while
// the answer was on its way, or while its request waited in this leader's queue: it dropped the
// answer and took the other leader's events at those seqs, and its reports of their length
// confirmed this leader's appends. Each case ends with the follower (3) reporting the rival's
// (1) log, longer than this leader's; no event past the confirmed 0 to 3 is held by it.
TEST(ReplicationTick, ALeaderCountsNoReportOfAFollowerThatMayHaveTurnedToAnotherLeader) {
  enum class Step { Ask, Probe, Append, RivalClaims, ReportsNothing, ReportsRivalsLog };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  using S = Step;
  const Case cases[] = {
      // The rival claims fewer events than this leader holds once its writer appended: it
      // keeps the role (read before those appends, the claim would have made it step down).
      {"a rival's claim read before the request", {S::RivalClaims, S::Ask, S::ReportsRivalsLog}},
      {"a rival's claim read after the request", {S::Ask, S::RivalClaims, S::ReportsRivalsLog}},
      // The follower turned to this leader, checked its log on the events both hold, and turned
      // back to the rival (which then claimed as many events, and a lower id) before the
      // probe's answer came; this leader had appended again when it read that claim.
      {"a probe of a follower that turned to this leader and away again",
       {S::ReportsNothing, S::Probe, S::Append, S::RivalClaims, S::ReportsRivalsLog}},
      // The rival's claims to this leader lost on the way: the follower's claim of nothing
      // while it checks its log against the rival's tells it left.
      {"a follower that reports nothing while it checks its log against another's",
       {S::Ask, S::ReportsNothing, S::ReportsRivalsLog}},
  };
  for (const auto& c : cases) {
    Harness h(2, {1, 2, 3});
    h.become(R::Leader);
    h.append_texts({"a", "b", "c", "d"});
    h.tick_now();
    h.ask(3, 0);
    h.heartbeat(3, R::Follower, 4);
    ASSERT_EQ(h.coordinator->high_water_seq(), 4u) << c.name;
    h.append_texts({"e", "f", "g", "h"});
    for (Step s : c.steps) {
      switch (s) {
        case S::Ask: h.ask(3, 4); break;
        case S::Probe: h.ask(3, 3); break;
        case S::Append: h.append_texts({"i", "j", "k", "l"}); break;
        case S::RivalClaims: h.heartbeat(1, R::Leader, h.file.next_seq() - 2); break;
        case S::ReportsNothing: h.heartbeat(3, R::Follower, 0); break;
        case S::ReportsRivalsLog: h.heartbeat(3, R::Follower, 20); break;
      }
      ASSERT_EQ(h.coordinator->role(), R::Leader) << c.name;
    }
    h.tick_now();
    EXPECT_EQ(h.coordinator->high_water_seq(), 4u) << c.name << ": a report of another leader's log counted";

    // A follower that asks once this leader has led alone for a liveness window follows it.
    listen(h, 400ms);
    h.ask(3, 4);
    h.heartbeat(3, R::Follower, h.file.next_seq());
    EXPECT_EQ(h.coordinator->high_water_seq(), h.file.next_seq()) << c.name << ": sent again, they count";
  }
}

// A rival's claim that can have turned no follower costs a leader none of the reports that
// confirm its appends. The survivors of a lost leader all elect themselves, and the one that
// stays reads the others' claims in its first liveness window: it appends nothing then, so a
// follower compares a claim with its log as it does. And a leader stopped past the liveness
// window comes back claiming the log it had, shorter than what the new leader has claimed since.
TEST(ReplicationTick, ARivalsClaimThatTurnedNoFollowerCostsALeaderNoReport) {
  for (const bool settled : {false, true}) {
    Harness h(2, {1, 2, 3});
    h.append_texts({"a", "b", "c", "d"});
    h.become(R::Leader);
    if (settled) {
      h.file.set_local_appends(true);
      h.tick_now();  // claims 4
      h.append_texts({"e", "f"});
    }
    ASSERT_EQ(h.file.local_appends_allowed(), settled);
    h.heartbeat(1, R::Leader, 3);
    ASSERT_EQ(h.coordinator->role(), R::Leader);
    h.ask(3, 0);
    h.heartbeat(3, R::Follower, h.file.next_seq());
    EXPECT_EQ(h.coordinator->high_water_seq(), h.file.next_seq()) << "settled " << settled;
  }
}

// A new leader takes local appends once it has led for a liveness window, within which a rival
// elected at the same moment makes one of them step down. Its state said "leader" all along,
// so a writer sent to the node reported leader met a refusal from one that never took appends
// (both survivors of a killed leader elected themselves; the one named leader stepped down).
TEST(ReplicationTick, ANodeReportedLeaderTakesAppends) {
  Harness h(2, {1, 2});
  h.become(R::Leader);
  const auto append = [&] { return h.file.append(rezaz::test::bytes_of("w")).has_value(); };
  EXPECT_FALSE(append()) << "a leader still settling";
  EXPECT_EQ(h.coordinator->state().role, R::Candidate) << "reported leader while refusing appends";
  EXPECT_EQ(h.coordinator->role(), R::Leader) << "it leads all the same: serves, heartbeats";

  std::this_thread::sleep_for(300ms);
  h.tick_now();
  EXPECT_EQ(h.coordinator->state().role, R::Leader);
  EXPECT_TRUE(append());

  h.heartbeat(1, R::Leader, 5);  // a rival holding more: this one steps down
  EXPECT_EQ(h.coordinator->state().role, R::Follower);
  EXPECT_FALSE(append());
}

TEST(ReplicationInbound, OfTwoLeadersTheOneWithMoreEventsThenTheLowerIdKeepsTheRole) {
  struct Case {
    NodeId local;
    std::uint64_t local_events;
    R after;
  };
  const Case cases[] = {{5, 100, R::Leader}, {5, 99, R::Follower}, {9, 100, R::Follower}, {9, 101, R::Leader}};
  for (const auto& c : cases) {
    Harness h(c.local, {c.local, 7});
    h.become(R::Leader);
    h.file.set_local_appends(true);
    for (std::uint64_t i = 0; i < c.local_events; ++i) ASSERT_TRUE(h.file.append(rezaz::test::bytes_of("x")));
    h.heartbeat(7, R::Leader, 100);
    EXPECT_EQ(h.coordinator->role(), c.after) << c.local << "@" << c.local_events;
  }
}

TEST(ReplicationInbound, MessagesFromOutsideThePeersOrForAnotherChannelAreDropped) {
  Harness h(1, {1, 2});
  h.heartbeat(3, R::Leader, 5);
  h.inbound(2, wire::ReplicationHeartbeat{ChannelId::from_name("other"), 5, 0, 0});
  EXPECT_TRUE(h.ctx->state.tracker->value.peers.empty());
  Harness none(1, {});
  none.heartbeat(2, R::Leader, 5);
  EXPECT_TRUE(none.ctx->state.tracker->value.peers.empty()) << "a channel without peers hears nobody";
}

TEST(ReplicationServing, AnythingButALeaderRefusesAsNotLeader) {
  for (R role : {R::Idle, R::Follower, R::Candidate}) {
    Harness h(1, {1, 2});
    if (role != R::Idle) h.become(role);
    h.inbound(2, wire::SyncRequest{kChannel, 4, 0, 55, 0});
    const auto nacks = h.dispatcher->of<wire::SyncNack>();
    ASSERT_EQ(nacks.size(), 1u);
    EXPECT_EQ(nacks[0].second.reason, 1);
    EXPECT_EQ(nacks[0].second.leader_first_seq, 0u);
    EXPECT_EQ(nacks[0].second.message, "");
    EXPECT_EQ(nacks[0].second.request_id, 55u);
    EXPECT_EQ(nacks[0].second.since_seq, 4u);
  }
}

TEST(ReplicationServing, ALeaderServesWithinItsBudgetAndRefundsAFailedSend) {
  Harness h(1, {1, 2}, {}, [] {
    ReplicationConfig c;
    c.replication_budget_fraction = 1e-6f;  // 125 bytes per second
    return c;
  }());
  h.become(R::Leader);
  h.append_texts({"0123456789"});
  h.dispatcher->fail_responses = true;
  h.inbound(2, wire::SyncRequest{kChannel, 0, 0, 1, 0});
  ASSERT_EQ(h.dispatcher->of<wire::SyncResponse>().size(), 1u);
  EXPECT_EQ(h.counters->sync_bytes, 47u + 12 + 10);
  h.dispatcher->fail_responses = false;
  h.inbound(2, wire::SyncRequest{kChannel, 0, 0, 2, 0});
  EXPECT_EQ(h.dispatcher->of<wire::SyncResponse>().size(), 2u) << "the failed send's bytes came back";
  h.inbound(2, wire::SyncRequest{kChannel, 0, 0, 3, 0});
  const auto nacks = h.dispatcher->of<wire::SyncNack>();
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].second.reason, 3) << "budget exhausted";
}

// One response travels in one message of the transport: a leader cuts its batches to fit, and
// an event that cannot fit is refused as beyond the ceiling (it would fail to send, for ever).
TEST(ReplicationServing, BatchesFitOneMessageOfTheTransport) {
  Harness h(1, {1, 2});
  h.dispatcher->max_message = 63 + 3 * 112;
  h.become(R::Leader);
  h.file.set_local_appends(true);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(h.file.append(Bytes(100, 1)));
  ASSERT_TRUE(h.file.append(Bytes(400, 2)));
  h.inbound(2, wire::SyncRequest{kChannel, 0, 0, 1, 0});
  auto resp = h.dispatcher->of<wire::SyncResponse>();
  ASSERT_EQ(resp.size(), 1u);
  EXPECT_EQ(resp[0].second.events.size(), 3u);
  EXPECT_LE(wire::encode(resp[0].second).size(), h.dispatcher->max_message);
  h.inbound(2, wire::SyncRequest{kChannel, 5, 0, 2, 0});
  auto nacks = h.dispatcher->of<wire::SyncNack>();
  ASSERT_EQ(nacks.size(), 1u);
  EXPECT_EQ(nacks[0].second.reason, 2);
  EXPECT_EQ(nacks[0].second.message, "event at seq 5 exceeds hard ceiling (412 bytes > 336)");
}

TEST(ReplicationCatchup, ServingCutsBatchesByBytesFromTheIndex) {
  auto file = RezazFile::create("orders", {});
  ASSERT_TRUE(file.skip_to(20));
  for (int i = 20; i < 30; ++i) ASSERT_TRUE(file.append(Bytes(100, static_cast<std::uint8_t>(i))));
  // Seqs 20..29 are retained.
  struct Case {
    std::uint64_t since;
    std::uint32_t max_bytes;
    std::uint8_t cls;
    std::uint64_t first;
    std::size_t count;
  };
  const Case cases[] = {
      {22, 300, 0, 22, 2}, {22, 0, 0, 22, 8}, {3, 0, 0, 20, 10}, {29, 1, 2, 29, 1}, {22, 224, 1, 22, 2},
  };
  for (const auto& c : cases) {
    auto r = handle_sync_request(file, wire::SyncRequest{kChannel, c.since, c.max_bytes, 5, c.cls}, kChannel);
    ASSERT_TRUE(r) << c.since;
    EXPECT_EQ(r->start_seq, c.first);
    EXPECT_EQ(r->leader_first_seq, 20u);
    EXPECT_EQ(r->request_id, 5u);
    ASSERT_EQ(r->events.size(), c.count) << c.since << "/" << c.max_bytes;
    EXPECT_EQ(r->events.front().hash, c.first);
  }
  auto all = handle_sync_request(file, wire::SyncRequest{kChannel, 22, 0, 5, 0}, kChannel);
  EXPECT_EQ(accounted_size(*all), 47u + 8 * 112);
  auto empty = handle_sync_request(file, wire::SyncRequest{kChannel, 30, 0, 5, 0}, kChannel);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->events.empty());
  EXPECT_EQ(empty->start_seq, 30u);

  auto other = handle_sync_request(file, wire::SyncRequest{ChannelId::from_name("x"), 22, 0, 5, 0}, kChannel);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().reason, 4);
  EXPECT_EQ(other.error().leader_first_seq, 20u);
  EXPECT_TRUE(other.error().message.starts_with("channel mismatch: request ChannelId([")) << other.error().message;
  EXPECT_NE(other.error().message.find("]) vs expected ChannelId(["), std::string::npos);

  auto gone = RezazFile::create("gone", {});
  ASSERT_TRUE(gone.skip_to(50));
  auto refused = handle_sync_request(gone, wire::SyncRequest{kChannel, 20, 0, 5, 0}, kChannel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().reason, 2);
  EXPECT_EQ(refused.error().leader_first_seq, 0u);
  EXPECT_EQ(refused.error().message, "since_seq 20 below first retained event");
}

TEST(ReplicationCatchup, BackgroundRequestsAreCappedAtFourMiB) {
  auto file = RezazFile::create("big", {});
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(file.append(Bytes(1 << 20, 1)));
  auto bg = handle_sync_request(file, wire::SyncRequest{kChannel, 0, 0, 5, 1}, kChannel);
  EXPECT_EQ(bg->events.size(), 3u);
  auto fg = handle_sync_request(file, wire::SyncRequest{kChannel, 0, 0, 5, 0}, kChannel);
  EXPECT_EQ(fg->events.size(), 10u);
}

TEST(ReplicationCatchup, ApplyingChecksTheBatchBeforeAppendingAnyOfIt) {
  using AK = ApplyError::Kind;
  struct Case {
    const char* name;
    wire::SyncResponse r;
    std::optional<AK> error;
    std::uint64_t after;
  };
  const Case cases[] = {
      {"continues", response(2, {{2, "c"}, {3, "d"}}), std::nullopt, 4},
      {"empty at the end", response(2, {}), std::nullopt, 2},
      {"empty behind", response(1, {}), AK::Behind, 2},
      {"seqs 2, 3, 5", response(2, {{2, "c"}, {3, "d"}, {5, "f"}}), AK::NonContiguous, 2},
      {"start mismatch", response(3, {{2, "c"}}), AK::StartMismatch, 2},
      {"behind", response(1, {{1, "b"}}), AK::Behind, 2},
      {"gap", response(4, {{4, "e"}}), AK::Gap, 2},
  };
  for (const auto& c : cases) {
    auto file = RezazFile::create("f", {});
    file.set_local_appends(false);
    ASSERT_TRUE(file.append_replicated(0, std::vector<Payload>{Payload(Bytes{1}), Payload(Bytes{2})}));
    auto out = apply_sync_response(file, c.r, kChannel);
    if (c.error) {
      ASSERT_FALSE(out) << c.name;
      EXPECT_EQ(out.error().kind, *c.error) << c.name;
    } else {
      ASSERT_TRUE(out) << c.name;
      EXPECT_EQ(*out, c.after);
    }
    EXPECT_EQ(file.next_seq(), c.after) << c.name;
  }
  auto file = RezazFile::create("f", {});
  auto wrong = response(0, {{0, "a"}});
  wrong.channel_id = ChannelId::from_name("x");
  EXPECT_EQ(apply_sync_response(file, wrong, kChannel).error().kind, AK::ChannelMismatch);
}

TEST(ReplicationCatchup, AFollowerAppliesOnlyAnsweredResponsesOfItsLeaderOnce) {
  Harness h(2, {1, 2, 3});
  h.become(R::Follower);
  h.heartbeat(1, R::Leader, 2);
  h.respond(1, response(0, {{0, "a"}, {1, "b"}}));
  EXPECT_EQ(h.file.next_seq(), 2u);
  EXPECT_EQ(h.coordinator->high_water_seq(), 2u);
  h.inbound(1, response(0, {{0, "a"}, {1, "b"}}));
  EXPECT_EQ(h.file.next_seq(), 2u) << "a duplicate finds no outstanding request";
  h.respond(3, response(2, {{2, "c"}}));
  EXPECT_EQ(h.file.next_seq(), 2u) << "not from the believed leader";
  const auto hbs = h.dispatcher->of<wire::ReplicationHeartbeat>();
  ASSERT_FALSE(hbs.empty());
  EXPECT_EQ(hbs.back().second.next_seq, 2u) << "the leader hears of the progress at once";
}

// Catch-up keeps several requests out past the log's end. An answer that comes before the one
// below it waits (it is no reason to skip ahead); a short answer leaves a hole that is asked for
// at once; overlapping answers apply only what the log lacks.
TEST(ReplicationCatchup, RequestsRunAheadAndEarlyAnswersWaitForTheOnesBelowThem) {
  Harness h(2, {1, 2});
  h.become(R::Follower);
  h.heartbeat(1, R::Leader, 100);
  h.respond(1, response(0, {{0, "a"}, {1, "b"}}));
  ASSERT_EQ(h.file.next_seq(), 2u);
  auto asked_at = [&](std::uint64_t since) -> std::optional<std::uint64_t> {
    std::optional<std::uint64_t> id;
    for (const auto& [to, req] : h.dispatcher->of<wire::SyncRequest>()) {
      if (to == 1 && req.since_seq == since) id = req.request_id;
    }
    return id;
  };
  std::vector<std::uint64_t> since;
  for (const auto& [to, req] : h.dispatcher->of<wire::SyncRequest>()) since.push_back(req.since_seq);
  ASSERT_GE(since.size(), 8u);
  EXPECT_EQ(std::vector<std::uint64_t>(since.begin(), since.begin() + 4), (std::vector<std::uint64_t>{2, 4, 6, 8}));
  EXPECT_LE(since.size(), kCatchupWindow);

  h.inbound(1, response(4, {{4, "e"}, {5, "f"}}, *asked_at(4)));
  EXPECT_EQ(h.file.next_seq(), 2u) << "an early answer waits";
  h.inbound(1, response(2, {{2, "c"}}, *asked_at(2)));
  EXPECT_EQ(h.file.next_seq(), 3u);
  ASSERT_TRUE(asked_at(3)) << "the hole a short answer left is asked for";
  h.inbound(1, response(3, {{3, "d"}, {4, "e"}}, *asked_at(3)));
  EXPECT_EQ(h.file.next_seq(), 6u) << "the waiting answer follows once the log reaches it";
  std::string texts;
  for (const auto& e : h.file.read_range(0, 6)) texts.append(e.bytes().begin(), e.bytes().end());
  EXPECT_EQ(texts, "abcdef");

  // An answer ahead of the log that does not start where it was asked (the leader lacks those
  // seqs) is dropped, never a reason to skip.
  h.inbound(1, response(40, {{40, "x"}}, *asked_at(12)));
  EXPECT_EQ(h.file.next_seq(), 6u);
  EXPECT_EQ(h.counters->skip_ahead, 0u);
}

// A leader whose log starts above the follower: the follower skips, but never past what the
// leader last advertised, and a refusal naming a first seq above it is not believed.
TEST(ReplicationCatchup, SkipsAheadOnlyWithinWhatTheLeaderAdvertised) {
  {
    Harness h(2, {1, 2});
    h.become(R::Follower);
    h.heartbeat(1, R::Leader, 12);
    h.respond(1, response(10, {{10, "k"}, {11, "l"}}));
    EXPECT_EQ(h.file.next_seq(), 12u);
    EXPECT_EQ(h.counters->skip_ahead, 1u);
  }
  {
    Harness h(2, {1, 2});
    h.become(R::Follower);
    h.heartbeat(1, R::Leader, 5);
    h.respond(1, response(10, {{10, "k"}}));
    EXPECT_EQ(h.file.next_seq(), 0u) << "a batch beyond the advertised next seq is not a reason to skip";
  }
  {
    Harness h(2, {1, 2});
    h.become(R::Follower);
    h.heartbeat(1, R::Leader, 50);
    auto nack = [&](std::uint64_t id, std::uint64_t first, std::uint64_t since) {
      h.ctx->state.outstanding->with([&](OutstandingRequests& o) { o.insert(1, id, Clock::now()); });
      h.inbound(1, wire::SyncNack{kChannel, since, 2, first, id, "gone"});
    };
    nack(1, 1000, 0);
    EXPECT_EQ(h.file.next_seq(), 0u);
    nack(2, 0, 20);
    EXPECT_EQ(h.file.next_seq(), 21u);
    nack(3, 30, 21);
    EXPECT_EQ(h.file.next_seq(), 30u);
    EXPECT_EQ(h.counters->skip_ahead, 2u);
  }
}

TEST(ReplicationCatchup, AFailedApplyFollowsTheUnderCapacityPolicy) {
  for (auto policy : {UnderCapacityPolicy::Withdraw, UnderCapacityPolicy::EvictOldest}) {
    ReplicationConfig rc;
    rc.on_under_capacity = policy;
    Harness h(2, {1, 2}, {}, rc);
    h.become(R::Follower);
    h.heartbeat(1, R::Leader, 1);
    ASSERT_TRUE(h.file.close());
    h.respond(1, response(0, {{0, "a"}}));
    EXPECT_EQ(h.counters->under_capacity, 1u);
    EXPECT_EQ(h.coordinator->role(), policy == UnderCapacityPolicy::Withdraw ? R::Idle : R::Follower);
  }
}

TEST(ReplicationCatchup, NotLeaderForgetsTheLeaderAndChannelMismatchStops) {
  Harness h(2, {1, 2});
  h.become(R::Follower);
  h.heartbeat(1, R::Leader, 1);
  h.ctx->state.outstanding->with([&](OutstandingRequests& o) {
    o.insert(1, 1, Clock::now());
    o.insert(1, 2, Clock::now());
  });
  h.inbound(1, wire::SyncNack{kChannel, 0, 1, 0, 1, ""});
  EXPECT_FALSE(h.ctx->state.tracker->value.leader_belief);
  EXPECT_EQ(h.ctx->state.outstanding->value.size(), 0u);
  h.heartbeat(1, R::Leader, 1);
  h.ctx->state.outstanding->with([&](OutstandingRequests& o) { o.insert(1, 3, Clock::now()); });
  h.inbound(1, wire::SyncNack{kChannel, 0, 4, 0, 3, "mismatch"});
  EXPECT_EQ(h.coordinator->role(), R::Idle);
}

// Single-letter events, one per character.
std::vector<std::string> letters(std::string_view s) {
  std::vector<std::string> out;
  for (char c : s) out.emplace_back(1, c);
  return out;
}

// Answers every request the node sent since `seen` as a leader holding `leader` would; false
// when there was none.
bool serve(Harness& h, const RezazFile& leader, std::size_t& seen, NodeId from = 1) {
  const auto reqs = h.dispatcher->of<wire::SyncRequest>();
  if (reqs.size() == seen) return false;
  for (std::size_t i = seen; i < reqs.size(); ++i) {
    const auto& req = reqs[i].second;
    auto served = handle_sync_request(leader, req, kChannel);
    if (served) {
      h.inbound(from, std::move(*served));
    } else {
      h.inbound(from, wire::SyncNack{kChannel, req.since_seq, served.error().reason, served.error().leader_first_seq,
                                  req.request_id, served.error().message});
    }
  }
  seen = reqs.size();
  return true;
}

// A node that comes back with events serves its readers none of them until it has checked its
// log against its leader's, which finds the seq where the two part: logs that agree to its end
// make it a follower again (and it catches up); a leader whose whole log it holds, with more
// after it, it takes over (those events may have been acknowledged); logs that part below both
// ends make it stop, report the seq, and serve only what lies below it.
TEST(ReplicationCatchup, ARejoiningLogFindsWhereItPartsFromTheLeadersAndServesOnlyTheSharedPart) {
  struct Case {
    const char* name;
    std::vector<std::string> mine;
    std::vector<std::string> leaders;
    std::uint64_t leader_first;  // the leader no longer holds the seqs below it
    R role;
    std::optional<std::uint64_t> diverged_at;
    std::vector<std::string> served;  // what readers and a tail opened at the start get
  };
  std::vector<std::string> long_mine, long_leaders;
  for (int i = 0; i < 30; ++i) long_mine.push_back("e" + std::to_string(i));
  long_leaders = long_mine;
  for (int i = 0; i < 20; ++i) long_mine.push_back("x" + std::to_string(i));
  for (int i = 0; i < 25; ++i) long_leaders.push_back("y" + std::to_string(i));
  const Case cases[] = {
      {"the same log", letters("abcd"), letters("abcd"), 0, R::Follower, std::nullopt, letters("abcd")},
      {"the leader holds more", letters("ab"), letters("abcd"), 0, R::Follower, std::nullopt, letters("abcd")},
      {"parts near the end", letters("abcdXY"), letters("abcdef"), 0, R::Idle, 4, letters("abcd")},
      {"parts at the first event", letters("XYZ"), letters("abc"), 0, R::Idle, 0, {}},
      {"parts below a shorter leader's end", letters("abcXY"), letters("abcd"), 0, R::Idle, 3, letters("abc")},
      {"parts far below both ends", long_mine, long_leaders, 0, R::Idle, 30,
       std::vector<std::string>(long_leaders.begin(), long_leaders.begin() + 30)},
      {"holds the leader's log and more", letters("abcdef"), letters("abcd"), 0, R::Leader, std::nullopt,
       letters("abcdef")},
      {"the leader holds nothing", letters("ab"), {}, 0, R::Leader, std::nullopt, letters("ab")},
      {"the leader lacks the seqs to compare", letters("abXY"), letters("cd"), 2, R::Idle, 0, {}},
  };
  for (const auto& c : cases) {
    Harness h(2, {1, 2});
    for (const auto& t : c.mine) h.append_texts({t});
    h.file.set_local_appends(false);
    h.ctx->distrust_log();  // as at a restart
    auto leader = RezazFile::create("orders", {});
    if (c.leader_first > 0) {
      ASSERT_TRUE(leader.skip_to(c.leader_first));
    }
    for (const auto& t : c.leaders) ASSERT_TRUE(leader.append(rezaz::test::bytes_of(t)));
    auto tail = h.file.tail(0);
    EXPECT_TRUE(h.file.read_range(0, 100).empty()) << c.name << ": nothing is served before the check";
    h.become(R::Follower);
    h.heartbeat(1, R::Leader, leader.next_seq());
    h.dispatcher->clear();
    h.tick_now();
    const auto hbs = h.dispatcher->of<wire::ReplicationHeartbeat>();
    ASSERT_FALSE(hbs.empty()) << c.name;
    EXPECT_EQ(hbs[0].second.next_seq, 0u) << c.name << ": claims nothing before the check";
    const auto first = h.dispatcher->of<wire::SyncRequest>();
    ASSERT_EQ(first.size(), 1u) << c.name;
    EXPECT_EQ(first[0].second.since_seq, c.mine.size() - 1) << c.name << ": asks for its own last event";
    std::size_t seen = 0;
    for (int round = 0; round < 50 && serve(h, leader, seen); ++round) {
    }
    EXPECT_EQ(h.coordinator->role(), c.role) << c.name;
    EXPECT_EQ(h.coordinator->diverged_at(), c.diverged_at) << c.name;
    EXPECT_EQ(rezaz::test::texts(h.file.read_range(0, 100)), c.served) << c.name;
    EXPECT_EQ(rezaz::test::drain(tail), c.served) << c.name << ": the tail gets what readers are served, once";
    EXPECT_GE(h.file.next_seq(), c.mine.size()) << c.name << ": nothing held is dropped";
    if (c.role == R::Leader) {
      EXPECT_EQ(h.dispatcher->of<wire::ReplicationHeartbeat>().back().second.role, static_cast<std::uint8_t>(R::Leader))
          << c.name << ": the rival hears of it at once";
    }
  }
}

// A follower that finds it holds its leader's whole log and more takes the role over whoever is
// nearer: the leader it checked holds less, and its events past that leader's end may be
// confirmed appends of the leader before. Left to the election, a survivor of a killed leader
// deferred to the other survivor (as near, with the lower id), checked its log against it again
// at every tick, and once that one settled and appended its own events at those seqs found its
// log parted there: the confirmed appends were gone.
TEST(ReplicationCatchup, AFollowerHoldingItsLeadersLogAndMoreLeadsEvenWhenTheLeaderIsNearer) {
  Harness h(2, {1, 2});
  h.rtts = {{1, Clock::duration::zero()}};  // as near as this node, and the lower id
  h.append_texts({"a", "b", "c", "d", "e", "f"});
  auto leader = RezazFile::create("orders", {});
  for (const auto& t : letters("abcd")) ASSERT_TRUE(leader.append(rezaz::test::bytes_of(t)));
  h.become(R::Follower);
  h.heartbeat(1, R::Leader, leader.next_seq());
  h.ctx->agreed_with = 9;  // it followed another leader, now gone
  h.tick_now();
  std::size_t seen = 0;
  for (int round = 0; round < 20 && serve(h, leader, seen); ++round) {
  }
  EXPECT_EQ(h.coordinator->role(), R::Leader);
  EXPECT_EQ(h.coordinator->diverged_at(), std::nullopt);
  EXPECT_EQ(rezaz::test::texts(h.file.read_range(0, 10)), letters("abcdef"));
  ASSERT_FALSE(h.dispatcher->of<wire::ReplicationHeartbeat>().empty());
  const auto claim = h.dispatcher->of<wire::ReplicationHeartbeat>().back().second;
  EXPECT_EQ(claim.role, static_cast<std::uint8_t>(R::Leader)) << "the rival hears of it at once";
  EXPECT_EQ(claim.next_seq, 6u);
}

// A leader superseded by another hides from its readers what it appended in its term until its
// check against the winner's log ends.
TEST(ReplicationCatchup, ASupersededLeaderHidesItsTermUntilItsCheckEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> winners;
    std::optional<std::uint64_t> diverged_at;
    std::vector<std::string> served;
  };
  const Case cases[] = {
      {"the winner holds its term", letters("abcd"), std::nullopt, letters("abcd")},
      {"the winner wrote other events", letters("abXY"), 2, letters("ab")},
  };
  for (const auto& c : cases) {
    Harness h(2, {1, 2});
    h.become(R::Candidate);
    h.append_texts({"a", "b"});
    rt::block_on(h.runtime, elect(*h.ctx, Clock::now()));
    ASSERT_EQ(h.coordinator->role(), R::Leader) << c.name;
    h.append_texts({"c"});
    auto winner = RezazFile::create("orders", {});
    for (const auto& t : c.winners) ASSERT_TRUE(winner.append(rezaz::test::bytes_of(t)));
    h.heartbeat(1, R::Leader, winner.next_seq());
    ASSERT_EQ(h.coordinator->role(), R::Follower) << c.name;
    EXPECT_EQ(rezaz::test::texts(h.file.read_range(0, 10)), letters("ab")) << c.name << ": its term is hidden";
    h.dispatcher->clear();
    h.tick_now();
    std::size_t seen = 0;
    for (int round = 0; round < 20 && serve(h, winner, seen); ++round) {
    }
    EXPECT_EQ(h.coordinator->diverged_at(), c.diverged_at) << c.name;
    EXPECT_EQ(rezaz::test::texts(h.file.read_range(0, 10)), c.served) << c.name;
  }
}

// A follower that comes to believe in another leader (one holding more events, say a rival
// elected while the two leaders could not hear each other) checks its log against the new
// leader's before it takes more: it never appends one leader's events after another's.
TEST(ReplicationCatchup, AFollowerChecksItsLogAgainstANewLeaderBeforeTakingItsEvents) {
  struct Case {
    const char* name;
    std::vector<std::string> rivals;
    R role;
    std::optional<std::uint64_t> diverged_at;
    std::vector<std::string> held;
  };
  const Case cases[] = {
      {"the new leader holds the same events and more", letters("abcdef"), R::Follower, std::nullopt, letters("abcdef")},
      {"the new leader wrote other events", letters("abXYZ"), R::Idle, 2, letters("abcd")},
  };
  for (const auto& c : cases) {
    Harness h(3, {1, 2, 3});
    h.become(R::Follower);
    auto first = RezazFile::create("orders", {});
    for (const auto& t : letters("abcd")) ASSERT_TRUE(first.append(rezaz::test::bytes_of(t)));
    h.heartbeat(1, R::Leader, 4);
    h.tick_now();
    std::size_t seen = 0;
    for (int round = 0; round < 20 && serve(h, first, seen); ++round) {
    }
    ASSERT_EQ(rezaz::test::texts(h.file.read_range(0, 10)), letters("abcd")) << c.name;
    auto rival = RezazFile::create("orders", {});
    for (const auto& t : c.rivals) ASSERT_TRUE(rival.append(rezaz::test::bytes_of(t)));
    h.heartbeat(2, R::Leader, rival.next_seq());
    h.dispatcher->clear();
    seen = 0;
    h.tick_now();
    const auto reqs = h.dispatcher->of<wire::SyncRequest>();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    EXPECT_EQ(reqs[0].first, 2u) << c.name;
    EXPECT_EQ(reqs[0].second.since_seq, 3u) << c.name << ": asks for its own last event";
    for (const auto& [to, hb] : h.dispatcher->of<wire::ReplicationHeartbeat>()) {
      EXPECT_EQ(hb.next_seq, 0u) << c.name << ": claims nothing to node " << to << " until the check ends";
    }
    for (int round = 0; round < 20 && serve(h, rival, seen, 2); ++round) {
    }
    EXPECT_EQ(h.coordinator->role(), c.role) << c.name;
    EXPECT_EQ(h.coordinator->diverged_at(), c.diverged_at) << c.name;
    EXPECT_EQ(rezaz::test::texts(h.file.read_held(0, 10)), c.held) << c.name;
  }
}

// A diverged channel is reported in the metrics text with the seq, one line after all others.
TEST(ReplicationCatchup, ADivergedChannelAddsOneMetricsLine) {
  ReplicationMetricsRegistry registry;
  auto a = registry.entry_for("a"), b = registry.entry_for("b");
  const std::string before = registry.snapshot().prometheus_text();
  auto coordinator = std::make_shared<ReplicationCoordinator>(ReplicationConfig{}, "b", 1,
                                                              std::make_shared<RecordingSink>(), b,
                                                              RezazFile::create("b", {}));
  coordinator->mark_divergent(6995);
  coordinator->mark_divergent(7);  // the first finding stands
  EXPECT_EQ(coordinator->diverged_at(), 6995u);
  EXPECT_EQ(coordinator->state().diverged_at, 6995u);
  EXPECT_EQ(registry.snapshot().prometheus_text(),
            before + "dorozivod_replication_diverged_at_seq{channel=\"b\"} 6995\n");
}

}  // namespace
}  // namespace vyx::rezaz::replication

namespace vyx::rezaz::replication {
namespace {

// The router never waits: an unknown channel's message comes back, and each queue takes only
// its bound while the task is kept from draining them (its runtime's one worker is held).
TEST(ReplicationRouter, QueuesAreBoundedAndSeparateWhileTheTaskIsBusy) {
  auto runtime = *rt::Runtime::create({.worker_threads = 1, .thread_name = "router-test"});
  std::mutex hold;
  std::unique_lock held(hold);
  std::atomic<bool> blocked{false};
  auto blocker = runtime.spawn([](std::mutex& m, std::atomic<bool>& b) -> rt::awaitable<void> {
    b = true;
    std::lock_guard wait(m);  // holds the only worker thread until released
    co_return;
  }(hold, blocked));
  while (!blocked) std::this_thread::yield();

  auto file = RezazFile::create("orders", {});
  auto coordinator = std::make_shared<ReplicationCoordinator>(ReplicationConfig{}, "orders", 1,
                                                              std::make_shared<test::RecordingSink>(),
                                                              std::make_shared<ChannelCounters>(), file);
  RuntimeInputs in{.name = "orders",
                   .peers = {1, 2},
                   .now_ms = [] { return std::uint64_t{0}; },
                   .local_next_seq = [file] { return file.next_seq(); },
                   .rtt_of = [](NodeId) { return std::optional<Clock::duration>{}; },
                   .file = file,
                   .channel_id = test::kChannel,
                   .local_id = 1};
  RezazReplicationRouter router;
  router.register_handle(test::kChannel, std::make_shared<ReplicationRuntimeHandle>(
                                             runtime.handle(), std::move(in), coordinator,
                                             std::make_shared<test::RecordingDispatcher>(),
                                             RuntimeState::make(500, 0.5f, Clock::now())));
  auto heartbeat = [] { return wire::Inbound{2, wire::ReplicationHeartbeat{test::kChannel, 0, 1, 0}}; };
  EXPECT_FALSE(router.try_route(ChannelId::from_name("other"), heartbeat())) << "no runtime for the channel";
  for (std::size_t i = 0; i < kControlQueueCapacity; ++i) ASSERT_TRUE(router.try_route(test::kChannel, heartbeat())) << i;
  EXPECT_FALSE(router.try_route(test::kChannel, heartbeat())) << "the control queue is full";
  for (std::size_t i = 0; i < kDataQueueCapacity; ++i) {
    ASSERT_TRUE(router.try_route(test::kChannel, wire::Inbound{2, test::response(0, {})})) << i;
  }
  EXPECT_FALSE(router.try_route(test::kChannel, wire::Inbound{2, test::response(0, {})})) << "the data queue is full";
  EXPECT_EQ(router.size(), 1u);
  held.unlock();
  (void)blocker.join_result();
}

}  // namespace
}  // namespace vyx::rezaz::replication
