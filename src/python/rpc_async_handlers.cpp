// Coroutine functions serving the server-streaming, client-streaming and duplex shapes: the
// coroutine runs on the dispatcher loop, and the adapter waits for it on the runtime against
// the call's cancellation and the handler time-out. Leaving the wait early releases the
// pending result, which cancels the coroutine on its loop.
#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/rt/time.h"
#include "python/rpc_async.h"
#include "python/rpc_handlers.h"

namespace vyx::python::rpc {

// Lets Python coroutine functions answer mesh calls through three handler interfaces. Each
// adapter's call() wraps the making of its Python arguments in a callback and passes it to
// run_coroutine, which runs it under the interpreter lock, dispatches the resulting coroutine and
// races its outcome against cancellation and expiry. Every ending becomes a Reply: a body, an
// empty body or an internal error. The streaming and duplex adapters then reduce it to success or
// error, since their responses travel through the sink object given to Python. The adapters hold
// the callable, the time-out and, where requests are streamed in, the runtime; the factories at
// the end create them.
inline namespace rpc_async_handlers_local {
namespace {

namespace mrpc = mesh::rpc;
using Reply = mrpc::HandlerResult<mrpc::RpcResponsePayload>;

// The texts of one adapter.
struct CoroTexts {
  const char* kind;         // "async streaming handler"
  const char* before;       // an exception before dispatch: this, then the exception text
  const char* must_return;  // null: the coroutine's value is not examined
};

// The value true is not read: run_coroutine looks at which operand of the race finished, and this
// one is index 0.
rt::awaitable<bool> cancelled(mrpc::RpcCancellationToken token) {
  co_await token.cancelled();
  co_return true;
}
// Index 2 of the race; it finishes once the handler's whole time allowance has passed.
rt::awaitable<bool> expired(HandlerTimeout t) {
  co_await rt::sleep(t.duration());
  co_return true;
}

// The pending exception as an object; cleared.
Ref fetch_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* tb = nullptr;
  // Normalising turns a bare class or raw arguments into a real exception instance. The fetched
  // references belong to this function: the type and traceback are released below and the value is
  // handed to the returned Ref.
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return Ref::steal(value);
}

Reply internal(std::string text) { return std::unexpected(mrpc::RpcHandlerError::internal(std::move(text))); }

// One call: `build_args` makes the argument tuple under the lock (nullptr with the exception
// set); the coroutine made from it is dispatched and waited for.
rt::awaitable<Reply> run_coroutine(SharedRef fn, HandlerTimeout t, mrpc::RpcCancellationToken cancel,
                                   const CoroTexts& texts, std::function<Ref()> build_args) {
  // Once the locked section below has run, exactly one of these is set: pending for a dispatched
  // coroutine, early for a failure before that.
  std::optional<CoroResult> pending;
  std::optional<Reply> early;
  const bool ran = with_gil([&] {
    Ref args = build_args();
    build_args = nullptr;  // the argument objects' other references go under the lock
    Ref coro = args ? Ref::steal(PyObject_Call(fn.get(), args.get(), nullptr)) : Ref();
    args = Ref();
    // An empty coro means that either build_args or the call itself failed; both leave the Python
    // exception pending, so one branch reports both.
    if (!coro) {
      Ref exc = fetch_exception();
      early = handler_exception_result(exc.get(), texts.before);
      return;
    }
    auto dispatched = dispatch_handler_coro(std::move(coro));
    if (!dispatched) {
      early = handler_exception_result(dispatched.error().get(), texts.before);
      return;
    }
    pending.emplace(std::move(*dispatched));
  });
  // Tested before early, because a section that did not run leaves both optionals empty and
  // pending must not be used.
  if (!ran) co_return internal("interpreter is shutting down");
  if (early) co_return std::move(*early);

  using namespace boost::asio::experimental::awaitable_operators;
  // Each operand named before the wait: a temporary inside a co_await expression is not safe
  // with this compiler.
  auto on_cancel = cancelled(cancel);
  auto on_result = pending->wait();
  auto on_expiry = expired(t);
  // The chained operators give one flat variant: 0 is cancellation, 1 the coroutine's outcome, 2
  // expiry. The index tests below depend on this order of operands.
  auto race = std::move(on_cancel) || std::move(on_result) || std::move(on_expiry);
  auto raced = co_await std::move(race);
  if (raced.index() == 0) co_return internal("cancelled by caller");
  if (raced.index() == 2) {
    co_return internal(fmt::format("Python {} did not respond within {} ms", texts.kind, t.ms()));
  }
  CoroOutcome outcome = std::get<1>(std::move(raced));
  pending.reset();
  // This reply stands if with_gil cannot run the conversion; otherwise each branch overwrites it.
  Reply r = internal("interpreter is shutting down");
  with_gil([&] {
    if (!outcome.ok) {
      r = handler_exception_result(outcome.value.get(), fmt::format("Python {} raised: ", texts.kind));
    } else if (texts.must_return == nullptr) {
      // The coroutine's value is ignored and an empty body stands for success.
      r = handler_reply({});
    } else {
      // handler_reply_body explains a value it does not accept in failure, which is appended to
      // the must_return text.
      std::string failure;
      if (auto body = handler_reply_body(outcome.value.get(), failure)) {
        r = handler_reply(std::move(*body));
      } else {
        r = internal(texts.must_return + failure);
      }
    }
    // Drops the Python object while the lock is still held, not at the end of the frame, where it
    // no longer is.
    outcome.value = SharedRef();
  });
  co_return r;
}

// Keeps an error unchanged and discards a body, for the interfaces whose result is void.
mrpc::HandlerResult<void> no_payload(Reply r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Copies the body into a new bytes object, so it must run under the interpreter lock. An empty Ref
// means the exception is set.
Ref bytes_of(const mrpc::SharedBytes& b) {
  return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

// The null must_return marks a handler whose return value carries no reply; of the three shapes,
// client-streaming alone has to return bytes.
constexpr CoroTexts kStreaming{"async streaming handler", "Python async streaming handler raised: ", nullptr};
constexpr CoroTexts kClientStream{"async client-streaming handler", "Python async client-streaming handler raised: ",
                                  "Python async client-streaming handler must return bytes: "};
constexpr CoroTexts kDuplex{"async duplex handler", "Python async duplex handler raised: ", nullptr};

class AsyncStreaming final : public mrpc::RpcStreamingHandler {
 public:
  AsyncStreaming(SharedRef fn, HandlerTimeout t) : fn_(std::move(fn)), t_(t) {}
  rt::awaitable<mrpc::HandlerResult<void>> call(mrpc::RpcContext ctx, mrpc::RpcResponseSink sink) override {
    auto body = mrpc::SharedBytes::copy_of(ctx.request.body);
    // A std::function target must be copyable, so the sink sits behind a shared pointer that
    // copies of the lambda can share. The optional lets the builder empty it after moving the sink
    // out.
    auto held = std::make_shared<std::optional<mrpc::RpcResponseSink>>(std::move(sink));
    std::function<Ref()> build = [body, held]() -> Ref {
      Ref req = bytes_of(body);
      if (!req) return {};
      Ref s = new_response_sink(std::move(**held));
      held->reset();
      if (!s) return {};
      return Ref::steal(PyTuple_Pack(2, req.get(), s.get()));
    };
    auto run = run_coroutine(fn_, t_, ctx.cancel, kStreaming, std::move(build));
    auto r = co_await std::move(run);
    co_return no_payload(std::move(r));
  }

 private:
  SharedRef fn_;
  HandlerTimeout t_;
};

class AsyncClientStream final : public mrpc::RpcClientStreamingHandler {
 public:
  AsyncClientStream(SharedRef fn, HandlerTimeout t, std::shared_ptr<rt::GuardedRuntime> runtime)
      : fn_(std::move(fn)), t_(t), runtime_(std::move(runtime)) {}
  rt::awaitable<Reply> call(mrpc::RpcStreamingContext ctx, mrpc::RequestStream requests) override {
    auto cancel = ctx.cancel;
    // Capturing the parameters by reference works because they live in this coroutine's frame,
    // which is suspended on run_coroutine while the builder runs. The builder moves the request
    // stream out, so it can run just once.
    std::function<Ref()> build = [&ctx, &requests, this]() -> Ref {
      Ref s = new_request_stream(ctx, std::move(requests), runtime_);
      if (!s) return {};
      return Ref::steal(PyTuple_Pack(1, s.get()));
    };
    auto run = run_coroutine(fn_, t_, cancel, kClientStream, std::move(build));
    auto r = co_await std::move(run);
    co_return r;
  }

 private:
  SharedRef fn_;
  HandlerTimeout t_;
  std::shared_ptr<rt::GuardedRuntime> runtime_;
};

class AsyncDuplex final : public mrpc::RpcDuplexHandler {
 public:
  AsyncDuplex(SharedRef fn, HandlerTimeout t, std::shared_ptr<rt::GuardedRuntime> runtime)
      : fn_(std::move(fn)), t_(t), runtime_(std::move(runtime)) {}
  rt::awaitable<mrpc::HandlerResult<void>> call(mrpc::RpcStreamingContext ctx, mrpc::RequestStream requests,
                                                mrpc::RpcResponseSink sink) override {
    auto cancel = ctx.cancel;
    // The tuple fixes the handler's positional arguments: request stream first, response sink
    // second. If making the sink fails, the stream object already made is released on return.
    std::function<Ref()> build = [&ctx, &requests, &sink, this]() -> Ref {
      Ref s = new_request_stream(ctx, std::move(requests), runtime_);
      if (!s) return {};
      Ref k = new_response_sink(std::move(sink));
      if (!k) return {};
      return Ref::steal(PyTuple_Pack(2, s.get(), k.get()));
    };
    auto run = run_coroutine(fn_, t_, cancel, kDuplex, std::move(build));
    auto r = co_await std::move(run);
    co_return no_payload(std::move(r));
  }

 private:
  SharedRef fn_;
  HandlerTimeout t_;
  std::shared_ptr<rt::GuardedRuntime> runtime_;
};

}  // namespace
}  // namespace rpc_async_handlers_local

// The streaming factory takes no runtime, as its request is a single body; the two below need one
// to build the request stream object.
std::shared_ptr<mrpc::RpcStreamingHandler> make_async_streaming(SharedRef fn, HandlerTimeout timeout) {
  return std::make_shared<AsyncStreaming>(std::move(fn), timeout);
}
std::shared_ptr<mrpc::RpcClientStreamingHandler> make_async_client_stream(SharedRef fn, HandlerTimeout timeout,
                                                                          std::shared_ptr<rt::GuardedRuntime> runtime) {
  return std::make_shared<AsyncClientStream>(std::move(fn), timeout, std::move(runtime));
}
std::shared_ptr<mrpc::RpcDuplexHandler> make_async_duplex(SharedRef fn, HandlerTimeout timeout,
                                                          std::shared_ptr<rt::GuardedRuntime> runtime) {
  return std::make_shared<AsyncDuplex>(std::move(fn), timeout, std::move(runtime));
}

}  // namespace vyx::python::rpc
