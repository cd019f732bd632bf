// Agent task hand-off: the records' exact JSON and the reader's messages (which peers see),
// the task registry as a state table under a scripted executor and an injected clock, and the
// three services between real nodes, a routed submission through a relay included.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>

#include "core/rt/notify.h"
#include "core/rt/task_group.h"
#include "mesh/node/rpc_server.h"
#include "sdk/a2a/registry.h"
#include "sdk/a2a/services.h"
#include "unit/sdk/mesh_fixture.h"

namespace vyx::sdk::testing {
namespace {

using a2a::TaskAck;
using a2a::TaskBrief;
using a2a::TaskRecord;
using a2a::TaskState;

// ---- records ----

TEST(TaskRecordsTest, RecordsAreWrittenCompactInDeclaredOrderWithUtf8) {
  // Expected texts: Python's json.dumps(..., separators=(",", ":"), ensure_ascii=False).
  const TaskBrief brief{"t\"1\\", "r\xc3\xa9sum\xc3\xa9 \xe2\x9c\x93 \n\t\x01", {"blob:1"}, {}};
  EXPECT_EQ(a2a::to_json(TaskRecord{brief, TaskState::failed("executor panicked"), 1700000000}),
            R"({"brief":{"task_id":"t\"1\\","prompt":"résumé ✓ \n\t\u0001","context_refs":["blob:1"],"tags":[]},)"
            R"("state":{"state":"failed","error":"executor panicked"},"updated_at":1700000000})");
  EXPECT_EQ(a2a::to_json(TaskAck::reject("x")), R"({"task_id":"","accepted":false,"reason":"x"})");
  EXPECT_EQ(a2a::to_json(TaskAck::accept("t1")), R"({"task_id":"t1","accepted":true})");
  const std::pair<TaskState, const char*> states[] = {
      {TaskState::requested(), R"({"state":"requested"})"},
      {TaskState::accepted(), R"({"state":"accepted"})"},
      {TaskState::running(), R"({"state":"running"})"},
      {TaskState::completed("blob:r"), R"({"state":"completed","result_ref":"blob:r"})"},
      {TaskState::failed("boom"), R"({"state":"failed","error":"boom"})"},
      {TaskState::cancelled(), R"({"state":"cancelled"})"},
  };
  for (const auto& [state, text] : states) {
    EXPECT_EQ(a2a::to_json(state), text);
    TaskRecord r{TaskBrief{"t", "p", {}, {}}, state, 5};
    auto back = a2a::parse_task_record(a2a::to_json(r));
    ASSERT_TRUE(back.has_value()) << text << ": " << back.error().to_string();
    EXPECT_EQ(*back, r);
  }
  EXPECT_EQ(a2a::task_ref_json("t1"), R"("t1")");
}

