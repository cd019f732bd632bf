/*
 * Renders a node error as text and carries failures between the node's error type and the bus's.
 * from_send brings a bus failure in and to_adapter_error takes a node failure out. The outward
 * direction takes its detail from message(), so both error types show the same text. A lost-peer
 * mark on a connection failure survives in both directions.
 */
#include "mesh/node/node_error.h"

#include "mesh/node/internal/sends/sends.h"
#include "mesh/node/island_types.h"
#include "mesh/node/membership_requests.h"

namespace vyx::mesh::node {

namespace {

constexpr const char* kAcceptAfterStartText =
    "Veva::accept called after start() \u2014 the dispatch loop is already consuming inbound packets and would race "
    "the responder handshake. Call accept() for every peer BEFORE invoking start().";

}  // namespace

NodeError NodeError::from_send(const bus::AdapterError& e) {
  switch (e.code) {
    case bus::AdapterErrc::kFatal: return refused(e.detail);
    case bus::AdapterErrc::kConnection: {
      NodeError n = connection(e.detail);
      n.peer_lost = e.peer_lost;
      return n;
    }
    // The remaining bus codes have no counterpart here, so the full bus text becomes the detail
    // and the original code can't be recovered from the result.
    default: return connection(bus::message(e));
  }
}

std::string message(const NodeError& e) {
  switch (e.code) {
    case NodeErrc::kStreamBackpressured: return "publish: stream " + sends::hex_id(e.stream_id) + " backpressured";
    case NodeErrc::kStreamClosed: return "publish: stream " + sends::hex_id(e.stream_id) + " closed";
    case NodeErrc::kMembershipRejected:
      return std::string(channels::kRejectedPrefix) + std::string(channel::debug_text(e.reason));
    case NodeErrc::kUnknownPeer: return "unknown peer";
    case NodeErrc::kShutDown: return "MeshNode has been shut down";
    case NodeErrc::kAcceptAfterStart: return kAcceptAfterStartText;
    case NodeErrc::kIslandRefused: return std::string(islands::kRefusedPrefix) + e.detail;
    case NodeErrc::kNoSession:
    case NodeErrc::kInvalidArgument:
    case NodeErrc::kTimeout:
    case NodeErrc::kConnection:
    case NodeErrc::kRefused:
    case NodeErrc::kDenied: return e.detail;
  }
  // Each enumerator returns above; a value outside the enum gets here and gives an empty string.
  return {};
}

bus::AdapterError to_adapter_error(const NodeError& e) {
  switch (e.code) {
    case NodeErrc::kNoSession: return bus::AdapterError::no_session_to(message(e));
    case NodeErrc::kAcceptAfterStart:
    case NodeErrc::kRefused:
    case NodeErrc::kIslandRefused: return bus::AdapterError::fatal(message(e));
    // Timeouts, denials and shutdown also become connection errors, so from_send would bring them
    // back as kConnection, not as the kind they were.
    default: {
      bus::AdapterError a = bus::AdapterError::connection(message(e));
      a.peer_lost = e.peer_lost;
      return a;
    }
  }
}

}  // namespace vyx::mesh::node
