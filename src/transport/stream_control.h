#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/bytes.h"
#include "transport/reliability.h"

// The stream-window control frames. They travel as events of sealed packets on the control
// stream of a session, one frame per event, under their own subprotocol ids; integers are
// little-endian u64.
namespace vyx::transport {

inline constexpr std::uint16_t SUBPROTOCOL_STREAM_GRANT = 0x0B00;
inline constexpr std::uint16_t SUBPROTOCOL_STREAM_NACK = 0x0B01;
inline constexpr std::uint16_t SUBPROTOCOL_STREAM_RESET = 0x0B02;
inline constexpr std::uint16_t SUBPROTOCOL_STREAM_ACK_RANGES = 0x0B03;
// Control packets never belong to a data stream.
inline constexpr std::uint64_t CONTROL_STREAM_ID = std::numeric_limits<std::uint64_t>::max();

// Grant, exactly 24 bytes: [0..8] stream id, [8..16] bytes of the stream received so far,
// [16..24] cumulative acknowledgement (the receiver's next expected sequence). Toward a peer
// that showed it takes it (kReachMark), the form of exactly 32 bytes that also tells the
// receiver's reach, [24..32]: how far past its cumulative acknowledgement it takes a packet in,
// the far end included (ReliabilityMode::reach). Its sender keeps its flight within that, so
// that a number the receiver takes stays free for a marker (ReliabilityMode::note_peer_reach).
struct StreamGrant {
  static constexpr std::size_t kSize = 24;
  static constexpr std::size_t kReachSize = 32;
  std::uint64_t stream_id = 0;
  std::uint64_t consumed = 0;
  std::uint64_t acknowledged = 0;
  std::optional<std::uint64_t> reach;

  Bytes encode() const;
  static std::optional<StreamGrant> decode(ByteView frame) noexcept;
  friend bool operator==(const StreamGrant&, const StreamGrant&) = default;
};

// The handshake payload bytes by which a node shows that it takes the grant that tells the
// reach: right after the pieces mark (kPiecesMark), and only with it. A responder answers with
// both marks only an initiator that showed both; an older one reads past this one and answers
// with the pieces mark alone.
inline constexpr std::array<std::uint8_t, 4> kReachMark = {'V', 'Y', 'R', '1'};
// Whether `payload` carries the pieces mark at `at` and the reach mark right after it.
bool shows_reach_mark(ByteView payload, std::size_t at = 0) noexcept;
// The pieces mark and the reach mark, as an initiator shows them (and a responder answers).
std::array<std::uint8_t, 8> pieces_and_reach_marks() noexcept;
// What a handshake message carries to show what this side takes: both marks where it tells
// the reach (which goes only with pieces), the pieces mark alone, or nothing.
ByteView handshake_marks(bool pieces, bool reach) noexcept;

// Resend request, exactly 24 bytes: [0..8] stream id, [8..16] the receiver's next expected
// sequence, [16..24] the map of missing sequences after it (ReliabilityMode::build_nack).
struct StreamNack {
  static constexpr std::size_t kSize = 24;
  std::uint64_t stream_id = 0;
  Nack nack;

  std::array<std::uint8_t, kSize> encode() const noexcept;
  static std::optional<StreamNack> decode(ByteView frame) noexcept;
  friend bool operator==(const StreamNack&, const StreamNack&) = default;
};

// Reset: the 8-byte stream id alone, or, toward a peer that showed it takes events in pieces
// (handshake mark or capability tag), the resuming form of exactly 16 bytes: [0..8] stream id,
// [8..16] the sequence the sender goes on from. The first has the receiver close its side of
// the stream; the second has it count everything below the sequence as received, so that the
// stream carries on past the packets the sender gave up.
struct StreamReset {
  static constexpr std::size_t kSize = 8;
  static constexpr std::size_t kResumeSize = 16;
  std::uint64_t stream_id = 0;
  std::optional<std::uint64_t> resume_at;

  Bytes encode() const;
  static std::optional<StreamReset> decode(ByteView frame) noexcept;
  friend bool operator==(const StreamReset&, const StreamReset&) = default;
};

}  // namespace vyx::transport
