/*
 * Checks how a TaskGroup counts its members and brings them to an end. Members enter through spawn
 * or spawn_blocking and leave once their work is over, which the tests observe through size and
 * the joins. A stop is a request that a member notices through the group's waits or a StopSignal,
 * while cancel also ends coroutines that wait on something else. A child's members count in its
 * parent as well, and stop and cancel reach them from there, but a child's stop leaves the parent
 * running. Short joins show that a member is still present, longer ones that it leaves.
 */
#include <gtest/gtest.h>

#include "core/rt/block_on.h"
#include "core/rt/channel.h"
#include "core/rt/task_group.h"
#include "core/rt/time.h"
#include "rt_test_util.h"

#include <atomic>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vyx::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::make_runtime;
using testing::since;

TEST(TaskGroup, StopWakesEveryKindOfWaitAndJoinSeesTheMembersEnd) {
  auto rt = make_runtime(2);
  TaskGroup group(rt.handle());
  auto [tx, rx] = channel<int>(4);
  std::atomic<int> ended{0};
  std::atomic<int> slept_fully{0};

  // Waiting on the signal itself, on a timer, and on a channel that never gets a value.
  for (int i = 0; i < 8; ++i) {
    // The group is borrowed by reference, which holds because the test joins it before it goes out
    // of scope.
    group.spawn([](TaskGroup& g, std::atomic<int>& ended) -> awaitable<void> {
      co_await g.stopped();
      ++ended;
    }(group, ended));
  }
  // sleep yields true when the full time has passed and false when the stop cut it short, so the
  // loop ends on the stop and full stays 0.
  group.spawn([](TaskGroup& g, std::atomic<int>& ended, std::atomic<int>& full) -> awaitable<void> {
    while (co_await g.sleep(10s)) ++full;
    ++ended;
  }(group, ended, slept_fully));
  // This handle is kept because the task reports through its result, not through ended. It borrows
  // rx so that the test can still use the channel afterwards.
  auto recv = group.spawn([](TaskGroup& g, Receiver<int>& rx) -> awaitable<bool> {
    auto got = co_await g.until_stopped(rx.recv());
    co_return !got.has_value();
  }(group, rx));

  // Eight signal waiters, one sleeper and one receiver.
  EXPECT_EQ(group.size(), 10u);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended.load(), 0);
  // A join on its own does not ask anyone to stop; it just gives up at its deadline.
  EXPECT_FALSE(group.join_blocking(10ms));

  const auto t0 = std::chrono::steady_clock::now();
  group.stop();
  EXPECT_TRUE(group.stop_requested());
  EXPECT_TRUE(block_on(rt, group.join(2s)));
  EXPECT_LT(since(t0), 1s);
  // Eight signal waiters plus the sleeper; the receiver is checked by its own result below.
  EXPECT_EQ(ended.load(), 9);
  EXPECT_EQ(slept_fully.load(), 0);
  EXPECT_TRUE(recv.join());  // the receive ended as Stopped
  EXPECT_EQ(group.size(), 0u);
  EXPECT_TRUE(group.join_blocking(0ms));
  // The channel was left intact: a value sent now is still there to take.
  ASSERT_TRUE(tx.try_send(7).has_value());
  EXPECT_EQ(rx.try_recv().value(), 7);
}

TEST(TaskGroup, AStoppedGroupRefusesNewWorkAndWaitsEndAtOnce) {
  auto rt = make_runtime(1);
  TaskGroup group(rt.handle());
  group.stop();
  group.stop();  // idempotent
  std::atomic<bool> ran{false};
  // A refused spawn still returns a usable handle, which reports Cancelled, and the coroutine body
  // never runs.
  auto h = group.spawn([](std::atomic<bool>& ran) -> awaitable<int> {
    ran = true;
    co_return 1;
  }(ran));
  auto r = h.join_result();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Cancelled);
  EXPECT_FALSE(ran);
  EXPECT_EQ(group.size(), 0u);

  // Signal waits end at once; an operation is not even started.
  block_on(rt, group.stopped());
  // False means that the stop ended the sleep, not that 10 s went by.
  EXPECT_FALSE(block_on(rt, group.sleep(10s)));
  bool started = false;
  auto op = [](bool& started) -> awaitable<int> {
    started = true;
    co_return 5;
  };
  // Calling op only creates the coroutine; its body would run when awaited, so started stays false
  // if until_stopped sees the stop first.
  auto got = block_on(rt, group.until_stopped(op(started)));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "task group stopped");
  EXPECT_FALSE(started);
}

