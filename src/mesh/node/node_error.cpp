#include "mesh/node/node_error.h"

#include "mesh/node/channels/membership_requests.h"
#include "mesh/node/sends/sends.h"

namespace vyx::mesh::node {

std::string message(const NodeError& e) {
  switch (e.code) {
    case NodeErrc::kStreamBackpressured: return "publish: stream " + sends::hex_id(e.stream_id) + " backpressured";
    case NodeErrc::kStreamClosed: return "publish: stream " + sends::hex_id(e.stream_id) + " closed";
    case NodeErrc::kMembershipRejected:
      return std::string(channels::kRejectedPrefix) + std::string(channel::debug_text(e.reason));
  }
  return {};
}

bus::AdapterError to_adapter_error(const NodeError& e) { return bus::AdapterError::connection(message(e)); }

}  // namespace vyx::mesh::node
