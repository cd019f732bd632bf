/*
 * Converts the fixed 68-byte header to and from its wire bytes and splits received datagrams into
 * header, payload and events. A datagram passes VyxHeader::decode first, then ParsedPacket keeps
 * the rest as a slice of the same buffer. Whether payload_len fits that slice is settled only when
 * sealed_payload or handshake_message is called, since the two expect different sizes. EventFrame
 * works on a payload that has already been opened, either leniently or strictly.
 */
#include "transport/header.h"

#include <algorithm>

#include "core/endian.h"

namespace vyx::transport {

namespace off = header_offset;

std::string_view message(HeaderError e) noexcept {
  switch (e) {
    case HeaderError::kTooShort: return "datagram shorter than the 68-byte header";
    case HeaderError::kTooLong: return "datagram longer than 8192 bytes";
    case HeaderError::kBadMagic: return "wrong magic";
    case HeaderError::kBadVersion: return "unsupported header version";
    case HeaderError::kPayloadTooLong: return "payload length above 8108";
    case HeaderError::kTooManyEvents: return "event count above 2027";
    case HeaderError::kNotHandshake: return "not a handshake packet";
    case HeaderError::kLengthMismatch: return "payload length disagrees with the datagram";
    case HeaderError::kFrameTruncated: return "event runs past the end of the payload";
    case HeaderError::kFrameCountMismatch: return "fewer events than the header's event count";
    case HeaderError::kFrameTrailingBytes: return "bytes left after the last event";
  }
  // Reached only by a value outside the enumerators; the switch has no default case.
  return "unknown header error";
}

// The fields cover bytes 0 to 67 without a gap, so every byte of `out` is written. That is why the
// callers below may pass an uninitialised array; a field dropped here would leave garbage in the
// datagram and in the associated data.
void VyxHeader::encode(std::span<std::uint8_t, HEADER_SIZE> out) const noexcept {
  std::uint8_t* p = out.data();
  core::store_le<std::uint16_t>(p + off::kMagic, magic);
  p[off::kVersion] = version;
  p[off::kFlags] = flags;
  core::store_le<std::uint16_t>(p + off::kReserved4, reserved_4);
  p[off::kRelayByte] = relay_byte;
  p[off::kReserved7] = reserved_7;
  core::store_le<std::uint16_t>(p + off::kSubprotocolId, subprotocol_id);
  core::store_le<std::uint16_t>(p + off::kChannelHint, channel_hint);
  core::store_le<std::uint32_t>(p + off::kNoncePrefix, nonce_prefix);
  core::store_le<std::uint64_t>(p + off::kPacketCounter, packet_counter);
  core::store_le<std::uint64_t>(p + off::kSessionId, session_id);
  core::store_le<std::uint64_t>(p + off::kStreamId, stream_id);
  core::store_le<std::uint64_t>(p + off::kSequence, sequence);
  core::store_le<std::uint64_t>(p + off::kOriginHash, origin_hash);
  core::store_le<std::uint64_t>(p + off::kReserved56, reserved_56);
  core::store_le<std::uint16_t>(p + off::kPayloadLen, payload_len);
  core::store_le<std::uint16_t>(p + off::kEventCount, event_count);
}

std::array<std::uint8_t, HEADER_SIZE> VyxHeader::encode() const noexcept {
  std::array<std::uint8_t, HEADER_SIZE> out;
  encode(std::span<std::uint8_t, HEADER_SIZE>(out));
  return out;
}

// Mirrors encode field by field, reserved ones too, so encoding the result gives back the same 68
// bytes. A changed offset or width has to change in both.
VyxHeader VyxHeader::decode_fields(std::span<const std::uint8_t, HEADER_SIZE> in) noexcept {
  const std::uint8_t* p = in.data();
  VyxHeader h;
  h.magic = core::load_le<std::uint16_t>(p + off::kMagic);
  h.version = p[off::kVersion];
  h.flags = p[off::kFlags];
  h.reserved_4 = core::load_le<std::uint16_t>(p + off::kReserved4);
  h.relay_byte = p[off::kRelayByte];
  h.reserved_7 = p[off::kReserved7];
  h.subprotocol_id = core::load_le<std::uint16_t>(p + off::kSubprotocolId);
  h.channel_hint = core::load_le<std::uint16_t>(p + off::kChannelHint);
  h.nonce_prefix = core::load_le<std::uint32_t>(p + off::kNoncePrefix);
  h.packet_counter = core::load_le<std::uint64_t>(p + off::kPacketCounter);
  h.session_id = core::load_le<std::uint64_t>(p + off::kSessionId);
  h.stream_id = core::load_le<std::uint64_t>(p + off::kStreamId);
  h.sequence = core::load_le<std::uint64_t>(p + off::kSequence);
  h.origin_hash = core::load_le<std::uint64_t>(p + off::kOriginHash);
  h.reserved_56 = core::load_le<std::uint64_t>(p + off::kReserved56);
  h.payload_len = core::load_le<std::uint16_t>(p + off::kPayloadLen);
  h.event_count = core::load_le<std::uint16_t>(p + off::kEventCount);
  return h;
}

std::expected<VyxHeader, HeaderError> VyxHeader::decode(ByteView datagram) noexcept {
  // Must stay first: the loads below and first<HEADER_SIZE>() need 68 readable bytes. An empty
  // datagram ends here too.
  if (datagram.size() < HEADER_SIZE) return std::unexpected(HeaderError::kTooShort);
  if (datagram.size() > MAX_PACKET_SIZE) return std::unexpected(HeaderError::kTooLong);
  const std::uint8_t* p = datagram.data();
  if (core::load_le<std::uint16_t>(p + off::kMagic) != HEADER_MAGIC) return std::unexpected(HeaderError::kBadMagic);
  if (p[off::kVersion] != HEADER_VERSION) return std::unexpected(HeaderError::kBadVersion);
  // Bounds only the claimed length; it is not compared with the bytes that actually arrived.
  if (core::load_le<std::uint16_t>(p + off::kPayloadLen) > MAX_PAYLOAD_SIZE) {
    return std::unexpected(HeaderError::kPayloadTooLong);
  }
  if (core::load_le<std::uint16_t>(p + off::kEventCount) > MAX_EVENTS_PER_PACKET) {
    return std::unexpected(HeaderError::kTooManyEvents);
  }
  return decode_fields(datagram.first<HEADER_SIZE>());
}

// Takes header bytes 0 to 11 and 24 to 67, which is 12 + 44 = 56 bytes. Sender and receiver must
// form the same bytes, or the tag will not verify.
void associated_data_of(std::span<const std::uint8_t, HEADER_SIZE> header,
                        std::span<std::uint8_t, ASSOCIATED_DATA_SIZE> out) noexcept {
  std::copy_n(header.data(), off::kNoncePrefix, out.data());
  // Zeroed after the copy, so a relay that rewrites this byte leaves the associated data
  // unchanged.
  out[off::kRelayByte] = 0;
  // Closes the gap left by the nonce: the session id moves from byte 24 to 12, and payload_len
  // from 64 to 52.
  std::copy_n(header.data() + off::kSessionId, HEADER_SIZE - off::kSessionId,
              out.data() + off::kNoncePrefix);
}

std::array<std::uint8_t, ASSOCIATED_DATA_SIZE> VyxHeader::associated_data() const noexcept {
  std::array<std::uint8_t, ASSOCIATED_DATA_SIZE> out;
  associated_data_of(encode(), out);
  return out;
}

std::expected<ParsedPacket, HeaderError> ParsedPacket::parse_checked(SharedBytes datagram,
                                                                     const SocketAddress& source) {
  auto header = VyxHeader::decode(datagram.view());
  if (!header) return std::unexpected(header.error());
  ParsedPacket packet;
  packet.source = source;
  packet.header = *header;
  // decode has ensured at least 68 bytes, so the subtraction cannot wrap; exactly 68 gives an
  // empty payload.
  packet.payload = datagram.slice(HEADER_SIZE, datagram.size() - HEADER_SIZE);
  return packet;
}

std::optional<ParsedPacket> ParsedPacket::parse(SharedBytes datagram, const SocketAddress& source) {
  auto packet = parse_checked(std::move(datagram), source);
  if (!packet) return std::nullopt;
  return std::move(*packet);
}

std::expected<SharedBytes, HeaderError> ParsedPacket::sealed_payload() const {
  // A payload_len of 100 needs exactly 116 bytes here, as the header's length leaves out the
  // 16-byte tag.
  if (payload.size() != static_cast<std::size_t>(header.payload_len) + TAG_SIZE) {
    return std::unexpected(HeaderError::kLengthMismatch);
  }
  return payload;
}

std::expected<SharedBytes, HeaderError> ParsedPacket::handshake_message() const {
  if (!header.is_handshake()) return std::unexpected(HeaderError::kNotHandshake);
  // No tag is added in this case: a payload_len of 100 needs exactly 100 bytes.
  if (payload.size() != header.payload_len) return std::unexpected(HeaderError::kLengthMismatch);
  return payload;
}

std::vector<SharedBytes> EventFrame::read_events(const SharedBytes& payload,
                                                 std::uint16_t event_count) {
  std::vector<SharedBytes> events;
  // Bounds the reservation by what the payload could hold, so a 40-byte payload claiming 2027
  // events reserves room for 10.
  events.reserve(std::min<std::size_t>(payload.size() / 4, event_count));
  const std::uint8_t* p = payload.data();
  std::size_t pos = 0;
  const std::size_t size = payload.size();
  for (std::uint16_t i = 0; i < event_count; ++i) {
    // `pos` never passes `size`, so the subtraction cannot wrap, and comparing with the bytes left
    // avoids a sum of `pos` and a large `len`.
    if (size - pos < 4) break;
    const std::uint32_t len = core::load_le<std::uint32_t>(p + pos);
    pos += 4;
    // The events before a truncated one are still returned, so the result may hold fewer than
    // event_count.
    if (size - pos < len) break;
    events.push_back(payload.slice(pos, len));
    pos += len;
  }
  return events;
}

std::expected<void, HeaderError> EventFrame::validate(ByteView payload,
                                                      std::uint16_t event_count) noexcept {
  std::size_t pos = 0;
  for (std::uint16_t i = 0; i < event_count; ++i) {
    if (payload.size() - pos < 4) {
      // With one 5-byte event framed in 9 bytes and a count of 2, a payload ending at 9 reports a
      // count mismatch, while one of 11 bytes has a partial length prefix and reports truncation.
      return std::unexpected(pos == payload.size() ? HeaderError::kFrameCountMismatch
                                                   : HeaderError::kFrameTruncated);
    }
    const std::uint32_t len = core::load_le<std::uint32_t>(payload.data() + pos);
    pos += 4;
    if (payload.size() - pos < len) return std::unexpected(HeaderError::kFrameTruncated);
    pos += len;
  }
  // A count of 0 therefore passes only with an empty payload.
  if (pos != payload.size()) return std::unexpected(HeaderError::kFrameTrailingBytes);
  return {};
}

// An empty event still costs its 4-byte prefix: events of 3 and 0 bytes take 7 + 4 = 11.
std::size_t EventFrame::framed_size(std::span<const ByteView> events) noexcept {
  std::size_t total = 0;
  for (const auto& e : events) total += 4 + e.size();
  return total;
}

}  // namespace vyx::transport
