#pragma once

#include <atomic>
#include <thread>

namespace vyx::bus {

// The lock of one shard. Its critical sections are a few dozen nanoseconds (one push) or one
// pop of up to a chunk, so a waiter spins briefly instead of sleeping in the kernel, and yields
// its processor once the wait grows (the holder may have been preempted).
class SpinMutex {
 public:
  void lock() noexcept {
    for (unsigned spins = 0;;) {
      if (!locked_.exchange(true, std::memory_order_acquire)) return;
      while (locked_.load(std::memory_order_relaxed)) {
        if (++spins < 128) {
          __builtin_ia32_pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  bool try_lock() noexcept {
    return !locked_.load(std::memory_order_relaxed) && !locked_.exchange(true, std::memory_order_acquire);
  }
  void unlock() noexcept { locked_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> locked_{false};
};

}  // namespace vyx::bus
