#pragma once

// The queue between a log and one of its tails. The log (one writer at a time, under the file's
// lock) pushes items; the tail takes everything pushed so far at once, by swapping its own
// emptied vector for the queue's, so that neither side allocates per item once both vectors
// have grown, and a tail that fell behind takes its backlog with one lock, not one per item.
// The writer wakes the tail only when it found the queue empty and said it would wait: while it
// works through what it took, appends go in without a wake-up.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/rt/notify.h"
#include "storage/rezaz/error.h"
#include "storage/rezaz/event.h"

namespace vyx::rezaz::detail {

class TailBuffer {
 public:
  using Item = std::expected<RezazEvent, RezazError>;
  enum class Waiter : std::uint8_t { None, Task, Thread };
  enum class Taken : std::uint8_t { Items, Empty, Ended };

  // Events handed to the subscriber so far. Written by the tail alone; the writer, which counts
  // what it pushed, weighs the difference against the tail's capacity.
  alignas(64) std::atomic<std::uint64_t> taken{0};

  // False (and nothing queued) once the tail is gone.
  bool push(Item item) {
    Waiter w;
    {
      std::lock_guard lock(mu_);
      if (gone_) return false;
      pending_.push_back(std::move(item));
      w = std::exchange(waiter_, Waiter::None);
    }
    wake(w);
    return true;
  }

  // Nothing more will be pushed.
  void end() {
    Waiter w;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      w = std::exchange(waiter_, Waiter::None);
    }
    wake(w);
  }

  // The tail is gone: what is queued is dropped and later pushes are refused.
  void leave() noexcept {
    std::vector<Item> dropped;
    std::lock_guard lock(mu_);
    gone_ = true;
    dropped.swap(pending_);
  }

  // Moves what is queued into `out` (which must be empty). When nothing is and more may come,
  // `waiter` is recorded as waiting for the next push, which then wakes it: a task through
  // notified(), a thread through wait_blocking().
  Taken take(std::vector<Item>& out, Waiter waiter) {
    std::lock_guard lock(mu_);
    if (!pending_.empty()) {
      out.swap(pending_);
      return Taken::Items;
    }
    if (ended_) return Taken::Ended;
    waiter_ = waiter;
    return Taken::Empty;
  }

  // A task's wait after take() found nothing. A push made between the two is not missed: its
  // wake-up is kept for this wait.
  rt::awaitable<void> notified() { return notify_.notified(); }

  // Blocks until something is queued or the queue ended, then takes as take() does.
  Taken wait_blocking(std::vector<Item>& out) {
    std::unique_lock lock(mu_);
    while (pending_.empty() && !ended_) {
      waiter_ = Waiter::Thread;
      cv_.wait(lock);
    }
    if (pending_.empty()) return Taken::Ended;
    out.swap(pending_);
    return Taken::Items;
  }

 private:
  void wake(Waiter w) {
    if (w == Waiter::Task) {
      notify_.notify_one();
    } else if (w == Waiter::Thread) {
      cv_.notify_one();
    }
  }

  alignas(64) std::mutex mu_;
  // Guarded by mu_.
  std::vector<Item> pending_;
  Waiter waiter_ = Waiter::None;
  bool ended_ = false;
  bool gone_ = false;
  rt::Notify notify_;
  std::condition_variable cv_;
};

// The writer's end of a tail: ends the queue when it goes.
class TailSender {
 public:
  explicit TailSender(std::shared_ptr<TailBuffer> b) noexcept : buf_(std::move(b)) {}
  TailSender(TailSender&&) noexcept = default;
  TailSender& operator=(TailSender&& o) noexcept {
    if (this != &o) {
      if (buf_) buf_->end();
      buf_ = std::move(o.buf_);
    }
    return *this;
  }
  ~TailSender() {
    if (buf_) buf_->end();
  }

  TailBuffer* operator->() const noexcept { return buf_.get(); }

 private:
  std::shared_ptr<TailBuffer> buf_;
};

}  // namespace vyx::rezaz::detail