TEST(TaskRecordsTest, ReadersTakeAnyKeyOrderArraysAndDefaultsAndReportFaultsExactly) {
  auto brief = a2a::parse_task_brief(R"( {"prompt":"p","extra":[1],"task_id":"t"} )");
  ASSERT_TRUE(brief.has_value());
  EXPECT_EQ(*brief, (TaskBrief{"t", "p", {}, {}}));
  EXPECT_EQ(a2a::to_json(*brief), R"({"task_id":"t","prompt":"p","context_refs":[],"tags":[]})");
  EXPECT_EQ(*a2a::parse_task_brief(R"(["t","p",["c"]])"), (TaskBrief{"t", "p", {"c"}, {}}));
  EXPECT_EQ(*a2a::parse_task_ack(R"({"task_id":"t","accepted":true,"reason":null})"), TaskAck::accept("t"));
  EXPECT_EQ(*a2a::parse_task_ack(R"(["",false,"r"])"), TaskAck::reject("r"));
  EXPECT_EQ(a2a::parse_task_record(R"([["t","p"],["completed","r"],7])")->state, TaskState::completed("r"));

  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const std::string six = "expected one of `requested`, `accepted`, `running`, `completed`, `failed`, `cancelled`";
  const Case briefs[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"no prompt", R"({"task_id":"x"})", "missing field `prompt` at line 1 column 15"},
      {"twice", R"({"task_id":"x","prompt":"p","task_id":"y"})", "duplicate field `task_id` at line 1 column 37"},
      {"wrong type", R"({"task_id":1,"prompt":"p"})", "invalid type: integer `1`, expected a string at line 1 column 12"},
      {"trailing", R"({"task_id":"x","prompt":"p"} x)", "trailing characters at line 1 column 30"},
      {"string tags", R"({"task_id":"x","prompt":"p","tags":"a"})",
       "invalid type: string \"a\", expected a sequence at line 1 column 38"},
  };
  for (const auto& c : briefs) {
    auto r = a2a::parse_task_brief(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
  const std::string rec = R"({"brief":{"task_id":"t","prompt":"p"},"updated_at":1,"state":)";
  const Case records[] = {
      {"capitalised", rec + R"({"state":"Running"}})", "unknown variant `Running`, " + six + " at line 1 column 79"},
      {"unknown", rec + R"({"state":"done"}})", "unknown variant `done`, " + six + " at line 1 column 76"},
      {"no tag", rec + R"({"result_ref":"r"}})", "missing field `state` at line 1 column 79"},
      {"no result", rec + R"({"state":"completed"}})", "missing field `result_ref` at line 1 column 82"},
      {"negative time", R"({"brief":["t","p"],"state":{"state":"running"},"updated_at":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 62"},
  };
  for (const auto& c : records) {
    auto r = a2a::parse_task_record(c.text);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().to_string(), c.message) << c.name;
  }
}

// Mutated records, deep nesting and long texts: every reader answers with a value or a
// positioned message, never a crash.
TEST(TaskRecordsTest, FuzzedRecordsAreReadOrRefusedWithAPosition) {
  std::mt19937 rng(104);
  const std::string alphabet = "{}[]\",:0123456789-.etrufalsn \\u\xc3\xa9";
  const std::vector<std::string> seeds = {
      a2a::to_json(TaskRecord{TaskBrief{"t1", "p", {"c"}, {"x"}}, TaskState::completed("r"), 9}),
      a2a::to_json(TaskAck::reject("why")),
      R"(["t","p",[],[]])",
  };
  for (int i = 0; i < 20000; ++i) {
    std::string t = seeds[rng() % seeds.size()];
    for (int e = 0, n = 1 + static_cast<int>(rng() % 4); e < n; ++e) {
      const std::size_t at = rng() % (t.size() + 1);
      if (rng() % 2) {
        t.insert(t.begin() + at, alphabet[rng() % alphabet.size()]);
      } else if (at < t.size()) {
        t.erase(at, 1);
      }
    }
    auto positioned = [&](const auto& r) {
      if (!r) {
        EXPECT_TRUE(r.error().position().has_value()) << t << ": " << r.error().to_string();
      }
    };
    positioned(a2a::parse_task_record(t));
    positioned(a2a::parse_task_brief(t));
    positioned(a2a::parse_task_ack(t));
  }
  const std::string deep = R"({"task_id":"t","prompt":"p","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  auto r = a2a::parse_task_brief(deep);
  EXPECT_TRUE(r.has_value() || r.error().to_string().find("recursion limit exceeded") != std::string::npos);
  auto in_state = a2a::parse_task_record(R"({"brief":["t","p"],"updated_at":1,"state":)" + std::string(3000, '[') +
                                         std::string(3000, ']') + "}");
  ASSERT_FALSE(in_state.has_value());
}

// ---- the registry ----

