/*
 * Checks the text codecs (hex, base64 and percent escapes) and the ct_equal comparison. Tests of
 * the codecs pair known inputs with exact outputs, and malformed inputs with the exact error.
 * Several malformed inputs have more than one fault, which fixes the order in which the decoders
 * check, and so which error a caller sees.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base64.h"
#include "core/ct_equal.h"
#include "core/hex.h"
#include "core/percent.h"

namespace vyx::core {
namespace {

// The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would never
// end.
Bytes all_byte_values() {
  Bytes b(256);
  for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(Hex, EncodesLowercaseAndRoundTrips) {
  EXPECT_EQ(to_hex({}), "");
  EXPECT_EQ(to_hex(as_bytes("\x01\xab\xff")), "01abff");
  const Bytes all = all_byte_values();
  EXPECT_EQ(from_hex(to_hex(all)).value(), all);
  // Decoding takes either letter case, though encoding writes lowercase only.
  EXPECT_EQ(from_hex("DEADbeef").value(), (Bytes{0xde, 0xad, 0xbe, 0xef}));
}

TEST(Hex, RefusesAnythingButPairsOfDigits) {
  struct Case {
    std::string_view text;
    HexError error;
  };
  // Length is judged before digits: "00 " has three characters and reports kOddLength, while "00
  // 1" has four and reports kInvalidDigit. The row with a NUL passes its length explicitly,
  // because a view built from the bare literal would stop at the NUL and hold the valid text "00".
  const Case cases[] = {
      {"abc", HexError::kOddLength},
      {"0g", HexError::kInvalidDigit},
      {"0x00", HexError::kInvalidDigit},
      {"00 ", HexError::kOddLength},
      {"00 1", HexError::kInvalidDigit},
      {" 001", HexError::kInvalidDigit},
      {std::string_view("00\0a", 4), HexError::kInvalidDigit},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_hex(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(message(HexError::kInvalidDigit), "invalid hex digit");
}

TEST(Hex, FixedSizeDecodingChecksTheLength) {
  auto id = from_hex_array<4>("0102a0ff");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ((*id)[3], 0xff);
  // Both texts are well-formed hex, of 3 and 5 bytes, so only the size asked for makes them wrong.
  EXPECT_EQ(from_hex_array<4>("0102a0").error(), HexError::kWrongLength);
  EXPECT_EQ(from_hex_array<4>("0102a0ff00").error(), HexError::kWrongLength);
  EXPECT_EQ(from_hex_array<2>("zz00").error(), HexError::kInvalidDigit);
}

TEST(Base64, RoundTripsWithPadding) {
  // RFC 4648's test vectors.
  const std::pair<std::string_view, std::string_view> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(to_base64(as_bytes(plain)), encoded);
    auto back = from_base64(encoded);
    ASSERT_TRUE(back.has_value()) << encoded;
    EXPECT_EQ(as_text(*back), plain);
  }
  // Reaches the last two symbols of the alphabet: the bits split into 111110, 111111 and 1111
  // padded with 00, which are 62 '+', 63 '/' and 60 '8'.
  EXPECT_EQ(to_base64(Bytes{0xfb, 0xff}), "+/8=");
  const Bytes all = all_byte_values();
  // Lengths run 0, 37, 74 up to 222. As 37 leaves remainder 1 when divided by 3, they cycle
  // through no padding, two signs and one.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    const ByteView part = ByteView(all).first(n);
    EXPECT_EQ(from_base64(to_base64(part)).value(), Bytes(part.begin(), part.end()));
  }
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
  struct Case {
    std::string_view text;
    Base64Error error;
  };
  // Each byte string has one accepted spelling. In "Zh==" the h is 33, binary 100001, whose low
  // four bits belong to no byte and must be zero; "Zg==" is the accepted form. In "Zm9=" the 9 is
  // 61, with two spare bits of 01.
  const Case cases[] = {
      {"Zm9v\n", Base64Error::kInvalidCharacter},
      {"Zm 9v", Base64Error::kInvalidCharacter},
      {"Zm9-", Base64Error::kInvalidCharacter},  // URL-safe alphabet
      {"Zm9_", Base64Error::kInvalidCharacter},
      {"Zg", Base64Error::kInvalidLength},  // padding left out
      {"Zm8", Base64Error::kInvalidLength},
      {"Zg=", Base64Error::kInvalidLength},
      {"Zm9vY", Base64Error::kInvalidLength},
      {"Z===", Base64Error::kInvalidPadding},
      {"====", Base64Error::kInvalidPadding},
      {"Zg=a", Base64Error::kInvalidPadding},
      {"Zg==Zg==", Base64Error::kInvalidPadding},  // padding inside the text
      {"Zh==", Base64Error::kNonZeroTrailingBits},
      {"Zm9=", Base64Error::kNonZeroTrailingBits},
      {"+/9=", Base64Error::kNonZeroTrailingBits},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = from_base64(c.text);
    ASSERT_FALSE(r.has_value());
    // Only the kind of fault is compared here; the error also carries a position, which the next
    // test covers through describe.
    EXPECT_EQ(message(r.error()), message(c.error));
  }
}

TEST(Base64, DescribesWhereTheFaultIs) {
  // Offsets count from 0. A padding fault is reported at the first '=', so "Zg=a" gives 2 and not
  // the 3 of the stray letter.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Zm9v\n", "invalid base64 character 0x0a at offset 4"},
      {"Zm9-", "invalid base64 character 0x2d at offset 3"},
      {"Z\xc3\xa9==", "invalid base64 character 0xc3 at offset 1"},
      {"====!", "invalid base64 character 0x21 at offset 4"},  // before length and padding
      {"Zm9vY", "base64 length is not a multiple of 4 (length 5)"},
      {"Z===", "invalid base64 padding at offset 1"},
      {"Zg=a", "invalid base64 padding at offset 2"},
      {"Zg==Zg==", "invalid base64 padding at offset 2"},
      {"Zm9vZh==", "base64 has non-zero trailing bits (last symbol 'h' at offset 5)"},
      {"Zm9=", "base64 has non-zero trailing bits (last symbol '9' at offset 2)"},
  };
  for (const auto& [text, want] : cases) {
    auto r = from_base64(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(describe(r.error()), want) << text;
  }
}

TEST(PercentDecode, DecodesEscapesAndRefusesMalformedOnes) {
  // A plus sign stays a plus sign, unlike in form decoding, and hex digits of either case are
  // taken. The decoded NUL needs an explicit length to be kept in the expected view.
  const std::pair<std::string_view, std::string_view> good[] = {
      {"", ""},
      {"user", "user"},
      {"p%40ss%3Aw0rd", "p@ss:w0rd"},
      {"a%2fb%2Fc", "a/b/c"},
      {"a+b", "a+b"},
      {"%00", std::string_view("\0", 1)},
      {"%e2%82%ac", "\xe2\x82\xac"},
  };
  for (auto [in, out] : good) {
    auto r = percent_decode(in);
    ASSERT_TRUE(r.has_value()) << in;
    EXPECT_EQ(*r, out);
  }
  // Covers escapes cut off by the end and a wrong digit in either place. In "%%41" the second
  // percent sign is read as a digit of the first escape, so the valid %41 does not rescue it.
  for (std::string_view bad : {"%zz", "%", "%4", "abc%", "%g0", "%0g", "%%41"}) {
    auto r = percent_decode(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(message(r.error()), "invalid percent escape");
  }
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  EXPECT_TRUE(ct_equal({}, {}));
  EXPECT_TRUE(ct_equal(as_bytes("abc"), as_bytes("abc")));
  EXPECT_FALSE(ct_equal(as_bytes("abc"), as_bytes("abd")));
  // A shared prefix is not enough: the lengths must match too.
  EXPECT_FALSE(ct_equal(as_bytes("abc"), as_bytes("ab")));
  EXPECT_FALSE(ct_equal(as_bytes(""), as_bytes("a")));
}

}  // namespace
}  // namespace vyx::core
