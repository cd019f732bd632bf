// Running an awaitable to completion from a plain thread.
#pragma once

#include "core/rt/runtime.h"

#include <string_view>
#include <utility>

namespace vyx::rt {

inline constexpr std::string_view kBlockOnFatalLine =
    "FATAL: block_on called from inside a runtime context; aborting to avoid a deadlock";

namespace detail {
// Writes `line` (and a newline) to standard error and aborts when the calling thread is inside
// any runtime context.
void abort_if_in_runtime(std::string_view line) noexcept;
}  // namespace detail

// Runs `op` as a task of `rt` and blocks the calling thread until it finishes, returning its
// value or rethrowing its exception (operation_aborted if the runtime shuts down first). The
// calling thread counts as entered into `rt` meanwhile. Blocking a thread that is itself inside
// a runtime could starve or deadlock that runtime, so that ends the process: `fatal_line` goes
// to standard error (nothing when it is empty) and the process aborts.
template <class T>
T block_on(const Handle& rt, awaitable<T> op, std::string_view fatal_line = kBlockOnFatalLine) {
  detail::abort_if_in_runtime(fatal_line);
  auto entered = rt.enter();
  return rt.spawn(std::move(op)).join();
}

template <class T>
T block_on(const Runtime& rt, awaitable<T> op, std::string_view fatal_line = kBlockOnFatalLine) {
  return block_on(rt.handle(), std::move(op), fatal_line);
}

}  // namespace vyx::rt
