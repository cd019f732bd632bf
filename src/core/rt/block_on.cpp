/*
 * Awaitables of type void are run to completion in one of two ways: spawned on the runtime while
 * the caller blocks, or driven by the calling thread. Both end in a join, which hands the body's
 * exception to the caller.
 */
#include "core/rt/block_on.h"

#include <cstdlib>

#include "core/abort.h"

namespace vyx::rt::detail {

void abort_if_in_runtime(std::string_view line) noexcept {
  if (!in_runtime_context()) return;
  if (!line.empty()) core::abort_with_line(line);
  std::abort();
}

awaitable<void> drive_here(std::shared_ptr<TaskState<void>> state, awaitable<void> task) {
  struct FinishOnUnwind {
    TaskCore& task;
    ~FinishOnUnwind() { task.finish_unstarted(); }
  } unwind{*state};
  try {
    // Thrown inside the try, so a task cancelled before it starts ends with that exception and its
    // body never runs.
    if (state->cancel_requested()) throw_aborted();
    co_await std::move(task);
    state->finish_with_value();
  } catch (...) {
    state->finish_with_exception(std::current_exception());
  }
}

void run_here_void(const Handle& rt, awaitable<void> body) {
  auto state = std::make_shared<TaskState<void>>(TaskCore::Kind::Coroutine);
  run_here(rt.core(), state, drive_here(state, std::move(body)));
  JoinHandle<void>(std::move(state)).join();
}

void block_on_void(const Handle& rt, awaitable<void> body, std::string_view fatal_line) {
  // Must come before enter(), after which this thread itself counts as inside a runtime.
  abort_if_in_runtime(fatal_line);
  auto entered = rt.enter();
  rt.spawn(std::move(body)).join();
}

void block_on_here_void(const Handle& rt, awaitable<void> body, std::string_view fatal_line) {
  abort_if_in_runtime(fatal_line);
  run_here_void(rt, std::move(body));
}

}  // namespace vyx::rt::detail