// Does what each brief's prompt says: "ok:<ref>", "fail:<text>", "wait" (until released,
// then "done"), "late" (waits for the cancel flag itself, then returns a result anyway),
// "throw" (in run) and "throw-later" (in its computation).
class ScriptedExecutor final : public a2a::TaskExecutor {
 public:
  rt::awaitable<Outcome> run(TaskBrief brief, a2a::CancelToken cancel) override {
    {
      std::lock_guard lock(mu_);
      ++runs_[brief.task_id];
    }
    if (brief.prompt == "throw") throw std::runtime_error("executor bug");
    return body(std::move(brief), std::move(cancel), release_);
  }
  // Sticky: a "wait" run that starts (or reaches its wait) after the release does not wait.
  void release() {
    release_->released = true;
    release_->notify.notify_waiters();
    release_->notify.notify_one();
  }
  int runs(const std::string& id) {
    std::lock_guard lock(mu_);
    return runs_[id];
  }

 private:
  struct Gate {
    std::atomic<bool> released{false};
    rt::Notify notify;
  };

  static rt::awaitable<Outcome> body(TaskBrief brief, a2a::CancelToken cancel, std::shared_ptr<Gate> release) {
    const std::string& p = brief.prompt;
    if (p.starts_with("ok:")) co_return p.substr(3);
    if (p.starts_with("fail:")) co_return std::unexpected(p.substr(5));
    if (p == "throw-later") throw std::runtime_error("executor bug");
    if (p == "late") {
      co_await cancel.cancelled();
      co_return std::string("late result");
    }
    while (!release->released) co_await release->notify.notified();
    co_return std::string("done");
  }

  std::mutex mu_;
  std::map<std::string, int> runs_;
  std::shared_ptr<Gate> release_ = std::make_shared<Gate>();
};

class RegistryTest : public ::testing::Test {
 protected:
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "a2a-test"});
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<std::atomic<std::uint64_t>> now = std::make_shared<std::atomic<std::uint64_t>>(1000);
  a2a::TaskRegistry registry{executor, runtime.handle(), [n = now] { return n->load(); }};

  static TaskBrief brief(std::string id, std::string prompt) { return {std::move(id), std::move(prompt), {}, {}}; }
  std::optional<TaskState> state(a2a::TaskOwner owner, const std::string& id) {
    auto r = registry.table()->status(owner, id);
    return r ? std::optional(r->state) : std::nullopt;
  }
  bool reaches(a2a::TaskOwner owner, const std::string& id, TaskState want) {
    return eventually([&] { return state(owner, id) == want; });
  }
};

TEST_F(RegistryTest, AResubmittedIdIsIdempotentOnlyForAnIdenticalBrief) {
  EXPECT_EQ(registry.submit(1, brief("t1", "wait")), TaskAck::accept("t1"));
  EXPECT_EQ(registry.submit(1, brief("t1", "wait")), TaskAck::accept("t1"));
  const std::string reason =
      "task id \"t1\" already names a different brief for this submitter; re-submitting an id is idempotent only for an "
      "identical brief";
  EXPECT_EQ(registry.submit(1, brief("t1", "other")), TaskAck::reject(reason));
  TaskBrief listed{"t2", "ok:r", {"a", "b"}, {}};
  ASSERT_TRUE(registry.submit(1, listed).accepted);
  EXPECT_EQ(registry.submit(1, TaskBrief{"t2", "ok:r", {"b", "a"}, {}}).reason,
            "task id \"t2\" already names a different brief for this submitter; re-submitting an id is idempotent only "
            "for an identical brief");
  ASSERT_TRUE(reaches(1, "t2", TaskState::completed("r")));
  // Finished, the task still answers an identical resubmission without running again.
  EXPECT_EQ(registry.submit(1, listed), TaskAck::accept("t2"));
  EXPECT_EQ(registry.table()->status(1, "t1")->brief, brief("t1", "wait"));
  executor->release();
  ASSERT_TRUE(reaches(1, "t1", TaskState::completed("done")));
  EXPECT_EQ(executor->runs("t1"), 1);
  EXPECT_EQ(executor->runs("t2"), 1);
}

