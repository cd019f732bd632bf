// Asynchronous mutex for tasks.
#pragma once

#include "core/rt/semaphore.h"

#include <memory>
#include <optional>

namespace vyx::rt {

// Holding it means holding the Mutex; destroying it unlocks.
class MutexGuard {
 public:
  MutexGuard(MutexGuard&&) noexcept = default;
  MutexGuard& operator=(MutexGuard&&) noexcept = default;

 private:
  friend class Mutex;
  explicit MutexGuard(SemaphorePermit permit) noexcept : permit_(std::move(permit)) {}
  SemaphorePermit permit_;
};

// A mutex whose lock is awaited instead of blocking the thread, so it may be held across
// suspension points. Fair: lockers get it in arrival order.
class Mutex {
 public:
  Mutex();
  ~Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  awaitable<MutexGuard> lock();
  std::optional<MutexGuard> try_lock();

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

}  // namespace vyx::rt
