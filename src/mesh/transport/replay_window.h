#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vyx::mesh::transport {

// Anti-replay record of one receiving session: accepts each packet counter at most once and
// only within the 1024 counters below the highest accepted one, in any order. Only counters of
// packets that opened successfully may be committed, so forgeries never move the window.
class ReplayWindow {
 public:
  static constexpr std::size_t kBits = 1024;
  static constexpr std::size_t kWords = kBits / 64;

  // True if `counter` is accepted and now recorded; false if the packet must be dropped
  // (replayed, older than the window, or the reserved counter 2^64 - 1).
  bool commit(std::uint64_t counter) noexcept;

  // Whether commit(counter) would accept, without recording it.
  bool would_accept(std::uint64_t counter) const noexcept;

  // One more than the highest accepted counter; 0 while nothing has been accepted.
  std::uint64_t next() const noexcept { return next_; }

  friend bool operator==(const ReplayWindow&, const ReplayWindow&) = default;

 private:
  void shift_older(std::uint64_t by) noexcept;

  // Bit i (word i / 64, bit i % 64) records that counter next_ - 1 - i was accepted.
  std::array<std::uint64_t, kWords> bitmap_{};
  std::uint64_t next_ = 0;
};

}  // namespace vyx::mesh::transport
