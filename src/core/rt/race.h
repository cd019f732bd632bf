// Running an operation that something else may cut short (a deadline, a stop signal), while
// its caller waits for it to finish. Internal to the runtime: only its source files include
// this.
#pragma once

#include "core/rt/wait.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/strand.hpp>

#include <memory>

namespace vyx::rt::detail {

// `inner` runs on a strand of its own; `interrupt()` (from any thread) cancels it, so that it
// sees operation_aborted at its current wait. The caller stays parked until `inner` has
// finished, since it may refer to the caller's frame; cancelling the caller interrupts
// `inner`. Every emission into the inner operation's cancellation slot runs on the strand and
// only while the operation is unfinished.
class Race : public WaitOwner, public std::enable_shared_from_this<Race> {
 public:
  explicit Race(const boost::asio::any_io_executor& ex);

  // Starts `inner` on the strand. Called once; interrupts issued after it reach `inner`.
  void start(boost::asio::awaitable<void> inner);
  // Waits for `inner` to finish; true when an interrupt() came first. Called once, by the task
  // that started the race.
  boost::asio::awaitable<bool> finish();
  void interrupt();

  // On the strand only: whether `inner` has finished.
  bool finished_on_strand() const noexcept { return finished_on_strand_; }

  boost::asio::strand<boost::asio::any_io_executor> strand;

 protected:
  // Runs on the strand once `inner` has finished, before the caller resumes.
  virtual void on_finished() {}

 private:
  bool cancel(Waiter&) noexcept override;
  bool ends_on_stop() const noexcept override { return false; }
  void emit_on_strand();

  boost::asio::cancellation_signal signal_;
  WaitList waiters_;
  bool finished_ = false;     // guarded by `mutex`
  bool interrupted_ = false;  // guarded by `mutex`
  bool finished_on_strand_ = false;  // touched on the strand only
};

}  // namespace vyx::rt::detail
