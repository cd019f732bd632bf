#include "storage/meshblob/internal/prefault.h"

#include <unistd.h>

#include <algorithm>

#include "core/prefault.h"
#include "core/rt/runtime.h"

namespace vyx::meshblob::detail {

namespace {

constexpr std::size_t kSlice = std::size_t{4} << 20;
constexpr int kThreads = 2;

void fault_in(std::uintptr_t begin, std::size_t len) {
  core::fault_in_for_write(reinterpret_cast<std::uint8_t*>(begin), len);
}

}  // namespace

Prefault::Prefault(const Bytes& buffer) {
  const std::size_t spare = buffer.capacity() - buffer.size();
  if (spare < kMinBytes) return;
  auto runtime = rt::Runtime::current();
  if (!runtime) return;
  // Whole pages inside the spare capacity only: the page the buffer's bytes end in may hold
  // them, and the allocator's own bookkeeping may follow the last page.
  const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const std::uintptr_t from = reinterpret_cast<std::uintptr_t>(buffer.data() + buffer.size());
  const std::uintptr_t to = from + spare;
  const std::uintptr_t begin = (from + page - 1) & ~(page - 1);
  const std::uintptr_t end = to & ~(page - 1);
  if (end <= begin) return;
  state_ = std::make_shared<State>();
  state_->begin = begin;
  state_->len = end - begin;
  for (int i = 0; i < kThreads; ++i) {
    jobs_.push_back(runtime->spawn_blocking([s = state_] {
      while (!s->stop.load(std::memory_order_relaxed)) {
        const std::size_t at = s->next.fetch_add(kSlice, std::memory_order_relaxed);
        if (at >= s->len) break;
        fault_in(s->begin + at, std::min(kSlice, s->len - at));
      }
    }));
  }
}

Prefault::~Prefault() {
  if (!state_) return;
  state_->stop.store(true, std::memory_order_relaxed);
  // A job still queued is dropped; a running one ends after its slice.
  for (auto& j : jobs_) j.cancel();
  for (auto& j : jobs_) (void)j.join_result();
}

}  // namespace vyx::meshblob::detail
