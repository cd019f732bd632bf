#include "transport/stream_control.h"

#include "core/endian.h"

namespace vyx::transport {

std::array<std::uint8_t, StreamGrant::kSize> StreamGrant::encode() const noexcept {
  std::array<std::uint8_t, kSize> out;
  core::store_le<std::uint64_t>(out.data(), stream_id);
  core::store_le<std::uint64_t>(out.data() + 8, consumed);
  core::store_le<std::uint64_t>(out.data() + 16, acknowledged);
  return out;
}

std::optional<StreamGrant> StreamGrant::decode(ByteView f) noexcept {
  if (f.size() != kSize) return std::nullopt;
  return StreamGrant{core::load_le<std::uint64_t>(f.data()), core::load_le<std::uint64_t>(f.data() + 8), core::load_le<std::uint64_t>(f.data() + 16)};
}

std::array<std::uint8_t, StreamNack::kSize> StreamNack::encode() const noexcept {
  std::array<std::uint8_t, kSize> out;
  core::store_le<std::uint64_t>(out.data(), stream_id);
  core::store_le<std::uint64_t>(out.data() + 8, nack.base);
  core::store_le<std::uint64_t>(out.data() + 16, nack.mask);
  return out;
}

std::optional<StreamNack> StreamNack::decode(ByteView f) noexcept {
  if (f.size() != kSize) return std::nullopt;
  return StreamNack{core::load_le<std::uint64_t>(f.data()), Nack{core::load_le<std::uint64_t>(f.data() + 8), core::load_le<std::uint64_t>(f.data() + 16)}};
}

Bytes StreamReset::encode() const {
  Bytes out(resume_at ? kResumeSize : kSize);
  core::store_le<std::uint64_t>(out.data(), stream_id);
  if (resume_at) core::store_le<std::uint64_t>(out.data() + 8, *resume_at);
  return out;
}

std::optional<StreamReset> StreamReset::decode(ByteView f) noexcept {
  if (f.size() == kSize) return StreamReset{core::load_le<std::uint64_t>(f.data()), std::nullopt};
  if (f.size() == kResumeSize) {
    return StreamReset{core::load_le<std::uint64_t>(f.data()), core::load_le<std::uint64_t>(f.data() + 8)};
  }
  return std::nullopt;
}

}  // namespace vyx::transport
