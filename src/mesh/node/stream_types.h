// What a host opens a stream with and gets back from it, apart from the stream machinery.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace vyx::mesh::node::streams {

// A stream's transmit window when its opener names none.
inline constexpr std::uint32_t DEFAULT_STREAM_WINDOW_BYTES = 65536;

enum class Reliability : std::uint8_t { FireAndForget = 0, Reliable = 1 };

struct StreamConfig {
  std::uint32_t window_bytes = DEFAULT_STREAM_WINDOW_BYTES;  // 0: no credit accounting
  std::uint8_t fairness_weight = 1;
  Reliability reliability = Reliability::FireAndForget;
  bool scheduled = false;  // packets go through the router's fair scheduler
};

// What open_stream hands out and every send takes. The session's stream keeps the settings
// of its first open; a handle's own reliability and scheduling govern the sends made with it.
struct Stream {
  std::uint64_t peer_node_id = 0;
  std::uint64_t stream_id = 0;
  std::uint64_t epoch = 0;
  StreamConfig config;
};

// The text of a send refused because the failure detector declared the receiver failed.
inline constexpr const char* kReceiverDeclaredFailed = "the receiver's node was declared failed";
// The text of a send in pieces that waited for room among the receiver's unfinished messages
// from this node (a session's stream sends, publishes, calls and pushes alike) for the whole of
// its budget while the messages ahead made no progress.
inline constexpr const char* kPiecesStalled =
    "stream pieces stalled: the receiver's room for messages in pieces stayed taken, with no progress, within the send budget";
// The text of a send on a session that a newer one of the receiver replaced (its node started
// again under the same identity, say).
inline constexpr const char* kReceiverSessionReplaced = "the receiver's session was replaced by a newer one";
// The text of a send that ended, or was refused, because this node shut down.
inline constexpr const char* kSenderShutDown = "MeshNode has been shut down";

struct StreamError {
  enum class Kind : std::uint8_t { kBackpressure, kNotConnected, kTransport };
  Kind kind = Kind::kTransport;
  std::string text;  // of kTransport, and of kNotConnected when the reason is known

  static StreamError backpressure() { return {Kind::kBackpressure, {}}; }
  static StreamError not_connected() { return {Kind::kNotConnected, {}}; }
  // Not connected because the receiver was declared failed: a send on its session is refused
  // until it is heard from again or a new session replaces it.
  static StreamError peer_failed() { return {Kind::kNotConnected, kReceiverDeclaredFailed}; }
  // Not connected because a newer session of the receiver replaced the one sent on: nothing
  // on the old one is heard any more.
  static StreamError session_replaced() { return {Kind::kNotConnected, kReceiverSessionReplaced}; }
  // Not connected because this node shut down: its sessions take no more sends.
  static StreamError shut_down() { return {Kind::kNotConnected, kSenderShutDown}; }
  static StreamError transport(std::string t) { return {Kind::kTransport, std::move(t)}; }
  friend bool operator==(const StreamError&, const StreamError&) = default;
};
// "backpressure", "not connected" (or "not connected: " and its reason), or the transport text.
std::string message(const StreamError& e);

struct StreamStats {
  std::uint64_t tx_seq = 0;
  std::uint64_t rx_seq = 0;
  std::uint64_t inbound_pending = 0;
  std::uint64_t last_activity_ns = 0;
  std::uint64_t backpressure_events = 0;
  std::uint64_t credit_grants_received = 0;
  std::uint64_t credit_grants_sent = 0;
  std::uint32_t tx_credit_remaining = 0;
  std::uint32_t tx_window = 0;
  bool active = false;
};

}  // namespace vyx::mesh::node::streams
