#include "core/hex.h"

#include <sodium.h>

namespace vyx::core {

std::string_view message(HexError e) noexcept {
  switch (e) {
    case HexError::kOddLength: return "odd number of hex digits";
    case HexError::kInvalidDigit: return "invalid hex digit";
    case HexError::kWrongLength: return "hex text has the wrong length";
  }
  return "invalid hex";
}

std::string to_hex(ByteView bytes) {
  if (bytes.empty()) return {};  // libsodium's pointers must not be null
  // libsodium writes a terminating NUL after the digits.
  std::string out(bytes.size() * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  out.pop_back();
  return out;
}

std::expected<void, HexError> from_hex_into(std::string_view text, std::span<std::uint8_t> out) {
  if (text.size() % 2 != 0) return std::unexpected(HexError::kOddLength);
  if (text.size() / 2 != out.size()) return std::unexpected(HexError::kWrongLength);
  if (out.empty()) return {};
  std::size_t written = 0;
  // With no ignore set and no end pointer, libsodium refuses any byte that is not a digit.
  if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written,
                     nullptr) != 0 ||
      written != out.size()) {
    return std::unexpected(HexError::kInvalidDigit);
  }
  return {};
}

std::expected<Bytes, HexError> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::unexpected(HexError::kOddLength);
  Bytes out(text.size() / 2);
  if (auto r = from_hex_into(text, out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace vyx::core
