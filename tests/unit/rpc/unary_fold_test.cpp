#include <gtest/gtest.h>

#include "core/clock.h"
#include "mesh/rpc/unary_fold.h"
#include "rpc_test_util.h"

#include <memory>
#include <mutex>
#include <thread>
#include <stdexcept>

namespace vyx::mesh::rpc {
namespace {

using namespace testing;

struct UnaryFixture {
  rt::Runtime runtime = make_runtime();
  Collector replies;
  Gate gate;
  std::shared_ptr<ServiceMetricsAtomic> metrics = std::make_shared<ServiceMetricsAtomic>();
  std::vector<RpcContext> seen;
  std::mutex seen_mu;
  RpcServerFold fold;

  explicit UnaryFixture(std::function<rt::awaitable<HandlerResult<RpcResponsePayload>>(RpcContext, UnaryFixture&)> fn,
                        FoldOptions options = {})
      : fold(runtime.handle(),
             std::make_shared<FnHandler>([this, fn](RpcContext ctx) { return fn(std::move(ctx), *this); }),
             [this](std::uint64_t n, std::uint64_t o, std::uint64_t c, RpcResponsePayload r) {
               replies.add(n, o, c, std::move(r));
             },
             options) {
    fold.set_metrics(metrics);
  }
  // Handlers still running answer into `replies` and record into `seen`: stop them first.
  ~UnaryFixture() { runtime.shutdown(); }
  void apply(std::uint64_t node, const SharedBytes& frame, std::optional<OrgAdmissionRecord> adm = std::nullopt) {
    // The fold runs inside its runtime, as the owning server's request loop does.
    auto entered = runtime.enter();
    fold.apply_frame(node, frame, adm);
  }
  void record(const RpcContext& ctx) {
    std::lock_guard lock(seen_mu);
    seen.push_back(ctx);
  }
};

rt::awaitable<HandlerResult<RpcResponsePayload>> echo(RpcContext ctx, UnaryFixture& f) {
  f.record(ctx);
  co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, ctx.request.body};
}

rt::awaitable<HandlerResult<RpcResponsePayload>> gated_echo(RpcContext ctx, UnaryFixture& f) {
  co_await f.gate.wait();
  co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, ctx.request.body};
}

TEST(UnaryFold, AnswersARequestWithTheHandlersPayloadAndCountsTheRun) {
  UnaryFixture f(echo);
  f.apply(7, request_frame(0x11, 42, request("hi")));
  auto r = f.replies.wait_for(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].node, 7u);
  EXPECT_EQ(r[0].origin, 0x11u);
  EXPECT_EQ(r[0].call_id, 42u);
  EXPECT_EQ(r[0].body(), "hi");
  EXPECT_TRUE(eventually([&] { return f.fold.in_flight() == 0; }));
  EXPECT_EQ(f.metrics->handler_invocations_total.load(), 1u);
  EXPECT_EQ(f.metrics->handler_duration_count.load(), 1u);
  EXPECT_EQ(f.metrics->handler_in_flight.load(), 0);
}

TEST(UnaryFold, RefusalsOnTheSpot) {
  const std::uint64_t now = core::unix_ns();
  struct Case {
    const char* name;
    std::uint64_t deadline_ns;
    bool truncate;
    std::optional<std::uint16_t> status;  // nullopt: handled
    std::string body;
  };
  const std::vector<Case> cases = {
      {"deadline 9 s ago is accepted", now - 9'000'000'000ull, false, std::nullopt, "ping"},
      {"deadline 11 s ago", now - 11'000'000'000ull, false, 3, "deadline already passed when request landed"},
      {"no deadline", 0, false, std::nullopt, "ping"},
      {"truncated payload", 0, true, 7, "malformed request: truncated payload at body bytes"},
  };
  for (const Case& c : cases) {
    UnaryFixture f(echo);
    RpcRequestPayload req = request();
    req.deadline_ns = c.deadline_ns;
    Bytes frame = build_request_frame(1, 5, 0xAB, req);
    if (c.truncate) frame.pop_back();
    f.apply(3, shared_copy(frame));
    auto r = f.replies.wait_for(1);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].response.status.code(), c.status.value_or(0)) << c.name;
    EXPECT_EQ(r[0].body(), c.body) << c.name;
    EXPECT_EQ(f.metrics->handler_invocations_total.load(), c.status ? 0u : 1u) << c.name;
  }
}

