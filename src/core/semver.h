#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vyx::core {

// Why a text is not a Semantic Versioning 2.0.0 version.
enum class SemverError : std::uint8_t {
  Empty,                // "empty string, expected a semantic version"
  UnexpectedEnd,        // "unexpected end of input, expected major.minor.patch"
  UnexpectedCharacter,  // "unexpected character in semantic version"
  LeadingZero,          // "invalid leading zero in a numeric identifier"
  NumberOverflow,       // "version number does not fit in 64 bits"
  EmptyIdentifier,      // "empty identifier in pre-release or build metadata"
};
std::string_view message(SemverError e) noexcept;

// A version read strictly by the Semantic Versioning 2.0.0 grammar: three dot-separated
// numbers without leading zeros, then optionally "-" and pre-release identifiers, then
// optionally "+" and build identifiers (identifiers are non-empty runs of ASCII letters,
// digits and hyphens; numeric pre-release identifiers carry no leading zero). No "v" prefix,
// no missing part, no blanks.
//
// Two orders exist. `compare_precedence` is the precedence of SemVer 2.0.0 itself, which
// ignores build metadata. `operator<=>` is the total order the capacity matchers use:
// precedence first, then build metadata, where no build metadata comes before any and
// identifiers compare as pre-release identifiers do. It is consistent with ==, which compares
// every part including the build text.
struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release identifiers without the leading "-"; empty for none
  std::string build;  // build metadata without the leading "+"; empty for none

  static std::expected<Semver, SemverError> parse(std::string_view text);

  // The canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3-rc.1+build.5".
  std::string to_string() const;

  friend bool operator==(const Semver&, const Semver&) = default;
  friend std::strong_ordering operator<=>(const Semver& a, const Semver& b) noexcept;
};

std::strong_ordering compare_precedence(const Semver& a, const Semver& b) noexcept;

}  // namespace vyx::core
