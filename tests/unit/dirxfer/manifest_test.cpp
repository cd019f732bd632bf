// The manifest's byte form and the path and link rules, against fixed bytes and case tables.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sstream>

#include "storage/dirxfer/manifest.h"
#include "storage/dirxfer/path_rules.h"
#include "support/py_oracle.h"

namespace vyx::dirxfer {
namespace {

// Pins the manifest codec and the path helpers down to exact bytes, strings and errors. Most tests
// walk a local table of cases, naming the failing input in the message. The codec tests compare
// literal byte lists with encode and decode, while the path tests cover joining, splitting,
// folding and link checks as separate functions. Name folding is tested twice, by hand-picked
// pairs and by a Python script run over further names. No state is shared between tests.
Bytes bytes_of(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

// After the leading 0x01 comes the entry count, then for each entry a length-prefixed path, a kind
// index and the kind's data. Mode 040755 is 0x41ED, which as a varint, low seven bits first, gives
// ED 83 01.
TEST(DirManifestCodec, ADirectoryAndALinkEncodeAsThirteenBytes) {
  DirManifest m;
  m.entries.push_back({"d", DirEntry::Dir{040755}});
  m.entries.push_back({"l", DirEntry::Symlink{"d"}});
  const auto want = bytes_of({0x01, 0x02, 0x01, 0x64, 0x01, 0xED, 0x83, 0x01, 0x01, 0x6C, 0x02, 0x01, 0x64});
  EXPECT_EQ(m.encode(), want);
  EXPECT_EQ(DirManifest::decode(want), m);

  DirManifest file;
  file.entries.push_back({"f", DirEntry::File{0100644, bytes_of({0xB0, 0xB1, 0xB2, 0xB3, 1})}});
  EXPECT_EQ(DirManifest::decode(file.encode()), file);
  EXPECT_EQ(DirManifest{}.encode(), bytes_of({0x01, 0x00}));
}

TEST(DirManifestCodec, RefusesBrokenInputAndIgnoresTrailingBytes) {
  struct Case {
    const char* name;
    Bytes bytes;
    bool ok;
    std::size_t entries = 0;
  };
  // Bytes 1, 1, 1, 'd', 1, 0 form one complete directory entry with mode 0, so the two 0xFF after
  // it go unread. The six-byte mode would set bit 35. The forged count claims 2^63-1 entries with
  // almost nothing behind it, so decoding must fail by running out of input, not by allocating for
  // the claim.
  const Case cases[] = {
      {"empty", {}, false},
      {"zero entries", bytes_of({1, 0}), true, 0},
      {"trailing bytes", bytes_of({1, 1, 1, 'd', 1, 0, 0xFF, 0xFF}), true, 1},
      {"kind index 3", bytes_of({1, 1, 1, 'd', 3, 0}), false},
      {"truncated path", bytes_of({1, 1, 5, 'd'}), false},
      {"truncated mode", bytes_of({1, 1, 1, 'd', 1, 0x80}), false},
      {"six-byte mode varint", bytes_of({1, 1, 1, 'd', 1, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), false},
      {"path not UTF-8", bytes_of({1, 1, 1, 0xFF, 1, 0}), false},
      {"forged count", bytes_of({1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0, 1, 0}), false},
  };
  for (const auto& c : cases) {
    auto m = DirManifest::decode(c.bytes);
    ASSERT_EQ(m.has_value(), c.ok) << c.name;
    if (m) {
      EXPECT_EQ(m->entries.size(), c.entries) << c.name;
    }
  }
}

TEST(PathRules, SafeJoinTakesOnlyNameComponents) {
  struct Case {
    const char* rel;
    const char* joined;  // nullptr: UnsafePath carrying `rel`
  };
  // A "." inside a path is dropped, but a leading one is refused, as is an empty path, which would
  // name the root itself. Three dots are an ordinary name.
  const Case cases[] = {
      {"a//b/", "/R/a/b"}, {"a/./b", "/R/a/b"}, {"...", "/R/..."}, {".hidden/x", "/R/.hidden/x"},
      {"./a", nullptr},    {"/a", nullptr},     {"a/../b", nullptr}, {".", nullptr},
      {"..", nullptr},     {"", nullptr},
  };
  for (const auto& c : cases) {
    auto j = safe_join("/R", c.rel);
    if (c.joined) {
      ASSERT_TRUE(j) << c.rel;
      EXPECT_EQ(j->native(), c.joined) << c.rel;
    } else {
      ASSERT_FALSE(j) << c.rel;
      // The error carries the whole relative path, not just the offending component.
      EXPECT_EQ(j.error(), DirError::unsafe_path(c.rel)) << c.rel;
    }
  }
  EXPECT_EQ(safe_join("/R", "").error().message(), "dir transfer: unsafe manifest path \"\"");
  EXPECT_EQ(DirError::unsafe_path("a\"b\\c\n").message(), "dir transfer: unsafe manifest path \"a\\\"b\\\\c\\n\"");
}

// Unlike safe_join, this accepts a leading "." and turns an empty path into an empty list; nullopt
// is kept for absolute or climbing paths. The stray 0xFF byte becomes U+FFFD.
TEST(PathRules, NormalComponentsFoldNamesAndRefuseClimbing) {
  using L = std::vector<std::string>;
  EXPECT_EQ(normal_components("./Docs/ReadMe.TXT"), (L{"docs", "readme.txt"}));
  EXPECT_EQ(normal_components("."), L{});
  EXPECT_EQ(normal_components(""), L{});
  EXPECT_EQ(normal_components("a/../b"), std::nullopt);
  EXPECT_EQ(normal_components("/a"), std::nullopt);
  EXPECT_EQ(normal_components("a\xFF"), (L{"a\xEF\xBF\xBD"}));
}

TEST(PathRules, FoldingLowerCasesThenComposes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Literals are split after \x9F because a hex escape would otherwise swallow the following "e".
  const Case cases[] = {
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e"},            // ß stays: lower-casing, not folding
      {"STRASSE", "strasse"},
      {"E\xCC\x81", "\xC3\xA9"},                           // E + combining acute -> é
      {"\xC4\xB0", "i\xCC\x87"},                           // İ -> i + combining dot
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας
      {"\xCE\xA3", "\xCF\x83"},                            // a lone Σ is not word-final
      {"A\xCE\xA3.", "a\xCF\x82."},                        // final before a case-ignorable
      {"\xC3\x85", "\xC3\xA5"},                            // Å
  };
  for (const auto& c : cases) EXPECT_EQ(fold_component(c.in), c.out) << c.in;
}

// ICU's default lower-casing (final sigma included) followed by its NFC normaliser is the
// reference for names beyond the hand-picked cases above.
TEST(PathRules, FoldingMatchesIcu) {
  const std::vector<std::string> names = {
      "Stra\xC3\x9F" "e", "\xC4\xB0stanbul", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xA3\xCE\xA3",
      "A\xCE\xA3\xCC\x81", "\xCE\xA3'A", "a\xCE\xA3'", "\xE1\xBE\x88",  "\xC7\x85x", "\xE2\x84\xAB",
      "O\xCC\x88\xCC\x81", "\xEA\xAD\xB0", "\xF0\x90\x90\x80", "MiXeD.TXT", "\xE1\xBA\x9E",
  };
  std::string script =
      "import icu\n"
      "n = icu.Normalizer2.getNFCInstance()\n"
      "for h in [\n";
  for (const auto& s : names) {
    std::string hex;
    // The unsigned type keeps bytes from 0x80 up from formatting as negative numbers.
    for (unsigned char c : s) hex += fmt::format("{:02x}", c);
    script += "  '" + hex + "',\n";
  }
  script +=
      "]:\n"
      "  t = bytes.fromhex(h).decode()\n"
      "  low = str(icu.UnicodeString(t).toLower(icu.Locale.getRoot()))\n"
      "  print(n.normalize(low).encode().hex())\n";
  const auto out = test::run_python(script);
  std::istringstream lines(out);
  // The script prints one line per name in input order, so both lists are read in step.
  for (const auto& s : names) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << out;
    std::string got;
    for (unsigned char c : fold_component(s)) got += fmt::format("{:02x}", c);
    EXPECT_EQ(got, line) << s;
  }
}

TEST(PathRules, LinkTargetsStayInsideAndNeverPassThroughLinks) {
  const SymlinkSet links{{"l"}};
  struct Case {
    const char* link;
    const char* target;
    const char* refused;  // the text carried, nullptr when accepted
  };
  // Targets resolve from the link's own directory: "../x" from "d/l" lands on "x" inside the root,
  // while "../../x" climbs out. Ending at link "l" is fine, passing through it is not, and "L/f"
  // counts as passing through because names are compared folded. For "L/y" and "/x" the link's own
  // path is at fault, so the error carries that instead of the target.
  const Case cases[] = {
      {"x", "l", nullptr},          {"x", "l/f", "l/f"},         {"x", "L/f", "L/f"},
      {"L/y", "z", "L/y"},          {"d/l", "../x", nullptr},     {"d/l", "../../x", "../../x"},
      {"d/l", "..", nullptr},       {"l", "/etc", "/etc"},        {"l", "l/x", "l/x"},
      {"x", "", nullptr},           {"x", "./a/./b", nullptr},    {"/x", "a", "/x"},
      {"x", "a/../../b", "a/../../b"},
  };
  for (const auto& c : cases) {
    auto r = check_link_target(c.link, c.target, links);
    if (!c.refused) {
      EXPECT_TRUE(r) << c.link << " -> " << c.target;
    } else {
      ASSERT_FALSE(r) << c.link << " -> " << c.target;
      EXPECT_EQ(r.error(), DirError::unsafe_path(c.refused)) << c.link << " -> " << c.target;
    }
  }
}

}  // namespace
}  // namespace vyx::dirxfer
