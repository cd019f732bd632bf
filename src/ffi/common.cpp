#include "ffi/common.h"

#include <cstdlib>
#include <cstring>


namespace vyx::ffi {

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