TEST(TaskGroup, UntilStoppedPassesValuesAndExceptionsThrough) {
  auto rt = make_runtime(2);
  TaskGroup group(rt.handle());
  auto value = [](TaskGroup& g) -> awaitable<std::expected<int, Stopped>> {
    co_return co_await g.until_stopped([]() -> awaitable<int> {
      // Forces a real suspension, so the value comes back through a wait and not straight from the
      // first step.
      co_await sleep(1ms);
      co_return 42;
    }());
  };
  EXPECT_EQ(block_on(rt, value(group)).value(), 42);
  auto failing = [](TaskGroup& g) -> awaitable<void> {
    (void)co_await g.until_stopped([]() -> awaitable<int> {
      throw std::runtime_error("broken");
      // Never reached, but co_return makes this lambda a coroutine. Without it the throw would
      // happen in the call itself, before until_stopped had anything to await.
      co_return 0;
    }());
  };
  EXPECT_THROW(block_on(rt, failing(group)), std::runtime_error);
  EXPECT_TRUE(block_on(rt, group.sleep(1ms)));  // a sleep that ran its course

  // Cancelling the caller cancels the operation, which the caller still waits for.
  std::atomic<bool> inner_aborted{false};
  auto h = rt.spawn([](TaskGroup& g, std::atomic<bool>& aborted) -> awaitable<void> {
    (void)co_await g.until_stopped([](std::atomic<bool>& aborted) -> awaitable<void> {
      try {
        co_await sleep(10s);
      } catch (const boost::system::system_error&) {
        aborted = true;
        // Rethrown so that the cancellation goes on to the caller, whose handle then reports
        // Cancelled.
        throw;
      }
    }(aborted));
  }(group, inner_aborted));
  std::this_thread::sleep_for(10ms);
  h.cancel();
  auto r = h.join_result();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Cancelled);
  EXPECT_TRUE(inner_aborted);
  // The cancelled task was spawned on the runtime, not in the group, so the group carries on.
  EXPECT_FALSE(group.stop_requested());
}

TEST(TaskGroup, JoinHasADeadlineAndCancelEndsMembersThatIgnoreTheStop) {
  auto rt = make_runtime(2);
  TaskGroup group(rt.handle());
  // Uses the plain sleep and not the group's, so this member does not notice the stop.
  group.spawn([]() -> awaitable<void> { co_await sleep(1h); }());
  group.stop();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(block_on(rt, group.join(30ms)));
  EXPECT_GE(since(t0), 30ms);
  // A join that timed out changes nothing: the member is still counted and the group can be joined
  // again.
  EXPECT_FALSE(group.join_blocking(20ms));
  EXPECT_EQ(group.size(), 1u);
  group.cancel();
  EXPECT_TRUE(group.join_blocking(2s));
}

TEST(TaskGroup, AStopRacingTheStartOfEveryWaitIsNeverLost) {
  auto rt = make_runtime(4);
  for (int round = 0; round < 200; ++round) {
    // A fresh group per round, with no pause between spawning and stopping, lets the stop land
    // before, during or after the moment a member starts to wait.
    TaskGroup group(rt.handle());
    for (int i = 0; i < 3; ++i) {
      group.spawn([](StopSignal s) -> awaitable<void> { co_await s.stopped(); }(group.signal()));
    }
    group.spawn([](StopSignal s) -> awaitable<void> {
      while (co_await s.sleep(1h)) {
      }
    }(group.signal()));
    std::thread stopper([&] { group.stop(); });
    stopper.join();
    // A member that missed the stop would still be waiting after 2 s, so a lost wake shows up as a
    // failed join.
    ASSERT_TRUE(group.join_blocking(2s)) << "round " << round;
  }
}

