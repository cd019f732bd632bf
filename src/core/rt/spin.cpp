#include "core/rt/spin.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace vyx::rt {

namespace {

std::atomic<int> g_spinning{0};

}  // namespace

int SpinPlace::limit() noexcept {
  static const int places = std::clamp(static_cast<int>(std::thread::hardware_concurrency() / 2), 1, 3);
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
