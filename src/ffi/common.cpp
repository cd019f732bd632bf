#include "ffi/common.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace vyx::ffi {

namespace {
thread_local std::string t_last_error;
}  // namespace

void set_last_error(std::string_view text) noexcept {
  try {
    t_last_error.assign(text);
  } catch (...) {
    t_last_error.clear();  // out of memory: no text rather than none at all
  }
}

char* copy_c_string(std::string_view s) noexcept {
  if (s.find('\0') != std::string_view::npos) return nullptr;
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out == nullptr) return nullptr;
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

int alloc_bytes(ByteView src, std::uint8_t** out, std::size_t* out_len) noexcept {
  if (out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  std::uint8_t* copy = nullptr;
  if (!src.empty()) {
    copy = static_cast<std::uint8_t*>(std::malloc(src.size()));
    if (copy == nullptr) std::abort();  // the caller has no way to tell a lost buffer
    std::memcpy(copy, src.data(), src.size());
  }
  *out = copy;
  *out_len = src.size();
  return VYX_OK;
}

}  // namespace vyx::ffi

extern "C" VYX_API const char* vyx_last_error(void) { return vyx::ffi::t_last_error.c_str(); }
