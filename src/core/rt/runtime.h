// The asynchronous runtime: worker threads running one Asio io_context, a bounded pool of
// threads for blocking work, task spawning with join handles, and the thread-local marker that
// tells code whether it runs inside a runtime.
#pragma once

#include "core/rt/error.h"
#include "core/rt/join_handle.h"
#include "core/rt/per_process.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace vyx::rt {

struct RuntimeOptions {
  // 0: one worker per processor available to the process: its affinity mask, or fewer where a
  // CPU quota of its control groups allows it less time (usable_processors).
  std::size_t worker_threads = 0;
  // Worker names are "<thread_name>-<index>" when `number_threads`, else `thread_name` itself;
  // blocking threads are "<thread_name>-blk". The system keeps at most 15 bytes of a name.
  std::string thread_name = "vyx-rt";
  bool number_threads = true;
  // Blocking threads start on demand up to this bound and end after `blocking_keep_alive` idle.
  std::size_t max_blocking_threads = 64;
  std::chrono::milliseconds blocking_keep_alive{10'000};
  // How long a waiting shutdown lets cancelled tasks and running blocking jobs finish before
  // it stops the io_context and leaves stragglers to end on their own.
  std::chrono::milliseconds shutdown_grace{5'000};
};

enum class ShutdownMode : std::uint8_t {
  Wait,    // cancel every task, wait (up to the grace) for tasks and threads, join the threads
  Detach,  // cancel every task and return at once; the threads end by themselves when drained
};

class EnterGuard;
class TaskGroup;

// A shared, non-owning reference to a runtime: spawning through it works until the runtime
// shuts down, after which new tasks end as cancelled without running. Copyable; keeps the
// runtime's internals (not its threads) alive.
class Handle {
 public:
  explicit Handle(std::shared_ptr<detail::RuntimeCore> core) noexcept : core_(std::move(core)) {}

  // Runs `task` on its own strand of the runtime. The awaitable must not refer to objects that
  // die before it finishes.
  template <class T>
  [[nodiscard]] JoinHandle<T> spawn(awaitable<T> task) const {
    auto state = std::make_shared<detail::TaskState<T>>(detail::TaskCore::Kind::Coroutine);
    detail::launch(core_, state, drive(state, std::move(task)));
    return JoinHandle<T>(std::move(state));
  }

  // Runs `fn()` on a blocking-pool thread: file-system work, foreign callbacks, anything that
  // blocks. Exceptions are captured like a task's.
  template <class F>
  [[nodiscard]] auto spawn_blocking(F&& fn) const -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<detail::TaskState<R>>(detail::TaskCore::Kind::Blocking);
    auto job = [state, f = std::forward<F>(fn)]() mutable { run_blocking(*state, f); };
    detail::submit_blocking(core_, state, std::move(job));
    return JoinHandle<R>(std::move(state));
  }

  // The io_context's executor, for sockets and timers owned by tasks of this runtime.
  boost::asio::any_io_executor executor() const;
  bool is_shutting_down() const;
  // Marks the calling thread as inside this runtime until the guard is destroyed.
  [[nodiscard]] EnterGuard enter() const;

  const std::shared_ptr<detail::RuntimeCore>& core() const noexcept { return core_; }

 private:
  friend class TaskGroup;

  template <class T>
  static awaitable<void> drive(std::shared_ptr<detail::TaskState<T>> state, awaitable<T> task) {
    // Ends the task as cancelled if the frame is destroyed before it finished (a runtime
    // stopped past its grace destroys what it could not run).
    struct FinishOnUnwind {
      detail::TaskCore& task;
      ~FinishOnUnwind() { task.finish_unstarted(); }
    } unwind{*state};
    try {
      if (state->cancel_requested()) detail::throw_aborted();
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        state->finish_with_value();
      } else {
        state->finish_with_value(co_await std::move(task));
      }
    } catch (...) {
      state->finish_with_exception(std::current_exception());
    }
  }

  // Runs a blocking job's `f` and ends its task with what it returned or threw.
  template <class R, class F>
  static void run_blocking(detail::TaskState<R>& state, F& f) {
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        state.finish_with_value();
      } else {
        state.finish_with_value(f());
      }
    } catch (...) {
      state.finish_with_exception(std::current_exception());
    }
  }

  std::shared_ptr<detail::RuntimeCore> core_;
};

// Tasks without a value, spawned all over the tree: instantiated once in runtime.cpp.
extern template JoinHandle<void> Handle::spawn<void>(awaitable<void> task) const;

// Owns a runtime: its io_context, worker threads and blocking pool. Destroying it shuts the
// runtime down with ShutdownMode::Wait. Every task is cancelled at shutdown; objects bound to
// the executor (sockets, timers) must belong to tasks or be destroyed before the runtime.
class Runtime {
 public:
  static std::expected<Runtime, RuntimeError> create(RuntimeOptions options = {});

  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&& other) noexcept;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  const Handle& handle() const noexcept { return handle_; }
  template <class T>
  [[nodiscard]] JoinHandle<T> spawn(awaitable<T> task) const {
    return handle_.spawn(std::move(task));
  }
  template <class F>
  [[nodiscard]] auto spawn_blocking(F&& fn) const {
    return handle_.spawn_blocking(std::forward<F>(fn));
  }
  boost::asio::any_io_executor executor() const { return handle_.executor(); }
  [[nodiscard]] EnterGuard enter() const;

  // Stops accepting tasks, cancels the running ones and stops the threads. Idempotent. On a
  // thread of this runtime a waiting shutdown cannot join that thread, so it detaches instead.
  void shutdown(ShutdownMode mode = ShutdownMode::Wait);

  // The runtime whose thread or entered scope the caller is in, if any.
  static std::optional<Handle> current();

 private:
  explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) noexcept : handle_(std::move(core)) {}
  Handle handle_;
};

// True on worker and blocking threads of any runtime, inside `block_on` and inside an
// entered scope.
bool in_runtime_context() noexcept;

// Marks the calling thread as inside a runtime for its lifetime; restores the previous mark.
class EnterGuard {
 public:
  ~EnterGuard();
  EnterGuard(const EnterGuard&) = delete;
  EnterGuard& operator=(const EnterGuard&) = delete;

 private:
  friend class Handle;
  explicit EnterGuard(std::shared_ptr<detail::RuntimeCore> core);
  std::shared_ptr<detail::RuntimeCore> core_;
  detail::RuntimeCore* previous_;
  std::uint8_t previous_role_;
};

// Lets other tasks run before the caller continues.
awaitable<void> yield_now();

// Raises operation_aborted when the calling task has been stopped (unless it reset its
// cancellation state since, or turned off raising), as its next wait would; otherwise returns
// at once, without a trip through the executor. For a coroutine that goes on between waits
// with work a stop should cut short: a wait that returns because what it waited for came
// first ends normally even when a stop reached the task meanwhile.
awaitable<void> stop_point();

}  // namespace vyx::rt
