/*
 * Turns grants, resend requests and resets into little-endian frames and back, and builds the
 * handshake bytes that show which forms a side takes. Where a frame has an optional last field,
 * its length alone tells whether the field is there, so encode sizes the buffer from the optional
 * and decode accepts exact lengths only. The decoders check no field values.
 */
#include "transport/stream_control.h"

#include <algorithm>

#include "core/endian.h"
#include "transport/pieces.h"

namespace vyx::transport {

Bytes StreamGrant::encode() const {
  Bytes out(reach ? kReachSize : kSize);
  core::store_le<std::uint64_t>(out.data(), stream_id);
  core::store_le<std::uint64_t>(out.data() + 8, consumed);
  core::store_le<std::uint64_t>(out.data() + 16, acknowledged);
  // kSize is both the length of the short form and the offset of the optional field, so the first
  // 24 bytes agree in both forms.
  if (reach) core::store_le<std::uint64_t>(out.data() + kSize, *reach);
  return out;
}

std::optional<StreamGrant> StreamGrant::decode(ByteView f) noexcept {
  if (f.size() != kSize && f.size() != kReachSize) return std::nullopt;
  StreamGrant g{core::load_le<std::uint64_t>(f.data()), core::load_le<std::uint64_t>(f.data() + 8),
                core::load_le<std::uint64_t>(f.data() + 16), std::nullopt};
  if (f.size() == kReachSize) g.reach = core::load_le<std::uint64_t>(f.data() + kSize);
  return g;
}

bool shows_reach_mark(ByteView payload, std::size_t at) noexcept {
  const auto marks = pieces_and_reach_marks();
  // std::equal reads eight bytes from `at`, so the length test must come first: at = 4 needs a
  // payload of 12 bytes.
  return payload.size() >= at + marks.size() && std::equal(marks.begin(), marks.end(), payload.begin() + at);
}

std::array<std::uint8_t, 8> pieces_and_reach_marks() noexcept {
  std::array<std::uint8_t, 8> out{};
  std::copy(kPiecesMark.begin(), kPiecesMark.end(), out.begin());
  std::copy(kReachMark.begin(), kReachMark.end(), out.begin() + kPiecesMark.size());
  return out;
}

ByteView handshake_marks(bool pieces, bool reach) noexcept {
  // Static because the returned view refers to it; a view of a local array would dangle.
  static const std::array<std::uint8_t, 8> both = pieces_and_reach_marks();
  if (!pieces) return {};
  return reach ? ByteView(both) : ByteView(kPiecesMark);
}

std::array<std::uint8_t, StreamNack::kSize> StreamNack::encode() const noexcept {
  // Left uninitialised, as the three stores fill all 24 bytes.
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
