/*
 * Exercises the workflow model from its log events up to the trigger engine and the shard fan-out
 * and join built on it. Each write appends an event and returns its seq, and a fold turns the
 * events into tasks, links and cancel flags that the getters read. A write is therefore visible
 * only once its seq has been folded, which is why the tests go through apply or wait_seq before
 * they look. Some tests plant raw events in the same log or start from a hand-made snapshot to
 * reach states that plain writes would not give.
 */
#include <gtest/gtest.h>

#include "storage/zuzove/workflow/shard_group.h"
#include "storage/zuzove/workflow/trigger.h"
#include "unit/zuzove/zuzove_support.h"

namespace vyx::zuzove::workflow {
namespace {

using namespace vyx::zuzove::test;
using S = WorkflowStatus;
using Ids = std::vector<std::uint64_t>;

constexpr std::uint64_t kOrigin = 0x3;

struct Workflow : ModelFixture {
  // Initialised by calling open(), which uses runtime and rz. That works because the base fixture
  // is fully constructed before this member.
  WorkflowAdapter wf = open();
  WorkflowAdapter open() {
    auto a = run([&] { return WorkflowAdapter::open_with_config(*rz, {}, kOrigin); });
    EXPECT_TRUE(a);
    return std::move(*a);
  }
  // Runs the writes and waits until they are folded.
  void apply(std::initializer_list<ZuzoveResult<std::uint64_t>> writes) {
    // A braced list is evaluated left to right, so the events land in the log in the order
    // written, and waiting for the last seq covers the earlier ones. A failed ASSERT leaves only
    // apply, not the calling test.
    std::uint64_t last = 0;
    for (const auto& w : writes) {
      ASSERT_TRUE(w) << w.error().message();
      last = *w;
    }
    wait_seq(wf, last);
  }
};

TEST_F(Workflow, LifecycleRules) {
  // TaskState reads as step, status, retries. In "advance of done" the retry raises retries to 1,
  // then advance moves the step to 1 and sets retries back to 0 while the status stays Done. An
  // empty want means that no task may exist for the id.
  struct Case {
    const char* name;
    std::function<void(Workflow&, std::uint64_t)> writes;
    std::optional<TaskState> want;
  } cases[] = {
      {"complete then start stays done", [](Workflow& t, std::uint64_t id) { t.apply({t.wf.submit(id), t.wf.complete(id), t.wf.start(id)}); },
       TaskState{0, S::Done, 0}},
      {"fail then retry revives", [](Workflow& t, std::uint64_t id) { t.apply({t.wf.submit(id), t.wf.fail(id), t.wf.retry(id)}); },
       TaskState{0, S::Running, 1}},
      {"retry of done changes nothing", [](Workflow& t, std::uint64_t id) { t.apply({t.wf.submit(id), t.wf.complete(id), t.wf.retry(id)}); },
       TaskState{0, S::Done, 0}},
      {"advance of done", [](Workflow& t, std::uint64_t id) { t.apply({t.wf.submit(id), t.wf.retry(id), t.wf.complete(id), t.wf.advance(id)}); },
       TaskState{1, S::Done, 0}},
      {"transition to the same status", [](Workflow& t, std::uint64_t id) { t.apply({t.wf.submit(id), t.wf.wait(id), t.wf.wait(id), t.wf.block(id)}); },
       TaskState{0, S::Blocked, 0}},
      {"unknown id", [](Workflow& t, std::uint64_t id) { t.apply({t.wf.start(id), t.wf.advance(id), t.wf.retry(id)}); }, std::nullopt},
      {"resubmit resets", [](Workflow& t, std::uint64_t id) { t.apply({t.wf.submit(id), t.wf.advance(id), t.wf.fail(id), t.wf.submit(id)}); },
       TaskState{0, S::Submitted, 0}},
  };
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    // All cases share one adapter, so each takes a fresh id, from 101 up, to keep clear of the
    // state left by the others.
    c.writes(*this, ++id);
    EXPECT_EQ(wf.get(id), c.want) << c.name;
  }
  EXPECT_EQ(status_from_text("blocked"), std::optional<S>(S::Blocked));
  EXPECT_EQ(to_string(S::Failed), "failed");
}

TEST_F(Workflow, CancellationAndCounts) {
  EXPECT_EQ(wf.status_counts(), WorkflowStatusCounts{});
  apply({wf.request_cancel(9), wf.submit(1), wf.fail(1), wf.request_cancel(1), wf.submit(2), wf.start(2)});
  // A cancel request is kept even for an id that was not submitted, but it creates no task and so
  // adds nothing to the counts.
  EXPECT_TRUE(wf.is_cancel_requested(9));
  EXPECT_FALSE(wf.get(9));
  EXPECT_TRUE(wf.is_cancel_requested(1));
  EXPECT_EQ(wf.status_counts(), (WorkflowStatusCounts{.running = 1, .failed = 1}));
  // Submitting again starts the task over, which also clears its cancel flag.
  apply({wf.submit(1)});
  EXPECT_FALSE(wf.is_cancel_requested(1));
  EXPECT_EQ(wf.get(1), (TaskState{0, S::Submitted, 0}));
}

TEST_F(Workflow, LinksSubtreesAndDeletes) {
  apply({wf.link(1, 2), wf.link(2, 3), wf.link(1, 4), wf.link(1, 2)});
  // Breadth first: the children 2 and 4 come before the grandchild 3, and the repeated link to 2
  // adds no second entry.
  EXPECT_EQ(wf.subtree(1), (Ids{1, 2, 4, 3}));
  EXPECT_EQ(wf.subtree(8), (Ids{8}));
  // A self-link and a two-node cycle must not make the walk loop or list an id twice.
  apply({wf.link(5, 5), wf.link(6, 7), wf.link(7, 6)});
  EXPECT_EQ(wf.subtree(5), (Ids{5}));
  EXPECT_EQ(wf.subtree(6), (Ids{6, 7}));
  // 3 re-parented under 10: both lists keep it; deleting it detaches it from 10 only.
  apply({wf.link(10, 3), wf.submit(3), wf.request_cancel(3), wf.remove(3)});
  // 3 is still reached through 2, whose child list was left alone because the current parent of 3
  // was 10.
  EXPECT_EQ(wf.subtree(1), (Ids{1, 2, 4, 3}));
  EXPECT_EQ(wf.subtree(10), (Ids{10}));
  EXPECT_FALSE(wf.is_cancel_requested(3));
  // Deleting 1 removes its descendants with their flags and links.
  apply({wf.submit(1), wf.submit(2), wf.submit(4), wf.request_cancel(4), wf.remove(2)});
  EXPECT_EQ(wf.subtree(1), (Ids{1, 4}));
  EXPECT_FALSE(wf.get(2));
  apply({wf.remove(1)});
  EXPECT_FALSE(wf.get(4));
  EXPECT_FALSE(wf.is_cancel_requested(4));
  EXPECT_EQ(wf.subtree(1), (Ids{1}));
}

TEST_F(Workflow, BadStatusCodeIsSkipped) {
  apply({wf.submit(1)});
  Bytes ev;
  begin_event(ev, DISPATCH_WF_TRANSITION, kOrigin, 500);
  // The event body is task id 1 followed by status code 6, which the fold cannot decode.
  ev.push_back(1);
  ev.push_back(6);
  seal_event(ev);
  const auto seq = *raw_file(kWorkflowChannel).append(ev);
  apply({wf.start(1)});
  EXPECT_EQ(wf.get(1)->status, S::Running);
  // The start after the bad event was applied, yet applied_through stays just before the skipped
  // one: submit is seq 0, the bad event 1 and start 2, so it reports 0.
  EXPECT_EQ(wf.core().applied_through(), std::optional<std::uint64_t>(seq - 1));
  WorkflowState s;
  EXPECT_EQ(WorkflowFold::apply(rezaz::RezazEvent({.seq = seq}, rezaz::Payload(ev)), s).error().kind,
            rezaz::RezazErrorKind::Decode);
}

TEST_F(Workflow, RestoringASnapshotTakenPastASkippedEventNeverReappliesEvents) {
  apply({wf.submit(1), wf.retry(1)});
  ASSERT_TRUE(raw_file(kWorkflowChannel).append(Bytes(30, 0xEE)));  // skipped by every fold
  apply({wf.retry(1), wf.advance(1), wf.retry(1)});
  EXPECT_EQ(wf.get(1), (TaskState{1, S::Running, 1}));
  const auto snap = wf.snapshot();
  // The snapshot reports 5, the last event folded, and not 1, the one before the gap. Resuming at
  // 2 would run the advance a second time and leave the task at step 2.
  EXPECT_EQ(snap.last_seq, std::optional<std::uint64_t>(5));
  auto restored = run([&] { return WorkflowAdapter::open_from_snapshot_with_config(*rz, {}, kOrigin, snap.bytes, snap.last_seq); });
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->get(1), (TaskState{1, S::Running, 1}));
  EXPECT_EQ(restored->core().read([](const WorkflowState& s) { return s; }), wf.core().read([](const WorkflowState& s) { return s; }));
}

