#include "sdk/consent/capability_id.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

#include "core/bytes.h"
#include "core/utf8.h"
#include "crypto/siphash.h"

namespace vyx::sdk::consent {

namespace {

// Characters with the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point of a well-formed character of `len` bytes at `p`.
char32_t decode(const unsigned char* p, std::size_t len) noexcept {
  if (len == 1) return p[0];
  char32_t c = p[0] & (0xFF >> (len + 1));
  for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (p[i] & 0x3F);
  return c;
}

// Length of the white-space character that begins `s`, 0 when it does not begin with one.
std::size_t leading_space(std::string_view s) noexcept {
  const auto ch = core::first_utf8_char(s);
  if (!ch.valid) return 0;
  return is_white_space(decode(reinterpret_cast<const unsigned char*>(s.data()), ch.length)) ? ch.length : 0;
}

// Length of the white-space character that ends `s`, 0 when it does not end with one.
std::size_t trailing_space(std::string_view s) noexcept {
  const std::size_t max_back = std::min<std::size_t>(4, s.size());
  for (std::size_t back = 1; back <= max_back; ++back) {
    const auto c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: the character starts further back
    const std::string_view tail = s.substr(s.size() - back);
    const auto ch = core::first_utf8_char(tail);
    if (!ch.valid || ch.length != back) return 0;
    return is_white_space(decode(reinterpret_cast<const unsigned char*>(tail.data()), back)) ? back : 0;
  }
  return 0;
}

std::string_view trim(std::string_view s) noexcept {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// One optional "+", then at least one digit of `base`, nothing else, no overflow.
std::optional<std::uint64_t> read_unsigned(std::string_view s, int base) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  // from_chars takes no sign and no prefix of its own, so every byte must be a digit.
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::string canonical_provider(std::string_view label) {
  const std::string_view t = trim(label);
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    if (auto v = read_unsigned(t.substr(2), 16)) return std::to_string(*v);
    return std::string(t);
  }
  if (auto v = read_unsigned(t, 10)) return std::to_string(*v);
  return std::string(t);
}

std::string CapabilityIdError::message() const {
  switch (code) {
    case CapabilityIdErrc::MissingSlash:
      return fmt::format("capability id `{}` must be `provider/capability` (missing `/`)", input);
    case CapabilityIdErrc::EmptyPart:
      return fmt::format("capability id `{}` has an empty provider or capability", input);
  }
  return "capability id error";
}

CapabilityId::CapabilityId(std::string_view provider, std::string_view capability)
    : provider_(canonical_provider(provider)), capability_(capability) {}

CapabilityId CapabilityId::of_node(std::uint64_t node, std::string_view capability) {
  CapabilityId id;
  char digits[std::numeric_limits<std::uint64_t>::digits10 + 1];
  id.provider_.assign(digits, static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, node).ptr - digits));
  id.capability_ = capability;
  return id;
}

std::expected<CapabilityId, CapabilityIdError> CapabilityId::parse(std::string_view text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(CapabilityIdError{CapabilityIdErrc::MissingSlash, std::string(text)});
  }
  const std::string_view provider = text.substr(0, slash);
  const std::string_view capability = text.substr(slash + 1);
  if (capability.empty() || trim(provider).empty()) {
    return std::unexpected(CapabilityIdError{CapabilityIdErrc::EmptyPart, std::string(text)});
  }
  return CapabilityId(provider, capability);
}

std::string CapabilityId::display() const {
  std::string out;
  out.reserve(provider_.size() + 1 + capability_.size());
  out += provider_;
  out += '/';
  out += capability_;
  return out;
}

std::uint64_t CapabilityId::stable_hash() const noexcept {
  // The two separators keep ("ab", "c") and ("a", "bc") apart without a second pass.
  Bytes buf;
  buf.reserve(provider_.size() + capability_.size() + 2);
  buf.insert(buf.end(), provider_.begin(), provider_.end());
  buf.push_back(0xFF);
  buf.insert(buf.end(), capability_.begin(), capability_.end());
  buf.push_back(0xFF);
  return crypto::siphash13(0, 0, buf);
}

bool DisplayOrder::operator()(const CapabilityId& a, const CapabilityId& b) const noexcept {
  // "provider/capability" compared byte by byte without building either text.
  const auto byte_at = [](const CapabilityId& id, std::size_t i) -> int {
    const std::string& p = id.provider();
    if (i < p.size()) return static_cast<unsigned char>(p[i]);
    if (i == p.size()) return '/';
    return static_cast<unsigned char>(id.capability()[i - p.size() - 1]);
  };
  const std::size_t na = a.provider().size() + 1 + a.capability().size();
  const std::size_t nb = b.provider().size() + 1 + b.capability().size();
  for (std::size_t i = 0, n = std::min(na, nb); i < n; ++i) {
    const int x = byte_at(a, i);
    const int y = byte_at(b, i);
    if (x != y) return x < y;
  }
  if (na != nb) return na < nb;
  return a.provider() < b.provider();
}

}  // namespace vyx::sdk::consent
