/*
 * Tests the action executor: its pacing, retries, failure records and backpressure. Most cases
 * call it directly through a harness whose clock and queue depth are plain fields, so time moves
 * only when a test moves it. An action is either dispatched, deferred until a due time, or ended
 * as a failure that goes to the failure ring and the action chain. The last test runs the executor
 * as a task on a real queue and clock.
 */
#include <gtest/gtest.h>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "supervisor/executor.h"
#include "supervisor/supervisor.h"

namespace executor_cases {

using namespace vyx;
using namespace vyx::supervisor;

constexpr Instant kMs = 1'000'000;
// Instants count nanoseconds, so this is 1,000 s. Looking back by the longest cooldown used here,
// 60 s, stays well above zero.
constexpr Instant kStart = 1'000'000 * kMs;

// Counts every dispatch; fails each one with `fail` when set, throws when `panic`.
struct Scripted final : ActionDispatcher {
  std::vector<ZiveVoAction> seen;
  std::optional<DispatchError> fail;
  bool panic = false;
  std::expected<void, DispatchError> dispatch(ZiveVoAction a) override {
    // The action is noted before the throw or the failure, so `seen` counts attempts, not
    // successes.
    seen.push_back(a);
    if (panic) throw std::runtime_error("boom");
    if (fail) return std::unexpected(*fail);
    return {};
  }
};

struct Records final : ActionChainAppender {
  std::vector<ActionChainRecord> got;
  bool refuse = false;
  std::expected<void, ChainError> append(ActionChainRecord r) override {
    // The record is kept even when the append is refused, so `got` shows everything the executor
    // offered.
    got.push_back(std::move(r));
    if (refuse) return std::unexpected(ChainError{"full"});
    return {};
  }
};

// The two callbacks capture `this`, so a harness must stay where it was built; moving or copying
// it would leave the executor reading the old object.
struct Harness {
  explicit Harness(ZiveVoConfig c = {}) {
    ActionExecutor::Parts parts;
    parts.dispatcher = dispatcher;
    parts.failures = failures;
    parts.chain_appender = chain;
    ex = std::make_unique<ActionExecutor>(std::make_shared<const ZiveVoConfig>(c), parts, [this] { return now; },
                                          [this] { return queued; });
  }
  // Ids start at 1 and follow the order of the calls, so the second action handled is the one
  // reported as `action-id:2`.
  void handle(ZiveVoAction a) { ex->handle_one({std::move(a), ++id, now}); }
  // Releases deferred entries while one is due at the current instant.
  void release_due() {
    while (ex->next_due() && *ex->next_due() <= now) ex->release_earliest();
  }
  std::vector<std::string> failure_reasons() const {
    std::vector<std::string> out;
    for (const auto& r : failures->copy()) out.push_back(r.reason);
    return out;
  }

