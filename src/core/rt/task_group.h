// One owner's background tasks: started together, told to stop together, waited for together.
#pragma once

#include "core/rt/error.h"
#include "core/rt/join_handle.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace vyx::rt {

class TaskGroupRef;

namespace detail {

class GroupState;

// A member's place in its group and in every group that group is a child of, held by the
// member's coroutine frame: the groups see the member leave however the frame ends (finished,
// failed, cancelled, or dropped unrun).
class GroupSeat {
 public:
  GroupSeat() = default;
  GroupSeat(std::shared_ptr<GroupState> group, const TaskCore* key) noexcept : group_(std::move(group)), key_(key) {}
  GroupSeat(GroupSeat&& o) noexcept : group_(std::move(o.group_)), key_(o.key_) {}
  GroupSeat& operator=(GroupSeat&&) = delete;
  ~GroupSeat();
  explicit operator bool() const noexcept { return group_ != nullptr; }

 private:
  std::shared_ptr<GroupState> group_;
  const TaskCore* key_ = nullptr;
};

// A seat for `task`, or an empty one when the group (or a group above it) is stopped.
GroupSeat take_seat(const std::shared_ptr<GroupState>& group, const std::shared_ptr<TaskCore>& task);

template <class T>
awaitable<T> seated(GroupSeat seat, awaitable<T> body) {
  (void)seat;
  co_return co_await std::move(body);
}

awaitable<void> wait_stopped(std::shared_ptr<GroupState> group);
// Runs `inner` until it finishes or the group stops; true when the stop cancelled it first.
awaitable<bool> run_until_stopped(std::shared_ptr<GroupState> group, awaitable<void> inner);

template <class T>
awaitable<std::expected<T, Stopped>> until_stopped(std::shared_ptr<GroupState> group, awaitable<T> op) {
  Outcome<T> out;
  const bool stopped = co_await run_until_stopped(std::move(group), capture(std::move(op), out));
  if (out.value) {
    if constexpr (std::is_void_v<T>) {
      co_return std::expected<void, Stopped>{};
    } else {
      co_return std::move(*out.value);
    }
  }
  if (stopped || !out.error) co_return std::unexpected(Stopped{});
  std::rethrow_exception(out.error);
}

awaitable<bool> sleep_unless_stopped(std::shared_ptr<GroupState> group, Clock::duration d);

}  // namespace detail

// A group's stop signal as its members keep it: copyable, holding the group's state rather
// than the group, so that a member may outlive the group object. Every wait of it ends when
// the group's `stop` is called, or at once when it already has been.
class StopSignal {
 public:
  // One atomic load: cheap enough for a hot path.
  bool stop_requested() const;

  // Completes once the group is stopped.
  awaitable<void> stopped() const { return detail::wait_stopped(st_); }

  // Runs `op` until it finishes or the group stops. On a stop `op` is cancelled and, once it
  // has finished, Stopped is returned; a value `op` produced anyway wins, and its exceptions
  // are rethrown. A group already stopped does not start `op`. Cancelling the caller cancels
  // `op`.
  template <class T>
  awaitable<std::expected<T, Stopped>> until_stopped(awaitable<T> op) const {
    return detail::until_stopped(st_, std::move(op));
  }

  // Sleeps for `d`; false when the stop ended the sleep early (or had already come).
  template <class Rep, class Period>
  awaitable<bool> sleep(std::chrono::duration<Rep, Period> d) const {
    return detail::sleep_unless_stopped(st_, detail::to_clock(d));
  }

 private:
  friend class TaskGroup;
  friend class TaskGroupRef;
  explicit StopSignal(std::shared_ptr<detail::GroupState> st) noexcept : st_(std::move(st)) {}
  std::shared_ptr<detail::GroupState> st_;
};

// The background tasks of one owner (a bus, a link, a connection) on one runtime.
//
// - `spawn` starts a member. Once the group is stopped it refuses: the task does not run and
//   its handle reports it cancelled, as a stopping runtime does.
// - `stop` closes the group to new members and fires its one stop signal: every wait on it
//   (`stopped`, `until_stopped`, `sleep`, here or through a kept StopSignal) ends. Members are not cancelled; each notices the
//   signal at its next wait and winds down as its owner wrote it to. Idempotent, callable from
//   any thread and from the members themselves.
// - `join` waits, up to a deadline, until every member has ended; `cancel` cuts short the
//   members that are still running (they see operation_aborted at their current wait).
//
// The members share the group's state, not the group object: destroying the group stops it
// without waiting, and members still running end on their own. Thread-safe.
class TaskGroup {
 public:
  using Duration = std::chrono::steady_clock::duration;

  explicit TaskGroup(Handle runtime);
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Moves the group itself: its members stay, and the moved-from object may only be destroyed.
  TaskGroup(TaskGroup&& o) noexcept = default;

  template <class T>
  JoinHandle<T> spawn(awaitable<T> task) {
    return spawn_into(runtime_, st_, std::move(task));
  }

