#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

namespace vyx::rt {
class Handle;
}

namespace vyx::core {

// Faults in every page that the `size` bytes at `data` reach, for writing, without changing
// what they hold (a writer may already be filling them): a buffer about to be filled then costs
// its writer copies only, not the kernel's handing out and clearing of a page every 4 KiB. The
// range must lie inside memory that is the caller's to write.
//
// The pages are taken as ordinary write faults, one byte of each written with what it holds.
// The kernel's way of faulting a range in (madvise's POPULATE_WRITE) holds the process's
// address space for reading all along, and a thread that maps or protects memory meanwhile (a
// thread starting, an allocator growing its heap) waits for the faulting to end: tens of
// milliseconds for a large buffer, during which every allocation of the process may stall.
// A fault the program takes holds the faulting mapping only (on a kernel without locks of each
// mapping, the address space for that one fault).
void fault_in_for_write(std::uint8_t* data, std::size_t size) noexcept;

// Buffers faulted in on a runtime's blocking pool by at most kJobs jobs at a time, however many
// are added: a job a buffer would start a thread a buffer on a pool that has none yet, one after
// another on the adding thread, and as many threads faulting at once as buffers. Buffers filled
// side by side from their fronts (the replies of one fetch) are faulted in the same way: a slice
// of each in turn. A hint only; what is still queued when the runtime stops stays as it is.
// Safe for concurrent use.
class FaultInQueue : public std::enable_shared_from_this<FaultInQueue> {
 public:
  static constexpr std::size_t kJobs = 2;
  static constexpr std::size_t kSlice = std::size_t{256} << 10;

  // Queues the `size` bytes at `data`, which `keep` holds, to be faulted in.
  void add(const rt::Handle& runtime, std::shared_ptr<const void> keep, std::uint8_t* data, std::size_t size);

 private:
  struct Range {
    std::shared_ptr<const void> keep;
    std::uint8_t* at;
    std::uint8_t* end;
  };
  struct JobSlot;
  // A job's work: slices until the queue is empty. Gives up the job's place when it returns.
  void drain(JobSlot& slot);

  std::mutex mutex_;
  std::deque<Range> queue_;  // guarded by mutex_
  std::size_t jobs_ = 0;     // guarded by mutex_
};

}  // namespace vyx::core