  Instant now = kStart;
  std::size_t queued = 0;
  std::uint64_t id = 0;
  std::shared_ptr<Scripted> dispatcher = std::make_shared<Scripted>();
  std::shared_ptr<FailureRing> failures = std::make_shared<FailureRing>();
  std::shared_ptr<Records> chain = std::make_shared<Records>();
  // Declared last and so destroyed first, while the fields its callbacks read still exist.
  std::unique_ptr<ActionExecutor> ex;
};

TEST(Executor, PacingDefersByWhatRemainsAndAdmitsOnRelease) {
  struct Case {
    const char* what;
    std::vector<ZiveVoAction> first;  // handled at the start
    Instant gap;                       // then this much later
    ZiveVoAction second;
    Instant deferred_by;
  };
  std::vector<ZiveVoAction> ten_blobs;
  for (std::uint64_t i = 0; i < 10; ++i) ten_blobs.push_back(act::MigrateBlob{i, 2});
  // Pulls are spaced 250 ms apart, so after 100 ms 150 remain. A pull holds its chain for 60 s, so
  // after 10 s 50 s remain. The ten blob migrations leave their one-second window 50 ms after the
  // eleventh arrives, yet that one is held for 100 ms.
  const std::vector<Case> cases = {
      {"pulls of two chains 100 ms apart", {act::PullReplica{1, 9}}, 100 * kMs, act::PullReplica{2, 9}, 150 * kMs},
      {"a drop 10 s after a pull of its chain", {act::PullReplica{1, 9}}, 10'000 * kMs, act::DropReplica{1}, 50'000 * kMs},
      {"the eleventh blob migration in a second", ten_blobs, 950 * kMs, act::MigrateBlob{10, 2}, 100 * kMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    for (const auto& a : c.first) h.handle(a);
    h.now += c.gap;
    h.handle(c.second);
    ASSERT_EQ(h.ex->next_due(), h.now + c.deferred_by);
    EXPECT_EQ(h.ex->stats().load().deferred, 1u);
    h.now += c.deferred_by;
    h.release_due();
    EXPECT_EQ(h.dispatcher->seen.back(), c.second);
    EXPECT_EQ(h.ex->stats().load().dispatched, c.first.size() + 1);
  }
}

// Ten admissions at 0, 50 and so on up to 450 ms fill the window. At 999 ms the oldest still
// counts, so number 10 is deferred; at exactly 1,000 ms it no longer does, nine remain, and number
// 11 is admitted. A window that restarted at fixed points would not show this step.
TEST(Executor, TheBlobWindowSlides) {
  Harness h;
  for (std::uint64_t i = 0; i < 10; ++i) {
    h.handle(act::MigrateBlob{i, 2});
    h.now += 50 * kMs;
  }
  h.now = kStart + 999 * kMs;
  h.handle(act::MigrateBlob{10, 2});
  EXPECT_EQ(h.ex->deferred_count(), 1u);
  h.now = kStart + 1'000 * kMs;  // the first admission is now a full second old
  h.handle(act::MigrateBlob{11, 2});
  EXPECT_EQ(h.dispatcher->seen.back(), (ZiveVoAction{act::MigrateBlob{11, 2}}));
}

TEST(Executor, DeferralsAndRetriesShareOneBudget) {
  {
    Harness h;
    h.handle(act::PullReplica{1, 9});  // the chain's cooldown holds the next pull back for 60 s
    h.handle(act::PullReplica{1, 9});
    // `release_earliest` does not wait for the due time, so the clock can stand still and the
    // cooldown refuses the pull each time. Handling it was deferral 1, fifteen releases bring it
    // to 16, and the sixteenth would be number 17, which ends the action as a failure.
    for (int i = 0; i < 16; ++i) h.ex->release_earliest();
    EXPECT_EQ(h.ex->deferred_count(), 0u);
    EXPECT_EQ(h.failure_reasons(), std::vector<std::string>{"deferred 17 times — exceeds max_defer_count 16"});
    const auto s = h.ex->stats().load();
    EXPECT_EQ(s.deferred, 16u);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(h.failures->copy().back().source, "action-id:2");
  }
  {
    Harness h;
    // A zero retry delay makes each retry due at once, so a single `release_due` runs the first
    // attempt's sixteen retries, 17 attempts in all.
    h.dispatcher->fail = DispatchError{"busy", Duration{}};
    h.handle(act::StartDaemon{{1, "a"}});
    h.release_due();
    EXPECT_EQ(h.dispatcher->seen.size(), 17u);
    EXPECT_EQ(h.failure_reasons(), std::vector<std::string>{"dispatch retry budget exhausted after 17 attempts"});
    const auto s = h.ex->stats().load();
    EXPECT_EQ(s.retried, 16u);
    EXPECT_EQ(s.failed, 1u);
    // Every retry is offered as a failure with its delay; the last one without.
    ASSERT_EQ(h.chain->got.size(), 17u);
    EXPECT_EQ(h.chain->got[0].disposition, (ActionDisposition{ActionDisposition::Kind::Failed, "busy", 0}));
    EXPECT_EQ(h.chain->got[16].disposition.reason, "dispatch retry budget exhausted after 17 attempts");
    EXPECT_EQ(h.chain->got[16].disposition.in_ms, std::nullopt);
    EXPECT_EQ(h.chain->got[16].kind, "start_daemon");
  }
}

// The clock does not move between the two pulls, so the second gets through only if the failed
// first one gave back its spacing and its cooldown. A failed blob migration likewise leaves no
// entry in the window.
TEST(Executor, AFailedDispatchReleasesItsPacing) {
  Harness h;
  h.dispatcher->fail = DispatchError{"no route to 9", std::nullopt};
  h.handle(act::PullReplica{1, 9});
  h.dispatcher->fail.reset();
  h.handle(act::PullReplica{1, 9});  // neither the spacing nor the chain's cooldown holds it back
  EXPECT_EQ(h.ex->deferred_count(), 0u);
  EXPECT_EQ(h.dispatcher->seen.size(), 2u);
  EXPECT_EQ(h.failure_reasons(), std::vector<std::string>{"no route to 9"});

  h.dispatcher->fail = DispatchError{"no room", std::nullopt};
  h.handle(act::MigrateBlob{1, 2});
  EXPECT_TRUE(h.ex->backpressure().blob_window.empty());
}

// The exception is caught for each action and becomes a failure record, so the next action is
// dispatched as usual and is the only one counted.
TEST(Executor, APanickingDispatcherCostsOnlyItsAction) {
  Harness h;
  h.dispatcher->panic = true;
  h.handle(act::DropReplica{1});
  h.dispatcher->panic = false;
  h.handle(act::DropReplica{2});
  EXPECT_EQ(h.failure_reasons(), std::vector<std::string>{"dispatcher panicked"});
  EXPECT_EQ(h.ex->stats().load().dispatched, 1u);
}

TEST(Executor, TheFailureRingKeepsTheNewest256AndChainErrorsAreCounted) {
  Harness h;
  h.chain->refuse = true;
  h.dispatcher->fail = DispatchError{"x", std::nullopt};
  // One failure more than the ring holds pushes out record 1 and leaves 2 to 257. Each refused
  // append is only counted; it does not stop the executor.
  for (int i = 0; i < 257; ++i) h.handle(act::StartDaemon{{1, "a"}});
  const auto ring = h.failures->copy();
  ASSERT_EQ(ring.size(), 256u);
  EXPECT_EQ(ring.front().seq, 2u);
  EXPECT_EQ(ring.back().seq, 257u);
  EXPECT_EQ(h.ex->stats().load().chain_append_errors, 257u);
}

// Backpressure engages at a depth of 1,000 and releases at 200; between the two marks the state
// stays as it was. The second action at 1,000 therefore adds no count, and 201 does not release.
TEST(Executor, WatermarksEngageAndReleaseOnce) {
  Harness h;
  h.queued = 999;  // with the action in hand the depth is 1000
  h.handle(act::StartDaemon{{1, "a"}});
  h.handle(act::StartDaemon{{1, "a"}});
  EXPECT_TRUE(h.ex->backpressure().engaged);
  h.queued = 201;
  // No action is in hand here, so the depth is just the queued number, without the extra one that
  // `handle` adds.
  h.ex->sample_depth();
  EXPECT_TRUE(h.ex->backpressure().engaged);
  h.queued = 200;
  h.ex->sample_depth();
  h.queued = 999;
  h.handle(act::StartDaemon{{1, "a"}});
  const auto s = h.ex->stats().load();
  EXPECT_EQ(s.backpressure_engaged, 2u);
  EXPECT_EQ(s.backpressure_released, 1u);
  EXPECT_EQ(h.ex->backpressure().queue_depth, 1000u);
}

TEST(Executor, TheTaskEndsWhenTheQueueClosesAndDropsWhatIsDeferred) {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "exec-test"});
  auto [tx, rx] = rt::channel<PendingAction>(16);
  // The receiver is shared because both the task and the depth callback need it.
  auto actions = std::make_shared<rt::Receiver<PendingAction>>(std::move(rx));
  auto dispatcher = std::make_shared<LoggingDispatcher>();
  ActionExecutor::Parts parts;
  parts.dispatcher = dispatcher;
  auto ex = std::make_unique<ActionExecutor>(std::make_shared<const ZiveVoConfig>(), parts, supervisor_now,
                                             [actions] { return actions->size(); });
  auto task = runtime.spawn(run_executor(std::move(ex), actions));
  ASSERT_TRUE(tx.try_send({act::PullReplica{1, 9}, 1, 0}));
  ASSERT_TRUE(tx.try_send({act::PullReplica{1, 9}, 2, 0}));  // held back for a minute
  ASSERT_TRUE(tx.try_send({act::DropReplica{2}, 3, 0}));
  { auto gone = std::move(tx); }
  // Closing the queue lets the task take what is still queued before it ends. The join returns
  // without the minute the deferred pull would need, and that pull never reaches the dispatcher.
  const auto stats = task.join()->load();
  EXPECT_EQ(stats.dispatched, 2u);
  EXPECT_EQ(stats.deferred, 1u);
  EXPECT_EQ(dispatcher->dispatched(), (std::vector<ZiveVoAction>{act::PullReplica{1, 9}, act::DropReplica{2}}));
}

}  // namespace executor_cases
