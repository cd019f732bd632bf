/*
 * Checks the text that the JSON writer produces and the errors it returns when it refuses a tree.
 * Inputs are either built directly as Boost.JSON values or parsed by the project's own reader and
 * converted, so the latter cases depend on the reader as well. The compact form keeps insertion
 * order, the canonical form sorts keys and rejects floats, and the signing form is the canonical
 * one minus a named top-level field. Number formatting is tested apart from the writers, by exact
 * text and by reading it back.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/json_reader.h"
#include "core/json_text.h"
#include "core/json_writer.h"

namespace json = vyx::core::json;

namespace {

// Numbers keep the kind the reader gave them, which the canonical tests rely on: "-0" arrives as a
// float, "0" as an integer.
boost::json::value tree(std::string_view text) {
  auto doc = json::Document::parse(text);
  EXPECT_TRUE(doc) << text;
  return json::to_boost(doc->root()).value();
}

// Comparing bit patterns tells -0.0 from 0.0, which == treats as equal.
std::uint64_t bits(double d) {
  std::uint64_t b;
  std::memcpy(&b, &d, sizeof b);
  return b;
}

std::string fmt_hex(int c) {
  static constexpr char kHex[] = "0123456789abcdef";
  return std::string("\\u00") + kHex[c >> 4] + kHex[c & 0xF];
}

}  // namespace

TEST(JsonWriter, CompactKeepsOrderAndEscapesMinimally) {
  boost::json::object obj;
  obj["z"] = 1;
  obj["a"] = boost::json::array{-1, true, nullptr, 2.5};
  // A hex escape in a C++ literal swallows every hex digit after it, so the spaces after \x1f and
  // \x7f also end those escapes.
  obj["s"] = "q\" b\\ \n\r\t\b\f \x01\x1f \x7f / é \xF0\x9F\x98\x80";
  EXPECT_EQ(json::write_compact(obj).value(),
            "{\"z\":1,\"a\":[-1,true,null,2.5],"
            "\"s\":\"q\\\" b\\\\ \\n\\r\\t\\b\\f \\u0001\\u001f \x7f / é \xF0\x9F\x98\x80\"}");
  // What the compact writer produces reads back to the same tree.
  auto again = json::write_compact(tree(json::write_compact(obj).value()));
  EXPECT_EQ(again.value(), json::write_compact(obj).value());
}

// Strings are scanned eight bytes at a time: a byte that needs its escape is found at any
// offset, in the first word, across word ends and in the tail shorter than a word.
TEST(JsonWriter, EscapesAreFoundAtEveryOffsetOfALongString) {
  // The NUL entry needs its explicit length, since a view built from the bare literal would stop
  // at the NUL and be empty. The last three entries must come out unchanged.
  const std::pair<std::string_view, std::string_view> escapes[] = {
      {"\"", "\\\""}, {"\\", "\\\\"}, {"\n", "\\n"}, {std::string_view("\0", 1), "\\u0000"},
      {"\x1f", "\\u001f"}, {"\x7f", "\x7f"}, {"\xC3\xA9", "\xC3\xA9"}, {" ", " "}};
  for (const auto& [raw, escaped] : escapes) {
    // The padding totals 20 bytes, so a one-byte raw gives 21: offsets 0-7 and 8-15 fill two words
    // and 16-20 the tail. At offset 7 the two-byte é straddles the first word boundary.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string before(at, 'a'), after(20 - at, 'b');
      std::string s = before;
      s += raw;
      s += after;
      EXPECT_EQ(json::write_compact(boost::json::value(s)).value(), "\"" + before + std::string(escaped) + after + "\"")
          << "byte " << int(static_cast<unsigned char>(raw[0])) << " at " << at;
      // Plain exactly when the writer leaves the text as it is.
      EXPECT_EQ(json::is_plain_json_text(s), raw == escaped) << "byte " << int(static_cast<unsigned char>(raw[0]))
                                                             << " at " << at;
    }
  }
  // Every control byte and both specials, one after another.
  std::string all;
  for (int c = 0; c < 0x20; ++c) all += static_cast<char>(c);
  all += "\"\\";
  std::string want = "\"\\u0000\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007\\b\\t\\n\\u000b\\f\\r";
  for (int c = 0x0e; c < 0x20; ++c) want += fmt_hex(c);
  want += "\\\"\\\\\"";
  EXPECT_EQ(json::write_compact(boost::json::value(all)).value(), want);
}

TEST(JsonWriter, NonFiniteNumbersAreRefusedOrNull) {
  boost::json::array values{std::nan(""), std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
  for (const auto& v : values) {
    EXPECT_EQ(json::write_compact(v).error(), json::WriteError::NonFiniteNumber);
  }
  EXPECT_EQ(json::write_compact(values, json::NonFinite::Null).value(), "[null,null,null]");
}

TEST(JsonWriter, RefusesStringsThatAreNotUtf8) {
  EXPECT_EQ(json::write_compact(boost::json::value("a\xFF")).error(),
            json::WriteError::InvalidUtf8);
  boost::json::object bad_key;
  // C0 AF is an overlong encoding of '/', which UTF-8 forbids; keys are validated just as values
  // are.
  bad_key["\xC0\xAF"] = 1;
  EXPECT_EQ(json::write_canonical(bad_key).error(), json::WriteError::InvalidUtf8);
}

TEST(JsonWriter, CanonicalSortsKeysAtEveryLevelByBytes) {
  auto v = tree(R"({ "b": {"z": 1, "y": [ {"d": 1, "c": 2} ]},
                     "a": "x", "é": 0, "B": -7, "": null, "aa": 18446744073709551615 })");
  EXPECT_EQ(json::write_canonical(v).value(),
            R"({"":null,"B":-7,"a":"x","aa":18446744073709551615,)"
            R"("b":{"y":[{"c":2,"d":1}],"z":1},"é":0})");
  // Key order compares bytes, not code points of UTF-16 or escaped forms: U+FFFF sorts
  // before U+10000 as UTF-8 bytes EF < F0.
  auto order = tree(R"({"\ud800\udc00":1,"\uffff":2})");
  // UTF-16 order would reverse these, as the surrogate D800 is below FFFF.
  EXPECT_EQ(json::write_canonical(order).value(),
            "{\"\xEF\xBF\xBF\":2,\"\xF0\x90\x80\x80\":1}");
}

TEST(JsonWriter, CanonicalRefusesEveryFloat) {
  // A whole value such as 1.0 is still refused, even when nested.
  for (std::string_view text : {"1.5", "[1,{\"a\":1.0}]", "-0"}) {
    EXPECT_EQ(json::write_canonical(tree(text)).error(), json::WriteError::FloatInCanonical)
        << text;
  }
  EXPECT_EQ(json::write_canonical(tree("[1,-1,0]")).value(), "[1,-1,0]");
}

TEST(JsonWriter, SigningBytesLeaveOutTheTopLevelSignature) {
  auto signed_doc = tree(R"({"sig":"abc","body":{"sig":"kept","n":1},"a":true})");
  EXPECT_EQ(json::signing_bytes(signed_doc, "sig").value(),
            R"({"a":true,"body":{"n":1,"sig":"kept"}})");
  // Without the field the signing bytes are the canonical form.
  auto plain = tree(R"({"b":1,"a":2})");
  EXPECT_EQ(json::signing_bytes(plain, "sig").value(), json::write_canonical(plain).value());
  EXPECT_EQ(json::signing_bytes(tree("[1]"), "sig").error(), json::WriteError::NotAnObject);
  // Dropping the signature does not exempt the remaining fields from the canonical rules.
  EXPECT_EQ(json::signing_bytes(tree(R"({"sig":1,"x":0.5})"), "sig").error(),
            json::WriteError::FloatInCanonical);
}

TEST(JsonWriter, FloatsUseTheShortestTextThatReadsBack) {
  // Neighbouring cases pin where the notation switches: 1e15 is plain but 1e16 has an exponent,
  // 0.00001 is plain but 0.000001 becomes 1e-6. Doubles near 1.2e16 are 2 apart, so the literal
  // ending in 67 is stored, and printed, as 68.
  const std::pair<double, std::string_view> cases[] = {
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {0.1, "0.1"},
      {1.5, "1.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.2345678901234567e16, "1.2345678901234568e16"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e300, "1e300"},
      {-1e300, "-1e300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {18446744073709551616.0, "1.8446744073709552e19"},
      {std::nan(""), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json::format_f64(v), text);

  // Every finite double written this way parses back to the same bits.
  for (double v : {0.1, 1e300, 5e-324, -0.0, 2.2250738585072014e-308, 1.0 / 3.0, 9007199254740993.0,
                   123456789.125, -std::numeric_limits<double>::max()}) {
    std::string text = json::format_f64(v);
    auto doc = json::Document::parse(text);
    ASSERT_TRUE(doc) << text;
    // 9007199254740993.0 is 2^53 + 1 and already rounds to 2^53 in the source, so the check is
    // against the stored double, not the literal.
    EXPECT_EQ(bits(doc->root().as_f64()), bits(v)) << text;
  }
}
