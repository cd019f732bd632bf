#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "transport/address.h"
#include "transport/shared_bytes.h"

namespace vyx::transport {

// Size limits every sender and receiver of mesh datagrams respects.
inline constexpr std::size_t HEADER_SIZE = 68;
inline constexpr std::size_t TAG_SIZE = 16;
inline constexpr std::size_t MAX_PACKET_SIZE = 8192;
inline constexpr std::size_t MAX_PAYLOAD_SIZE = MAX_PACKET_SIZE - HEADER_SIZE - TAG_SIZE;  // 8108
// The little-endian u32 length in front of each event of a payload.
inline constexpr std::size_t EVENT_LENGTH_SIZE = 4;
// The largest event one packet carries (its payload less the event's length).
inline constexpr std::size_t MAX_EVENT_SIZE = MAX_PAYLOAD_SIZE - EVENT_LENGTH_SIZE;  // 8104
// A packet to a peer reached through a relay travels behind an 18-byte routing header.
inline constexpr std::size_t ROUTE_PREFIX_SIZE = 18;
// The largest datagram a node receives: a whole packet behind its routing header.
inline constexpr std::size_t MAX_DATAGRAM_SIZE = MAX_PACKET_SIZE + ROUTE_PREFIX_SIZE;  // 8210
// Every event costs at least its 4-byte length prefix.
inline constexpr std::size_t MAX_EVENTS_PER_PACKET = MAX_PAYLOAD_SIZE / 4;  // 2027
// The length of the associated data a sealed packet is authenticated with.
inline constexpr std::size_t ASSOCIATED_DATA_SIZE = 56;

inline constexpr std::uint16_t HEADER_MAGIC = 0x5659;  // wire bytes 59 56, "VY" read as a u16
inline constexpr std::uint8_t HEADER_VERSION = 1;
inline constexpr std::uint16_t SUBPROTOCOL_EVENTS = 0x0000;

// Bits of the header's flags byte; the other bits are written 0.
inline constexpr std::uint8_t kFlagReliable = 0x01;
inline constexpr std::uint8_t kFlagHandshake = 0x10;
inline constexpr std::uint8_t kFlagHeartbeat = 0x20;

// Byte offsets of the header fields. Byte 6 is the one reserved byte left out of the
// authentication, so relays may rewrite it; bytes 12..24 are the AEAD nonce.
namespace header_offset {
inline constexpr std::size_t kMagic = 0;
inline constexpr std::size_t kVersion = 2;
inline constexpr std::size_t kFlags = 3;
inline constexpr std::size_t kReserved4 = 4;  // 2 bytes, authenticated
inline constexpr std::size_t kRelayByte = 6;  // 1 byte, not authenticated
inline constexpr std::size_t kReserved7 = 7;  // 1 byte, authenticated
inline constexpr std::size_t kSubprotocolId = 8;
inline constexpr std::size_t kChannelHint = 10;
inline constexpr std::size_t kNoncePrefix = 12;
inline constexpr std::size_t kPacketCounter = 16;
inline constexpr std::size_t kSessionId = 24;
inline constexpr std::size_t kStreamId = 32;
inline constexpr std::size_t kSequence = 40;
inline constexpr std::size_t kOriginHash = 48;
inline constexpr std::size_t kReserved56 = 56;  // 8 bytes, authenticated
inline constexpr std::size_t kPayloadLen = 64;
inline constexpr std::size_t kEventCount = 66;
}  // namespace header_offset

// Why a datagram or a part of it was refused. Receive paths drop such datagrams silently; the
// kinds exist for diagnostics and tests.
enum class HeaderError : std::uint8_t {
  kTooShort,          // "datagram shorter than the 68-byte header"
  kTooLong,           // "datagram longer than 8192 bytes"
  kBadMagic,          // "wrong magic"
  kBadVersion,        // "unsupported header version"
  kPayloadTooLong,    // "payload length above 8108"
  kTooManyEvents,     // "event count above 2027"
  kNotHandshake,      // "not a handshake packet"
  kLengthMismatch,    // "payload length disagrees with the datagram"
  kFrameTruncated,    // "event runs past the end of the payload"
  kFrameCountMismatch,  // "fewer events than the header's event count"
  kFrameTrailingBytes,  // "bytes left after the last event"
};
std::string_view message(HeaderError e) noexcept;

// The 68-byte little-endian header in front of every mesh datagram except the node's special
// frames. Reserved fields are kept as received because all but byte 6 are authenticated.
struct VyxHeader {
  std::uint16_t magic = HEADER_MAGIC;
  std::uint8_t version = HEADER_VERSION;
  std::uint8_t flags = 0;
  std::uint16_t reserved_4 = 0;
  std::uint8_t relay_byte = 0;
  std::uint8_t reserved_7 = 0;
  std::uint16_t subprotocol_id = SUBPROTOCOL_EVENTS;
  std::uint16_t channel_hint = 0;
  std::uint32_t nonce_prefix = 0;
  std::uint64_t packet_counter = 0;
  std::uint64_t session_id = 0;
  std::uint64_t stream_id = 0;
  std::uint64_t sequence = 0;
  std::uint64_t origin_hash = 0;
  std::uint64_t reserved_56 = 0;
  std::uint16_t payload_len = 0;
  std::uint16_t event_count = 0;

