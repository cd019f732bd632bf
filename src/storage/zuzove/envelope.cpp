/*
 * Builds and checks the envelope in front of each event body. On the write side begin_event lays
 * down the header, the caller appends the body and seal_event fills in the checksum, in that
 * order. On the read side check_envelope unpacks the header and recomputes the checksum. Both
 * sides hash through checksum_of, so a change there alters what is written and what is accepted.
 */
#include "storage/zuzove/envelope.h"

#include <fmt/format.h>
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include <cstring>

#include "core/endian.h"

namespace vyx::zuzove {

using namespace envelope;

namespace {

std::uint32_t checksum_of(const std::uint8_t* header, ByteView body) {
  std::uint8_t h[kSize];
  // Works on a copy so the caller's header stays untouched. Zeroing the checksum field gives the
  // same digest before sealing and after the value is stored.
  std::memcpy(h, header, kSize);
  std::memset(h + kReservedOff, 0, 2);
  std::memset(h + kChecksumOff, 0, 4);
  XXH3_state_t st;
  XXH3_64bits_reset(&st);
  XXH3_64bits_update(&st, h, kSize);
  XXH3_64bits_update(&st, body.data(), body.size());
  return static_cast<std::uint32_t>(XXH3_64bits_digest(&st));
}

}  // namespace

std::uint32_t compute_checksum_with_meta(const EventMeta& meta, ByteView body) noexcept {
  // Reserved and checksum stay zero here, as checksum_of clears them anyway.
  std::uint8_t h[kSize] = {};
  h[kDispatchOff] = meta.dispatch;
  h[kFlagsOff] = meta.flags;
  core::store_le(h + kOriginHashOff, meta.origin_hash);
  core::store_le(h + kOriginSeqOff, meta.origin_seq);
  return checksum_of(h, body);
}

void begin_event(Bytes& out, std::uint8_t dispatch, std::uint64_t origin_hash, std::uint64_t origin_seq) {
  const std::size_t at = out.size();
  out.resize(at + kSize, 0);
  out[at + kDispatchOff] = dispatch;
  core::store_le(out.data() + at + kOriginHashOff, origin_hash);
  core::store_le(out.data() + at + kOriginSeqOff, origin_seq);
}

void seal_event(Bytes& event) {
  // The envelope is taken from byte 0 and the body runs to the end, so the buffer must hold
  // exactly one event. Below kSize bytes the subtraction would wrap.
  const ByteView body(event.data() + kSize, event.size() - kSize);
  core::store_le(event.data() + kChecksumOff, checksum_of(event.data(), body));
}

rezaz::RezazResult<CheckedEvent> check_envelope(std::string_view model, ByteView p, std::uint64_t seq) {
  if (p.size() < kSize) {
    return std::unexpected(rezaz::RezazError::decode(
        fmt::format("{} payload too short: {} bytes (need >= 24)", model, p.size())));
  }
  CheckedEvent out;
  out.meta.dispatch = p[kDispatchOff];
  out.meta.flags = p[kFlagsOff];
  out.meta.reserved = core::load_le<std::uint16_t>(p.data() + kReservedOff);
  out.meta.origin_hash = core::load_le<std::uint64_t>(p.data() + kOriginHashOff);
  out.meta.origin_seq = core::load_le<std::uint64_t>(p.data() + kOriginSeqOff);
  out.meta.checksum = core::load_le<std::uint32_t>(p.data() + kChecksumOff);
  // The body is a view into the payload, not a copy, so the payload must outlive the result.
  out.body = p.subspan(kSize);
  const std::uint32_t v2 = checksum_of(p.data(), out.body);
  // The body-only digest is computed only when the first comparison fails; the error text reports
  // just the v2 value.
  if (v2 != out.meta.checksum &&
      static_cast<std::uint32_t>(XXH3_64bits(out.body.data(), out.body.size())) != out.meta.checksum) {
    return std::unexpected(rezaz::RezazError::decode(
        fmt::format("{} fold: EventMeta checksum mismatch at seq {} (got {:#010x}, v2 expected {:#010x})", model,
                    seq, out.meta.checksum, v2)));
  }
  return out;
}

rezaz::RezazError decode_error(const core::CodecError& e) { return rezaz::RezazError::decode(core::message(e)); }

}  // namespace vyx::zuzove
