/*
 * Runs the caller-side call objects (server stream, client stream and duplex) end to end against
 * server folds over an in-memory mesh. A test builds a Loop, wraps a small handler in a fold that
 * answers through a reply path, serves it on node 1 and runs the caller as a coroutine under
 * block_on. Requests reach the fold through the request channel's inbound callback, and replies
 * come back to node 2 and enter a client fold that shares its pending table with the call objects.
 * The tests compare what the caller read with the CANCEL and REQUEST_CHUNK counts and with the
 * number of calls still pending.
 */
#include <gtest/gtest.h>

#include "core/rt/block_on.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/client_streaming_fold.h"
#include "mesh/rpc/duplex_fold.h"
#include "mesh/rpc/grants.h"
#include "mesh/rpc/streaming_fold.h"
#include "rpc_test_util.h"
#include "support/rpc_memory_mesh.h"

#include <atomic>

namespace vyx::mesh::rpc {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using vyx::testing::MemoryMesh;

// Streams the decimal texts 0 to n-1, so a count of 10 gives "0" to "9". Each send_wait is awaited
// before the next one starts, which keeps the order and lets the sink hold the handler back.
struct CountChunks final : RpcStreamingHandler {
  int n;
  explicit CountChunks(int count) : n(count) {}
  rt::awaitable<HandlerResult<void>> call(RpcContext, RpcResponseSink sink) override {
    for (int i = 0; i < n; ++i) co_await sink.send_wait(shared_text(std::to_string(i)));
    co_return HandlerResult<void>{};
  }
};

// Answers only once recv() gives nothing, that is after the whole upload; an upload without
// content gives Ok with an empty body.
struct JoinAll final : RpcClientStreamingHandler {
  rt::awaitable<HandlerResult<RpcResponsePayload>> call(RpcStreamingContext, RequestStream s) override {
    std::string out;
    while (auto c = co_await s.recv()) out += text_of(*c);
    co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, shared_text(out)};
  }
};

// A server node (1) and a caller node (2) on one in-memory mesh.
struct Loop {
  // Member order matters here: tasks needs the runtime's handle, both nodes come from mesh, state
  // takes the client node and the task group, and client_fold takes state.pending. Moving one
  // above what it uses would read an unbuilt member.
  rt::Runtime runtime = make_runtime();
  rt::TaskGroup tasks{runtime.handle()};
  std::shared_ptr<MemoryMesh> mesh = MemoryMesh::create();
  std::shared_ptr<MemoryMesh::Node> server = mesh->add_node(1, 0xA1);
  // The 0xB2 given here is repeated in listen_for_replies, where it becomes part of the reply
  // channel name; change both together.
  std::shared_ptr<MemoryMesh::Node> client = mesh->add_node(2, 0xB2);
  // Each Loop has its own pending table and cancel registry, so the sizes a test checks come from
  // its own calls.
  RpcClientState state{client, std::make_shared<RpcClientPending>(), std::make_shared<CancelRegistry>(),
                       std::make_shared<RpcObserverSlot>(), runtime.handle(), tasks.ref()};
  std::mutex client_mu;
  // Works on the same pending table as state, which is how a reply frame finds the call object
  // that waits for it.
  RpcClientFold client_fold{state.pending};
  // Atomic because the inbound callback raises it before taking the fold's mutex, while the test
  // body reads it with no lock.
  std::atomic<int> cancels{0};
  std::atomic<int> chunks{0};  // REQUEST_CHUNK frames the server took

  Loop() { mesh->connect(1, 2); }
  // Tasks still running touch the members below the runtime: stop them first.
  ~Loop() { runtime.shutdown(); }