TEST_F(Workflow, StepsSaturate) {
  WorkflowState s;
  s.tasks[1] = TaskState{UINT32_MAX, S::Running, UINT32_MAX};
  s.cancel_requested = {4};
  s.children[1] = {2, 3};
  s.parents[2] = 1;
  Bytes state_bytes;
  core::Writer w(state_bytes);
  encode_workflow_state(s, w);
  EXPECT_EQ(*decode_workflow_state(state_bytes), s);
  Bytes snap;
  core::Writer sw(snap);
  sw.write_u64(0);
  sw.write_bytes(state_bytes);
  // The log is still empty here, so the task at the limits comes from the snapshot alone.
  auto a = run([&] { return WorkflowAdapter::open_from_snapshot_with_config(*rz, {}, 0x77, snap, std::nullopt); });
  ASSERT_TRUE(a);
  wait_seq(*a, *a->retry(1));
  // Retry leaves the full counter at its maximum instead of wrapping to 0.
  EXPECT_EQ(a->get(1), (TaskState{UINT32_MAX, S::Running, UINT32_MAX}));
  wait_seq(*a, *a->advance(1));
  // The step stays at its maximum too, but advance still resets the retries.
  EXPECT_EQ(a->get(1), (TaskState{UINT32_MAX, S::Running, 0}));
}

