// What a send reports.
#pragma once

#include <expected>

#include "bus/error.h"

namespace vyx::mesh::node::sends {

using SendResult = std::expected<void, bus::AdapterError>;

}  // namespace vyx::mesh::node::sends
