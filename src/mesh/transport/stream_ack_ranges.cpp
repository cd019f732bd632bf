/*
 * Converts a stream acknowledgement to and from little-endian bytes: stream id, cumulative value,
 * then sequence ranges. Encoding writes the ranges as given, while decoding accepts only non-empty
 * ones in descending order above the cumulative value, so the sender must pass them in that form.
 */
#include "mesh/transport/stream_ack_ranges.h"

#include "mesh/transport/le.h"

namespace vyx::mesh::transport {

Bytes StreamAckRanges::encode(std::uint64_t stream_id, std::uint64_t cumulative, std::span<const SeqRange> ranges) {
  Bytes out(kFixedSize + kRangeSize * ranges.size());
  le::put_u64(out.data(), stream_id);
  le::put_u64(out.data() + 8, cumulative);
  std::uint8_t* p = out.data() + kFixedSize;
  for (const SeqRange& r : ranges) {
    le::put_u64(p, r.start);
    le::put_u64(p + 8, r.end);
    p += kRangeSize;
  }
  return out;
}

std::optional<StreamAckRanges> StreamAckRanges::decode(ByteView m) {
  if (m.size() < kMinSize || m.size() > kMaxSize || m.size() % kRangeSize != 0) return std::nullopt;
  StreamAckRanges msg;
  msg.stream_id = le::get_u64(m.data());
  msg.cumulative = le::get_u64(m.data() + 8);
  const std::size_t n = (m.size() - kFixedSize) / kRangeSize;
  msg.ranges.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = m.data() + kFixedSize + i * kRangeSize;
    const SeqRange r{le::get_u64(p), le::get_u64(p + 8)};
    if (r.start >= r.end || r.start <= msg.cumulative) return std::nullopt;
    // Neighbouring ranges may not even touch: after {20, 30}, {10, 20} is refused, while {10, 19}
    // passes.
    if (!msg.ranges.empty() && r.end >= msg.ranges.back().start) return std::nullopt;
    msg.ranges.push_back(r);
  }
  return msg;
}

}  // namespace vyx::mesh::transport
