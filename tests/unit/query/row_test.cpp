/*
 * Checks the two ways to read a row's fields. row_view flattens the payload into tags and
 * metadata, after the row's own origin and seq, while extract_string_projection and
 * extract_numeric follow a dotted path to one value. The cases fix where the two differ: the
 * projection gives arrays and objects as JSON text and prefers the row's own origin and seq,
 * whereas the view skips arrays and nulls and records a payload member of the same name as well.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "query/row.h"

namespace {

using namespace derira_test;

// The view's tags in order, as path=text.
std::vector<std::string> fields(const ResultRow& r) {
  std::vector<std::string> out;
  for (const Tag& t : row_view(r).tags) out.push_back(std::string(t.key()) + "=" + std::string(t.value()));
  return out;
}

// Brackets nested to the given depth: 2 gives [[]]. Used to reach the depth limit of the reader.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(RowView, FlattensScalarMembersInKeyOrder) {
  // The null and the array leave no tag, and a.b comes before e although it was written last.
  EXPECT_EQ(fields(row(255, 7, R"({"e":-5,"d":null,"c":[1,2],"a":{"b":true}})")),
            (std::vector<std::string>{"origin=00000000000000ff", "seq=7", "a.b=true", "e=-5"}));

  // The nested a.b sorts first; the metadata keeps the value recorded last.
  const ResultRow dotted = row(1, 1, R"({"a.b":1,"a":{"b":2}})");
  EXPECT_EQ(fields(dotted), (std::vector<std::string>{"origin=0000000000000001", "seq=1", "a.b=2", "a.b=1"}));
  EXPECT_EQ(row_view(dotted).metadata.at("a.b"), "1");

  // A payload "origin" adds a tag and takes the metadata entry; the projection keeps the row's own.
  const ResultRow own = row(2, 3, R"({"origin":"x"})");
  EXPECT_EQ(fields(own).size(), 3u);
  EXPECT_EQ(row_view(own).metadata.at("origin"), "x");
  EXPECT_EQ(extract_string_projection(own, "origin"), "0000000000000002");
}

TEST(RowView, NumbersFlattenToTheirFieldText) {
  struct Case {
    const char* json;
    const char* text;
  };
  // An integer keeps its digits up to the unsigned 64-bit maximum; one more and it becomes a
  // double. A double keeps a decimal point below 1e16 and switches to an exponent there, and again
  // at 1e-6 on the small side. Minus zero keeps its sign, as a double.
  const Case cases[] = {
      {"-9223372036854775808", "-9223372036854775808"}, {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e+19"}, {"1e3", "1000.0"},
      {"1e15", "1000000000000000.0"}, {"1e16", "1e+16"}, {"1.5e16", "1.5e+16"},
      {"1e-5", "0.00001"}, {"1e-6", "1e-6"}, {"2.5e-7", "2.5e-7"}, {"2.50", "2.5"},
      {"0.0", "0.0"}, {"-0", "-0.0"}, {"-0.5", "-0.5"}};
  for (const Case& c : cases) {
    const auto view = row_view(row(0, 0, std::string(R"({"n":)") + c.json + "}"));
    // Tags 0 and 1 are the row's origin and seq, so the member is tag 2; the size is asserted
    // before that index is used.
    ASSERT_EQ(view.tags.size(), 3u) << c.json;
    EXPECT_EQ(view.tags[2].value(), c.text) << c.json;
  }
}

TEST(RowView, PayloadsThatDoNotReadGiveOnlyTheRowsOwnFields) {
  // One value that cannot be read spoils the whole payload: in the second case b is lost too,
  // because the array beside it is too deep. An array or string at the top gives no fields, and
  // the empty object reads but has none to give.
  const std::string cases[] = {
      "\x01\x02raw",
      "{\"a\":" + nested(128) + ",\"b\":1}",  // 129 levels with the object
      R"({"a":1e400})",
      "[1,2]",
      "\"text\"",
      "{}",
  };
  for (const std::string& payload : cases) EXPECT_EQ(fields(row(1, 1, payload)).size(), 2u) << payload;
  // 128 levels still read.
  EXPECT_EQ(fields(row(1, 1, "{\"a\":" + nested(127) + ",\"b\":1}")).size(), 3u);
  // Repeated members: the last value counts.
  EXPECT_EQ(fields(row(1, 1, R"({"a":1,"a":2})")).back(), "a=2");
  // The numeric projection follows the same rule for repeated members as the view.
  EXPECT_EQ(extract_numeric(row(1, 1, R"({"a":1,"a":2})"), "a"), 2.0);
}

TEST(Projection, GivesTheCompactJsonTextAtAPath) {
  const ResultRow r = row(1, 9, R"({"user":{"n":3,"id":"u1"},"e":{"":{"x":true}}, "seq": 4})");
  struct Case {
    const char* path;
    std::optional<std::string> text;
  };
  // Strings keep their quotes and objects come out with sorted keys and no spaces. A path that
  // goes on past a scalar finds nothing. Two dots in a row name a member with an empty name, and
  // seq gives the row's 9, not the payload's 4.
  const Case cases[] = {
      {"user.id", "\"u1\""},       {"user.n", "3"},        {"user", R"({"id":"u1","n":3})"},
      {"user.x", std::nullopt},    {"user.id.z", std::nullopt}, {"items.0", std::nullopt},
      {"e..x", "true"},            {"seq", "9"},           {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_string_projection(r, c.path), c.text) << c.path;
  EXPECT_EQ(extract_string_projection(row(1, 1, "not json"), "a"), std::nullopt);
  // An empty path is a lookup of the member with the empty name, not of the whole payload.
  EXPECT_EQ(extract_string_projection(row(1, 1, R"({"":5})"), ""), "5");
}

TEST(Projection, ExtractsNumbers) {
  struct Case {
    const char* payload;
    const char* path;
    std::optional<double> value;
  };
  // Booleans count as 1 and 0, but a numeric string or a null is no number, and a path does not
  // step into arrays. The last value is rounded to the nearest double, on both sides of the
  // comparison.
  const Case cases[] = {
      {R"({"a":{"b":-3}})", "a.b", -3.0},   {R"({"a":[{"b":-3}]})", "a.b", std::nullopt},
      {"not json", "a", std::nullopt},      {R"({"seq":100})", "seq", 7.0},
      {R"({"x":true})", "x", 1.0},          {R"({"x":false})", "x", 0.0},
      {R"({"x":"2"})", "x", std::nullopt},  {R"({"x":null})", "x", std::nullopt},
      {R"( {"x":2.5} )", "x", 2.5},         {R"({"x":18446744073709551615})", "x", 18446744073709551615.0},
  };
  for (const Case& c : cases) EXPECT_EQ(extract_numeric(row(3, 7, c.payload), c.path), c.value) << c.payload;
  EXPECT_EQ(extract_numeric(row(3, 7), "origin"), 3.0);
}

}  // namespace