TEST(TaskGroup, MembersDroppedByAStoppingRuntimeLeaveTheGroup) {
  auto rt = make_runtime(1);
  TaskGroup group(rt.handle());
  for (int i = 0; i < 4; ++i) group.spawn([]() -> awaitable<void> { co_await sleep(1h); }());
  rt.shutdown();
  // Members whose coroutines the shutdown dropped never reach their own end, yet they must be
  // counted out or this join would time out.
  EXPECT_TRUE(group.join_blocking(2s));
  auto late = group.spawn([]() -> awaitable<void> { co_return; }());
  EXPECT_EQ(late.join_result().error().kind, Error::Cancelled);
  // A 0 ms join succeeds only on an empty group, so the refused member was not left in the count.
  EXPECT_TRUE(group.join_blocking(0ms));
}

TEST(TaskGroup, DestroyingTheGroupStopsItWithoutWaiting) {
  auto rt = make_runtime(1);
  std::atomic<bool> ended{false};
  // Declared outside the block so that the member can be watched after its group is gone.
  JoinHandle<void> h;
  {
    TaskGroup group(rt.handle());
    // Takes a StopSignal by value and not the group by reference, because the member outlives the
    // group.
    h = group.spawn([](StopSignal stop, std::atomic<bool>& ended) -> awaitable<void> {
      co_await stop.sleep(1ms);  // still running when the group goes
      co_await stop.stopped();
      ended = true;
    }(group.signal(), ended));
  }
  // The member kept only the signal: it ends once woken.
  EXPECT_TRUE(eventually([&] { return h.is_finished(); }));
  EXPECT_TRUE(ended);
}

