#include "core/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace vyx::core {

void fault_in_for_write(std::uint8_t* data, std::size_t size) noexcept {
#ifdef MADV_POPULATE_WRITE
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto from = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (from + page - 1) & ~(page - 1);
  const std::uintptr_t end = (from + size) & ~(page - 1);
  for (std::uintptr_t at = begin; at < end; at += kFaultSlice) {
    const std::size_t len = std::min<std::uintptr_t>(kFaultSlice, end - at);
    (void)::madvise(reinterpret_cast<void*>(at), len, MADV_POPULATE_WRITE);
  }
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace vyx::core
