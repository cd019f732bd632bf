// What a chunk fetch and a transfer control send report.
#pragma once

#include <expected>

#include "bus/error.h"
#include "transport/shared_bytes.h"
#include "storage/blob/error.h"

namespace vyx::mesh::node::transfer {

using FetchResult = blob::BlobResult<transport::SharedBytes>;
using ControlResult = std::expected<void, bus::AdapterError>;

}  // namespace vyx::mesh::node::transfer