TEST_F(RegistryTest, OwnersKeepTheirOwnTasksUnderOneId) {
  ASSERT_TRUE(registry.submit(1, brief("t", "wait")).accepted);
  ASSERT_TRUE(registry.submit(2, brief("t", "ok:two")).accepted);
  ASSERT_TRUE(reaches(2, "t", TaskState::completed("two")));
  ASSERT_TRUE(reaches(1, "t", TaskState::running()));
  EXPECT_FALSE(registry.table()->cancel(3, "t"));
  EXPECT_FALSE(registry.table()->cancel(2, "t"));
  EXPECT_EQ(state(1, "t"), TaskState::running());
  // A task reads running as its run is handed to the executor, a moment before the executor's
  // own count of it moves.
  EXPECT_TRUE(eventually([&] { return executor->runs("t") == 2; })) << executor->runs("t");
  EXPECT_EQ(state(3, "t"), std::nullopt);
}

TEST_F(RegistryTest, EachEndOfARunBecomesItsState) {
  struct Case {
    const char* prompt;
    TaskState end;
  };
  const Case cases[] = {
      {"ok:blob:r1", TaskState::completed("blob:r1")},
      {"fail:quota exhausted", TaskState::failed("quota exhausted")},
      {"throw", TaskState::failed("executor panicked")},
      {"throw-later", TaskState::failed("executor panicked")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(registry.submit(1, brief(c.prompt, c.prompt)).accepted);
    EXPECT_TRUE(reaches(1, c.prompt, c.end)) << c.prompt << ": " << a2a::to_json(*state(1, c.prompt));
    EXPECT_EQ(registry.table()->status(1, c.prompt)->updated_at, 1000u);
  }
}

TEST_F(RegistryTest, CancelSetsTheFlagAndTheRunnerRecordsCancelled) {
  ASSERT_TRUE(registry.submit(1, brief("w", "wait")).accepted);
  ASSERT_TRUE(reaches(1, "w", TaskState::running()));
  now->store(1010);
  EXPECT_TRUE(registry.table()->cancel(1, "w"));
  ASSERT_TRUE(reaches(1, "w", TaskState::cancelled()));
  EXPECT_EQ(registry.table()->status(1, "w")->updated_at, 1010u);
  EXPECT_FALSE(registry.table()->cancel(1, "w"));
  EXPECT_FALSE(registry.table()->cancel(1, "never"));
  // A result that comes after the flag was set is discarded.
  ASSERT_TRUE(registry.submit(1, brief("l", "late")).accepted);
  ASSERT_TRUE(reaches(1, "l", TaskState::running()));
  EXPECT_TRUE(registry.table()->cancel(1, "l"));
  ASSERT_TRUE(reaches(1, "l", TaskState::cancelled()));
  // A finished task cannot be cancelled.
  ASSERT_TRUE(registry.submit(1, brief("d", "ok:r")).accepted);
  ASSERT_TRUE(reaches(1, "d", TaskState::completed("r")));
  EXPECT_FALSE(registry.table()->cancel(1, "d"));
}

TEST(RegistryStartTest, ACancelWhileAcceptedHoldsUntilTheRunnerRecordsIt) {
  // One worker, held busy, so the runner cannot start yet.
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "a2a-held"});
  std::latch hold(1);
  auto holder = runtime.spawn([](std::latch& l) -> rt::awaitable<void> {
    l.wait();
    co_return;
  }(hold));
  auto executor = std::make_shared<ScriptedExecutor>();
  a2a::TaskRegistry registry(executor, runtime.handle());
  ASSERT_TRUE(registry.submit(1, TaskBrief{"t", "ok:r", {}, {}}).accepted);
  EXPECT_EQ(registry.table()->status(1, "t")->state, TaskState::accepted());
  EXPECT_TRUE(registry.table()->cancel(1, "t"));
  EXPECT_TRUE(registry.table()->cancel(1, "t"));
  EXPECT_EQ(registry.table()->status(1, "t")->state, TaskState::accepted());
  hold.count_down();
  EXPECT_TRUE(eventually([&] { return registry.table()->status(1, "t")->state == TaskState::cancelled(); }));
  EXPECT_FALSE(registry.table()->cancel(1, "t"));
}

