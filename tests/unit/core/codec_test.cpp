/*
 * Pins the compact codec's wire format by running Writer and Reader against fixed hex strings. The
 * table tests encode a value or feed in raw bytes, then check the value, the error text and often
 * where the reader stands afterwards. Buffers are named locals declared before the Reader that
 * walks them, so they outlive it. IslandFrame joins many field kinds into one record; its encode
 * and decode must visit the fields in the same order, because the bytes carry no field names. The
 * truncation and corruption tests reuse that pair to raise errors in the middle of a record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/codec.h"
#include "core/hex.h"
#include "core/utf8.h"

namespace vyx::core {
namespace {

// A bad literal is reported with its text and then becomes empty bytes. EXPECT is needed here, as
// gtest's ASSERT macros only work in functions that return void.
Bytes unhex(std::string_view text) {
  auto b = from_hex(text);
  EXPECT_TRUE(b.has_value()) << text;
  return b.value_or(Bytes{});
}

// Hands the callback a Writer over a fresh buffer and returns the result as hex. Writing 300 as
// u16 gives "ac02": the low seven bits, 0x2c, go first with the continuation bit set, then the
// remaining 2.
template <class F>
std::string encoded(F&& write) {
  Bytes out;
  Writer w(out);
  write(w);
  return to_hex(out);
}

enum class Width { k16, k32, k64 };

// Widens each result to 64 bits so that one table can mix widths. Errors pass through unchanged,
// so the tests can still check the offset and the text that names the width.
Reader::Result<std::uint64_t> read_unsigned(Reader& r, Width w) {
  switch (w) {
    case Width::k16: {
      auto v = r.read_u16();
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    case Width::k32: {
      auto v = r.read_u32();
      if (!v) return std::unexpected(v.error());
      return *v;
    }
    case Width::k64: return r.read_u64();
  }
  // The switch returns for each enumerator, so only a value outside the enum gets here.
  return std::unexpected(CodecError{CodecErrc::kUnexpectedEnd});
}

TEST(CompactCodec, UnsignedVarintsRoundTripAtEveryBoundary) {
  struct Case {
    Width width;
    std::uint64_t value;
    std::string_view hex;
  };
  constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
  // Seven bits go into each byte, low group first, so the length grows between 127 and 128 and
  // between 16383 and 16384. The largest values show how little the last byte may hold: 03 for
  // u16, 0f for u32, 01 for u64. 0xFFFFFFFF has the same bytes under k32 and k64, since the width
  // is not on the wire.
  const Case cases[] = {
      {Width::k16, 0, "00"},
      {Width::k16, 127, "7f"},
      {Width::k16, 128, "8001"},
      {Width::k16, 300, "ac02"},
      {Width::k16, 16383, "ff7f"},
      {Width::k16, 16384, "808001"},
      {Width::k16, 65535, "ffff03"},
      {Width::k32, 0x1FFFFF, "ffff7f"},
      {Width::k32, 0x200000, "80808001"},
      {Width::k32, 0x10000000, "8080808001"},
      {Width::k32, 0xFFFFFFFF, "ffffffff0f"},
      {Width::k64, 0xFFFFFFFF, "ffffffff0f"},
      {Width::k64, 0x100000000, "8080808010"},
      {Width::k64, std::uint64_t{1} << 63, "80808080808080808001"},
      {Width::k64, kU64Max, "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "value " << c.value);
    const std::string hex = encoded([&](Writer& w) {
      switch (c.width) {
        case Width::k16: w.write_u16(static_cast<std::uint16_t>(c.value)); break;
        case Width::k32: w.write_u32(static_cast<std::uint32_t>(c.value)); break;
        case Width::k64: w.write_u64(c.value); break;
      }
    });
    EXPECT_EQ(hex, c.hex);
    // Decoding starts from the table's hex and not from the encoder's output, so a mistake shared
    // by both directions cannot cancel out.
    const Bytes bytes = unhex(c.hex);
    Reader r(bytes);
    auto v = read_unsigned(r, c.width);
    ASSERT_TRUE(v.has_value()) << message(v.error());
    EXPECT_EQ(*v, c.value);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(CompactCodec, SignedIntegersAreZigZagged) {
  struct Case {
    std::int64_t value;
    std::string_view hex;
  };
  // Zig-zag maps n to 2n for n >= 0 and to -2n - 1 below zero, which keeps small negative numbers
  // short. Thus -64 becomes 127 and fits one byte, while 64 becomes 128 and needs two. The int64
  // maximum and minimum become the two largest u64 values, so the last two rows differ only in the
  // lowest bit.
  const Case cases[] = {
      {0, "00"},
      {-1, "01"},
      {1, "02"},
      {-2, "03"},
      {-64, "7f"},
      {64, "8001"},
      {std::numeric_limits<std::int64_t>::max(), "feffffffffffffffff01"},
      {std::numeric_limits<std::int64_t>::min(), "ffffffffffffffffff01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(encoded([&](Writer& w) { w.write_i64(c.value); }), c.hex);
    const Bytes bytes = unhex(c.hex);
    Reader r(bytes);
    EXPECT_EQ(r.read_i64().value(), c.value);
  }
  // The narrow widths use the full range of their unsigned varints.
  Bytes out;
  Writer w(out);
  w.write_i16(std::numeric_limits<std::int16_t>::min());
  w.write_i16(std::numeric_limits<std::int16_t>::max());
  w.write_i32(std::numeric_limits<std::int32_t>::min());
  w.write_i32(-123456);
  // Four values back to back without separators: ffff03, feff03, ffffffff0f and ff880f. The last
  // is -123456, zig-zagged to 246911 = 127 + 8 * 128 + 15 * 16384, hence 7f and 08 with
  // continuation bits, then 0f.
  EXPECT_EQ(to_hex(out), "ffff03feff03ffffffff0fff880f");
  Reader r(out);
  EXPECT_EQ(r.read_i16().value(), std::numeric_limits<std::int16_t>::min());
  EXPECT_EQ(r.read_i16().value(), std::numeric_limits<std::int16_t>::max());
  EXPECT_EQ(r.read_i32().value(), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(r.read_i32().value(), -123456);
  EXPECT_TRUE(r.at_end());
}

TEST(CompactCodec, OverLongVarintsWithinTheWidthAreAccepted) {
  struct Case {
    Width width;
    std::string_view hex;
    std::uint64_t value;
  };
  // Padding with zero groups is allowed up to the most bytes a width can need: three for u16, five
  // for u32, ten for u64. "8100" is 1 + (0 << 7) = 1. One value therefore has several accepted
  // encodings, and writing a decoded value again may give fewer bytes than were read.
  const Case cases[] = {
      {Width::k16, "8100", 1},
      {Width::k16, "818000", 1},
      {Width::k16, "808000", 0},
      {Width::k32, "8080808000", 0},
      {Width::k32, "ff80808000", 127},
      {Width::k64, "80808080808080808000", 0},
      {Width::k64, "ac828080808080808000", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes bytes = unhex(c.hex);
    Reader r(bytes);
    auto v = read_unsigned(r, c.width);
    ASSERT_TRUE(v.has_value()) << message(v.error());
    EXPECT_EQ(*v, c.value);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(CompactCodec, VarintsBeyondTheirWidthAreRefused) {
  struct Case {
    Width width;
    std::string_view hex;
    std::string_view error;
  };
  // Two separate limits apply. The last permitted byte may not carry bits above the width: in
  // "8080808010" the fifth byte adds 0x10 << 28, which is 2^32. That byte may not have its
  // continuation bit set either, which gives "too long" whatever the value. Input that stops while
  // a continuation bit is set is an unexpected end.
  const Case cases[] = {
      {Width::k16, "808004", "varint overflows u16"},  // 65536
      {Width::k16, "ffff04", "varint overflows u16"},
      {Width::k16, "80808000", "varint too long"},  // four bytes, even if the value is 0
      {Width::k32, "8080808010", "varint overflows u32"},
      {Width::k32, "808080808000", "varint too long"},
      {Width::k64, "ffffffffffffffffff02", "varint overflows u64"},
      {Width::k64, "8080808080808080808000", "varint too long"},
      {Width::k16, "80", "unexpected end of input"},
      {Width::k32, "ffffff", "unexpected end of input"},
      {Width::k64, "", "unexpected end of input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes bytes = unhex(c.hex);
    Reader r(bytes);
    auto v = read_unsigned(r, c.width);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(message(v.error()), c.error);
    // The offset names the start of the varint, not the byte at fault: for "ffff04" it is 0,
    // although the third byte is the one that overflows.
    EXPECT_EQ(v.error().offset, 0u);
    EXPECT_EQ(r.position(), 0u) << "a failed read must not consume input";
  }
  // Zig-zag reads share the caps of their unsigned width.
  const Bytes big = unhex("808004");
  Reader r(big);
  // The text names u16 although an i16 was asked for. Undoing the zig-zag on 65536 would give
  // 32768, one more than an i16 can hold.
  EXPECT_EQ(message(r.read_i16().error()), "varint overflows u16");
}

TEST(CompactCodec, OptionAndBoolBytesMustBeZeroOrOne) {
  const Bytes bytes = unhex("000102");
  Reader r(bytes);
  EXPECT_EQ(r.read_option_tag().value(), false);
  EXPECT_EQ(r.read_option_tag().value(), true);
  auto bad = r.read_option_tag();
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(message(bad.error()), "invalid option tag 2");
  // Two good tags were consumed before, so the offset is that of the offending byte.
  EXPECT_EQ(bad.error().offset, 2u);

  // A second reader over the same bytes: bools accept the same two values but have an error of
  // their own.
  Reader b(bytes);
  EXPECT_EQ(b.read_bool().value(), false);
  EXPECT_EQ(b.read_bool().value(), true);
  EXPECT_EQ(message(b.read_bool().error()), "invalid bool byte 2");

  // Present with value 0 is not the same as absent.
  const Bytes ttl = unhex("0100");
  Reader t(ttl);
  // The tag 01 says a value follows, and the callback reads the varint 00. Comparing with a filled
  // optional below fails for an empty one too, which a check of the number alone would not tell
  // apart.
  auto v = read_option<std::uint32_t>(t, [](Reader& x) { return x.read_u32(); });
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, std::optional<std::uint32_t>(0));
}

TEST(CompactCodec, StringsMustBeStrictUtf8) {
  struct Case {
    std::string_view hex;  // the string's bytes, without the length
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"c3a9", true},              // é
      {"e282ac", true},            // €
      {"f09f9880", true},          // U+1F600
      {"f48fbfbf", true},          // U+10FFFF
      {"ff", false},
      {"c080", false},             // over-long NUL
      {"e080af", false},           // over-long '/'
      {"eda080", false},           // surrogate U+D800
      {"f4908080", false},         // above U+10FFFF
      {"e282", false},             // truncated
      {"80", false},               // lone continuation
      {"4142434445464748c3", false},  // truncated after the ASCII fast path
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes text = unhex(c.hex);
    Bytes out;
    // write_bytes puts the length in front without asking for valid text, so broken strings can be
    // built; "c3a9" becomes 02 c3 a9. It also ties strings and byte sequences to the same layout.
    Writer(out).write_bytes(text);
    Reader r(out);
    auto s = r.read_string();
    EXPECT_EQ(s.has_value(), c.valid);
    if (!s) {
      EXPECT_EQ(message(s.error()), "invalid UTF-8");
      // The length prefix was readable, but a refused string gives that back as well.
      EXPECT_EQ(r.position(), 0u);
    }
  }
}

TEST(CompactCodec, Utf8ValidatorFindsAFaultAtAnyPosition) {
  // The validator skips ASCII a word at a time; a bad byte must be found wherever it falls.
  for (std::size_t len = 1; len <= 24; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      std::string s(len, 'a');
      // The byte 0xff occurs nowhere in valid UTF-8, so it spoils the string whatever its
      // neighbours are.
      s[at] = '\xff';
      EXPECT_FALSE(is_valid_utf8(s)) << len << " " << at;
      s[at] = 'b';
      EXPECT_TRUE(is_valid_utf8(s));
    }
  }
}

TEST(CompactCodec, DeclaredLengthBeyondTheInputIsRefused) {
  const Bytes bytes = unhex("05616263");  // length 5, three bytes follow
  Reader r(bytes);
  auto b = r.read_bytes();
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(message(b.error()), "length exceeds remaining input");
  // The length was read without trouble, yet the position is back in front of it: prefix and body
  // succeed or fail together.
  EXPECT_EQ(r.position(), 0u);
  // A length that does not even fit the width of a length.
  const Bytes huge = unhex("ffffffffffffffffff01");
  Reader h(huge);
  // The prefix is 2^64 - 1, which is a valid u64 varint, so the error concerns the length and not
  // a varint overflow. Adding such a length to a position would wrap around.
  EXPECT_EQ(h.read_string().error().code, CodecErrc::kLengthExceedsInput);
}

TEST(CompactCodec, HugeDeclaredCountReservesNothing) {
  Bytes bytes;
  // The temporary Writer appends straight to the buffer, so the raw byte pushed next lands right
  // behind the count.
  Writer(bytes).write_count(std::uint64_t{1} << 62);
  bytes.push_back(0x00);  // one empty string, then nothing
  Reader r(bytes);
  // The hint is 0 when the remaining input cannot hold that many elements. It only affects the
  // reservation: read_sequence below still reads the first, empty string and fails when the second
  // finds no input.
  EXPECT_EQ(r.reserve_hint(std::uint64_t{1} << 62, sizeof(std::string)), 0u);
  // Reserving the declared count would throw length_error or exhaust memory.
  auto seq = read_sequence<std::string>(r, [](Reader& x) { return x.read_string_owned(); });
  ASSERT_FALSE(seq.has_value());
  EXPECT_EQ(seq.error().code, CodecErrc::kUnexpectedEnd);

  // Within the input, reservations stop at 1 MiB worth of elements.
  const Bytes many(4u << 20, 0);
  Reader m(many);
  // The second argument is the element's size in memory and limits the reservation: 3 Mi elements
  // of one byte are cut to 1 Mi, those of eight bytes to 131072, and 1000 of them need only 8000
  // bytes and pass unchanged. The third concerns the input: 1 Mi elements of at least 16 bytes
  // would take 16 MiB, and only 4 MiB are there.
  EXPECT_EQ(m.reserve_hint(3u << 20, 1), 1u << 20);
  EXPECT_EQ(m.reserve_hint(3u << 20, 8), (1u << 20) / 8);
  EXPECT_EQ(m.reserve_hint(1000, 8), 1000u);
  EXPECT_EQ(m.reserve_hint(1u << 20, 16, 16), 0u) << "16-byte elements cannot all fit";
}

TEST(CompactCodec, EnumVariantIndexOutOfRangeIsRefused) {
  const Bytes bytes = unhex("0203");
  Reader r(bytes);
  // The argument is the number of variants, so 3 allows the indexes 0 to 2. The failed read below
  // leaves the position at 1, after the good index.
  EXPECT_EQ(r.read_variant(3).value(), 2u);
  auto bad = r.read_variant(3);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(message(bad.error()), "invalid enum variant 3");
  EXPECT_EQ(r.position(), 1u);
}

TEST(CompactCodec, FloatsAreLittleEndianBitForBit) {
  Bytes out;
  Writer w(out);
  w.write_f32(0.5f);
  w.write_f64(-0.0);
  w.write_f32(std::numeric_limits<float>::quiet_NaN());
  w.write_f64(std::numeric_limits<double>::infinity());
  // 24 hex digits are the first 12 bytes, the f32 and the f64: 0.5f is 0x3f000000, and -0.0 has
  // nothing but the sign bit, which ends up in the last byte. The NaN stays out of the byte
  // comparison, as its exact bit pattern depends on the platform.
  EXPECT_EQ(to_hex(out).substr(0, 24), "0000003f0000000000000080");
  Reader r(out);
  EXPECT_EQ(r.read_f32().value(), 0.5f);
  const double neg_zero = r.read_f64().value();
  // -0.0 == 0.0 is true, so only signbit shows that the sign survived.
  EXPECT_TRUE(neg_zero == 0.0 && std::signbit(neg_zero));
  EXPECT_TRUE(std::isnan(r.read_f32().value()));
  EXPECT_TRUE(std::isinf(r.read_f64().value()));
  EXPECT_TRUE(r.at_end());
  EXPECT_EQ(r.read_f32().error().code, CodecErrc::kUnexpectedEnd);
}

// The island topology frame of the fold announcements: a real record touching most field
// kinds (varints of three widths, an option, a byte, sequences, strings, a float, bytes).
struct IslandFrame {
  // The members stand in wire order, but encode and decode each spell that order out by hand. A
  // new field has to go into the struct and both functions at the same place, and it changes the
  // expected bytes of the example test.
  std::uint16_t kind_id = 4;
  std::uint64_t reserved_word = 0;
  std::uint64_t node_id = 0;
  std::uint64_t generation = 0;
  std::uint64_t issued_at_us = 0;
  // An absent value costs one tag byte; a present one adds its varint after the tag.
  std::optional<std::uint32_t> ttl_secs;
  std::uint8_t reserved_byte = 0;
  std::uint64_t id = 0;
  std::vector<std::uint32_t> units;
  std::uint64_t host = 0;
  std::vector<std::string> capabilities;
  float load = 0;
  std::uint32_t p50_latency_us = 0;
  Bytes signature;
};

// Numbers other than single bytes and floats go out as varints, and sequences, strings and the
// signature start with their count or length. A field can therefore only be found by reading those
// before it.
Bytes encode(const IslandFrame& f) {
  Bytes out;
  Writer w(out);
  w.write_u16(f.kind_id);
  w.write_u64(f.reserved_word);
  w.write_u64(f.node_id);
  w.write_u64(f.generation);
  w.write_u64(f.issued_at_us);
  w.write_option_tag(f.ttl_secs.has_value());
  if (f.ttl_secs) w.write_u32(*f.ttl_secs);
  w.write_u8(f.reserved_byte);
  w.write_u64(f.id);
  w.write_count(f.units.size());
  for (auto u : f.units) w.write_u32(u);
  w.write_u64(f.host);
  w.write_count(f.capabilities.size());
  for (const auto& c : f.capabilities) w.write_string(c);
  w.write_f32(f.load);
  w.write_u32(f.p50_latency_us);
  w.write_bytes(f.signature);
  return out;
}

// Reads in the order of encode and stops at the first failing read, handing on that read's error
// and dropping the half-filled frame. It does not look at what follows the signature.
Reader::Result<IslandFrame> decode(ByteView in) {
  Reader r(in);
  IslandFrame f;
// Each use is one if/else statement with its own v, so uses can follow one another. The expansion
// leaves out the last semicolon, which the use supplies. An argument may contain commas only
// inside parentheses, as in the read_option call; a bare template argument list with a comma would
// be split by the preprocessor.
#define TRY(dst, expr)                                    \
  if (auto v = (expr); v) dst = std::move(*v);            \
  else return std::unexpected(v.error())
  TRY(f.kind_id, r.read_u16());
  TRY(f.reserved_word, r.read_u64());
  TRY(f.node_id, r.read_u64());
  TRY(f.generation, r.read_u64());
  TRY(f.issued_at_us, r.read_u64());
  TRY(f.ttl_secs, read_option<std::uint32_t>(r, [](Reader& x) { return x.read_u32(); }));
  TRY(f.reserved_byte, r.read_u8());
  TRY(f.id, r.read_u64());
  TRY(f.units, read_sequence<std::uint32_t>(r, [](Reader& x) { return x.read_u32(); }));
  TRY(f.host, r.read_u64());
  TRY(f.capabilities,
      read_sequence<std::string>(r, [](Reader& x) { return x.read_string_owned(); }));
  TRY(f.load, r.read_f32());
  TRY(f.p50_latency_us, r.read_u32());
  TRY(f.signature, r.read_bytes_owned());
#undef TRY
  return f;
}

// Fields not set here keep their defaults, such as kind_id 4 and no ttl_secs. The expected hex
// below depends on each of these values.
IslandFrame example_frame() {
  IslandFrame f;
  f.node_id = 42;
  f.generation = 1;
  f.issued_at_us = 1000;
  f.id = 7;
  f.units = {8};
  f.host = 42;
  f.capabilities = {"model:ab"};
  f.load = 0.5f;
  f.p50_latency_us = 1500;
  f.signature.assign(64, 0x5a);
  return f;
}

TEST(CompactCodec, IslandFrameExampleEncodesToTheDocumentedBytes) {
  const Bytes frame = encode(example_frame());
  // One literal per field, in the order of encode. 1000 becomes e807 (0x68 with the continuation
  // bit, then 7) and 1500 becomes dc0b. "0108" is a count of one and the unit 8; the capability
  // has a count of one, a length of eight and its text. The 40 added below is the signature's
  // length, 64.
  const std::string expected_signed =
      "04" "00" "2a" "01" "e807" "00" "00" "07" "0108" "2a" "01086d6f64656c3a6162" "0000003f"
      "dc0b";
  std::string signature_hex;
  for (int i = 0; i < 64; ++i) signature_hex += "5a";
  EXPECT_EQ(to_hex(frame), expected_signed + "40" + signature_hex);

  auto back = decode(frame);
  ASSERT_TRUE(back.has_value()) << message(back.error());
  EXPECT_EQ(back->kind_id, 4);
  EXPECT_EQ(back->issued_at_us, 1000u);
  EXPECT_FALSE(back->ttl_secs.has_value());
  EXPECT_EQ(back->units, std::vector<std::uint32_t>{8});
  EXPECT_EQ(back->capabilities, std::vector<std::string>{"model:ab"});
  EXPECT_EQ(back->load, 0.5f);
  EXPECT_EQ(back->p50_latency_us, 1500u);
  EXPECT_EQ(back->signature, Bytes(64, 0x5a));
  // Encoding again also covers the fields not compared one by one above.
  EXPECT_EQ(encode(*back), frame);
}

TEST(CompactCodec, TruncationAtEveryOffsetFailsCleanly) {
  // With a present option, varints of one to three bytes and a two-byte character, the cuts also
  // fall inside values and not just between fields.
  IslandFrame f = example_frame();
  f.ttl_secs = 300;
  f.units = {1, 200, 70000};
  f.capabilities = {"model:ab", "tool:é"};
  const Bytes frame = encode(f);
  for (std::size_t len = 0; len < frame.size(); ++len) {
    auto r = decode(ByteView(frame).first(len));
    ASSERT_FALSE(r.has_value()) << "prefix of " << len << " bytes decoded";
    // A cut before or inside a number is an unexpected end; a cut inside a string or the signature
    // leaves a length larger than the rest. Splitting the é must give the length error, not
    // "invalid UTF-8", so the length has to be checked first.
    EXPECT_TRUE(r.error().code == CodecErrc::kUnexpectedEnd ||
                r.error().code == CodecErrc::kLengthExceedsInput)
        << len << ": " << message(r.error());
  }
  // Bytes after the last field are the caller's to judge; the record itself decodes.
  Bytes extended = frame;
  extended.push_back(0xff);
  ASSERT_TRUE(decode(extended).has_value());
}

TEST(CompactCodec, CorruptedFramesFailOrDecodeWithoutReadingPastTheInput) {
  // Random byte changes hit lengths, counts, varint continuation bits and option bytes; run
  // under AddressSanitizer this catches any read beyond the input.
  IslandFrame f = example_frame();
  f.ttl_secs = 5;
  f.capabilities = {"model:ab", "gpu:vendor:x"};
  const Bytes frame = encode(f);
  // A xorshift generator with a fixed seed, so each run makes the same changes and a failure can
  // be repeated. The seed must not be zero, because the shifts and xors would then yield zero for
  // ever.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int failures = 0;
  for (int round = 0; round < 20000; ++round) {
    Bytes mutated = frame;
    const int changes = 1 + static_cast<int>(next() % 3);
    for (int c = 0; c < changes; ++c) {
      // Since C++17 the right side of an assignment is evaluated first, so the new byte is drawn
      // before the index and the sequence does not depend on the compiler.
      mutated[next() % mutated.size()] = static_cast<std::uint8_t>(next());
    }
    // Cuts off zero to three bytes. The signature alone takes 64, so the size cannot drop below
    // zero.
    mutated.resize(mutated.size() - next() % 4);
    // An exact-size heap copy, so the sanitizer sees the first byte past the end.
    std::vector<std::uint8_t> exact(mutated.begin(), mutated.end());
    exact.shrink_to_fit();
    auto r = decode(exact);
    if (!r) {
      ++failures;
      // The offset may equal the size, when the failing read began at the very end.
      EXPECT_LE(r.error().offset, exact.size());
    }
  }
  // Without this the loop could pass even if the changes never upset the decoder.
  EXPECT_GT(failures, 0);
}

TEST(CompactCodec, ErrorMessagesAreFixedTexts) {
  struct Case {
    CodecError error;
    std::string_view text;
  };
  // The second member is a detail that only some texts print: the width in bits for an overflow,
  // the offending value for a bool, tag or variant. The length error is given 9 and does not show
  // it.
  const Case cases[] = {
      {{CodecErrc::kUnexpectedEnd}, "unexpected end of input"},
      {{CodecErrc::kVarintTooLong}, "varint too long"},
      {{CodecErrc::kVarintOverflow, 32}, "varint overflows u32"},
      {{CodecErrc::kInvalidBool, 7}, "invalid bool byte 7"},
      {{CodecErrc::kInvalidOptionTag, 2}, "invalid option tag 2"},
      {{CodecErrc::kInvalidUtf8}, "invalid UTF-8"},
      {{CodecErrc::kLengthExceedsInput, 9}, "length exceeds remaining input"},
      {{CodecErrc::kInvalidEnumVariant, 4}, "invalid enum variant 4"},
  };
  for (const auto& c : cases) EXPECT_EQ(message(c.error), c.text);
}

}  // namespace
}  // namespace vyx::core
