#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/prefault.h"

namespace vyx::core {
namespace {

// Which of `pages` pages at `base` are in memory.
std::vector<bool> pages_in_memory(std::uint8_t* base, std::size_t pages, std::size_t page) {
  std::vector<unsigned char> in(pages);
  EXPECT_EQ(::mincore(base, pages * page, in.data()), 0);
  std::vector<bool> out;
  for (auto c : in) out.push_back((c & 1) != 0);
  return out;
}

TEST(FaultInForWrite, ReachesEveryPageOfTheRangeAndKeepsWhatTheyHold) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPages = 6;
  void* mapped = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  auto* base = static_cast<std::uint8_t*>(mapped);
  // Page 2 holds a writer's bytes already; the range begins and ends inside pages 1 and 4.
  for (std::size_t i = 0; i < page; ++i) base[2 * page + i] = static_cast<std::uint8_t>(i * 7 + 1);
  fault_in_for_write(base + page + 100, 0);
  EXPECT_EQ(pages_in_memory(base, kPages, page), (std::vector<bool>{false, false, true, false, false, false}));

  fault_in_for_write(base + page + 100, 3 * page);
  EXPECT_EQ(pages_in_memory(base, kPages, page), (std::vector<bool>{false, true, true, true, true, false}));
  for (std::size_t i = 0; i < page; ++i) ASSERT_EQ(base[2 * page + i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
  for (std::size_t p : {1, 3, 4}) {
    for (std::size_t i = 0; i < page; ++i) ASSERT_EQ(base[p * page + i], 0) << p << ":" << i;
  }
  ::munmap(mapped, kPages * page);
}

}  // namespace
}  // namespace vyx::core