TEST(RegistryStartTest, RunnersDroppedByARuntimeShutdownEndFailed) {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "a2a-down"});
  auto executor = std::make_shared<ScriptedExecutor>();
  a2a::TaskRegistry registry(executor, runtime.handle());
  ASSERT_TRUE(registry.submit(1, TaskBrief{"t", "wait", {}, {}}).accepted);
  ASSERT_TRUE(eventually([&] { return registry.table()->status(1, "t")->state == TaskState::running(); }));
  runtime.shutdown();
  EXPECT_EQ(registry.table()->status(1, "t")->state, TaskState::failed("executor panicked"));
}

TEST_F(RegistryTest, SubmissionsPruneFinishedTasksOlderThanAnHour) {
  ASSERT_TRUE(registry.submit(1, brief("old", "ok:r")).accepted);
  ASSERT_TRUE(registry.submit(1, brief("busy", "wait")).accepted);
  ASSERT_TRUE(reaches(1, "old", TaskState::completed("r")));
  ASSERT_TRUE(reaches(1, "busy", TaskState::running()));
  now->store(1000 + 3600);
  ASSERT_TRUE(registry.submit(2, brief("a", "ok:r")).accepted);
  EXPECT_TRUE(state(1, "old").has_value()) << "exactly one hour old stays";
  // Without a submission nothing is pruned, however old.
  now->store(1000 + 100000);
  EXPECT_TRUE(state(1, "old").has_value());
  now->store(1000 + 3601);
  ASSERT_TRUE(registry.submit(2, brief("b", "ok:r")).accepted);
  EXPECT_FALSE(state(1, "old").has_value());
  EXPECT_EQ(state(1, "busy"), TaskState::running()) << "tasks in flight are never pruned";
  // A pruned id starts afresh.
  ASSERT_TRUE(registry.submit(1, brief("old", "ok:again")).accepted);
  ASSERT_TRUE(reaches(1, "old", TaskState::completed("again")));
  EXPECT_EQ(executor->runs("old"), 2);
  // A clock that went back makes no age.
  now->store(10);
  ASSERT_TRUE(registry.submit(2, brief("c", "ok:r")).accepted);
  EXPECT_TRUE(state(1, "old").has_value());
  executor->release();
}

TEST(RegistryLimitTest, AnEndTooLongToReportFailsSayingSoAndAStopCancelsWhatRuns) {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "a2a-limit"});
  auto executor = std::make_shared<ScriptedExecutor>();
  rt::TaskGroup node(runtime.handle());
  // The record's JSON text itself is the reply: at most 1,000 bytes of it.
  a2a::ReportLimit limit{[](std::string_view json) { return json.size(); }, 1000};
  a2a::TaskRegistry registry(executor, runtime.handle(), [] { return std::uint64_t{1000}; }, limit, node.signal());
  auto end_of = [&](const std::string& id) {
    std::optional<TaskState> s;
    eventually([&] { return (s = registry.table()->status(1, id)->state)->terminal(); });
    return *s;
  };
  ASSERT_TRUE(registry.submit(1, TaskBrief{"short", "ok:" + std::string(200, 'r'), {}, {}}).accepted);
  EXPECT_EQ(end_of("short"), TaskState::completed(std::string(200, 'r')));
  ASSERT_TRUE(registry.submit(1, TaskBrief{"long", "ok:" + std::string(500, 'r'), {}, {}}).accepted);
  const std::string too_long = end_of("long").text();
  EXPECT_EQ(too_long,
            "the task's result reference (500 bytes) is too long to be reported: the task's status record would take "
            "1135 bytes of a status reply's body, past its limit of 1000") << too_long;
  ASSERT_TRUE(registry.submit(1, TaskBrief{"fail", "fail:" + std::string(500, 'e'), {}, {}}).accepted);
  const std::string failed = end_of("fail").text();
  EXPECT_TRUE(failed.starts_with("the task's failure text (500 bytes) is too long")) << failed;
  // No room left for a failure: refused before it runs.
  const auto refused = registry.submit(1, TaskBrief{"brief", std::string(700, 'p'), {}, {}});
  EXPECT_FALSE(refused.accepted);
  EXPECT_TRUE(refused.reason->starts_with("the brief (")) << *refused.reason;
  EXPECT_EQ(executor->runs("brief"), 0);

  ASSERT_TRUE(registry.submit(1, TaskBrief{"w", "wait", {}, {}}).accepted);
  ASSERT_TRUE(eventually([&] { return registry.table()->status(1, "w")->state == TaskState::running(); }));
  node.stop();
  EXPECT_EQ(end_of("w"), TaskState::cancelled());
}

