/*
 * Tests the console's streams and the standalone supervisor through what a reader sees. Most cases
 * put snapshots into a slot by hand and pull items from a stream, each pull bounded by a deadline;
 * an empty result means that nothing came in time. A stream wakes on its poll timer or on a change
 * notice, reads the slot, and yields what is new to it: a snapshot, a changed summary, or records
 * above its cursor. The last two tests run a real supervisor loop instead, sending through its
 * inbox and watching the snapshots or the closing of that inbox.
 */
#include <gtest/gtest.h>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "supervisor/deck_stream.h"
#include "supervisor/deck_supervisor.h"

namespace deck_streams {

using namespace vyx;
using namespace vyx::supervisor;
using namespace std::chrono_literals;
namespace id = vyx::mesh::identity;
using Clock = std::chrono::steady_clock;

// A console over a snapshot slot the test publishes into, as the loop would.
struct Published {
  // The fixture keeps the receiver of the event channel and the sender of the change counter, so
  // both channels stay open while it lives. Resetting `changes` is how a test plays a loop that
  // has gone away.
  explicit Published(std::uint64_t poll_ms = 10) {
    auto [tx, rx] = rt::channel<ZiveVoEvent>(4);
    auto [ctx, crx] = rt::watch<std::uint64_t>(0);
    inbox.emplace(std::move(rx));
    changes.emplace(std::move(ctx));
    std::array<std::uint8_t, 32> seed{};
    client = std::make_shared<const DeckClient>(
        DeckClient::Parts{std::make_shared<const id::EntityKeypair>(id::EntityKeypair::from_bytes(seed)), 1, nullptr,
                          std::move(tx), slot, std::move(crx), {Duration::from_millis(poll_ms), 1}});
  }
  // The snapshot goes into the slot before the counter moves, so a reader woken by the notice
  // already finds the new one. With `notify` false only the slot changes, and a stream has to find
  // it on a poll tick.
  void publish(ZiveVoSnapshot s, bool notify = true) {
    slot->publish(std::make_shared<const ZiveVoSnapshot>(std::move(s)));
    if (notify) changes->send_modify([](std::uint64_t& v) { ++v; });
  }
  template <class T>
  T run(rt::awaitable<T> op) {
    return rt::block_on(runtime, std::move(op));
  }
  // The result is an absolute time, fixed when this is called. A loop that calls it for each pull
  // therefore gives each item a fresh allowance and ends after that much silence, while a loop
  // that reuses one value has a single limit for the whole run.
  static SteadyTime in(std::chrono::milliseconds d) { return Clock::now() + d; }

  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "deck-test"});
  // Holds an empty snapshot from the start, so a stream has something to read before the first
  // publish.
  std::shared_ptr<SnapshotSlot> slot = std::make_shared<SnapshotSlot>(ZiveVoSnapshot{});
  std::optional<rt::Receiver<ZiveVoEvent>> inbox;
  std::optional<rt::WatchSender<std::uint64_t>> changes;
  std::shared_ptr<const DeckClient> client;
};

