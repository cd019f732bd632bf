/*
 * Turns an SdkError into text: the kind picks a fixed wording, and detail_ is appended for the
 * kinds that carry one. A membership reason is rendered to text on construction, so the error
 * keeps no AckReason.
 */
#include "sdk/mesh/sdk_error.h"

namespace vyx::sdk {


SdkError SdkError::membership_rejected(std::optional<mesh::channel::AckReason> reason) {
  return SdkError(Kind::MembershipRejected, std::string(mesh::channel::debug_text(reason)));
}

std::string SdkError::message() const {
  // Without a default label, compilers that check enum switches can warn when a new kind has no
  // case.
  switch (kind_) {
    case Kind::Shutdown: return "node has been shut down";
    case Kind::Ingestion: return "ingestion failed: " + detail_;
    case Kind::Sampled: return "event dropped due to sampling";
    case Kind::NoRoutableShard: return "event has no routable shard";
    case Kind::Poll: return "poll failed: " + detail_;
    case Kind::Adapter: return "adapter error: " + detail_;
    case Kind::Serialization: return "serialization error: " + detail_;
    case Kind::Config: return "invalid configuration: " + detail_;
    case Kind::TransportUnavailable: return "mesh transport not available";
    case Kind::Backpressure: return "stream backpressure: queue full";
    case Kind::NotConnected: return "stream not connected";
    case Kind::MembershipRejected: return "channel membership rejected: " + detail_;
  }
  // Reached only if kind_ holds no listed value; without it the function could end without
  // returning.
  return "adapter error: " + detail_;
}

}  // namespace vyx::sdk
