// The node's own error: what its host operations report, told apart by its code. Each code has
// its fixed text or carries the text of its detail, given by message(); paths that report bus
// errors turn it into one with to_adapter_error, which keeps the text and the error kind those
// paths have always shown.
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
  kNoSession,            // "<detail>": no session with the peer, so nothing was sent
  kUnknownPeer,          // "unknown peer": the address belongs to no peer with a session
  kInvalidArgument,      // "<detail>": what was asked cannot travel as given (too large, an unencodable name)
  kTimeout,              // "<detail>": no answer or no room within the bound ("handshake timeout", a datagram
                         // deadline, the announce lock's deadline)
  kConnection,           // "<detail>": the socket, the handshake or a reply channel failed
  kAcceptAfterStart,     // "Veva::accept called after start() ...": accept is for a node not started yet
  kRefused,              // "<detail>": refused for good (a node that cannot be built, a key that cannot be used,
                         // a heat rate that is not finite)
  kIslandRefused,        // "gang: <detail>": the node's own island fold refused the record
  kDenied,               // "<detail>": the node's own rules do not allow it ("channel: publish denied by channel ACL")
  kShutDown,             // "MeshNode has been shut down": the node stopped before the operation could end
};

struct NodeError {
  NodeErrc code = NodeErrc::kStreamClosed;
  std::uint64_t stream_id = 0;               // the two stream kinds
  std::optional<channel::AckReason> reason;  // kMembershipRejected: what the publisher answered
  std::string detail;                        // the kinds whose text is "<detail>"
  // kConnection: the peer's node was declared failed, or went silent while the send waited on
  // it (what to_adapter_error passes on as AdapterError::peer_lost).
  bool peer_lost = false;

  static NodeError stream_backpressured(std::uint64_t stream) { return {NodeErrc::kStreamBackpressured, stream, {}, {}}; }
  static NodeError stream_closed(std::uint64_t stream) { return {NodeErrc::kStreamClosed, stream, {}, {}}; }
  static NodeError membership_rejected(std::optional<channel::AckReason> why) {
    return {NodeErrc::kMembershipRejected, 0, why, {}};
  }
  static NodeError no_session(std::string text) { return with(NodeErrc::kNoSession, std::move(text)); }
  static NodeError unknown_peer() { return {NodeErrc::kUnknownPeer, 0, {}, {}}; }
  static NodeError invalid_argument(std::string text) { return with(NodeErrc::kInvalidArgument, std::move(text)); }
  static NodeError timeout(std::string text) { return with(NodeErrc::kTimeout, std::move(text)); }
  static NodeError connection(std::string text) { return with(NodeErrc::kConnection, std::move(text)); }
  static NodeError lost_peer(std::string text) {
    NodeError e = with(NodeErrc::kConnection, std::move(text));
    e.peer_lost = true;
    return e;
  }
  static NodeError accept_after_start() { return {NodeErrc::kAcceptAfterStart, 0, {}, {}}; }
  static NodeError refused(std::string text) { return with(NodeErrc::kRefused, std::move(text)); }
  static NodeError island_refused(std::string why) { return with(NodeErrc::kIslandRefused, std::move(why)); }
  static NodeError denied(std::string text) { return with(NodeErrc::kDenied, std::move(text)); }
  static NodeError shut_down() { return {NodeErrc::kShutDown, 0, {}, {}}; }
  // A failure reported as a bus error: a fatal one is refused, every other one a connection
  // failure with the same text.
  static NodeError from_send(const bus::AdapterError& e);

  friend bool operator==(const NodeError&, const NodeError&) = default;

 private:
  static NodeError with(NodeErrc code, std::string text) { return {code, 0, {}, std::move(text)}; }
};

std::string message(const NodeError& e);
// The same failure on the paths that report bus errors: kAcceptAfterStart, kRefused and
// kIslandRefused are fatal, every other kind a connection error (kNoSession and a lost peer marked as such), with
// message(e) as the detail.
bus::AdapterError to_adapter_error(const NodeError& e);

}  // namespace vyx::mesh::node
