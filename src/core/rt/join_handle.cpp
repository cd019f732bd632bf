#include "core/rt/join_handle.h"

#include "core/rt/per_process.h"
#include "core/rt/runtime_core.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vyx::rt {
namespace asio = boost::asio;

bool is_cancellation(const std::exception_ptr& e) noexcept {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

namespace detail {

std::atomic<int> undelivered_stops{0};

namespace {

// The tasks counted by undelivered_stops. Touched only while some stop is undelivered.
struct UndeliveredStops {
  std::mutex mutex;
  std::vector<TaskCore*> tasks;
};

// One list for each process: a child made by fork() runs none of its parent's tasks, and a
// parent thread that held the list's lock (or was making it) at the fork would have the child's
// first stop wait for good. Never destroyed: tasks may end at exit.
PerProcess<UndeliveredStops> g_undelivered;

UndeliveredStops& undelivered() { return g_undelivered.get(); }

void list_undelivered(TaskCore* task) {
  auto& u = undelivered();
  std::lock_guard lock(u.mutex);
  u.tasks.push_back(task);
  undelivered_stops.store(static_cast<int>(u.tasks.size()), std::memory_order_relaxed);
}

void unlist_undelivered(TaskCore* task) {
  auto& u = undelivered();
  std::lock_guard lock(u.mutex);
  if (auto it = std::find(u.tasks.begin(), u.tasks.end(), task); it != u.tasks.end()) {
    *it = u.tasks.back();
    u.tasks.pop_back();
  }
  undelivered_stops.store(static_cast<int>(u.tasks.size()), std::memory_order_relaxed);
}

}  // namespace

// The delivery of a stop, queued on the task's strand. One that is dropped unrun (its
// io_context stopped first) takes the task off the list all the same.
struct StopDelivery {
  std::shared_ptr<TaskCore> task;

  explicit StopDelivery(std::shared_ptr<TaskCore> t) noexcept : task(std::move(t)) {}
  StopDelivery(StopDelivery&&) noexcept = default;
  StopDelivery& operator=(StopDelivery&&) = delete;
  ~StopDelivery() {
    if (task) task->stop_delivered();
  }

  void operator()() {
    auto t = std::move(task);
    t->stop_delivered();
    t->signal_.emit(asio::cancellation_type::terminal);
  }
};

void TaskCore::stop_delivered() {
  std::lock_guard lock(mutex);
  if (std::exchange(stop_undelivered_, false)) unlist_undelivered(this);
}

bool TaskCore::runs_on_this_thread() const noexcept {
  using Strand = asio::strand<asio::io_context::executor_type>;
  if (const auto* s = strand_.target<Strand>()) return s->running_in_this_thread();
  if (const auto* e = strand_.target<asio::io_context::executor_type>()) return e->running_in_this_thread();
  return false;
}

asio::awaitable<void> deliver_stop_here() {
  // A listed task is alive (its delivery, queued or dropped, unlists it first), and its
  // strand stays set until it retires, after every delivery.
  bool here = false;
  {
    auto& u = undelivered();
    std::lock_guard lock(u.mutex);
    here = std::any_of(u.tasks.begin(), u.tasks.end(), [](const TaskCore* t) { return t->runs_on_this_thread(); });
  }
  if (!here) co_return;
  // The task running here has a stop queued on its strand. One trip through the strand lets it
  // be delivered as it would be to a wait that parked (the cancellation state marked, as every
  // later wait then sees), and the wait ends on it before it takes anything. This coroutine
  // may be one that runs inside the stopped task's strand (the inner operation of a deadline)
  // rather than the task's own: it ends on the task's stop all the same.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (co_await asio::this_coro::throw_if_cancelled()) throw_aborted();
}

void rethrow(const JoinError& e) { std::rethrow_exception(e.exception); }

void throw_aborted() { throw boost::system::system_error(asio::error::operation_aborted); }

TaskCore::~TaskCore() = default;

template class TaskState<void>;

bool TaskCore::is_finished() const {
  std::lock_guard lock(mutex);
  return finished_;
}

void TaskCore::request_cancel() {
  cancel_requested_.store(true, std::memory_order_release);
  if (kind_ == Kind::Blocking) {
    if (auto pool = pool_.lock()) pool->withdraw(*this);
    return;
  }
  std::lock_guard lock(mutex);
  if (finished_ || retiring_ || !launched_) return;  // not launched: the body checks the flag
  // Delivered on the strand, behind the step running now if there is one; until then a wait
  // of the task's (deliver_stop_here) finds it listed.
  if (!std::exchange(stop_undelivered_, true)) list_undelivered(this);
  boost::asio::defer(strand_, StopDelivery(shared_from_this()));
}

awaitable<void> TaskCore::wait_finished() {
  Waiter w;
  auto link = [&] {
    std::lock_guard lock(mutex);
    if (finished_) return false;
    joiners_.push_back(w);
    return true;
  };
  if (stop_may_be_undelivered()) co_await deliver_stop_here();
  if (is_finished()) co_return;
  co_await park(*this, w, link);
}

void TaskCore::block_until_finished() {
  Waiter w;
  auto link = [&] {
    std::lock_guard lock(mutex);
    if (finished_) return false;
    joiners_.push_back(w);
    return true;
  };
  park_blocking(w, link);
}

void TaskCore::finish_unstarted() {
  std::lock_guard lock(mutex);
  if (finished_) return;
  cancel_requested_.store(true, std::memory_order_release);
  error_ = std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted));
  finish_locked();
}

void TaskCore::finish_with_exception(std::exception_ptr e) {
  std::lock_guard lock(mutex);
  if (finished_) return;
  error_ = std::move(e);
  finish_locked();
}

void TaskCore::finish_locked() {
  finished_ = true;
  joiners_.wake_all();
}

std::optional<JoinError> TaskCore::claim_locked() {
  if (taken_) {
    return JoinError{Error::ResultTaken,
                     std::make_exception_ptr(std::logic_error(std::string(message(Error::ResultTaken))))};
  }
  taken_ = true;
  if (!error_) return std::nullopt;
  const bool cancelled = cancel_requested() && is_cancellation(error_);
  return JoinError{cancelled ? Error::Cancelled : Error::TaskFailed, error_};
}

}  // namespace detail
}  // namespace vyx::rt
