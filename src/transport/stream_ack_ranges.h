#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "transport/reliability.h"

namespace vyx::transport {

// The acknowledgement-range message: one event of a packet with subprotocol 0x0B03. Integers
// little-endian:
//   0   8       stream id
//   8   8       cumulative acknowledgement (the sender's next expected sequence)
//   16  16 x n  n ranges (1 to 16), each start then exclusive end, highest first
// Valid only when every range has cumulative < start < end and each range ends below the
// start of the one before it (strictly descending, never touching).
struct StreamAckRanges {
  static constexpr std::size_t kFixedSize = 16;
  static constexpr std::size_t kRangeSize = 16;
  static constexpr std::size_t kMaxRanges = 16;
  static constexpr std::size_t kMinSize = kFixedSize + kRangeSize;               // 32
  static constexpr std::size_t kMaxSize = kFixedSize + kRangeSize * kMaxRanges;  // 272

  std::uint64_t stream_id = 0;
  std::uint64_t cumulative = 0;
  std::vector<SeqRange> ranges;

  // The ranges in the given order; the caller gives at most 16.
  static Bytes encode(std::uint64_t stream_id, std::uint64_t cumulative, std::span<const SeqRange> ranges);
  // Nothing for a message that breaks any rule above; a receiver drops it whole.
  static std::optional<StreamAckRanges> decode(ByteView message);

  friend bool operator==(const StreamAckRanges&, const StreamAckRanges&) = default;
};

}  // namespace vyx::transport