  // Feeds frames on the service's reply channel into client_fold, one at a time under client_mu.
  // The callback captures this, so the Loop must stay where it was built.
  void listen_for_replies(const std::string& service) {
    const std::uint64_t reply = channel::channel_hash(reply_channel_name(service, 0xB2));
    mesh->register_inbound(2, reply, [this](const RpcInboundEvent& ev) {
      std::lock_guard lock(client_mu);
      client_fold.apply_inbound(ev.payload, ev.from_node);
    });
  }
  // Accepts any fold with an apply_inbound for inbound events. The callback holds copies of both
  // shared pointers, so the fold and its mutex live as long as the callback does.
  template <class Fold>
  void serve(const std::string& service, std::shared_ptr<Fold> fold, std::shared_ptr<std::mutex> mu) {
    mesh->register_inbound(1, channel::channel_hash(request_channel_name(service)),
                           [this, fold, mu](const RpcInboundEvent& ev) {
                             // The first payload byte tells the frame kind, and the empty check
                             // keeps view()[0] in range. Counting comes before the fold sees the
                             // frame, so a frame the fold ignores still counts.
                             if (!ev.payload.empty() && ev.payload.view()[0] == 0x12) ++cancels;
                             if (!ev.payload.empty() && ev.payload.view()[0] == 0x15) ++chunks;
                             std::lock_guard lock(*mu);
                             fold->apply_inbound(ev);
                           });
    // Replies are hooked up before serve() returns, so a call started afterwards has both
    // directions in place.
    listen_for_replies(service);
  }
};

TEST(RpcStreamObject, ReadsAWindowedStreamGrantingHalfWindowsAndCancelsOnDrop) {
  Loop loop;
  // The name "count" has to match in the reply path, in serve() and in the CallTarget, because the
  // channel names are built from it.
  auto path = std::make_shared<StreamingReplyPath>(loop.server, "count");
  auto fold = std::make_shared<RpcServerStreamingFold>(loop.runtime.handle(), std::make_shared<CountChunks>(10),
                                                       streaming_responder(path));
  loop.serve("count", fold, std::make_shared<std::mutex>());
  std::vector<std::string> got;
  // The lambda captures nothing and takes its data as parameters, so the coroutine does not depend
  // on the closure object. The references stay valid because block_on returns only when the
  // coroutine is done.
  rt::block_on(loop.runtime, [](Loop& l, std::vector<std::string>& got) -> rt::awaitable<void> {
    // Temporaries stay out of co_await expressions: g++ 12 destroys some of them twice.
    const CallTarget target{1, "count"};
    auto open = RpcStream::open(l.state, target, request(), 4, std::nullopt);
    auto stream = co_await std::move(open);
    EXPECT_TRUE(stream);
    // Leaves by hand after a failed EXPECT, since the ASSERT macros contain a plain return, which
    // a coroutine cannot have.
    if (!stream) co_return;
    // The result has two layers: an empty outer value is the end of the stream, while the inner
    // one holds either a chunk or an error.
    while (auto item = co_await (*stream)->next()) {
      EXPECT_TRUE(*item);
      if (*item) got.push_back(text_of(**item));
    }
  }(loop, got));
  // Ten chunks through a window of four arrive only if the grants come back.
  EXPECT_EQ(got.size(), 10u);
  EXPECT_TRUE(eventually([&] { return loop.cancels.load() == 1; }));  // dropped after its end: one CANCEL
  EXPECT_EQ(loop.state.pending->size(), 0u);
}

// Sends one chunk, then holds the stream open until the test lets it go.
struct OneThenHold final : RpcStreamingHandler {
  // Shared so that the test can open it through the handler while call() is suspended on it.
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  rt::awaitable<HandlerResult<void>> call(RpcContext, RpcResponseSink sink) override {
    (void)sink.send(shared_text("first"));
    co_await gate->wait();
    co_return HandlerResult<void>{};
  }
};

