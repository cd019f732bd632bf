// The one suspension mechanism under every runtime primitive (channels, oneshot, watch, notify,
// semaphore, mutex, join handles). A primitive keeps its state and its queues of waiters under
// one mutex; a waiter is linked into a queue, and whoever unlinks it (a waker or a canceller)
// is the only one who may complete it. Internal to the runtime.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace vyx::rt::detail {

// A non-owning reference to a callable; the callable must outlive every call.
template <class Sig>
class FunctionRef;

template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
  FunctionRef(F& f) noexcept  // NOLINT(google-explicit-constructor)
      : obj_(&f), call_([](void* o, A... a) -> R { return (*static_cast<F*>(o))(std::forward<A>(a)...); }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

class WaitList;

// One suspended caller. Primitives derive from it to carry what the waker hands over (a value,
// a grant). `resume` is installed by `park`/`park_blocking` before the waiter is linked.
// Invariant: a waiter is completed exactly once, by the party that unlinked it; after `wake`
// nobody touches it again (its owner may destroy it at once).
class Waiter {
 public:
  Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  bool linked() const noexcept { return list_ != nullptr; }

  bool cancelled = false;
  std::move_only_function<void()> resume;

 private:
  friend class WaitList;
  Waiter* prev_ = nullptr;
  Waiter* next_ = nullptr;
  WaitList* list_ = nullptr;
};

// The wakes the calling thread gathers instead of making them (GatheredWakes), in order.
inline thread_local std::vector<std::move_only_function<void()>>* tl_gathered_wakes = nullptr;

// Set while the calling thread wakes tasks in bursts (WakesInBursts).
inline thread_local bool tl_wakes_in_bursts = false;

// Completes an unlinked waiter. Safe under the owner's mutex: an asynchronous waiter only
// posts its continuation, a blocking one only signals a condition variable. On a thread that
// gathers its wakes, the completion is kept for later: the waiter stays suspended (and alive)
// until it runs.
inline void wake(Waiter& w) {
  auto resume = std::move(w.resume);
  if (tl_gathered_wakes != nullptr) {
    tl_gathered_wakes->push_back(std::move(resume));
    return;
  }
  resume();
}

// Intrusive FIFO of waiters; guarded by the owner's mutex.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }
  std::size_t size() const noexcept { return size_; }
  Waiter* front() const noexcept { return head_; }

  void push_back(Waiter& w) noexcept {
    w.list_ = this;
    w.prev_ = tail_;
    w.next_ = nullptr;
    (tail_ ? tail_->next_ : head_) = &w;
    tail_ = &w;
    ++size_;
  }

  Waiter* pop_front() noexcept {
    Waiter* w = head_;
    if (w) erase(*w);
    return w;
  }

  // Unlinks `w` if it is in this list.
  bool erase(Waiter& w) noexcept {
    if (w.list_ != this) return false;
    (w.prev_ ? w.prev_->next_ : head_) = w.next_;
    (w.next_ ? w.next_->prev_ : tail_) = w.prev_;
    w.prev_ = w.next_ = nullptr;
    w.list_ = nullptr;
    --size_;
    return true;
  }

  static bool erase_any(Waiter& w) noexcept { return w.list_ && w.list_->erase(w); }

  // Unlinks and wakes every waiter.
  void wake_all() {
    while (Waiter* w = pop_front()) wake(*w);
  }

 private:
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  std::size_t size_ = 0;
};

// The state of a primitive that waiters park on. `mutex` guards the owner's state and lists.
class WaitOwner {
 public:
  virtual ~WaitOwner() = default;

  // Called when a parked coroutine is cancelled. Returns true when this call unlinked the waiter
  // (the caller then completes it as cancelled), false when a waker got there first or when the
  // owner chooses to keep the waiter parked.
  virtual bool cancel(Waiter& w) noexcept;
  // Whether a wait on this owner ends on its task's stop. An owner whose cancel() keeps its
  // waiter parked (a race, which waits for its inner operation to finish) says no, and park()
  // then leaves a stop that has not landed yet to that cancel().
  virtual bool ends_on_stop() const noexcept { return true; }

  mutable std::mutex mutex;

 protected:
  // Runs under `mutex` after a cancelled waiter left its list: owners that grant in queue order
  // re-check whether the waiters behind it can now proceed.
  virtual void after_cancel_locked() noexcept {}
};

// How many tasks have a stop asked and not yet delivered into their coroutine: the delivery
// waits on the task's strand, behind the step running there if there is one. Nonzero for a
// moment after each stop, so a wait that finds it zero has no stop to look for.
extern std::atomic<int> undelivered_stops;

inline bool stop_may_be_undelivered() noexcept { return undelivered_stops.load(std::memory_order_relaxed) != 0; }

// Ends the calling wait with operation_aborted (unless the coroutine turned off raising on
// cancellation) when the task running on the calling thread has a stop queued behind its
// running step: the coroutine first makes one trip through its strand, where the stop is
// delivered ahead of it. Every wait of the runtime starts with
//   if (stop_may_be_undelivered()) co_await deliver_stop_here();
// so that a wait that would complete at once (an item queued, a change unseen, a yield) still
// ends on a stop that came while its task ran, and leaves what it would have taken in place.
boost::asio::awaitable<void> deliver_stop_here();

// Suspends the calling coroutine until `w` is woken. `link` is called once, with `w.resume`
// already installed; it locks the owner and either links `w` (returns true) or finds that no
// wait is needed (returns false; the coroutine then continues after one trip through its
// executor). Cancellation of the coroutine goes to `owner.cancel(w)`; when that unlinks the
// waiter, the coroutine resumes with boost::system::system_error(operation_aborted).
// The coroutine must run on a strand (every task of `Runtime::spawn` does).
boost::asio::awaitable<void> park(WaitOwner& owner, Waiter& w, FunctionRef<bool()> link);

// The same wait, ended at `deadline` when nobody has woken `w` by then: the waiter is unlinked
// through owner.cancel, as a cancellation would unlink it, and the call returns true (false
// when a waker came first, or `link` found no wait needed). The deadline is one timer on the
// coroutine's own strand, armed once `w` is linked, rather than a task of its own racing the
// wait: the caller pays for no spawn and no hand-over between threads.
boost::asio::awaitable<bool> park_until(WaitOwner& owner, Waiter& w, FunctionRef<bool()> link,
                                        std::chrono::steady_clock::time_point deadline);

// The same for a plain thread: blocks until `w` is woken. There is no cancellation.
void park_blocking(Waiter& w, FunctionRef<bool()> link);

}  // namespace vyx::rt::detail
