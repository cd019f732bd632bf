// What the node's NAT-traversal operations report: their error and a node's NAT class.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vyx::mesh::node::connect {

// The error of the node's NAT-traversal operations, shown as "traversal: " followed by the
// kind's word and, for the two kinds that carry a text, ": " and the text.
enum class TraversalErrc : std::uint8_t {
  kReflexTimeout,       // "reflex-timeout"
  kPeerNotReachable,    // "peer-not-reachable"
  kTransport,           // "transport" (with a text)
  kRendezvousNoRelay,   // "rendezvous-no-relay"
  kRendezvousRejected,  // "rendezvous-rejected" (with a text)
  kPunchFailed,         // "punch-failed"
  kPortMapUnavailable,  // "port-map-unavailable"
  kUnsupported,         // "unsupported"
};
struct TraversalError {
  TraversalErrc kind = TraversalErrc::kUnsupported;
  std::string text;
  friend bool operator==(const TraversalError&, const TraversalError&) = default;
};
std::string_view word(TraversalErrc kind) noexcept;
std::string message(const TraversalError& e);

enum class NatClass : std::uint8_t { kUnknown = 0, kOpen = 1, kCone = 2, kSymmetric = 3 };
// "unknown", "open", "cone", "symmetric".
std::string_view word(NatClass c) noexcept;

}  // namespace vyx::mesh::node::connect
