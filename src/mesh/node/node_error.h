// The node's own refusals that callers decide on, told apart by their code. Each has its fixed
// text, given by message(); paths that report bus errors carry that text as a connection error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bus/error.h"
#include "mesh/channel/membership.h"

namespace vyx::mesh::node {

enum class NodeErrc : std::uint8_t {
  kStreamBackpressured,  // "publish: stream 0x.. backpressured": no credit now; the peer's grant clears it
  kStreamClosed,         // "publish: stream 0x.. closed"
  kMembershipRejected,   // "membership request rejected: None" / "...: Some(Unauthorized)" / ...
};

struct NodeError {
  NodeErrc code = NodeErrc::kStreamClosed;
  std::uint64_t stream_id = 0;               // the two stream kinds
  std::optional<channel::AckReason> reason;  // kMembershipRejected: what the publisher answered

  static NodeError stream_backpressured(std::uint64_t stream) { return {NodeErrc::kStreamBackpressured, stream, {}}; }
  static NodeError stream_closed(std::uint64_t stream) { return {NodeErrc::kStreamClosed, stream, {}}; }
  static NodeError membership_rejected(std::optional<channel::AckReason> why) {
    return {NodeErrc::kMembershipRejected, 0, why};
  }
  friend bool operator==(const NodeError&, const NodeError&) = default;
};

std::string message(const NodeError& e);
// The same refusal on the paths that report bus errors: a connection error with its text.
bus::AdapterError to_adapter_error(const NodeError& e);

}  // namespace vyx::mesh::node