TEST(RpcStreamObject, AStreamCancelledByItsTokenEndsWithTheCancelledError) {
  Loop loop;
  auto handler = std::make_shared<OneThenHold>();
  auto path = std::make_shared<StreamingReplyPath>(loop.server, "hold");
  auto fold = std::make_shared<RpcServerStreamingFold>(loop.runtime.handle(), handler, streaming_responder(path));
  loop.serve("hold", fold, std::make_shared<std::mutex>());
  std::vector<std::string> seen;
  rt::block_on(loop.runtime, [](Loop& l, std::vector<std::string>& seen) -> rt::awaitable<void> {
    const CallTarget target{1, "hold"};
    // The 42 is the cancel token: firing the same number in state.cancels below is what ends this
    // stream.
    auto open = RpcStream::open(l.state, target, request(), std::nullopt, std::uint64_t{42});
    auto stream = co_await std::move(open);
    EXPECT_TRUE(stream);
    if (!stream) co_return;
    // Reading one chunk before the cancel makes sure that the token hits an open stream, not a
    // call that is still being opened.
    auto first = co_await (*stream)->next();
    EXPECT_TRUE(first && *first);
    l.state.cancels->cancel(42);
    // The cancel arrives as one error item, and the next() after it gives nothing, so seen ends up
    // with exactly one entry.
    while (auto item = co_await (*stream)->next()) {
      seen.push_back(*item ? "chunk" : message(item->error()));
    }
  }(loop, seen));
  // Opened only after the caller has finished, so the end it saw cannot have come from the handler
  // returning.
  handler->gate->open();
  EXPECT_EQ(seen, std::vector<std::string>{"call cancelled by caller"});
}

TEST(ClientStreamCallObject, SendsUnderCreditAndFinishesWithTheResponse) {
  Loop loop;
  auto path = std::make_shared<UnaryReplyPath>(loop.server, "join");
  auto publisher = path->spawn_publisher(loop.runtime.handle(), false);
  // The grant emitter sends credit back to the caller as the upload is read; the call below starts
  // with a limited credit and depends on it.
  auto fold = std::make_shared<RpcStreamingRequestFold>(
      RpcStreamingRequestFold(loop.runtime.handle(), std::make_shared<JoinAll>(), unary_responder(path))
          .with_grant_emitter(build_request_grant_emitter(loop.runtime.handle(), loop.server, "join")));
  loop.serve("join", fold, std::make_shared<std::mutex>());
  auto r = rt::block_on(loop.runtime, [](Loop& l) -> rt::awaitable<std::expected<SharedBytes, RpcError>> {
    // Five chunks do not fit into a credit of 2, so the later sends complete only if the server's
    // grants arrive. The result "abcde" also shows that waiting for credit keeps the order.
    auto call = ClientStreamCallRaw::start(l.state, CallTarget{1, "join"}, {}, 0, 2);
    for (const char* c : {"a", "b", "c", "d", "e"}) {
      auto op = call->send(shared_text(c));
      auto sent = co_await std::move(op);
      if (!sent) co_return std::unexpected(sent.error());
    }
    co_return co_await call->finish();
  }(loop));
  ASSERT_TRUE(r) << message(r.error());
  EXPECT_EQ(text_of(*r), "abcde");
}

TEST(ClientStreamCallObject, FinishTwiceAndSendAfterFinishAreCodecErrors) {
  Loop loop;
  auto path = std::make_shared<UnaryReplyPath>(loop.server, "join");
  auto publisher = path->spawn_publisher(loop.runtime.handle(), false);
  // No grant emitter is attached, and the call below starts without a credit limit, so its sends
  // need no grants.
  auto fold = std::make_shared<RpcStreamingRequestFold>(loop.runtime.handle(), std::make_shared<JoinAll>(),
                                                        unary_responder(path));
  loop.serve("join", fold, std::make_shared<std::mutex>());
  rt::block_on(loop.runtime, [](Loop& l) -> rt::awaitable<void> {
    auto call = ClientStreamCallRaw::start(l.state, CallTarget{1, "join"}, {}, 0, std::nullopt);
    auto first = co_await call->finish();  // one REQUEST with flag 0x20 and an empty body
    EXPECT_TRUE(first);
    // Dereferencing an expected that holds an error is undefined, so the body is compared only on
    // success.
    if (first) {
      EXPECT_EQ(text_of(*first), "");
    }
    auto again = co_await call->finish();
    EXPECT_EQ(message(again.error()), "codec (Encode): finish() called twice");
    auto op = call->send(shared_text("x"));
    auto late = co_await std::move(op);
    EXPECT_EQ(message(late.error()), "codec (Encode): send() called after finish()");
  }(loop));
  EXPECT_EQ(loop.cancels.load(), 0);  // answered: no CANCEL on drop
}

