// Sensing identity and frames: the digests against b3sum's key-derivation mode over transcripts
// written out here from the wire description, signatures checked by libsodium itself, the
// 4096-byte cap, the decoders' refusals and the checks of a received registration.
#include <gtest/gtest.h>
#include <sodium.h>

#include <cstdio>
#include <fstream>

#include "core/hex.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/sensing/frames.h"
#include "support/temp_dir.h"

namespace vyx::mesh::node::sensing {
namespace {

// BLAKE3 in key-derivation mode as b3sum computes it, not the code under test.
Digest256 b3sum_derive(std::string_view context, ByteView data) {
  test::TempDir dir("vyx-sensing");
  const auto file = dir.path() / "input";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // b3sum opens the file. The directory object has to stay alive until the output has been read.
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // The context is put between single quotes unescaped, so it must not contain one; the dotted
  // names used below do not.
  const std::string cmd = "b3sum --no-names --derive-key '" + std::string(context) + "' '" + file.string() + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  char buf[80] = {};
  // Reads at most 64 characters, the hex form of 32 bytes, which leaves out the newline b3sum
  // prints after them. If the pipe could not be opened, n is 0 and the expectation below shows an
  // empty answer.
  const std::size_t n = pipe ? std::fread(buf, 1, 64, pipe) : 0;
  if (pipe) ::pclose(pipe);
  auto d = core::from_hex_array<32>(std::string_view(buf, n));
  EXPECT_TRUE(d.has_value()) << "b3sum said: " << std::string_view(buf, n);
  // A failed run yields a zero digest, so the caller continues to its own comparison and the test
  // fails without reading an empty optional.
  return d.value_or(Digest256{});
}

// Dereferences without a check, so the argument must be valid hex. Callers split long literals by
// field; the compiler joins adjacent pieces before the call.
Bytes hex(std::string_view h) { return *core::from_hex(h); }

// Little-endian writers for the hand-made transcripts.
struct T {
  // The bytes written so far. Each writer appends to them and returns the object, so a transcript
  // reads as one chain in field order.
  Bytes b;
  T& u8(std::uint8_t v) { return b.push_back(v), *this; }
  // Appends the n low bytes of v, lowest first: le(0x0201, 2) adds 01 02. n may be at most 8,
  // since a shift by 64 bits is undefined.
  T& le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // v must not view b itself, because the insertion may move the buffer it is reading from.
  T& raw(ByteView v) { return b.insert(b.end(), v.begin(), v.end()), *this; }
  T& text(std::string_view s) { return raw(as_bytes(s)); }
  T& zeros(int n) { return b.insert(b.end(), static_cast<std::size_t>(n), 0), *this; }
};

// Leaves both durations absent and the selector and result mode at their defaults, which
// interest_transcript and the byte positions in the decoder test rely on.
InterestSpec spec_of(std::string cap, std::map<std::string, std::string> constraints = {}) {
  InterestSpec s;
  s.capability = {std::move(cap)};
  s.constraints.entries = std::move(constraints);
  s.audience.fill(0xAA);
  return s;
}

// The interest transcript of a spec with no durations, as the wire description writes it.
Bytes interest_transcript(const InterestSpec& s, ByteView constraint_bytes, ByteView selector_bytes, ByteView mode3) {
  // The encodings of constraints, selector and mode come in as hand-written bytes, so an error in
  // the code that produces them cannot also slip into the expected transcript.
  T t;
  t.le(s.capability.name.size(), 8).text(s.capability.name);
  t.le(constraint_bytes.size(), 8).raw(constraint_bytes);
  // An absent duration still takes 17 bytes, one presence byte and a 16-byte value, all zero. The
  // fixed width keeps the later fields in place.
  t.zeros(17).zeros(17);
  t.le(selector_bytes.size(), 8).raw(selector_bytes);
  // The mode is its kind byte and a two-byte count, low byte first. Neither it nor the audience
  // has a length prefix, as both have a fixed size.
  t.raw(mode3).u8(0).raw(s.audience);
  return t.b;
}

TEST(SensingIdentity, DigestsMatchTheKeyDerivationOfTheirTranscripts) {
  // Constraint bytes, byte for byte, and their digest.
  CanonicalConstraints none;
  // An empty map still encodes its four-byte count, so its digest is taken over four zero bytes
  // and not over nothing.
  EXPECT_EQ(none.canonical_bytes(), hex("00000000"));
  EXPECT_EQ(none.constraints_digest(), b3sum_derive("vyx.sensing.constraints.v1", hex("00000000")));
  CanonicalConstraints region{{{"region", "eu"}}};
  // Count 1, then length 6 and "region", then length 2 and "eu", with four-byte little-endian
  // numbers: 4 + 4 + 6 + 4 + 2 = 20 bytes.
  const Bytes region_bytes = hex("01000000" "06000000" "726567696f6e" "02000000" "6575");
  EXPECT_EQ(region.canonical_bytes(), region_bytes);
  EXPECT_EQ(region.constraints_digest(), b3sum_derive("vyx.sensing.constraints.v1", region_bytes));

  struct Case {
    const char* name;
    ProviderSelector selector;
    ResultMode mode;
    Bytes selector_bytes;
    Bytes mode3;
  };
  // Lists are put in canonical form before encoding: nodes 5, 3, 5 become count 2 with 3 and 5,
  // and the repeated tag a=2 is kept once and placed before b=1. Mode counts are low byte first,
  // so a strict fan-out of 0x0304 is 03 04 03.
  const Case cases[] = {
      {"any, default", {ProviderSelector::Any{}}, {}, hex("00"), hex("000000")},
      {"nodes sorted and unique, all", {ProviderSelector::Nodes{{5, 3, 5}}}, {ResultMode::Kind::All, 0},
       hex("02" "02000000" "0300000000000000" "0500000000000000"), hex("020000")},
      {"tags by key then value, fan-out 7",
       {ProviderSelector::Tags{{{"b", "1"}, {"a", "2"}, {"a", "2"}}}}, {ResultMode::Kind::FanOut, 7},
       hex("04" "02000000" "01000000" "61" "01000000" "32" "01000000" "62" "01000000" "31"), hex("010700")},
      {"node, strict fan-out", {ProviderSelector::Node{0x0102}}, {ResultMode::Kind::FanOutStrict, 0x0304},
       hex("01" "0201000000000000"), hex("030403")},
  };
  for (const Case& c : cases) {
    InterestSpec s = spec_of("gpu.a100", {{"region", "eu"}});
    s.selector = c.selector;
    s.result_mode = c.mode;
    // Checked apart from the digest, so a wrong selector encoding shows as bytes and not just as
    // two digests that differ.
    EXPECT_EQ(s.selector.canonical_bytes(), c.selector_bytes) << c.name;
    EXPECT_EQ(s.interest_digest(),
              b3sum_derive("vyx.sensing.interest.v1", interest_transcript(s, region_bytes, c.selector_bytes, c.mode3)))
        << c.name;
  }
}

TEST(SensingIdentity, WhatTellsInterestsApart) {
  // Builds a fresh spec for each call, so a digest reflects one change against the base and
  // changes do not add up.
  auto digest = [](auto change) {
    InterestSpec s = spec_of("ab", {{"c", "v"}});
    change(s);
    return s.interest_digest();
  };
  const auto base = digest([](InterestSpec&) {});
  EXPECT_EQ(digest([](InterestSpec& s) { s.selector = {ProviderSelector::Nodes{{3, 5}}}; }),
            digest([](InterestSpec& s) { s.selector = {ProviderSelector::Nodes{{5, 3, 5}}}; }));
  // The value bytes are zero either way; the presence byte alone separates this digest from the
  // base.
  EXPECT_NE(digest([](InterestSpec& s) { s.duration_a = WireDuration{0, 0}; }), base) << "present zero differs";
  // The kind is hashed as well as the count: the mode bytes are 01 00 00 here and 00 00 00 in the
  // base.
  EXPECT_NE(digest([](InterestSpec& s) { s.result_mode = {ResultMode::Kind::FanOut, 0}; }), base);
  // Capability "ab" with key "c" and capability "a" with key "bc" hold the same letters in the
  // same order. The lengths, 2 and 1 against 1 and 2, are what differ.
  EXPECT_NE(digest([](InterestSpec& s) {
              s.capability = {"a"};
              s.constraints.entries = {{"bc", "v"}};
            }),
            base)
      << "length prefixes keep fields apart";
  EXPECT_NE(digest([](InterestSpec& s) { s.audience[31] ^= 1; }), base);
}

TEST(SensingIdentity, ReadString) {
  struct Case {
    const char* bytes;
    std::optional<ReadStringError> error;
  };
  // In order: length 3 with two bytes left, a length field cut to three bytes, c3 followed by a
  // byte that cannot continue it, an empty string, and "ab" with a stray ff that belongs to
  // whatever comes next and so must not be judged as text.
  for (const Case& c : {Case{"030000006162", ReadStringError::Truncated}, Case{"020000" , ReadStringError::Truncated},
                        Case{"02000000c328", ReadStringError::InvalidUtf8}, Case{"00000000", std::nullopt},
                        Case{"020000006162ff", std::nullopt}}) {
    const Bytes b = hex(c.bytes);
    ByteCursor cur{b};
    auto r = read_string(cur);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.bytes;
    } else {
      ASSERT_TRUE(r.has_value()) << c.bytes;
      // For the last case this is 7 - 4 - 2 = 1, the ff left unread.
      EXPECT_EQ(cur.rest.size(), b.size() - 4 - r->size()) << "the cursor moves past the string";
    }
  }
}

UnsignedAttestation beat(const identity::EntityKeypair& k) {
  UnsignedAttestation u;
  u.interest_digest.fill(0x11);
  // The origin has to be the node id of the signing key, otherwise sign_attestation refuses with
  // OriginMismatch.
  u.origin = k.node_id();
  u.incarnation = 3;
  u.capability = {"gpu.a100"};
  u.epoch = 9;
  u.status = ReadinessState::Ready;
  u.reason = {StatusReason::Kind::Code, 0x0201};
  u.status_window = WireDuration{2, 500};
  u.seq = 42;
  u.interval = WireDuration{1, 0};
  u.audience.fill(0x22);
  return u;
}

TEST(SensingAttestation, TranscriptSignatureAndVerification) {
  const auto keys = identity::EntityKeypair::generate();
  const UnsignedAttestation u = beat(keys);
  T t;
  // The origin, the incarnation 3, the name length 8 and the epoch 9 take eight bytes each. The
  // closing zero byte is the status Ready.
  t.raw(u.interest_digest).le(u.origin, 8).le(3, 8).le(8, 8).text("gpu.a100").le(9, 8).u8(0);
  t.u8(1).le(0x0201, 2);
  // A present duration is the byte 1 and its nanoseconds in 16 bytes: 2 s and 500 ns give
  // 2,000,000,500, whose upper eight bytes are zero.
  t.u8(1).le(2'000'000'500, 8).zeros(8);
  // The interval is not optional, so its 16 bytes follow the sequence number with no presence
  // byte.
  t.le(42, 8).le(1'000'000'000, 8).zeros(8).raw(u.audience);
  EXPECT_EQ(u.transcript_digest(), b3sum_derive("vyx.sensing.attestation.sig.v1", t.b));

  auto signed_ = sign_attestation(keys, u);
  ASSERT_TRUE(signed_.has_value());
  const Digest256 digest = u.transcript_digest();
  // Calling libsodium directly tests the signature apart from verify_attestation, which could
  // share a mistake with sign_attestation. Zero means the signature is valid.
  EXPECT_EQ(crypto_sign_verify_detached(signed_->signature.data(), digest.data(), digest.size(),
                                        keys.entity_id().bytes().data()),
            0)
      << "an Ed25519 signature over the 32-byte digest itself";
  EXPECT_TRUE(verify_attestation(*signed_, keys.entity_id()).has_value());

  using C = AttestationError::Code;
  const auto other = identity::EntityKeypair::generate();
  EXPECT_EQ(sign_attestation(other, u).error(), (AttestationError{C::OriginMismatch, u.origin, other.node_id()}));
  // The public-only pair has the right node id, so the refusal comes from the absent secret key
  // and not from the origin.
  EXPECT_EQ(sign_attestation(identity::EntityKeypair::public_only(keys.entity_id()), u).error().code, C::NoSigningKey);
  // The signature would not verify under this key either; the origin comparison takes precedence
  // and decides the error.
  EXPECT_EQ(verify_attestation(*signed_, other.entity_id()).error(),
            (AttestationError{C::OriginMismatch, u.origin, other.node_id()}));
  // The unary plus turns each lambda into a plain function pointer, giving the list a single
  // element type. None of the changes touches the origin, so verification gets as far as the
  // signature.
  for (auto change : {+[](ReadinessAttestation& a) { a.signature[0] ^= 1; },
                      +[](ReadinessAttestation& a) { a.body.reason = {StatusReason::Kind::Nominal, 0}; },
                      +[](ReadinessAttestation& a) { a.body.audience[0] ^= 1; }}) {
    ReadinessAttestation a = *signed_;
    change(a);
    EXPECT_EQ(verify_attestation(a, keys.entity_id()).error().code, C::BadSignature);
  }

  // The reason and the audience change the transcript, not the meaning.
  const ProviderInterestKey key{u.capability, u.interest_digest, u.origin};
  ReadinessAttestation changed = *signed_;
  changed.body.reason = {StatusReason::Kind::Declined, 0};
  changed.body.audience.fill(0x33);
  EXPECT_NE(changed.transcript_digest(), signed_->transcript_digest());
  EXPECT_EQ(*semantic_attestation(key, changed), *semantic_attestation(key, *signed_));
  changed.body.seq += 1;
  EXPECT_NE(*semantic_attestation(key, changed), *semantic_attestation(key, *signed_));
  // Origin 0 is wrong in both of these keys, yet the capability and the interest are what get
  // reported, so those are compared ahead of the origin.
  EXPECT_EQ(semantic_attestation({{"other"}, u.interest_digest, 0}, *signed_).error().code, C::CapabilityMismatch);
  EXPECT_EQ(semantic_attestation({u.capability, Digest256{}, 0}, *signed_).error().code, C::InterestMismatch);
}

// Apart from the name the attestation stays at its defaults, so its encoded size depends on
// capability_len alone.
ReadinessAttestation sized_attestation(std::size_t capability_len) {
  ReadinessAttestation a;
  a.body.capability = {std::string(capability_len, 'c')};
  return a;
}

TEST(SensingFrames, EveryFrameRoundTripsWithinTheCap) {
  InterestSpec spec = spec_of("gpu", {{"region", "eu"}});
  spec.selector = {ProviderSelector::Tags{{{"zone", "b"}}}};
  // Setting one duration and leaving the other absent takes both forms of the optional field
  // through the round trip.
  spec.duration_b = WireDuration{5, 1};
  org::OrgMembershipCert cert{};
  cert.serial = 77;
  const WireDuration second{1, 0}, minute{60, 0};
  auto provider = SensingInterestFrame::provider_registration(spec, 9, second, minute);
  ConsumerRegistration consumer;
  consumer.capability = spec.capability;
  consumer.constraints_bytes = spec.constraints.canonical_bytes();
  consumer.consumer = 4;
  // Deregistration appears twice, with and without its optional second field.
  const SensingInterestFrame frames[] = {
      {consumer},
      provider,
      {Deregistration{spec.interest_digest(), 9}},
      {Deregistration{spec.interest_digest(), std::nullopt}},
      {OrgConsumerRegistration{consumer, cert}},
      SensingInterestFrame::org_provider_registration(spec, 9, second, minute, cert),
  };
  for (const auto& f : frames) {
    auto bytes = encode_interest_frame(f);
    ASSERT_TRUE(bytes.has_value());
    auto back = decode_interest_frame(*bytes);
    ASSERT_TRUE(back.has_value()) << f.v.index();
    EXPECT_EQ(*back, f) << f.v.index();
  }
  SensingCounters counters;
  auto trusted = provider.validated_spec(counters);
  ASSERT_TRUE(trusted.has_value());
  EXPECT_EQ(*trusted, spec);

  // An attestation of exactly 4096 bytes passes; one byte more does not.
  const std::size_t base = encode_capped(sized_attestation(0))->size();
  // The base already counts a one-byte length for the empty name. Lengths from 128 to 16,383 take
  // two bytes, so the total is base + 1 + fill, and one more character adds exactly one byte.
  const std::size_t fill = 4096 - base - 1;  // the length varint grows to two bytes
  ASSERT_EQ(encode_capped(sized_attestation(fill))->size(), 4096u);
  EXPECT_EQ(decode_attestation(*encode_capped(sized_attestation(fill)))->body.capability.name.size(), fill);
  EXPECT_EQ(encode_capped(sized_attestation(fill + 1)).error(), FrameTooLarge{4097});
}

TEST(SensingFrames, DecodersRefuseMalformedFields) {
  // Small field values, so that every position below is one byte: digest 0..32, origin 33,
  // incarnation 34, capability 35..43, epoch 44, status 45, reason 46 and its code 47..48.
  UnsignedAttestation body = beat(identity::EntityKeypair::generate());
  // A node id derived from a generated key would take a varint of several bytes and shift the
  // positions after it.
  body.origin = 1;
  const Bytes good = *encode_capped({body, {}});
  ASSERT_TRUE(decode_attestation(good).has_value());
  // Guards the position table: Ready is 0 and the reason kind Code is 1. If the layout changes,
  // the test stops here and does not go on to corrupt the wrong fields.
  ASSERT_EQ(good[45], 0);
  ASSERT_EQ(good[46], 1);
  // Copies the good frame and puts the replacement in place of drop bytes at the given position.
  // The two lengths may differ, which moves what follows.
  auto with = [&](std::size_t at, std::string_view replacement, std::size_t drop) {
    Bytes b = good;
    const Bytes r = hex(replacement);
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + drop));
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), r.begin(), r.end());
    return b;
  };
  Bytes trailing = good;
  trailing.push_back(0);
  Bytes short_sig = good;
  // The signature's one-byte length stands before its 64 bytes, 65 from the end. With the length
  // lowered and a byte removed the frame agrees with itself, so its size is the one thing to
  // refuse.
  short_sig[short_sig.size() - 65] = 63;
  short_sig.pop_back();
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // The digest cases change the length byte together with the data, so the later fields still line
  // up. The varint 80 80 04 is 4 × 16,384 = 65,536, one above the range of the code.
  const Case cases[] = {{"digest of 31 bytes", with(0, "1f", 2)},
                        {"digest of 33 bytes", with(0, "2111", 1)},
                        {"status 3", with(45, "03", 1)},
                        {"reason 6", with(46, "06", 1)},
                        {"code above 65,535", with(47, "808004", 2)},
                        {"signature of 63 bytes", short_sig},
                        {"trailing byte", trailing},
                        {"empty", {}}};
  for (const Case& c : cases) EXPECT_FALSE(decode_attestation(c.bytes).has_value()) << c.name;
  // ff ff 03 is 127 + 127 × 128 + 3 × 16,384 = 65,535, the largest code accepted.
  EXPECT_EQ(decode_attestation(with(47, "ffff03", 2))->body.reason.code, 0xFFFF);

  // Interest frames: a sixth variant, a disclosure of 1, a fan-out count of 65,536, an entity
  // key of 31 bytes.
  const auto spec = spec_of("gpu");
  auto provider = *encode_interest_frame(SensingInterestFrame::provider_registration(spec, 1, {1, 0}, {1, 0}));
  EXPECT_FALSE(decode_interest_frame(hex("05")).has_value());
  // Variant 2, a 32-byte digest behind its length 0x20, and 00 for the absent option. It is
  // decoded intact first, so the refusal after the push is due to the extra byte.
  Bytes deregistration = hex("02" "20" + std::string(64, '0') + "00");
  EXPECT_TRUE(decode_interest_frame(deregistration).has_value());
  deregistration.push_back(0);
  EXPECT_FALSE(decode_interest_frame(deregistration).has_value()) << "bytes after the frame";
  // provider: variant 1, provider 1, "gpu", constraints 00000000, digest, two absent
  // durations, selector Any (0), mode Default (0), then the disclosure index.
  const std::size_t disclosure_at = 1 + 1 + 4 + 5 + 33 + 1 + 1 + 1 + 1;
  ASSERT_EQ(provider[disclosure_at], 0);
  Bytes bad_disclosure = provider;
  bad_disclosure[disclosure_at] = 1;
  EXPECT_FALSE(decode_interest_frame(bad_disclosure).has_value());
  // The disclosure byte is taken out, the three-byte count goes in at 48 to 50, and the disclosure
  // is put back at 51, so the count is the one bad field.
  Bytes fan_out = provider;
  fan_out[disclosure_at - 1] = 1;  // FanOut, then its count where the disclosure was
  fan_out.erase(fan_out.begin() + static_cast<std::ptrdiff_t>(disclosure_at));
  const Bytes count65536 = hex("808004");
  fan_out.insert(fan_out.begin() + static_cast<std::ptrdiff_t>(disclosure_at), count65536.begin(), count65536.end());
  fan_out.insert(fan_out.begin() + static_cast<std::ptrdiff_t>(disclosure_at + 3), 0);
  EXPECT_FALSE(decode_interest_frame(fan_out).has_value());
  fan_out[disclosure_at + 2] = 0x03;  // 65,535
  EXPECT_TRUE(decode_interest_frame(fan_out).has_value());
  Bytes entity31 = provider;
  entity31[disclosure_at - 2] = 3;  // Entity, then a 31-byte key
  const Bytes key31 = hex("1f" + std::string(62, 'a'));
  entity31.insert(entity31.begin() + static_cast<std::ptrdiff_t>(disclosure_at - 1), key31.begin(), key31.end());
  EXPECT_FALSE(decode_interest_frame(entity31).has_value());
  // Raising the length to 32 and adding the missing byte makes the same frame decode, which ties
  // the refusal above to the key length.
  entity31[disclosure_at - 1] = 0x20;
  entity31.insert(entity31.begin() + static_cast<std::ptrdiff_t>(disclosure_at), 0xaa);
  EXPECT_TRUE(decode_interest_frame(entity31).has_value());
}

