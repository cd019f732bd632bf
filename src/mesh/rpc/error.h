// The errors of the vRPC call paths and of serving a service.
#pragma once

#include "bus/error.h"
#include "mesh/rpc/codec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vyx::mesh::rpc {

enum class CodecDirection : std::uint8_t { Encode, Decode };

// The error of every call path. An application status reaches the caller as the status of a
// Server error; status 8 never does (it becomes CapabilityDenied).
struct RpcError {
  enum class Kind : std::uint8_t { NoRoute, Timeout, Server, Transport, Codec, CapabilityDenied, Cancelled };
  Kind kind;
  std::uint64_t target = 0;       // NoRoute, CapabilityDenied
  std::uint64_t millis = 0;       // Timeout
  std::uint16_t status = 0;       // Server
  CodecDirection direction = CodecDirection::Encode;  // Codec
  std::string text;               // NoRoute: reason; Server, Codec: message; CapabilityDenied: service
  Headers headers;                // Server: the response headers
  SharedBytes body;               // Server: the response body as it arrived, UTF-8 or not
  bus::AdapterError transport{bus::AdapterErrc::kTransient, {}};  // Transport

  static RpcError no_route(std::uint64_t target, std::string reason);
  static RpcError timeout(std::uint64_t millis);
  static RpcError server(std::uint16_t status, std::string message, Headers headers = {});
  static RpcError transport_error(bus::AdapterError e);
  static RpcError codec(CodecDirection d, std::string message);
  static RpcError capability_denied(std::uint64_t target, std::string service);
  static RpcError cancelled();
};
// "no route to target 0x1f: <reason>", "timeout after 1500ms", "server returned status
// 0x0005: <message>", "transport: <adapter error>", "codec (Encode): <message>",
// "capability denied: target 0x1f does not authorize vrpc:<service>", "call cancelled by caller".
std::string message(const RpcError& e);

// What a call whose request frame could not leave because its server's node was declared failed,
// or went silent while the frame waited on it (AdapterError::peer_lost), fails with: a transport
// error whose text is this, then the send's own cause in parentheses. Any other failure of the
// send is the transport error as it came.
inline constexpr std::string_view kRequestStreamLostText = "request stream lost: the server's node failed or went silent";
RpcError request_send_error(bus::AdapterError e);

// "server returned status {:#06x}: {}".
std::string server_status_text(std::uint16_t status, std::string_view message);
// A response body as the message of a Server error: the text, or "<N bytes of non-utf8 body>".
std::string body_message(ByteView body);

// The error of serving a service. Each variant carries the text that fills its message.
struct ServeError {
  enum class Kind : std::uint8_t {
    InvalidServiceName,       // "invalid service name: {}"
    AlreadyServing,           // "already serving service `{}` on this node"
    PricedToolWithoutGate,    // "tool `{}` announces pricing_terms but this serve path ..."
    GatedToolWithoutPricing,  // "tool `{}` is served through the payment gate but ..."
    NoNodeAuthority,          // "protected service `{}` requires an installed node authority; ..."
    InvalidProtected,         // "invalid protected registration: {}"
    SubnetExportUnauthorized, // "subnet export not authorized: {}"
  };
  Kind kind;
  std::string text;
  // InvalidProtected of a subnet-exported registration: the subnet provisioning kind its text
  // names after "subnet:", as that kind's number (the node fills it; rpc knows no subnet kinds).
  std::optional<std::uint8_t> subnet_kind;
};
std::string message(const ServeError& e);

}  // namespace vyx::mesh::rpc
