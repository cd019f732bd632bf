#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace vyx::core {

// Why a Base64 text was refused; the first fault found, in the order listed.
enum class Base64Error : std::uint8_t {
  kInvalidCharacter,  // "invalid base64 character" (whitespace included)
  kInvalidLength,     // "base64 length is not a multiple of 4"
  kInvalidPadding,    // "invalid base64 padding"
  kNonZeroTrailingBits,  // "base64 has non-zero trailing bits"
};
std::string_view message(Base64Error e) noexcept;

// A refusal with where it was found: for kInvalidCharacter the offending byte and its offset,
// for kNonZeroTrailingBits the last digit and its offset, for kInvalidPadding the offset of
// the misplaced '=', for kInvalidLength the text's length (in `offset`).
struct Base64Fault {
  Base64Error code;
  std::size_t offset = 0;
  std::uint8_t symbol = 0;
};
inline std::string_view message(const Base64Fault& f) noexcept { return message(f.code); }
// The fixed text followed by the detail, e.g. "invalid base64 character 0x21 at offset 3".
std::string describe(const Base64Fault& f);

// Standard Base64 (RFC 4648 alphabet with '+' and '/'), always padded with '='.
std::string to_base64(ByteView bytes);

// The inverse of to_base64 and nothing more: every text has at most one accepted form, so
// padding is required and the unused low bits of the last digit must be zero.
std::expected<Bytes, Base64Fault> from_base64(std::string_view text);

}  // namespace vyx::core
