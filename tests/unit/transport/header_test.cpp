/*
 * Checks the packet header codec, the parser's limits, the length rules, the event framing and the
 * comparison of socket addresses. Header cases encode a VyxHeader, change bytes or the length, and
 * pass the result through datagram to ParsedPacket. Parsing judges the header and the total size;
 * sealed_payload and handshake_message then compare payload_len with the bytes that follow. Frames
 * run through both a lenient reader and a strict validator.
 */
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "transport/header.h"
#include "core/endian.h"
#include "test_util.h"

namespace vyx::transport {
namespace {

using testing::datagram;

// Returns just the 68 header bytes: a non-zero payload_len stays an unbacked claim until the
// caller appends a payload, which parsing accepts.
Bytes valid_header_bytes(std::uint16_t payload_len = 0, std::uint16_t events = 0) {
  VyxHeader h;
  h.payload_len = payload_len;
  h.event_count = events;
  auto raw = h.encode();
  return Bytes(raw.begin(), raw.end());
}

TEST(Header, FieldsSitAtTheirWireOffsetsLittleEndian) {
  VyxHeader h;
  h.flags = 0x21;
  h.subprotocol_id = 0x0B03;
  h.channel_hint = 0xBEEF;
  h.nonce_prefix = 0x11223344;
  h.packet_counter = 0x0102030405060708ull;
  h.session_id = 0xA1A2A3A4A5A6A7A8ull;
  h.stream_id = 0xB1B2B3B4B5B6B7B8ull;
  h.sequence = 0xC1C2C3C4C5C6C7C8ull;
  h.origin_hash = 0xD1D2D3D4D5D6D7D8ull;
  h.payload_len = 0x1234;
  h.event_count = 0x0056;
  const auto raw = h.encode();
  // The fields hold distinct bytes, so a misplaced field or a wrong byte order shows:
  // subprotocol_id 0x0B03 must appear as 03 0b at offset 8.
  const std::string expected =
      "5956" "01" "21" "0000" "00" "00" "030b" "efbe" "44332211" "0807060504030201"
      "a8a7a6a5a4a3a2a1" "b8b7b6b5b4b3b2b1" "c8c7c6c5c4c3c2c1" "d8d7d6d5d4d3d2d1"
      "0000000000000000" "3412" "5600";
  EXPECT_EQ(testing::hex(raw), expected);
  EXPECT_EQ(VyxHeader::decode_fields(raw), h);
}

TEST(Header, ParseAppliesTheLimitsInOrder) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<HeaderError> error;
  };
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto with16 = [](Bytes b, std::size_t at, std::uint16_t v) {
    core::store_le<std::uint16_t>(b.data() + at, v);
    return b;
  };
  const Bytes base = valid_header_bytes();
  Bytes short_one(base.begin(), base.end() - 1);
  Bytes oversized = base;
  oversized.resize(MAX_PACKET_SIZE + 1);
  Bytes largest = base;
  largest.resize(MAX_PACKET_SIZE);
  // The limits are tested on both sides of the edge. A payload may claim 8192 - 68 - 16 = 8108
  // bytes, which leaves room for header and tag; an event takes at least a 4-byte length prefix,
  // so 8108 / 4 = 2027 events is the maximum.
  const std::vector<Case> cases = {
      {"67 bytes", short_one, HeaderError::kTooShort},
      {"empty", {}, HeaderError::kTooShort},
      {"exactly 68 bytes", base, std::nullopt},
      {"8192 bytes", largest, std::nullopt},
      {"8193 bytes", oversized, HeaderError::kTooLong},
      {"byte-swapped magic", with(with(base, 0, 0x56), 1, 0x59), HeaderError::kBadMagic},
      {"version 0", with(base, 2, 0), HeaderError::kBadVersion},
      {"version 2", with(base, 2, 2), HeaderError::kBadVersion},
      {"payload_len 8108", with16(base, 64, 8108), std::nullopt},
      {"payload_len 8109", with16(base, 64, 8109), HeaderError::kPayloadTooLong},
      {"event_count 2027", with16(base, 66, 2027), std::nullopt},
      {"event_count 2028", with16(base, 66, 2028), HeaderError::kTooManyEvents},
      {"flags are not looked at", with(base, 3, 0xFF), std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = ParsedPacket::parse_checked(datagram(c.bytes), SocketAddress());
    if (c.error) {
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error(), *c.error) << c.name;
      EXPECT_FALSE(ParsedPacket::parse(datagram(c.bytes), SocketAddress()).has_value()) << c.name;
    } else {
      // error() may be read only on a failed result; the streamed text is evaluated only when the
      // assertion fails.
      ASSERT_TRUE(parsed.has_value()) << c.name << ": " << message(parsed.error());
      // The payload is everything after the header, whatever payload_len claims: 8124 bytes in the
      // 8192-byte case, 0 in the one claiming 8108.
      EXPECT_EQ(parsed->payload.size(), c.bytes.size() - HEADER_SIZE) << c.name;
    }
  }
}

