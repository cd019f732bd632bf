#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vyx::core {

namespace detail {
bool is_valid_utf8_tail(const unsigned char* p, const unsigned char* end) noexcept;
}  // namespace detail

// Strict UTF-8 as RFC 3629 defines it: no over-long forms, no surrogate code points, nothing
// above U+10FFFF. ASCII, by far the common case on the wire, is checked eight bytes at a time.
inline bool is_valid_utf8(std::string_view s) noexcept {
  auto p = reinterpret_cast<const unsigned char*>(s.data());
  const auto end = p + s.size();
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    if (word & 0x8080808080808080ULL) break;
    p += 8;
  }
  while (p != end && *p < 0x80) ++p;
  return p == end || detail::is_valid_utf8_tail(p, end);
}

// What stands at the front of `s`: one well-formed character of `length` bytes when `valid`;
// otherwise the bytes that a single U+FFFD replaces, the longest start of a sequence that
// could still have become well-formed (at least one byte; Unicode's "maximal subpart"). An
// empty `s` gives length 0, not valid.
struct Utf8Char {
  std::size_t length = 0;
  bool valid = false;
};
Utf8Char first_utf8_char(std::string_view s) noexcept;

// The longest prefix of `text` of at most `max` bytes that ends on a UTF-8 character boundary.
std::string_view utf8_prefix(std::string_view text, std::size_t max) noexcept;

}  // namespace vyx::core