// Answers with the first chunk alone, leaving the rest of the upload unread.
struct FirstChunkOnly final : RpcClientStreamingHandler {
  rt::awaitable<HandlerResult<RpcResponsePayload>> call(RpcStreamingContext, RequestStream s) override {
    auto c = co_await s.recv();
    // Gives "first:a" for an upload that starts with "a", and "none" when the upload ends before
    // any chunk.
    co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, shared_text(c ? "first:" + text_of(*c) : "none")};
  }
};

TEST(ClientStreamCallObject, AnAnswerBeforeTheEndOfTheUploadStopsItsSendsAndIsWhatFinishGives) {
  Loop loop;
  auto path = std::make_shared<UnaryReplyPath>(loop.server, "first");
  auto publisher = path->spawn_publisher(loop.runtime.handle(), false);
  auto fold = std::make_shared<RpcStreamingRequestFold>(loop.runtime.handle(), std::make_shared<FirstChunkOnly>(),
                                                        unary_responder(path));
  loop.serve("first", fold, std::make_shared<std::mutex>());
  std::vector<std::string> got;
  rt::block_on(loop.runtime, [](Loop& l, std::vector<std::string>& got) -> rt::awaitable<void> {
    auto call = ClientStreamCallRaw::start(l.state, CallTarget{1, "first"}, {}, 0, std::nullopt);
    auto op = call->send(shared_text("a"));
    auto first = co_await std::move(op);
    EXPECT_TRUE(first);
    // An empty pending table is the sign that the answer has landed. Without this wait "b" could
    // overtake the answer and go out as a REQUEST_CHUNK. The wait is bounded at 200 sleeps of 5
    // ms, about one second.
    for (int i = 0; i < 200 && l.state.pending->size() != 0; ++i) co_await rt::sleep(5ms);  // the answer lands
    for (const char* c : {"b", "c"}) {
      auto more = call->send(shared_text(c));
      auto sent = co_await std::move(more);
      // A send after the answer still reports success although nothing leaves the node, so an
      // uploading loop need not treat an early answer as an error.
      got.push_back(sent ? "sent" : message(sent.error()));
    }
    auto end = co_await call->finish();
    got.push_back(end ? text_of(*end) : message(end.error()));
    auto again = co_await call->finish();
    got.push_back(again ? "again" : message(again.error()));
  }(loop, got));
  // "a" travelled inside the REQUEST itself, which is why the chunk count below stays at zero even
  // though one chunk reached the handler.
  EXPECT_EQ(got, (std::vector<std::string>{"sent", "sent", "first:a", "codec (Encode): finish() called twice"}));
  EXPECT_EQ(loop.chunks.load(), 0);  // nothing past the REQUEST went out
  EXPECT_EQ(loop.cancels.load(), 0);  // answered: no CANCEL on drop
}

// Echoes each chunk before reading the next, so replies keep the upload's order; returning after
// the last one ends the reply stream.
struct EchoDuplex final : RpcDuplexHandler {
  rt::awaitable<HandlerResult<void>> call(RpcStreamingContext, RequestStream s, RpcResponseSink sink) override {
    while (auto c = co_await s.recv()) co_await sink.send_wait(*c);
    co_return HandlerResult<void>{};
  }
};

TEST(DuplexCallObject, StreamsBothWaysAndOwesNoCancelAfterTheEnd) {
  Loop loop;
  auto path = std::make_shared<StreamingReplyPath>(loop.server, "duo");
  auto fold = std::make_shared<RpcDuplexFold>(
      RpcDuplexFold(loop.runtime.handle(), std::make_shared<EchoDuplex>(), streaming_responder(path))
          .with_grant_emitter(build_request_grant_emitter(loop.runtime.handle(), loop.server, "duo")));
  loop.serve("duo", fold, std::make_shared<std::mutex>());
  std::vector<std::string> got;
  rt::block_on(loop.runtime, [](Loop& l, std::vector<std::string>& got) -> rt::awaitable<void> {
    const CallTarget target{1, "duo"};
    // With a credit of 1, the three sends have to take turns with the grants from the server.
    auto call = DuplexCallRaw::start(l.state, target, {}, 0, 1, std::nullopt);
    for (const char* c : {"x", "y", "z"}) {
      auto op = call.sink->send(shared_text(c));
      auto sent = co_await std::move(op);
      EXPECT_TRUE(sent);
    }
    auto end = call.sink->finish_sending();
    EXPECT_TRUE(co_await std::move(end));
    // A second finish_sending() is an error for that operation alone: the stream half is still
    // read to its end below.
    auto again = call.sink->finish_sending();
    auto twice = co_await std::move(again);
    EXPECT_EQ(message(twice.error()), "codec (Encode): finish_sending() called twice");
    // Reading starts only after all sends, so echoes that arrived earlier must have been kept in
    // the stream. An error item would show up as a missing entry in got.
    while (auto item = co_await call.stream->next()) {
      if (*item) got.push_back(text_of(**item));
    }
  }(loop, got));
  EXPECT_EQ(got, (std::vector<std::string>{"x", "y", "z"}));
  // There is no event to wait for when checking that something does not happen, so a fixed pause
  // gives a late CANCEL time to arrive.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(loop.cancels.load(), 0);
  EXPECT_EQ(loop.state.pending->size(), 0u);
}