using trigger::Action;
using trigger::TriggerEngine;
using trigger::TriggerEngineHolder;

Action submit(std::uint64_t id) { return {Action::Kind::Submit, id}; }
Action start(std::uint64_t id) { return {Action::Kind::Start, id}; }

TEST_F(Workflow, TriggersFireOnceAndDropWhatCanNoLongerFire) {
  // The holder judges triggers by the folded state of wf, so each apply has to finish before
  // on_task_change is called.
  TriggerEngineHolder h(wf);
  apply({wf.submit(1), wf.complete(1)});
  h.arm_after_task(1, submit(10));
  EXPECT_EQ(h.armed_count(), 1u);
  // Arming after the task is done still works: the trigger waits for the next on_task_change,
  // fires there and is removed.
  EXPECT_EQ(h.on_task_change(1), (std::vector<Action>{submit(10)}));
  EXPECT_EQ(h.on_task_change(1), (std::vector<Action>{}));

  // A task that failed drops AfterTask and IfResult, fires AfterTerminal.
  apply({wf.submit(2), wf.fail(2)});
  h.arm_after_task(2, submit(20));
  h.arm_after_terminal(2, start(21));
  EXPECT_EQ(h.on_task_change(2), (std::vector<Action>{start(21)}));
  EXPECT_EQ(h.armed_count(), 0u);
  apply({wf.retry(2), wf.complete(2)});
  // The AfterTask trigger was dropped at the failure, so a later success does not bring it back.
  EXPECT_TRUE(h.on_task_change(2).empty());

  // IfResult: dropped while its result is missing; fires once the result is recorded first.
  apply({wf.submit(3), wf.complete(3)});
  h.arm_if_result(3, "k", "v", submit(30));
  EXPECT_TRUE(h.on_task_change(3).empty());
  EXPECT_EQ(h.armed_count(), 0u);
  h.arm_if_result(3, "k", "v", submit(31));
  h.record_result(3, "k", "V");
  EXPECT_TRUE(h.on_task_change(3).empty());  // letter case differs: dropped
  h.arm_if_result(3, "k", "v", submit(32));
  // Recording under the same key replaces the earlier "V", so the comparison now matches.
  h.record_result(3, "k", "v");
  EXPECT_EQ(h.on_task_change(3), (std::vector<Action>{submit(32)}));

  // Unknown ids and running tasks keep their triggers armed, in order.
  h.arm_after_task(99, submit(1));
  EXPECT_TRUE(h.on_task_change(99).empty());
  apply({wf.submit(4), wf.start(4)});
  h.arm_after_task(4, submit(40));
  h.arm_if_result(4, "x", "y", submit(41));
  h.arm_after_terminal(4, submit(42));
  EXPECT_TRUE(h.on_task_change(4).empty());
  // Three triggers on task 4 plus the one still waiting on the unknown id 99.
  EXPECT_EQ(h.armed_count(), 4u);
  apply({wf.complete(4)});
  // No result "x" was recorded, so the IfResult trigger is dropped between the two that fire,
  // leaving only the one for 99.
  EXPECT_EQ(h.on_task_change(4), (std::vector<Action>{submit(40), submit(42)}));
  EXPECT_EQ(h.armed_count(), 1u);
  EXPECT_TRUE(h.on_task_change(7).empty());
}

