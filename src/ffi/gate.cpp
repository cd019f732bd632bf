#include "ffi/gate.h"


namespace vyx::ffi {

namespace {
std::atomic<ShellLink*> g_shells{nullptr};
}  // namespace

bool CallGate::drain(std::chrono::milliseconds limit) noexcept {
  std::unique_lock lock(drain_mutex_);
  // The count is read under the mutex the last leaver notifies under: no wake is missed.
  return drained_.wait_for(lock, limit, [&] { return in_flight() == 0; });
}

void CallGate::wake_drain() noexcept {
  std::lock_guard lock(drain_mutex_);
  drained_.notify_all();
}

void keep_shell(ShellLink& shell) noexcept {
  ShellLink* head = g_shells.load(std::memory_order_relaxed);
  do {
    shell.next = head;
  } while (!g_shells.compare_exchange_weak(head, &shell, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace vyx::ffi
