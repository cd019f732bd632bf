// Wake-ups without data, between tasks or from plain threads to tasks.
#pragma once

#include "core/rt/join_handle.h"

#include <functional>
#include <memory>
#include <vector>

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

// Gathers the wake-ups the calling thread makes while it lives (of tasks waiting on a Notify or
// on any other primitive of the runtime) instead of making each at once. A plain thread that
// wakes many tasks in a row hands each to the runtime's shared queue, and each such hand-off to
// an idle worker can wait until workers woken before it are scheduled; made together from one
// task instead, the wakes go on that worker's own queue and the woken tasks run there in turn.
// take() ends the gathering and hands over what was gathered, in wake order, for run(); what is
// still gathered when the object ends is woken then. One at a time on a thread.
class GatheredWakes {
 public:
  using Wakes = std::vector<std::move_only_function<void()>>;

  GatheredWakes();
  ~GatheredWakes();
  GatheredWakes(const GatheredWakes&) = delete;
  GatheredWakes& operator=(const GatheredWakes&) = delete;

  bool empty() const noexcept { return wakes_.empty(); }
  Wakes take();
  // Makes the wakes, in order, leaving none.
  static void run(Wakes& wakes);

 private:
  void end() noexcept;
  Wakes wakes_;
  Wakes* previous_ = nullptr;
  bool gathering_ = true;
};

// Marks the calling thread, while it lives, as one that wakes tasks in bursts (a receive thread
// working through a batch of packets). Its wakes and spawns reach a runtime's workers through
// the runtime's inbox: one write to an eventfd for all that come before a worker takes them,
// where a signal to an idle worker each could wait on the workers signalled before. Other
// threads signal an idle worker at once, which ends a lone wake's wait soonest.
class WakesInBursts {
 public:
  WakesInBursts() noexcept;
  ~WakesInBursts();
  WakesInBursts(const WakesInBursts&) = delete;
  WakesInBursts& operator=(const WakesInBursts&) = delete;

 private:
  bool previous_;
};

}  // namespace vyx::rt
