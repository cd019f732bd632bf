// The frame of the mesh functions (mesh_handle.h).
#include <cstdlib>

#include "core/rt/guarded_runtime.h"
#include "core/utf8.h"
#include "ffi/mesh_handle.h"

namespace vyx::ffi::mesh {

MeshTable& mesh_table() noexcept {
  static MeshTable* const table = new MeshTable;  // never destroyed: tokens outlive static teardown
  return *table;
}

StreamTable& stream_table() noexcept {
  static StreamTable* const table = new StreamTable;
  return *table;
}

const rt::Handle& runtime() {
  return rt::interface_runtime(
      "FATAL: mesh FFI vyx runtime build failure ({}); aborting to avoid panic across the FFI boundary");
}

void refuse_inside_runtime() noexcept {
  // Every runtime of the library (the bus's, the Python module's, the logs', the blob stores',
  // this one) marks its threads, and the threads inside its block_on, in one thread-local mark.
  rt::detail::abort_if_in_runtime(
      "FATAL: mesh FFI called from inside a vyx runtime context; aborting to avoid runtime-in-runtime panic across "
      "the FFI boundary");
}

std::int32_t write_string_out(std::string_view text, char** out, std::size_t* out_len) noexcept {
  if (out == nullptr || out_len == nullptr) return VYX_ERR_NULL;
  char* copy = copy_c_string(text);
  if (copy == nullptr) {
    if (text.find('\0') == std::string_view::npos) std::abort();  // out of memory
    return VYX_ERR_INTERNAL;
  }
  *out = copy;
  *out_len = text.size();
  return VYX_OK;
}

std::optional<std::string_view> utf8(const char* p) noexcept {
  const std::string_view s(p);
  if (!core::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace vyx::ffi::mesh
