#include "core/utf8.h"

namespace vyx::core {

namespace {

// The one UTF-8 decoding step every helper here shares; `p` is before `end` and *p >= 0x80.
inline Utf8Char non_ascii_char(const unsigned char* p, const unsigned char* end) noexcept {
  const unsigned char b = *p;
  // The second byte's range depends on the lead byte: that is what excludes over-long
  // forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  std::size_t len;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return {1, false};
  }
  const auto avail = static_cast<std::size_t>(end - p);
  if (avail < 2 || p[1] < lo || p[1] > hi) return {1, false};
  for (std::size_t i = 2; i < len; ++i) {
    if (i >= avail || (p[i] & 0xC0) != 0x80) return {i, false};
  }
  return {len, true};
}

}  // namespace

Utf8Char first_utf8_char(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (s.empty()) return {0, false};
  if (*p < 0x80) return {1, true};
  return non_ascii_char(p, p + s.size());
}

namespace detail {

bool is_valid_utf8_tail(const unsigned char* p, const unsigned char* end) noexcept {
  while (p != end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Utf8Char c = non_ascii_char(p, end);
    if (!c.valid) return false;
    p += c.length;
  }
  return true;
}

}  // namespace detail

std::string_view utf8_prefix(std::string_view text, std::size_t max) noexcept {
  if (text.size() <= max) return text;
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

}  // namespace vyx::core
