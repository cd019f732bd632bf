// The payload scan is a shortcut for the document: wherever it answers, a filter's view of the
// row, a filter's verdict and an aggregate's numbers must be exactly what the document gives.
// Checked on a table of payloads at the edges of what it takes and what it hands back to the
// document, and on many generated payloads and predicates, valid and broken; plain payloads
// must take the shortcut.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>

#include "fixtures.h"
#include "query/field_scan.h"
#include "query/filter.h"
#include "query/row.h"

namespace {

using namespace derira_test;

struct Reading {
  bool scanned = false;
  std::vector<std::string> tags;
  std::map<std::string, std::string, std::less<>> metadata;
  std::vector<std::optional<double>> numbers;

  friend bool operator==(const Reading& a, const Reading& b) {
    return a.tags == b.tags && a.metadata == b.metadata &&
           std::equal(a.numbers.begin(), a.numbers.end(), b.numbers.begin(), b.numbers.end(),
                      [](const std::optional<double>& x, const std::optional<double>& y) {
                        return x.has_value() == y.has_value() && (!x || std::bit_cast<std::uint64_t>(*x) ==
                                                                            std::bit_cast<std::uint64_t>(*y));
                      });
  }
};

// What a filter selecting `paths` (as tags and metadata) and an aggregate of each path see of
// the payload: through the scan when `with_scan` (and it answers), else through the document.
Reading read(std::string_view payload, const std::vector<std::string>& paths, bool with_scan) {
  FieldSelection selection;
  for (const auto& p : paths) selection.select(p, true, true);
  FieldScan scan(paths);
  const Bytes bytes_of_payload = bytes(payload);
  vyx::core::json::Document document;
  RowFields row(7, SeqNum{3}, bytes_of_payload, document);
  Reading out;
  if (with_scan && scan.scan(bytes_of_payload)) {
    row.use_scan(&scan);
    out.scanned = true;
  }
  RowView view;
  fill_row_view(row, &selection, view);
  for (const auto& t : view.tags) out.tags.push_back(t.to_string());
  std::sort(out.tags.begin(), out.tags.end());
  out.metadata.insert(view.metadata.begin(), view.metadata.end());
  for (const auto& p : paths) out.numbers.push_back(extract_numeric(row, p));
  return out;
}

std::string describe(const Reading& r) {
  std::string s = r.scanned ? "scanned;" : "document;";
  for (const auto& t : r.tags) s += " tag " + t;
  for (const auto& [k, v] : r.metadata) s += " md " + k + "=" + v;
  for (const auto& n : r.numbers) s += n ? " n " + std::to_string(*n) : std::string(" n -");
  return s;
}

void expect_same(std::string_view payload, const std::vector<std::string>& paths, const std::string& what) {
  const Reading scanned = read(payload, paths, true);
  const Reading document = read(payload, paths, false);
  EXPECT_TRUE(scanned == document) << what << "\n  payload " << payload << "\n  " << describe(scanned) << "\n  "
                                   << describe(document);
}

TEST(FieldScan, AnswersExactlyAsTheDocumentOrLeavesTheRowToIt) {
  struct Case {
    std::string payload;
    std::vector<std::string> paths;
    bool scans;  // takes the shortcut
  };
  const std::string deep = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
  const std::vector<Case> cases = {
      {R"({"latency_ms":57,"service":"api-1","ok":true})", {"latency_ms", "service", "ok", "none"}, true},
      {R"( {"a" : {"b":{"c":1.5}}, "x":[1,{"y":2}], "n":null } )", {"a.b.c", "a.b", "a", "x", "x.y", "n"}, true},
      {R"({"a":{"b":1},"b":{"a":2}})", {"a.b", "b.a", "a.a"}, true},
      {R"({"origin":"payload's","seq":"5"})", {"origin", "seq"}, true},
      {R"({"a":"x"})", {"a.b"}, true},
      {R"({"z":"\u00e9\n","a":1})", {"a"}, true},        // escapes away from the paths
      {R"({"a":1,"a.b":2,"q.r":3})", {"a", "x"}, true},   // dotted keys no path starts with
      {R"({"a.b":1,"a":{"b":2}})", {"a.b"}, false},      // two ways to one path
      {R"({"":{"x":1},"x":2})", {"x"}, false},
      {R"({"a":{"":{"b":1}}})", {"a..b", "a."}, true},
      {R"({"":{"x":1}})", {".x", "x"}, false},
      {R"({"a":1,"a":2})", {"a"}, false},                // a repeated key
      {R"({"a":{"b":1},"a":{"c":2}})", {"a.b", "a.c"}, false},
      {R"({"x":1,"x":2,"a":3})", {"a"}, true},           // repeated, but on no path
      {R"({"s":"a\"b"})", {"s"}, false},                 // an escaped value on a path
      {R"({"k\u0061":3})", {"ka"}, false},               // an escaped key on the way
      {R"({"s":"héllo","é":1})", {"s", "é"}, true},
      {"{\"s\":\"\xff\"}", {"s"}, false},                // invalid UTF-8: no document either
      {"{\"s\":\"\x01\"}", {"s"}, false},
      {R"({"u":18446744073709551615,"o":18446744073709551616,"m":-9223372036854775808,"l":-9223372036854775809})",
       {"u", "o", "m", "l"}, true},
      {R"({"z":-0,"f":0.1,"g":2.5e-7,"h":1e16,"i":1E+2,"j":-1.5e300,"k":123456789012345678901234567890})",
       {"z", "f", "g", "h", "i", "j", "k"}, true},
      {R"({"b":1e309})", {"b"}, false},                  // out of range: the document refuses it
      {R"({"b":1e-400})", {"b"}, false},                 // underflow: the document reads 0
      {R"({"x":1e999,"a":1})", {"a"}, false},
      {R"({"t":true,"f":false,"n":null,"a":[1],"o":{}})", {"t", "f", "n", "a", "o"}, true},
      {"{\"a\":" + deep + "}", {"a"}, true},
      {too_deep, {"a"}, false},
      {"5", {"a"}, true},
      {R"([{"a":1}])", {"a"}, true},
      {R"("a")", {"a"}, true},
      {"", {"a"}, false},
      {"{", {"a"}, false},
      {R"({"a":1,})", {"a"}, false},
      {R"([1 2])", {"a"}, false},
      {R"({"a" 1})", {"a"}, false},
      {R"({"a":01})", {"a"}, false},
      {R"({"a":1} x)", {"a"}, false},
      {R"({"a":nul})", {"a"}, false},
      {R"({"a":-})", {"a"}, false},
      {R"({"a":1.})", {"a"}, false},
      {R"({"a":.5})", {"a"}, false},
      {R"({"a":"\ud800"})", {"b"}, false},
      {R"({"a":"\udc00x"})", {"b"}, false},
      {R"({"a":"\ud83d\ude00","b":2})", {"b"}, true},
      {R"({1:2})", {"a"}, false},
  };
  for (const Case& c : cases) {
    expect_same(c.payload, c.paths, c.payload);
    FieldScan scan(c.paths);
    EXPECT_EQ(scan.scan(bytes(c.payload)), c.scans) << c.payload;
  }
}

// Payloads over a few names (dotted, empty, escaped, repeated), nested objects and arrays and
// every kind of scalar, one in three broken by a byte taken out or put in.
class PayloadMaker {
 public:
  explicit PayloadMaker(std::uint64_t seed) : rng_(seed) {}