  bool is_heartbeat() const noexcept { return (flags & kFlagHeartbeat) != 0; }
  bool is_handshake() const noexcept { return (flags & kFlagHandshake) != 0; }
  bool is_reliable() const noexcept { return (flags & kFlagReliable) != 0; }

  void encode(std::span<std::uint8_t, HEADER_SIZE> out) const noexcept;
  std::array<std::uint8_t, HEADER_SIZE> encode() const noexcept;
  // Reads the fields from 68 bytes without any check.
  static VyxHeader decode_fields(std::span<const std::uint8_t, HEADER_SIZE> in) noexcept;
  // The parser's checks in order: length, magic, then version, payload length and event count;
  // also refuses datagrams longer than MAX_PACKET_SIZE.
  static std::expected<VyxHeader, HeaderError> decode(ByteView datagram) noexcept;

  // The 56 bytes a sealed packet is authenticated with: header bytes 0..12 with byte 6 as 0,
  // then bytes 24..68. The nonce bytes are left out because the nonce binds them already.
  std::array<std::uint8_t, ASSOCIATED_DATA_SIZE> associated_data() const noexcept;

  friend bool operator==(const VyxHeader&, const VyxHeader&) = default;
};

// The associated data formed straight from 68 header bytes (byte 6 replaced by 0).
void associated_data_of(std::span<const std::uint8_t, HEADER_SIZE> header,
                        std::span<std::uint8_t, ASSOCIATED_DATA_SIZE> out) noexcept;

// One received datagram split into header fields and payload. The payload is a window onto the
// datagram's buffer (empty for a bare 68-byte datagram).
struct ParsedPacket {
  SocketAddress source;
  SharedBytes payload;
  VyxHeader header;

  // Consumes the datagram; a refused datagram is released and nothing else is reported.
  static std::optional<ParsedPacket> parse(SharedBytes datagram, const SocketAddress& source);
  // The same checks, telling why a datagram was refused.
  static std::expected<ParsedPacket, HeaderError> parse_checked(SharedBytes datagram,
                                                                const SocketAddress& source);

  // The sealed payload of a data packet (ciphertext then tag), refused unless it is exactly
  // payload_len + TAG_SIZE bytes: the length rule every receive path applies before opening.
  std::expected<SharedBytes, HeaderError> sealed_payload() const;
  // The Noise message of a handshake packet: the whole payload, which must carry the handshake
  // flag and be exactly payload_len bytes.
  std::expected<SharedBytes, HeaderError> handshake_message() const;
};

// The plaintext of a data packet: event_count events, each a u32 little-endian length and that
// many bytes, with no padding or trailer.
struct EventFrame {
  // The complete events of an opened payload, each a window onto its buffer. Framing faults
  // never fail here: a truncated last event and bytes after event_count events are ignored.
  static std::vector<SharedBytes> read_events(const SharedBytes& payload, std::uint16_t event_count);
  // Strict check of the framing, for callers that want to know whether a frame is exact.
  static std::expected<void, HeaderError> validate(ByteView payload, std::uint16_t event_count) noexcept;
  // Bytes the framing of these event sizes takes.
  static std::size_t framed_size(std::span<const ByteView> events) noexcept;
};

}  // namespace vyx::transport