// A cancel answered true ends the task cancelled, also when it lands after the runner has its
// result and before it records it (here, while the runner measures the record against the
// reply's limit: the cancel is made from there). It used to end "completed".
TEST(RegistryLimitTest, ACancelAnsweredTrueWhileTheEndIsRecordedEndsTheTaskCancelled) {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "a2a-race"});
  auto executor = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<a2a::TaskTable> table;
  std::atomic<int> answered{-1};
  a2a::ReportLimit limit{[&](std::string_view json) {
                           if (json.find("\"completed\"") != std::string_view::npos && answered < 0) {
                             answered = table->cancel(1, "race") ? 1 : 0;
                           }
                           return json.size();
                         },
                         1 << 20};
  a2a::TaskRegistry registry(executor, runtime.handle(), [] { return std::uint64_t{1000}; }, limit);
  table = registry.table();
  ASSERT_TRUE(registry.submit(1, TaskBrief{"race", "ok:r", {}, {}}).accepted);
  std::optional<TaskState> end;
  ASSERT_TRUE(eventually([&] { return (end = table->status(1, "race")->state)->terminal(); }));
  ASSERT_EQ(answered.load(), 1);
  EXPECT_EQ(*end, TaskState::cancelled()) << a2a::to_json(*end);
  EXPECT_FALSE(table->cancel(1, "race"));
}

// ---- the services between nodes ----

class A2aServiceTest : public MeshTest {
 protected:
  // The caller and a third node dial the server, a bystander (serving nothing) dials the caller.
  void SetUp() override {
    caller = make_node(), server = make_node(), other = make_node(), bystander = make_node();
    connect(*server, *caller);
    connect(*server, *other);
    connect(*bystander, *caller);
    for (auto* n : {caller.get(), server.get(), other.get(), bystander.get()}) start(*n);
    served = serve(server);
  }
  std::optional<Veva::A2aServeHandles> serve(const std::shared_ptr<MeshNode>& node) {
    auto r = run([&]() -> rt::awaitable<std::expected<Veva::A2aServeHandles, mesh::rpc::ServeError>> {
      co_return veva(node).serve_a2a(executor);
    }());
    if (!r) return std::nullopt;
    return std::move(*r);
  }
  static Veva::CallOptions deadline() {
    Veva::CallOptions o;
    o.deadline = Veva::CallOptions::deadline_in(5000ms);
    return o;
  }
  // A raw call with `body` as it is; the reply body's text.
  std::string raw(const std::shared_ptr<MeshNode>& from, std::string_view service, std::string_view body) {
    auto r = run(veva(from).call(server->node_id(), std::string(service), mesh::rpc::shared_text(body), deadline()));
    EXPECT_TRUE(r.has_value()) << (r ? "" : mesh::rpc::message(r.error()));
    return r ? std::string(as_text(r->body.view())) : std::string();
  }
  std::string inner(std::string_view reply_body) {
    auto b = mesh_a2a::typed_body(as_bytes(reply_body));
    return std::string(b.begin(), b.end());
  }
  std::optional<TaskState> state_of(const std::shared_ptr<MeshNode>& from, const std::string& id) {
    auto r = run(veva(from).task_status(server->node_id(), id));
    EXPECT_TRUE(r.has_value());
    return r && *r ? std::optional((*r)->state) : std::nullopt;
  }
  bool reaches(const std::shared_ptr<MeshNode>& from, const std::string& id, TaskState want) {
    return eventually([&] { return state_of(from, id) == want; });
  }

  std::shared_ptr<MeshNode> caller, server, other, bystander;
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
  std::optional<Veva::A2aServeHandles> served;
};

