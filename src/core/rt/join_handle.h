// Handles to running tasks: await or block for a task's result, cancel it, ask whether it ended.
#pragma once

#include "core/rt/error.h"
#include "core/rt/wait.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

namespace vyx::rt {

template <class T = void>
using awaitable = boost::asio::awaitable<T>;

namespace detail {

class RuntimeCore;
class TaskCore;

// Starts `body` as a task of `core` on a strand of its own (or finishes `task` as cancelled
// when the runtime is stopping).
void launch(const std::shared_ptr<RuntimeCore>& core, std::shared_ptr<TaskCore> task, awaitable<void> body);
// Queues `job` on the blocking pool of `core`; `job` completes `task`.
void submit_blocking(const std::shared_ptr<RuntimeCore>& core, std::shared_ptr<TaskCore> task,
                     std::move_only_function<void()> job);

// The part of a task's shared state that does not depend on its result type. Owned jointly by
// the JoinHandle and the running coroutine (or queued blocking job); listed in the runtime's
// registry while it runs, so that shutdown can cancel it.
class TaskCore : public WaitOwner, public std::enable_shared_from_this<TaskCore> {
 public:
  enum class Kind : std::uint8_t { Coroutine, Blocking };
  explicit TaskCore(Kind kind) noexcept : kind_(kind) {}
  // Out of line: every task type's destructor ends here, and its members' teardown (the
  // cancellation slot, the strand, the runtime references) is compiled once.
  ~TaskCore() override;

  bool is_finished() const;
  bool cancel_requested() const noexcept { return cancel_requested_.load(std::memory_order_acquire); }
  // Cooperative: a coroutine task sees operation_aborted at its next wait; a blocking job that
  // has not started is dropped; a running blocking job is left to finish.
  void request_cancel();

  awaitable<void> wait_finished();
  void block_until_finished();

  // Ends, as cancelled, a task that never ran or never got to finish (refused by a stopping
  // runtime, a dropped blocking job, a frame destroyed unfinished). No effect once finished.
  void finish_unstarted();
  void finish_with_exception(std::exception_ptr e);

 protected:
  // Requires `mutex`; wakes every joiner.
  void finish_locked();
  // Requires `mutex` and a finished task: the error for a task without a value, or
  // ResultTaken; marks the result as taken when it returns nullopt.
  std::optional<JoinError> claim_locked();

  bool finished_ = false;
  bool taken_ = false;
  std::exception_ptr error_;

 private:
  friend class RuntimeCore;
  friend struct StopDelivery;
  friend boost::asio::awaitable<void> deliver_stop_here();

  // Takes the task off the list of undelivered stops, when a queued delivery runs or is dropped.
  void stop_delivered();
  // Whether the task's strand (or the context that drives it) runs on the calling thread.
  bool runs_on_this_thread() const noexcept;

  const Kind kind_;
  std::atomic<bool> cancel_requested_{false};
  WaitList joiners_;

  // Coroutine tasks only. The slot holds Asio's spawn-side cancellation handler. Every access
  // to it (installation by co_spawn, emission, retirement after the coroutine ended) runs on
  // the task's strand; no emission is posted once retirement has been scheduled, so every
  // emission runs before it.
  boost::asio::cancellation_signal signal_;
  boost::asio::any_io_executor strand_;
  bool launched_ = false;
  bool retiring_ = false;
  // A stop was asked and not yet delivered into the coroutine (the task is then listed among
  // the undelivered stops). Guarded by `mutex`.
  bool stop_undelivered_ = false;
  // Keeps the runtime's io_context alive for as long as the strand handler above exists.
  std::shared_ptr<RuntimeCore> core_;
  // Blocking jobs only: the pool to take a job back from when it is cancelled before it runs.
  std::weak_ptr<RuntimeCore> pool_;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
class TaskState final : public TaskCore {
 public:
  explicit TaskState(Kind kind) noexcept : TaskCore(kind) {}

  template <class... V>
  void finish_with_value(V&&... v) {
    std::lock_guard lock(mutex);
    if (finished_) return;
    value_.emplace(std::forward<V>(v)...);
    finish_locked();
  }

  // Requires a finished task.
  std::expected<T, JoinError> take() {
    std::lock_guard lock(mutex);
    if (auto err = claim_locked()) return std::unexpected(std::move(*err));
    if constexpr (std::is_void_v<T>) {
      value_.reset();
      return {};
    } else {
      T v = std::move(*value_);
      value_.reset();
      return v;
    }
  }

 private:
  std::optional<Stored<T>> value_;
};

// The state of tasks without a value, instantiated once in join_handle.cpp.
extern template class TaskState<void>;

// Throws JoinError's exception (for ResultTaken a std::logic_error).
[[noreturn]] void rethrow(const JoinError& e);
// Throws boost::system::system_error(operation_aborted), what an interrupted wait raises.
[[noreturn]] void throw_aborted();

template <class T>
awaitable<std::expected<T, JoinError>> join_result_async(std::shared_ptr<TaskState<T>> st) {
  co_await st->wait_finished();
  co_return st->take();
}

template <class T>
awaitable<T> join_async(std::shared_ptr<TaskState<T>> st) {
  co_await st->wait_finished();
  auto r = st->take();
  if (!r) rethrow(r.error());
  if constexpr (!std::is_void_v<T>) co_return std::move(*r);
}

}  // namespace detail

// True when `e` is the operation_aborted error that an interrupted wait raises.
bool is_cancellation(const std::exception_ptr& e) noexcept;

// The handle of one task started by `Runtime::spawn` or `Runtime::spawn_blocking`. Dropping it
// detaches the task, which keeps running. The result can be taken once, through `wait`,
// `result`, `join` or `join_result`; a later take reports `Error::ResultTaken`. Thread-safe.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) noexcept : state_(std::move(state)) {}

  bool valid() const noexcept { return state_ != nullptr; }
  bool is_finished() const { return state_->is_finished(); }

  // Asks the task to stop: its next wait (or the one it is in) raises
  // boost::system::system_error(operation_aborted), a wait of the runtime's even when what it
  // waits for is there already (it then takes nothing). An operation of Asio's own that
  // completes at once (a socket's, a descriptor's) may complete first: the wait after it
  // raises. A task that must still wait for cleanup after that calls
  // `co_await boost::asio::this_coro::reset_cancellation_state()` first.
  void cancel() const { state_->request_cancel(); }

  // The task's value; its exception is rethrown (a cancelled task's is operation_aborted).
  awaitable<T> wait() const { return detail::join_async(state_); }
  awaitable<std::expected<T, JoinError>> result() const { return detail::join_result_async(state_); }
  // Returns once the task has ended (its coroutine frame, with what it held, is gone), without
  // taking its result; any number may wait.
  awaitable<void> finished() const { co_await state_->wait_finished(); }

  // Blocking forms for plain threads. Calling them on a worker thread of the same runtime can
  // deadlock it; coroutines use `wait`/`result`.
  T join() const {
    auto r = join_result();
    if (!r) detail::rethrow(r.error());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  std::expected<T, JoinError> join_result() const {
    state_->block_until_finished();
    return state_->take();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace vyx::rt
