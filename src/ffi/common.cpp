#include "ffi/common.h"

#include <cstdlib>
#include <cstring>

#include "core/json_reader.h"
#include "mesh/channel/channel_name.h"
#include "mesh/identity/token.h"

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
  if (out == nullptr || out_len == nullptr) return -1;
  std::uint8_t* copy = nullptr;
  if (!src.empty()) {
    copy = static_cast<std::uint8_t*>(std::malloc(src.size()));
    if (copy == nullptr) std::abort();  // the caller has no way to tell a lost buffer
    std::memcpy(copy, src.data(), src.size());
  }
  *out = copy;
  *out_len = src.size();
  return 0;
}

std::optional<std::uint64_t> channel_name_to_hash(std::string_view name) noexcept {
  try {
    auto valid = mesh::channel::ChannelName::create(name);
    if (!valid) return std::nullopt;
    return mesh::channel::channel_hash(valid->str());
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::uint32_t> parse_scope_list(std::string_view json) noexcept {
  try {
    auto doc = core::json::Document::parse(json);
    if (!doc || !doc->root().is_array()) return std::nullopt;
    std::uint32_t bits = 0;
    for (auto item : doc->root().elements()) {
      if (!item.is_string()) return std::nullopt;
      bool known = false;
      for (const auto& w : mesh::identity::kScopeWords) {
        if (item.as_string() == w.word) {
          bits |= w.bit.bits;
          known = true;
          break;
        }
      }
      if (!known) return std::nullopt;
    }
    return bits;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vyx::ffi
