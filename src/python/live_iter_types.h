// The Python classes over a live iterator (live_iter.h): a blocking one whose __next__ waits
// on a runtime with the interpreter lock released, and an asynchronous one whose __anext__
// returns an awaitable of the module runtime. Both are made only by the binding methods that
// open the stream; neither can be constructed from Python.
//
// Traits: `using Pull`; `static Ref to_python(Item&&)` (with the interpreter lock);
// `static void raise_error(const std::string&)`; the type names and docstrings
// `kSyncName`, `kSyncDoc`, `kSyncCloseDoc`, `kAsyncName`, `kAsyncDoc`, `kAsyncCloseDoc`,
// `kAcloseDoc`.
#pragma once

#include <memory>

#include "core/rt/guarded_runtime.h"
#include "python/async_bridge.h"
#include "python/binding.h"
#include "python/live_iter.h"

namespace vyx::python::live {

template <class Traits>
struct IterTypes {
  using Pull = typename Traits::Pull;
  using In = Inner<Pull>;
  using Item = typename Pull::Item;

  struct SyncData {
    std::shared_ptr<In> inner;
    std::shared_ptr<rt::GuardedRuntime> runtime;
  };
  struct AsyncData {
    std::shared_ptr<In> inner;
  };

  // The outcome as the result of a step; nullptr with StopIteration left unset (the end), or
  // with the exception set.
  static PyObject* deliver(Outcome<Item>&& out, bool async_end) {
    switch (out.kind) {
      case Outcome<Item>::Kind::Value: return Traits::to_python(std::move(*out.value)).release();
      case Outcome<Item>::Kind::Error: Traits::raise_error(out.error); return nullptr;
      case Outcome<Item>::Kind::End: break;
    }
    if (async_end) PyErr_SetNone(PyExc_StopAsyncIteration);
    return nullptr;
  }

  static PyObject* sync_iter(PyObject* self) { return Py_NewRef(self); }

  static PyObject* sync_next(PyObject* self) {
    SyncData& d = unbox<SyncData>(self);
    auto inner = d.inner;
    auto runtime = d.runtime;
    Outcome<Item> out = without_gil([&] { return In::step_blocking(inner, runtime->handle()); });
    return deliver(std::move(out), false);
  }

  static PyObject* sync_close(PyObject* self, PyObject*) {
    unbox<SyncData>(self).inner->close();
    Py_RETURN_NONE;
  }

  static PyObject* async_aiter(PyObject* self) { return Py_NewRef(self); }

  // The step runs as a task of its own that a close can cancel; when the awaitable is
  // abandoned (this body cancelled), the iterator is closed, which cancels the step too.
  static rt::awaitable<async_bridge::Completion> async_body(std::shared_ptr<In> inner) {
    auto step = async_bridge::bridge_runtime()->spawn(In::step(inner));
    inner->track(step);
    std::optional<Outcome<Item>> out;
    try {
      out.emplace(co_await step.wait());
    } catch (...) {
      inner->close();
      if (rt::is_cancellation(std::current_exception()) && !step.is_finished()) throw;
      out.emplace(Outcome<Item>::end());
    }
    co_return async_bridge::Completion([out = std::move(*out)]() mutable -> Ref {
      return Ref::steal(deliver(std::move(out), true));
    });
  }

  static PyObject* async_anext(PyObject* self) {
    auto inner = unbox<AsyncData>(self).inner;
    auto bound = async_bridge::bind_to_running_loop();
    if (!bound) return nullptr;
    return async_bridge::start(std::move(*bound), async_body(std::move(inner))).release();
  }

  static PyObject* async_close(PyObject* self, PyObject*) {
    unbox<AsyncData>(self).inner->close();
    Py_RETURN_NONE;
  }

  static PyObject* async_aclose(PyObject* self, PyObject*) {
    unbox<AsyncData>(self).inner->close();
    auto bound = async_bridge::bind_to_running_loop();
    if (!bound) return nullptr;
    return async_bridge::ready(std::move(*bound), Ref()).release();
  }

  static inline PyMethodDef sync_methods[] = {
      {"close", sync_close, METH_NOARGS, Traits::kSyncCloseDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  static inline PyType_Slot sync_slots[] = {
      {Py_tp_doc, const_cast<char*>(Traits::kSyncDoc)},
      {Py_tp_iter, reinterpret_cast<void*>(sync_iter)},
      {Py_tp_iternext, reinterpret_cast<void*>(sync_next)},
      {Py_tp_methods, sync_methods},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<SyncData>)},
      {0, nullptr},
  };
  static inline PyType_Spec sync_spec = {Traits::kSyncName, sizeof(Boxed<SyncData>), 0,
                                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, sync_slots};
  static inline PyTypeObject* sync_type_slot = nullptr;

  static inline PyMethodDef async_methods[] = {
      {"close", async_close, METH_NOARGS, Traits::kAsyncCloseDoc},
      {"aclose", async_aclose, METH_NOARGS, Traits::kAcloseDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  static inline PyType_Slot async_slots[] = {
      {Py_tp_doc, const_cast<char*>(Traits::kAsyncDoc)},
      {Py_am_aiter, reinterpret_cast<void*>(async_aiter)},
      {Py_am_anext, reinterpret_cast<void*>(async_anext)},
      {Py_tp_methods, async_methods},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_boxed<AsyncData>)},
      {0, nullptr},
  };
  static inline PyType_Spec async_spec = {Traits::kAsyncName, sizeof(Boxed<AsyncData>), 0,
                                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, async_slots};
  static inline PyTypeObject* async_type_slot = nullptr;

  static PyTypeObject* sync_type() { return cached_type(sync_type_slot, sync_spec); }
  static PyTypeObject* async_type() { return cached_type(async_type_slot, async_spec); }

  static Ref make_sync(typename Pull::Stream stream, std::shared_ptr<rt::GuardedRuntime> runtime) {
    return box(sync_type(), SyncData{std::make_shared<In>(std::move(stream)), std::move(runtime)});
  }
  static Ref make_async(typename Pull::Stream stream) {
    return box(async_type(), AsyncData{std::make_shared<In>(std::move(stream))});
  }
};

}  // namespace vyx::python::live
