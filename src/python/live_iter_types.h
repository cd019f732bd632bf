// The Python classes over a live iterator (live_iter.h): a blocking one whose __next__ waits
// on a runtime with the interpreter lock released, and an asynchronous one whose __anext__
// returns an awaitable of the module runtime. Both are made only by the binding methods that
// open the stream; neither can be constructed from Python.
//
// Traits: `using Pull` (`using Stream`, `using Item` and
// `static rt::awaitable<Outcome<Item>> pull(Stream&)`); `static Ref to_python(Item&&)` (with the
// interpreter lock); `static void raise_error(const std::string&)`; the type names and
// docstrings `kSyncName`, `kSyncDoc`, `kSyncCloseDoc`, `kAsyncName`, `kAsyncDoc`,
// `kAsyncCloseDoc`, `kAcloseDoc`. Per Traits only the source, its items and the type tables are
// instantiated; the methods are shared (live_iter.cpp).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "core/rt/guarded_runtime.h"
#include "python/binding.h"
#include "python/live_iter.h"

namespace vyx::python::live {

using RaiseError = void (*)(const std::string&);

// The boxed state of the two Python classes.
struct SyncData {
  std::shared_ptr<Inner> inner;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  RaiseError raise_error;
};
struct AsyncData {
  std::shared_ptr<Inner> inner;
  RaiseError raise_error;
};

// The methods of the two classes.
PyObject* sync_iter(PyObject* self);
PyObject* sync_next(PyObject* self);
PyObject* sync_close(PyObject* self, PyObject*);
PyObject* async_aiter(PyObject* self);
PyObject* async_anext(PyObject* self);
PyObject* async_close(PyObject* self, PyObject*);
PyObject* async_aclose(PyObject* self, PyObject*);
void dealloc_sync(PyObject* self);
void dealloc_async(PyObject* self);

template <class Traits>
struct IterTypes {
  using Pull = typename Traits::Pull;

  struct Held final : Item {
    explicit Held(typename Pull::Item v) : value(std::move(v)) {}
    Ref to_python() && override { return Traits::to_python(std::move(value)); }
    typename Pull::Item value;
  };

  struct PullSource final : Source {
    explicit PullSource(typename Pull::Stream s) : stream(std::move(s)) {}
    rt::awaitable<Step> pull() override {
      auto out = co_await Pull::pull(stream);
      using Kind = typename decltype(out)::Kind;
      if (out.kind == Kind::Value) co_return Step::of(std::make_unique<Held>(std::move(*out.value)));
      if (out.kind == Kind::Error) co_return Step::failed(std::move(out.error));
      co_return Step::end();
    }
    typename Pull::Stream stream;
  };

  static inline PyMethodDef sync_methods[] = {
      {"close", sync_close, METH_NOARGS, Traits::kSyncCloseDoc},
      {nullptr, nullptr, 0, nullptr},
  };
  static inline PyType_Slot sync_slots[] = {
      {Py_tp_doc, const_cast<char*>(Traits::kSyncDoc)},
      {Py_tp_iter, reinterpret_cast<void*>(sync_iter)},
      {Py_tp_iternext, reinterpret_cast<void*>(sync_next)},
      {Py_tp_methods, sync_methods},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_sync)},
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
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_async)},
      {0, nullptr},
  };
  static inline PyType_Spec async_spec = {Traits::kAsyncName, sizeof(Boxed<AsyncData>), 0,
                                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, async_slots};
  static inline PyTypeObject* async_type_slot = nullptr;

  static PyTypeObject* sync_type() { return cached_type(sync_type_slot, sync_spec); }
  static PyTypeObject* async_type() { return cached_type(async_type_slot, async_spec); }

  static std::shared_ptr<Inner> inner_of(typename Pull::Stream stream) {
    return std::make_shared<Inner>(std::make_unique<PullSource>(std::move(stream)));
  }
  static Ref make_sync(typename Pull::Stream stream, std::shared_ptr<rt::GuardedRuntime> runtime) {
    return box(sync_type(), SyncData{inner_of(std::move(stream)), std::move(runtime), &Traits::raise_error});
  }
  static Ref make_async(typename Pull::Stream stream) {
    return box(async_type(), AsyncData{inner_of(std::move(stream)), &Traits::raise_error});
  }
};

}  // namespace vyx::python::live