  std::string next(int i) {
    std::string payload = "{\"" + pick(kNames) + "\":" + value(1) + ",\"b\":" + value(1) + "}";
    if (i % 3 == 1) {
      payload.erase(rng_() % payload.size(), 1);
    } else if (i % 3 == 2) {
      payload.insert(rng_() % payload.size(), 1, "{}[],:\"\\ 1e."[rng_() % 13]);
    }
    return payload;
  }
  std::mt19937_64& rng() { return rng_; }

  static inline const std::vector<std::string> kNames = {"a", "b", "a.b", "", "c", "\\u0061", "é", "ab", "origin", "seq"};

 private:
  std::string pick(const std::vector<std::string>& v) { return v[rng_() % v.size()]; }
  std::string value(int depth) {
    static const std::vector<std::string> scalars = {
        "1",     "-2",   "0",      "-0",      "3.25",       "1e3",       "-1E-2",   "true",
        "false", "null", "\"x\"", "\"y z\"", "\"a\\\"b\"", "\"1.5.1\"", "\"2.0.0\"", "\"12\"",
        "18446744073709551616", "1e400", "\"\\u00e9\"", "\"0000000000000007\""};
    const auto roll = rng_() % 10;
    if (depth < 3 && roll < 4) {
      std::string out = "{";
      const auto n = rng_() % 4;
      for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ",";
        out += "\"" + pick(kNames) + "\":" + value(depth + 1);
      }
      return out + "}";
    }
    if (depth < 3 && roll < 5) return "[" + value(depth + 1) + "," + value(depth + 1) + "]";
    return pick(scalars);
  }
  std::mt19937_64 rng_;
};

