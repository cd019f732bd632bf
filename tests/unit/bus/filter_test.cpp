/*
 * Tests the event filter from its JSON text to its verdict on a payload. A filter is parsed into
 * one of several forms, compiled, and then applied to the raw bytes of an event. Small tables pin
 * how forms are chosen, how paths are split and how values compare. A large generated set then
 * requires that reading a payload in place agrees with parsing it into a document first, and two
 * further tests bound the processor time and the memory that matching may use.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <time.h>

#include <chrono>
#include <string>

#include "bus/consumer/filter.h"
#include "support/memory_cap.h"

namespace vyx::bus {
namespace {

// Every filter that is valid JSON but fits no form gets this one text, whatever the cause.
constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Filter";

bool matches(std::string_view filter, std::string_view payload) {
  auto f = Filter::parse(filter);
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // returning bool. A filter that fails to parse still fails the test here, even where the caller
  // expects false.
  EXPECT_TRUE(f) << filter << ": " << (f ? "" : f.error().to_string());
  if (!f) return false;
  return event_matches_filter(as_bytes(payload), f->compile());
}

// The processor time this thread has spent.
std::chrono::nanoseconds thread_cpu_time() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The form depends on a fixed order of attempts, not on the order of the members:
// {"$or":[],"$and":[]} is read as $and. The plain path and value form gives way to $not and $eq
// when they stand in the same object. Members that the chosen form does not use are ignored.
TEST(FilterRead, FormsAreTriedInOrder) {
  struct Case {
    std::string_view text;
    Filter::Kind kind;
  };
  const Case cases[] = {
      {R"({"$and":[]})", Filter::Kind::kAnd},
      {R"({"$or":[],"$and":[]})", Filter::Kind::kAnd},
      {R"({"$or":[]})", Filter::Kind::kOr},
      {R"({"$not":{"path":"a","value":1},"path":"b","value":2})", Filter::Kind::kNot},
      {R"({"$eq":["a",1],"path":"b","value":2})", Filter::Kind::kEqWrapped},
      {R"({"$eq":{"path":"a","value":null,"extra":0}})", Filter::Kind::kEqWrapped},
      {R"({"path":"a","value":{"x":[1]}})", Filter::Kind::kEq},
      // A repeated member makes its form fail; a later form may still fit.
      {R"({"$and":[],"$and":[],"path":"a","value":1})", Filter::Kind::kEq},
      // An "$and" that is no list falls through to the next forms.
      {R"({"$and":{},"$or":[]})", Filter::Kind::kOr},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.text);
    ASSERT_TRUE(f) << c.text;
    EXPECT_EQ(f->kind(), c.kind) << c.text;
  }
}

// An "$eq" list needs exactly two elements with a string first. A bad element inside "$and"
// refuses the whole filter, and a repeated "$and" is refused here because no later form fits,
// unlike the similar case in the test above.
TEST(FilterRead, RefusalsCarryTheOneMessage) {
  const std::string_view cases[] = {
      R"({"$eq":["a"]})",
      R"({"$eq":["a",1,2]})",
      R"({"$eq":[1,2]})",
      R"({"path":"a"})",
      R"({"path":1,"value":1})",
      R"({"path":"a","path":"b","value":1})",
      R"({"$eq":{"path":"a","value":1,"value":2}})",
      R"({})",
      R"({"x":1})",
      R"([{"path":"a","value":1}])",
      R"({"$and":{}})",
      R"({"$and":[{"path":"a","value":1},{"nope":1}]})",
      R"({"$and":[],"$and":[]})",
      R"("text")",
      R"(null)",
      R"({"$not":[]})",
  };
  for (auto text : cases) {
    auto f = Filter::parse(text);
    ASSERT_FALSE(f) << text;
    EXPECT_EQ(f.error().to_string(), kNoVariant) << text;
  }
  // Syntax errors are the reader's, with their position.
  auto syntax = Filter::parse(R"({"path":"a","value":1} x)");
  ASSERT_FALSE(syntax);
  // The x is the 24th character: the object takes 22 and the space is the 23rd.
  EXPECT_EQ(syntax.error().to_string(), "trailing characters at line 1 column 24");
  EXPECT_FALSE(Filter::parse(""));
}

TEST(FilterPath, SegmentsAndIndices) {
  // Each dot separates two segments, so the double dot and the trailing dot yield empty ones,
  // seven in all. A segment keeps its text and gains an index only if it reads as an unsigned
  // 64-bit number: "007" gives 7, while "-1" and 2^64 give none.
  auto segs = compile_path("a..+3.007.-1.18446744073709551616.");
  ASSERT_EQ(segs.size(), 7u);
  EXPECT_EQ(segs[0], (CompiledSegment{"a", std::nullopt}));
  EXPECT_EQ(segs[1], (CompiledSegment{"", std::nullopt}));
  EXPECT_EQ(segs[2], (CompiledSegment{"+3", 3}));
  EXPECT_EQ(segs[3], (CompiledSegment{"007", 7}));
  EXPECT_EQ(segs[4], (CompiledSegment{"-1", std::nullopt}));
  EXPECT_EQ(segs[5], (CompiledSegment{"18446744073709551616", std::nullopt}));
  EXPECT_EQ(segs[6], (CompiledSegment{"", std::nullopt}));
  // An empty path has no segments, not one empty segment, and so addresses the whole payload, as
  // the cases with "path":"" below rely on.
  EXPECT_TRUE(compile_path("").empty());
  EXPECT_EQ(CompiledSegment::from_str("18446744073709551615").index, 18446744073709551615ull);
  EXPECT_FALSE(CompiledSegment::from_str("+").index);
  EXPECT_FALSE(CompiledSegment::from_str("1a").index);
}

TEST(FilterMatch, Table) {
  struct Case {
    std::string_view filter;
    std::string_view payload;
    bool expected;
  };
  // Some results are easy to get wrong. Empty "$and" and "$or" both match nothing, so "$not"
  // around one matches every readable payload, but an unreadable payload never matches, not even
  // under "$not". A missing member is not equal to null. The integer 1 differs from 1.0, while 0.0
  // equals -0.0. The segment "0" finds both the first array element and a member named "0". Of
  // repeated members the last counts.
  const Case cases[] = {
      {R"({"$and":[]})", R"({"a":1})", false},
      {R"({"$or":[]})", R"({"a":1})", false},
      {R"({"$not":{"$and":[]}})", R"({"a":1})", true},
      {R"({"$not":{"$and":[]}})", R"(not json)", false},
      {R"({"path":"","value":{"a":1,"b":[2]}})", R"({"b":[2],"a":1})", true},
      {R"({"path":"","value":{"a":1,"b":[2]}})", R"({"b":[2],"a":1,"c":0})", false},
      {R"({"path":"a.+1","value":2})", R"({"a":[1,2]})", true},
      {R"({"path":"a.-1","value":2})", R"({"a":[1,2]})", false},
      {R"({"path":"a.2","value":2})", R"({"a":[1,2]})", false},
      {R"({"path":"a.0","value":1})", R"({"a":[1]})", true},
      {R"({"path":"a.0","value":1})", R"({"a":{"0":1}})", true},
      {R"({"path":"a.b","value":1})", R"({"a":5})", false},
      {R"({"$eq":["x",null]})", R"({"x":null})", true},
      {R"({"$eq":["x",null]})", R"({})", false},
      {R"({"$not":{"$eq":["x",1]}})", R"({})", true},
      {R"({"path":"n","value":1})", R"({"n":1.0})", false},
      {R"({"path":"n","value":1.5})", R"({"n":1.5})", true},
      {R"({"path":"n","value":0.0})", R"({"n":-0.0})", true},
      {R"({"path":"n","value":-3})", R"({"n":-3})", true},
      {R"({"path":"s","value":"é"})", R"({"s":"\u00e9"})", true},
      {R"({"path":"k","value":2})", R"({"k":1,"k":2})", true},
      {R"({"path":"a","value":1})", R"({"a":1} trailing)", false},
      {R"({"path":"a","value":1})", "  {\"a\":1}\n", true},
      {R"({"$or":[{"path":"a","value":1},{"path":"b","value":2}]})", R"({"b":2})", true},
      {R"({"$and":[{"path":"a","value":1},{"path":"b","value":2}]})", R"({"a":1,"b":3})", false},
      {R"({"$and":[{"path":"a","value":1}],"other":0})", R"({"a":1})", true},
      {R"({"path":"v","value":[1,{"x":"y"}]})", R"({"v":[1,{"x":"y"}]})", true},
      {R"({"path":"v","value":[1,{"x":"y"}]})", R"({"v":[{"x":"y"},1]})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(matches(c.filter, c.payload), c.expected) << c.filter << " on " << c.payload;
  }
}

TEST(FilterMatch, EqualFormsAreTheSameFilter) {
  const std::string_view forms[] = {R"({"$eq":["a.b",true]})", R"({"$eq":{"path":"a.b","value":true}})",
                                    R"({"path":"a.b","value":true})"};
  for (auto f : forms) {
    EXPECT_TRUE(matches(f, R"({"a":{"b":true}})")) << f;
    // The number 1 is not taken for true.
    EXPECT_FALSE(matches(f, R"({"a":{"b":1}})")) << f;
  }
}

TEST(FilterMatch, ObjectsOfManyMembersCompareInTimeNearTheirSize) {
  // An event's object of 100,000 members (30,000 under the sanitizers) against an expected
  // object: the same members in the opposite order, one value changed, one member fewer, and
  // none. Comparing every member with every other would take minutes; the bound leaves room
  // for slow machines. It is on this thread's processor time, which the comparison spends
  // alone: on a busy machine the wall-clock time grows with whatever else runs.
#if defined(VYX_SANITIZED)
  constexpr int kMembers = 30'000;
#else
  constexpr int kMembers = 100'000;
#endif
  std::string event = R"({"x":{)";
  std::string same = "{";
  for (int i = 0; i < kMembers; ++i) {
    event += fmt::format(R"({}"k{}":{})", i ? "," : "", i, i);
    // Writes the members from the highest number down, so a comparison that walks both objects in
    // step never gets the matching order for free.
    same += fmt::format(R"({}"k{}":{})", i ? "," : "", kMembers - 1 - i, kMembers - 1 - i);
  }
  event += "}}";
  same += "}";
  std::string changed = same;
  // The descending text ends in "k0":0}, which is the place rfind finds. Only that last value
  // changes, to 7, so every other member still agrees.
  changed.replace(changed.rfind(":0}"), 3, ":7}");
  // Cutting at the last comma drops k0. The event then has one member more than expected, which
  // must count as unequal: objects are compared whole, not as subsets.
  std::string fewer = same.substr(0, same.rfind(',')) + "}";
  // Started after the texts are built, so the bound covers parsing, compiling and matching but not
  // the string building.
  const auto start = thread_cpu_time();
  EXPECT_TRUE(matches(R"({"path":"x","value":)" + same + "}", event));
  EXPECT_FALSE(matches(R"({"path":"x","value":)" + changed + "}", event));
  EXPECT_FALSE(matches(R"({"path":"x","value":)" + fewer + "}", event));
  EXPECT_FALSE(matches(R"({"path":"x","value":{}})", event));
  // Repeated names in the filter: the last one counts, wherever the others stand.
  EXPECT_TRUE(matches(R"({"path":"x","value":{"b":2,"a":0,"c":3,"a":1}})", R"({"x":{"a":1,"b":2,"c":3}})"));
  EXPECT_FALSE(matches(R"({"path":"x","value":{"b":2,"a":1,"c":3,"a":0}})", R"({"x":{"a":1,"b":2,"c":3}})"));
  EXPECT_LT(thread_cpu_time() - start, std::chrono::seconds(5));
}

TEST(FilterMatch, DeepPayloadIsAParseFailure) {
  // The brackets balance, so only the nesting depth can make this unreadable. The filter matches
  // every payload that can be read; false therefore means that reading failed.
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(matches(R"({"$not":{"$and":[]}})", deep));
}

// The filter's result on the payload's parsed document: what a poll tested before payloads
// were read in place.
bool matches_parsed(const CompiledFilter& f, std::string_view payload) {
  core::json::ParseOptions opts;
  // In-place reading lets the last of several equal names win, so the parser has to be set to the
  // same rule or the two results would differ on such payloads.
  opts.duplicate_keys = core::json::DuplicateKeys::LastWins;
  auto doc = core::json::Document::parse(payload, opts);
  // A payload that does not parse counts as no match, the same answer event_matches_filter gives.
  return doc && f.matches(doc->root());
}

TEST(FilterMatch, ReadingInPlaceGivesTheParsedDocumentsResult) {
  const std::string_view filters[] = {
      R"({"$not":{"$and":[]}})",  // true exactly for the payloads that read as JSON
      R"({"path":"a","value":1})",
      R"({"path":"a","value":[4]})",
      R"({"path":"a.0","value":4})",
      R"({"path":"a.b","value":2})",
      R"({"path":"b.2.c","value":"x"})",
      R"({"path":"b","value":[1,2,{"c":"x"}]})",
      R"({"path":"s","value":"é😀"})",
      R"({"path":"n","value":0.0})",
      R"({"path":"f","value":1500.0})",
      R"({"path":"big","value":18446744073709551616})",
      R"({"path":"neg","value":-9223372036854775808})",
      R"({"path":"k","value":{"z":null}})",
      R"({"path":"k.z","value":null})",
      R"({"path":"x","value":{"a":1,"b":2}})",
      R"({"path":"x","value":{"a":1,"a":2,"b":2}})",
      R"({"path":"","value":{"a":1}})",
      R"({"path":"","value":[1,2]})",
      R"({"path":"1","value":2})",
      R"({"path":"","value":"x"})",
      R"({"path":"","value":null})",
      R"({"path":"","value":0})",
      R"({"path":"t","value":"a\"b\\c/\n"})",
      R"({"$or":[{"path":"a","value":2},{"$not":{"path":"k.z","value":null}}]})",
      R"({"path":"😀.é","value":1})",
  };
  // These two differ by a single level of nesting, 127 against 128. The test asks only that both
  // ways of reading agree on each.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  const std::string deep_objects = [] {
    std::string s;
    for (int i = 0; i < 127; ++i) s += R"({"a":)";
    s += "1";
    for (int i = 0; i < 127; ++i) s += "}";
    return s;
  }();
  const std::string payloads[] = {
      R"({"a":1,"b":[1,2,{"c":"x"}],"s":"\u00e9\ud83d\ude00","n":-0,"f":1.5e3})",
      R"({"big":18446744073709551616,"neg":-9223372036854775808,"k":1,"k":{"z":null}})",
      R"({"a":[1,2,3],"a":[4],"x":{"b":2,"a":1}})",
      R"({"a\u002eb":1,"a":{"b":2},"\u0061":1})",
      R"({"😀":{"é":1,"é":2},"\ud83d\ude00":{"\u00e9":1}})",
      R"({"x":{"a":1,"b":2,"a":2},"t":"a\"b\\c\/\n"})",
      R"({"f":15e2,"n":0.0E0,"big":1.8446744073709551616e19})",
      " \t\r\n[1,2]\n",
      "\f{}",
      "1", "0", "-0", "\"x\"", "null", "true", "false", "", "   ",
      "1e400", "-1e400", "1e-400", "[1e-400]", "01", "1.", "-", ".5", "1e", "1e+", "-01", "2E-3",
      "123456789012345678901234567890",
      std::string("1") + std::string(400, '0'),
      std::string("0.") + std::string(400, '0') + "1",
      "\"\xff\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\x01\"", R"("\udc00")", R"("\ud800x")",
      R"("\ud800\u0041")", R"("\ud800\udc00")", R"("\x")", R"("\u12g4")", "\"abc",
      "{} {}", "{},", "[1,]", R"({"a":1,})", R"({"a" 1})", "{1:2}", "[1 2]", "tru", "nul",
      "falsey", "[true,false,null]", R"({"a":{}})", R"({"a":[]})", "[[],{},[{}]]",
      deep_ok, deep_bad, deep_objects,
  };
  // The payloads above, and every payload they give with one byte cut off, changed or added.
  std::vector<std::string> texts(std::begin(payloads), std::end(payloads));
  // Fifteen bytes, mostly JSON punctuation and characters that occur in numbers and escapes; 0xff
  // can never occur in valid UTF-8.
  const std::string_view bytes = "\"\\{}[],:0-e. u\xff";
  for (const auto& p : payloads) {
    // A payload of n bytes yields 31n + 16 texts: n + 1 cuts, 15(n + 1) insertions and 15n
    // replacements, so "-0" gives 78. Long payloads would swamp the run and are tested only as
    // they stand.
    if (p.size() > 200) continue;
    for (std::size_t i = 0; i <= p.size(); ++i) {
      texts.push_back(p.substr(0, i));
      for (char b : bytes) {
        texts.push_back(p.substr(0, i) + b + p.substr(i));
        // At i == p.size() there is no byte to replace, and substr(i + 1) would throw
        // std::out_of_range.
        if (i < p.size()) texts.push_back(p.substr(0, i) + b + p.substr(i + 1));
      }
    }
  }
  std::size_t readable = 0;
  for (auto ftext : filters) {
    auto f = Filter::parse(ftext);
    ASSERT_TRUE(f) << ftext;
    const auto compiled = f->compile();
    std::size_t matched = 0;
    for (const auto& t : texts) {
      const bool parsed = matches_parsed(compiled, t);
      // Stops at the first disagreement and prints the filter and the text that caused it.
      ASSERT_EQ(event_matches_filter(as_bytes(t), compiled), parsed) << ftext << " on " << t;
      matched += parsed;
    }
    // The first filter matches exactly the readable texts, so its match count is the number of
    // texts that parse.
    if (ftext == filters[0]) readable = matched;
    // Every filter meets payloads it matches: the table tests something.
    EXPECT_GT(matched, 0u) << ftext;
  }
  // Keeps the generated set useful: more than a tenth must be readable and at least one must not
  // be, otherwise agreement would say little.
  EXPECT_GT(readable, texts.size() / 10);
  EXPECT_LT(readable, texts.size());
}

TEST(FilterMatch, AFilterOnALargeEventReadsItWithinLittleMemory) {
#if defined(VYX_SANITIZED)
  GTEST_SKIP() << "the address sanitizer's allocator keeps what is freed and maps memory of its own";
#endif
  // 50 MB of event holding 25 million numbers, tested by filters that read a member before
  // them, an element among them and members after them: the whole tree of the event takes
  // more than 800 MB.
  std::string event = R"({"kind":"big","data":[)";
  // Fills indices 0 to 24999999 with ones, which puts the closing 2 at index 25000000, the element
  // one of the filters asks for.
  for (int i = 0; i < 25'000'000; ++i) event += "1,";
  event += R"(2],"tail":{"k":"v"}})";
  const struct {
    std::string_view filter;
    bool expected;
  } cases[] = {
      {R"({"path":"kind","value":"big"})", true},
      {R"({"path":"data.25000000","value":2})", true},
      {R"({"path":"data","value":[1,1]})", false},
      {R"({"$and":[{"path":"tail.k","value":"v"},{"$not":{"path":"kind","value":"small"}}]})", true},
      {R"({"path":"missing","value":null})", false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.filter);
    ASSERT_TRUE(f);
    const auto compiled = f->compile();
    // The event and the compiled filter are made beforehand, so only the matching runs inside the
    // lambda, under a limit of 64 MiB. The lambda compares the result with the expected one, so a
    // wrong answer is reported here too.
    EXPECT_TRUE(test::runs_within(std::size_t{64} << 20, [&] {
      return event_matches_filter(as_bytes(event), compiled) == c.expected;
    })) << c.filter;
  }
}

}  // namespace
}  // namespace vyx::bus
