/*
 * Drives the server-streaming, client-streaming and duplex folds with hand-built frames and checks
 * the replies they hand to a responder. A test builds a fold from a runtime handle, a handler
 * wrapped around a function and a responder that stores into a Collector, then feeds frames
 * through apply_inbound. Handlers run on the runtime, so outcomes are awaited with wait_for or
 * eventually, and the absence of a reply is checked after a short sleep. The Collector is shared
 * between the runtime's tasks and the test body, so it must stay alive while handlers can still
 * answer.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "mesh/rpc/client_streaming_fold.h"
#include "mesh/rpc/duplex_fold.h"
#include "mesh/rpc/streaming_fold.h"
#include "rpc_test_util.h"

#include <atomic>
#include <map>

namespace vyx::mesh::rpc {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// Wraps a frame as if it came from node `from`. The 0xAB is the same origin that the tests pass to
// build_request_frame, so two events that differ just in `from` stand for two callers with equal
// origin and call id.
RpcInboundEvent event(SharedBytes frame, std::uint64_t from = 3) { return RpcInboundEvent{std::move(frame), 0xAB, 1, from}; }

// Takes a pointer and values, not captures: a coroutine keeps its parameters in its own frame, so
// it doesn't depend on the lambda that started it. The true it returns tells the fold that the
// reply was sent.
rt::awaitable<bool> collect_one(Collector* c, std::uint64_t n, std::uint64_t o, std::uint64_t id,
                                RpcResponsePayload r) {
  c->add(n, o, id, std::move(r));
  co_return true;
}

// Collects every frame but the `refused`-th chunk, which it reports as not sent.
rt::awaitable<bool> offer_one(Collector* c, std::atomic<int>* chunks, int refused, std::uint64_t n, std::uint64_t o,
                              std::uint64_t id, RpcResponsePayload r) {
  // The terminal check comes first and short-circuits, so a terminal reply is neither counted nor
  // refused. With refused = 3 the first two chunks are stored, the third returns false and the
  // closing answer still gets through.
  if (!streaming_response_is_terminal(r) && ++*chunks == refused) co_return false;
  c->add(n, o, id, std::move(r));
  co_return true;
}

// The lambda itself is no coroutine; it just starts collect_one with the collector's address. It
// holds `c` by reference, so the Collector must outlive the fold that owns this responder.
StreamingResponder collecting(Collector& c) {
  return [&c](std::uint64_t n, std::uint64_t o, std::uint64_t id, RpcResponsePayload r) {
    return collect_one(&c, n, o, id, std::move(r));
  };
}

// Keeps the order in which the replies were collected, so comparing the result with a list checks
// order as well as content.
std::vector<std::string> bodies(const std::vector<Reply>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.body());
  return out;
}

// Adapts a function to the handler interface so that a test can write its handler inline. A
// coroutine lambda reaches its captures through the closure stored in `fn`, so this object has to
// live as long as any call it started.
struct FnStreaming final : RpcStreamingHandler {
  std::function<rt::awaitable<HandlerResult<void>>(RpcContext, RpcResponseSink)> fn;
  explicit FnStreaming(decltype(fn) f) : fn(std::move(f)) {}
  rt::awaitable<HandlerResult<void>> call(RpcContext c, RpcResponseSink s) override { return fn(std::move(c), std::move(s)); }
};

// Takes the header value as raw text instead of a number, so that tests can also send values that
// do not parse.
Headers window(std::string_view v) { return {{"vrpc-stream-window-initial", bytes_of(v)}}; }

// Queues all five chunks without awaiting and returns at once, so the handler may be finished
// while its chunks still wait for credit. The closing reply therefore has to come after the queue
// has drained, not when the handler returns.
rt::awaitable<HandlerResult<void>> five_chunks(RpcContext, RpcResponseSink sink) {
  for (int i = 0; i < 5; ++i) sink.send(shared_text(std::to_string(i)));
  co_return HandlerResult<void>{};
}

struct StreamingFixture {
  // Member order matters: the initializer of `fold` uses the runtime's handle and refers to
  // `replies`, so both must be constructed before it.
  rt::Runtime runtime = make_runtime();
  Collector replies;
  std::shared_ptr<ServiceMetricsAtomic> metrics = std::make_shared<ServiceMetricsAtomic>();
  RpcServerStreamingFold fold;
  explicit StreamingFixture(std::function<rt::awaitable<HandlerResult<void>>(RpcContext, RpcResponseSink)> fn)
      : fold(runtime.handle(), std::make_shared<FnStreaming>(std::move(fn)), collecting(replies)) {
    // Set before a frame can be applied, so that the counters cover the whole stream.
    fold.set_metrics(metrics);
  }
  // Handlers still running answer into `replies`: stop them before the members go.
  ~StreamingFixture() { runtime.shutdown(); }
  void apply(SharedBytes frame) { fold.apply_inbound(event(std::move(frame))); }
};

// Worked through: window 2 lets "0" and "1" out and the other three wait. The grant of 3 makes 2 +
// 3 = 5 credits, enough for five chunks, and the sixth reply is the terminal one, which needs no
// credit.
TEST(ServerStreamingFold, AWindowOfTwoHoldsChunksUntilAGrantArrives) {
  StreamingFixture f(five_chunks);
  f.apply(request_frame(1, 5, request("", 0, window("2"))));
  auto r = f.replies.wait_for(2);
  // Gives a third chunk time to slip out; the check for exactly two replies would otherwise run
  // too early to notice it.
  std::this_thread::sleep_for(20ms);
  ASSERT_EQ(f.replies.size(), 2u);
  f.apply(stream_grant_frame(1, 5, 0));  // ignored
  // A frame of 35 equal bytes must not disturb the stream: the grant that follows still has to
  // complete it.
  f.apply(shared_copy(Bytes(35, 0x14)));
  f.apply(stream_grant_frame(1, 5, 3));
  r = f.replies.wait_for(6);
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(bodies(r), (std::vector<std::string>{"0", "1", "2", "3", "4", ""}));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(r[i].has_header("vrpc-streaming", "continue"));
  EXPECT_EQ(r[5].response.status.code(), 0);
  EXPECT_TRUE(r[5].has_header("vrpc-streaming", "end"));
  // Counts chunks alone: there are six replies, but the terminal one is not among the five.
  EXPECT_EQ(f.metrics->streaming_chunks_emitted_total.load(), 5u);
}

TEST(ServerStreamingFold, WindowHeaderValues) {
  struct Case {
    Headers headers;
    // True where the header must stall the stream at zero credit; false where all five chunks and
    // the terminal reply must come through without a grant.
    bool windowed;
  };
  // Values that are no valid window leave the stream without a limit. 4294967296 is 2^32, one more
  // than a 32-bit unsigned integer can hold. With two headers of the same name the first one
  // decides: "x" is invalid and the "0" after it is not used, or the stream would stall. The
  // upper-case name shows that header names match regardless of case.
  const std::vector<Case> cases = {
      {window("0"), true},
      {window("+7"), false},  // seven credits cover all five chunks
      {window("-1"), false},
      {window("5a"), false},
      {window("4294967296"), false},
      {{{"vrpc-stream-window-initial", bytes_of("x")}, {"vrpc-stream-window-initial", bytes_of("0")}}, false},
      {{{"VRPC-STREAM-WINDOW-INITIAL", bytes_of("0")}}, true},
  };
  for (const Case& c : cases) {
    // A new fold for each case, so that reusing call id 5 does not count as a duplicate of a call
    // still stalled from the case before.
    StreamingFixture f(five_chunks);
    f.apply(request_frame(1, 5, request("", 0, c.headers)));
    if (c.windowed) {
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(f.replies.size(), 0u);
    } else {
      EXPECT_EQ(f.replies.wait_for(6).size(), 6u);
    }
  }
}

TEST(ServerStreamingFold, CancelReleasesAPumpWaitingForCredit) {
  // Without closing the window on CANCEL the pump would wait for credit that can never come
  // and the call would never end.
  StreamingFixture f(five_chunks);
  f.apply(request_frame(1, 5, request("", 0, window("1"))));
  // Waits until the single credit is spent, so that the CANCEL meets a pump that already has
  // nothing left to send with.
  f.replies.wait_for(1);
  f.apply(cancel_frame(1, 5));
  auto r = f.replies.wait_for(2, 2s);
  // One chunk and the cancel answer: chunks "1" to "4" are discarded, not flushed ahead of the
  // terminal reply.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].response.status.code(), 5);
  EXPECT_EQ(r[1].body(), "server observed CANCEL during streaming handler execution");
  // A cancelled stream ends without the "end" header that a normal end carries, so callers must
  // tell it by its status.
  EXPECT_TRUE(r[1].response.headers.empty());
  // Polled because the answer can be seen before the fold has finished removing the call.
  EXPECT_TRUE(eventually([&] { return f.fold.in_flight() == 0; }));
}

TEST(ServerStreamingFold, AChunkDroppedOnAFullQueueFailsTheStream) {
  // 2000 chunks against no credit: the pump holds one, the queue 1024; the rest are dropped,
  // so the stream must not end as OK.
  StreamingFixture f([](RpcContext, RpcResponseSink sink) -> rt::awaitable<HandlerResult<void>> {
    for (int i = 0; i < 2000; ++i) sink.send(shared_text("c"));
    co_return HandlerResult<void>{};
  });
  f.apply(request_frame(1, 5, request("", 0, window("0"))));
  // At most 1025 of the 2000 chunks find a place, so at least 2000 - 1025 = 975 are dropped.
  // Waiting for that number makes sure the queue has overflowed before credit arrives.
  EXPECT_TRUE(eventually([&] { return f.metrics->streaming_chunks_dropped_total.load() >= 975; }));
  // More credit than there are chunks, so whatever was queued can drain and the terminal reply
  // behind it becomes visible.
  f.apply(stream_grant_frame(1, 5, 4000));
  // The pump may or may not have taken its chunk before the queue filled: 1024 or 1025 get out.
  ASSERT_TRUE(eventually([&] {
    // Asking for zero replies serves as a snapshot of what has been collected so far.
    auto r = f.replies.wait_for(0);
    return !r.empty() && !r.back().response.status.is_ok();
  }, 10s));
  auto r = f.replies.wait_for(0);
  EXPECT_EQ(r.back().response.status.code(), 6);
  EXPECT_EQ(r.back().body(), "response stream truncated: a chunk was dropped");
  // The last reply is the failure, so the rest are chunks.
  const std::size_t chunks = r.size() - 1;
  EXPECT_TRUE(chunks == 1024 || chunks == 1025) << chunks;
  // Each chunk is either delivered or counted as dropped: 1025 delivered goes with 975 dropped,
  // 1024 with 976.
  EXPECT_EQ(f.metrics->streaming_chunks_dropped_total.load(), 2000u - chunks);
}

TEST(ServerStreamingFold, AChunkThatCannotBeSentBreaksTheStreamAndLaterSendsReportIt) {
  // The transport refuses the third chunk: the stream must not go on with a hole nor end as
  // OK, and the handler's sends after the loss must not report success.
  Collector replies;
  std::atomic<int> chunks_offered{0};
  // Declared after the collector and the counter, hence destroyed before them, since the responder
  // reaches both by reference.
  rt::Runtime runtime = make_runtime();
  StreamingResponder refusing_third = [&replies, &chunks_offered](std::uint64_t n, std::uint64_t o, std::uint64_t id,
                                                                  RpcResponsePayload r) {
    return offer_one(&replies, &chunks_offered, 3, n, o, id, std::move(r));
  };
  // Starts at -1 to mean "not measured yet". The handler later stores how many of its two late
  // sends claimed success, so 0 means that both reported the loss.
  auto after_loss = std::make_shared<std::atomic<int>>(-1);
  auto handler = std::make_shared<FnStreaming>([after_loss](RpcContext, RpcResponseSink sink)
                                                   -> rt::awaitable<HandlerResult<void>> {
    // The results are ignored on purpose: the third chunk is the one refused, and the handler
    // learns of it through truncated() below.
    for (int i = 0; i < 3; ++i) (void)co_await sink.send_wait(shared_text(std::to_string(i)));
    // Waits for the loss to become known to the sink, but for no more than 2000 sleeps of 1 ms, so
    // that a fold which never reports it fails the test instead of hanging it.
    for (int i = 0; i < 2000 && !sink.truncated(); ++i) co_await rt::sleep(1ms);
    *after_loss = (sink.send(shared_text("late")) ? 1 : 0) + (co_await sink.send_wait(shared_text("later")) ? 1 : 0);
    co_return HandlerResult<void>{};
  });
  RpcServerStreamingFold fold(runtime.handle(), handler, refusing_third);
  fold.apply_inbound(event(request_frame(1, 5, request())));
  auto r = replies.wait_for(3, 5s);
  ASSERT_EQ(r.size(), 3u);
  // Chunk "2" is the refused one. The truncation answer takes its place, and nothing sent later
  // may follow it.
  EXPECT_EQ(bodies(r), (std::vector<std::string>{"0", "1", "response stream truncated: a chunk was dropped"}));
  EXPECT_EQ(r[2].response.status.code(), 6);
  // The caller is answered as soon as the loss is known, the handler may still be running.
  EXPECT_TRUE(eventually([&] { return after_loss->load() != -1; }));
  EXPECT_EQ(after_loss->load(), 0);
}

// A handler that retries its sends must learn when its call has ended, and the caller must not
// wait for that handler to give up: a full queue is an offer refused once (the stream then has
// a hole and is answered as truncated at once), and every later offer finds the call ended.
TEST(ServerStreamingFold, AfterATruncationOrACancelOffersFindTheCallEndedAndTheCallerIsAnsweredAtOnce) {
  struct Case {
    const char* name;
    bool cancel;  // else the queue fills against a window without credit
    int status;
  };
  for (const Case c : {Case{"truncated", false, 6}, Case{"cancelled", true, 5}}) {
    // Holds the handler open after its call has ended, which lets the test tell "the caller was
    // answered" from "the handler returned".
    auto gate = std::make_shared<Gate>();
    auto offers = std::make_shared<std::vector<SinkOffer>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    // Sleeping 1 ms after each offer lets the pump keep up, so the cancelled case sees no Full.
    // The other case offers without pause until the queue refuses.
    const bool paced = c.cancel;  // a paced handler never fills its queue
    StreamingFixture f([gate, offers, done, paced](RpcContext, RpcResponseSink sink) -> rt::awaitable<HandlerResult<void>> {
      // Retries what did not fit until the call has ended, then stays until the test lets go.
      for (int tries = 0; tries < 100'000; ++tries) {
        const SinkOffer o = sink.offer(shared_text("c"));
        // Records an outcome just when it changes, so a long run of Queued becomes one entry. A
        // Queued after Full would show up as an extra entry and fail the comparison.
        if (offers->empty() || offers->back() != o) offers->push_back(o);
        if (o == SinkOffer::Ended) break;
        if (o == SinkOffer::Full || paced) co_await rt::sleep(1ms);
      }
      // Set after the last write to `offers`. The test reads that vector, which has no lock, once
      // it has seen this flag, so the order of these steps must stay.
      done->store(true);
      co_await gate->wait();
      co_return HandlerResult<void>{};
    });
    // Without the header the cancelled case streams freely; "0" gives the other case no credit, so
    // its queue fills.
    f.apply(request_frame(1, 5, request("", 0, c.cancel ? Headers{} : window("0"))));
    if (c.cancel) {
      ASSERT_TRUE(eventually([&] { return f.replies.size() >= 3; })) << c.name;
      f.apply(cancel_frame(1, 5));
    } else {
      // Lets the queued chunks drain, so that the truncation answer behind them can reach the
      // caller.
      f.apply(stream_grant_frame(1, 5, 100'000));
    }
    ASSERT_TRUE(eventually([&] { return done->load(); })) << c.name;
    const std::vector<SinkOffer> expected =
        c.cancel ? std::vector{SinkOffer::Queued, SinkOffer::Ended}
                 : std::vector{SinkOffer::Queued, SinkOffer::Full, SinkOffer::Ended};
    EXPECT_EQ(*offers, expected) << c.name;
    if (!c.cancel) {
      // Answered while the handler still waits at its gate.
      ASSERT_TRUE(eventually([&] {
        auto r = f.replies.wait_for(0);
        return !r.empty() && !r.back().response.status.is_ok();
      })) << c.name;
      EXPECT_EQ(f.replies.wait_for(0).back().response.status.code(), 6);
      EXPECT_EQ(f.replies.wait_for(0).back().body(), "response stream truncated: a chunk was dropped");
      // The call still counts as in flight although its caller has its answer: the entry goes when
      // the handler returns, not when the reply is sent.
      EXPECT_EQ(f.fold.in_flight(), 1u) << "the handler has not returned";
    }
    gate->open();
    EXPECT_TRUE(eventually([&] { return f.fold.in_flight() == 0; })) << c.name;
    ASSERT_TRUE(eventually([&] {
      auto r = f.replies.wait_for(0);
      return !r.empty() && streaming_response_is_terminal(r.back().response);
    })) << c.name;
    std::this_thread::sleep_for(20ms);  // room for a second terminal frame, which must not come
    auto r = f.replies.wait_for(0);
    EXPECT_EQ(r.back().response.status.code(), c.status) << c.name;
    // Once the gate opens the handler returns OK, which must not produce a second ending after the
    // truncation or cancel answer.
    std::size_t terminals = 0;
    for (const auto& reply : r) terminals += streaming_response_is_terminal(reply.response) ? 1 : 0;
    EXPECT_EQ(terminals, 1u) << c.name;
  }
}

TEST(ServerStreamingFold, RefusalsAndTerminalOutcomes) {
  {
    // Chunks queued before a handler fails are still delivered; the error's code and text then
    // form the terminal reply, with no "end" header.
    StreamingFixture f([](RpcContext, RpcResponseSink sink) -> rt::awaitable<HandlerResult<void>> {
      sink.send(shared_text("a"));
      sink.send(shared_text("b"));
      co_return std::unexpected(RpcHandlerError::application(40, "nope"));
    });
    RpcRequestPayload late = request();
    late.deadline_ns = 1;  // this fold does not look at deadlines
    f.apply(request_frame(1, 5, late));
    auto r = f.replies.wait_for(3);
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[2].response.status.code(), 40);
    EXPECT_EQ(r[2].body(), "nope");
    EXPECT_TRUE(r[2].response.headers.empty());
  }
  {
    // Keeps the first call in flight, so that the second REQUEST with the same id is a true
    // duplicate and the accepted call adds no reply of its own to the two refusals.
    auto gate = std::make_shared<Gate>();
    StreamingFixture f([gate](RpcContext, RpcResponseSink) -> rt::awaitable<HandlerResult<void>> {
      co_await gate->wait();
      co_return HandlerResult<void>{};
    });
    f.apply(request_frame(1, 5, request()));
    f.apply(request_frame(1, 5, request()));
    Bytes bad = build_request_frame(1, 6, 0xAB, request());
    // Cuts the frame inside its payload. It uses call id 6 so that it is refused for being
    // malformed, not as another duplicate.
    bad.resize(33);
    f.apply(shared_copy(bad));
    auto r = f.replies.wait_for(2);
    ASSERT_EQ(r.size(), 2u);
    for (const Reply& x : r) EXPECT_TRUE(x.has_header("vrpc-streaming", "end"));
    // A set, because the test does not rely on which of the two refusals is collected first.
    std::set<std::string> texts{r[0].body(), r[1].body()};
    EXPECT_TRUE(texts.contains("duplicate REQUEST for already-in-flight call_id"));
    EXPECT_TRUE(texts.contains("malformed request: truncated payload at service bytes"));
    gate->open();
  }
}

// ---- client streaming ----

struct FnClientStreaming final : RpcClientStreamingHandler {
  // Unlike the server-streaming handler this one gets no sink: it reads the request stream and
  // returns a single response payload.
  std::function<rt::awaitable<HandlerResult<RpcResponsePayload>>(RpcStreamingContext, RequestStream)> fn;
  explicit FnClientStreaming(decltype(fn) f) : fn(std::move(f)) {}
  rt::awaitable<HandlerResult<RpcResponsePayload>> call(RpcStreamingContext c, RequestStream s) override {
    return fn(std::move(c), std::move(s));
  }
};

// Joins every chunk with '|' and answers with it.
rt::awaitable<HandlerResult<RpcResponsePayload>> join_chunks(RpcStreamingContext, RequestStream s) {
  // Brackets around each chunk make empty chunks and chunk borders visible: one empty chunk gives
  // "[]" while no chunk gives "". The loop ends when recv() yields nothing, which is how the end
  // of the request stream shows.
  std::string out;
  while (auto c = co_await s.recv()) out += "[" + text_of(*c) + "]";
  co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, shared_text(out)};
}

// The client-streaming counterpart of StreamingFixture. Its responder is a plain function with no
// sent-or-refused result, and both callbacks hold `this`, so the fixture has to stay where it was
// built.
struct ClientStreamingFixture {
  rt::Runtime runtime = make_runtime();
  Collector replies;
  // Guards `grants`, which the fold's emitter fills while the test body reads it.
  std::mutex grants_mu;
  std::vector<std::uint32_t> grants;
  RpcStreamingRequestFold fold;
  explicit ClientStreamingFixture(
      std::function<rt::awaitable<HandlerResult<RpcResponsePayload>>(RpcStreamingContext, RequestStream)> fn =
          join_chunks)
      : fold(RpcStreamingRequestFold(runtime.handle(), std::make_shared<FnClientStreaming>(std::move(fn)),
                                     [this](std::uint64_t n, std::uint64_t o, std::uint64_t c, RpcResponsePayload r) {
                                       replies.add(n, o, c, std::move(r));
                                     })
                 .with_grant_emitter([this](std::uint64_t, std::uint64_t, std::uint64_t, std::uint32_t credit) {
                   std::lock_guard lock(grants_mu);
                   grants.push_back(credit);
                 })) {}
  // Stops the runtime before any member is destroyed, as running handlers still use `replies` and
  // `grants` through the callbacks.
  ~ClientStreamingFixture() { runtime.shutdown(); }
  void apply(SharedBytes frame) { fold.apply_inbound(event(std::move(frame))); }
};

TEST(ClientStreamingFold, RequestStreamShapes) {
  struct Case {
    const char* name;
    std::uint16_t flags;
    std::string body;
    std::vector<std::pair<std::string, std::uint16_t>> chunks;
    std::string answer;
  };
  // Flag 0x10 opens a request stream and 0x20 ends it, so 0x30 does both at once. An empty REQUEST
  // body counts as a chunk while the stream stays open ("[]"), but not if the REQUEST also ends it
  // (""). An empty closing chunk adds nothing, a closing chunk with a body is delivered first
  // ("[a][z]"), and whatever comes after the end is ignored.
  const std::vector<Case> cases = {
      {"body then chunks then end", 0x10, "abc", {{"d", 0}, {"e", 0}, {"", 0x20}}, "[abc][d][e]"},
      {"ended at once, empty", 0x30, "", {{"late", 0}}, ""},
      {"ended at once with a byte", 0x30, "x", {}, "[x]"},
      {"empty first chunk", 0x10, "", {{"", 0x20}}, "[]"},
      {"last chunk with a body", 0x10, "a", {{"z", 0x20}, {"after", 0}}, "[a][z]"},
  };
  for (const Case& c : cases) {
    ClientStreamingFixture f;
    f.apply(chunk_frame(1, 5, "before"));  // before its REQUEST: dropped
    f.apply(request_frame(1, 5, request(c.body, c.flags)));
    for (const auto& [body, flags] : c.chunks) f.apply(chunk_frame(1, 5, body, flags));
    auto r = f.replies.wait_for(1);
    ASSERT_EQ(r.size(), 1u) << c.name;
    EXPECT_EQ(r[0].body(), c.answer) << c.name;
    EXPECT_TRUE(r[0].response.headers.empty()) << c.name;
  }
}

TEST(ClientStreamingFold, RefusalsCarryNoHeader) {
  ClientStreamingFixture f;
  // Flag 0x02 alone does not open a request stream, so the call is refused and must leave no entry
  // behind.
  f.apply(request_frame(1, 5, request("", 0x02)));
  auto r = f.replies.wait_for(1);
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].response.status.code(), 6);
  EXPECT_EQ(r[0].body(), "REQUEST on a client-streaming service must set FLAG_RPC_CLIENT_STREAMING_REQUEST");
  EXPECT_TRUE(r[0].response.headers.empty());
  EXPECT_EQ(f.fold.in_flight(), 0u);
}

TEST(ClientStreamingFold, MismatchedAndMalformedChunksAreDropped) {
  ClientStreamingFixture f;
  f.apply(request_frame(1, 5, request("a", 0x10)));
  // The frame is addressed to call 5 while its payload names call 6. Such a chunk is dropped
  // without failing the call.
  Bytes mismatched = build_request_chunk_frame(1, 5, 0xAB, RpcRequestChunkPayload{6, 0, {}, shared_text("m")});
  f.apply(shared_copy(mismatched));
  Bytes short_chunk = build_request_chunk_frame(1, 5, 0xAB, RpcRequestChunkPayload{5, 0, {}, {}});
  // Cuts the frame short so that the chunk can't be decoded; the stream then goes on to its normal
  // end, and the answer holds just the first chunk.
  short_chunk.resize(32 + 9);
  f.apply(shared_copy(short_chunk));
  f.apply(chunk_frame(1, 5, "", 0x20));
  EXPECT_EQ(f.replies.wait_for(1).at(0).body(), "[a]");
}

TEST(ClientStreamingFold, DeadlinesBoundTheHandler) {
  {
    ClientStreamingFixture f;
    RpcRequestPayload req = request("a", 0x10);
    // Deadlines are absolute wall-clock nanoseconds, so one nanosecond ago is already expired and
    // the call is answered without waiting for more chunks.
    req.deadline_ns = core::unix_ns() - 1;
    f.apply(request_frame(1, 5, req));
    auto r = f.replies.wait_for(1);
    EXPECT_EQ(r.at(0).response.status.code(), 6);
    EXPECT_EQ(r.at(0).body(), "handler deadline_ns already expired at spawn");
  }
  {
    ClientStreamingFixture f;
    RpcRequestPayload req = request("a", 0x10);
    // 50 ms from now. No closing chunk is sent, so join_chunks would wait on and the deadline is
    // what ends the call.
    req.deadline_ns = core::unix_ns() + 50'000'000;
    const auto start = std::chrono::steady_clock::now();
    f.apply(request_frame(1, 5, req));
    auto r = f.replies.wait_for(1);
    // The limit is 45 ms, not 50, because `start` is taken a little after the deadline was
    // computed and on a different clock.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    EXPECT_EQ(r.at(0).body(), "handler deadline_ns exceeded");
  }
}

TEST(ClientStreamingFold, CancelEndsTheStreamAndAnswersCancelled) {
  ClientStreamingFixture f;
  f.apply(request_frame(1, 5, request("a", 0x10)));
  f.apply(chunk_frame(1, 5, "b"));
  f.apply(cancel_frame(1, 5));
  // Arrives after the call was cancelled and must neither revive it nor change its answer.
  f.apply(chunk_frame(1, 5, "after"));
  auto r = f.replies.wait_for(1);
  EXPECT_EQ(r.at(0).response.status.code(), 5);
  EXPECT_EQ(r.at(0).body(), "server observed CANCEL during client-streaming handler execution");
}

// A caller declared failed sends no CANCEL: ending its calls ends only its own (node 3's, of
// the same origin and call id as node 4's), as a CANCEL would, and the others go on.
TEST(ClientStreamingFold, ACallerGoneEndsOnlyItsOwnCalls) {
  // Declared outside the block so that it outlives the fold and can be called once more after the
  // fold has been destroyed.
  CallerGone gone;
  {
    ClientStreamingFixture f;
    gone = f.fold.caller_gone();
    f.fold.apply_inbound(event(request_frame(1, 5, request("a", 0x10)), 3));
    f.fold.apply_inbound(event(request_frame(1, 5, request("b", 0x10)), 4));
    EXPECT_TRUE(gone(3));
    // Still true with no calls left to end: the result says that the fold is there, not that
    // something was cancelled.
    EXPECT_TRUE(gone(3));  // nothing of node 3's is left: no second answer
    f.fold.apply_inbound(event(chunk_frame(1, 5, "c", 0x20), 3));
    f.fold.apply_inbound(event(chunk_frame(1, 5, "d", 0x20), 4));
    auto r = f.replies.wait_for(2);
    ASSERT_EQ(r.size(), 2u);
    // Sorted by node, as the order of the two answers is not fixed. Node 4's "[b][d]" also proves
    // that node 3's chunk "c" did not leak into the call with the same origin and id.
    std::map<std::uint64_t, std::pair<std::uint16_t, std::string>> by_node;
    for (const auto& reply : r) by_node[reply.node] = {reply.response.status.code(), reply.body()};
    EXPECT_EQ(by_node[3], std::pair(std::uint16_t{5}, std::string("server observed CANCEL during client-streaming handler execution")));
    EXPECT_EQ(by_node[4], std::pair(std::uint16_t{0}, std::string("[b][d]")));
    EXPECT_EQ(f.fold.in_flight(), 0u);
  }
  EXPECT_FALSE(gone(3));  // the fold and its calls have gone
}

TEST(ClientStreamingFold, GrantsOneCreditPerChunkTakenOnlyWithAValidWindowHeader) {
  for (std::string_view value : {"4", "x"}) {
    ClientStreamingFixture f;
    f.apply(request_frame(1, 5, request("a", 0x10, {{"vrpc-request-window-initial", bytes_of(value)}})));
    f.apply(chunk_frame(1, 5, "b", 0x20));
    f.replies.wait_for(1);
    std::lock_guard lock(f.grants_mu);
    // With "4" there are two grants, one for the REQUEST's own body "a" and one for chunk "b". The
    // value "x" is no valid window, so flow control stays off and no grant is sent.
    EXPECT_EQ(f.grants.size(), value == "4" ? 2u : 0u) << value;
  }
}

TEST(ClientStreamingFold, AChunkThatDoesNotFitFailsTheCall) {
  // The handler reads nothing until 1100 chunks were offered; the ones that did not fit must
  // not let the call answer as if the request were whole.
  auto gate = std::make_shared<Gate>();
  // The gate makes the overflow independent of timing: with the REQUEST's body, 1 + 1100 chunks
  // are offered before the first one is read.
  ClientStreamingFixture f([gate](RpcStreamingContext ctx, RequestStream s) -> rt::awaitable<HandlerResult<RpcResponsePayload>> {
    co_await gate->wait();
    co_return co_await join_chunks(std::move(ctx), std::move(s));
  });
  f.apply(request_frame(1, 5, request("a", 0x10)));
  for (int i = 0; i < 1100; ++i) f.apply(chunk_frame(1, 5, "c"));
  f.apply(chunk_frame(1, 5, "", 0x20));
  gate->open();
  auto r = f.replies.wait_for(1);
  EXPECT_EQ(r.at(0).response.status.code(), 6);
  EXPECT_EQ(r.at(0).body(), "request stream truncated: a chunk could not be delivered");
}

// ---- duplex ----

struct FnDuplex final : RpcDuplexHandler {
  // Combines the two other shapes: the handler reads a request stream and answers through a sink,
  // and its return value just says how the call ended.
  std::function<rt::awaitable<HandlerResult<void>>(RpcStreamingContext, RequestStream, RpcResponseSink)> fn;
  explicit FnDuplex(decltype(fn) f) : fn(std::move(f)) {}
  rt::awaitable<HandlerResult<void>> call(RpcStreamingContext c, RequestStream s, RpcResponseSink k) override {
    return fn(std::move(c), std::move(s), std::move(k));
  }
};

// Awaits each send before reading on, so echoes keep the order of the requests. It returns once
// the request stream ends, which is what lets the fold close the call.
rt::awaitable<HandlerResult<void>> echo_each(RpcStreamingContext, RequestStream s, RpcResponseSink sink) {
  while (auto c = co_await s.recv()) co_await sink.send_wait(*c);
  co_return HandlerResult<void>{};
}

TEST(DuplexFold, EchoesEachChunkThenEnds) {
  auto runtime = make_runtime();
  Collector replies;
  RpcDuplexFold fold(runtime.handle(), std::make_shared<FnDuplex>(echo_each), collecting(replies));
  // If the window counted here, window 1 plus the grant of 1 would pay for just two of the three
  // echoes and "d" would never arrive. Flags 0x12 are 0x10 and 0x02 together, which duplex
  // requires.
  fold.apply_inbound(event(request_frame(1, 5, request("ab", 0x12, window("1")))));
  fold.apply_inbound(event(chunk_frame(1, 5, "c")));
  fold.apply_inbound(event(chunk_frame(1, 5, "d")));
  fold.apply_inbound(event(stream_grant_frame(1, 5, 1)));  // ignored: no window on duplex
  fold.apply_inbound(event(chunk_frame(1, 5, "", 0x20)));
  auto r = replies.wait_for(4);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(bodies(r), (std::vector<std::string>{"ab", "c", "d", ""}));
  EXPECT_TRUE(r[3].has_header("vrpc-streaming", "end"));
}

TEST(DuplexFold, RefusalsDeadlinesAndCancel) {
  auto runtime = make_runtime();
  // Each of the two required flags on its own is not enough. This refusal carries the "end"
  // header, while the expired deadline below is answered without it.
  for (std::uint16_t flags : {std::uint16_t{0x10}, std::uint16_t{0x02}}) {
    Collector replies;
    RpcDuplexFold fold(runtime.handle(), std::make_shared<FnDuplex>(echo_each), collecting(replies));
    fold.apply_inbound(event(request_frame(1, 5, request("", flags))));
    auto r = replies.wait_for(1);
    EXPECT_EQ(r.at(0).body(),
              "REQUEST on a duplex service must set FLAG_RPC_CLIENT_STREAMING_REQUEST and FLAG_RPC_STREAMING_RESPONSE");
    EXPECT_TRUE(r.at(0).has_header("vrpc-streaming", "end"));
  }
  {
    Collector replies;
    RpcDuplexFold fold(runtime.handle(), std::make_shared<FnDuplex>(echo_each), collecting(replies));
    RpcRequestPayload req = request("x", 0x12);
    req.deadline_ns = core::unix_ns() - 1;
    fold.apply_inbound(event(request_frame(1, 5, req)));
    auto r = replies.wait_for(1);
    EXPECT_EQ(r.at(0).body(), "duplex handler deadline_ns already expired at spawn");
    EXPECT_TRUE(r.at(0).response.headers.empty());
  }
  {
    Collector replies;
    RpcDuplexFold fold(runtime.handle(), std::make_shared<FnDuplex>(echo_each), collecting(replies));
    fold.apply_inbound(event(request_frame(1, 5, request("x", 0x12))));
    // Waits for the echo of "x" first, so that the cancel answer is certain to be the reply at
    // index 1.
    replies.wait_for(1);
    fold.apply_inbound(event(cancel_frame(1, 5)));
    auto r = replies.wait_for(2);
    EXPECT_EQ(r.at(1).response.status.code(), 5);
    EXPECT_EQ(r.at(1).body(), "server observed CANCEL during duplex handler execution");
  }
}

TEST(DuplexFold, ACallerGoneEndsItsRequestStream) {
  auto runtime = make_runtime();
  Collector replies;
  RpcDuplexFold fold(runtime.handle(), std::make_shared<FnDuplex>(echo_each), collecting(replies));
  fold.apply_inbound(event(request_frame(1, 5, request("x", 0x12)), 3));
  fold.apply_inbound(event(request_frame(1, 5, request("y", 0x12)), 4));
  // Both calls have echoed once before node 3 is declared gone, so the third reply can only come
  // from the ending of its call.
  replies.wait_for(2);
  EXPECT_TRUE(fold.caller_gone()(3));
  auto r = replies.wait_for(3);
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[2].node, 3u);
  EXPECT_EQ(r[2].body(), "server observed CANCEL during duplex handler execution");
  EXPECT_EQ(fold.in_flight(), 1u);  // node 4's still runs
  // Ends node 4's request stream normally, to show that its call was still able to finish after
  // the other was ended.
  fold.apply_inbound(event(chunk_frame(1, 5, "", 0x20), 4));
  r = replies.wait_for(4);
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[3].node, 4u);
  EXPECT_TRUE(r[3].has_header("vrpc-streaming", "end"));
}

// Once the server's shutdown has ended a state machine's calls, a REQUEST that comes after is
// refused before its handler runs, with the end header where the shape's refusals carry it.
TEST(StreamingFolds, OnceTheirServerIsGoingARequestIsRefusedBeforeItsHandlerRuns) {
  auto runtime = make_runtime();
  auto ran = std::make_shared<std::atomic<int>>(0);
  // A generic lambda, since the three folds are different types. A failing ASSERT leaves just this
  // lambda, so the remaining shapes are still checked.
  auto check = [&](const char* name, auto& fold, Collector& replies, std::uint16_t flags, bool end_header) {
    // Ends the calls of a fold that has none yet. The result must still be truthy, and from here
    // on the fold refuses new requests.
    ASSERT_TRUE(fold.all_calls_ender()()) << name;
    fold.apply_inbound(event(request_frame(1, 5, request("late", flags))));
    auto r = replies.wait_for(1);
    ASSERT_EQ(r.size(), 1u) << name;
    EXPECT_EQ(r[0].response.status, RpcStatus(RpcStatus::Fixed::Overloaded)) << name;
    EXPECT_EQ(r[0].body(), "server shutting down: request refused before its handler ran") << name;
    EXPECT_EQ(r[0].has_header("vrpc-streaming", "end"), end_header) << name;
  };
  {
    Collector replies;
    RpcServerStreamingFold fold(runtime.handle(),
                                std::make_shared<FnStreaming>(
                                    [ran](RpcContext, RpcResponseSink) -> rt::awaitable<HandlerResult<void>> {
                                      // Must stay unreached: the shared counter is compared with 0
                                      // after all three shapes have run.
                                      ++*ran;
                                      co_return HandlerResult<void>{};
                                    }),
                                collecting(replies));
    check("server-streaming", fold, replies, 0x02, true);
  }
  {
    Collector replies;
    RpcStreamingRequestFold fold(
        runtime.handle(),
        std::make_shared<FnClientStreaming>(
            [ran](RpcStreamingContext, RequestStream) -> rt::awaitable<HandlerResult<RpcResponsePayload>> {
              ++*ran;
              co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, {}};
            }),
        [&](std::uint64_t n, std::uint64_t o, std::uint64_t c, RpcResponsePayload r) { replies.add(n, o, c, std::move(r)); });
    // Client-streaming refusals carry no "end" header, hence false here and true for the other two
    // shapes.
    check("client-streaming", fold, replies, 0x30, false);
  }
  {
    Collector replies;
    RpcDuplexFold fold(runtime.handle(),
                       std::make_shared<FnDuplex>([ran](RpcStreamingContext, RequestStream, RpcResponseSink)
                                                      -> rt::awaitable<HandlerResult<void>> {
                         ++*ran;
                         co_return HandlerResult<void>{};
                       }),
                       collecting(replies));
    check("duplex", fold, replies, 0x12, true);
  }
  EXPECT_EQ(ran->load(), 0);
  runtime.shutdown();
}

// As for a unary call: a call its server's shutdown ended gets no terminal from its handler,
// which ends as the call's token fires; the shutdown's answer is its end.
TEST(StreamingFolds, ACallEndedByItsServersShutdownIsLeftToTheShutdownsAnswer) {
  auto runtime = make_runtime();
  auto began = std::make_shared<std::atomic<int>>(0);
  auto check = [&](const char* name, auto& fold, Collector& replies, std::uint16_t flags) {
    fold.apply_inbound(event(request_frame(1, 5, request("held", flags))));
    // The handler must be running before the shutdown; a call ended earlier would not show what
    // happens to the handler's own result.
    ASSERT_TRUE(eventually([&] { return began->load() == 1; })) << name;
    const auto ended = fold.all_calls_ender()();
    ASSERT_TRUE(ended) << name;
    // The ender hands back the one call it ended, which leaves answering it to whoever asked for
    // the shutdown.
    ASSERT_EQ(ended->size(), 1u) << name;
    // The handler returns OK as soon as its token fires. The pause gives a wrongly sent terminal
    // reply time to arrive before the check for none.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(replies.size(), 0u) << name;
    // Reset for the next shape, which waits for exactly one start of its own handler.
    began->store(0);
  };
  {
    Collector replies;
    RpcServerStreamingFold fold(runtime.handle(),
                                std::make_shared<FnStreaming>(
                                    [began](RpcContext ctx, RpcResponseSink) -> rt::awaitable<HandlerResult<void>> {
                                      ++*began;
                                      // Parks the handler until the call's token fires, so it
                                      // can't finish before the shutdown ends the call.
                                      co_await ctx.cancel.cancelled();
                                      co_return HandlerResult<void>{};
                                    }),
                                collecting(replies));
    check("server-streaming", fold, replies, 0x02);
  }
  {
    Collector replies;
    RpcStreamingRequestFold fold(
        runtime.handle(),
        std::make_shared<FnClientStreaming>(
            [began](RpcStreamingContext ctx, RequestStream) -> rt::awaitable<HandlerResult<RpcResponsePayload>> {
              ++*began;
              co_await ctx.cancel.cancelled();
              co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, {}};
            }),
        [&](std::uint64_t n, std::uint64_t o, std::uint64_t c, RpcResponsePayload r) { replies.add(n, o, c, std::move(r)); });
    check("client-streaming", fold, replies, 0x30);
  }
  {
    Collector replies;
    RpcDuplexFold fold(runtime.handle(),
                       std::make_shared<FnDuplex>([began](RpcStreamingContext ctx, RequestStream, RpcResponseSink)
                                                      -> rt::awaitable<HandlerResult<void>> {
                         ++*began;
                         co_await ctx.cancel.cancelled();
                         co_return HandlerResult<void>{};
                       }),
                       collecting(replies));
    check("duplex", fold, replies, 0x12);
  }
  runtime.shutdown();
}

}  // namespace
}  // namespace vyx::mesh::rpc
