// The overflow document reader of the C mesh blob adapter fed any text: it answers 0, or refuses
// with VYX_ERR_NOT_UTF8 or VYX_ERR_INVALID and leaves the settings as they were; a document it
// took reads back as one it takes again, giving the same document.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vyx/vyx.h"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::string config(VyxMeshBlobAdapterHandle* a) {
  char* doc = vyx_mesh_blob_adapter_overflow_config(a);
  require(doc != nullptr);
  std::string out(doc);
  vyx_free_string(doc);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static VyxRezazHandle* rz = vyx_rezaz_new(nullptr);
  static VyxMeshBlobAdapterHandle* a = vyx_mesh_blob_adapter_new(rz, "fuzz", 0, nullptr);
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] != 0) text += static_cast<char>(data[i]);
  }
  const std::string before = config(a);
  const std::int32_t rc = vyx_mesh_blob_adapter_set_overflow_config(a, text.c_str());
  require(rc == VYX_OK || rc == VYX_ERR_NOT_UTF8 || rc == VYX_ERR_INVALID);
  if (rc != VYX_OK) {
    require(config(a) == before);
    return 0;
  }
  const std::string after = config(a);
  require(vyx_mesh_blob_adapter_set_overflow_config(a, after.c_str()) == VYX_OK);
  require(config(a) == after);
  return 0;
}
