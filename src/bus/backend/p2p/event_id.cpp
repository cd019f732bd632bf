/*
 * Parses "A:B" ids into number pairs and orders ids by them, falling back to text when either does
 * not parse.
 */
#include "bus/backend/p2p/internal/event_id.h"

namespace vyx::bus::backend::p2p::event_id_gt {

namespace {

std::optional<std::uint64_t> parse_u64(std::string_view s) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v never wraps: at v = 1844674407370955161 a digit 5 still fits
    // and a 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

}  // namespace

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_id(std::string_view text) noexcept {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto a = parse_u64(text.substr(0, colon));
  auto b = parse_u64(text.substr(colon + 1));
  if (!a || !b) return std::nullopt;
  return std::pair{*a, *b};
}

bool greater(std::string_view id, std::string_view cursor) noexcept {
  const auto a = parse_id(id);
  const auto b = parse_id(cursor);
  // Pairs compare by A first, so "10:0" comes after "9:5", an order that comparing text would
  // reverse.
  if (a && b) return *a > *b;
  return id.compare(cursor) > 0;
}

}  // namespace vyx::bus::backend::p2p::event_id_gt
