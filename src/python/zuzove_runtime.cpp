// The runtime of the synchronous log and model bindings, the quoted form of texts in their
// messages, and the raising of their three exception types.
#include <fmt/format.h>

#include <mutex>

#include "core/json_text.h"
#include "core/rt/per_process.h"
#include "python/exceptions.h"
#include "python/zuzove.h"

namespace vyx::python {

namespace {
struct ModuleRuntime {
  std::mutex mu;
  std::shared_ptr<rt::GuardedRuntime>* slot = nullptr;  // guarded by mu
};
}  // namespace

std::shared_ptr<rt::GuardedRuntime> make_runtime() {
  // One for each process: a child made by fork() builds its own at its first use, since the
  // parent's has no threads there and refuses every task (a model made in the child was refused
  // as an object made before the fork). Leaked on purpose: the runtime serves until the process
  // ends, also while the interpreter finalises, and is never shut down.
  static rt::PerProcess<ModuleRuntime> runtimes;
  auto& runtime = runtimes.get();
  std::lock_guard lock(runtime.mu);
  if (runtime.slot != nullptr) return *runtime.slot;
  auto built = rt::GuardedRuntime::create();
  if (!built) {
    raise(PyExc_RuntimeError, "failed to create the zuzove runtime: " + built.error().detail);
    return nullptr;
  }
  runtime.slot = new std::shared_ptr<rt::GuardedRuntime>(std::move(*built));
  return *runtime.slot;
}

std::string quoted_text(std::string_view text) { return core::json::debug_quote(text); }

bool refused_in_forked_child(std::uint64_t forks, std::string_view what) {
  if (rt::fork_generation() == forks) return false;
  raise(PyExc_RuntimeError,
        fmt::format("this {0} belongs to the process that opened it, not to a child made by fork(): a {0} opened "
                    "before the fork cannot be used in the child",
                    what));
  return true;
}

PyObject* written(const char* method, const zuzove::ZuzoveResult<std::uint64_t>& r) {
  if (!r) {
    raise_zuzove(std::string(method) + " failed: " + r.error().message());
    return nullptr;
  }
  return new_u64(*r).release();
}

PyObject* snapshot_tuple(const zuzove::SnapshotBytes& snap) {
  Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(snap.bytes.data()),
                                                   static_cast<Py_ssize_t>(snap.bytes.size())));
  if (!bytes) return nullptr;
  Ref last = snap.last_seq ? new_u64(*snap.last_seq) : Ref::borrow(Py_None);
  if (!last) return nullptr;
  return PyTuple_Pack(2, bytes.get(), last.get());
}

std::string debug_seq(const std::optional<std::uint64_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

void raise_zuzove(std::string_view message) {
  if (PyObject* t = exception_type(exceptions::ZuzoveError)) raise(t, message);
}
void raise_rezaz(std::string_view message) {
  if (PyObject* t = exception_type(exceptions::RezazError)) raise(t, message);
}
void raise_vyxdb(std::string_view message) {
  if (PyObject* t = exception_type(exceptions::VyxDbError)) raise(t, message);
}

}  // namespace vyx::python
