#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace vyx::core {

enum class PercentError : std::uint8_t {
  kInvalidEscape,  // "invalid percent escape": '%' not followed by two hex digits
};
std::string_view message(PercentError e) noexcept;

// Decodes one URL component (user name, password, path): every "%XY" becomes the byte 0xXY,
// everything else is kept as it is ('+' included: this is not form encoding). The result is
// bytes; whether they must be UTF-8 is the caller's rule.
std::expected<std::string, PercentError> percent_decode(std::string_view component);

}  // namespace vyx::core
