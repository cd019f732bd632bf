#pragma once

// Faulting in a large output buffer ahead of the task that fills it.
//
// A read that assembles hundreds of MiB into one freshly reserved buffer spends most of its
// time in page faults: the kernel hands out and clears one 4 KiB page for every 4 KiB appended,
// on the one task that appends. Prefault takes the spare capacity of the buffer (the part a
// reserve() set aside beyond its size) and has two blocking-pool threads fault it in, front to
// back, while the task appends (core::fault_in_for_write); the appends then copy into resident
// memory. It is a hint only: the buffer's contents and size are never changed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/bytes.h"
#include "core/rt/join_handle.h"

namespace vyx::meshblob::detail {

class Prefault {
 public:
  // Buffers below this are left alone: their faults cost less than starting the threads.
  static constexpr std::size_t kMinBytes = std::size_t{32} << 20;

  // Starts on `buffer`'s spare capacity when it is at least kMinBytes and a runtime is
  // current. The buffer must not be reallocated or freed before this object is destroyed.
  explicit Prefault(const Bytes& buffer);
  // Stops the threads and waits for the slices they are in (a few milliseconds at most).
  ~Prefault();
  Prefault(const Prefault&) = delete;
  Prefault& operator=(const Prefault&) = delete;

 private:
  struct State {
    std::uintptr_t begin = 0;
    std::size_t len = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
  };
  std::shared_ptr<State> state_;
  std::vector<rt::JoinHandle<void>> jobs_;
};

}  // namespace vyx::meshblob::detail
