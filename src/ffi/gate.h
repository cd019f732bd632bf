// The guard every C handle carries: a count of the calls inside it and a closing flag. A call
// counts itself in and then looks at the flag; closing sets the flag and then waits for the
// count to reach zero. Both sides use sequentially consistent operations, so either a call sees
// the flag and backs out, or the closer sees the call counted and waits for it: nothing touches
// a handle's contents once its release has begun.
//
// Handle records are never returned to the allocator. A released handle stays behind as a
// closed shell, so that a host passing it late is refused instead of reading freed memory.
// Every shell stays linked in one process-wide list, which also keeps leak checkers from
// reporting them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vyx::ffi {

class CallGate {
 public:
  // Counts the call in; false, with nothing counted, when the handle is closing.
  bool enter() noexcept {
    // A handle seen closing refuses without counting: calls that keep coming to a released
    // handle, each counted in and out, would keep the count above zero among them (one
    // preempted between the two is enough), and the drain would wait out its limit.
    if (closing()) return false;
    in_flight_.fetch_add(1, std::memory_order_seq_cst);
    if (closing_.load(std::memory_order_seq_cst) != 0) {
      // A refused call counts out like one that ran: when it is the last one out, the drain
      // must hear it, or calls refused around the last real one's leaving hold the drain up
      // until its limit.
      leave();
      return false;
    }
    return true;
  }
  // The last call out of a closing handle wakes its drain.
  void leave() noexcept {
    if (in_flight_.fetch_sub(1, std::memory_order_seq_cst) == 1 && closing()) wake_drain();
  }

  // Sets the flag; true for the one call that set it.
  bool close() noexcept {
    std::uint8_t clear = 0;
    return closing_.compare_exchange_strong(clear, 1, std::memory_order_seq_cst);
  }
  bool closing() const noexcept { return closing_.load(std::memory_order_seq_cst) != 0; }
  // Opens a drained gate again, for a handle record that is reused under a new identity.
  void reopen() noexcept { closing_.store(0, std::memory_order_seq_cst); }
  std::uint32_t in_flight() const noexcept { return in_flight_.load(std::memory_order_seq_cst); }

  // Waits until no call is inside, woken by the last one to leave; false once `limit` has
  // passed on the monotonic clock with calls still inside. Called after close().
  bool drain(std::chrono::milliseconds limit) noexcept;

 private:
  void wake_drain() noexcept;

  std::atomic<std::uint32_t> in_flight_{0};
  std::atomic<std::uint8_t> closing_{0};
  // Only a drain and the calls that leave a closing handle take these.
  std::mutex drain_mutex_;
  std::condition_variable drained_;
};

// Set once; waiters wake when it is set (a concurrent release waits so for the one that tears
// the handle down).
class DoneSignal {
 public:
  void set() noexcept {
    std::lock_guard lock(mutex_);
    done_ = true;
    cv_.notify_all();
  }
  // True once set, false when `limit` passed first.
  bool wait_for(std::chrono::milliseconds limit) noexcept {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mutex_
};

// Leaves the gate on every way out of a call that entered it.
class GateHold {
 public:
  explicit GateHold(CallGate& gate) noexcept : gate_(gate) {}
  ~GateHold() { gate_.leave(); }
  GateHold(const GateHold&) = delete;
  GateHold& operator=(const GateHold&) = delete;

 private:
  CallGate& gate_;
};

// How long a release waits for the calls inside a handle before it gives up.
inline constexpr std::chrono::milliseconds kDrainLimit{5000};

// Links a handle record into the process-wide list of records that are never freed.
struct ShellLink {
  ShellLink* next = nullptr;
};
void keep_shell(ShellLink& shell) noexcept;

}  // namespace vyx::ffi
