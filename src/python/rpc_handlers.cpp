// Python handlers behind the four vRPC handler interfaces, and the RequestStreamRecv and
// ResponseSinkSend objects they are given.
#include "python/rpc_handlers.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <variant>

#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "python/rpc_lane.h"
#include "python/rpc_types.h"

namespace vyx::python::rpc {

namespace mrpc = mesh::rpc;
using mesh::rpc::SharedBytes;

HandlerTimeout handler_timeout(std::optional<std::uint64_t> ms) {
  if (!ms) return {60, 0};
  if (*ms == 0) return {UINT64_MAX / 1000, 0};
  return {*ms / 1000, static_cast<std::uint32_t>(*ms % 1000) * 1'000'000u};
}

inline namespace rpc_handlers_local {
namespace {

// What a finished Python handler left: a reply body, an application error or a failure text.
struct RunResult {
  enum class Kind : std::uint8_t { Reply, App, Failure, Overloaded } kind = Kind::Reply;
  Bytes body;
  std::uint16_t code = 0;
  std::string text;

  static RunResult reply(Bytes b) { return {Kind::Reply, std::move(b), 0, {}}; }
  static RunResult failure(std::string t) { return {Kind::Failure, {}, 0, std::move(t)}; }
};

// The bytes of a handler's result; a str is refused even when it is plain ASCII.
Converted<Bytes> to_body(PyObject* o) {
  return bytes_of_sequence(o, "'str' object cannot be converted to bytes", "bytes");
}

std::string conversion_exception_text(const ConversionError& e) {
  if (e.value) return handler_exception_text(e.value.get());
  return fmt::format("{}: {}", reinterpret_cast<PyTypeObject*>(e.type.get())->tp_name, e.message);
}

// The pending exception as an object; cleared.
Ref fetch_pending() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (value != nullptr && tb != nullptr) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

// An exception raised by a handler: its application status, or the failure `lead` + text.
RunResult map_exception(PyObject* exc, std::string_view lead) {
  if (auto app = extract_app_error(exc)) return {RunResult::Kind::App, std::move(app->second), app->first, {}};
  return RunResult::failure(std::string(lead) + handler_exception_text(exc));
}

// The handler result of a run. An application body goes to the caller byte for byte: it is
// the handler's own payload, text or not.
mrpc::HandlerResult<mrpc::RpcResponsePayload> finalize(RunResult r) {
  switch (r.kind) {
    case RunResult::Kind::Reply: {
      mrpc::RpcResponsePayload p;
      p.body = SharedBytes::adopt(std::move(r.body));
      return p;
    }
    case RunResult::Kind::App:
      return std::unexpected(
          mrpc::RpcHandlerError::application(r.code, std::string(r.body.begin(), r.body.end())));
    case RunResult::Kind::Overloaded: return std::unexpected(mrpc::RpcHandlerError::overloaded(std::move(r.text)));
    case RunResult::Kind::Failure: break;
  }
  return std::unexpected(mrpc::RpcHandlerError::internal(std::move(r.text)));
}

mrpc::HandlerResult<void> finalize_void(RunResult r) {
  auto done = finalize(std::move(r));
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

Ref bytes_of(ByteView b) {
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// --- ResponseSinkSend --------------------------------------------------------------------------

// What a handler is told when it sends after its stream lost a chunk.
constexpr std::string_view kStreamTruncatedText = "response stream truncated: a chunk was dropped";

struct ResponseSinkSlot {
  std::mutex mu;
  std::optional<mrpc::RpcResponseSink> sink;
};
using ResponseSinkData = std::shared_ptr<ResponseSinkSlot>;

PyObject* response_sink_send(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* kParams[] = {"body"};
  static constexpr Signature sig{"ResponseSinkSend.send", kParams, 1};
  PyObject* a[1];
  if (!bind_arguments(sig, args, nargs, kwnames, a)) return nullptr;
  if (!PyBytes_Check(a[0])) {
    raise_noted(ConversionError(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'PyBytes'",
                                                             type_name(a[0]))),
                "body");
    return nullptr;
  }
  auto chunk = SharedBytes::copy_of(
      ByteView(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(a[0])), static_cast<std::size_t>(PyBytes_GET_SIZE(a[0]))));
  auto& slot = *unbox<ResponseSinkData>(self);
  std::lock_guard lock(slot.mu);
  if (!slot.sink) Py_RETURN_FALSE;
  switch (slot.sink->offer(std::move(chunk))) {
    case mrpc::SinkOffer::Queued: Py_RETURN_TRUE;
    // A chunk that did not fit is lost, and the stream with it: the handler learns so here.
    case mrpc::SinkOffer::Full: Py_RETURN_FALSE;
    case mrpc::SinkOffer::Ended: break;
  }
  // A handler that goes on sending after its call ended is stopped here.
  if (slot.sink->truncated()) {
    return raise_spec({&exceptions::RpcCancelledError, fmt::format("vrpc:cancelled: {}", kStreamTruncatedText)});
  }
  return raise_spec(rpc_error_to_pyerr(mrpc::RpcError::cancelled()));
}

PyMethodDef g_response_sink_methods[] = {
    {"send", fastcall(response_sink_send), METH_FASTCALL | METH_KEYWORDS,
     "send($self, body)\n--\n\n"
     "Queue one response chunk without waiting. True when it was queued; False when it\n"
     "was discarded because the queue of 1024 chunks is full \xe2\x80\x94 a response with a\n"
     "lost chunk is never reported complete, so the call then ends with an internal\n"
     "error, which its caller receives at once. Once the call has ended (its caller\n"
     "cancelled or closed it, or a chunk was lost) send raises RpcCancelledError, so a\n"
     "handler that goes on sending stops."},
    {nullptr, nullptr, 0, nullptr},
};
PyType_Slot g_response_sink_slots[] = {
    {Py_tp_doc, const_cast<char*>("The response side of a streaming call, handed to its Python handler.")},
    {Py_tp_methods, g_response_sink_methods},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<ResponseSinkData>)},
    {0, nullptr},
};
PyType_Spec g_response_sink_spec = {"_vyx.ResponseSinkSend", sizeof(Boxed<ResponseSinkData>), 0,
                                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_response_sink_slots};
PyTypeObject* g_response_sink_type = nullptr;

// The call whose handler this thread runs (ServedCall).
thread_local std::shared_ptr<mrpc::ResponseStreamState> t_served_call;

Ref new_sink(mrpc::RpcResponseSink sink) {
  auto slot = std::make_shared<ResponseSinkSlot>();
  slot->sink.emplace(std::move(sink));
  return box(cached_type(g_response_sink_type, g_response_sink_spec), std::move(slot));
}

// --- RequestStreamRecv -------------------------------------------------------------------------

struct RequestStreamSlot {
  std::mutex mu;
  std::optional<mrpc::RequestStream> stream;
};

struct RequestStreamData {
  std::shared_ptr<RequestStreamSlot> slot;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::shared_ptr<const mrpc::Headers> headers;
  std::uint64_t caller_origin = 0;
  std::uint64_t call_id = 0;
  std::uint64_t deadline_ns = 0;
};

// The next chunk; at the end, whether the caller ended the upload (the request is whole).
struct NextChunk {
  std::optional<SharedBytes> chunk;
  bool whole = true;
  bool truncated = false;  // cut because a chunk could not be delivered
};

constexpr std::string_view kRequestCutText =
    "vrpc:cancelled: request stream ended before the caller finished it (the call was cancelled, "
    "ran past its deadline, or the node shut down)";
constexpr std::string_view kRequestDroppedText = "vrpc:cancelled: request stream truncated: a chunk could not be delivered";

rt::awaitable<NextChunk> next_chunk(std::shared_ptr<RequestStreamSlot> slot) {
  std::optional<mrpc::RequestStream> stream;
  {
    std::lock_guard lock(slot->mu);
    stream.swap(slot->stream);
  }
  if (!stream) co_return NextChunk{};
  auto chunk = co_await stream->recv();
  if (!chunk) {
    // Ended: the stream is dropped for good. Only once does a cut stream say so.
    co_return NextChunk{std::nullopt, stream->complete() && !stream->truncated(), stream->truncated()};
  }
  std::lock_guard lock(slot->mu);
  slot->stream = std::move(stream);
  co_return NextChunk{std::move(chunk), true, false};
}

// A stream that ends without the caller's end of the upload raises RpcCancelledError: a
// handler must not take what it read for the whole request (it used to end the iteration
// as if it were).
PyObject* request_stream_next(PyObject* self) {
  auto& d = unbox<RequestStreamData>(self);
  auto next = blocking_wait(*d.runtime, next_chunk(d.slot));
  if (!next) return nullptr;
  if (next->chunk) return bytes_of(*next->chunk).release();
  if (next->whole) return nullptr;  // StopIteration
  return raise_spec({&exceptions::RpcCancelledError, std::string(next->truncated ? kRequestDroppedText : kRequestCutText)});
}

PyObject* request_stream_iter(PyObject* self) { return Ref::borrow(self).release(); }

PyGetSetDef g_request_stream_getset[] = {
    {"call_id", [](PyObject* s, void*) { return new_u64(unbox<RequestStreamData>(s).call_id).release(); }, nullptr,
     const_cast<char*>("The call id, stable for the call's lifetime."), nullptr},
    {"caller_origin", [](PyObject* s, void*) { return new_u64(unbox<RequestStreamData>(s).caller_origin).release(); }, nullptr,
     const_cast<char*>("The caller's origin hash."), nullptr},
    {"deadline_ns", [](PyObject* s, void*) { return new_u64(unbox<RequestStreamData>(s).deadline_ns).release(); }, nullptr,
     const_cast<char*>("The caller's deadline in absolute Unix nanoseconds; 0 for none."), nullptr},
    {"headers",
     [](PyObject* s, void*) -> PyObject* {
       const auto& h = *unbox<RequestStreamData>(s).headers;
       Ref list = Ref::steal(PyList_New(0));
       if (!list) return nullptr;
       for (const auto& header : h) {
         Ref name = Ref::steal(PyUnicode_DecodeUTF8(header.name.data(), static_cast<Py_ssize_t>(header.name.size()), "replace"));
         Ref value = bytes_of(header.value);
         if (!name || !value) return nullptr;
         Ref pair = Ref::steal(PyTuple_Pack(2, name.get(), value.get()));
         if (!pair || PyList_Append(list.get(), pair.get()) != 0) return nullptr;
       }
       return list.release();
     },
     nullptr, const_cast<char*>("The initial request's headers: a new list of (name, bytes) tuples."), nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
PyType_Slot g_request_stream_slots[] = {
    {Py_tp_doc, const_cast<char*>("The request chunks of a client-streaming or duplex call, handed to its\n"
                                  "Python handler. Iterate it; each step waits for the next chunk with the\n"
                                  "interpreter lock released.")},
    {Py_tp_iter, reinterpret_cast<void*>(request_stream_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(request_stream_next)},
    {Py_tp_getset, g_request_stream_getset},
    {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<RequestStreamData>)},
    {0, nullptr},
};
PyType_Spec g_request_stream_spec = {"_vyx.RequestStreamRecv", sizeof(Boxed<RequestStreamData>), 0,
                                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, g_request_stream_slots};
PyTypeObject* g_request_stream_type = nullptr;

// What a streaming handler's RequestStreamRecv is built from, gathered on the runtime side.
struct StreamParts {
  std::shared_ptr<RequestStreamSlot> slot;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::shared_ptr<const mrpc::Headers> headers;
  std::uint64_t caller_origin, call_id, deadline_ns;
};

StreamParts stream_parts(mrpc::RpcStreamingContext& ctx, mrpc::RequestStream requests,
                         std::shared_ptr<rt::GuardedRuntime> runtime) {
  auto slot = std::make_shared<RequestStreamSlot>();
  slot->stream.emplace(std::move(requests));
  return {std::move(slot), std::move(runtime), std::make_shared<const mrpc::Headers>(std::move(ctx.headers)),
          ctx.caller_origin, ctx.call_id, ctx.deadline_ns};
}

Ref new_stream(const StreamParts& p) {
  return box(cached_type(g_request_stream_type, g_request_stream_spec),
             RequestStreamData{p.slot, p.runtime, p.headers, p.caller_origin, p.call_id, p.deadline_ns});
}

// --- synchronous adapters ----------------------------------------------------------------------

std::string timeout_text(std::string_view prefix, HandlerTimeout t) {
  return fmt::format("{} did not respond within {} ms", prefix, t.ms());
}

// Runs `job` on a thread of the blocking pool of the runtime running this handler task, with
// the interpreter lock held there, and waits for it at most `t`; the job runs on to its end
// after a time-out, and its outcome is then dropped.
// A service bounds the blocking threads its handlers hold: without a free place the call is
// refused as overloaded and no thread is taken; the place goes with the job, also past a
// time-out.
// A job submitted, or the outcome that kept it from starting.
struct StartedJob {
  std::optional<RunResult> refused;
  rt::JoinHandle<RunResult> task;
};

// Submits `job` to the blocking pool of `rt`. With `early`, the job answers its unary call
// itself as soon as the handler returned, from the blocking thread: the call's task, which
// resumes later, then finds it answered.
// The place of a job on a service's blocking places: true when it may start (taken, or the
// service sets no bound), else the refusal is in `started`.
bool take_place(const std::shared_ptr<mrpc::BlockingWorkLimit>& limit, mrpc::BlockingWorkLimit::Place& place,
                StartedJob& started) {
  if (!limit) return true;
  place = mrpc::BlockingWorkLimit::try_take(limit);
  if (place) return true;
  started.refused = RunResult{RunResult::Kind::Overloaded, {}, 0, mrpc::blocking_overload_text(limit->limit())};
  return false;
}

// Submits `job`, holding `place`, to the blocking pool of `rt`.
rt::JoinHandle<RunResult> submit_blocking(const rt::Handle& rt, mrpc::BlockingWorkLimit::Place place,
                                          std::function<RunResult()> job,
                                          std::shared_ptr<mrpc::UnaryEarlyReply> early) {
  return rt.spawn_blocking([job = std::move(job), place = std::move(place), early = std::move(early)]() mutable {
    BlockingAllowed allowed;
    RunResult r = RunResult::failure("interpreter is shutting down");
    with_gil([&] {
      r = job();
      job = nullptr;  // the callable's and the arguments' references go while the lock is held
    });
    // The place goes before the answer: a caller that has its answer may call again at once, and
    // must not find the place still held by a thread that has only to return.
    place.reset();
    if (early) {
      // Answered here or by the time-out already: either way what the task returns next is
      // dropped.
      (void)early->answer(finalize(std::move(r)));
      return RunResult::failure("answered from the blocking thread");
    }
    return r;
  });
}

std::shared_ptr<StartedJob> start_blocking(const rt::Handle& rt, const std::shared_ptr<mrpc::BlockingWorkLimit>& limit,
                                           std::function<RunResult()> job,
                                           std::shared_ptr<mrpc::UnaryEarlyReply> early = nullptr) {
  auto started = std::make_shared<StartedJob>();
  mrpc::BlockingWorkLimit::Place place;
  if (!take_place(limit, place, *started)) return started;
  started->task = submit_blocking(rt, std::move(place), std::move(job), std::move(early));
  return started;
}

// A request of a unary service's lane: the handler's job, the call's early answer and the
// job's place on the service's blocking places, held until the answer is given (before it
// leaves with the run's other answers, so that a caller that has it finds the place free).
class UnaryLaneItem final : public LaneItem {
 public:
  UnaryLaneItem(std::function<RunResult()> job, std::shared_ptr<mrpc::UnaryEarlyReply> early,
                mrpc::BlockingWorkLimit::Place place)
      : job_(std::move(job)), early_(std::move(early)), place_(std::move(place)) {}

  void run(bool live) override {
    if (!live) return;
    result_ = job_();
    job_ = nullptr;  // the callable's and the arguments' references go while the lock is held
  }
  void answer() override {
    place_.reset();
    (void)early_->answer(finalize(std::move(result_)));
  }
  void run_alone(const rt::Handle& rt) override {
    // The job answers the call itself; its handle goes, as that of every self-answered call's
    // job does (the runtime drops a job not yet started when it shuts down).
    auto alone = submit_blocking(rt, std::move(place_), std::move(job_), std::move(early_));
  }

 private:
  std::function<RunResult()> job_;
  std::shared_ptr<mrpc::UnaryEarlyReply> early_;
  mrpc::BlockingWorkLimit::Place place_;
  RunResult result_ = RunResult::failure("interpreter is shutting down");
};

// Waits at most `t` for a started job; the job runs on to its end after a time-out, and its
// outcome is then dropped.
rt::awaitable<RunResult> await_blocking(std::string_view prefix, HandlerTimeout t, std::shared_ptr<StartedJob> started) {
  if (started->refused) co_return std::move(*started->refused);
  auto result = started->task.result();
  auto bounded = rt::timeout(t.duration(), std::move(result));
  auto waited = co_await std::move(bounded);
  if (!waited) co_return RunResult::failure(timeout_text(prefix, t));
  if (!*waited) {
    co_return RunResult::failure(fmt::format("{} blocking task failed: {}", prefix, waited->error().message()));
  }
  co_return std::move(**waited);
}

rt::awaitable<RunResult> run_blocking(std::string_view prefix, HandlerTimeout t,
                                      const std::shared_ptr<mrpc::BlockingWorkLimit>& limit,
                                      std::function<RunResult()> job) {
  auto current = rt::Runtime::current();
  if (!current) co_return RunResult::failure(std::string(prefix) + " blocking task failed: no runtime");
  auto started = start_blocking(*current, limit, std::move(job));
  co_return co_await await_blocking(prefix, t, std::move(started));
}

// Calls the handler with `args` (a tuple) under the lock and maps the outcome; `returns_body`
// handlers must return bytes, the others' value is ignored.
RunResult call_handler(PyObject* fn, PyObject* args, std::string_view prefix, bool returns_body,
                       std::string_view must_return) {
  // The handler may run until the interpreter exits (a stream that never ends): a thread the
  // interpreter ends inside it parks there, before any reference of this frame is dropped.
  Ref result = Ref::steal(parking_at_exit([&] { return PyObject_Call(fn, args, nullptr); }));
  if (!result) {
    Ref exc = fetch_pending();
    return map_exception(exc.get(), std::string(prefix) + " raised: ");
  }
  if (!returns_body) return RunResult::reply({});
  auto body = to_body(result.get());
  if (!body) return RunResult::failure(std::string(must_return) + conversion_exception_text(body.error()));
  return RunResult::reply(std::move(*body));
}

class SyncUnary final : public mrpc::RpcHandler {
 public:
  SyncUnary(SharedRef fn, HandlerTimeout t)
      : fn_(std::move(fn)), t_(t), timed_out_text_(timeout_text("Python handler", t)) {}

  // The job starts as the request is accepted, on the service's lane, and answers the call
  // from its blocking thread: no turn of a worker stands between the request and the handler,
  // nor between the handler's return and the response.
  // The fold then bounds the wait for the answer with one timer for all its calls, and no task
  // runs per call; a refused job is answered by `call`.
  std::optional<mrpc::SelfAnswered> prepare(mrpc::RpcContext& ctx, const rt::Handle& rt) override {
    if (!ctx.early_reply) {
      ctx.prepared = start_blocking(rt, ctx.blocking, job_for(ctx));
      return std::nullopt;
    }
    auto refused = std::make_shared<StartedJob>();
    mrpc::BlockingWorkLimit::Place place;
    if (!take_place(ctx.blocking, place, *refused)) {
      ctx.prepared = std::move(refused);
      return std::nullopt;
    }
    lane_->submit(rt, std::make_unique<UnaryLaneItem>(job_for(ctx), ctx.early_reply, std::move(place)));
    return mrpc::SelfAnswered{t_.bound(), mrpc::RpcHandlerError::internal(timed_out_text_)};
  }

  rt::awaitable<mrpc::HandlerResult<mrpc::RpcResponsePayload>> call(mrpc::RpcContext ctx) override {
    auto started = std::static_pointer_cast<StartedJob>(ctx.prepared);
    if (!started) {
      auto current = rt::Runtime::current();
      if (!current) co_return finalize(RunResult::failure("Python handler blocking task failed: no runtime"));
      started = start_blocking(*current, ctx.blocking, job_for(ctx));
    }
    // Named before the wait: a temporary inside a co_await expression is not safe here.
    auto run = await_blocking("Python handler", t_, std::move(started));
    auto r = co_await std::move(run);
    co_return finalize(std::move(r));
  }

 private:
  std::function<RunResult()> job_for(const mrpc::RpcContext& ctx) const {
    return [fn = fn_, body = ctx.request.body]() {
      Ref req = bytes_of(body);
      if (!req) return RunResult::failure("Python handler raised: " + handler_exception_text(fetch_pending().get()));
      Ref args = Ref::steal(PyTuple_Pack(1, req.get()));
      if (!args) return RunResult::failure("Python handler raised: " + handler_exception_text(fetch_pending().get()));
      return call_handler(fn.get(), args.get(), "Python handler", true, "Python handler must return bytes: ");
    };
  }

  SharedRef fn_;
  HandlerTimeout t_;
  std::string timed_out_text_;
  std::shared_ptr<HandlerLane> lane_ = std::make_shared<HandlerLane>();
};

class SyncStreaming final : public mrpc::RpcStreamingHandler {
 public:
  SyncStreaming(SharedRef fn, HandlerTimeout t) : fn_(std::move(fn)), t_(t) {}
  rt::awaitable<mrpc::HandlerResult<void>> call(mrpc::RpcContext ctx, mrpc::RpcResponseSink sink) override {
    SharedBytes body = SharedBytes::copy_of(ctx.request.body);
    auto held = std::make_shared<std::optional<mrpc::RpcResponseSink>>(std::move(sink));
    // Named before the wait: a temporary inside a co_await expression is not safe here.
    std::function<RunResult()> job = [fn = fn_, body, held]() {
      Ref req = bytes_of(body);
      if (!req) return RunResult::failure("Python streaming handler raised: " + handler_exception_text(fetch_pending().get()));
      ServedCall served((**held).stream_state());
      Ref s = new_sink(std::move(**held));
      held->reset();
      if (!s) return RunResult::failure("failed to build response sink: " + handler_exception_text(fetch_pending().get()));
      Ref args = Ref::steal(PyTuple_Pack(2, req.get(), s.get()));
      if (!args) return RunResult::failure("Python streaming handler raised: " + handler_exception_text(fetch_pending().get()));
      return call_handler(fn.get(), args.get(), "Python streaming handler", false, {});
    };
    auto run = run_blocking("Python streaming handler", t_, ctx.blocking, std::move(job));
    auto r = co_await std::move(run);
    co_return finalize_void(std::move(r));
  }

 private:
  SharedRef fn_;
  HandlerTimeout t_;
};

class SyncClientStream final : public mrpc::RpcClientStreamingHandler {
 public:
  SyncClientStream(SharedRef fn, HandlerTimeout t, std::shared_ptr<rt::GuardedRuntime> runtime)
      : fn_(std::move(fn)), t_(t), runtime_(std::move(runtime)) {}
  rt::awaitable<mrpc::HandlerResult<mrpc::RpcResponsePayload>> call(mrpc::RpcStreamingContext ctx,
                                                                   mrpc::RequestStream requests) override {
    auto parts = stream_parts(ctx, std::move(requests), runtime_);
    // Named before the wait: a temporary inside a co_await expression is not safe here.
    std::function<RunResult()> job = [fn = fn_, parts]() {
      Ref s = new_stream(parts);
      if (!s) return RunResult::failure("failed to build request stream: " + handler_exception_text(fetch_pending().get()));
      Ref args = Ref::steal(PyTuple_Pack(1, s.get()));
      if (!args) return RunResult::failure("Python client-streaming handler raised: " + handler_exception_text(fetch_pending().get()));
      return call_handler(fn.get(), args.get(), "Python client-streaming handler", true,
                          "Python client-streaming handler must return bytes: ");
    };
    auto run = run_blocking("Python client-streaming handler", t_, ctx.blocking, std::move(job));
    auto r = co_await std::move(run);
    co_return finalize(std::move(r));
  }

 private:
  SharedRef fn_;
  HandlerTimeout t_;
  std::shared_ptr<rt::GuardedRuntime> runtime_;
};

class SyncDuplex final : public mrpc::RpcDuplexHandler {
 public:
  SyncDuplex(SharedRef fn, HandlerTimeout t, std::shared_ptr<rt::GuardedRuntime> runtime)
      : fn_(std::move(fn)), t_(t), runtime_(std::move(runtime)) {}
  rt::awaitable<mrpc::HandlerResult<void>> call(mrpc::RpcStreamingContext ctx, mrpc::RequestStream requests,
                                                mrpc::RpcResponseSink sink) override {
    auto parts = stream_parts(ctx, std::move(requests), runtime_);
    auto held = std::make_shared<std::optional<mrpc::RpcResponseSink>>(std::move(sink));
    // Named before the wait: a temporary inside a co_await expression is not safe here.
    std::function<RunResult()> job = [fn = fn_, parts, held]() {
      Ref s = new_stream(parts);
      if (!s) return RunResult::failure("failed to build request stream: " + handler_exception_text(fetch_pending().get()));
      ServedCall served((**held).stream_state());
      Ref k = new_sink(std::move(**held));
      held->reset();
      if (!k) return RunResult::failure("failed to build response sink: " + handler_exception_text(fetch_pending().get()));
      Ref args = Ref::steal(PyTuple_Pack(2, s.get(), k.get()));
      if (!args) return RunResult::failure("Python duplex handler raised: " + handler_exception_text(fetch_pending().get()));
      return call_handler(fn.get(), args.get(), "Python duplex handler", false, {});
    };
    auto run = run_blocking("Python duplex handler", t_, ctx.blocking, std::move(job));
    auto r = co_await std::move(run);
    co_return finalize_void(std::move(r));
  }

 private:
  SharedRef fn_;
  HandlerTimeout t_;
  std::shared_ptr<rt::GuardedRuntime> runtime_;
};

// --- coroutine adapter -------------------------------------------------------------------------

class AsyncUnary final : public mrpc::RpcHandler {
 public:
  AsyncUnary(SharedRef fn, HandlerTimeout t) : fn_(std::move(fn)), t_(t) {}
  rt::awaitable<mrpc::HandlerResult<mrpc::RpcResponsePayload>> call(mrpc::RpcContext ctx) override {
    std::optional<CoroResult> pending;
    std::optional<RunResult> early;
    const bool ran = with_gil([&] {
      Ref req = bytes_of(ctx.request.body);
      Ref args = req ? Ref::steal(PyTuple_Pack(1, req.get())) : Ref();
      Ref coro = args ? Ref::steal(PyObject_Call(fn_.get(), args.get(), nullptr)) : Ref();
      if (!coro) {
        Ref exc = fetch_pending();
        early = map_exception(exc.get(), "Python handler raised: ");
        return;
      }
      auto dispatched = dispatch_handler_coro(std::move(coro));
      if (!dispatched) {
        early = map_exception(dispatched.error().get(), "Python handler raised: ");
        return;
      }
      pending.emplace(std::move(*dispatched));
    });
    if (!ran) co_return finalize(RunResult::failure("interpreter is shutting down"));
    if (early) co_return finalize(std::move(*early));

    using namespace boost::asio::experimental::awaitable_operators;
    auto on_cancel = cancelled(ctx.cancel);
    auto on_result = pending->wait();
    auto on_expiry = expired(t_);
    auto race = std::move(on_cancel) || std::move(on_result) || std::move(on_expiry);
    auto raced = co_await std::move(race);
    if (raced.index() == 0) co_return finalize(RunResult::failure("cancelled by caller"));
    if (raced.index() == 2) co_return finalize(RunResult::failure(timeout_text("Python async handler", t_)));
    CoroOutcome outcome = std::get<1>(std::move(raced));
    pending.reset();
    RunResult r = RunResult::failure("interpreter is shutting down");
    with_gil([&] {
      if (!outcome.ok) {
        r = map_exception(outcome.value.get(), "Python async handler raised: ");
      } else if (auto body = to_body(outcome.value.get())) {
        r = RunResult::reply(std::move(*body));
      } else {
        r = RunResult::failure("Python handler must return bytes: " + conversion_exception_text(body.error()));
      }
      outcome.value = SharedRef();
    });
    co_return finalize(std::move(r));
  }

 private:
  static rt::awaitable<bool> cancelled(mrpc::RpcCancellationToken token) {
    co_await token.cancelled();
    co_return true;
  }
  static rt::awaitable<bool> expired(HandlerTimeout t) {
    co_await rt::sleep(t.duration());
    co_return true;
  }

  SharedRef fn_;
  HandlerTimeout t_;
};

}  // namespace
}  // namespace rpc_handlers_local

std::string handler_exception_text(PyObject* exc) {
  if (exc == nullptr) return "unknown error";
  std::string name = "Exception";
  if (Ref q = Ref::steal(PyType_GetQualName(Py_TYPE(exc)))) {
    if (auto s = to_str(q.get())) name = std::string(*s);
  }
  PyErr_Clear();
  Ref text = Ref::steal(PyObject_Str(exc));
  if (!text) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  auto s = to_str(text.get());
  if (!s) {
    PyErr_Clear();
    return name + ": <exception str() failed>";
  }
  return name + ": " + std::string(*s);
}

std::shared_ptr<mrpc::RpcHandler> make_sync_unary(SharedRef callable, HandlerTimeout timeout) {
  return std::make_shared<SyncUnary>(std::move(callable), timeout);
}
std::shared_ptr<mrpc::RpcStreamingHandler> make_sync_streaming(SharedRef callable, HandlerTimeout timeout) {
  return std::make_shared<SyncStreaming>(std::move(callable), timeout);
}
std::shared_ptr<mrpc::RpcClientStreamingHandler> make_sync_client_stream(SharedRef callable, HandlerTimeout timeout,
                                                                         std::shared_ptr<rt::GuardedRuntime> runtime) {
  return std::make_shared<SyncClientStream>(std::move(callable), timeout, std::move(runtime));
}
std::shared_ptr<mrpc::RpcDuplexHandler> make_sync_duplex(SharedRef callable, HandlerTimeout timeout,
                                                         std::shared_ptr<rt::GuardedRuntime> runtime) {
  return std::make_shared<SyncDuplex>(std::move(callable), timeout, std::move(runtime));
}
std::shared_ptr<mrpc::RpcHandler> make_async_unary(SharedRef coroutine_function, HandlerTimeout timeout) {
  return std::make_shared<AsyncUnary>(std::move(coroutine_function), timeout);
}

Ref new_response_sink(mrpc::RpcResponseSink sink) { return new_sink(std::move(sink)); }

Ref new_request_stream(mrpc::RpcStreamingContext& ctx, mrpc::RequestStream requests,
                       std::shared_ptr<rt::GuardedRuntime> runtime) {
  return new_stream(stream_parts(ctx, std::move(requests), std::move(runtime)));
}

std::optional<Bytes> handler_reply_body(PyObject* value, std::string& failure) {
  auto body = to_body(value);
  if (body) return std::move(*body);
  failure = conversion_exception_text(body.error());
  return std::nullopt;
}

mrpc::HandlerResult<mrpc::RpcResponsePayload> handler_exception_result(PyObject* exc, std::string_view lead) {
  return finalize(map_exception(exc, lead));
}

mrpc::HandlerResult<mrpc::RpcResponsePayload> handler_reply(Bytes body) {
  return finalize(RunResult::reply(std::move(body)));
}

ServedCall::ServedCall(std::shared_ptr<mrpc::ResponseStreamState> call) : previous_(std::exchange(t_served_call, std::move(call))) {}
ServedCall::~ServedCall() { t_served_call = std::move(previous_); }

}  // namespace vyx::python::rpc

namespace vyx::python {
bool served_call_ended() noexcept { return rpc::t_served_call && rpc::t_served_call->ended(); }

PyObject* raise_served_call_ended() {
  if (rpc::t_served_call->truncated.load()) {
    return rpc::raise_spec({&exceptions::RpcCancelledError, fmt::format("vrpc:cancelled: {}", rpc::kStreamTruncatedText)});
  }
  return rpc::raise_spec(rpc::rpc_error_to_pyerr(mesh::rpc::RpcError::cancelled()));
}
}  // namespace vyx::python
