/*
 * Checks UTF-8 decoding one unit at a time, where a unit is a character or a run of invalid bytes.
 * The helper units walks a text with first_utf8_char, and the table holds the lengths and verdicts
 * expected of it; is_valid_utf8 must agree with them. A last test covers cutting text to a byte
 * limit.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/utf8.h"

namespace vyx::core {
namespace {

// (length, valid) of each unit a walk with first_utf8_char finds in `s`.
std::vector<std::pair<std::size_t, bool>> units(std::string_view s) {
  // The lengths add up to the size of the text, since each step removes just what was reported.
  std::vector<std::pair<std::size_t, bool>> out;
  while (!s.empty()) {
    const Utf8Char c = first_utf8_char(s);
    out.emplace_back(c.length, c.valid);
    if (c.length == 0) break;  // would loop for ever
    s.remove_prefix(c.length);
  }
  return out;
}

TEST(Utf8, FirstCharSplitsTextIntoCharactersAndMaximalInvalidSubparts) {
  using U = std::vector<std::pair<std::size_t, bool>>;
  // A sequence cut short is one invalid unit: E2 82 gives a single unit of 2. In ED A0 80 the A0
  // may not follow ED, so each byte stands alone. Some literals are split in two because a hex
  // escape would otherwise swallow a following letter such as a.
  const struct {
    const char* name;
    std::string text;
    U expected;
  } cases[] = {
      {"ascii", "ab", {{1, true}, {1, true}}},
      {"two, three, four bytes", "\xC3\xB6\xE4\xB8\xAD\xF0\x9F\x98\x80", {{2, true}, {3, true}, {4, true}}},
      {"highest scalar", "\xF4\x8F\xBF\xBF", {{4, true}}},
      {"lead bytes that start nothing", "\xC0\xC1\xF5\xFF\x80", {{1, false}, {1, false}, {1, false}, {1, false}, {1, false}}},
      {"over-long three bytes", "\xE0\x80\x80", {{1, false}, {1, false}, {1, false}}},
      {"surrogate", "\xED\xA0\x80", {{1, false}, {1, false}, {1, false}}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {{1, false}, {1, false}, {1, false}, {1, false}}},
      {"cut at the end", "\xE2\x82", {{2, false}}},
      {"cut by ASCII", "\xF0\x9F\x98" "a", {{3, false}, {1, true}}},
      // Unicode's own example of U+FFFD substitution: a FFFD FFFD FFFD b FFFD c FFFD FFFD d.
      {"unicode example", "a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       {{1, true}, {3, false}, {2, false}, {1, false}, {1, true}, {1, false}, {1, true}, {1, false},
        {1, false}, {1, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(units(c.text), c.expected);
    bool all_valid = true;
    for (const auto& [len, valid] : c.expected) all_valid &= valid;
    EXPECT_EQ(is_valid_utf8(c.text), all_valid);
  }
  // Empty input is the case that yields length 0, so a walk must test for the end first.
  EXPECT_EQ(first_utf8_char({}).length, 0u);
  EXPECT_FALSE(first_utf8_char({}).valid);
}

TEST(Utf8, APrefixEndsOnACharacterBoundary) {
  struct Cut {
    std::string text;
    std::size_t max;
    std::string want;
  };
  for (const Cut& c : std::vector<Cut>{{"abc", 5, "abc"}, {"abc", 2, "ab"}, {"a\u00e9", 2, "a"}, {"a\u00e9", 3, "a\u00e9"},
                                       {"\U0001F600z", 3, ""}, {"\U0001F600z", 4, "\U0001F600"}}) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.want) << c.text << " " << c.max;
  }
}

}  // namespace
}  // namespace vyx::core