// Lifecycle and restart state are counted independently, which is how four daemons give six counts
// of one: daemon 1 is both running and backing off, and daemon 2 is both stopped and crash
// looping.
TEST(DeckSummary, CountsEachPartitionOnce) {
  ZiveVoSnapshot s;
  s.peers[1].health = NodeHealth::Healthy;
  s.peers[2].health = NodeHealth::Degraded;
  s.peers[3].health = NodeHealth::Unreachable;
  // A default entry has none of the three healths above, so it must land in the fourth peer count.
  s.peers[4] = {};
  s.daemons[1].lifecycle = Lifecycle::Running;
  s.daemons[1].restart_state.state = BackoffTracker::State::BackingOff;
  s.daemons[2].lifecycle = Lifecycle::Stopped;
  s.daemons[2].restart_state.state = BackoffTracker::State::CrashLooping;
  s.daemons[3].lifecycle = Lifecycle::Starting;
  s.daemons[4].lifecycle = Lifecycle::Stopping;
  s.replicas[9] = {};
  s.avoid_list[5] = {};
  s.recent_failures.push_back({});
  s.freeze_remaining_ms = 12;
  // The recovery phase still counts as active maintenance; the empty snapshot checked at the end
  // does not.
  s.local_maintenance.phase = MaintenanceMirror::Recovery;
  const StatusSummary got = build_status_summary(s);
  EXPECT_EQ(got.peers, (StatusSummary::Peers{1, 1, 1, 1}));
  EXPECT_EQ(got.daemons, (StatusSummary::Daemons{1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(got.replica_chains, 1u);
  EXPECT_EQ(got.avoid_list_entries, 1u);
  EXPECT_EQ(got.recent_failure_count, 1u);
  EXPECT_EQ(got.freeze_remaining_ms, 12u);
  EXPECT_TRUE(got.local_maintenance_active);
  EXPECT_FALSE(build_status_summary(ZiveVoSnapshot{}).local_maintenance_active);
}

// A zero period and one a nanosecond short of a millisecond are both raised to 1 ms, so the timer
// cannot be asked to run without a pause.
TEST(DeckPollTimer, PeriodsUpToOneMillisecondRunAtOne) {
  EXPECT_EQ(PollTimer(Duration{}).period(), 1ms);
  EXPECT_EQ(PollTimer(Duration{0, 999'999}).period(), 1ms);
  EXPECT_EQ(PollTimer(DeckClientConfig{}.snapshot_poll_interval).period(), 100ms);
  PollTimer t(Duration::from_millis(50));
  EXPECT_TRUE(t.due(Clock::now())) << "the first tick is due at creation";
  // Each consume moves the due time on by one period from the previous due time, not from the
  // present. With 50 ms periods two consumes put the next tick 100 ms after creation, so it is not
  // due at 60 ms but is at 110 ms. Counting from the time of the call would make it due at about
  // 50 ms and fail the first check.
  t.consume();
  t.consume();
  EXPECT_FALSE(t.due(Clock::now() + 60ms)) << "ticks fall due one period apart";
  EXPECT_TRUE(t.due(Clock::now() + 110ms));
}

// The 60 s poll period keeps a second tick out of the test, so the last item can only come from
// the notice.
TEST(DeckSnapshotStream, YieldsAtOnceThenOnANoticeBeforeTheTick) {
  Published p(60'000);
  SnapshotStream s(*p.client);
  EXPECT_TRUE(p.run(s.next_before(Published::in(50ms)))) << "first tick";
  EXPECT_FALSE(p.run(s.next_before(Published::in(30ms)))) << "no notice, no tick";
  ZiveVoSnapshot next;
  next.runtime_epoch_id = 9;
  // The notice is sent while nobody is waiting on the stream. It has to be remembered until the
  // next pull, or that pull would run into its deadline.
  p.publish(next);
  const auto got = p.run(s.next_before(Published::in(1000ms)));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->runtime_epoch_id, 9u);
}

// Dropping the sender closes the watch. A closed watch must not count as a notice again and again,
// or the stream would yield without pause.
TEST(DeckSnapshotStream, AfterTheLoopIsGoneTheTimerAlonePacesIt) {
  Published p(20);
  SnapshotStream s(*p.client);
  p.changes.reset();
  int items = 0;
  // One deadline serves the whole loop. In 200 ms a 20 ms timer gives the immediate tick and about
  // ten more, hence the upper limit of 12; the low limit of 3 leaves room for a slow machine.
  const auto until = Published::in(200ms);
  while (p.run(s.next_before(until))) ++items;
  EXPECT_GE(items, 3);
  EXPECT_LE(items, 12) << "one item per 20 ms tick, not a spin";
}

// The first summary is yielded even though it is empty, because there is no earlier one to compare
// it with. After that about sixteen 5 ms ticks pass within 80 ms, and each finds an equal summary
// and yields nothing.
TEST(DeckSummaryStream, SilentWhileNothingChangesThenYieldsTheChange) {
  Published p(5);
  StatusSummaryStream s(*p.client);
  const auto first = p.run(s.next_before(Published::in(100ms)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->daemons.running, 0u);
  EXPECT_FALSE(p.run(s.next_before(Published::in(80ms)))) << "ticks came, the summary did not change";
  ZiveVoSnapshot one;
  one.daemons[1].lifecycle = Lifecycle::Running;
  p.publish(one, false);  // found by the next tick, without a notice
  const auto second = p.run(s.next_before(Published::in(500ms)));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->daemons.running, 1u);
}

// Both ends are included, so 4 to 9 gives six records; a `from` above `to` gives none. The
// sequence number of each record is its index.
ZiveVoSnapshot with_failures(std::uint64_t from, std::uint64_t to) {
  ZiveVoSnapshot s;
  for (std::uint64_t i = from; i <= to; ++i) s.recent_failures.push_back({i, "src", "why", i});
  return s;
}

TEST(DeckRecordStreams, FailuresAboveTheCursorComeOnceInOrder) {
  Published p(5);
  p.publish(with_failures(1, 8));
  // The cursor is exclusive: starting from 5, the first record yielded is 6.
  auto s = failure_stream(*p.client, 5);
  std::vector<std::uint64_t> seqs;
  while (auto r = p.run(s.next_before(Published::in(40ms)))) seqs.push_back(r->seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{6, 7, 8}));
  // The cursor stands at 8 by now. The overlap with the earlier snapshot must not be yielded
  // again, which leaves only 9.
  p.publish(with_failures(4, 9));  // the ring moved on; 4 to 8 were seen
  seqs.clear();
  while (auto r = p.run(s.next_before(Published::in(40ms)))) seqs.push_back(r->seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{9}));
}

TEST(DeckRecordStreams, RecordsThatFailTheLogFilterAreSkippedForGood) {
  Published p(5);
  auto log = [](std::uint64_t seq, LogLevel level, std::optional<std::uint64_t> daemon) {
    return LogRecord{seq, 0, level, daemon, 1, "m", false};
  };
  ZiveVoSnapshot s;
  // The filter below asks for at least Warn from daemon 7. Record 1 fails because it names no
  // daemon, 2 because Info is too low, and 4 because it belongs to daemon 8, which leaves 3 and 5.
  s.log_ring = SharedList<LogRecord>({log(1, LogLevel::Warn, std::nullopt), log(2, LogLevel::Info, 7),
                                      log(3, LogLevel::Error, 7), log(4, LogLevel::Warn, 8), log(5, LogLevel::Warn, 7)});
  p.publish(s);
  auto stream = log_stream(*p.client, LogFilter{LogLevel::Warn, 7, std::nullopt}, 0);
  std::vector<std::uint64_t> seqs;
  while (auto r = p.run(stream.next_before(Published::in(40ms)))) seqs.push_back(r->seq);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(stream.cursor(), 5u);
  // All the records carry node 1, so a filter on node 2 lets none through and the pull ends at its
  // deadline.
  auto other_node = log_stream(*p.client, LogFilter{std::nullopt, std::nullopt, 2}, 0);
  EXPECT_FALSE(p.run(other_node.next_before(Published::in(40ms))));
}

// The times 99, 100, 200 and 201 sit on and just outside the window's ends, so an exclusive
// comparison at either end would lose record 2 or 4. A reversed window matches nothing; its ends
// are not swapped.
TEST(DeckRecordStreams, AuditFiltersKeepBothEndsOfTheWindowAndIceOnly) {
  auto rec = [](std::uint64_t seq, std::uint64_t at, AdminEvent e, std::vector<std::uint64_t> ops) {
    return AdminAuditRecord{seq, at, std::move(e), std::move(ops), {}, false};
  };
  const std::vector<AdminAuditRecord> trail{rec(1, 99, admin::Drain{1, {}}, {}), rec(2, 100, admin::Drain{1, {}}, {7}),
                                            rec(3, 150, admin::FreezeCluster{}, {7}), rec(4, 200, admin::Cordon{1}, {9}),
                                            rec(5, 201, admin::ThawCluster{}, {})};
  struct Case {
    const char* name;
    AuditFilter filter;
    std::uint64_t since;
    std::vector<std::uint64_t> seqs;
  };
  const Case cases[] = {
      {"everything", {}, 0, {1, 2, 3, 4, 5}},
      {"between 100 and 200", {std::nullopt, std::pair{100, 200}, false}, 0, {2, 3, 4}},
      {"a reversed window", {std::nullopt, std::pair{200, 100}, false}, 0, {}},
      {"force only", {std::nullopt, std::nullopt, true}, 0, {3, 5}},
      {"operator 7", {7, std::nullopt, false}, 0, {2, 3}},
      {"since 3", {}, 3, {4, 5}},
  };
  Published p(5);
  ZiveVoSnapshot s;
  s.admin_audit = SharedList<AdminAuditRecord>(trail);
  p.publish(s);
  for (const auto& c : cases) {
    // Each case opens its own stream with its own cursor, so one published snapshot can serve them
    // all.
    auto stream = audit_stream(*p.client, c.filter, c.since);
    std::vector<std::uint64_t> seqs;
    while (auto r = p.run(stream.next_before(Published::in(30ms)))) seqs.push_back(r->seq);
    EXPECT_EQ(seqs, c.seqs) << c.name;
  }
}

// The error carries no retry delay, so a refused action becomes a failure record at once instead
// of being tried again.
class RefusingDispatcher final : public ActionDispatcher {
 public:
  std::expected<void, DispatchError> dispatch(ZiveVoAction) override {
    return std::unexpected(DispatchError{"no host for this action", std::nullopt});
  }
};

// The standalone supervisor end to end: a planned action its dispatcher refuses shows as a
// failure record; a command shows in the audit trail; after shutdown commands find the loop
// closed.
TEST(DeckStandalone, RefusedActionsReachTheFailureStreamAndShutdownClosesTheInbox) {
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "deck-sup"});
  ZiveVoConfig cfg;
  cfg.this_node = 3;
  cfg.tick_interval = Duration::from_millis(10);
  auto sup = StandaloneSupervisor::start(runtime.handle(), cfg, std::make_shared<RefusingDispatcher>());
  std::array<std::uint8_t, 32> seed{};
  // The client gets the supervisor's own inbox, snapshots and change notices, so a command travels
  // through the loop and its effect comes back in a later snapshot.
  auto client = std::make_shared<const DeckClient>(
      DeckClient::Parts{std::make_shared<const id::EntityKeypair>(id::EntityKeypair::from_bytes(seed)), 1, nullptr,
                        sup.inbox(), sup.snapshots(), sup.changes(), {Duration::from_millis(5), 1}});

  // Asking for daemon 1 to run makes the loop plan a start, and the dispatcher refuses that
  // action. This is where the `dispatch:start_daemon` record comes from.
  ASSERT_TRUE(rt::block_on(runtime, sup.inbox().send({ev::SetDaemonIntent{{1, "a"}, DaemonIntent::Run, std::nullopt}})));
  auto failures = failure_stream(*client, 0);
  // The 5 s is an upper limit; the pull returns as soon as the record arrives.
  const auto f = rt::block_on(runtime, failures.next_before(Clock::now() + 5s));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->seq, 1u);
  EXPECT_EQ(f->source, "dispatch:start_daemon");
  EXPECT_EQ(f->reason, "no host for this action");

  ASSERT_TRUE(rt::block_on(runtime, client->publish_admin(admin::Cordon{3}, "cordon")));
  auto audit = audit_stream(*client, {}, 0);
  const auto a = rt::block_on(runtime, audit.next_before(Clock::now() + 5s));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->event, (AdminEvent{admin::Cordon{3}}));
  EXPECT_EQ(a->outcome.kind, VerificationOutcome::Kind::Unverified);

  // The supervisor is moved away here and must not be used afterwards. The client holds its own
  // ends of the inbox and the slot, which is why it can still send and read below.
  EXPECT_TRUE(rt::block_on(runtime, StandaloneSupervisor::shutdown(std::move(sup))));
  const auto closed = rt::block_on(runtime, client->publish_admin(admin::Cordon{3}, "cordon"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, "loop_closed");
  // The size of one also shows that the command sent after shutdown left no audit record.
  EXPECT_EQ(client->read().admin_audit->size(), 1u) << "the last snapshot stays readable";
}

TEST(DeckStandalone, AStopInTheBackgroundEndsTheLoopWithoutWaitingForIt) {
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "deck-sup"});
  ZiveVoConfig cfg;
  cfg.tick_interval = Duration::from_millis(10);
  auto sup = StandaloneSupervisor::start(runtime.handle(), cfg, std::make_shared<LoggingDispatcher>());
  // The inbox is taken first, because the supervisor is moved away on the next line.
  auto inbox = sup.inbox();
  StandaloneSupervisor::stop_in_background(std::move(sup));
  // The loop takes the Shutdown and lets go of the inbox; a send then finds it closed.
  const auto deadline = Clock::now() + 5s;
  bool closed = false;
  // Nothing reports the end of a background stop, so the test sends ticks until one is refused.
  // The deadline turns a loop that never ends into a failed check instead of a hang.
  while (!closed && Clock::now() < deadline) {
    closed = !rt::block_on(runtime, inbox.send({ev::Tick{}}));
    if (!closed) rt::block_on(runtime, rt::sleep(5ms));
  }
  EXPECT_TRUE(closed);
}

}  // namespace deck_streams