// Echoes the first chunk alone and ends the call, leaving the rest of the upload unread.
struct FirstChunkDuplex final : RpcDuplexHandler {
  rt::awaitable<HandlerResult<void>> call(RpcStreamingContext, RequestStream s, RpcResponseSink sink) override {
    if (auto c = co_await s.recv()) co_await sink.send_wait(*c);
    co_return HandlerResult<void>{};
  }
};

TEST(DuplexCallObject, SendsNothingMoreOnceTheServerHasEndedTheCall) {
  Loop loop;
  auto path = std::make_shared<StreamingReplyPath>(loop.server, "duo");
  auto fold = std::make_shared<RpcDuplexFold>(loop.runtime.handle(), std::make_shared<FirstChunkDuplex>(),
                                              streaming_responder(path));
  loop.serve("duo", fold, std::make_shared<std::mutex>());
  std::vector<std::string> got;
  rt::block_on(loop.runtime, [](Loop& l, std::vector<std::string>& got) -> rt::awaitable<void> {
    const CallTarget target{1, "duo"};
    auto call = DuplexCallRaw::start(l.state, target, {}, 0, std::nullopt, std::nullopt);
    auto op = call.sink->send(shared_text("a"));
    EXPECT_TRUE(co_await std::move(op));
    // The call leaves the pending table when its end lands, even though the caller has read
    // nothing yet; the echoed "a" waits in call.stream.
    for (int i = 0; i < 200 && l.state.pending->size() != 0; ++i) co_await rt::sleep(5ms);  // the end lands
    for (const char* c : {"b", "c"}) {
      auto more = call.sink->send(shared_text(c));
      auto sent = co_await std::move(more);
      got.push_back(sent ? "sent" : message(sent.error()));
    }
    auto end = call.sink->finish_sending();
    auto ended = co_await std::move(end);
    got.push_back(ended ? "finished" : message(ended.error()));
    while (auto item = co_await call.stream->next()) got.push_back(*item ? text_of(**item) : message(item->error()));
  }(loop, got));
  // The three upload results come first because the stream is drained last; "a" is still readable
  // after the server has ended the call.
  EXPECT_EQ(got, (std::vector<std::string>{"sent", "sent", "finished", "a"}));
  std::this_thread::sleep_for(20ms);
  // Zero covers "b" and "c" as well as the end of the upload: none of them went out as a
  // REQUEST_CHUNK.
  EXPECT_EQ(loop.chunks.load(), 0);
  EXPECT_EQ(loop.cancels.load(), 0);
}

TEST(DuplexCallObject, DroppedBeforeItsRequestWentOutSendsNoCancel) {
  Loop loop;
  {
    auto call = DuplexCallRaw::start(loop.state, CallTarget{1, "duo"}, {}, 0, std::nullopt, std::nullopt);
    // start() registers the call at once, before any send; leaving the block drops the call
    // object, which must take the entry out again.
    EXPECT_EQ(loop.state.pending->size(), 1u);
  }
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(loop.cancels.load(), 0);
  EXPECT_EQ(loop.state.pending->size(), 0u);
}

}  // namespace
}  // namespace vyx::mesh::rpc