TEST(Header, PayloadSharesTheDatagramBuffer) {
  Bytes raw = valid_header_bytes(3, 0);
  // The 3 announced bytes plus a 16-byte tag.
  raw.insert(raw.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  SharedBytes d = datagram(raw);
  // Read before the move, since d gives up the buffer there. A copy instead of a move would leave
  // a second holder and break the is_unique check.
  const std::uint8_t* base = d.data();
  auto parsed = ParsedPacket::parse(std::move(d), *SocketAddress::parse("127.0.0.1:9"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->payload.data(), base + HEADER_SIZE);
  EXPECT_TRUE(parsed->payload.is_unique());
  EXPECT_EQ(parsed->source.port(), 9);
}

TEST(Header, LengthRulesOfDataAndHandshakePackets) {
  // Sets payload_len and the bytes that follow independently, so that they can disagree; parse
  // lets that pass, so its result can be dereferenced.
  auto packet = [](std::uint8_t flags, std::uint16_t payload_len, std::size_t actual) {
    VyxHeader h;
    h.flags = flags;
    h.payload_len = payload_len;
    auto raw = h.encode();
    Bytes b(raw.begin(), raw.end());
    b.resize(b.size() + actual, 0xAB);
    return *ParsedPacket::parse(datagram(b), SocketAddress());
  };
  // payload_len counts the plaintext, but a sealed payload also carries the 16-byte tag: 10 + 16 =
  // 26.
  EXPECT_TRUE(packet(0, 10, 26).sealed_payload().has_value());
  EXPECT_EQ(packet(0, 10, 25).sealed_payload().error(), HeaderError::kLengthMismatch);
  EXPECT_EQ(packet(0, 10, 27).sealed_payload().error(), HeaderError::kLengthMismatch);
  // For a handshake, payload_len covers the whole message, so 48 means exactly 48 bytes.
  EXPECT_EQ(packet(kFlagHandshake, 48, 48).handshake_message()->size(), 48u);
  EXPECT_EQ(packet(kFlagHandshake, 48, 47).handshake_message().error(), HeaderError::kLengthMismatch);
  EXPECT_EQ(packet(kFlagHandshake, 48, 49).handshake_message().error(), HeaderError::kLengthMismatch);
  EXPECT_EQ(packet(0, 48, 48).handshake_message().error(), HeaderError::kNotHandshake);
}

TEST(Header, AssociatedDataSkipsTheNonceAndZeroesTheRelayByte) {
  VyxHeader h;
  h.flags = 0x01;
  h.relay_byte = 0x77;
  h.nonce_prefix = 0xFFFFFFFF;
  h.packet_counter = ~0ull;
  h.session_id = 1;
  h.payload_len = 5;
  const auto raw = h.encode();
  const auto aad = h.associated_data();
  // Bytes 12 to 23, nonce_prefix and packet_counter, are cut out, which leaves 12 + 44 = 56 bytes.
  // The relay byte at offset 6 keeps its place but reads as 0, so its value cannot affect the
  // associated data.
  Bytes expected(raw.begin(), raw.begin() + 12);
  expected[6] = 0;
  expected.insert(expected.end(), raw.begin() + 24, raw.end());
  EXPECT_EQ(Bytes(aad.begin(), aad.end()), expected);
}

// Frames the given events with an explicit count, optionally appending raw bytes.
SharedBytes frame(const std::vector<Bytes>& events, const Bytes& tail = {}) {
  Bytes out;
  for (const auto& e : events) {
    std::uint8_t len[4];
    // The prefix is a little-endian 32-bit length: {'b', 'c'} becomes 02 00 00 00 62 63, and an
    // empty event is four zero bytes.
    core::store_le<std::uint32_t>(len, static_cast<std::uint32_t>(e.size()));
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), e.begin(), e.end());
  }
  out.insert(out.end(), tail.begin(), tail.end());
  return datagram(out);
}

