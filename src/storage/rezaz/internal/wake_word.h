#pragma once

// The word one waiting thread sleeps on until another wakes it, once. Its owner may leave (and
// the word go) as soon as it sees the wake-up's value, even before the wake-up call has
// returned: the waker's last touch of the word is the exchange that gives the value, and the
// call that follows (made only when the owner announced its sleep) names its address to the
// kernel alone. A call that comes after the word is gone wakes nobody, or
// wakes a later sleeper on the same address early; every sleeper on a futex checks its own
// word again when woken. A waiter that spun instead until the waker had left the call could
// keep the waker's processor from it: woken onto that processor, it spun there while the
// waker, holding every other waiter's wake-up, waited for its turn (milliseconds on three
// processors).

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/rt/spin.h"

namespace vyx::rezaz::detail {

class WakeWord {
 public:
  static constexpr std::uint32_t kWaiting = 0;
  // The owner sleeps on the word (set by the owner alone; never a value given to wake).
  static constexpr std::uint32_t kSleeping = 0xffffffff;

  // Sets the word to `value` (neither kWaiting nor kSleeping) and wakes its sleeper, if it
  // sleeps: an owner still spinning sees the value without a call. After the exchange the
  // word's owner may be gone.
  void wake(std::uint32_t value) noexcept {
    auto* const address = reinterpret_cast<std::uint32_t*>(&word_);
    if (word_.exchange(value, std::memory_order_acq_rel) != kSleeping) return;
    ::syscall(SYS_futex, address, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }
  // Sleeps until woken; returns the value given. With `spin`, first looks for the wake-up for
  // up to that long on a spinning place (rt::SpinPlace), when one is free, each look a
  // rt::spin_step, or with `yielding` a rt::spin_yield: a spin longer than a few tens of
  // microseconds must let the threads it waits for run should they share its processor.
  std::uint32_t wait(std::chrono::microseconds spin = {}, bool yielding = false) noexcept {
    std::uint32_t v;
    if (spin.count() > 0) {
      rt::SpinPlace place;
      if (place) {
        const auto until = std::chrono::steady_clock::now() + spin;
        while ((v = word_.load(std::memory_order_acquire)) == kWaiting) {
          if (std::chrono::steady_clock::now() >= until || !(yielding ? rt::spin_yield() : rt::spin_step())) break;
        }
        if (v != kWaiting) return v;
      }
    }
    // Announces the sleep, so that a waker that finds the owner still awake makes no call.
    std::uint32_t expected = kWaiting;
    if (!word_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel)) return expected;
    while ((v = word_.load(std::memory_order_acquire)) == kSleeping) {
      ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, kSleeping, nullptr, nullptr, 0);
    }
    return v;
  }

 private:
  std::atomic<std::uint32_t> word_{kWaiting};
};

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));

}  // namespace vyx::rezaz::detail
