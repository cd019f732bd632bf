#include "core/rt/join_handle.h"

#include "core/rt/runtime_core.h"

#include <boost/asio/defer.hpp>

#include <stdexcept>
#include <string>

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
  boost::asio::defer(strand_, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

awaitable<void> TaskCore::wait_finished() {
  Waiter w;
  auto link = [&] {
    std::lock_guard lock(mutex);
    if (finished_) return false;
    joiners_.push_back(w);
    return true;
  };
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
