// Reads whether some thread holds the interpreter lock from the interpreter's own state, for
// which CPython has no public call. Its layout is that of the interpreter the module is built
// for: 3.11 keeps one lock in the runtime state (later versions keep one per interpreter), and
// any other version reports that it cannot tell. C, as the interpreter's internal headers are.
#define Py_BUILD_CORE 1
#include <Python.h>

#include "python/interpreter_lock.h"

#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
#include "internal/pycore_runtime.h"

int python_interpreter_lock_state(void) {
  // -1 until the interpreter made the lock, then 0 or 1.
  const int locked = _Py_atomic_load_relaxed(&_PyRuntime.ceval.gil.locked);
  return locked < 0 ? kInterpreterLockUnknown : locked != 0 ? kInterpreterLockHeld : kInterpreterLockFree;
}
#else
int python_interpreter_lock_state(void) { return kInterpreterLockUnknown; }
#endif