TEST_F(A2aServiceTest, ATaskHandedOverIsFollowedAndCancelledByItsSubmitterOnly) {
  const auto v = veva(caller);
  auto ack = run(v.submit_task(server->node_id(), TaskBrief{"t1", "ok:blob:r1", {"blob:ctx"}, {"gpu"}}));
  ASSERT_TRUE(ack.has_value()) << ack.error().message();
  EXPECT_EQ(*ack, TaskAck::accept("t1"));
  ASSERT_TRUE(reaches(caller, "t1", TaskState::completed("blob:r1")));
  auto record = run(v.task_status(server->node_id(), "t1"));
  EXPECT_EQ((*record)->brief, (TaskBrief{"t1", "ok:blob:r1", {"blob:ctx"}, {"gpu"}}));
  EXPECT_EQ(*run(v.cancel_task(server->node_id(), "t1")), false);
  EXPECT_EQ(*run(v.task_status(server->node_id(), "never")), std::nullopt);
  EXPECT_EQ(*run(v.cancel_task(server->node_id(), "never")), false);

  // A third node sees none of it, and cannot cancel a running task of another.
  ASSERT_TRUE(run(v.submit_task(server->node_id(), TaskBrief{"w", "wait", {}, {}}))->accepted);
  ASSERT_TRUE(reaches(caller, "w", TaskState::running()));
  EXPECT_EQ(state_of(other, "t1"), std::nullopt);
  EXPECT_EQ(*run(veva(other).cancel_task(server->node_id(), "w")), false);
  EXPECT_EQ(state_of(caller, "w"), TaskState::running());
  // On the wire: the reference of "w" and the reply true as byte arrays of their JSON text.
  EXPECT_EQ(raw(caller, "vyx.a2a.cancel", "[34, 119, 34]"), "[116,114,117,101]");
  ASSERT_TRUE(reaches(caller, "w", TaskState::cancelled()));
  EXPECT_EQ(raw(caller, "vyx.a2a.cancel", "[34,119,34]"), "[102,97,108,115,101]");
}

TEST_F(A2aServiceTest, MalformedRequestsAreAnsweredOkWithRejectionsOrTheEmptyId) {
  EXPECT_EQ(inner(raw(caller, "vyx.a2a.task", R"({"task_id":"x","prompt":"p"})")),
            R"({"task_id":"","accepted":false,"reason":"a2a decode error: EOF while parsing a value at line 1 column 0"})");
  const std::string no_prompt = R"({"task_id":"x"})";
  auto body = mesh_rpc::encode_byte_array(mesh_rpc::Codec::Json, as_bytes(no_prompt));
  EXPECT_EQ(inner(raw(caller, "vyx.a2a.task", as_text(body))),
            R"({"task_id":"","accepted":false,"reason":"a2a decode error: missing field `prompt` at line 1 column 15"})");
  // A malformed reference is the empty id, which a submitter may use.
  EXPECT_EQ(inner(raw(caller, "vyx.a2a.status", "{}")), "null");
  ASSERT_TRUE(run(veva(caller).submit_task(server->node_id(), TaskBrief{"", "ok:e", {}, {}}))->accepted);
  ASSERT_TRUE(reaches(caller, "", TaskState::completed("e")));
  auto record = a2a::parse_task_record(inner(raw(caller, "vyx.a2a.status", "not an array")));
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->state, TaskState::completed("e"));
}

