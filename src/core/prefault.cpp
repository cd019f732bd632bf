#include "core/prefault.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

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

void prefer_huge_pages(std::uint8_t* data, std::size_t size) noexcept {
#ifdef MADV_HUGEPAGE
  const auto from = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (from + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (from + size) & ~(kHugePage - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

namespace {

bool read_huge_pages_on_advice() noexcept {
#ifdef MADV_HUGEPAGE
  std::FILE* f = std::fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
  if (!f) return false;
  char line[128] = {};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // The setting in force is the bracketed one: "always [madvise] never".
  return read && (std::strstr(line, "[always]") || std::strstr(line, "[madvise]"));
#else
  return false;
#endif
}

}  // namespace

bool huge_pages_on_advice() noexcept {
  static const bool on = read_huge_pages_on_advice();
  return on;
}

}  // namespace vyx::core
