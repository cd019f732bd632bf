/*
 * Runs a RoutingSupervisor on a real runtime against a scripted registry and a fake clock, and
 * checks what it publishes as health, statistics and calls. A test sets FakeApply's handlers,
 * calls Harness::start(), drives the supervisor through the revision watch, the wake or the
 * group's stop, and polls with eventually() until the expected state appears. FakeApply records
 * the arguments of an apply before running the scripted outcome, so the tests assert on the
 * recorded sequence. Handlers and deadlines must be set before start(), because the supervisor's
 * task reads them from then on.
 */
#include "mesh/org/routing_supervisor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"

namespace vyx::mesh::org::routing_supervisor_test {
namespace {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;
using Kind = ApplyOutcome::Kind;

// Polls on the real clock, not the fake one, because the supervisor runs on another thread. The
// predicate is tried before the time check, so a condition that already holds succeeds without
// sleeping. A false result means the limit passed, and callers wrap the call in ASSERT_TRUE so
// that a later check does not read a half-finished state.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Distinct arguments give distinct ids, since the argument becomes the first byte and the rest
// stay zero.
CapabilityAuthorityId cap(std::uint8_t b) {
  Bytes32 raw{};
  raw[0] = b;
  return CapabilityAuthorityId(raw);
}

// Sleeps complete at once and move both clocks forward by the time asked for.
class FakeClock final : public RoutingClock {
 public:
  std::uint64_t unix_secs() override {
    std::lock_guard l(mu_);
    return unix_;
  }
  std::chrono::steady_clock::time_point monotonic() override {
    std::lock_guard l(mu_);
    return mono_;
  }
  rt::awaitable<void> sleep(Millis d) override {
    {
      std::lock_guard l(mu_);
      sleeps_.push_back(d);
      mono_ += d;
      // Rounds up to whole seconds, so a 2ms sleep moves the wall clock by (2 + 999) / 1000 = 1
      // second and a 3000ms sleep by exactly 3. A deadline in seconds is therefore reached after
      // one sleep, while the monotonic clock keeps the exact duration.
      unix_ += static_cast<std::uint64_t>((d.count() + 999) / 1000);
    }
    // The lock scope has closed by now, so the mutex is not held across the suspension. Yielding
    // still gives other tasks a turn even though no time passes.
    co_await rt::yield_now();
  }
  // Moves the monotonic clock alone, leaving the wall clock and the list of sleeps as they were.
  void advance_mono(std::chrono::seconds s) {
    std::lock_guard l(mu_);
    mono_ += s;
  }
  std::vector<Millis> sleeps() const {
    std::lock_guard l(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t unix_ = 1'000;
  std::chrono::steady_clock::time_point mono_{};
  std::vector<Millis> sleeps_;
};

struct Call {
  std::uint64_t incarnation;
  DirtyCapabilities dirty;
  std::uint64_t revision;
  bool wake;
  RoutingHealth health_during;  // the published health while the apply ran
};

// A registry stand-in whose outcomes a test scripts; the handler runs inside the apply.
class FakeApply final : public DirtyApply {
 public:
  explicit FakeApply(std::shared_ptr<RoutingHealthCell> health) : health_(std::move(health)) {}

  // Read by the supervisor's task without the mutex, so assign it before start(). The index counts
  // applies from zero across all incarnations, which lets a script choose an outcome by position.
  std::function<ApplyOutcome(std::size_t index, const Call&)> on_apply = [](std::size_t, const Call&) {
    return ApplyOutcome::settled();
  };
  std::function<void(std::uint64_t)> on_activate = [](std::uint64_t) {};

  ApplyOutcome apply(std::uint64_t n, ApplyRequest r) override {
    // Health is sampled on entry, before the scripted outcome exists, so it shows what readers of
    // the cell see while a pass is under way.
    Call c{n, std::move(r.dirty), r.revision, r.wake, health_->load()};
    std::size_t index;
    {
      std::lock_guard l(mu_);
      index = calls_.size();
      calls_.push_back(c);
    }
    // Called after the lock is released: a handler may stop the group, raise the wake or use this
    // object's accessors, and a non-recursive mutex held here would deadlock on the last of these.
    return on_apply(index, c);
  }
  void activate_incarnation(std::uint64_t n) override {
    {
      std::lock_guard l(mu_);
      activated_.push_back(n);
    }
    on_activate(n);
  }
  void deactivate_incarnation(std::uint64_t n) override {
    std::lock_guard l(mu_);
    deactivated_.push_back(n);
  }
  std::optional<std::uint64_t> next_deadline() override {
    std::lock_guard l(mu_);
    return deadline_;
  }
  // Clears the deadline as it retires, so that the same expired time is not reported again on the
  // next query. The returned count is whatever set_deadline() scripted; the deadline tests use it
  // to tell a retirement that causes another pass from one that does not.
  std::uint64_t retire_expired(std::uint64_t now) override {
    std::lock_guard l(mu_);
    retired_at_.push_back(now);
    deadline_.reset();
    return retire_count_;
  }

  void set_deadline(std::optional<std::uint64_t> d, std::uint64_t retire_count) {
    std::lock_guard l(mu_);
    deadline_ = d;
    retire_count_ = retire_count;
  }
  std::vector<Call> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<std::uint64_t> activated() const {
    std::lock_guard l(mu_);
    return activated_;
  }
  std::vector<std::uint64_t> deactivated() const {
    std::lock_guard l(mu_);
    return deactivated_;
  }
  std::vector<std::uint64_t> retired_at() const {
    std::lock_guard l(mu_);
    return retired_at_;
  }

 private:
  std::shared_ptr<RoutingHealthCell> health_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::vector<std::uint64_t> activated_, deactivated_, retired_at_;
  std::optional<std::uint64_t> deadline_;
  std::uint64_t retire_count_ = 0;
};

// One supervisor on its own runtime, with the node-side pieces it is handed.
struct Harness {
  // Members are built in declaration order and some depend on earlier ones: the group needs the
  // runtime, and the fake apply needs the health cell. The fake shares that cell with the
  // supervisor, which is how Call::health_during sees the published value.
  rt::Runtime runtime = std::move(rt::Runtime::create().value());
  rt::TaskGroup group{runtime.handle()};
  std::shared_ptr<ScopedDiscovery> discovery = std::make_shared<ScopedDiscovery>();
  std::shared_ptr<RoutingHealthCell> health = new_routing_health();
  std::shared_ptr<RoutingSupervisorStats> stats = std::make_shared<RoutingSupervisorStats>();
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<RoutingWake> wake = std::make_shared<RoutingWake>();
  std::shared_ptr<FakeApply> apply = std::make_shared<FakeApply>(health);
  // Optional so that a test can destroy the sender and thereby close the revision source while the
  // supervisor runs.
  std::optional<rt::WatchSender<std::uint64_t>> revisions;
  rt::JoinHandle<void> task;

  void start() {
    auto [tx, rx] = rt::watch<std::uint64_t>(0);
    revisions.emplace(std::move(tx));
    task = group.spawn(RoutingSupervisor::run(RoutingSupervisor(discovery, health, stats, clock), std::move(rx),
                                              apply, wake, group.signal()));
  }
  bool ended() const { return task.is_finished(); }
  // Marks `ids` dirty and publishes the revision, as the ingest does.
  void publish_dirty(const DirtyCapabilities::IdSet& ids) {
    // Marking and reading the revision happen in one access to the state, and the send comes after
    // it. By the time the supervisor is told of the revision, the dirty ids are already there to
    // collect.
    const auto rev = discovery->with_state([&](ScopedDiscoveryState& s) {
      s.mark_and_bump(ids);
      return s.revision();
    });
    revisions->send(rev);
  }
  ~Harness() {
    // Runs before any member is destroyed, also when an ASSERT leaves the test early. Handlers
    // often capture the harness by reference, so the tasks are asked to stop and given up to five
    // seconds to finish while it is still whole.
    group.stop();
    (void)group.join_blocking(5s);
  }
};

TEST(RoutingSupervisor, FirstCycleRebuildsEverythingThenReadyAndShutdownDeactivates) {
  Harness h;
  h.start();
  // Ready is published after the first apply has returned, so the call list can be read right
  // after this wait and hold exactly one entry.
  ASSERT_TRUE(eventually([&] { return h.health->load() == RoutingHealth::ready(1); }));
  auto calls = h.apply->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].dirty.is_all());
  EXPECT_EQ(calls[0].incarnation, 1u);
  EXPECT_EQ(calls[0].health_during, RoutingHealth::rebuilding(1));
  EXPECT_TRUE(h.discovery->drain_claim()->load());