  // Runs `fn()` on the runtime's blocking pool as a member, refused like `spawn` once the
  // group is stopped. A member still queued leaves the group when `cancel` drops it; one
  // already running cannot be interrupted, and ends when `fn` returns.
  template <class F>
  auto spawn_blocking(F&& fn) {
    return spawn_blocking_into(runtime_, st_, std::forward<F>(fn));
  }

  // A group of its own on the same runtime, nested in this one: its members are members of this
  // group too (this group's join, cancel and size count them), and this group's stop stops it.
  // Stopping, joining or cancelling the child touches only its own members.
  TaskGroup child() const;
  // A reference for callbacks and contexts that spawn into this group without owning it.
  TaskGroupRef ref() const;
  // The same, whose members run on `runtime` in place of the group's own: for an owner whose
  // callers come from more than one runtime.
  TaskGroupRef ref_on(Handle runtime) const;

  void stop();
  bool stop_requested() const;

  // The stop signal, for members to keep, and its waits (see StopSignal).
  StopSignal signal() const { return StopSignal(st_); }
  awaitable<void> stopped() const { return signal().stopped(); }
  template <class T>
  awaitable<std::expected<T, Stopped>> until_stopped(awaitable<T> op) const {
    return signal().until_stopped(std::move(op));
  }
  template <class Rep, class Period>
  awaitable<bool> sleep(std::chrono::duration<Rep, Period> d) const {
    return signal().sleep(d);
  }

  // Waits until every member has ended, for at most `deadline`; true when they all did.
  // Members still running at the deadline go on running.
  awaitable<bool> join(Duration deadline) const;
  // The same for a plain thread (never a worker thread of the group's runtime).
  bool join_blocking(Duration deadline) const;
  // Cancels every member still running.
  void cancel() const;
  // Members that have not ended yet.
  std::size_t size() const;

  const Handle& runtime() const noexcept { return runtime_; }

 private:
  friend class TaskGroupRef;
  TaskGroup(Handle runtime, std::shared_ptr<detail::GroupState> st) noexcept;

  template <class T>
  static JoinHandle<T> spawn_into(const Handle& runtime, const std::shared_ptr<detail::GroupState>& group,
                                  awaitable<T> task) {
    auto state = std::make_shared<detail::TaskState<T>>(detail::TaskCore::Kind::Coroutine);
    auto seat = detail::take_seat(group, state);
    if (!seat) {
      state->finish_unstarted();
      return JoinHandle<T>(std::move(state));
    }
    detail::launch(runtime.core(), state, Handle::drive(state, detail::seated(std::move(seat), std::move(task))));
    return JoinHandle<T>(std::move(state));
  }

  // A blocking member's job. It holds the member's seat: the member leaves once it has
  // finished and what `fn` holds is gone, or when the job is dropped unrun (cancelled while
  // queued, refused by a stopping runtime).
  template <class R, class Fn>
  struct BlockingMember {
    std::optional<detail::GroupSeat> seat;  // declared first: it goes last
    std::shared_ptr<detail::TaskState<R>> state;
    std::optional<Fn> fn;
    void operator()() {
      Handle::run_blocking(*state, *fn);
      fn.reset();
      seat.reset();
    }
  };

  template <class F>
  static auto spawn_blocking_into(const Handle& runtime, const std::shared_ptr<detail::GroupState>& group, F&& fn)
      -> JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    using R = std::invoke_result_t<std::decay_t<F>&>;
    auto state = std::make_shared<detail::TaskState<R>>(detail::TaskCore::Kind::Blocking);
    auto seat = detail::take_seat(group, state);
    if (!seat) {
      state->finish_unstarted();
      return JoinHandle<R>(std::move(state));
    }
    detail::submit_blocking(runtime.core(), state,
                            BlockingMember<R, std::decay_t<F>>{std::move(seat), state, std::forward<F>(fn)});
    return JoinHandle<R>(std::move(state));
  }

  Handle runtime_;
  std::shared_ptr<detail::GroupState> st_;
};

// A task group as a callback or a context keeps it: copyable, holding the group's state rather
// than the group. Spawning through it makes a member of the group, refused (the task does not
// run, its handle reports it cancelled) once the group is stopped or destroyed.
class TaskGroupRef {
 public:
  template <class T>
  JoinHandle<T> spawn(awaitable<T> task) const {
    return TaskGroup::spawn_into(runtime_, st_, std::move(task));
  }
  template <class F>
  auto spawn_blocking(F&& fn) const {
    return TaskGroup::spawn_blocking_into(runtime_, st_, std::forward<F>(fn));
  }
  StopSignal signal() const { return StopSignal(st_); }
  bool stop_requested() const { return signal().stop_requested(); }
  const Handle& runtime() const noexcept { return runtime_; }

 private:
  friend class TaskGroup;
  TaskGroupRef(Handle runtime, std::shared_ptr<detail::GroupState> st) noexcept
      : runtime_(std::move(runtime)), st_(std::move(st)) {}
  Handle runtime_;
  std::shared_ptr<detail::GroupState> st_;
};

inline TaskGroupRef TaskGroup::ref() const { return TaskGroupRef(runtime_, st_); }
inline TaskGroupRef TaskGroup::ref_on(Handle runtime) const { return TaskGroupRef(std::move(runtime), st_); }

}  // namespace vyx::rt
