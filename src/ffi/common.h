// Helpers every C family shares: the limits of C lengths, memory handed to the caller, and the
// guard that keeps exceptions from crossing the C boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "core/bytes.h"
#include "vyx/vyx.h"

namespace vyx::ffi {

// The calling thread's text for vyx_last_error: why its last failing call failed.
void set_last_error(std::string_view text) noexcept;

// Runs `body`, turning any exception (out of memory, a runtime stopped under a wait, the
// refusal of a runtime in a child made by fork()) into VYX_ERR_INTERNAL, its text kept for
// vyx_last_error: nothing may unwind across the C boundary.
template <class F>
std::int32_t guarded(F body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    set_last_error(e.what());
    return VYX_ERR_INTERNAL;
  } catch (...) {
    set_last_error("internal error");
    return VYX_ERR_INTERNAL;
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

// A copy in memory the caller releases with vyx_free_bytes (NULL for 0 bytes). VYX_ERR_NULL if
// either out pointer is NULL, else VYX_OK.
int alloc_bytes(ByteView src, std::uint8_t** out, std::size_t* out_len) noexcept;

}  // namespace vyx::ffi
