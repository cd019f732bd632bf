// Wake-ups without data, between tasks or from plain threads to tasks.
#pragma once

#include "core/rt/join_handle.h"

#include <memory>

namespace vyx::rt {

namespace detail {
class NotifyState;
}

// notify_one wakes the longest-waiting task; with nobody waiting it stores one permit (at most
// one), which the next notified() consumes at once, so a notification sent just before the
// wait begins is not lost. notify_waiters wakes everyone waiting now and stores nothing.
// Thread-safe; waits end with operation_aborted when their task is cancelled.
class Notify {
 public:
  Notify();
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_waiters();
  awaitable<void> notified();

 private:
  std::shared_ptr<detail::NotifyState> st_;
};

}  // namespace vyx::rt
