#include "core/base64.h"

#include <sodium.h>

#include <fmt/format.h>

namespace vyx::core {

namespace {

int digit_value(char c) noexcept {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Only called once libsodium has refused the text: names the first fault.
Base64Fault classify(std::string_view text) noexcept {
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (c != '=' && digit_value(c) < 0) {
      return {Base64Error::kInvalidCharacter, i, static_cast<std::uint8_t>(c)};
    }
  }
  if (n % 4 != 0) return {Base64Error::kInvalidLength, n};
  const auto first_pad = text.find('=');
  if (first_pad == std::string_view::npos) return {Base64Error::kInvalidPadding, n};
  // '=' may only stand in the last one or two places, and only at the end.
  if (first_pad < n - 2 || text.find_first_not_of('=', first_pad) != std::string_view::npos) {
    return {Base64Error::kInvalidPadding, first_pad, static_cast<std::uint8_t>('=')};
  }
  const std::size_t pad = n - first_pad;
  const std::size_t last_at = first_pad - 1;
  const int unused_mask = pad == 2 ? 0x0F : 0x03;
  if (digit_value(text[last_at]) & unused_mask) {
    return {Base64Error::kNonZeroTrailingBits, last_at, static_cast<std::uint8_t>(text[last_at])};
  }
  return {Base64Error::kInvalidPadding, first_pad, static_cast<std::uint8_t>('=')};
}

}  // namespace

std::string_view message(Base64Error e) noexcept {
  switch (e) {
    case Base64Error::kInvalidCharacter: return "invalid base64 character";
    case Base64Error::kInvalidLength: return "base64 length is not a multiple of 4";
    case Base64Error::kInvalidPadding: return "invalid base64 padding";
    case Base64Error::kNonZeroTrailingBits: return "base64 has non-zero trailing bits";
  }
  return "invalid base64";
}

std::string describe(const Base64Fault& f) {
  std::string out(message(f.code));
  switch (f.code) {
    case Base64Error::kInvalidCharacter:
      out += fmt::format(" 0x{:02x} at offset {}", f.symbol, f.offset);
      break;
    case Base64Error::kInvalidLength: out += fmt::format(" (length {})", f.offset); break;
    case Base64Error::kInvalidPadding: out += fmt::format(" at offset {}", f.offset); break;
    case Base64Error::kNonZeroTrailingBits:
      out += fmt::format(" (last symbol '{}' at offset {})", static_cast<char>(f.symbol), f.offset);
      break;
  }
  return out;
}

std::string to_base64(ByteView bytes) {
  if (bytes.empty()) return {};  // libsodium's pointers must not be null
  constexpr int kVariant = sodium_base64_VARIANT_ORIGINAL;
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), kVariant), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), kVariant);
  out.pop_back();  // the terminating NUL
  return out;
}

std::expected<Bytes, Base64Fault> from_base64(std::string_view text) {
  if (text.empty()) return Bytes{};
  // libsodium's original variant requires the padding, refuses non-zero trailing bits and,
  // with no ignore set and no end pointer, any byte outside the alphabet.
  Bytes out(text.size() / 4 * 3 + 3);
  std::size_t written = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::unexpected(classify(text));
  }
  out.resize(written);
  return out;
}

}  // namespace vyx::core
