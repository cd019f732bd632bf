// Hooks for test fixtures, in the module `_vyx._testing`: what a test needs to reach and no
// user does. It is no part of the module's interface: it is in no __all__, has no stubs, and
// its functions may change with the tests that use them.
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "core/rt/guarded_runtime.h"
#include "python/areas.h"
#include "python/binding.h"
#include "python/interpreter_lock.h"
#include "python/placement.h"

namespace vyx::python {

inline namespace testing_local {
namespace {

// vyx_mesh(inbound_queue_capacity, *args, **kwargs): VyxMesh(*args, **kwargs) whose inbound
// shards each hold `inbound_queue_capacity` events until polled.
PyObject* vyx_mesh(PyObject*, PyObject* args, PyObject* kwargs) {
  if (PyTuple_GET_SIZE(args) < 1) {
    raise(PyExc_TypeError, "vyx_mesh() missing required argument 'inbound_queue_capacity' (pos 1)");
    return nullptr;
  }
  auto capacity = to_int<std::uint64_t>(PyTuple_GET_ITEM(args, 0));
  if (!capacity) {
    raise_named(capacity.error(), "inbound_queue_capacity");
    return nullptr;
  }
  Ref rest = Ref::steal(PyTuple_GetSlice(args, 1, PyTuple_GET_SIZE(args)));
  if (!rest) return nullptr;
  return new_vyx_mesh_for_tests(rest.get(), kwargs, *capacity);
}

// settle_released(timeout_s): True once the runtimes of the handles dropped so far have shut
// down, False if some still shut down after `timeout_s` seconds.
PyObject* settle_released(PyObject*, PyObject* arg) {
  const double seconds = PyFloat_AsDouble(arg);
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  const auto bound = std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
  const bool settled = without_gil([&] { return rt::GuardedRuntime::settle_released(bound); });
  return PyBool_FromLong(settled ? 1 : 0);
}

// interpreter_lock_held(fd): whether another thread holds the interpreter lock, read once this
// thread has let go of it and, for `fd` >= 0, a byte has come on `fd` (written by a thread
// that runs Python code, through `signal_holding_lock`); None where the state cannot be read.
PyObject* interpreter_lock_held(PyObject*, PyObject* arg) {
  const long fd = PyLong_AsLong(arg);
  if (fd == -1 && PyErr_Occurred()) return nullptr;
  const int state = without_gil([&] {
    char byte = 0;
    if (fd >= 0) {
      while (::read(static_cast<int>(fd), &byte, 1) < 0 && errno == EINTR) {
      }
    }
    return python_interpreter_lock_state();
  });
  if (state == kInterpreterLockUnknown) Py_RETURN_NONE;
  return PyBool_FromLong(state == kInterpreterLockHeld ? 1 : 0);
}

// signal_holding_lock(fd): writes one byte to `fd` without letting go of the interpreter lock
// (os.write lets go of it for the call), so that the reader wakes while this thread holds it.
PyObject* signal_holding_lock(PyObject*, PyObject* arg) {
  const long fd = PyLong_AsLong(arg);
  if (fd == -1 && PyErr_Occurred()) return nullptr;
  const char byte = 1;
  if (::write(static_cast<int>(fd), &byte, 1) != 1) return PyErr_SetFromErrno(PyExc_OSError);
  Py_RETURN_NONE;
}

PyMethodDef g_hooks[] = {
    {"vyx_mesh", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(vyx_mesh)), METH_VARARGS | METH_KEYWORDS,
     "vyx_mesh(inbound_queue_capacity, /, *args, **kwargs)\n--\n\n"
     "VyxMesh(*args, **kwargs) whose inbound shards each hold `inbound_queue_capacity` events\n"
     "until polled; beyond it events of fire-and-forget streams are dropped and counted."},
    {"settle_released", settle_released, METH_O,
     "settle_released(timeout_s, /)\n--\n\n"
     "True once the runtimes of the handles dropped so far have shut down (they do so on threads\n"
     "of their own), False if some are still shutting down after `timeout_s` seconds."},
    {"interpreter_lock_held", interpreter_lock_held, METH_O,
     "interpreter_lock_held(fd, /)\n--\n\n"
     "Whether another thread holds the interpreter lock once this one let go of it and, for\n"
     "`fd` >= 0, a byte came on `fd` (None where this interpreter's state cannot be read)."},
    {"signal_holding_lock", signal_holding_lock, METH_O,
     "signal_holding_lock(fd, /)\n--\n\n"
     "Writes one byte to `fd` without letting go of the interpreter lock."},
    {"placement_score", fastcall_method(placement::test_score), METH_FASTCALL | METH_KEYWORDS, placement::kTestScoreDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace testing_local

bool register_testing_hooks(PyObject* module) {
  Ref hooks = Ref::steal(PyModule_New("_vyx._testing"));
  if (!hooks) return false;
  if (PyModule_SetDocString(hooks.get(), "Hooks for test fixtures; no part of the module's interface.") < 0) return false;
  if (PyModule_AddFunctions(hooks.get(), g_hooks) < 0) return false;
  return PyModule_AddObjectRef(module, "_testing", hooks.get()) == 0;
}

}  // namespace vyx::python
