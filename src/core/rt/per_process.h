// Process-wide state that a child made by fork() does not inherit: the fork count, and one
// value of a type for each process.
#pragma once

#include <atomic>
#include <cstdint>

namespace vyx::rt {

// How many fork() calls made this process, as the child of each sees it. An object that notes
// the count when it is made and later sees another one is in a child that fork() made after
// it: the threads, sessions and file positions it relies on are the parent's.
std::uint64_t fork_generation() noexcept;

// One T for each process, made at its first use there. A child made by fork() gets a fresh T:
// the parent's came along in the child's memory with its locks as they were at the fork, and a
// lock that a parent thread held then stays held in the child for ever (no thread of the child
// will release it), so a child that took it would wait for good. The parent's T is left as it
// is. No T is ever destroyed: threads may still use one while the process exits. For state that
// holds only what one process's threads share (locks, pools, caches), not what the child should
// see of its parent.
//
// Constant-initialised, with nothing to destroy: a static PerProcess needs no guard.
template <class T>
class PerProcess {
 public:
  constexpr PerProcess() = default;
  PerProcess(const PerProcess&) = delete;
  PerProcess& operator=(const PerProcess&) = delete;

  T& get() {
    const std::uint64_t forks = fork_generation();
    Made* made = current_.load(std::memory_order_acquire);
    if (made != nullptr && made->forks == forks) [[likely]] return made->value;
    auto* fresh = new Made{forks, {}};
    if (current_.compare_exchange_strong(made, fresh, std::memory_order_acq_rel)) return fresh->value;
    delete fresh;  // another thread of this process made its T first
    return made->value;
  }

 private:
  struct Made {
    std::uint64_t forks;  // of the process the value serves
    T value;
  };
  std::atomic<Made*> current_{nullptr};
};

}  // namespace vyx::rt
