#include "core/rt/spin.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

namespace vyx::rt {

namespace {

std::atomic<int> g_spinning{0};
// The places this thread holds.
thread_local int tl_places = 0;

// Only the forking thread goes on in a child made by fork(): the places the parent's other
// threads held at the fork are free there.
void free_places_in_child() noexcept { g_spinning.store(tl_places, std::memory_order_relaxed); }
[[maybe_unused]] const int g_places_fork_hook = pthread_atfork(nullptr, nullptr, free_places_in_child);

using Clock = std::chrono::steady_clock;

// A yield that comes back this much later found the processor taken by a thread that used a
// turn of its own: the process's own threads hand it back sooner (a lane's run of handlers
// holds it for at most 200 µs).
constexpr auto kTurnTaken = std::chrono::milliseconds(1);
// How long the processors count as contested after such a yield: spins give way to sleeps for
// that long, so that a loaded machine costs a turn once in a while rather than at every spin.
constexpr auto kContestedFor = std::chrono::milliseconds(100);

// Until when (steady clock, ns) the processors count as contested; 0: not lately.
std::atomic<std::int64_t> g_contested_until{0};

std::int64_t ns(Clock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

bool contested(Clock::time_point now) noexcept {
  return ns(now) < g_contested_until.load(std::memory_order_relaxed);
}

}  // namespace

// The threads of a lone call between two nodes of one process: the caller, both receive
// threads and the handler's.
constexpr int kCallThreads = 4;

bool few_processors() noexcept {
  static const bool few = affinity_processors() <= kCallThreads;
  return few;
}

// The places a processor on few processors.
constexpr int kPlacesEachFewProcessor = 4;

int SpinPlace::limit() noexcept {
  static const int places = few_processors() ? kPlacesEachFewProcessor * std::max(affinity_processors(), 1)
                                             : std::clamp(affinity_processors() * 3 / 4, 1, 3);
  return places;
}

SpinPlace::SpinPlace() noexcept {
  if (processors_contested()) return;
  if (g_spinning.fetch_add(1, std::memory_order_acq_rel) < limit()) {
    held_ = true;
    ++tl_places;
  } else {
    g_spinning.fetch_sub(1, std::memory_order_acq_rel);
  }
}

SpinPlace::~SpinPlace() {
  if (!held_) return;
  --tl_places;
  g_spinning.fetch_sub(1, std::memory_order_acq_rel);
}

void spin_pause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  for (int i = 0; i < 16; ++i) __builtin_ia32_pause();
#else
  std::this_thread::yield();
#endif
}

bool spin_step() noexcept {
  if (few_processors()) return spin_yield();
  spin_pause();
  return true;
}

bool spin_yield() noexcept {
  const auto before = Clock::now();
  if (contested(before)) return false;
  std::this_thread::yield();
  const auto after = Clock::now();
  if (after - before < kTurnTaken) return true;
  g_contested_until.store(ns(after + kContestedFor), std::memory_order_relaxed);
  return false;
}

bool processors_contested() noexcept {
  return g_contested_until.load(std::memory_order_relaxed) != 0 && contested(Clock::now());
}

}  // namespace vyx::rt
