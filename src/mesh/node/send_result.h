// What a send reports, and the bounds and texts a sender's host shows.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "mesh/node/node_error.h"
#include "transport/header.h"
#include "transport/pieces.h"

namespace vyx::mesh::node::sends {

// A send's failure has the kind of its cause: kUnknownPeer (no session with the peer),
// kInvalidArgument (larger than the peer can be sent), kTimeout (the socket stayed unwritable past the
// deadline), kConnection (the socket refused it).
using SendResult = std::expected<void, NodeError>;

// The largest single event of one packet.
inline constexpr std::size_t kMaxEventSize = transport::MAX_EVENT_SIZE;
// The largest event sent in pieces, to a peer that takes them.
inline constexpr std::size_t kMaxPiecedEventSize = transport::MAX_MESSAGE_SIZE;

// The largest event a send carries to a peer: one packet's, or a message in pieces' when the
// peer takes pieces.
constexpr std::size_t max_event_for(bool takes_pieces) noexcept {
  return takes_pieces ? kMaxPiecedEventSize : kMaxEventSize;
}

// The refusal of an event past `limit` (max_event_for): "payload of N bytes exceeds the
// 8104-byte limit of one packet" toward a peer that takes no pieces, "... exceeds the
// 8388608-byte limit of a message in pieces" toward one that does; prefixed by `area`.
NodeError payload_too_large(std::string_view area, std::size_t size, std::size_t limit = kMaxEventSize);

// The refusal of the first of `events` past what a send carries to its peer, nothing when all
// fit. The peer's limit (`limit_of()`, a max_event_for) is looked up only once an event passes
// one packet.
template <typename Events, typename LimitOf>
std::optional<NodeError> oversized_event(std::string_view area, const Events& events, LimitOf&& limit_of) {
  std::size_t limit = kMaxEventSize;
  bool looked_up = false;
  for (const auto& e : events) {
    if (e.size() <= limit) continue;
    if (!looked_up) {
      limit = limit_of();
      looked_up = true;
      if (e.size() <= limit) continue;
    }
    return payload_too_large(area, e.size(), limit);
  }
  return std::nullopt;
}

// A duration in message texts: "5s", or "250ms" when not whole seconds.
std::string short_duration(std::chrono::milliseconds d);

}  // namespace vyx::mesh::node::sends
