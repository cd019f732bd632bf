#pragma once

#include <string_view>

namespace vyx::core {

// The library's version, "major.minor.patch".
std::string_view version() noexcept;

}  // namespace vyx::core
