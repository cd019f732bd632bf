// Counting semaphore for tasks.
#pragma once

#include "core/rt/join_handle.h"

#include <cstddef>
#include <memory>
#include <optional>

namespace vyx::rt {

namespace detail {
class SemaphoreState;
}

// Permits taken from a Semaphore, given back when it is destroyed (or kept by forget()).
class SemaphorePermit {
 public:
  SemaphorePermit(SemaphorePermit&& o) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit();

  std::size_t count() const noexcept { return count_; }
  // The permits leave circulation for good.
  void forget() noexcept { count_ = 0; }

 private:
  friend class Semaphore;
  friend class Mutex;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st, std::size_t count) noexcept;
  std::shared_ptr<detail::SemaphoreState> st_;
  std::size_t count_;
};

// Grants permits in arrival order: a waiter that asks for more than is free holds back those
// behind it, so large requests are not starved. A cancelled waiter leaves the queue and lets
// the ones behind it through. Permits may outlive the Semaphore object. Thread-safe.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  awaitable<SemaphorePermit> acquire(std::size_t n = 1);
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  void add_permits(std::size_t n);
  std::size_t available_permits() const;

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

}  // namespace vyx::rt
