// What a send reports, and the bounds and texts a sender's host shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "mesh/node/node_error.h"
#include "transport/header.h"

namespace vyx::mesh::node::sends {

// A send's failure has the kind of its cause: kUnknownPeer (no session with the peer),
// kInvalidArgument (too large for one packet), kTimeout (the socket stayed unwritable past the
// deadline), kConnection (the socket refused it).
using SendResult = std::expected<void, NodeError>;

// The largest single event of one packet.
inline constexpr std::size_t kMaxEventSize = transport::MAX_EVENT_SIZE;

// A duration in message texts: "5s", or "250ms" when not whole seconds.
std::string short_duration(std::chrono::milliseconds d);

}  // namespace vyx::mesh::node::sends