// A registration's constraint bytes and digests, checked in their order, with the counters
// each refusal raises.
TEST(SensingFrames, ValidatedSpecChecksInOrderWithItsCounters) {
  using C = SensingFrameError::Code;
  const InterestSpec spec = spec_of("gpu", {{"a", "1"}});
  // The subtractions are the count, the key length, the one-byte key and the value length, leaving
  // 1,011 characters for the value.
  const std::string big(1024 - 4 - 4 - 1 - 4, 'v');  // one entry "a" = big: 1024 bytes in all
  struct Case {
    const char* name;
    std::optional<Bytes> constraints;  // replaces the frame's bytes, digests left as they were
    std::optional<SensingFrameError> error;
    std::uint64_t invalid, rejected;
  };
  // The 1,025 zero bytes would also parse as count 0 with trailing bytes, so that case shows the
  // size being checked first. In the last case "a" sorts before "ab" and the bytes are well
  // formed, so checking reaches the digest, the one refusal here that raises both counters.
  const Case cases[] = {
      {"as built", std::nullopt, std::nullopt, 0, 0},
      {"1025 bytes", Bytes(1025, 0), SensingFrameError{C::ConstraintsTooLarge, 1025}, 1, 0},
      {"three bytes", hex("000000"), SensingFrameError{C::ConstraintsTruncated}, 1, 0},
      {"count 2, one pair", hex("02000000" "01000000" "61" "01000000" "31"), SensingFrameError{C::ConstraintsTruncated}, 1, 0},
      {"bad UTF-8", hex("01000000" "02000000" "c328" "00000000"), SensingFrameError{C::InvalidUtf8}, 1, 0},
      {"b then a", hex("02000000" "01000000" "62" "00000000" "01000000" "61" "00000000"), SensingFrameError{C::KeysOutOfOrder}, 1, 0},
      {"a then a", hex("02000000" "01000000" "61" "00000000" "01000000" "61" "00000000"), SensingFrameError{C::DuplicateKey}, 1, 0},
      {"trailing byte", hex("0000000000"), SensingFrameError{C::TrailingBytes, 1}, 1, 0},
      {"a then ab, digest not theirs", hex("02000000" "01000000" "61" "00000000" "02000000" "6162" "00000000"),
       SensingFrameError{C::ConstraintsDigestMismatch}, 1, 1},
  };
  for (const Case& c : cases) {
    auto frame = SensingInterestFrame::provider_registration(spec, 1, {1, 0}, {1, 0});
    if (c.constraints) std::get<ProviderRegistration>(frame.v).constraints_bytes = *c.constraints;
    // New counters for each case, so the expected values are absolute and not running totals.
    SensingCounters counters;
    auto r = frame.validated_spec(counters);
    if (c.error) {
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name;
    }
    EXPECT_EQ(counters.invalid_frame.load(), c.invalid) << c.name;
    EXPECT_EQ(counters.rejected_frame.load(), c.rejected) << c.name;
  }

  SensingCounters counters;
  auto at_limit = SensingInterestFrame::provider_registration(spec_of("gpu", {{"a", big}}), 1, {1, 0}, {1, 0});
  ASSERT_EQ(std::get<ProviderRegistration>(at_limit.v).constraints_bytes.size(), 1024u);
  EXPECT_TRUE(at_limit.validated_spec(counters).has_value()) << "1024 bytes are parsed";

  // A consistent constraints digest over another interest digest: only the rejected counter.
  auto other = SensingInterestFrame::provider_registration(spec, 1, {1, 0}, {1, 0});
  // Changed after the frame was built: the constraints still match their digest, but the interest
  // digest also covers the capability and no longer fits.
  std::get<ProviderRegistration>(other.v).capability = {"cpu"};
  EXPECT_EQ(other.validated_spec(counters).error(), SensingFrameError{C::InterestDigestMismatch});
  // The counters are shared with the 1,024-byte frame above, which passed and raised neither, so
  // these totals belong to the mismatch alone.
  EXPECT_EQ(counters.invalid_frame.load(), 0u);
  EXPECT_EQ(counters.rejected_frame.load(), 1u);
  EXPECT_EQ(SensingInterestFrame{Deregistration{}}.validated_spec(counters).error(),
            SensingFrameError{C::NotARegistration});
  EXPECT_EQ(counters.rejected_frame.load(), 1u) << "a deregistration changes no counter";
}

}  // namespace
}  // namespace vyx::mesh::node::sensing