TEST(UnaryFold, ShortFramesAndOtherCodesAreIgnored) {
  UnaryFixture f(echo);
  Bytes short_frame = build_request_frame(1, 5, 0xAB, request());
  short_frame.resize(23);
  f.apply(3, shared_copy(short_frame));
  Bytes mid = build_request_frame(1, 5, 0xAB, request());
  mid.resize(28);
  f.apply(3, shared_copy(mid));
  f.apply(3, shared_copy(build_stream_grant_frame(1, 5, 0xAB, 4)));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(f.replies.size(), 0u);
}

TEST(UnaryFold, DuplicateKeyWhileInFlightIsRefusedAndTheFirstStillAnswers) {
  UnaryFixture f(gated_echo);
  f.apply(3, request_frame(1, 5, request("first")));
  f.apply(3, request_frame(1, 5, request("second")));
  f.apply(4, request_frame(1, 5, request("other node")));  // a different caller node: its own call
  auto r = f.replies.wait_for(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].response.status.code(), 6);
  EXPECT_EQ(r[0].body(), "duplicate REQUEST for already-in-flight call_id");
  f.gate.open();
  r = f.replies.wait_for(3);
  ASSERT_EQ(r.size(), 3u);
  std::set<std::string> bodies{r[1].body(), r[2].body()};
  EXPECT_EQ(bodies, (std::set<std::string>{"first", "other node"}));
  // Once answered, the key is free again.
  f.apply(3, request_frame(1, 5, request("again")));
  EXPECT_EQ(f.replies.wait_for(4).back().body(), "again");
}

TEST(UnaryFold, CancelWhileRunningAnswersCancelledAndLaterCancelsDoNothing) {
  UnaryFixture f(gated_echo);
  f.apply(3, cancel_frame(1, 5));  // before any request: nothing
  f.apply(3, request_frame(1, 5, request()));
  f.apply(3, cancel_frame(1, 5));
  f.apply(3, cancel_frame(1, 5));
  EXPECT_EQ(f.fold.in_flight(), 0u);
  f.gate.open();
  auto r = f.replies.wait_for(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].response.status.code(), 5);
  EXPECT_EQ(r[0].body(), "server observed CANCEL during handler execution");
  f.apply(3, cancel_frame(1, 5));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.replies.size(), 1u);
}

TEST(UnaryFold, AReusedKeysOldTaskDoesNotRemoveTheNewCall) {
  // First call cancelled while running; a second call reuses its key; the first one's clean-up
  // must leave the second in flight so that a duplicate of it is still refused.
  auto gate1 = std::make_shared<Gate>();
  auto gate2 = std::make_shared<Gate>();
  UnaryFixture f([gate1, gate2](RpcContext ctx, UnaryFixture&) -> rt::awaitable<HandlerResult<RpcResponsePayload>> {
    if (text_of(ctx.request.body) == "one") co_await gate1->wait();
    else co_await gate2->wait();
    co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, ctx.request.body};
  });
  f.apply(3, request_frame(1, 5, request("one")));
  f.apply(3, cancel_frame(1, 5));
  f.apply(3, request_frame(1, 5, request("two")));
  gate1->open();
  auto r = f.replies.wait_for(1);
  ASSERT_EQ(r[0].response.status.code(), 5);
  EXPECT_EQ(f.fold.in_flight(), 1u);
  f.apply(3, request_frame(1, 5, request("dup")));
  r = f.replies.wait_for(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].body(), "duplicate REQUEST for already-in-flight call_id");
  gate2->open();
  EXPECT_EQ(f.replies.wait_for(3).back().body(), "two");
}

