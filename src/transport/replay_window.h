#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace vyx::transport {

// A sliding anti-replay window over 64-bit sequence numbers: accepts each number at most once,
// in any order, while it is the highest accepted so far or at most kBelow below it. The first
// number may be anything. A fixed record of a bitmap and the highest number; shifts move whole
// words, nothing is allocated. Not synchronised: each owner guards its window.
//
// kRefusesTop: the all-ones number is always refused, and once the number below it has been
// accepted every later one is, because nothing above it is left (packet counters, where the
// next counter would wrap).
template <std::size_t kBelow, bool kRefusesTop>
class SlidingReplayWindow {
 public:
  static_assert(kBelow > 0);
  // The highest accepted number and the kBelow below it.
  static constexpr std::size_t kBits = kBelow + 1;

  // True if `s` is accepted and now recorded; false if it must be dropped (replayed, older
  // than the window, or refused at the top of the range).
  bool commit(std::uint64_t s) noexcept {
    if (!would_accept(s)) return false;
    if (!any_) {
      any_ = true;
      highest_ = s;
    } else if (s > highest_) {
      shift_older(s - highest_);
      highest_ = s;
    } else {
      const std::uint64_t bit = highest_ - s - 1;
      below_[bit / 64] |= std::uint64_t{1} << (bit % 64);
    }
    return true;
  }

  // Whether commit(s) would accept, without recording it.
  bool would_accept(std::uint64_t s) const noexcept {
    if constexpr (kRefusesTop) {
      if (s == kTop || (any_ && highest_ == kTop - 1)) return false;
    }
    if (!any_ || s > highest_) return true;
    const std::uint64_t back = highest_ - s;
    if (back == 0 || back > kBelow) return false;
    const std::uint64_t bit = back - 1;
    return (below_[bit / 64] & (std::uint64_t{1} << (bit % 64))) == 0;
  }

  // Whether `s` lies below the window (more than kBelow below the highest accepted).
  bool below_window(std::uint64_t s) const noexcept { return any_ && s < highest_ && highest_ - s > kBelow; }

  // One more than the highest accepted number; 0 while nothing has been accepted. Only where
  // the top is refused does that never wrap.
  std::uint64_t next() const noexcept
    requires kRefusesTop
  {
    return any_ ? highest_ + 1 : 0;
  }

  friend bool operator==(const SlidingReplayWindow&, const SlidingReplayWindow&) = default;

 private:
  static constexpr std::uint64_t kTop = std::numeric_limits<std::uint64_t>::max();
  static constexpr std::size_t kWords = (kBelow + 63) / 64;

  // Moving the highest up by `by` ages every recorded number by `by` and records the old
  // highest, which now lies `by` below.
  void shift_older(std::uint64_t by) noexcept {
    if (by > kBelow) {
      below_.fill(0);
      return;
    }
    const std::size_t words = static_cast<std::size_t>(by / 64);
    const unsigned bits = static_cast<unsigned>(by % 64);
    for (std::size_t w = kWords; w-- > 0;) {
      std::uint64_t v = 0;
      if (w >= words) {
        v = below_[w - words] << bits;
        if (bits != 0 && w >= words + 1) v |= below_[w - words - 1] >> (64 - bits);
      }
      below_[w] = v;
    }
    const std::uint64_t old = by - 1;
    below_[old / 64] |= std::uint64_t{1} << (old % 64);
    if constexpr (kBelow % 64 != 0) below_[kWords - 1] &= (std::uint64_t{1} << (kBelow % 64)) - 1;
  }

  // Bit i (word i / 64, bit i % 64) records that number highest_ - 1 - i was accepted.
  std::array<std::uint64_t, kWords> below_{};
  std::uint64_t highest_ = 0;
  bool any_ = false;
};

// The receive window of a session's packet counters: the highest and the 1023 below it.
using ReplayWindow = SlidingReplayWindow<1023, true>;

// The receive window of a session's protected-hop sequences: the highest and the 128 below it.
using RouteHopWindow = SlidingReplayWindow<128, false>;

}  // namespace vyx::transport
