/*
 * Parses, prints and orders semantic versions. Parsing consumes a view of the text from the front:
 * three numbers, an optional pre-release after '-', then optional build metadata after '+'; the
 * first violation found is returned as a SemverError. There are two orders over the same
 * identifier comparison: compare_precedence ignores build metadata, and operator<=> uses it to
 * break ties.
 */
#include "core/semver.h"

#include <algorithm>

namespace vyx::core {

std::string_view message(SemverError e) noexcept {
  switch (e) {
    case SemverError::Empty: return "empty string, expected a semantic version";
    case SemverError::UnexpectedEnd: return "unexpected end of input, expected major.minor.patch";
    case SemverError::UnexpectedCharacter: return "unexpected character in semantic version";
    case SemverError::LeadingZero: return "invalid leading zero in a numeric identifier";
    case SemverError::NumberOverflow: return "version number does not fit in 64 bits";
    case SemverError::EmptyIdentifier:
      return "empty identifier in pre-release or build metadata";
  }
  return "invalid semantic version";
}

namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_identifier_char(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
// Empty text is excluded explicitly because all_of holds on an empty range.
bool all_digits(std::string_view s) noexcept {
  return !s.empty() && std::all_of(s.begin(), s.end(), is_digit);
}

// One of major, minor, patch at the front of `rest`, consumed.
std::expected<std::uint64_t, SemverError> take_number(std::string_view& rest) {
  std::size_t n = 0;
  while (n < rest.size() && is_digit(rest[n])) ++n;
  if (n == 0) {
    // "1.2." leaves nothing to read and gives UnexpectedEnd, while "1.2.x" stops at a character
    // that is no digit.
    return std::unexpected(rest.empty() ? SemverError::UnexpectedEnd
                                        : SemverError::UnexpectedCharacter);
  }
  // A lone "0" is valid; "01" is not.
  if (n > 1 && rest[0] == '0') return std::unexpected(SemverError::LeadingZero);
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t d = static_cast<std::uint64_t>(rest[i] - '0');
    // Checked before multiplying, since unsigned arithmetic would wrap silently. With v =
    // 1844674407370955161, a following 5 still fits (it gives UINT64_MAX) and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::unexpected(SemverError::NumberOverflow);
    v = v * 10 + d;
  }
  rest.remove_prefix(n);
  return v;
}

// Dot-separated identifiers; `pre_release` adds the no-leading-zero rule for numeric ones.
std::expected<void, SemverError> check_identifiers(std::string_view text, bool pre_release) {
  if (text.empty()) return std::unexpected(SemverError::EmptyIdentifier);
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view id =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // Catches leading, doubled and trailing dots. For "a." start becomes 2, the size of the text,
    // where substr still returns an empty view instead of throwing.
    if (id.empty()) return std::unexpected(SemverError::EmptyIdentifier);
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return std::unexpected(SemverError::UnexpectedCharacter);
    }
    // "0" and "0a" pass; "01" is refused.
    if (pre_release && id.size() > 1 && id[0] == '0' && all_digits(id)) {
      return std::unexpected(SemverError::LeadingZero);
    }
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// Compares digit strings without converting them, so identifiers of any length cannot overflow.
// Once zeros are stripped, the longer text is the larger number, and equal lengths compare digit
// by digit: "007" against "10" becomes "7" against "10", which is less. All-zero texts strip to
// empty and compare equal.
std::strong_ordering compare_numeric_text(std::string_view a, std::string_view b) noexcept {
  // Leading zeros only occur in build metadata; they do not change the number.
  const auto strip = [](std::string_view s) {
    const std::size_t nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  const std::string_view x = strip(a);
  const std::string_view y = strip(b);
  if (x.size() != y.size()) return x.size() <=> y.size();
  return x.compare(y) <=> 0;
}

// SemVer 2.0.0 rule 11.4 over dot-separated identifier lists: numeric identifiers compare
// numerically and before alphanumeric ones, alphanumeric ones by their ASCII bytes, and a
// shorter list that is a prefix of a longer one comes first.
std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i <= a.size() && j <= b.size()) {
    // The last identifier has no dot after it; clamping npos to the size makes it run to the end.
    const std::size_t ea = std::min(a.find('.', i), a.size());
    const std::size_t eb = std::min(b.find('.', j), b.size());
    const std::string_view x = a.substr(i, ea - i);
    const std::string_view y = b.substr(j, eb - j);
    const bool nx = all_digits(x);
    const bool ny = all_digits(y);
    std::strong_ordering c = std::strong_ordering::equal;
    if (nx && ny) {
      c = compare_numeric_text(x, y);
      // Equal numbers written differently ("01" and "1") still differ as texts.
      if (c == 0) c = x.compare(y) <=> 0;
    } else if (nx != ny) {
      c = nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else {
      c = x.compare(y) <=> 0;
    }
    if (c != 0) return c;
    i = ea + 1;
    j = eb + 1;
    // After the last identifier the index is one past the size. For "alpha" against "alpha.1", i
    // is 6 > 5 and j is 6 <= 7, so the first list has ended and is less.
    const bool a_done = i > a.size();
    const bool b_done = j > b.size();
    if (a_done || b_done) {
      if (a_done && b_done) return std::strong_ordering::equal;
      return a_done ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  return std::strong_ordering::equal;
}

}  // namespace

std::expected<Semver, SemverError> Semver::parse(std::string_view text) {
  if (text.empty()) return std::unexpected(SemverError::Empty);
  Semver v;
  std::string_view rest = text;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (rest.empty()) return std::unexpected(SemverError::UnexpectedEnd);
      if (rest[0] != '.') return std::unexpected(SemverError::UnexpectedCharacter);
      rest.remove_prefix(1);
    }
    auto n = take_number(rest);
    if (!n) return std::unexpected(n.error());
    *parts[i] = *n;
  }
  // Only a '-' right after the patch number opens a pre-release. In "1.0.0+a-b" rest starts with
  // '+' here, so the hyphen stays in the build metadata.
  if (!rest.empty() && rest[0] == '-') {
    rest.remove_prefix(1);
    // Without a '+', find returns npos and substr takes all that is left.
    const std::string_view pre = rest.substr(0, rest.find('+'));
    if (auto ok = check_identifiers(pre, true); !ok) return std::unexpected(ok.error());
    v.pre = pre;
    rest.remove_prefix(pre.size());
  }
  if (!rest.empty() && rest[0] == '+') {
    rest.remove_prefix(1);
    // A second '+' is refused here, as it is no identifier character.
    if (auto ok = check_identifiers(rest, false); !ok) return std::unexpected(ok.error());
    v.build = rest;
    rest = {};
  }
  if (!rest.empty()) return std::unexpected(SemverError::UnexpectedCharacter);
  return v;
}

// Gives back the exact text of a parsed version: numbers have no leading zeros to lose, and pre
// and build are kept as written.
std::string Semver::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." +
                    std::to_string(patch);
  if (!pre.empty()) out += "-" + pre;
  if (!build.empty()) out += "+" + build;
  return out;
}

std::strong_ordering compare_precedence(const Semver& a, const Semver& b) noexcept {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release comes before the release it leads to.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Both are empty or neither is by now, so testing one is enough.
  if (a.pre.empty()) return std::strong_ordering::equal;
  return compare_identifiers(a.pre, b.pre);
}

// Versions of equal precedence are still told apart by build metadata, none coming first: 1.0.0 <
// 1.0.0+1 < 1.0.0+2. Code that must treat these as the same version needs compare_precedence.
std::strong_ordering operator<=>(const Semver& a, const Semver& b) noexcept {
  if (auto c = compare_precedence(a, b); c != 0) return c;
  if (a.build.empty() != b.build.empty()) {
    return a.build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (a.build.empty()) return std::strong_ordering::equal;
  return compare_identifiers(a.build, b.build);
}

}  // namespace vyx::core
