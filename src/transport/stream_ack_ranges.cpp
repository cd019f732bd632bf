/*
 * Writes and reads the acknowledgement-range message as a 16-byte head followed by 16 bytes for
 * each range. encode writes what it is given unchecked, while decode refuses a whole message at
 * the first broken size or order rule.
 */
#include "transport/stream_ack_ranges.h"

#include "core/endian.h"

namespace vyx::transport {

Bytes StreamAckRanges::encode(std::uint64_t stream_id, std::uint64_t cumulative, std::span<const SeqRange> ranges) {
  Bytes out(kFixedSize + kRangeSize * ranges.size());
  core::store_le<std::uint64_t>(out.data(), stream_id);
  core::store_le<std::uint64_t>(out.data() + 8, cumulative);
  std::uint8_t* p = out.data() + kFixedSize;
  for (const SeqRange& r : ranges) {
    core::store_le<std::uint64_t>(p, r.start);
    core::store_le<std::uint64_t>(p + 8, r.end);
    p += kRangeSize;
  }
  return out;
}

std::optional<StreamAckRanges> StreamAckRanges::decode(ByteView m) {
  // The head is as long as one range, so the remainder test also proves the ranges whole: 48 bytes
  // give n = 2, 40 bytes are refused.
  if (m.size() < kMinSize || m.size() > kMaxSize || m.size() % kRangeSize != 0) return std::nullopt;
  StreamAckRanges msg;
  msg.stream_id = core::load_le<std::uint64_t>(m.data());
  msg.cumulative = core::load_le<std::uint64_t>(m.data() + 8);
  const std::size_t n = (m.size() - kFixedSize) / kRangeSize;
  msg.ranges.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = m.data() + kFixedSize + i * kRangeSize;
    const SeqRange r{core::load_le<std::uint64_t>(p), core::load_le<std::uint64_t>(p + 8)};
    if (r.start >= r.end || r.start <= msg.cumulative) return std::nullopt;
    // After [20, 25), a range [10, 20) touches it and fails, while [10, 19) passes.
    if (!msg.ranges.empty() && r.end >= msg.ranges.back().start) return std::nullopt;
    msg.ranges.push_back(r);
  }
  return msg;
}

}  // namespace vyx::transport
