// A stream send for a caller that waits its own way: the Python binding's main thread, whose
// waits a Ctrl-C ends.
#pragma once

#include <variant>
#include <vector>

#include "core/rt/join_handle.h"
#include "mesh/node/stream_result.h"
#include "mesh/node/stream_types.h"
#include "transport/shared_bytes.h"

namespace vyx::mesh::node {

class MeshNode;

// The outcome of a send that ended on the calling thread (sealed and sent while the credit
// lasted), or the rest of one that must wait for credit, which the caller runs to its end as a
// task driven on its own thread.
std::variant<streams::StreamResult, rt::awaitable<streams::StreamResult>> start_send_on_stream(
    const MeshNode& node, streams::Stream stream, std::vector<transport::SharedBytes> events);

}  // namespace vyx::mesh::node
