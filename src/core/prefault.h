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

}  // namespace vyx::core
