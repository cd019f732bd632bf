#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/prefault.h"

namespace vyx::core {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The stretches of [from, to) that the kernel shows with huge-page advice, from the mappings of
// /proc/self/smaps, clipped to [from, to).
std::vector<std::pair<std::uintptr_t, std::uintptr_t>> advised_within(std::uintptr_t from, std::uintptr_t to) {
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> out;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  std::uintptr_t begin = 0, end = 0;
  while (std::getline(smaps, line)) {
    std::uintptr_t b = 0, e = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &b, &e) == 2 && line.find(':') > line.find('-')) {
      begin = b;
      end = e;
      continue;
    }
    if (line.rfind("VmFlags:", 0) != 0 || end <= from || begin >= to) continue;
    std::istringstream flags(line.substr(8));
    for (std::string f; flags >> f;) {
      if (f == "hg") out.emplace_back(std::max(begin, from), std::min(end, to));
    }
  }
  return out;
}

// The advice covers the whole huge pages inside the buffer and nothing around it: memory beside
// the buffer (the rest of its allocation, a neighbour's) must not be made resident 2 MiB at a
// time. The buffer's bytes are as they were.
TEST(PreferHugePages, AdvisesOnlyTheWholeHugePagesInsideTheBuffer) {
  const std::size_t span = 16 * kMiB;
  void* mapped = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto raw = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t region = (raw + kHugePage - 1) & ~(kHugePage - 1);  // 14 MiB or more to use
  auto* base = reinterpret_cast<std::uint8_t*>(region);
  std::memset(base + 1 * kMiB, 0x5a, 64);

  struct Case {
    std::size_t offset, size;
    std::uintptr_t first, last;  // advised [first, last) relative to the region; equal: none
  };
  const Case cases[] = {
      {1 * kMiB + 48, 5 * kMiB, 2 * kMiB, 6 * kMiB},    // unaligned both ends: rounded inwards
      {8 * kMiB, 4 * kMiB, 8 * kMiB, 12 * kMiB},        // aligned: exactly the buffer
      {12 * kMiB + 4096, 1 * kMiB, 0, 0},               // smaller than a huge page: nothing
      {12 * kMiB + 16, 2 * kMiB - 32, 0, 0},            // within one huge page, not the whole of it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    ASSERT_EQ(::madvise(base, 14 * kMiB, MADV_NOHUGEPAGE), 0);
    prefer_huge_pages(base + c.offset, c.size);
    const auto advised = advised_within(region, region + 14 * kMiB);
    if (c.first == c.last) {
      EXPECT_TRUE(advised.empty());
    } else {
      ASSERT_EQ(advised.size(), 1u);
      EXPECT_EQ(advised[0].first - region, c.first);
      EXPECT_EQ(advised[0].second - region, c.last);
    }
  }
  for (int i = 0; i < 64; ++i) EXPECT_EQ(base[1 * kMiB + i], 0x5a);
  ::munmap(mapped, span);
}

}  // namespace
}  // namespace vyx::core
