/*
 * Tells new packet counters from repeated or too old ones, using the next counter above the
 * highest accepted and a bitmap of those just below it. A commit either marks a bit inside the
 * window or slides the bitmap up to a new highest counter.
 */
#include "mesh/transport/replay_window.h"

#include <limits>

namespace vyx::mesh::transport {

namespace {
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
}

bool ReplayWindow::would_accept(std::uint64_t counter) const noexcept {
  if (counter == kMax || next_ == kMax) return false;
  if (counter >= next_) return true;
  // With next_ = 10, counter 9 gives d = 0 and counter 3 gives d = 6.
  const std::uint64_t d = next_ - 1 - counter;
  if (d >= kBits) return false;
  return (bitmap_[d / 64] & (std::uint64_t{1} << (d % 64))) == 0;
}

bool ReplayWindow::commit(std::uint64_t counter) noexcept {
  // Counter 2^64 - 1 would make next_ wrap, and once 2^64 - 2 was accepted no counter above it
  // exists: both end the session's usable range.
  if (counter == kMax || next_ == kMax) return false;
  if (counter < next_) {
    const std::uint64_t d = next_ - 1 - counter;
    if (d >= kBits) return false;
    std::uint64_t& word = bitmap_[d / 64];
    const std::uint64_t bit = std::uint64_t{1} << (d % 64);
    if (word & bit) return false;
    word |= bit;
    return true;
  }
  // With next_ = 10 and counter 12 the shift is 3, which moves counter 9 from bit 0 to bit 3.
  shift_older(counter - next_ + 1);
  bitmap_[0] |= 1;
  next_ = counter + 1;
  return true;
}

void ReplayWindow::shift_older(std::uint64_t by) noexcept {
  if (by >= kBits) {
    bitmap_.fill(0);
    return;
  }
  const std::size_t words = static_cast<std::size_t>(by / 64);
  const unsigned bits = static_cast<unsigned>(by % 64);
  // Runs from the highest word down, so each source word is read before it is overwritten.
  for (std::size_t w = kWords; w-- > 0;) {
    std::uint64_t v = 0;
    if (w >= words) {
      v = bitmap_[w - words] << bits;
      // Without the bits != 0 test a whole-word shift would shift by 64, which is undefined.
      if (bits != 0 && w >= words + 1) v |= bitmap_[w - words - 1] >> (64 - bits);
    }
    bitmap_[w] = v;
  }
}

}  // namespace vyx::mesh::transport
