#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace vyx::core {

// Why a hexadecimal text was refused.
enum class HexError : std::uint8_t {
  kOddLength,     // "odd number of hex digits"
  kInvalidDigit,  // "invalid hex digit"
  kWrongLength,   // "hex text has the wrong length"
};
std::string_view message(HexError e) noexcept;

// The value of one hexadecimal digit (either case), or -1 for any other character.
constexpr int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lowercase hexadecimal, two digits per byte. Constant time in the byte values, so key
// material may be written out this way.
std::string to_hex(ByteView bytes);

// Strict decoding: an even number of digits and nothing else (no prefix, no whitespace);
// upper-case digits are accepted.
std::expected<Bytes, HexError> from_hex(std::string_view text);

// Decodes exactly out.size() bytes; any other length of text is kWrongLength.
std::expected<void, HexError> from_hex_into(std::string_view text, std::span<std::uint8_t> out);

template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, HexError> from_hex_array(std::string_view text) {
  std::array<std::uint8_t, N> out{};
  if (auto r = from_hex_into(text, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace vyx::core
