// What a stream send reports (the error itself is in streams.h).
#pragma once

#include <expected>

namespace vyx::mesh::node::streams {

struct StreamError;
using StreamResult = std::expected<void, StreamError>;

}  // namespace vyx::mesh::node::streams