TEST(EventFrame, ReadsCompleteEventsAndStopsQuietly) {
  const Bytes a = {'a'}, bc = {'b', 'c'}, empty = {}, def = {'d', 'e', 'f'};
  struct Case {
    const char* name;
    SharedBytes payload;
    std::uint16_t count;
    std::vector<Bytes> expected;
    std::optional<HeaderError> strict;
  };
  // Where validate names a reason, read_events just returns the complete events found up to count.
  // Running out exactly at the end of an event is a count mismatch; leftover bytes too few for a
  // prefix or its length are a truncation. With count 2 over three events, the 7 bytes of def are
  // trailing.
  const std::vector<Case> cases = {
      {"exact", frame({a, bc}), 2, {a, bc}, std::nullopt},
      {"count above what is there", frame({a, bc}), 3, {a, bc}, HeaderError::kFrameCountMismatch},
      {"zero length event", frame({a, empty, bc}), 3, {a, empty, bc}, std::nullopt},
      {"length past the end", frame({a}, {0x09, 0, 0, 0, 'x'}), 2, {a}, HeaderError::kFrameTruncated},
      {"partial length prefix", frame({a}, {0x01, 0}), 2, {a}, HeaderError::kFrameTruncated},
      {"count below what is there", frame({a, bc, def}), 2, {a, bc}, HeaderError::kFrameTrailingBytes},
      {"huge length prefix", frame({}, {0xFF, 0xFF, 0xFF, 0xFF, 1, 2}), 1, {}, HeaderError::kFrameTruncated},
      {"empty payload", SharedBytes(), 5, {}, HeaderError::kFrameCountMismatch},
  };
  for (const auto& c : cases) {
    auto events = EventFrame::read_events(c.payload, c.count);
    ASSERT_EQ(events.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(Bytes(events[i].view().begin(), events[i].view().end()), c.expected[i]) << c.name;
      if (!events[i].empty()) {
        EXPECT_GE(events[i].data(), c.payload.data()) << c.name << ": events are views of the payload";
        EXPECT_LE(events[i].data() + events[i].size(), c.payload.data() + c.payload.size()) << c.name;
      }
    }
    auto strict = EventFrame::validate(c.payload, c.count);
    if (c.strict) {
      ASSERT_FALSE(strict.has_value()) << c.name;
      EXPECT_EQ(strict.error(), *c.strict) << c.name;
    } else {
      EXPECT_TRUE(strict.has_value()) << c.name;
    }
  }
}

TEST(SocketAddressEquality, ComparesWhatTheMeshCompares) {
  EXPECT_EQ(*SocketAddress::parse("127.0.0.1:5"), SocketAddress::v4(0x7f000001, 5));
  EXPECT_NE(*SocketAddress::parse("127.0.0.1:5"), *SocketAddress::parse("127.0.0.1:6"));
  EXPECT_NE(*SocketAddress::parse("127.0.0.1:5"), *SocketAddress::parse("127.0.0.2:5"));
  auto a = *SocketAddress::parse("[::1]:7");
  sockaddr_in6 other = a.as_v6();
  other.sin6_scope_id = 3;
  EXPECT_NE(a, SocketAddress::from_v6(other));
  // Starts again from a, so that only the flow information differs and not the scope id.
  other = a.as_v6();
  other.sin6_flowinfo = 9;
  EXPECT_NE(a, SocketAddress::from_v6(other));
  EXPECT_EQ(a, *SocketAddress::parse("[::1]:7"));
  // The port is required and must fit 16 bits, so 70000 is refused.
  EXPECT_FALSE(SocketAddress::parse("127.0.0.1").has_value());
  EXPECT_FALSE(SocketAddress::parse("127.0.0.1:70000").has_value());
  EXPECT_EQ(a.to_string(), "[::1]:7");
}

}  // namespace
}  // namespace vyx::transport
