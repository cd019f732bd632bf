/*
 * Decodes percent escapes in one pass over the bytes, stopping at the first malformed escape.
 */
#include "core/percent.h"

#include "core/hex.h"

namespace vyx::core {

std::string_view message(PercentError e) noexcept {
  switch (e) {
    case PercentError::kInvalidEscape: return "invalid percent escape";
  }
  return "invalid percent escape";
}

std::expected<std::string, PercentError> percent_decode(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (std::size_t i = 0; i < component.size(); ++i) {
    const char c = component[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    // Keeps the two reads below in bounds: "a%4" has only 2 bytes left at the '%'.
    if (component.size() - i < 3) return std::unexpected(PercentError::kInvalidEscape);
    const int hi = hex_value(component[i + 1]);
    const int lo = hex_value(component[i + 2]);
    if (hi < 0 || lo < 0) return std::unexpected(PercentError::kInvalidEscape);
    out.push_back(static_cast<char>(hi << 4 | lo));
    // Decoded bytes are not scanned again: "%2541" gives "%41".
    i += 2;
  }
  return out;
}

}  // namespace vyx::core
