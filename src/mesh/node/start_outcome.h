// What a start call did.
#pragma once

#include <cstdint>

namespace vyx::mesh::node::lifecycle {

enum class StartOutcome : std::uint8_t {
  kStarted,           // the loops were spawned
  kAlreadyStarted,    // an earlier start did it; nothing spawned
  kAcceptInProgress,  // a responder handshake reads the socket; nothing spawned, start again later
  kShutDown,          // the node was shut down (or dropped); nothing spawned
};

}  // namespace vyx::mesh::node::lifecycle