TEST(UnaryFold, HandlerOutcomesBecomeStatuses) {
  struct Case {
    const char* name;
    std::function<HandlerResult<RpcResponsePayload>()> outcome;
    std::uint16_t status;
    std::string body;
    std::size_t headers = 0;
  };
  const std::vector<Case> cases = {
      {"internal", [] { return std::unexpected(RpcHandlerError::internal("boom")); }, 6, "boom"},
      {"application", [] { return std::unexpected(RpcHandlerError::application(0x8000, "bad")); }, 0x8000, "bad"},
      // A code below 10 would read as a fixed status (0 as success): answered as Internal.
      {"application code 0", [] { return std::unexpected(RpcHandlerError::application(0, "zero")); }, 6, "zero"},
      {"application code 7", [] { return std::unexpected(RpcHandlerError::application(7, "seven")); }, 6, "seven"},
      {"panic with text", []() -> HandlerResult<RpcResponsePayload> { throw std::runtime_error("kaput"); }, 6,
       "handler panicked: kaput"},
      {"panic without text", []() -> HandlerResult<RpcResponsePayload> { throw 42; }, 6,
       "handler panicked: <non-string panic>"},
      {"payload with status 7 and headers",
       [] {
         return RpcResponsePayload{RpcStatus::Fixed::MalformedRequest,
                                   {{"a", bytes_of("1")}, {"b", bytes_of("2")}},
                                   shared_text("mine")};
       },
       7, "mine", 2},
  };
  for (const Case& c : cases) {
    auto fn = c.outcome;
    UnaryFixture f([fn](RpcContext, UnaryFixture&) -> rt::awaitable<HandlerResult<RpcResponsePayload>> { co_return fn(); });
    f.apply(3, request_frame(1, 5, request()));
    auto r = f.replies.wait_for(1);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].response.status.code(), c.status) << c.name;
    EXPECT_EQ(r[0].body(), c.body) << c.name;
    EXPECT_EQ(r[0].response.headers.size(), c.headers) << c.name;
    EXPECT_TRUE(eventually([&] { return f.metrics->handler_duration_count.load() == 1; })) << c.name;
    EXPECT_EQ(f.metrics->handler_panics_total.load(), std::string(c.name).starts_with("panic") ? 1u : 0u) << c.name;
  }
}

TEST(UnaryFold, AdmissionHeadersAreStrippedOnlyForAdmittedCallsAndTraceNeedsItsFlag) {
  UnaryFixture f(echo);
  Headers h = {{"vyx-org-admission", bytes_of("p1")}, {"keep", bytes_of("k")}, {"vyx-org-admission", bytes_of("p2")},
               {"Vyx-Org-Admission", bytes_of("case")}, {"traceparent", bytes_of("00-t-01")}};
  f.apply(3, request_frame(1, 1, request("a", kFlagTraceContext, h)), OrgAdmissionRecord{});
  f.apply(3, request_frame(1, 2, request("b", 0, h)));
  f.replies.wait_for(2);
  ASSERT_EQ(f.seen.size(), 2u);
  for (const RpcContext& ctx : f.seen) {
    if (ctx.call_id == 1) {
      EXPECT_EQ(ctx.request.headers.size(), 3u);
      EXPECT_TRUE(ctx.admission);
      ASSERT_TRUE(ctx.trace);
      EXPECT_EQ(ctx.trace->traceparent, "00-t-01");
    } else {
      EXPECT_EQ(ctx.request.headers.size(), 5u);
      EXPECT_FALSE(ctx.admission);
      EXPECT_FALSE(ctx.trace);
    }
  }
}

TEST(UnaryFold, CallsBeyondTheConcurrencyLimitAreRefusedAsOverloaded) {
  FoldOptions opts;
  opts.max_concurrent_calls = 2;
  UnaryFixture f(gated_echo, opts);
  f.apply(3, request_frame(1, 1, request()));
  f.apply(3, request_frame(1, 2, request()));
  f.apply(3, request_frame(1, 3, request()));
  auto r = f.replies.wait_for(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].call_id, 3u);
  EXPECT_EQ(r[0].response.status, RpcStatus(RpcStatus::Fixed::Overloaded));
  EXPECT_EQ(r[0].body(), "service overloaded: 2 calls already in flight");
  EXPECT_EQ(f.metrics->overload_rejections.load(), 1u);
  f.gate.open();
  f.replies.wait_for(3);
  f.apply(3, request_frame(1, 4, request("later")));
  EXPECT_EQ(f.replies.wait_for(4).back().body(), "later");
}


