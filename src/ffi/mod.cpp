// C functions of the bus family.
#include "vyx/vyx.h"

#include "core/version.h"

extern "C" VYX_API const char* vyx_version(void) { return vyx::core::version().data(); }
