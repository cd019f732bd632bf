#include "core/rt/spin.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace vyx::rt {

namespace {

std::atomic<int> g_spinning{0};

// The processors this process may run on: a process pinned to a few of the machine's must not
// let as many threads spin as the whole machine could carry.
int usable_processors() noexcept {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return n;
  }
  return static_cast<int>(std::thread::hardware_concurrency());
}

}  // namespace

int SpinPlace::limit() noexcept {
  static const int places = std::clamp(usable_processors() / 2, 1, 3);
  return places;
}

SpinPlace::SpinPlace() noexcept {
  if (g_spinning.fetch_add(1, std::memory_order_acq_rel) < limit()) {
    held_ = true;
  } else {
    g_spinning.fetch_sub(1, std::memory_order_acq_rel);
  }
}

SpinPlace::~SpinPlace() {
  if (held_) g_spinning.fetch_sub(1, std::memory_order_acq_rel);
}

void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

}  // namespace vyx::rt
