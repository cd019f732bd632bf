#include "python/live_iter.h"

#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>

#include "core/rt/block_on.h"
#include "python/async_bridge.h"
#include "python/blocking.h"
#include "python/live_iter_types.h"

namespace vyx::python::live {

// ---- the state and the step ----

void Inner::close() {
  closed_.store(true, std::memory_order_seq_cst);
  std::vector<rt::JoinHandle<Step>> running;
  {
    std::lock_guard lock(steps_mu_);
    running.swap(steps_);
  }
  for (auto& s : running) s.cancel();
}

void Inner::track(const rt::JoinHandle<Step>& step) {
  {
    std::lock_guard lock(steps_mu_);
    std::erase_if(steps_, [](const auto& s) { return s.is_finished(); });
    steps_.push_back(step);
  }
  if (closed()) step.cancel();
}

rt::awaitable<Step> Inner::step(std::shared_ptr<Inner> self) {
  if (self->closed()) co_return Step::end();
  std::optional<rt::MutexGuard> guard;
  try {
    guard.emplace(co_await self->slot_mu_.lock());
  } catch (...) {
    self->close();
    co_return Step::end();
  }
  if (!self->source_) co_return Step::end();
  if (self->closed()) {
    self->source_.reset();
    co_return Step::end();
  }
  Step out;
  try {
    out = co_await self->source_->pull();
  } catch (...) {
    self->source_.reset();
    self->close();
    co_return Step::end();
  }
  if (out.kind != Step::Kind::Value) self->source_.reset();
  co_return out;
}

Step Inner::step_blocking(const std::shared_ptr<Inner>& self, const rt::Handle& runtime) {
  rt::detail::abort_if_in_runtime(rt::kBlockOnFatalLine);
  auto entered = runtime.enter();
  auto task = runtime.spawn(step(self));
  self->track(task);
  auto r = task.join_result();
  if (!r) return Step::end();  // the runtime stopped under the step
  return std::move(*r);
}

rt::awaitable<Step> Inner::step_waited(std::shared_ptr<Inner> self, rt::Handle runtime) {
  auto task = runtime.spawn(step(self));
  self->track(task);
  try {
    co_return co_await task.wait();
  } catch (...) {
    if (!rt::is_cancellation(std::current_exception())) co_return Step::end();
  }
  // The wait was cut short (Ctrl-C): the iterator closes, which cancels the step, and the step
  // is waited for.
  self->close();
  co_await boost::asio::this_coro::reset_cancellation_state();
  (void)co_await task.result();
  co_return Step::end();
}

// ---- the Python methods ----

inline namespace live_iter_local {
namespace {

// The outcome as the result of a step; nullptr with StopIteration left unset (the end), or
// with the exception set.
PyObject* deliver(Step&& out, RaiseError raise_error, bool async_end) {
  switch (out.kind) {
    case Step::Kind::Value: return std::move(**out.value).to_python().release();
    case Step::Kind::Error: raise_error(out.error); return nullptr;
    case Step::Kind::End: break;
  }
  if (async_end) PyErr_SetNone(PyExc_StopAsyncIteration);
  return nullptr;
}

// The step runs as a task of its own that a close can cancel; when the awaitable is abandoned
// (this body cancelled), the iterator is closed, which cancels the step too.
rt::awaitable<async_bridge::Completion> async_body(std::shared_ptr<Inner> inner, RaiseError raise_error) {
  auto step = async_bridge::bridge_runtime()->spawn(Inner::step(inner));
  inner->track(step);
  std::optional<Step> out;
  try {
    out.emplace(co_await step.wait());
  } catch (...) {
    inner->close();
    if (rt::is_cancellation(std::current_exception()) && !step.is_finished()) throw;
    out.emplace(Step::end());
  }
  co_return async_bridge::Completion([out = std::move(*out), raise_error]() mutable -> Ref {
    return Ref::steal(deliver(std::move(out), raise_error, true));
  });
}

}  // namespace
}  // namespace live_iter_local

PyObject* sync_iter(PyObject* self) { return Py_NewRef(self); }

PyObject* sync_next(PyObject* self) {
  SyncData& d = unbox<SyncData>(self);
  auto inner = d.inner;
  auto runtime = d.runtime;
  if (wait_refused_here()) return nullptr;
  if (_PyOS_IsMainThread() == 0 && !rt::in_runtime_context()) {
    Step out = without_gil([&] { return Inner::step_blocking(inner, runtime->handle()); });
    return deliver(std::move(out), d.raise_error, false);
  }
  // On the main thread a Ctrl-C ends the wait for the next item, and the iterator with it; a
  // service handler's thread drives the wait itself.
  std::string failure;
  auto out = wait_released(runtime->handle(), Inner::step_waited(inner, runtime->handle()), BlockingDrive::kSpawn,
                           failure, "");
  if (!out) {
    if (PyErr_Occurred()) return nullptr;
    out.emplace(Step::end());  // the runtime stopped under the step
  }
  return deliver(std::move(*out), d.raise_error, false);
}

PyObject* sync_close(PyObject* self, PyObject*) {
  unbox<SyncData>(self).inner->close();
  Py_RETURN_NONE;
}

PyObject* async_aiter(PyObject* self) { return Py_NewRef(self); }

PyObject* async_anext(PyObject* self) {
  const AsyncData& d = unbox<AsyncData>(self);
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::start(std::move(*bound), async_body(d.inner, d.raise_error)).release();
}

PyObject* async_close(PyObject* self, PyObject*) {
  unbox<AsyncData>(self).inner->close();
  Py_RETURN_NONE;
}

PyObject* async_aclose(PyObject* self, PyObject*) {
  unbox<AsyncData>(self).inner->close();
  auto bound = async_bridge::bind_to_running_loop();
  if (!bound) return nullptr;
  return async_bridge::ready(std::move(*bound), Ref()).release();
}

void dealloc_sync(PyObject* self) { dealloc_boxed<SyncData>(self); }
void dealloc_async(PyObject* self) { dealloc_boxed<AsyncData>(self); }

}  // namespace vyx::python::live
