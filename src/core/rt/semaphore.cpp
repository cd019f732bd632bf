/*
 * Counts permits under one lock and grants them in arrival order. An acquire first tries to take
 * its permits at once and otherwise parks in a queue, which a release serves from the head.
 * Semaphore, Mutex, permits and pending acquires share the state through shared_ptr, so it can
 * outlive the object that made it. Mutex is the same state with a single permit.
 */
#include "core/rt/semaphore.h"

#include "core/rt/mutex.h"
#include "core/rt/wait.h"

namespace vyx::rt {
namespace detail {

class SemaphoreState final : public WaitOwner {
 public:
  explicit SemaphoreState(std::size_t n) noexcept : permits(n) {}

  struct AcquireWaiter : Waiter {
    std::size_t wanted = 0;
  };

  // Requires `mutex`: grants from the head of the queue while the head fits.
  void grant_locked() {
    while (Waiter* w = waiters.front()) {
      auto* a = static_cast<AcquireWaiter*>(w);
      if (a->wanted > permits) break;
      // Charged here on the waiter's behalf, so the resumed acquire takes nothing itself. With 3
      // free and 2, 2 and 1 queued, the first leaves 1, the second ends the loop and the third
      // waits too.
      permits -= a->wanted;
      waiters.pop_front();
      wake(*w);
    }
  }

  void release(std::size_t n) {
    if (n == 0) return;
    std::lock_guard lock(mutex);
    permits += n;
    grant_locked();
  }

  // Requires `mutex`. Queue order holds even when permits are free: nobody overtakes a waiter.
  bool try_take_locked(std::size_t n) {
    if (!waiters.empty() || n > permits) return false;
    permits -= n;
    return true;
  }

  std::size_t permits;
  WaitList waiters;

 protected:
  // The cancelled waiter may have held back smaller requests: with 2 free and a request for 5
  // gone, a 1 behind it fits now, without any release.
  void after_cancel_locked() noexcept override { grant_locked(); }
};

awaitable<void> acquire_permits(std::shared_ptr<SemaphoreState> st, std::size_t n) {
  if (stop_may_be_undelivered()) co_await deliver_stop_here();
  SemaphoreState::AcquireWaiter w;
  w.wanted = n;
  auto attempt = [&](bool link) {
    std::lock_guard lock(st->mutex);
    if (st->try_take_locked(n)) return false;
    // Linked under the same lock hold as the failed retry, so no release can slip in between and
    // leave this waiter asleep.
    if (link) st->waiters.push_back(w);
    return true;
  };
  if (!attempt(false)) co_return;
  auto link = [&] { return attempt(true); };
  co_await park(*st, w, link);
}

}  // namespace detail

SemaphorePermit::SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st, std::size_t count) noexcept
    : st_(std::move(st)), count_(count) {}

SemaphorePermit::SemaphorePermit(SemaphorePermit&& o) noexcept
    : st_(std::move(o.st_)), count_(std::exchange(o.count_, 0)) {}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    if (st_) st_->release(count_);
    st_ = std::move(o.st_);
    count_ = std::exchange(o.count_, 0);
  }
  return *this;
}

SemaphorePermit::~SemaphorePermit() {
  if (st_) st_->release(count_);
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemaphoreState>(permits)) {}
Semaphore::~Semaphore() = default;

awaitable<SemaphorePermit> Semaphore::acquire(std::size_t n) {
  // Not a coroutine of this object: the wait holds the state, not `this`.
  auto st = st_;
  // State and count are parameters because the coroutine frame keeps those; captures would die
  // with the temporary lambda.
  return [](std::shared_ptr<detail::SemaphoreState> st, std::size_t n) -> awaitable<SemaphorePermit> {
    co_await detail::acquire_permits(st, n);
    co_return SemaphorePermit(st, n);
  }(std::move(st), n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(st_->mutex);
  if (!st_->try_take_locked(n)) return std::nullopt;
  return SemaphorePermit(st_, n);
}

void Semaphore::add_permits(std::size_t n) { st_->release(n); }

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(st_->mutex);
  // A snapshot: a nonzero count may be stale, or held back for a larger request at the head.
  return st_->permits;
}

Mutex::Mutex() : st_(std::make_shared<detail::SemaphoreState>(1)) {}
Mutex::~Mutex() = default;

awaitable<MutexGuard> Mutex::lock() {
  return [](std::shared_ptr<detail::SemaphoreState> st) -> awaitable<MutexGuard> {
    co_await detail::acquire_permits(st, 1);
    co_return MutexGuard(SemaphorePermit(st, 1));
  }(st_);
}

std::optional<MutexGuard> Mutex::try_lock() {
  std::lock_guard lock(st_->mutex);
  if (!st_->try_take_locked(1)) return std::nullopt;
  return MutexGuard(SemaphorePermit(st_, 1));
}

}  // namespace vyx::rt
