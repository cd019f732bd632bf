// The library-wide C functions: version and the release of memory handed to callers.
#include <cstdlib>

#include "core/version.h"
#include "vyx/vyx.h"

extern "C" {

VYX_API const char* vyx_version(void) { return vyx::core::version().data(); }

VYX_API void vyx_free_string(char* s) { std::free(s); }

VYX_API void vyx_free_bytes(uint8_t* ptr, size_t len) {
  if (ptr != nullptr && static_cast<std::ptrdiff_t>(len) > 0) std::free(ptr);
}

}  // extern "C"
