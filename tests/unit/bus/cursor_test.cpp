/*
 * Tests the text form of a consumer cursor, which is Base64 around a JSON object from shard number
 * to position, and the helpers that split and order stream ids. Faults in the Base64, the JSON,
 * the keys and the values all come back from decode() as errors starting with "invalid cursor: ".
 * The stream id tests cover the reading of ids as numbers, which decides how two positions are
 * ordered.
 */
#include <gtest/gtest.h>

#include "bus/consumer/cursor.h"
#include "core/base64.h"

namespace vyx::bus {
namespace {

std::string b64(std::string_view s) { return core::to_base64(as_bytes(s)); }

// Wraps the JSON in well-formed Base64, so only faults in the JSON or its keys and values can show
// here. Base64 faults are tested by calling decode() directly.
std::string decode_error(std::string_view json_text) {
  auto c = CompositeCursor::decode(b64(json_text));
  return c ? std::string("ok") : message(c.error());
}

TEST(Cursor, RoundTripsPositions) {
  CompositeCursor c;
  EXPECT_EQ(c.encode(), b64("{}"));
  ASSERT_TRUE(c.set_checked(3, "1700000000000-5"));
  // 65535 is the highest shard number a u16 holds, and the quote and backslash must survive JSON
  // escaping in both directions.
  ASSERT_TRUE(c.set_checked(65535, "quote\"back\\slash"));
  auto back = CompositeCursor::decode(c.encode());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->same_positions(c));
  EXPECT_EQ(**back->get(65535), "quote\"back\\slash");
  EXPECT_FALSE(back->get(4));
  // Exactly one member: a canonical, byte-exact text.
  CompositeCursor one;
  one.set_checked(7, "");
  EXPECT_EQ(one.encode(), b64(R"({"7":""})"));
  // An empty position is still a stored one, unlike shard 4 above, for which get() finds nothing.
  EXPECT_EQ(**CompositeCursor::decode(one.encode())->get(7), "");
}

// Keys must be in canonical decimal form: "007" and "+5" do parse, but accepting them would give
// one shard several spellings. 70000 is above 65535 and so is no u16 at all.
TEST(Cursor, DecodingRefusals) {
  EXPECT_EQ(decode_error(R"({"007":"1-1"})"),
            R"(invalid cursor: non-canonical shard key "007" (parses to 7, canonical form is 7))");
  EXPECT_EQ(decode_error(R"({"+5":"1-1"})"),
            R"(invalid cursor: non-canonical shard key "+5" (parses to 5, canonical form is 5))");
  EXPECT_EQ(decode_error(R"({"70000":"1-1"})"), R"(invalid cursor: shard key "70000" is not a valid u16)");
  EXPECT_EQ(decode_error(R"({"a\"b":"1-1"})"), R"(invalid cursor: shard key "a\"b" is not a valid u16)");
  EXPECT_EQ(decode_error(R"({"-1":"1-1"})"), R"(invalid cursor: shard key "-1" is not a valid u16)");
  EXPECT_EQ(decode_error(R"({"":"1-1"})"), R"(invalid cursor: shard key "" is not a valid u16)");
  EXPECT_EQ(decode_error(R"({"0":5})"), "invalid cursor: invalid type: integer `5`, expected a string at line 1 column 6");
  // rfind(text, 0) == 0 is a prefix test; the rest of the message is left open.
  EXPECT_EQ(decode_error(R"(["0"])").rfind("invalid cursor: invalid type: sequence, expected a map", 0), 0u);
  EXPECT_EQ(decode_error(R"({"0":"a"} x)").rfind("invalid cursor: trailing characters at line 1 column", 0), 0u);
  EXPECT_EQ(decode_error(" { \"1\" : \"2-0\" , \"1\" : \"3-0\" } "), "ok");
  // For a repeated key the last value wins and the cursor holds one entry, not two.
  EXPECT_EQ(**CompositeCursor::decode(b64(R"({"1":"2-0","1":"3-0"})"))->get(1), "3-0");
  EXPECT_EQ(CompositeCursor::decode(b64(R"({"1":"2-0","1":"3-0"})"))->size(), 1u);
  // A repeated name still needs a string each time.
  EXPECT_EQ(decode_error(R"({"1":5,"1":"3-0"})"),
            "invalid cursor: invalid type: integer `5`, expected a string at line 1 column 6");

  // A Base64 fault names what and where.
  const std::pair<std::string_view, std::string_view> base64_cases[] = {
      {"eyI=x", "invalid cursor: base64 length is not a multiple of 4 (length 5)"},
      {"eyIxIjoiMi0wIn0", "invalid cursor: base64 length is not a multiple of 4 (length 15)"},
      {"!!!!", "invalid cursor: invalid base64 character 0x21 at offset 0"},
      {"eyIxIjoiMi0wIn0= ", "invalid cursor: invalid base64 character 0x20 at offset 16"},
      {"eyIx\tIjoiMi0wIn0=", "invalid cursor: invalid base64 character 0x09 at offset 4"},
      {"eyI=eyI=", "invalid cursor: invalid base64 padding at offset 3"},
      {"e===", "invalid cursor: invalid base64 padding at offset 1"},
      {"eyIxIjoiMi0wIn1=", "invalid cursor: base64 has non-zero trailing bits (last symbol '1' at offset 14)"},
  };
  // A bad character is reported before a bad length: the text with a trailing space has 17
  // characters, yet the space is named. In the last case '1' stands for 53, binary 110101; with
  // one '=' its low two bits are spare and must be zero, but they are 01. The '0' of the good text
  // is 52, binary 110100.
  for (const auto& [text, want] : base64_cases) {
    auto c = CompositeCursor::decode(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(message(c.error()), want) << text;
  }

  const auto good = b64(R"({"1":"2-0"})");
  std::string unpadded = good;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Guards the test itself: the JSON has 11 bytes, so its Base64 ends in one '='. Without padding
  // to strip, the first "bad" text would be a good one.
  ASSERT_NE(unpadded, good);
  for (const std::string& bad : {unpadded, good + " ", std::string("!!!!"), std::string("eyI=x")}) {
    auto c = CompositeCursor::decode(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().code, ConsumerErrc::kInvalidCursor);
    EXPECT_EQ(message(c.error()).rfind("invalid cursor: ", 0), 0u);
  }
}

// The first position stored for a shard fixes its kind: a pair such as "5-1", a plain number, or
// other text. "+18" counts as a number and "" as other text. A refused call leaves the stored
// position as it was.
TEST(Cursor, SetCheckedRefusesAChangeOfKind) {
  CompositeCursor c;
  EXPECT_TRUE(c.set_checked(0, "5-1"));
  EXPECT_TRUE(c.set_checked(0, "1-0"));  // backwards is fine
  EXPECT_FALSE(c.set_checked(0, "17"));
  EXPECT_FALSE(c.set_checked(0, "abc"));
  EXPECT_EQ(**c.get(0), "1-0");
  EXPECT_TRUE(c.set_checked(1, "17"));
  EXPECT_TRUE(c.set_checked(1, "+18"));
  EXPECT_FALSE(c.set_checked(1, "1-1"));
  EXPECT_TRUE(c.set_checked(2, "x"));
  EXPECT_TRUE(c.set_checked(2, ""));
  EXPECT_FALSE(c.set_checked(2, "9"));
}

// Both halves must fit in 64 unsigned bits and may carry a '+'. 18446744073709551616 is 2^64, one
// too many.
TEST(StreamIds, SplitAndCompare) {
  EXPECT_EQ(split_redis_id("5-10"), (std::pair<std::uint64_t, std::uint64_t>{5, 10}));
  EXPECT_EQ(split_redis_id("+5-+0"), (std::pair<std::uint64_t, std::uint64_t>{5, 0}));
  EXPECT_EQ(split_redis_id("18446744073709551615-18446744073709551615"),
            (std::pair<std::uint64_t, std::uint64_t>{~0ull, ~0ull}));
  for (auto bad : {"5", "-5", "5-", "5--1", "5-1-2", "18446744073709551616-0", "a-1", "5-x"}) {
    EXPECT_FALSE(split_redis_id(bad)) << bad;
  }
  // Numeric order, 2 before 10; as bytes "5-10" would come first.
  EXPECT_TRUE(compare_stream_ids("5-2", "5-10") < 0);
  EXPECT_TRUE(compare_stream_ids("6-0", "5-10") > 0);
  EXPECT_TRUE(compare_stream_ids("5-2", "+5-2") == 0);
  EXPECT_TRUE(compare_stream_ids("9", "10") < 0);
  // These are 2^128 - 2 and 2^128 - 1, far beyond 64 bits.
  EXPECT_TRUE(compare_stream_ids("340282366920938463463374607431768211454", "340282366920938463463374607431768211455") < 0);
  EXPECT_TRUE(compare_stream_ids("10", "9x") < 0);  // not both numbers: bytes
  EXPECT_TRUE(compare_stream_ids("ab", "abc") < 0);
  EXPECT_TRUE(compare_stream_ids("5-1", "6") < 0);  // mixed kinds: bytes
}

}  // namespace
}  // namespace vyx::bus
