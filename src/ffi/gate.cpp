#include "ffi/gate.h"

#include <thread>

namespace vyx::ffi {

namespace {
std::atomic<ShellLink*> g_shells{nullptr};
}  // namespace

bool CallGate::drain(std::chrono::milliseconds limit) const noexcept {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (in_flight() != 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void keep_shell(ShellLink& shell) noexcept {
  ShellLink* head = g_shells.load(std::memory_order_relaxed);
  do {
    shell.next = head;
  } while (!g_shells.compare_exchange_weak(head, &shell, std::memory_order_release, std::memory_order_relaxed));
}

}  // namespace vyx::ffi