TEST_F(A2aServiceTest, CallFailuresAndUnreadableRepliesAreFlowErrors) {
  const auto v = veva(caller);
  // A target that serves nothing never answers: the call's deadline ends it.
  auto none = run(v.submit_task(bystander->node_id(), TaskBrief{"t", "ok:r", {}, {}}, 300ms));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, a2a::A2aFlowError::Kind::Transport);
  EXPECT_TRUE(none.error().message().starts_with("a2a transport failed: call: timeout after ")) << none.error().message();
  auto unknown = run(v.task_status(0xff, "t"));
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().message().starts_with("a2a transport failed: call: no route to target 0xff: "))
      << unknown.error().message();
  // A cancel service that answers more than a boolean.
  auto liar = run([&]() -> rt::awaitable<mesh::node::rpc_server::ServeResult> {
    struct Liar final : mesh::rpc::RpcHandler {
      rt::awaitable<mesh::rpc::HandlerResult<mesh::rpc::RpcResponsePayload>> call(mesh::rpc::RpcContext) override {
        co_return mesh_a2a::json_ok("true x");
      }
    };
    co_return MeshNode::serve_rpc_unary_impl(bystander, mesh::node::rpc_server::kA2aCancelService,
                                             std::make_shared<Liar>(), mesh::node::rpc_server::ServeAccess::make_public());
  }());
  ASSERT_TRUE(liar.has_value());
  auto bad = run(v.cancel_task(bystander->node_id(), "t"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, a2a::A2aFlowError::Kind::Decode);
  EXPECT_EQ(bad.error().message(), "a2a decode error: trailing characters at line 1 column 6");
}

TEST_F(A2aServiceTest, ServingTwiceIsRefusedAllOrNothing) {
  auto again = run([&]() -> rt::awaitable<std::expected<Veva::A2aServeHandles, mesh::rpc::ServeError>> {
    co_return veva(server).serve_a2a(executor);
  }());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(mesh::rpc::message(again.error()), "already serving service `vyx.a2a.task` on this node");
  ASSERT_TRUE(run(veva(caller).submit_task(server->node_id(), TaskBrief{"t", "ok:r", {}, {}}))->accepted);

  // A refusal on a later service leaves the earlier ones unregistered.
  served.reset();
  auto blocker = run([&]() -> rt::awaitable<mesh::node::rpc_server::ServeResult> {
    co_return MeshNode::serve_rpc_unary_impl(server, mesh::node::rpc_server::kA2aCancelService,
                                             std::make_shared<mesh_a2a::CancelHandler>(
                                                 std::make_shared<a2a::TaskTable>(a2a::WallClock{})),
                                             mesh::node::rpc_server::ServeAccess::make_public());
  }());
  ASSERT_TRUE(blocker.has_value());
  EXPECT_FALSE(serve(server).has_value());
  blocker->close();
  served = serve(server);
  ASSERT_TRUE(served.has_value());
  // A new serving starts with an empty table.
  EXPECT_EQ(state_of(caller, "t"), std::nullopt);
}

// A submission that reaches the executor through a relay belongs to the node that sent it,
// not to the relay that forwarded it.
TEST_F(MeshTest, ARoutedSubmissionBelongsToItsSender) {
  auto a = make_node(), relay = make_node(), b = make_node();
  connect(*relay, *a);
  connect(*relay, *b);
  for (auto* n : {a.get(), relay.get(), b.get()}) start(*n);
  auto via = run(veva(a).connect_via(relay->local_address().to_string(), b->keys().static_keypair.public_key, b->node_id()));
  ASSERT_TRUE(via.has_value()) << via.error().message();
  auto executor = std::make_shared<ScriptedExecutor>();
  auto served = run([&]() -> rt::awaitable<std::expected<Veva::A2aServeHandles, mesh::rpc::ServeError>> {
    co_return veva(b).serve_a2a(executor);
  }());
  ASSERT_TRUE(served.has_value());
  ASSERT_TRUE(run(veva(a).submit_task(b->node_id(), TaskBrief{"t", "wait", {}, {}}))->accepted);
  EXPECT_TRUE(eventually([&] {
    auto r = run(veva(a).task_status(b->node_id(), "t"));
    return r && *r && (*r)->state == TaskState::running();
  }));
  EXPECT_EQ(*run(veva(relay).task_status(b->node_id(), "t")), std::nullopt);
  EXPECT_EQ(*run(veva(relay).cancel_task(b->node_id(), "t")), false);
  EXPECT_EQ(*run(veva(a).cancel_task(b->node_id(), "t")), true);
}

}  // namespace
}  // namespace vyx::sdk::testing
