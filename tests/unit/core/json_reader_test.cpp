/*
 * Checks the JSON reader by comparing parse results and complete error messages, position
 * included, with fixed expectations, and then by random testing. Fixed cases go through two
 * helpers, one that turns a failed parse into its message and one that demands success and hands
 * back the document. Values are then reached through handles taken from the document's root, and
 * some trees are copied into Boost.JSON and written out again to compare text. The last two tests
 * draw their input from a seeded generator: one compares the reader with Boost.JSON's parser, the
 * other a reused document with a fresh one.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "core/json_reader.h"
#include "core/json_writer.h"

namespace json = vyx::core::json;

namespace {

// Folds success and failure into one string, so a single comparison covers both: a text that
// parses yields "parsed", a refused one yields the message with its line and column.
std::string parse_error(std::string_view text, const json::ParseOptions& options = {}) {
  auto doc = json::Document::parse(text, options);
  if (doc) return "parsed";
  return doc.error().to_string();
}

// Records a test failure quoting both the text and the reader's error when parsing is refused. The
// document is moved out to the caller. Chained calls such as parse_ok(x).root().as_u64() work
// because the temporary document lives until the end of the full expression.
json::Document parse_ok(std::string_view text, const json::ParseOptions& options = {}) {
  auto doc = json::Document::parse(text, options);
  EXPECT_TRUE(doc) << text << ": " << (doc ? "" : doc.error().to_string());
  return std::move(*doc);
}

// Puts depth opening brackets before as many closing ones: 3 gives [[[]]], which is 2 * 3 = 6
// bytes. With nothing in front, bracket number n stands at column n, and the depth tests rely on
// that.
std::string nested_arrays(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST(JsonReader, SyntaxErrorsNameTheFaultAndWhereItIs) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  const Case cases[] = {
      // End of input: the position is the end.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n  ", "EOF while parsing a value at line 2 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"ab\\", "EOF while parsing a string at line 1 column 4"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      // Everything else: the column of the offending byte.
      {"x", "expected value at line 1 column 1"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"}", "expected value at line 1 column 1"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul1", "expected ident at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"01", "invalid number at line 1 column 2"},
      {"-x", "invalid number at line 1 column 2"},
      {"[-]", "invalid number at line 1 column 3"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
                    "column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
                   "column 0"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
      // Lines count line feeds; the column restarts after each.
      {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
      {"[\r\n1,\r\n]", "trailing comma at line 3 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.message) << c.text;
}

// In the first case C3 opens a two-byte sequence that 28 cannot continue. The bytes are quote, a,
// C3, 28, quote, so the column is 5, the closing quote, and not 3 or 4 where the bad sequence
// sits.
TEST(JsonReader, RefusesInvalidUtf8) {
  // Inside a string the fault is reported where the string ends; outside one no value can
  // start with such a byte.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\"a\xC3\x28\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},          // overlong
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},      // surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},  // > U+10FFFF
      {"\"\xE2\x82\"", "invalid unicode code point at line 1 column 4"},          // truncated
      {"{\"k\xFF\":1}", "invalid unicode code point at line 1 column 5"},         // in a key
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},                     // BOM
      {"[1]\xFF", "trailing characters at line 1 column 4"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(parse_error(text), message);
  // Valid multi-byte text, raw or escaped as a surrogate pair, is kept byte for byte.
  auto doc = parse_ok("[\"h\xC3\xA9\xF0\x9F\x98\x80\", \"\\u00e9\\ud83d\\ude00\"]");
  EXPECT_EQ(doc.root().element(0).as_string(), "h\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(doc.root().element(1).as_string(), "\xC3\xA9\xF0\x9F\x98\x80");
}

TEST(JsonReader, DecodesEveryEscape) {
  auto doc = parse_ok(R"(["\" \\ \/ \b \f \n \r \t \u0041 \u0000|"])");
  // The length is given because the expected text holds a zero byte, where a plain literal would
  // end. Nine characters each followed by a space make 18, then the zero byte and the bar make 20.
  // The bar shows that decoding goes on past the zero.
  EXPECT_EQ(doc.root().element(0).as_string(),
            std::string_view("\" \\ / \b \f \n \r \t A \0|", 20));
}

TEST(JsonReader, NestingStopsAtTheLimitWithoutUsingTheStack) {
  // The deepest text accepted has as many levels as the limit, and the next bracket is refused.
  // The default therefore behaves as a limit of 127, just as the limit of 2 below takes [[1]] and
  // refuses [[[1]]] at its third bracket.
  EXPECT_EQ(parse_error(nested_arrays(127)), "parsed");
  EXPECT_EQ(parse_error(nested_arrays(128)), "recursion limit exceeded at line 1 column 128");
  // Objects count like arrays, and the position is that of the bracket that goes too deep.
  std::string mixed;
  // Each round adds 6 bytes and two levels, an object and an array. After 64 rounds that is 128
  // levels in 384 bytes, so the bracket that opens level 128 is the very last byte.
  for (int i = 0; i < 64; ++i) mixed += "{\"a\":[";
  EXPECT_EQ(parse_error(mixed), "recursion limit exceeded at line 1 column 384");
  json::ParseOptions narrow;
  narrow.max_nesting = 2;
  EXPECT_EQ(parse_error("[[1]]", narrow), "parsed");
  EXPECT_EQ(parse_error("[[[1]]]", narrow), "recursion limit exceeded at line 1 column 3");
  // Far deeper than any stack could recurse: refused by default, parsed without recursion
  // when the caller raises the limit. Copying into a Boost.JSON tree (which frees itself
  // recursively) keeps its own limit.
  const std::string hostile = nested_arrays(200000);
  EXPECT_EQ(parse_error(hostile), "recursion limit exceeded at line 1 column 128");
  json::ParseOptions unlimited;
  unlimited.max_nesting = 1'000'000;
  auto deep = parse_ok(hostile, unlimited);
  EXPECT_EQ(deep.root().raw().size(), hostile.size());
  // The copy checks depth again for itself, whatever limit the parse was given, and can still name
  // a position in the source text. With an explicit limit of 300 the refusal moves to bracket 301.
  EXPECT_EQ(json::to_boost(deep.root()).error().to_string(),
            "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(json::to_boost(deep.root(), 300).error().to_string(),
            "recursion limit exceeded at line 1 column 301");
  // The source document is a temporary that is gone after this statement, so the tree used below
  // has to stand on its own.
  auto shallow = json::to_boost(parse_ok(nested_arrays(127)).root());
  ASSERT_TRUE(shallow);
  EXPECT_EQ(json::write_compact(*shallow).value(), nested_arrays(127));
}

TEST(JsonReader, DeferredDepthErrorsKeepPlaceholders) {
  json::ParseOptions options;
  options.defer_depth_errors = true;
  // Level 128 is replaced by a placeholder that keeps its kind and text; the text is still
  // checked in full, so a syntax error inside it is not deferred.
  std::string deep = "{\"skip\":" + nested_arrays(200) + ",\"n\":1}";
  // The outer object is level 1, so the array at level 128 is the 127th. The prefix takes 8 bytes,
  // which puts that bracket at column 8 + 127 = 135, written below as 9 + 126. The 126 arrays
  // outside it are real values, and the placeholder's text covers the other 200 - 126 = 74 levels.
  auto doc = parse_ok(deep, options);
  json::Value skip = doc.root().find("skip").value();
  // A value is marked too deep only when it is itself the placeholder. An ancestor such as this
  // one reports false and has to be searched with first_too_deep.
  EXPECT_FALSE(skip.too_deep());
  auto placeholder = skip.first_too_deep();
  ASSERT_TRUE(placeholder);
  EXPECT_TRUE(placeholder->too_deep());
  EXPECT_TRUE(placeholder->is_array());
  // A placeholder has no elements to walk, although its text is not empty. Size 0 therefore does
  // not mean an empty array here; too_deep tells the two apart.
  EXPECT_EQ(placeholder->size(), 0u);
  EXPECT_EQ(placeholder->begin_position(), (json::TextPosition{1, 9 + 126}));
  EXPECT_EQ(placeholder->raw(), nested_arrays(200 - 126));
  EXPECT_FALSE(doc.root().find("n")->first_too_deep());
  EXPECT_EQ(doc.root().find("n")->as_u64(), 1u);
  EXPECT_FALSE(json::to_boost(doc.root()));

  // Prefix and brackets take 8 + 200 = 208 bytes, the quote is 209 and the backslash 210, so the
  // letter that makes the escape invalid is byte 211, far inside the region that is being skipped.
  std::string broken = "{\"skip\":" + std::string(200, '[') + "\"\\q\"" + std::string(200, ']') + "}";
  EXPECT_EQ(parse_error(broken, options), "invalid escape at line 1 column 211");

  // Inside a skipped region objects and arrays still have to close in order and with their
  // own rules, however deep they go.
  json::ParseOptions narrow = options;
  // With a limit of 2 the outer object and the array under "a" use up both levels. The object
  // holding "b" is level 3 and becomes the placeholder, inner spacing kept, while "e" after it
  // still reads normally.
  narrow.max_nesting = 2;
  auto mixed = parse_ok(R"({"a":[{"b":[{}, [1]], "c": {"d": []}}], "e": 2})", narrow);
  EXPECT_EQ(mixed.root().find("a")->first_too_deep()->raw(),
            R"({"b":[{}, [1]], "c": {"d": []}})");
  EXPECT_EQ(mixed.root().find("e")->as_u64(), 2u);
  // A placeholder inside a member that a repeated key dropped is gone with it; one in the
  // member that stays is still found.
  struct Dropped {
    json::DuplicateKeys mode;
    std::string_view text;
    std::string_view kept;  // the compact document, or empty when a placeholder stays
  };
  const Dropped dropped[] = {
      {json::DuplicateKeys::LastWins, R"({"e":{"b":[1,{"c":null}]},"d":[[]],"e":{}})",
       R"({"e":{},"d":[[]]})"},
      {json::DuplicateKeys::FirstWins, R"({"e":{},"d":[1],"e":[[[]]],"f":{"g":{"h":1,"h":[[]]}}})",
       R"({"e":{},"d":[1],"f":{"g":{"h":1}}})"},
      {json::DuplicateKeys::LastWins, R"({"e":[[[1]]],"e":[[[2]]]})", ""},
      {json::DuplicateKeys::FirstWins, R"({"e":[[[1]]],"e":[[[2]]]})", ""},
  };
  // The limit of 3 makes level 4 the first placeholder. In the first row that is {"c":null} inside
  // the earlier "e"; the later "e" replaces that member, so the document converts again. In the
  // last two rows both values of "e" hold a placeholder, and its text, [2] or [1], shows which
  // member stayed.
  for (const auto& [mode, text, kept] : dropped) {
    json::ParseOptions o = narrow;
    o.duplicate_keys = mode;
    o.max_nesting = 3;
    auto doc = parse_ok(text, o);
    auto tree = json::to_boost(doc.root(), o.max_nesting);
    if (kept.empty()) {
      ASSERT_TRUE(doc.root().first_too_deep()) << text;
      EXPECT_EQ(doc.root().first_too_deep()->raw(),
                mode == json::DuplicateKeys::LastWins ? "[2]" : "[1]");
      EXPECT_FALSE(tree) << text;
    } else {
      EXPECT_FALSE(doc.root().first_too_deep()) << text;
      ASSERT_TRUE(tree) << text;
      EXPECT_EQ(json::write_compact(*tree).value(), kept);
    }
  }
  const std::pair<std::string_view, std::string_view> faults[] = {
      {R"({"a":[{"b":[}]})", "expected value at line 1 column 13"},
      {R"({"a":[{"b":[1}]})", "expected `,` or `]` at line 1 column 14"},
      {R"({"a":[{"b":{"c":1]}]})", "expected `,` or `}` at line 1 column 18"},
      {R"({"a":[{"b":{1:2}}]})", "key must be a string at line 1 column 13"},
      {R"({"a":[{"b":[1,]}]})", "trailing comma at line 1 column 15"},
      {R"({"a":[{"b":{"c":[)", "EOF while parsing a list at line 1 column 17"},
      {R"({"a":[{"b":{"c":)", "EOF while parsing a value at line 1 column 16"},
      {R"({"a":[{"b":{"c":1)", "EOF while parsing an object at line 1 column 17"},
  };
  // The object that holds "b" is level 3. The narrow options send it through the skipping path,
  // while the defaults parse it in full, so running both shows that the two paths agree on message
  // and column.
  for (const auto& [text, error] : faults) {
    EXPECT_EQ(parse_error(text, narrow), error) << text;
    EXPECT_EQ(parse_error(text), error) << text << ": skipping must not change the fault";
  }
  // A skipped region keeps a byte per level, not a frame, so hostile depth stays cheap.
  const std::string hostile = "{\"a\":" + nested_arrays(1'000'000) + "}";
  // Six bytes belong to the outer object: five before the array and the closing brace. The 126
  // arrays that are still real values account for two bytes each, leaving 2,000,000 - 252 =
  // 1,999,748 bytes for the placeholder.
  EXPECT_EQ(parse_ok(hostile, options).root().find("a")->first_too_deep()->raw().size(),
            hostile.size() - 6 - 2 * 126);
}

TEST(JsonReader, DuplicateKeysFollowTheChosenMode) {
  const std::string text = R"({"a":1,"b":2,"a":3})";
  json::ParseOptions options;
  // Repeated keys are refused by default, at the closing quote of the second one: "a" fills
  // columns 14 to 16.
  EXPECT_EQ(parse_error(text, options), "duplicate field `a` at line 1 column 16");

  options.duplicate_keys = json::DuplicateKeys::LastWins;
  auto last = parse_ok(text, options);
  ASSERT_EQ(last.root().size(), 2u);
  // The later value moves into the place of the first member instead of being appended, so the
  // order of first appearance is kept: "a" with 3, then "b".
  EXPECT_EQ(last.root().member(0).name(), "a");
  EXPECT_EQ(last.root().member(0).value.as_u64(), 3u);

  options.duplicate_keys = json::DuplicateKeys::FirstWins;
  auto first = parse_ok(text, options);
  ASSERT_EQ(first.root().size(), 2u);
  EXPECT_EQ(first.root().find("a")->as_u64(), 1u);

  options.duplicate_keys = json::DuplicateKeys::KeepAll;
  auto all = parse_ok(text, options);
  ASSERT_EQ(all.root().size(), 3u);
  EXPECT_EQ(all.root().member(2).value.as_u64(), 3u);

  // Keys compare decoded, and large objects (indexed) behave like small ones.
  EXPECT_EQ(parse_error(R"({"a":1,"\u0061":2})"), "duplicate field `a` at line 1 column 15");
  std::string many = "{";
  for (int i = 0; i < 1000; ++i) many += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // An entry takes 5 bytes plus twice the digits of its number: 10 * 7 + 90 * 9 + 900 * 11 =
  // 10780, and 10781 with the opening brace. The repeated key is 5 bytes long with its quotes, so
  // it ends at column 10786.
  EXPECT_EQ(parse_error(many + "\"k17\":0}"), "duplicate field `k17` at line 1 column 10786");
  options.duplicate_keys = json::DuplicateKeys::LastWins;
  auto big = parse_ok(many + "\"k17\":-5}", options);
  EXPECT_EQ(big.root().size(), 1000u);
  EXPECT_EQ(big.root().member(17).value.as_i64(), -5);
  // The same key in different objects is no duplicate.
  EXPECT_EQ(parse_error(R"({"a":{"a":1},"b":{"a":2}})"), "parsed");
}

TEST(JsonReader, RawTextOfSubValuesIsByteExact) {
  const std::string text = "{\"ev\" : {\"b\" :\t[1, 2.50, \"x\\u0041\\n\"] } ,\n \"n\":-0}";
  auto doc = parse_ok(text);
  json::Value ev = doc.root().find("ev").value();
  // Raw text runs from the first to the last byte of the value, so spacing, the trailing zero of
  // 2.50 and undecoded escapes survive inside it, while the blanks around the value are left out.
  EXPECT_EQ(ev.raw(), "{\"b\" :\t[1, 2.50, \"x\\u0041\\n\"] }");
  json::Value list = ev.find("b").value();
  EXPECT_EQ(list.raw(), "[1, 2.50, \"x\\u0041\\n\"]");
  EXPECT_EQ(list.element(1).raw(), "2.50");
  EXPECT_EQ(list.element(2).raw(), "\"x\\u0041\\n\"");
  EXPECT_EQ(list.element(2).as_string(), "xA\n");
  EXPECT_EQ(doc.root().raw(), text);
  // Positions: just after each value, and on its first byte.
  EXPECT_EQ(ev.end_position(), (json::TextPosition{1, 39}));
  EXPECT_EQ(ev.begin_position(), (json::TextPosition{1, 9}));
  EXPECT_EQ(doc.root().find("n")->end_position(), (json::TextPosition{2, 7}));
  // Moving the document keeps every handle valid.
  json::Document moved = std::move(doc);
  // The handle was taken before the move and is read after it, so handles must refer to storage
  // that travels with the document and not to the Document object itself.
  EXPECT_EQ(list.element(0).as_u64(), 1u);
  EXPECT_EQ(moved.root().raw(), text);
}

TEST(JsonReader, NumbersKeepTheirKind) {
  struct Case {
    std::string_view text;
    json::Kind kind;
  };
  // Each integer limit is paired with its neighbour one step outside, so an off-by-one in the
  // range check would change a kind. A fraction or an exponent makes a double even when the value
  // is whole, as in 1.0 and 1e2.
  const Case cases[] = {
      {"0", json::Kind::U64},
      {"18446744073709551615", json::Kind::U64},
      {"-1", json::Kind::I64},
      {"-9223372036854775808", json::Kind::I64},
      // Beyond both integer ranges, and -0, an integer reads as a double.
      {"18446744073709551616", json::Kind::F64},
      {"-9223372036854775809", json::Kind::F64},
      {"-0", json::Kind::F64},
      {"1.0", json::Kind::F64},
      {"1e2", json::Kind::F64},
  };
  for (const auto& c : cases) {
    auto doc = parse_ok(c.text);
    EXPECT_EQ(doc.root().kind(), c.kind) << c.text;
    EXPECT_EQ(doc.root().raw(), c.text);
  }
  EXPECT_EQ(parse_ok("18446744073709551615").root().as_u64(),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(parse_ok("-9223372036854775808").root().as_i64(),
            std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_ok("18446744073709551616").root().as_f64(), 18446744073709551616.0);
  // The sign bit is tested because -0.0 compares equal to 0.0, so an equality check would pass
  // even if the sign were lost.
  EXPECT_TRUE(std::signbit(parse_ok("-0").root().as_f64()));
  // Too small for a double is zero, not an error; digits are rounded correctly.
  EXPECT_EQ(parse_ok("1e-400").root().as_f64(), 0.0);
  EXPECT_TRUE(std::signbit(parse_ok("-1e-400").root().as_f64()));
  EXPECT_EQ(parse_ok("5e-324").root().as_f64(), std::numeric_limits<double>::denorm_min());
  // This value lies just under the smallest normal double, 2.2250738585072014e-308, where a
  // slightly wrong rounding would give a different number. The compiler's reading of the same
  // literal serves as reference.
  EXPECT_EQ(parse_ok("2.2250738585072011e-308").root().as_f64(), 2.2250738585072011e-308);
  EXPECT_EQ(parse_ok("0.1").root().as_f64(), 0.1);
  EXPECT_EQ(parse_error("1" + std::string(400, '0')), "number out of range at line 1 column 401");
  EXPECT_EQ(parse_ok("0." + std::string(400, '0') + "1").root().as_f64(), 0.0);
}

TEST(JsonReader, DescribesValuesTheWayMessagesDo) {
  auto doc = parse_ok(R"(["a\"b\\c\n\u0001\u0085é", 5, -3, 1.5, 1e300, 2.0, true, null, [], {}])");
  const std::string_view expected[] = {
      "string \"a\\\"b\\\\c\\n\\u{1}\\u{85}é\"",
      "integer `5`",
      "integer `-3`",
      "floating point `1.5`",
      "floating point `1e300`",
      "floating point `2.0`",
      "boolean `true`",
      "null",
      "sequence",
      "map",
  };
  // The expected texts stand in the order of the array's elements. Scalars show their value, with
  // control characters escaped but é kept as it is, whereas arrays and objects show only their
  // kind.
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(doc.root().element(i).describe(), expected[i]);
  }
}

TEST(JsonReader, TrailingTextOnlyWhenAllowed) {
  json::ParseOptions options;
  options.allow_trailing = true;
  auto doc = parse_ok("{\"a\":1} {\"b\":2}", options);
  // The end offset counts the 7 bytes of the first value, so a caller can go on from there.
  // Without the option, blanks may still follow a value, but the second brace at column 9 is
  // refused.
  EXPECT_EQ(doc.root().end_offset(), 7u);
  EXPECT_EQ(doc.root().raw(), "{\"a\":1}");
  EXPECT_EQ(parse_error("{\"a\":1} {\"b\":2}"), "trailing characters at line 1 column 9");
  EXPECT_EQ(parse_error(" \t\r\n{}\n\n "), "parsed");
}

TEST(JsonReader, ConvertsToTheWritersTree) {
  json::ParseOptions options;
  options.duplicate_keys = json::DuplicateKeys::KeepAll;
  auto doc = parse_ok(R"({"z":[1,-2,3.5,"s",null,true],"a":{},"z":false})", options);
  auto tree = json::to_boost(doc.root());
  ASSERT_TRUE(tree);
  // The parsed document keeps both "z" members, but a Boost.JSON object holds a key once. The copy
  // takes the last value, in the place of the first, while member(0) below still reaches the
  // earlier list.
  EXPECT_EQ(json::write_compact(*tree).value(), R"({"z":false,"a":{}})");
  auto list = json::to_boost(doc.root().member(0).value).value();
  EXPECT_TRUE(list.as_array()[0].is_uint64());
  EXPECT_TRUE(list.as_array()[1].is_int64());
  EXPECT_TRUE(list.as_array()[2].is_double());
}

namespace {

// Random documents from a small grammar, some of them then damaged by a byte or two.
class DocumentGenerator {
 public:
  // One seed gives one sequence, so a failing text turns up again when the same test program is
  // rerun.
  explicit DocumentGenerator(std::uint64_t seed) : rng_(seed) {}

  std::string next() {
    std::string s = value(0);
    // The view's length is found by searching for a terminating zero, so a zero byte must not be
    // added here: the bytes after it would never be drawn. The last three are a control character
    // and two bytes that are not valid UTF-8 by themselves.
    static constexpr std::string_view kBytes = "{}[],:\"\\-0123456789.eE+ \n\ttfnul\x01\xff\xc3";
    // Makes zero, one or two edits, so about a third of the texts stay as generated. Erasing can
    // empty a one-byte text such as 0, and the loop then has to stop, because the next draw would
    // take a remainder by zero.
    for (int m = static_cast<int>(rng_() % 3); m > 0 && !s.empty(); --m) {
      std::size_t at = rng_() % s.size();
      char c = kBytes[rng_() % kBytes.size()];
      switch (rng_() % 3) {
        case 0: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        case 1: s.erase(at, 1); break;
        default: s[at] = c; break;
      }
    }
    return s;
  }

 private:
  // Returns a scalar for half of the draws, an array for three in ten and an object for two in
  // ten. Beyond depth 6 it always returns a scalar, which ends the recursion and keeps an
  // undamaged text within seven levels of brackets.
  std::string value(int depth) {
    static constexpr std::string_view kScalars[] = {
        "0", "-1", "18446744073709551615", "18446744073709551616", "-9223372036854775808",
        "1.5", "-2.5e-3", "1E+2", "true", "false", "null", "\"\"", "\"a\\\"b\"",
        "\"\\u00e9\\n\"", "\"\xC3\xA9\"", "\"\\ud83d\\ude00\"", "\"x y\""};
    auto r = rng_() % 10;
    if (depth > 6 || r < 5) return std::string(kScalars[rng_() % std::size(kScalars)]);
    std::string s;
    auto n = rng_() % 4;
    bool object = r >= 8;
    s += object ? '{' : '[';
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i != 0) s += rng_() % 3 ? "," : " , ";
      // Three possible names for up to three members make repeated keys common, which exercises
      // the duplicate handling.
      if (object) s += "\"k" + std::to_string(rng_() % 3) + (rng_() % 2 ? "\":" : "\" :\n ");
      s += value(depth + 1);
    }
    s += object ? '}' : ']';
    return s;
  }

  std::mt19937_64 rng_;
};

}  // namespace

TEST(JsonReader, AcceptsExactlyWhatAnIndependentParserAccepts) {
  // Boost.JSON's own parser is the oracle for which texts are JSON. The two differ only on
  // numbers beyond a double's range: refused here, read as infinity or refused there.
  DocumentGenerator gen(20240611);
  json::ParseOptions options;
  // Boost.JSON takes repeated keys and keeps the last one, so the default mode, which refuses
  // them, would disagree on many texts. The depth limit is copied for the same reason.
  options.duplicate_keys = json::DuplicateKeys::LastWins;
  boost::json::parse_options oracle_options;
  oracle_options.max_depth = options.max_nesting;
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string text = gen.next();
    auto ours = json::Document::parse(text, options);
    boost::system::error_code ec;
    boost::json::value theirs = boost::json::parse(text, ec, {}, oracle_options);
    // Both skips must come before the comparison, since at such numbers the two parsers are
    // expected to differ.
    if (!ours && ours.error().code() == json::ErrorCode::NumberOutOfRange) continue;
    if (ours && ec == boost::json::error::exponent_overflow) continue;
    ASSERT_EQ(bool(ours), !ec) << text << "\n" << (ours ? ec.message() : ours.error().to_string());
    if (!ours) continue;
    ++accepted;
    // What is accepted survives the trip through the writer unchanged.
    auto written = json::write_compact(json::to_boost(ours->root()).value()).value();
    auto again = json::Document::parse(written, options);
    ASSERT_TRUE(again) << written;
    // The comparison is between two written forms, not with the generated text, whose spacing,
    // repeated keys and number spelling may change on the first trip.
    EXPECT_EQ(json::write_compact(json::to_boost(again->root()).value()).value(), written);
  }
  // Guards against a run that proves little: if fewer than about a quarter of the texts were
  // valid, the round trip would hardly be tested.
  EXPECT_GT(accepted, 5000);
}

TEST(JsonReader, ReparsingIntoOneDocumentReadsLikeFreshParses) {
  // One document takes text after text, valid and not, escapes, repeated keys and too-deep
  // placeholders among them: each reading, and each refusal, is that of a fresh parse.
  DocumentGenerator gen(20260101);
  json::ParseOptions options;
  options.duplicate_keys = json::DuplicateKeys::LastWins;
  // The generator nests up to seven levels, so a limit of 4 brings placeholders into many of its
  // texts.
  options.max_nesting = 4;
  options.defer_depth_errors = true;
  json::Document reused;
  for (int i = 0; i < 5000; ++i) {
    // One text in fifty is fixed, so that the rare mix surely occurs: an escaped string dropped by
    // a repeated key, whose value then goes too deep. The object is level 1, so the fourth of the
    // six arrays is level 5 and becomes the placeholder.
    const std::string text = i % 50 == 0 ? "{\"k\":\"\\u00e9\",\"k\":" + nested_arrays(6) + "}" : gen.next();
    auto fresh = json::Document::parse(text, options);
    auto again = reused.reparse(text, options);
    ASSERT_EQ(bool(fresh), bool(again)) << text;
    if (!fresh) {
      EXPECT_EQ(again.error().to_string(), fresh.error().to_string()) << text;
      // After a refusal the reused document reads as null, so nothing from the text before it can
      // be taken for the new result.
      EXPECT_TRUE(reused.root().is_null());
      continue;
    }
    EXPECT_EQ(reused.root().raw(), fresh->root().raw()) << text;
    EXPECT_EQ(bool(reused.root().first_too_deep()), bool(fresh->root().first_too_deep())) << text;
    // The limit of 64 is far above the depth these texts can reach, so it does not decide the
    // outcome itself.
    auto ours = json::to_boost(reused.root(), 64);
    auto theirs = json::to_boost(fresh->root(), 64);
    ASSERT_EQ(bool(ours), bool(theirs)) << text;
    if (ours) { EXPECT_EQ(*ours, *theirs) << text; }
  }
}
