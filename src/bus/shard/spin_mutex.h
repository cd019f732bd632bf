#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

namespace vyx::bus {

// The lock of one shard's consumer side: the drain's pops and drop-oldest evictions (pushes
// that find room take no lock). Its critical sections are short (the start or the end of a
// pop, one eviction), so a waiter first spins briefly on a plain read of the lock word. A
// wait that outlasts the spin (the holder was preempted) sleeps in the kernel on the word
// itself until the holder's unlock wakes it, instead of giving its processor away and coming
// back to spin again.
//
// The word is 0 when free, 1 when held, 2 when held and a waiter may be asleep: only an
// unlock that finds 2 pays for the wake-up call.
class SpinMutex {
 public:
  void lock() noexcept {
    std::uint32_t expected = 0;
    if (word_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) [[likely]] {
      return;
    }
    lock_contended();
  }
  bool try_lock() noexcept {
    std::uint32_t expected = 0;
    return word_.load(std::memory_order_relaxed) == 0 &&
           word_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (word_.exchange(0, std::memory_order_release) == 2) [[unlikely]] wake_one();
  }

 private:
  static constexpr int kSpins = 100;

  void lock_contended() noexcept {
    for (int i = 0; i < kSpins; ++i) {
      __builtin_ia32_pause();
      if (word_.load(std::memory_order_relaxed) == 0) {
        std::uint32_t expected = 0;
        if (word_.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed)) return;
      }
    }
    // From here on the lock is taken as 2, as other sleepers may remain behind this one.
    while (word_.exchange(2, std::memory_order_acquire) != 0) {
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, 2, nullptr, nullptr, 0);
    }
  }
  void wake_one() noexcept {
    ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  std::atomic<std::uint32_t> word_{0};
};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

}  // namespace vyx::bus