TEST(UnaryFold, OnceItsServerIsGoingARequestIsRefusedBeforeItsHandlerRuns) {
  UnaryFixture f(echo);
  const auto ended = f.fold.all_calls_ender()();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->empty());
  f.apply(3, request_frame(1, 9, request("late")));
  auto r = f.replies.wait_for(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].call_id, 9u);
  EXPECT_EQ(r[0].response.status, RpcStatus(RpcStatus::Fixed::Overloaded));
  EXPECT_EQ(r[0].body(), "server shutting down: request refused before its handler ran");
  EXPECT_EQ(f.fold.in_flight(), 0u);
  EXPECT_EQ(f.metrics->handler_invocations_total.load(), 0u);
  std::lock_guard lock(f.seen_mu);
  EXPECT_TRUE(f.seen.empty());
}

// The answer of a call its server's shutdown ended is the one the shutdown sends: the handler,
// which ends as the call's token fires, answers nothing, lest its "observed CANCEL" reach the
// caller first and be read as a cancel nobody made.
TEST(UnaryFold, ACallEndedByItsServersShutdownIsLeftToTheShutdownsAnswer) {
  UnaryFixture f([](RpcContext ctx, UnaryFixture& fx) -> rt::awaitable<HandlerResult<RpcResponsePayload>> {
    fx.record(ctx);
    co_await ctx.cancel.cancelled();
    co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, {}};
  });
  f.apply(3, request_frame(1, 9, request("held")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(f.seen_mu);
    return !f.seen.empty();
  }));
  const auto ended = f.fold.all_calls_ender()();
  ASSERT_TRUE(ended);
  ASSERT_EQ(ended->size(), 1u);
  ASSERT_TRUE(eventually([&] { return f.metrics->handler_duration_count.load() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(f.replies.size(), 0u);
}

// A handler that starts its work in prepare() on a thread of its own and answers from there, as
// a blocking job does: the call is answered at once, through the early responder, with the
// bookkeeping done first, while the call's task still waits; the task's later result is
// dropped. An early answer that comes after the task answered is dropped instead.
struct EarlyHandler final : RpcHandler {
  Gate& gate;
  bool answer_early;
  std::mutex mu;
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<UnaryEarlyReply>> replies;
  std::atomic<int> early_won{0}, early_lost{0};

  EarlyHandler(Gate& g, bool early) : gate(g), answer_early(early) {}
  ~EarlyHandler() override {
    for (auto& t : threads) t.join();
  }
  std::optional<SelfAnswered> prepare(RpcContext& ctx, const rt::Handle&) override {
    ctx.prepared = std::make_shared<std::string>("task " + text_of(ctx.request.body));
    std::lock_guard lock(mu);
    replies.push_back(ctx.early_reply);
    if (!answer_early) return std::nullopt;
    threads.emplace_back([this, reply = ctx.early_reply, body = text_of(ctx.request.body)] {
      answer_now(*reply, "early " + body);
    });
    return std::nullopt;
  }
  void answer_now(UnaryEarlyReply& reply, const std::string& body) {
    const bool won = reply.answer(RpcResponsePayload{RpcStatus::Fixed::Ok, {}, shared_text(body)});
    ++(won ? early_won : early_lost);
  }
  rt::awaitable<HandlerResult<RpcResponsePayload>> call(RpcContext ctx) override {
    co_await gate.wait();
    co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, shared_text(*std::static_pointer_cast<std::string>(ctx.prepared))};
  }
};

// A fold that hands its early answers to `early` and the others to `replies`, counting into
// `metrics`.
RpcServerFold fold_with_early_answers(rt::Runtime& runtime, std::shared_ptr<RpcHandler> handler, Collector& replies,
                                      Collector& early, std::shared_ptr<ServiceMetricsAtomic> metrics) {
  FoldOptions options;
  options.early_responder = [&early](std::uint64_t n, std::uint64_t o, std::uint64_t c, RpcResponsePayload r) {
    early.add(n, o, c, std::move(r));
  };
  RpcServerFold fold(runtime.handle(), std::move(handler),
                     [&replies](std::uint64_t n, std::uint64_t o, std::uint64_t c, RpcResponsePayload r) {
                       replies.add(n, o, c, std::move(r));
                     },
                     options);
  fold.set_metrics(std::move(metrics));
  return fold;
}

TEST(UnaryFold, TheFirstOfTheEarlyAnswerAndTheTasksEndAnswersTheCall) {
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "early answer first" : "task first");
    rt::Runtime runtime = make_runtime();
    Gate gate;
    Collector replies, early_replies;
    auto handler = std::make_shared<EarlyHandler>(gate, early);
    auto metrics = std::make_shared<ServiceMetricsAtomic>();
    RpcServerFold fold = fold_with_early_answers(runtime, handler, replies, early_replies, metrics);
    {
      auto entered = runtime.enter();
      fold.apply_frame(7, request_frame(0x11, 42, request("hi")), std::nullopt);
    }
    if (early) {
      // Answered while the task still waits at its gate, the call's entry and place gone.
      auto r = early_replies.wait_for(1);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].call_id, 42u);
      EXPECT_EQ(r[0].body(), "early hi");
      EXPECT_EQ(fold.in_flight(), 0u);
      EXPECT_EQ(metrics->handler_duration_count.load(), 1u);
      gate.open();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_EQ(replies.size(), 0u);
      EXPECT_EQ(handler->early_won.load(), 1);
    } else {
      gate.open();
      auto r = replies.wait_for(1);
      ASSERT_EQ(r.size(), 1u);
      EXPECT_EQ(r[0].body(), "task hi");  // what prepare() left reached call()
      handler->answer_now(*handler->replies.at(0), "too late");
      EXPECT_EQ(handler->early_lost.load(), 1);
      EXPECT_EQ(early_replies.size(), 0u);
    }
    EXPECT_EQ(metrics->handler_duration_count.load(), 1u);
    runtime.shutdown();
    // The answers the handler kept hold the fold's state, and with it the handler: let them go.
    std::lock_guard lock(handler->mu);
    handler->replies.clear();
  }
}

