#include "core/prefault.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "core/rt/runtime.h"

namespace vyx::core {

void fault_in_for_write(std::uint8_t* data, std::size_t size) noexcept {
  if (size == 0) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t last = from + size - 1;
  // One byte of every page the range reaches, the first of the range and then each page's
  // first: an atomic add of nothing writes what the byte holds, whatever a writer has put there.
  for (std::uintptr_t at = from; at <= last;) {
    std::atomic_ref<std::uint8_t>(*reinterpret_cast<std::uint8_t*>(at)).fetch_add(0, std::memory_order_relaxed);
    const std::uintptr_t next = (at & ~(page - 1)) + page;
    if (next <= at) break;  // the top of the address space
    at = next;
  }
}

// The place of one job among kJobs: given up when its work ends, or when the pool drops the job
// without running it.
struct FaultInQueue::JobSlot {
  explicit JobSlot(std::shared_ptr<FaultInQueue> q) : queue(std::move(q)) {}
  JobSlot(const JobSlot&) = delete;
  JobSlot& operator=(const JobSlot&) = delete;
  std::shared_ptr<FaultInQueue> queue;
  bool held = true;
  ~JobSlot() {
    if (!held) return;
    std::lock_guard lock(queue->mutex_);
    --queue->jobs_;
  }
};

void FaultInQueue::add(const rt::Handle& runtime, std::shared_ptr<const void> keep, std::uint8_t* data,
                       std::size_t size) {
  if (size == 0) return;
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(Range{std::move(keep), data, data + size});
    if (jobs_ >= kJobs) return;
    ++jobs_;
  }
  try {
    auto slot = std::make_shared<JobSlot>(shared_from_this());
    (void)runtime.spawn_blocking([slot] { slot->queue->drain(*slot); });
  } catch (...) {
    // No job: the pages are faulted where they are first written.
    std::lock_guard lock(mutex_);
    --jobs_;
  }
}

void FaultInQueue::drain(JobSlot& slot) {
  for (;;) {
    Range slice;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty()) {
        // Given up under the lock that add() looks at: a range added after this is seen by a
        // job of its own.
        --jobs_;
        slot.held = false;
        return;
      }
      Range& front = queue_.front();
      const auto n = std::min<std::size_t>(kSlice, static_cast<std::size_t>(front.end - front.at));
      slice = Range{front.keep, front.at, front.at + n};
      front.at += n;
      if (front.at == front.end) {
        queue_.pop_front();
      } else if (queue_.size() > 1) {
        queue_.push_back(std::move(front));
        queue_.pop_front();
      }
    }
    fault_in_for_write(slice.at, static_cast<std::size_t>(slice.end - slice.at));
  }
}

}  // namespace vyx::core
