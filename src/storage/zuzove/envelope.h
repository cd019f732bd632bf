#pragma once

// The 24-byte envelope at the start of every model event (all integers little-endian):
//
//   0   1  dispatch      event kind, per model
//   1   1  flags         written 0; covered by the checksum
//   2   2  reserved      written 0; hashed as zero whatever it holds
//   4   8  origin_hash   the writing adapter's origin hash
//   12  8  origin_seq    that writer's running number in this model's file, from 0
//   20  4  checksum      low 32 bits of XXH3-64 over the envelope (reserved and checksum as
//                        zero) and the body; a body-only digest (the older form) is accepted
//   24  n  body          the event's fields in the compact binary encoding

#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "core/codec.h"
#include "storage/rezaz/error.h"

namespace vyx::zuzove {

namespace envelope {
inline constexpr std::size_t kSize = 24;
inline constexpr std::size_t kDispatchOff = 0;
inline constexpr std::size_t kFlagsOff = 1;
inline constexpr std::size_t kReservedOff = 2;
inline constexpr std::size_t kOriginHashOff = 4;
inline constexpr std::size_t kOriginSeqOff = 12;
inline constexpr std::size_t kChecksumOff = 20;
}  // namespace envelope

struct EventMeta {
  std::uint8_t dispatch = 0;
  std::uint8_t flags = 0;
  std::uint16_t reserved = 0;
  std::uint64_t origin_hash = 0;
  std::uint64_t origin_seq = 0;
  std::uint32_t checksum = 0;
};

// The current checksum of an envelope and a body; meta.reserved and meta.checksum are ignored.
std::uint32_t compute_checksum_with_meta(const EventMeta& meta, ByteView body) noexcept;

// Starts an event in `out`: the envelope with a zero checksum. The caller appends the body
// and then calls seal_event.
void begin_event(Bytes& out, std::uint8_t dispatch, std::uint64_t origin_hash, std::uint64_t origin_seq);
// Stores the checksum of the envelope and body written into `event`.
void seal_event(Bytes& event);

struct CheckedEvent {
  EventMeta meta;
  ByteView body;
};

// The checks every fold runs before decoding a body. `model` names the model in the error
// texts ("tasks", "memories", "workflow"); `seq` is the event's log seq.
rezaz::RezazResult<CheckedEvent> check_envelope(std::string_view model, ByteView payload, std::uint64_t seq);

// A body decoding failure as the fold reports it.
rezaz::RezazError decode_error(const core::CodecError& e);

}  // namespace vyx::zuzove
