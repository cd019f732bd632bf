// Running an awaitable to completion from a plain thread.
#pragma once

#include "core/rt/runtime.h"

#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

namespace vyx::rt {

inline constexpr std::string_view kBlockOnFatalLine =
    "FATAL: block_on called from inside a runtime context; aborting to avoid a deadlock";

namespace detail {
// Writes `line` (and a newline) to standard error and aborts when the calling thread is inside
// any runtime context.
void abort_if_in_runtime(std::string_view line) noexcept;

// Runs `body` as a task of `core` on the calling thread, which drives it until it (and every
// operation it started) has finished; finishes `task` as cancelled when the runtime is stopping.
void run_here(const std::shared_ptr<RuntimeCore>& core, std::shared_ptr<TaskCore> task, awaitable<void> body);

// The body of a task run here: ends `state` with what `task` ended with, as a spawned task's
// driver does (cancelled when the frame is destroyed unfinished).
awaitable<void> drive_here(std::shared_ptr<TaskState<void>> state, awaitable<void> task);

// The untyped forms the templates below share: each runs `body` as one task of type void and
// rethrows what it threw. Every result type then costs only the small frame of store_result,
// not a task state, a driver and a join of its own.
void run_here_void(const Handle& rt, awaitable<void> body);
void block_on_void(const Handle& rt, awaitable<void> body, std::string_view fatal_line);
void block_on_here_void(const Handle& rt, awaitable<void> body, std::string_view fatal_line);

// Stores what `op` returns in `out`, which outlives the task that awaits this (its caller
// joins that task before reading `out`).
template <class T>
awaitable<void> store_result(awaitable<T> op, std::optional<T>& out) {
  out.emplace(co_await std::move(op));
}
}  // namespace detail

// True on a thread of any runtime's blocking pool, outside a task it runs here.
bool on_blocking_thread() noexcept;

// Runs `op` to completion as a task of `rt` on the calling thread and returns its value (or
// rethrows its exception; operation_aborted when the runtime shuts down first). The calling
// thread drives the task itself, inside the runtime's context: what the task waits for (a
// wake from another thread, a timer, a socket) resumes it here rather than on a worker, so a
// call that mostly waits costs no hop through the workers and back. Registered like a spawned
// task, so shutdown cancels it. For plain and blocking threads: a worker running a task here
// would leave the runtime's other tasks waiting meanwhile.
template <class T>
T run_here(const Handle& rt, awaitable<T> op) {
  if constexpr (std::is_void_v<T>) {
    detail::run_here_void(rt, std::move(op));
  } else {
    std::optional<T> out;
    detail::run_here_void(rt, detail::store_result(std::move(op), out));
    return std::move(*out);
  }
}

// Runs `op` as a task of `rt` and blocks the calling thread until it finishes, returning its
// value or rethrowing its exception (operation_aborted if the runtime shuts down first). The
// calling thread counts as entered into `rt` meanwhile. Blocking a thread that is itself inside
// a runtime could starve or deadlock that runtime, so that ends the process: `fatal_line` goes
// to standard error (nothing when it is empty) and the process aborts.
template <class T>
T block_on(const Handle& rt, awaitable<T> op, std::string_view fatal_line = kBlockOnFatalLine) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_void(rt, std::move(op), fatal_line);
  } else {
    std::optional<T> out;
    detail::block_on_void(rt, detail::store_result(std::move(op), out), fatal_line);
    return std::move(*out);
  }
}

template <class T>
T block_on(const Runtime& rt, awaitable<T> op, std::string_view fatal_line = kBlockOnFatalLine) {
  return block_on(rt.handle(), std::move(op), fatal_line);
}

// block_on for an operation that seldom waits, such as a poll of events already received: the
// calling thread drives it itself (run_here), so that neither its start nor its end costs waking
// a worker and then waking the caller again. The same refusal inside a runtime.
template <class T>
T block_on_here(const Handle& rt, awaitable<T> op, std::string_view fatal_line = kBlockOnFatalLine) {
  if constexpr (std::is_void_v<T>) {
    detail::block_on_here_void(rt, std::move(op), fatal_line);
  } else {
    std::optional<T> out;
    detail::block_on_here_void(rt, detail::store_result(std::move(op), out), fatal_line);
    return std::move(*out);
  }
}

template <class T>
T block_on_here(const Runtime& rt, awaitable<T> op, std::string_view fatal_line = kBlockOnFatalLine) {
  return block_on_here(rt.handle(), std::move(op), fatal_line);
}

}  // namespace vyx::rt
