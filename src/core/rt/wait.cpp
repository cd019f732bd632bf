#include "core/rt/wait.h"

#include "core/rt/runtime_core.h"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>

namespace vyx::rt::detail {
namespace asio = boost::asio;

bool WaitOwner::cancel(Waiter& w) noexcept {
  std::lock_guard lock(mutex);
  if (!WaitList::erase_any(w)) return false;
  after_cancel_locked();
  return true;
}

namespace {

// Lives in the coroutine's cancellation slot while it is parked. The slot is cleared by the
// awaitable's handler when it runs, and both run on the coroutine's strand, so the hook never
// outlives the waiter it points to.
struct CancelHook {
  WaitOwner* owner;
  Waiter* waiter;

  void operator()(asio::cancellation_type_t type) const {
    if (type == asio::cancellation_type::none) return;
    if (!owner->cancel(*waiter)) return;
    waiter->cancelled = true;
    wake(*waiter);
  }
};

}  // namespace

asio::awaitable<void> park(WaitOwner& owner, Waiter& w, FunctionRef<bool()> link) {
  if (stop_may_be_undelivered() && owner.ends_on_stop()) co_await deliver_stop_here();
  auto initiate = [&owner, &w, link](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The pending wait counts as work of the executor, as any asynchronous operation does.
    auto work = asio::prefer(asio::get_associated_executor(handler),
                             asio::execution::outstanding_work.tracked);
    // The runtime whose worker parks the coroutine is the one its strand runs on; a coroutine
    // that a thread drives itself (run_here) has a context of its own and none.
    RuntimeCore* home = current_worker_core();
    w.resume = [&w, home, work = std::move(work), handler = std::move(handler)]() mutable {
      boost::system::error_code ec;
      if (w.cancelled) ec = asio::error::operation_aborted;
      // Always through the executor: a waker never runs the woken coroutine on its own stack.
      // Deferred: woken by a worker of the same runtime, the coroutine runs next on that
      // worker instead of waking an idle one; woken from any other thread it is posted, through
      // the runtime's inbox from a thread that wakes in bursts.
      auto go = [work = std::move(work), handler = std::move(handler), ec]() mutable {
        asio::defer(work, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
      };
      if (home == nullptr || !home->posts_through_inbox()) return go();
      home->post_through_inbox(std::move(go));
    };
    if (slot.is_connected()) slot.template emplace<CancelHook>(&owner, &w);
    if (!link()) wake(w);
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      std::move(initiate), asio::use_awaitable);
}

asio::awaitable<bool> park_until(WaitOwner& owner, Waiter& w, FunctionRef<bool()> link,
                                 std::chrono::steady_clock::time_point deadline) {
  // What the timer's handler may look at once the wait is over: it runs on the coroutine's
  // strand, as the coroutine does, so `over` is set (on every way out, an exception's
  // included) before the waiter it points to is gone.
  struct Expiry {
    bool over = false;
    bool fired = false;
  };
  auto expiry = std::make_shared<Expiry>();
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  struct Over {
    Expiry& e;
    asio::steady_timer& t;
    ~Over() {
      e.over = true;
      t.cancel();
    }
  } over{*expiry, timer};
  auto link_and_arm = [&] {
    if (!link()) return false;
    timer.async_wait([expiry, &owner, &w](boost::system::error_code ec) {
      if (ec || expiry->over) return;
      if (!owner.cancel(w)) return;  // a waker got there first
      expiry->fired = true;
      wake(w);
    });
    return true;
  };
  co_await park(owner, w, FunctionRef<bool()>(link_and_arm));
  co_return expiry->fired;
}

void park_blocking(Waiter& w, FunctionRef<bool()> link) {
  std::mutex m;
  std::condition_variable cv;
  bool woken = false;
  // Signalled under the lock: this thread cannot leave (and destroy m and cv) before the
  // waker has released it.
  w.resume = [&] {
    std::lock_guard lock(m);
    woken = true;
    cv.notify_one();
  };
  if (!link()) return;
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return woken; });
}

}  // namespace vyx::rt::detail
