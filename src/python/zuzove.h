// What the log and model binding areas share: the process-wide runtime of the synchronous
// log and model bindings, the handle records of the task and memory models (which the
// database bundle also hands out), and the class accessors each area exports to the others.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rt/block_on.h"
#include "core/rt/guarded_runtime.h"
#include "core/rt/per_process.h"
#include "python/binding.h"
#include "python/blocking.h"
#include "storage/rezaz/manager.h"
#include "storage/zuzove/memories/memories.h"
#include "storage/zuzove/tasks/tasks.h"

namespace vyx::python {

// The runtime of the synchronous log and model bindings: built on first need (with the
// interpreter lock held), kept for the life of the process and never shut down. Fold tasks,
// watch publishers and every blocking tail, watch and wait of these bindings run on it.
// nullptr with RuntimeError set when it cannot be built; a later call tries again.
std::shared_ptr<rt::GuardedRuntime> make_runtime();

// Runs `op` to completion on `runtime` with the interpreter lock released and returns its
// value; nullopt with RuntimeError set when the runtime stopped under it.
template <class T>
std::optional<T> run_blocking(const std::shared_ptr<rt::GuardedRuntime>& runtime, rt::awaitable<T> op);

// The log manager behind a Rezaz object, or nullptr with TypeError (naming `param`) set.
std::shared_ptr<rezaz::Rezaz> rezaz_of(PyObject* arg, std::string_view param);
PyTypeObject* rezaz_type();
// The Rezaz methods that take a VyxMesh (rezaz_switches.cpp), and their docstrings.
// The log manager of a Rezaz object.
std::shared_ptr<rezaz::Rezaz> rezaz_manager_of(PyObject* self);
PyObject* rezaz_enable_replication(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* rezaz_enable_greedy_dorozivod(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* rezaz_enable_gravity_for_greedy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* rezaz_disable_greedy_dorozivod(PyObject* self, PyObject*);
PyObject* rezaz_disable_gravity_for_greedy(PyObject* self, PyObject*);
PyObject* rezaz_greedy_cached_channel_count(PyObject* self, PyObject*);
PyObject* rezaz_greedy_prometheus_text(PyObject* self, PyObject*);
enum class RezazSwitch { kReplication, kGreedy, kGravity };
const char* rezaz_switch_doc(RezazSwitch which);
PyTypeObject* rezaz_file_type();
PyTypeObject* async_rezaz_file_type();
PyTypeObject* rezaz_event_type();
PyTypeObject* rezaz_tail_iter_type();
PyTypeObject* async_rezaz_tail_iter_type();
PyTypeObject* write_token_type();
// The fields of a WriteToken object, or nullopt with TypeError naming `param` set.
std::optional<rezaz::WriteToken> write_token_of(PyObject* arg, std::string_view param);

// The handle records of the task and memory models: the shared core adapter and the runtime
// its fold runs on.
struct PyTasksAdapter {
  std::shared_ptr<zuzove::TasksAdapter> inner;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::uint64_t forks = rt::fork_generation();  // of the process that opened the model
  // What the handle keeps alive for the object that gave it out (a VyxDb's release), if any.
  std::shared_ptr<const void> keeps;
};
struct PyMemoriesAdapter {
  std::shared_ptr<zuzove::MemoriesAdapter> inner;
  std::shared_ptr<rt::GuardedRuntime> runtime;
  std::uint64_t forks = rt::fork_generation();  // of the process that opened the model
  // What the handle keeps alive for the object that gave it out (a VyxDb's release), if any.
  std::shared_ptr<const void> keeps;
};

// A log or model opened before a fork() stays the parent's: its next sequence number and its
// files' ends live in the parent, so a write from the child took the seq the parent wrote next
// and damaged the log ("damaged log: ... seq 1 does not follow seq 1 ..." at its next open), and
// a model's reads take locks that a parent thread (the fold's) may have held at the fork. True,
// with RuntimeError set, in a child made by fork() after `forks` was noted; `what` names the
// object ("log", "model").
bool refused_in_forked_child(std::uint64_t forks, std::string_view what);
inline bool model_refused_in_forked_child(std::uint64_t forks) { return refused_in_forked_child(forks, "model"); }

// Opens (or restores, when `snapshot` is set) a model on `rz` with the interpreter lock
// released; nullopt with the exception set on failure.
struct ModelSnapshot {
  Bytes state;
  std::optional<std::uint64_t> last_seq;
};
std::optional<PyTasksAdapter> open_tasks(const std::shared_ptr<rezaz::Rezaz>& rz, std::uint64_t origin_hash,
                                         bool persistent, std::optional<ModelSnapshot> snapshot);
std::optional<PyMemoriesAdapter> open_memories(const std::shared_ptr<rezaz::Rezaz>& rz, std::uint64_t origin_hash,
                                               bool persistent, std::optional<ModelSnapshot> snapshot);
Ref wrap_tasks(PyTasksAdapter handle);
Ref wrap_memories(PyMemoriesAdapter handle);

PyTypeObject* tasks_adapter_type();
PyTypeObject* memories_adapter_type();
PyTypeObject* task_type();
PyTypeObject* memory_type();
PyTypeObject* task_watch_iter_type();
PyTypeObject* memory_watch_iter_type();
PyTypeObject* async_tasks_adapter_type();
PyTypeObject* async_memories_adapter_type();
PyTypeObject* async_task_watch_iter_type();
PyTypeObject* async_memory_watch_iter_type();
PyTypeObject* workflow_adapter_type();
PyTypeObject* workflow_task_state_type();
PyTypeObject* workflow_status_counts_type();
PyTypeObject* shard_group_type();
PyTypeObject* join_result_type();
PyTypeObject* trigger_engine_type();
PyTypeObject* trigger_action_type();
PyTypeObject* vyxdb_type();

// Sets ZuzoveError, RezazError or VyxDbError with `message`.
void raise_zuzove(std::string_view message);
void raise_rezaz(std::string_view message);
void raise_vyxdb(std::string_view message);

// The result of a model write: its seq as an int, or ZuzoveError "<method> failed: <core text>".
PyObject* written(const char* method, const zuzove::ZuzoveResult<std::uint64_t>& r);
// A model snapshot as the tuple (state_bytes, last_seq or None).
PyObject* snapshot_tuple(const zuzove::SnapshotBytes& snap);
// "Some(<n>)" or "None", as the fold-stopped messages write a position.
std::string debug_seq(const std::optional<std::uint64_t>& v);

// A text in double quotes with quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view text);

template <class T>
std::optional<T> run_blocking(const std::shared_ptr<rt::GuardedRuntime>& runtime, rt::awaitable<T> op) {
  std::string failure;
  auto out = wait_released(runtime->handle(), std::move(op), BlockingDrive::kSpawn, failure, "runtime operation failed");
  if (!out && !PyErr_Occurred()) raise(PyExc_RuntimeError, failure);
  return out;
}

}  // namespace vyx::python
