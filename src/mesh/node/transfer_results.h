// What a chunk fetch and a transfer control send report.
#pragma once

#include <expected>

#include "mesh/node/node_error.h"
#include "storage/blob/error.h"
#include "transport/shared_bytes.h"

namespace vyx::mesh::node::transfer {

using FetchResult = blob::BlobResult<transport::SharedBytes>;
// kNoSession without a session to the peer, else the send's own failure (kTimeout, kConnection).
using ControlResult = std::expected<void, NodeError>;

}  // namespace vyx::mesh::node::transfer
