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

// The blob and transport families' names for it: one function, one address, three symbols, so
// that any byte buffer of the interface goes back through any of them.
VYX_API void vyx_blob_free_buffer(uint8_t* ptr, size_t len) __attribute__((alias("vyx_free_bytes")));
VYX_API void vyx_transport_free_buffer(uint8_t* ptr, size_t len) __attribute__((alias("vyx_free_bytes")));

}  // extern "C"