// A handler whose work answers its calls itself: the request body names the call's bound in
// milliseconds and whether the work answers at once ("now:<ms>") or never ("never:<ms>").
// The fold runs no task for its calls and gives up the unanswered ones at their bounds.
struct SelfAnsweringHandler final : RpcHandler {
  std::mutex mu;
  std::vector<std::shared_ptr<UnaryEarlyReply>> kept;
  std::atomic<int> calls_run{0};

  std::optional<SelfAnswered> prepare(RpcContext& ctx, const rt::Handle&) override {
    const std::string body = text_of(ctx.request.body);
    const auto colon = body.find(':');
    const auto within = std::chrono::milliseconds(std::stoi(body.substr(colon + 1)));
    if (body.starts_with("now")) {
      (void)ctx.early_reply->answer(RpcResponsePayload{RpcStatus::Fixed::Ok, {}, shared_text("done " + body)});
    } else {
      std::lock_guard lock(mu);
      kept.push_back(ctx.early_reply);
    }
    return SelfAnswered{within, RpcHandlerError::internal("gave up on " + body)};
  }
  rt::awaitable<HandlerResult<RpcResponsePayload>> call(RpcContext) override {
    ++calls_run;
    co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, shared_text("task")};
  }
};

// A serving node hands its own group in. A call answered at once leaves the watch of its bound
// asleep; once the service closed and the fold went, the watch ends with it, instead of holding
// its frame in the node's group until the bound (the handler time-out, a minute by default)
// for every registration served and closed.
TEST(UnaryFold, ADroppedFoldsWatchLeavesTheGroupItWasHandedAtOnce) {
  rt::Runtime runtime = make_runtime();
  rt::TaskGroup node_group(runtime.handle());
  Collector replies, early_replies;
  auto handler = std::make_shared<SelfAnsweringHandler>();
  {
    FoldOptions options;
    options.tasks = node_group.ref();
    options.early_responder = [&early_replies](std::uint64_t n, std::uint64_t o, std::uint64_t c, RpcResponsePayload r) {
      early_replies.add(n, o, c, std::move(r));
    };
    RpcServerFold fold(runtime.handle(), handler,
                       [&replies](std::uint64_t n, std::uint64_t o, std::uint64_t c, RpcResponsePayload r) {
                         replies.add(n, o, c, std::move(r));
                       },
                       options);
    {
      auto entered = runtime.enter();
      fold.apply_frame(7, request_frame(1, 1, request("never:60000")), std::nullopt);
    }
    // The work answers after the call was entered among those due, as a blocking job does.
    std::lock_guard lock(handler->mu);
    ASSERT_EQ(handler->kept.size(), 1u);
    EXPECT_TRUE(handler->kept[0]->answer(RpcResponsePayload{RpcStatus::Fixed::Ok, {}, shared_text("done")}));
    handler->kept.clear();
  }
  ASSERT_EQ(early_replies.wait_for(1).size(), 1u);
  EXPECT_TRUE(node_group.join_blocking(std::chrono::seconds(2))) << node_group.size() << " members left";
  EXPECT_EQ(replies.size(), 0u);
  runtime.shutdown();
}