TEST(Triggers, TicksFireInTickOrderAndTheLastTickNever) {
  TriggerEngine e;
  e.arm(trigger::AtTick{5}, submit(5));
  e.arm(trigger::AtTick{3}, submit(3));
  e.arm(trigger::AtTick{6}, submit(6));
  e.arm(trigger::AtTick{5}, start(55));
  // A tick fires what is due at or before it, sorted by tick. The two triggers at 5 keep the order
  // in which they were armed.
  EXPECT_EQ(e.on_tick(5), (std::vector<Action>{submit(3), submit(5), start(55)}));
  EXPECT_TRUE(e.on_tick(5).empty());
  EXPECT_EQ(e.armed_count(), 1u);
  e.arm(trigger::AtTick{UINT64_MAX}, submit(9));
  // The trigger at 6 is overdue and fires, while the one armed for UINT64_MAX stays armed even on
  // that tick.
  EXPECT_EQ(e.on_tick(UINT64_MAX), (std::vector<Action>{submit(6)}));
  EXPECT_EQ(e.armed_count(), 1u);
  EXPECT_EQ(trigger::to_string(Action::Kind::Start), "start");
}

TEST_F(Workflow, ShardGroupsFanOutAndJoin) {
  using K = JoinResult::Kind;
  const ShardGroup empty{.shards = {}, .reduce = 50};
  // With no shards nothing is written, so this 0 is not the seq of an event, as the untouched log
  // shows.
  EXPECT_EQ(*fan_out(wf, empty), 0u);
  EXPECT_EQ(raw_file(kWorkflowChannel).next_seq(), 0u);
  auto j = try_join_with(wf, empty);
  ASSERT_TRUE(j);
  // No shard is left to wait for, so the reduce task is submitted at once. There is no parent to
  // link it to, which makes the submit at seq 0 the only event.
  EXPECT_EQ(j->kind, K::Submitted);
  EXPECT_EQ(j->seq, 0u);
  wait_seq(wf, j->seq);
  EXPECT_EQ(try_join_with(wf, empty)->kind, K::AlreadySubmitted);

  const ShardGroup g{.parent = 7, .shards = {1, 2, 2}, .reduce = 9};
  const auto fanned = *fan_out(wf, g);
  // The log already holds seq 0, so three shards with two writes each take seqs 1 to 6. The
  // repeated shard 2 is written twice as well.
  EXPECT_EQ(fanned, 6u);  // submit, link per shard
  const auto evs = raw_file(kWorkflowChannel).read_range(1, 7);
  EXPECT_EQ(evs[0].bytes()[0], DISPATCH_WF_SUBMITTED);
  EXPECT_EQ(evs[1].bytes()[0], DISPATCH_WF_LINKED);
  wait_seq(wf, fanned);
  // A shard that was not submitted counts as pending, not as an error.
  EXPECT_EQ(try_join_with(wf, ShardGroup{.shards = {1, 77}, .reduce = 9})->kind, K::Pending);
  apply({wf.complete(1), wf.fail(2)});
  auto failed = try_join_with(wf, g);
  EXPECT_EQ(failed->kind, K::Failed);
  // Failed shards are listed per entry in the group, so the duplicate shows up twice.
  EXPECT_EQ(failed->failed, (Ids{2, 2}));
  apply({wf.retry(2), wf.complete(2)});
  auto done = try_join_with(wf, g);
  EXPECT_EQ(done->kind, K::Submitted);
  // The join submits the reduce task and then links it, and returns the seq of the link. Waiting
  // for that seq therefore covers both events.
  const auto link = raw_file(kWorkflowChannel).read_range(done->seq, done->seq + 1);
  EXPECT_EQ(link[0].bytes()[0], DISPATCH_WF_LINKED);
  wait_seq(wf, done->seq);
  EXPECT_EQ(wf.subtree(7), (Ids{7, 1, 2, 9}));
  apply({wf.fail(9), wf.fail(1)});
  // An existing reduce task settles the answer before the shards are looked at, even though it and
  // shard 1 have failed.
  EXPECT_EQ(try_join_with(wf, g)->kind, K::AlreadySubmitted);
  EXPECT_EQ(to_string(K::AlreadySubmitted), "already_submitted");
  wf.close();
  // Starts with values that differ from the expected ones, to show that fan_out sets both fields
  // when its first submit fails.
  FanOutStop stop{5, true};
  EXPECT_EQ(fan_out(wf, g, &stop).error().message(), "adapter closed");
  EXPECT_EQ(stop.index, 0u);
  EXPECT_FALSE(stop.linking);
  // The index counts from 0 into g.shards, so 1 names the shard with id 2.
  EXPECT_EQ(describe({1, true}, g), "at the link of shard 2 under parent 7, index 1 of 3: it and the shards before it were submitted");
}

}  // namespace
}  // namespace vyx::zuzove::workflow
