/*
 * Pins the byte formats used for addresses, reflex replies and rendezvous messages, and the
 * figures the traversal counters report. The tests encode a value, compare its bytes or length,
 * decode it back, then damage the bytes and expect a refusal. Rendezvous messages embed the
 * address encoding, so a change to that layout also moves their sizes and offsets.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "core/hex.h"
#include "transport/traversal/address_codec.h"
#include "transport/traversal/reflex.h"
#include "transport/traversal/rendezvous.h"
#include "transport/traversal/stats.h"

namespace vyx::transport {
namespace {

// Flow information is non-zero here, and the caller passes a non-zero scope, so a codec that
// carried either would not compare equal to the plainly parsed address.
SocketAddress v6(std::uint16_t port, std::uint32_t scope) {
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_port = htons(port);
  inet_pton(AF_INET6, "2001:db8::7", &sa.sin6_addr);
  sa.sin6_scope_id = scope;
  sa.sin6_flowinfo = htonl(5);
  return SocketAddress::from_v6(sa);
}

TEST(TraversalAddress, Encodings) {
  const auto v4 = *SocketAddress::parse("192.0.2.1:443");
  // Nineteen bytes: family, sixteen address bytes, big-endian port (443 is 01bb). IPv4 pads its
  // four bytes with twelve zeros, so both families have one length.
  EXPECT_EQ(core::to_hex(encode_addr(v4)), "04c0000201" "000000000000000000000000" "01bb");
  EXPECT_EQ(decode_addr(encode_addr(v4)), v4);

  const auto e6 = encode_addr(v6(9, 3));
  EXPECT_EQ(core::to_hex(e6), "06" "20010db8000000000000000000000007" "0009");
  EXPECT_EQ(decode_addr(e6), SocketAddress::parse("[2001:db8::7]:9"))
      << "flow information and scope id are not carried";

  auto bad = encode_addr(v4);
  bad[0] = 5;
  EXPECT_FALSE(decode_addr(bad));
}

TEST(Reflex, ProbeReplyAndIgnoredLengths) {
  // An empty datagram is the probe itself, so emptiness must not be treated as a malformed reply.
  EXPECT_EQ(reflex::decode({}), reflex::Message{reflex::Probe{}});
  const auto a = *SocketAddress::parse("198.51.100.4:5000");
  const auto reply = reflex::encode_response(a);
  EXPECT_EQ(reflex::decode(reply), reflex::Message{reflex::Reply{a}});
  Bytes longer(reply.begin(), reply.end());
  longer.push_back(0);
  EXPECT_FALSE(reflex::decode(longer));
  EXPECT_FALSE(reflex::decode(ByteView(reply).first(18)));
}

TEST(Rendezvous, RoundTripsAndExactLengths) {
  const auto a = *SocketAddress::parse("203.0.113.9:40000");
  // Sizes are a type byte plus fixed-width fields: 1 + 8 + 4 + 19 = 32 for the request, 1 + 8 + 4
  // + 1 = 14 for the refusal.
  const std::vector<std::pair<RendezvousMsg, std::size_t>> cases = {
      {{PunchRequest{0x0102030405060708, 0x0a0b0c0d, a}}, 32},
      {{PunchIntroduce{77, a, 1'700'000'000'123}}, 36},
      {{PunchAck{1, 2, 3}}, 21},
      {{PunchRefusal{9, 4, PunchRefusalReason::kReflexMismatch}}, 14},
  };
  for (const auto& [msg, size] : cases) {
    const Bytes e = msg.encode();
    ASSERT_EQ(e.size(), size);
    EXPECT_EQ(RendezvousMsg::decode(e), msg);
    Bytes longer = e;
    longer.push_back(0);
    EXPECT_FALSE(RendezvousMsg::decode(longer)) << size + 1;
    EXPECT_FALSE(RendezvousMsg::decode(ByteView(e).first(size - 1))) << size - 1;
  }
  const Bytes req = cases[0].first.encode();
  EXPECT_EQ(core::to_hex(ByteView(req).first(13)), "0101020304050607080a0b0c0d") << "big-endian fields";
  Bytes bad_family = req;
  // The address starts at offset 13, after 1 + 8 + 4 bytes, so this overwrites its family byte.
  bad_family[13] = 5;
  EXPECT_FALSE(RendezvousMsg::decode(bad_family));
  EXPECT_FALSE(RendezvousMsg::decode(Bytes{9, 0, 0}));
  EXPECT_FALSE(RendezvousMsg::decode({}));
}

TEST(Rendezvous, RefusalReasons) {
  const std::vector<std::pair<std::uint8_t, std::string_view>> cases = {
      {0, "unspecified"}, {1, "rate-limited"}, {2, "unknown-target-reflex"},
      {3, "no-session-with-target"}, {4, "reflex-mismatch"}, {9, "unspecified"}};
  for (auto [code, text] : cases) {
    Bytes m = RendezvousMsg{PunchRefusal{1, 2, PunchRefusalReason::kUnspecified}}.encode();
    // The reason is the last byte of a refusal. The unknown code 9 still decodes and reads as
    // unspecified, rather than making the message invalid.
    m.back() = code;
    auto d = RendezvousMsg::decode(m);
    ASSERT_TRUE(d);
    EXPECT_EQ(message(std::get<PunchRefusal>(d->body).reason), text) << int(code);
  }
}

TEST(TraversalCounters, SnapshotDerivesFailuresWithoutUnderflow) {
  TraversalStats s;
  s.punches_attempted = 3;
  s.punches_succeeded = 5;
  // 3 attempts less 5 successes clamps to 0 instead of wrapping. Later 9 - 5 gives 4: the timeout
  // is reported separately and not subtracted.
  EXPECT_EQ(s.snapshot().punches_failed, 0u);
  s.punches_attempted = 9;
  s.punch_timeouts = 1;
  s.port_mapping_active = true;
  s.set_port_mapping_external(*SocketAddress::parse("198.51.100.1:1000"));
  const auto snap = s.snapshot();
  EXPECT_EQ(snap.punches_failed, 4u);
  EXPECT_EQ(snap.punch_timeouts, 1u);
  EXPECT_TRUE(snap.port_mapping_active);
  EXPECT_EQ(snap.port_mapping_external, SocketAddress::parse("198.51.100.1:1000"));
  s.set_port_mapping_external(std::nullopt);
  EXPECT_FALSE(s.snapshot().port_mapping_external);
}

}  // namespace
}  // namespace vyx::transport
