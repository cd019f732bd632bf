/*
 * Builds the errors of vRPC calls and turns call and serve errors into readable text. Each factory
 * starts from a bare kind and fills just the fields which that kind uses, leaving the rest at
 * their defaults, so a reader has to look at the kind before any other field. The message
 * overloads rely on that pairing: they pick a format by kind and read the matching fields.
 * Prefixes and number formats are added there, so the stored text stays the raw reason, message or
 * service name.
 */
#include "mesh/rpc/error.h"

#include "core/utf8.h"

#include <fmt/format.h>

namespace vyx::mesh::rpc {

RpcError RpcError::no_route(std::uint64_t target, std::string reason) {
  RpcError e{Kind::NoRoute};
  e.target = target;
  e.text = std::move(reason);
  return e;
}
RpcError RpcError::timeout(std::uint64_t millis) {
  RpcError e{Kind::Timeout};
  e.millis = millis;
  return e;
}
// Takes no response body and leaves that field at its default; code that holds the response bytes
// sets it on the result.
RpcError RpcError::server(std::uint16_t status, std::string message, Headers headers) {
  RpcError e{Kind::Server};
  e.status = status;
  e.text = std::move(message);
  e.headers = std::move(headers);
  return e;
}
RpcError RpcError::transport_error(bus::AdapterError a) {
  RpcError e{Kind::Transport};
  e.transport = std::move(a);
  return e;
}
RpcError request_send_error(bus::AdapterError e) {
  if (!e.peer_lost) return RpcError::transport_error(std::move(e));
  // The send's own cause is kept: a detail of "link down" gives a text that ends in "went silent
  // (link down)".
  std::string text(kRequestStreamLostText);
  text += " (";
  text += e.detail;
  text += ")";
  bus::AdapterError lost = bus::AdapterError::peer_lost_in(std::move(text));
  return RpcError::transport_error(std::move(lost));
}
RpcError RpcError::codec(CodecDirection d, std::string message) {
  RpcError e{Kind::Codec};
  e.direction = d;
  e.text = std::move(message);
  return e;
}
// Expects the bare service name, because message puts "vrpc:" in front of it.
RpcError RpcError::capability_denied(std::uint64_t target, std::string service) {
  RpcError e{Kind::CapabilityDenied};
  e.target = target;
  e.text = std::move(service);
  return e;
}
RpcError RpcError::cancelled() { return RpcError{Kind::Cancelled}; }

std::string server_status_text(std::uint16_t status, std::string_view message) {
  // The width of 6 counts the 0x prefix, which leaves four digits, enough for any 16-bit status: 5
  // prints as 0x0005.
  return fmt::format("server returned status {:#06x}: {}", status, message);
}

std::string body_message(ByteView body) {
  if (core::is_valid_utf8(as_text(body))) return std::string(as_text(body));
  return fmt::format("<{} bytes of non-utf8 body>", body.size());
}

std::string message(const RpcError& e) {
  // Without a default label, a compiler that checks enum switches can point out a kind added
  // without a text. The return after the switch serves values outside the enumerators.
  switch (e.kind) {
    case RpcError::Kind::NoRoute: return fmt::format("no route to target {:#x}: {}", e.target, e.text);
    case RpcError::Kind::Timeout: return fmt::format("timeout after {}ms", e.millis);
    case RpcError::Kind::Server: return server_status_text(e.status, e.text);
    case RpcError::Kind::Transport: return "transport: " + bus::message(e.transport);
    case RpcError::Kind::Codec:
      return fmt::format("codec ({}): {}", e.direction == CodecDirection::Encode ? "Encode" : "Decode", e.text);
    case RpcError::Kind::CapabilityDenied:
      return fmt::format("capability denied: target {:#x} does not authorize vrpc:{}", e.target, e.text);
    case RpcError::Kind::Cancelled: return "call cancelled by caller";
  }
  return "unknown rpc error";
}

// The text does not include subnet_kind; code that needs it reads the field.
std::string message(const ServeError& e) {
  switch (e.kind) {
    case ServeError::Kind::InvalidServiceName: return "invalid service name: " + e.text;
    case ServeError::Kind::AlreadyServing: return "already serving service `" + e.text + "` on this node";
    case ServeError::Kind::PricedToolWithoutGate:
      return "tool `" + e.text +
             "` announces pricing_terms but this serve path cannot enforce payment \u2014 serve paid tools via "
             "Veva::serve_tool_paid, or publish via ServerPublisher::publish_tools with payment_admission";
    case ServeError::Kind::GatedToolWithoutPricing:
      return "tool `" + e.text +
             "` is served through the payment gate but announces no pricing_terms \u2014 attach terms to the "
             "descriptor, or serve it free via Veva::serve_tool";
    case ServeError::Kind::NoNodeAuthority:
      return "protected service `" + e.text + "` requires an installed node authority; adopt one before serving";
    case ServeError::Kind::InvalidProtected: return "invalid protected registration: " + e.text;
    case ServeError::Kind::SubnetExportUnauthorized: return "subnet export not authorized: " + e.text;
  }
  return "unknown serve error";
}

}  // namespace vyx::mesh::rpc
