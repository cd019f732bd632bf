// Helpers every C family shares: the limits of C lengths, memory handed to the caller, and the
// channel-name and scope-list arguments of the token functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace vyx::ffi {

// The result code of a call that failed inside (out of memory, a runtime stopped under a
// wait), in every family.
inline constexpr std::int32_t kInternal = -99;

// Runs `body`, turning any exception into kInternal: nothing may unwind across the C boundary.
template <class F>
std::int32_t guarded(F body) noexcept {
  try {
    return body();
  } catch (...) {
    return kInternal;
  }
}

// Lengths above the largest signed size are refused: no object can be that large.
inline constexpr std::size_t kMaxLength = static_cast<std::size_t>(PTRDIFF_MAX);

// Bytes from a C pointer and length; the pointer may be NULL only when the length is 0.
inline ByteView bytes_of(const std::uint8_t* p, std::size_t n) noexcept {
  return n == 0 ? ByteView{} : ByteView{p, n};
}
inline std::string_view text_of(const std::uint8_t* p, std::size_t n) noexcept {
  return n == 0 ? std::string_view{} : std::string_view{reinterpret_cast<const char*>(p), n};
}

// A NUL-terminated copy in memory the caller releases with vyx_free_string; nullptr when the
// text holds a NUL byte (it could not be read back whole).
char* copy_c_string(std::string_view s) noexcept;

// A copy in memory the caller releases with vyx_free_bytes (NULL for 0 bytes). -1 if either
// out pointer is NULL, else 0.
int alloc_bytes(ByteView src, std::uint8_t** out, std::size_t* out_len) noexcept;

// The channel hash of a valid channel name (XXH3-64, seed 0, of its bytes); nothing for a
// name the channel-name rules refuse.
std::optional<std::uint64_t> channel_name_to_hash(std::string_view name) noexcept;

// A JSON array of scope words (white space around it allowed, nothing after it), OR-ed into
// scope bits; nothing for any other word, JSON shape or trailing text.
std::optional<std::uint32_t> parse_scope_list(std::string_view json) noexcept;

}  // namespace vyx::ffi
