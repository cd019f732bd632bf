// The SDK's error: one enumeration shared by every SDK layer and the tool adapter, each
// variant with its fixed message. The mesh handle, typed RPC and agent tasks produce only
// Adapter and Config; the other variants belong to the SDK's bus and stream surfaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "bus/error.h"
#include "mesh/channel/membership.h"
#include "mesh/node/node_error.h"

namespace vyx::sdk {

class SdkError {
 public:
  enum class Kind : std::uint8_t {
    Shutdown,              // "node has been shut down"
    Ingestion,             // "ingestion failed: {detail}"
    Sampled,               // "event dropped due to sampling"
    NoRoutableShard,       // "event has no routable shard"
    Poll,                  // "poll failed: {detail}"
    Adapter,               // "adapter error: {detail}"
    Serialization,         // "serialization error: {detail}", the JSON error's text
    Config,                // "invalid configuration: {detail}"
    TransportUnavailable,  // "mesh transport not available"
    Backpressure,          // "stream backpressure: queue full"
    NotConnected,          // "stream not connected"
    MembershipRejected,    // "channel membership rejected: {reason}", the reason as None / Some(Name)
  };

  static SdkError shutdown() { return SdkError(Kind::Shutdown, {}); }
  static SdkError ingestion(std::string detail) { return SdkError(Kind::Ingestion, std::move(detail)); }
  static SdkError sampled() { return SdkError(Kind::Sampled, {}); }
  static SdkError no_routable_shard() { return SdkError(Kind::NoRoutableShard, {}); }
  static SdkError poll(std::string detail) { return SdkError(Kind::Poll, std::move(detail)); }
  static SdkError adapter(std::string detail) { return SdkError(Kind::Adapter, std::move(detail)); }
  // The adapter error's display text; the value itself is not kept.
  static SdkError from(const bus::AdapterError& e) { return adapter(bus::message(e)); }
  static SdkError from(const mesh::node::NodeError& e) { return from(mesh::node::to_adapter_error(e)); }
  static SdkError serialization(std::string json_error) { return SdkError(Kind::Serialization, std::move(json_error)); }
  static SdkError config(std::string detail) { return SdkError(Kind::Config, std::move(detail)); }
  static SdkError transport_unavailable() { return SdkError(Kind::TransportUnavailable, {}); }
  static SdkError backpressure() { return SdkError(Kind::Backpressure, {}); }
  static SdkError not_connected() { return SdkError(Kind::NotConnected, {}); }
  static SdkError membership_rejected(std::optional<mesh::channel::AckReason> reason);

  Kind kind() const noexcept { return kind_; }
  // The variant's payload text (empty for the variants without one).
  const std::string& detail() const noexcept { return detail_; }
  std::string message() const;

 private:
  SdkError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

inline std::string message(const SdkError& e) { return e.message(); }

}  // namespace vyx::sdk
