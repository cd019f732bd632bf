/*
 * Maps orderings to and from their text names, and finds text regardless of case. A needle is
 * lowercased once, when it is built, and that result decides which of two searches each later
 * match takes: a byte scan folding A-Z, or a find in a fully lowercased haystack.
 */
#include "storage/zuzove/query.h"

#include <utf8proc.h>

#include <algorithm>

namespace vyx::zuzove {

namespace {
// Indexed by the numeric value of OrderBy, in both directions, so the names must stay in the
// enumerators' order.
constexpr std::string_view kOrderNames[] = {"id_asc", "id_desc", "created_asc", "created_desc", "updated_asc", "updated_desc"};
}  // namespace

std::string_view to_string(OrderBy o) noexcept { return kOrderNames[static_cast<int>(o)]; }

std::optional<OrderBy> order_by_from_text(std::string_view text) {
  for (int i = 0; i < 6; ++i) {
    if (kOrderNames[i] == text) return static_cast<OrderBy>(i);
  }
  return std::nullopt;
}

std::string unicode_lowercase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // An undecodable byte is copied and decoding resumes one byte later, so bytes FF 41 become FF
    // 61 and the loop still advances.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    auto put = [&](utf8proc_int32_t c) {
      utf8proc_uint8_t buf[4];
      const auto len = utf8proc_encode_char(c, buf);
      out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    };
    if (cp == 0x0130) {
      // The one unconditional lowercase mapping to two characters: i and a combining dot.
      put('i');
      put(0x0307);
    } else {
      put(utf8proc_tolower(cp));
    }
    p += n;
    left -= n;
  }
  return out;
}

AsciiInsensitiveNeedle::AsciiInsensitiveNeedle(std::string_view text) : needle_(unicode_lowercase(text)) {
  ascii_ = std::all_of(needle_.begin(), needle_.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool AsciiInsensitiveNeedle::matches(std::string_view hay) const {
  // An empty needle counts as ASCII, so it passes this line and matches everything below.
  if (!ascii_) return unicode_lowercase(hay).find(needle_) != std::string::npos;
  if (needle_.empty()) return true;
  if (hay.size() < needle_.size()) return false;
  for (std::size_t i = 0; i + needle_.size() <= hay.size(); ++i) {
    std::size_t j = 0;
    for (; j < needle_.size(); ++j) {
      char c = hay[i + j];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != needle_[j]) break;
    }
    if (j == needle_.size()) return true;
  }
  return false;
}

}  // namespace vyx::zuzove
