/*
 * Encodes and decodes two fixed-size stream control messages, each made of three little-endian
 * 64-bit fields that begin with the stream id. Decoding checks the exact size but not the values,
 * so judging those is left to the caller.
 */
#include "mesh/transport/stream_control.h"

#include "mesh/transport/le.h"

namespace vyx::mesh::transport {

std::array<std::uint8_t, StreamGrant::kSize> StreamGrant::encode() const noexcept {
  // The array starts uninitialized, so the writes below have to cover all kSize bytes.
  std::array<std::uint8_t, kSize> out;
  le::put_u64(out.data(), stream_id);
  le::put_u64(out.data() + 8, consumed);
  le::put_u64(out.data() + 16, acknowledged);
  return out;
}

std::optional<StreamGrant> StreamGrant::decode(ByteView f) noexcept {
  if (f.size() != kSize) return std::nullopt;
  return StreamGrant{le::get_u64(f.data()), le::get_u64(f.data() + 8), le::get_u64(f.data() + 16)};
}

std::array<std::uint8_t, StreamNack::kSize> StreamNack::encode() const noexcept {
  std::array<std::uint8_t, kSize> out;
  le::put_u64(out.data(), stream_id);
  le::put_u64(out.data() + 8, nack.base);
  le::put_u64(out.data() + 16, nack.mask);
  return out;
}

std::optional<StreamNack> StreamNack::decode(ByteView f) noexcept {
  if (f.size() != kSize) return std::nullopt;
  return StreamNack{le::get_u64(f.data()), Nack{le::get_u64(f.data() + 8), le::get_u64(f.data() + 16)}};
}

}  // namespace vyx::mesh::transport