TEST(TaskGroup, BlockingMembersCountUntilTheirWorkAndWhatItHeldAreGone) {
  RuntimeOptions o;
  o.worker_threads = 1;
  // A single blocking thread makes the second job queue behind the first, which spins until
  // release is set.
  o.max_blocking_threads = 1;
  o.thread_name = "vyx-test";
  auto rt = std::move(Runtime::create(std::move(o)).value());
  TaskGroup parent(rt.handle());
  TaskGroup group = parent.child();
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  // The use count tells when the job's captured copy has been destroyed.
  auto held = std::make_shared<int>(0);
  auto running = group.spawn_blocking([&started, &release, held] {
    started = true;
    while (!release.load()) std::this_thread::yield();
    return 7;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  // Queued behind the first on the one blocking thread.
  std::atomic<bool> ran{false};
  auto queued = group.ref().spawn_blocking([&ran] { ran = true; });
  EXPECT_EQ(group.size(), 2u);
  EXPECT_EQ(parent.size(), 2u);
  EXPECT_FALSE(parent.join_blocking(20ms));
  // Cancel drops the queued job, which leaves; the running one cannot be cut short.
  parent.cancel();
  EXPECT_EQ(queued.join_result().error().kind, Error::Cancelled);
  // The cancelled job has left, but the running one counts until its function returns.
  EXPECT_EQ(group.size(), 1u);
  release = true;
  EXPECT_TRUE(group.join_blocking(2s));
  EXPECT_EQ(held.use_count(), 1);  // its captures went before it left the group
  EXPECT_EQ(running.join_result().value(), 7);
  EXPECT_FALSE(ran);

  group.stop();
  auto late = group.spawn_blocking([&ran] { ran = true; });
  EXPECT_EQ(late.join_result().error().kind, Error::Cancelled);
  EXPECT_EQ(group.size(), 0u);
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, AChildsMembersAreTheParentsAndTheParentsStopReachesThem) {
  auto rt = make_runtime(2);
  TaskGroup parent(rt.handle());
  TaskGroup child = parent.child();
  TaskGroup other = parent.child();
  std::atomic<int> ended{0};
  auto wait_stop = [](StopSignal s, std::atomic<int>& ended) -> awaitable<void> {
    co_await s.stopped();
    ++ended;
  };
  for (int i = 0; i < 3; ++i) child.spawn(wait_stop(child.signal(), ended));
  other.spawn(wait_stop(other.signal(), ended));
  parent.spawn(wait_stop(parent.signal(), ended));
  EXPECT_EQ(child.size(), 3u);
  EXPECT_EQ(other.size(), 1u);
  EXPECT_EQ(parent.size(), 5u);

  // A child stops, joins and cancels alone.
  other.stop();
  EXPECT_TRUE(other.join_blocking(2s));
  // Five members less the one in other, so a child's departures lower the parent's count too.
  EXPECT_EQ(parent.size(), 4u);
  EXPECT_FALSE(child.stop_requested());
  EXPECT_FALSE(parent.stop_requested());
  auto refused = other.ref().spawn([]() -> awaitable<int> { co_return 1; }());
  EXPECT_EQ(refused.join_result().error().kind, Error::Cancelled);

  // The parent's stop is the children's; its join waits for their members too.
  parent.stop();
  EXPECT_TRUE(child.stop_requested());
  EXPECT_TRUE(parent.join_blocking(2s));
  // One from the earlier stop of other, three from child and one from the parent itself.
  EXPECT_EQ(ended.load(), 5);
  EXPECT_EQ(child.size(), 0u);
  // A child made after the stop is stopped from the start.
  TaskGroup late = parent.child();
  EXPECT_TRUE(late.stop_requested());
  EXPECT_EQ(late.spawn([]() -> awaitable<int> { co_return 1; }()).join_result().error().kind, Error::Cancelled);
}

TEST(TaskGroup, ParentCancelReachesAChildsMembersAndFinishedMembersLeave) {
  auto rt = make_runtime(2);
  TaskGroup parent(rt.handle());
  TaskGroup child = parent.child();
  // Many short members through a kept reference: each leaves both groups once it ends.
  const TaskGroupRef ref = child.ref();
  std::vector<JoinHandle<int>> done;
  for (int i = 0; i < 500; ++i) done.push_back(ref.spawn([](int i) -> awaitable<int> { co_return i; }(i)));
  for (auto& h : done) EXPECT_TRUE(h.join_result().has_value());
  // Polled, so the check does not depend on a member having left the counts by the time its handle
  // gives the result.
  EXPECT_TRUE(eventually([&] { return parent.size() == 0 && child.size() == 0; }));

  child.spawn([]() -> awaitable<void> { co_await sleep(1h); }());
  EXPECT_FALSE(parent.join_blocking(20ms));
  parent.cancel();
  EXPECT_TRUE(parent.join_blocking(2s));
  EXPECT_EQ(child.size(), 0u);
}

TEST(TaskGroup, AReferenceOutlivingItsGroupSpawnsNothing) {
  auto rt = make_runtime(1);
  // Optional because it is filled inside the block, from a group that is destroyed before the
  // reference is used again.
  std::optional<TaskGroupRef> ref;
  {
    TaskGroup group(rt.handle());
    ref = group.ref();
    EXPECT_EQ(ref->spawn([]() -> awaitable<int> { co_return 3; }()).join_result().value(), 3);
  }
  // Destroying the group counts as a stop for a reference that is still held, which is why the
  // spawn below is refused.
  EXPECT_TRUE(ref->stop_requested());
  std::atomic<bool> ran{false};
  auto h = ref->spawn([](std::atomic<bool>& ran) -> awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  EXPECT_EQ(h.join_result().error().kind, Error::Cancelled);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace vyx::rt