TEST(UnaryFold, SelfAnsweringCallsRunNoTaskAndAreGivenUpAtTheirBounds) {
  rt::Runtime runtime = make_runtime();
  Collector replies, early_replies;
  auto handler = std::make_shared<SelfAnsweringHandler>();
  auto metrics = std::make_shared<ServiceMetricsAtomic>();
  RpcServerFold fold = fold_with_early_answers(runtime, handler, replies, early_replies, metrics);
  const auto t0 = std::chrono::steady_clock::now();
  {
    auto entered = runtime.enter();
    // A long bound first, then a short one: the short one must not wait for the long one's
    // timer. Answered calls among them are never given up.
    fold.apply_frame(7, request_frame(1, 1, request("never:3000")), std::nullopt);
    fold.apply_frame(7, request_frame(1, 2, request("now:50")), std::nullopt);
    fold.apply_frame(7, request_frame(1, 3, request("never:100")), std::nullopt);
    fold.apply_frame(7, request_frame(1, 4, request("now:100")), std::nullopt);
  }
  auto early = early_replies.wait_for(2);
  ASSERT_EQ(early.size(), 2u);
  EXPECT_EQ(early[0].body(), "done now:50");
  EXPECT_EQ(early[1].body(), "done now:100");

  auto r = replies.wait_for(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].call_id, 3u);
  EXPECT_EQ(r[0].response.status, RpcStatus(RpcStatus::Fixed::Internal));
  EXPECT_EQ(r[0].body(), "gave up on never:100");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_EQ(fold.in_flight(), 1u);

  r = replies.wait_for(2);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].call_id, 1u);
  EXPECT_EQ(r[1].body(), "gave up on never:3000");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3000));
  EXPECT_EQ(fold.in_flight(), 0u);
  EXPECT_EQ(metrics->handler_duration_count.load(), 4u);
  EXPECT_EQ(metrics->handler_in_flight.load(), 0);
  EXPECT_EQ(handler->calls_run.load(), 0);

  // The work's answer after its call was given up is dropped, and a call entered after the
  // watch went idle is still given up.
  {
    std::lock_guard lock(handler->mu);
    for (auto& kept : handler->kept) {
      EXPECT_FALSE(kept->answer(RpcResponsePayload{RpcStatus::Fixed::Ok, {}, shared_text("late")}));
    }
  }
  {
    auto entered = runtime.enter();
    fold.apply_frame(7, request_frame(1, 5, request("never:20")), std::nullopt);
  }
  r = replies.wait_for(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].call_id, 5u);
  EXPECT_EQ(early_replies.size(), 2u);
  runtime.shutdown();
  std::lock_guard lock(handler->mu);
  handler->kept.clear();
}

}  // namespace
}  // namespace vyx::mesh::rpc