  // An incremental change arrives through the revision watch and is passed on unchanged.
  h.publish_dirty({cap(1), cap(2)});
  ASSERT_TRUE(eventually([&] { return h.apply->calls().size() == 2; }));
  calls = h.apply->calls();
  EXPECT_EQ(calls[1].dirty, DirtyCapabilities::some({cap(1), cap(2)}));
  EXPECT_EQ(calls[1].revision, 1u);
  EXPECT_FALSE(calls[1].wake);
  EXPECT_EQ(calls[1].health_during, RoutingHealth::ready(1));

  // Idle now: a revision that marked nothing calls no apply. Shutdown during that wait.
  h.revisions->send(1);
  // Absence of a call can't be polled for, so the test allows a short real delay in which a wrong
  // apply would show up.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.apply->calls().size(), 2u);
  // Real time again: the bound shows that the stop interrupts the idle wait.
  const auto t0 = std::chrono::steady_clock::now();
  h.group.stop();
  ASSERT_TRUE(eventually([&] { return h.ended(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(h.health->load(), RoutingHealth::stopped());
  EXPECT_EQ(h.apply->deactivated(), std::vector<std::uint64_t>{1});
  EXPECT_FALSE(h.discovery->drain_claim()->load());
  EXPECT_TRUE(h.clock->sleeps().empty());
}

TEST(RoutingSupervisor, RetriesBackOffAndTheEighthForcesAFullRebuild) {
  Harness h;
  // Call 0 settles and calls 1 to 13 ask for a retry, which makes 13 consecutive failures. The
  // last call stops the group from inside the apply.
  constexpr std::size_t kCalls = 14;
  h.apply->on_apply = [&](std::size_t i, const Call&) {
    h.wake->wake();  // queued work of the registry's own asks for another pass
    if (i == 0) return ApplyOutcome::settled();
    if (i == kCalls - 1) h.group.stop();
    return ApplyOutcome::retry();
  };
  h.start();
  ASSERT_TRUE(eventually([&] { return h.ended(); }));

  const auto calls = h.apply->calls();
  ASSERT_EQ(calls.size(), kCalls);
  // Calls 1..8 are retries 1..8 of incremental passes; from the eighth on, every pass is full.
  for (std::size_t i = 1; i <= 8; ++i) {
    // Nothing was marked dirty, so these passes exist only because the handler raised the wake.
    // The eighth retry is the result of call 8, so the switch to full passes first shows in call
    // 9.
    EXPECT_TRUE(calls[i].dirty.is_clean()) << i;
    EXPECT_TRUE(calls[i].wake) << i;
    EXPECT_EQ(calls[i].health_during, RoutingHealth::ready(1)) << i;
  }
  for (std::size_t i = 9; i < kCalls; ++i) {
    EXPECT_TRUE(calls[i].dirty.is_all()) << i;
    EXPECT_EQ(calls[i].health_during, RoutingHealth::rebuilding(1)) << i;
  }
  // Back-off from the fourth retry: retries 4..12 (the thirteenth met the stop).
  const std::vector<Millis> expected{2ms, 4ms, 8ms, 16ms, 32ms, 64ms, 128ms, 250ms, 250ms};
  EXPECT_EQ(h.clock->sleeps(), expected);
  // Counted once when the streak reaches the threshold, although five more retries follow it.
  EXPECT_EQ(h.stats->degraded.load(), 1u);
  EXPECT_EQ(h.stats->consecutive_failures.load(), kCalls - 1);
  EXPECT_EQ(h.stats->max_consecutive_failures.load(), kCalls - 1);
  EXPECT_EQ(h.health->load(), RoutingHealth::stopped());
}

TEST(RoutingSupervisor, BackoffTable) {
  // Retries 4 to 10 wait 2^(retries - 3) ms: 4 gives 2 and 10 gives 128. Retry 11 would give 256
  // and is capped at 250. The four-billion case checks that a huge count also lands on the cap
  // instead of overflowing.
  const std::vector<std::pair<std::uint32_t, Millis>> cases{
      {0, 0ms}, {3, 0ms}, {4, 2ms}, {10, 128ms}, {11, 250ms}, {20, 250ms}, {4'000'000'000u, 250ms}};
  for (auto [retries, want] : cases) EXPECT_EQ(RoutingSupervisor::retry_backoff(retries), want) << retries;
}

TEST(RoutingSupervisor, MoreQueuedDuringARebuildKeepsRebuildingUntilSettled) {
  Harness h;
  // Calls 0 and 1 report more work and call 2 settles, so Ready may appear only after the third
  // pass.
  h.apply->on_apply = [&](std::size_t i, const Call&) {
    if (i < 2) {
      h.wake->wake();
      return ApplyOutcome::more_queued();
    }
    return ApplyOutcome::settled();
  };
  h.start();
  ASSERT_TRUE(eventually([&] { return h.health->load() == RoutingHealth::ready(1); }));
  const auto calls = h.apply->calls();
  ASSERT_EQ(calls.size(), 3u);
  for (const auto& c : calls) {
    EXPECT_TRUE(c.dirty.is_all());
    EXPECT_EQ(c.health_during, RoutingHealth::rebuilding(1));
  }
  EXPECT_TRUE(calls[1].wake);
  // Having more queued is progress, not failure, so it leaves the retry streak at zero.
  EXPECT_EQ(h.stats->consecutive_failures.load(), 0u);
}

TEST(RoutingSupervisor, FatalIncarnationsRestartWithDoublingDelaysAndTheSixthStopsForGood) {
  Harness h;
  h.apply->on_apply = [](std::size_t, const Call&) { return ApplyOutcome::fatal("registry broke"); };
  h.start();
  ASSERT_TRUE(eventually([&] { return h.ended(); }));
  // Six incarnations fail but there are five delays, since the sixth failure ends the run without
  // waiting. The sleeps add up to 3.1 seconds of fake time, so all the restarts still count.
  EXPECT_EQ(h.clock->sleeps(), (std::vector<Millis>{100ms, 200ms, 400ms, 800ms, 1600ms}));
  EXPECT_EQ(h.apply->activated(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(h.apply->deactivated(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(h.stats->incarnations.load(), 6u);
  EXPECT_EQ(h.health->load(), RoutingHealth::stopped());
  // Each incarnation began with a full rebuild.
  for (const auto& c : h.apply->calls()) EXPECT_TRUE(c.dirty.is_all());
  // Giving up released the drain.
  EXPECT_FALSE(h.discovery->drain_claim()->load());
}

TEST(RoutingSupervisor, RestartsOlderThanTheWindowNoLongerCount) {
  Harness h;
  h.apply->on_apply = [](std::size_t, const Call&) { return ApplyOutcome::fatal("again"); };
  // The jump happens while incarnation 6 is being activated, so its failure is counted as a first
  // one and the delays start over at 100ms. Without the jump this failure would be the last, as in
  // the test above.
  h.apply->on_activate = [&](std::uint64_t n) {
    if (n == 6) h.clock->advance_mono(300s);  // the five earlier restarts age out
    // Stopping during activation means that no delay follows incarnation 8, which leaves five old
    // sleeps plus 100ms and 200ms.
    if (n == 8) h.group.stop();
  };
  h.start();
  ASSERT_TRUE(eventually([&] { return h.ended(); }));
  EXPECT_EQ(h.clock->sleeps(), (std::vector<Millis>{100ms, 200ms, 400ms, 800ms, 1600ms, 100ms, 200ms}));
  EXPECT_EQ(h.apply->activated().size(), 8u);
  EXPECT_EQ(h.health->load(), RoutingHealth::stopped());
}

TEST(RoutingSupervisor, PassedDeadlineRetiresWithoutSleepingAndWakesAgain) {
  Harness h;
  h.apply->set_deadline(900, 2);  // already passed: the fake wall clock reads 1000
  h.start();
  ASSERT_TRUE(eventually([&] { return h.apply->calls().size() == 2; }));
  EXPECT_EQ(h.apply->retired_at(), std::vector<std::uint64_t>{1'000});
  const auto calls = h.apply->calls();
  // The clean set with the wake flag shows the cause of the second pass: two retired entries, not
  // a new revision.
  EXPECT_TRUE(calls[1].dirty.is_clean());
  EXPECT_TRUE(calls[1].wake);
  EXPECT_TRUE(h.clock->sleeps().empty());
}

TEST(RoutingSupervisor, FutureDeadlineSleepsWholeSecondsThenRetires) {
  Harness h;
  h.apply->set_deadline(1'003, 0);
  h.start();
  ASSERT_TRUE(eventually([&] { return !h.apply->retired_at().empty(); }));
  // The wall clock starts at 1000, so a deadline of 1003 needs one sleep of 3 seconds, after which
  // the clock reads exactly 1003.
  EXPECT_EQ(h.clock->sleeps(), std::vector<Millis>{3'000ms});
  EXPECT_EQ(h.apply->retired_at(), std::vector<std::uint64_t>{1'003});
  // Nothing was retired, so no wake: only the first full pass ran.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(h.apply->calls().size(), 1u);
}

TEST(RoutingSupervisor, SecondSupervisorOnTheSameStateStopsAtOnce) {
  Harness h;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.health->load() == RoutingHealth::ready(1); }));

  auto health2 = new_routing_health();
  // A value the supervisor would not publish here, so finding Stopped afterwards proves that the
  // refused run wrote to its own health cell.
  health2->store(RoutingHealth::ready(99));
  auto apply2 = std::make_shared<FakeApply>(health2);
  // The sender lives until the test ends, so the second run can't be finishing because its source
  // closed.
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  auto second = h.group.spawn(RoutingSupervisor::run(
      RoutingSupervisor(h.discovery, health2, std::make_shared<RoutingSupervisorStats>(), h.clock), std::move(rx),
      apply2, std::make_shared<RoutingWake>(), h.group.signal()));
  ASSERT_TRUE(eventually([&] { return second.is_finished(); }));
  EXPECT_EQ(health2->load(), RoutingHealth::stopped());
  EXPECT_TRUE(apply2->activated().empty());
  EXPECT_TRUE(h.discovery->drain_claim()->load());  // still the first one's
  EXPECT_FALSE(h.ended());
}

TEST(RoutingSupervisor, ClosedRevisionSourceStopsAndIsCounted) {
  Harness h;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.health->load() == RoutingHealth::ready(1); }));
  // Destroys the only sender while the supervisor is idle. The run ends as on shutdown, with its
  // incarnation deactivated, but is also counted in source_closed.
  h.revisions.reset();
  ASSERT_TRUE(eventually([&] { return h.ended(); }));
  EXPECT_EQ(h.stats->source_closed.load(), 1u);
  EXPECT_EQ(h.health->load(), RoutingHealth::stopped());
  EXPECT_EQ(h.apply->deactivated(), std::vector<std::uint64_t>{1});
}

TEST(RoutingSupervisor, ShutdownBeforeStartStopsWithoutAnIncarnation) {
  Harness h;
  h.health->store(RoutingHealth::ready(7));
  // A separate group supplies a signal that is already stopped, while the task itself is spawned
  // on the harness's group, which still runs. The Ready(7) stored above must be overwritten even
  // though no incarnation starts.
  rt::TaskGroup node(h.runtime.handle());
  node.stop();
  auto [tx, rx] = rt::watch<std::uint64_t>(0);
  auto task = h.group.spawn(RoutingSupervisor::run(RoutingSupervisor(h.discovery, h.health, h.stats, h.clock),
                                                   std::move(rx), h.apply, h.wake, node.signal()));
  ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_TRUE(h.apply->activated().empty());
  EXPECT_EQ(h.health->load(), RoutingHealth::stopped());
  EXPECT_FALSE(h.discovery->drain_claim()->load());
}

TEST(RoutingSupervisor, WakeRaisedBetweenCyclesIsNotLost) {
  Harness h;
  h.start();
  ASSERT_TRUE(eventually([&] { return h.health->load() == RoutingHealth::ready(1); }));
  for (int i = 0; i < 50; ++i) {
    h.wake->wake();
    // After wake i at least i + 2 calls are expected: the first full pass plus one for each of the
    // i + 1 wakes. A call is recorded on entry to the apply, so the next wake can arrive while the
    // previous cycle is still finishing, which is the window under test.
    ASSERT_TRUE(eventually([&] { return h.apply->calls().size() >= static_cast<std::size_t>(i + 2); })) << i;
  }
}

}  // namespace
}  // namespace vyx::mesh::org::routing_supervisor_test
