/*
 * Compares the JSON text that write_sorted_json produces straight from a checked PayloadView with
 * the text it produces from a parsed tree. Each input goes through both in_place and
 * through_a_tree, and the two results must match byte for byte. The first test also holds the
 * result against text written out by hand, so a mistake common to both paths would show. The
 * second test feeds both paths with generated values.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bus/consumer/payload_view.h"
#include "bus/shard/manager.h"
#include "bus/sorted_text.h"
#include "core/json_reader.h"

namespace vyx::bus {
namespace {

// What the bus stored before it wrote from the text: the value read into a tree (the last of
// repeated members winning), sorted and written.
std::string through_a_tree(std::string_view text) {
  core::json::ParseOptions options;
  options.duplicate_keys = core::json::DuplicateKeys::LastWins;
  auto doc = core::json::Document::parse(text, options);
  // The function returns a string, so the fatal ASSERT macros cannot be used here. EXPECT records
  // the failure and the explicit return keeps a failed result from being dereferenced.
  EXPECT_TRUE(doc) << text;
  if (!doc) return {};
  auto tree = core::json::to_boost(doc->root());
  EXPECT_TRUE(tree) << text;
  if (!tree) return {};
  auto written = write_sorted_json(*tree);
  EXPECT_TRUE(written) << text;
  return written ? *written : std::string();
}

std::string in_place(std::string_view text) {
  auto view = PayloadView::check(text);
  EXPECT_TRUE(view) << text;
  return view ? write_sorted_json(view->root()) : std::string();
}

// 127 levels: 63 arrays, then objects each the member "k" of the one around it, `innermost` last.
std::string nested(std::string_view innermost) {
  // The count is 63 arrays plus 63 objects plus the innermost value, which must itself be an
  // object or array to make 127. The closers come in reverse order, braces before brackets.
  std::string out(63, '[');
  for (int i = 0; i < 63; ++i) out += R"({"k":)";
  out += innermost;
  return out + std::string(63, '}') + std::string(63, ']');
}

TEST(SortedText, EqualsTheTreeWritersTextForEveryKindOfValue) {
  struct Case {
    const char* name;
    std::string text;
    std::string stored;
  };
  // Order is by the bytes of the decoded name: "B" (0x42) precedes "a" (0x61), "a" precedes "aa"
  // as its prefix, and "é" comes last because its UTF-8 form begins with 0xC3. Integers keep their
  // digits up to 18446744073709551615; one more no longer fits 64 bits and is written as the
  // double 1.8446744073709552e19.
  const std::vector<Case> cases = {
      {"scalars", " [ true , false , null , \"\" ] ", R"([true,false,null,""])"},
      {"members sorted by byte", R"({"b":1,"a":2,"B":3,"é":4,"aa":5,"":6})", R"({"":6,"B":3,"a":2,"aa":5,"b":1,"é":4})"},
      {"the last repeated member wins", R"({"k":1,"j":0,"k":2,"k":{"x":3}})", R"({"j":0,"k":{"x":3}})"},
      {"nested objects sorted at every level", R"({"z":[{"d":1,"c":2}],"y":{"b":{"q":1,"p":2}}})",
       R"({"y":{"b":{"p":2,"q":1}},"z":[{"c":2,"d":1}]})"},
      {"escaped names decoded before sorting", R"({"\u0062":1,"a\"":2,"\/":3,"a":4})", R"({"/":3,"a":4,"a\"":2,"b":1})"},
      {"escaped names that repeat a plain one", R"({"a":1,"\u0061":2})", R"({"a":2})"},
      {"string escapes to the minimal ones", R"(["\u00e9\/\b\f\n\r\t\u0001\u001f\"\\", "\ud83d\ude00"])",
       "[\"é/\\b\\f\\n\\r\\t\\u0001\\u001f\\\"\\\\\",\"\xF0\x9F\x98\x80\"]"},
      {"integers of 64 bits as written",
       "[0,-1,18446744073709551615,-9223372036854775808,9223372036854775807]",
       "[0,-1,18446744073709551615,-9223372036854775808,9223372036854775807]"},
      {"integers past 64 bits and minus zero as doubles", "[18446744073709551616,-9223372036854775809,-0,123456789012345678901234]",
       "[1.8446744073709552e19,-9.223372036854776e18,-0.0,1.2345678901234569e23]"},
      {"doubles in their shortest form, too small ones as zeros",
       "[1.0,0.10,1e2,1E-7,-2.5e+3,1e-400,-1e-400,5e-324,2.2250738585072014e-308]",
       "[1.0,0.1,100.0,1e-7,-2500.0,0.0,-0.0,5e-324,2.2250738585072014e-308]"},
      {"nesting to the limit", nested(R"({"b":1,"a":2})"), nested(R"({"a":2,"b":1})")},
      {"white space everywhere", " {\n\t\"a\" :\r [ 1 ,\n2 ] , \"b\" : { } , \"c\" : [ ] } ", R"({"a":[1,2],"b":{},"c":[]})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(in_place(c.text), c.stored) << c.name;
    EXPECT_EQ(in_place(c.text), through_a_tree(c.text)) << c.name;
  }
}

// Values made at random from names that repeat and collide, escapes, numbers of every kind and
// nesting to the limit: the stored text is the tree writer's, byte for byte.
TEST(SortedText, EqualsTheTreeWritersTextForGeneratedValues) {
  // The fixed seed gives the same sequence of values on every run, so a failure can be repeated.
  std::mt19937_64 rng(7);
  const std::vector<std::string> names = {"a", "b", "\\u0061", "ab", "\\u00e9", "é", "", "\\n", "Z", "a\\/b"};
  const std::vector<std::string> numbers = {"0", "-0", "7", "-7", "1.5", "-2e3", "1E+2", "18446744073709551615",
                                            "18446744073709551616", "-9223372036854775808", "-9223372036854775809",
                                            "3.14159265358979323846", "1e-320", "0.1e1"};
  const std::vector<std::string> strings = {"\"\"", "\"x\"", "\"\\u0000\\u001f\"", "\"\\ud834\\udd1e\"", "\"tab\\tq\\\"\"",
                                            "\"é\\u00e9\""};
  // A std::function, because the lambda has to call itself by name.
  std::function<std::string(int)> make = [&](int depth) -> std::string {
    // From depth 126 on only the three scalar kinds are drawn, which ends the recursion. Starting
    // from make(1), the deepest container is at depth 125.
    const auto pick = rng() % (depth >= 126 ? 3 : 5);
    if (pick == 0) return numbers[rng() % numbers.size()];
    if (pick == 1) return strings[rng() % strings.size()];
    if (pick == 2) return std::vector<std::string>{"true", "false", "null"}[rng() % 3];
    const bool object = pick == 3;
    std::string out(1, object ? '{' : '[');
    // Past depth 8 a container has exactly one child, so deep values grow as a chain. With up to
    // four children at each level the text would grow exponentially.
    const auto n = depth > 8 ? 1 : rng() % 5;
    for (std::uint64_t i = 0; i < n; ++i) {
      if (i > 0) out += rng() % 2 ? "," : " ,\n ";
      if (object) out += "\"" + names[rng() % names.size()] + "\" : ";
      out += make(depth + 1);
    }
    out += object ? '}' : ']';
    return out;
  };
  for (int i = 0; i < 2000; ++i) {
    const std::string text = make(1);
    ASSERT_EQ(in_place(text), through_a_tree(text)) << text;
  }
}

}  // namespace
}  // namespace vyx::bus
