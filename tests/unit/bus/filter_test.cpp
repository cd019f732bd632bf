#include <gtest/gtest.h>

#include <fmt/format.h>

#include <time.h>

#include <chrono>
#include <string>

#include "bus/consumer/filter.h"

namespace vyx::bus {
namespace {

constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum Filter";

bool matches(std::string_view filter, std::string_view payload) {
  auto f = Filter::parse(filter);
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
  EXPECT_EQ(syntax.error().to_string(), "trailing characters at line 1 column 24");
  EXPECT_FALSE(Filter::parse(""));
}

TEST(FilterPath, SegmentsAndIndices) {
  auto segs = compile_path("a..+3.007.-1.18446744073709551616.");
  ASSERT_EQ(segs.size(), 7u);
  EXPECT_EQ(segs[0], (CompiledSegment{"a", std::nullopt}));
  EXPECT_EQ(segs[1], (CompiledSegment{"", std::nullopt}));
  EXPECT_EQ(segs[2], (CompiledSegment{"+3", 3}));
  EXPECT_EQ(segs[3], (CompiledSegment{"007", 7}));
  EXPECT_EQ(segs[4], (CompiledSegment{"-1", std::nullopt}));
  EXPECT_EQ(segs[5], (CompiledSegment{"18446744073709551616", std::nullopt}));
  EXPECT_EQ(segs[6], (CompiledSegment{"", std::nullopt}));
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
    same += fmt::format(R"({}"k{}":{})", i ? "," : "", kMembers - 1 - i, kMembers - 1 - i);
  }
  event += "}}";
  same += "}";
  std::string changed = same;
  changed.replace(changed.rfind(":0}"), 3, ":7}");
  std::string fewer = same.substr(0, same.rfind(',')) + "}";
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
  std::string deep(200, '[');
  deep += std::string(200, ']');
  EXPECT_FALSE(matches(R"({"$not":{"$and":[]}})", deep));
}

}  // namespace
}  // namespace vyx::bus
