#pragma once

#include <cstddef>
#include <cstdint>

namespace vyx::core {

// Faults in the whole pages of `size` bytes at `data` for writing, without changing what they
// hold (a writer may already be filling them): a buffer about to be filled then costs its
// writer copies only, not the kernel's handing out and clearing of a page every 4 KiB. A hint
// only; nothing where the kernel lacks the call.
//
// The pages go kFaultSlice bytes at a call: the process's address space is held for reading
// while a call faults, and a mapping made meanwhile (a large allocation of another thread)
// waits for the call to end.
void fault_in_for_write(std::uint8_t* data, std::size_t size) noexcept;
inline constexpr std::size_t kFaultSlice = std::size_t{256} << 10;

// Asks for the whole 2 MiB stretches of `size` bytes at `data` to be backed by huge pages when
// the kernel next faults them in (nothing changes for pages already there). A buffer of tens of
// MiB that is faulted in whole and then filled costs the kernel one fault, one page and one
// clearing every 2 MiB instead of every 4 KiB (a 64 MiB buffer: 16 ms of faults down to 2, and
// its unmapping 4 ms to 0.5), and its readers fewer TLB misses. Only for memory that is all
// written soon after: a huge page is resident whole. A hint only, as above.
void prefer_huge_pages(std::uint8_t* data, std::size_t size) noexcept;
inline constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Whether the kernel backs memory given that advice with huge pages (its transparent huge
// pages set to "always" or "madvise"), read once.
bool huge_pages_on_advice() noexcept;

}  // namespace vyx::core
