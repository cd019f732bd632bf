#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "core/prefault.h"
#include "core/rt/runtime.h"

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

// Every range added is faulted in, ranges added while the jobs run and after they ended alike,
// and a range the queue alone still holds stays valid until it is done.
TEST(FaultInQueue, FaultsInEveryRangeAddedBeforeAndAfterItsJobsEnd) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  constexpr std::size_t kPages = 300;  // a few slices each
  auto runtime = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1}).value();
  auto queue = std::make_shared<FaultInQueue>();
  auto mapped = [&] {
    void* m = ::mmap(nullptr, kPages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(m, MAP_FAILED);
    return std::shared_ptr<std::uint8_t>(static_cast<std::uint8_t*>(m),
                                         [n = kPages * page](std::uint8_t* p) { ::munmap(p, n); });
  };
  auto all_in = [&](std::uint8_t* base) {
    for (bool in : pages_in_memory(base, kPages, page)) {
      if (!in) return false;
    }
    return true;
  };
  auto wait_all_in = [&](const std::vector<std::shared_ptr<std::uint8_t>>& ranges) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (const auto& r : ranges) {
      while (!all_in(r.get()) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      EXPECT_TRUE(all_in(r.get()));
    }
  };
  std::vector<std::shared_ptr<std::uint8_t>> first;
  for (int i = 0; i < 5; ++i) {
    first.push_back(mapped());
    queue->add(runtime.handle(), first.back(), first.back().get(), kPages * page);
  }
  wait_all_in(first);
  // The jobs have ended (nothing was left): a later range needs a job of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto later = mapped();
  queue->add(runtime.handle(), later, later.get(), kPages * page);
  wait_all_in({later});
  // Let go of here: the queue's hold keeps the mapping until its pages are done.
  auto dropped = mapped();
  std::uint8_t* at = dropped.get();
  queue->add(runtime.handle(), dropped, at, kPages * page);
  dropped.reset();
  runtime.shutdown(rt::ShutdownMode::Wait);
}

}  // namespace
}  // namespace vyx::core
