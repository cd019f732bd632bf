/*
 * Pins the wire form of announcements from three sides: exact bytes for a known frame, equality
 * after encode and decode, and a Decode error for malformed input. Decoding only parses, so most
 * frames here carry filler signatures that are never verified. The over-long varint test joins the
 * two concerns: it signs a frame, decodes a different spelling of it and verifies against the
 * re-encoded values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/hex.h"
#include "support.h"

namespace {

using namespace vyx;
using namespace vyx::mesh::fold;
using test::Publisher;

Bytes wire_hex(std::string_view text) { return *core::from_hex(text); }

// With these small values each header field takes one byte except issued_at_us, which takes two.
// The header is therefore 8 bytes and the signed part 28, and the malformed cases below patch this
// frame by fixed index. Changing a value here can shift those indexes.
SignedAnnouncement<IslandRecord> example_frame() {
  AnnouncementHeader h;
  h.kind_id = 4;
  h.node_id = 42;
  h.generation = 1;
  h.issued_at_us = 1000;
  return {h, IslandRecord{7, {8}, 42, {"model:ab"}, 0.5F, 1500}, Bytes(64, 0xAB)};
}

TEST(FoldWire, ExampleIslandFrameEncodesByteForByte) {
  // Varints carry seven bits a byte, low group first: 1000 is e8 07 and 1500 is dc 0b. The float
  // 0.5 is four little-endian bytes, 00 00 00 3f, and the string "model:ab" follows its length,
  // 08.
  const Bytes expected = wire_hex("04002a01e807000007010" "82a01086d6f64656c3a6162" "0000003fdc0b");
  const auto frame = example_frame();
  EXPECT_EQ(frame.to_sign(), expected);
  Bytes whole = expected;
  // The signature has a length prefix of its own, 0x40 for 64, which lies outside the signed
  // bytes.
  whole.push_back(0x40);
  whole.insert(whole.end(), 64, 0xAB);
  EXPECT_EQ(frame.encode(), whole);
  auto back = SignedAnnouncement<IslandRecord>::decode(whole);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, frame);
}

TEST(FoldWire, PayloadsRoundTrip) {
  CapabilityMembership m;
  m.membership_id = 3;
  m.tags = {"software.model.0.id=x", "hardware.gpu"};
  m.hardware = HardwareSummary{"nvidia", 2, 64, 48};
  m.node_state = NodeState::Faulty;
  m.region = "";
  // A reserved field gets a non-zero value so that losing it on the way would make the final
  // comparison fail.
  m.reserved_id = 9;
  m.reflex_addr = capability::ReflexAddress::v6({1, 2, 3}, 4433);
  m.allowed_nodes = {1, 1ULL << 63};
  m.allowed_subnets = {capability::SubnetId{{1}}};
  m.allowed_groups = {capability::GroupId{{2}}};
  m.metadata = {{"a", "1"}, {"b", ""}};
  SignedAnnouncement<CapabilityMembership> a{test::header(1, 5, 6, 0), m, Bytes(64, 7)};
  auto back = SignedAnnouncement<CapabilityMembership>::decode(a.encode());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, a);

  for (auto state : {ReservationState::released(), ReservationState::reserved(5, 99),
                     ReservationState::held(5, 1)}) {
    auto r = test::reservation(5, 1, 7, state);
    auto rb = SignedAnnouncement<ReservationAnnouncement>::decode(r.encode());
    ASSERT_TRUE(rb.has_value());
    EXPECT_EQ(*rb, r);
  }
}

TEST(FoldWire, MalformedFramesDoNotDecode) {
  const Bytes good = example_frame().encode();
  struct Case {
    const char* name;
    Bytes frame;
  };
  auto with = [&](std::size_t at, std::uint8_t b) {
    Bytes f = good;
    f[at] = b;
    return f;
  };
  // Index 6 is the ttl option, where only 0 and 1 have a meaning. Index 13 is the length of
  // "model:ab"; 0x7f claims 127 bytes, more than the frame has left. The kind ff ff 04 reads as
  // 16383 + 4 * 16384 = 81919, above 65535.
  std::vector<Case> cases = {
      {"empty", {}},
      {"incomplete kind varint", {0x81}},
      {"kind above u16", wire_hex("ffff04")},
      {"ttl option byte 2", with(6, 2)},
      {"truncated before signature", Bytes(good.begin(), good.begin() + 30)},
      {"truncated signature", Bytes(good.begin(), good.end() - 1)},
      {"string longer than the frame", with(13, 0x7f)},
  };
  // A units count of 2^62 must fail on the first missing element, not reserve.
  Bytes huge = wire_hex("04002a01e8070000078080808080808080" "40");
  cases.push_back({"oversized count", huge});
  for (const auto& c : cases) {
    auto r = SignedAnnouncement<IslandRecord>::decode(c.frame);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().code, WireError::Code::Decode) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("wire decode failed: ")) << c.name;
  }

  auto res = test::reservation(1, 1, 7, ReservationState::released());
  Bytes bad_state = res.encode();
  bad_state[9] = 3;  // the state index, after island id 7
  EXPECT_FALSE(SignedAnnouncement<ReservationAnnouncement>::decode(bad_state));

  auto cap = test::membership(1, 1, {});
  Bytes bad_node_state = cap.encode();
  bad_node_state[11] = 4;  // after header (8 bytes), id, tag count, hardware option
  EXPECT_FALSE(SignedAnnouncement<CapabilityMembership>::decode(bad_node_state));
}

TEST(FoldWire, TtlZeroNaNLoadAndTrailingBytesDecode) {
  auto f = example_frame();
  f.header.ttl_secs = 0;
  // NaN is unequal to itself, so the frames cannot be compared whole; the two fields are checked
  // one by one instead.
  f.payload.load = std::numeric_limits<float>::quiet_NaN();
  Bytes bytes = f.encode();
  // Decoding stops after the signature, and the extra byte is not an error.
  bytes.push_back(0xEE);
  auto back = SignedAnnouncement<IslandRecord>::decode(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->header.ttl_secs, std::optional<std::uint32_t>(0));
  EXPECT_TRUE(std::isnan(back->payload.load));
}

TEST(FoldWire, SignatureCoversCanonicalValuesNotWireBytes) {
  const Publisher p(3);
  auto f = p.signed_copy(test::island(p.node_id(), 1, 7));
  // Over-long forms of node id and generation: same values, so the same signed bytes.
  Bytes canonical = f.encode();
  Bytes node;
  core::Writer(node).write_u64(f.header.node_id);
  // kind 4, reserved_word 0 as 80 00, the node id, generation 1 as 81 00, then the rest.
  Bytes overlong = {0x04, 0x80, 0x00};
  overlong.insert(overlong.end(), node.begin(), node.end());
  overlong.insert(overlong.end(), {0x81, 0x00});
  // Skips kind, reserved word, node id and generation in the canonical frame. Generation 1 takes
  // one byte there; a generation of 128 or more would need a larger offset.
  const std::size_t header_end = 1 + 1 + node.size() + 1;
  overlong.insert(overlong.end(), canonical.begin() + header_end, canonical.end());
  auto decoded = SignedAnnouncement<IslandRecord>::decode(overlong);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, f);
  EXPECT_EQ(p.id().verify_bytes(decoded->to_sign(), decoded->signature),
            mesh::identity::VerifyOutcome::Valid);

  // Every signed value, the reserved ones included, is covered.
  for (int field = 0; field < 3; ++field) {
    // Each round starts from the decoded frame again, so exactly one field differs from what was
    // signed while the signature stays the same.
    auto changed = *decoded;
    if (field == 0) changed.header.reserved_word = 1;
    if (field == 1) changed.header.issued_at_us += 1;
    if (field == 2) changed.header.reserved_byte = 1;
    EXPECT_EQ(p.id().verify_bytes(changed.to_sign(), changed.signature),
              mesh::identity::VerifyOutcome::InvalidSignature)
        << field;
  }
}

TEST(FoldWire, ErrorTexts) {
  EXPECT_EQ(WireError::signature_length(63).message(), "signature length 63 != expected 64");
  EXPECT_EQ(WireError::node_id_mismatch(1, 2).message(),
            "envelope node_id 1 does not match publisher node_id 2");
  // Kinds print as four hex digits, so 4 becomes 0x0004, while node ids print in decimal.
  EXPECT_EQ(WireError::kind_mismatch(4, 3).message(),
            "envelope kind 0x0004 does not match expected 0x0003");
  // The wire error puts its own prefix before the text of the fold error it wraps.
  EXPECT_EQ(WireError::apply(FoldError::invalid_generation(9)).message(),
            "apply rejected: invalid generation 0 from publisher 9");
  EXPECT_EQ(FoldError::restore_refused(3).message(), "restore refused: fold is non-empty (len=3)");
  EXPECT_EQ(WireError::placeholder().message(),
            "placeholder (all-zero) signature reached the dispatch path");
  EXPECT_EQ(WireError::invalid_public_key().message(),
            "publisher public key bytes are not a valid Ed25519 point");
  EXPECT_EQ(WireError::signature_invalid().message(), "signature verification failed");
}

}  // namespace