TEST(FieldScan, GeneratedPayloadsReadAsTheirDocuments) {
  PayloadMaker make(11);
  const std::vector<std::string> paths = {"a", "b", "a.b", "a.a", "b.a", "c.a.b", "ab"};
  int scanned = 0;
  for (int i = 0; i < 20'000; ++i) {
    const std::string payload = make.next(i);
    expect_same(payload, paths, "generated #" + std::to_string(i));
    FieldScan scan(paths);
    scanned += scan.scan(bytes(payload));
    if (HasFailure()) break;
  }
  EXPECT_GT(scanned, 2'000);
}

// A random predicate over a few paths: every leaf kind, on the dorozivod axis and another, the
// row's own origin and seq among the keys, combined by And, Or and Not.
P random_predicate(std::mt19937_64& rng, int depth) {
  static const std::vector<std::string> keys = {"a", "b", "a.b", "origin", "seq", "ab"};
  static const std::vector<std::string> texts = {"1", "x", "true", "1.5.1", "2.0.0", "3.25", "12", "", "0000000000000007", "-0.0"};
  const auto k = [&] { return keys[rng() % keys.size()]; };
  const auto t = [&] { return texts[rng() % texts.size()]; };
  const auto tag = [&] {
    return TagKey{rng() % 8 == 0 ? TaxonomyAxis::Software : TaxonomyAxis::Dorozivod, k()};
  };
  const double n = static_cast<double>(static_cast<int>(rng() % 9) - 3) / 2;
  if (depth < 3 && rng() % 3 == 0) {
    std::vector<P> children;
    for (auto c = rng() % 3; c-- > 0;) children.push_back(random_predicate(rng, depth + 1));
    switch (rng() % 3) {
      case 0: return P::all_of(std::move(children));
      case 1: return P::any_of(std::move(children));
      default: return P::negate(random_predicate(rng, depth + 1));
    }
  }
  switch (rng() % 14) {
    case 0: return P(P::Exists{tag()});
    case 1: return P(P::Equals{tag(), t()});
    case 2: return P(P::NumericAtLeast{tag(), n});
    case 3: return P(P::NumericAtMost{tag(), n});
    case 4: return P(P::NumericInRange{tag(), n, n + 2});
    case 5: return P(P::SemverAtLeast{tag(), t()});
    case 6: return P(P::SemverAtMost{tag(), t()});
    case 7: return P(P::SemverCompatible{tag(), t()});
    case 8: return P(P::StringPrefix{tag(), t()});
    case 9: return P(P::StringMatches{tag(), t()});
    case 10: return P(P::MetadataExists{k()});
    case 11: return P(P::MetadataEquals{k(), t()});
    case 12: return P(P::MetadataMatches{k(), t()});
    default: return P(P::MetadataNumericAtLeast{k(), n});
  }
}

TEST(FieldScan, FiltersKeepTheSameRowsWithTheScanAsWithTheDocument) {
  PayloadMaker make(12);
  int answered = 0;
  for (int i = 0; i < 3'000; ++i) {
    const P predicate = random_predicate(make.rng(), 0);
    auto with_scan = RowFilter::rebuild(predicate.to_wire());
    auto without = RowFilter::rebuild(predicate.to_wire());
    ASSERT_TRUE(with_scan && without);
    std::vector<std::string> paths;
    for (const auto& f : with_scan->selection().fields) paths.push_back(f.path);
    FieldScan scan(paths);
    for (int r = 0; r < 10; ++r) {
      const std::string payload = make.next(r);
      const Bytes b = bytes(payload);
      vyx::core::json::Document d1, d2;
      RowFields scanned_row(7, SeqNum{3}, b, d1), document_row(7, SeqNum{3}, b, d2);
      if (scan.scan(b)) {
        scanned_row.use_scan(&scan);
        ++answered;
      }
      ASSERT_EQ(with_scan->keeps(scanned_row), without->keeps(document_row))
          << predicate.debug_string() << "\n  payload " << payload;
    }
  }
  EXPECT_GT(answered, 3'000);
}

// A path of many segments costs the scan its length, not the square of its segment count (each
// node of the path's trie held its whole joined path: 50,000 segments took seconds and gigabytes).
TEST(FieldScan, APathOfManySegmentsIsReadInTimeToItsLength) {
  std::string deep;
  for (int i = 0; i < 50'000; ++i) deep += "a.";
  const auto started = std::chrono::steady_clock::now();
  FieldScan scan({deep + "a", deep + "b", "a.b", std::string(100'000, '.')});
  const Bytes payload = bytes(R"({"a":{"a":{"a":1},"b":2}})");
  ASSERT_TRUE(scan.scan(payload));
  // 0.02 s optimised, over half a second under the sanitizers on a busy machine; the square took 7.9 s.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), 3.0);
  EXPECT_FALSE(scan.find(deep + "a")->present);
  ASSERT_TRUE(scan.find("a.b")->present);
  EXPECT_EQ(scan.find("a.b")->u, 2u);
  expect_same(R"({"a":{"a":{"a":1},"b":2}})", {deep + "a", "a.b", "a.a.a"}, "a long path beside short ones");
}

// A substring leaf of a remote query against a row's own long value costs time linear in the
// value, through the scan and through the document: 1 MiB of "A" against 256 KiB of "A...AB"
// took seconds a row with a plain search.
TEST(FieldScan, AHostileSubstringPatternCostsTimeLinearInTheRowsValue) {
#if defined(VYX_SANITIZED)
  constexpr double kBound = 3.0;
#else
  constexpr double kBound = 0.5;
#endif
  const std::string pattern = std::string((256 << 10) - 1, 'A') + "B";
  const std::string plain(1 << 20, 'A');
  for (const bool ends_with_it : {false, true}) {
    const std::string payload = R"({"a":")" + plain + (ends_with_it ? pattern : "") + R"("})";
    const Bytes b = bytes(payload);
    for (const P& predicate : {P(P::StringMatches{TagKey{TaxonomyAxis::Dorozivod, "a"}, pattern}),
                               P(P::MetadataMatches{"a", pattern})}) {
      auto filter = RowFilter::rebuild(predicate.to_wire());
      ASSERT_TRUE(filter);
      std::vector<std::string> paths;
      for (const auto& f : filter->selection().fields) paths.push_back(f.path);
      FieldScan scan(paths);
      vyx::core::json::Document d1, d2;
      RowFields scanned_row(7, SeqNum{3}, b, d1), document_row(7, SeqNum{3}, b, d2);
      ASSERT_TRUE(scan.scan(b));
      scanned_row.use_scan(&scan);
      const auto started = std::chrono::steady_clock::now();
      EXPECT_EQ(filter->keeps(scanned_row), ends_with_it) << predicate.debug_string();
      EXPECT_EQ(filter->keeps(document_row), ends_with_it) << predicate.debug_string();
      // Milliseconds optimised; the plain search took 2-2.7 s for the two rows.
      EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(), kBound);
    }
  }
}

}  // namespace
