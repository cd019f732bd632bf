/*
 * Hands out the text of the VYX_VERSION_STRING macro as a view.
 */
#include "core/version.h"

namespace vyx::core {

std::string_view version() noexcept { return VYX_VERSION_STRING; }

}  // namespace vyx::core
