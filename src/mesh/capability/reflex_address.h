#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyx::mesh::capability {

// The address a node was seen from outside (its reflexive address), as an announcement
// carries it: IPv4 or IPv6 with a port, and for IPv6 the flow information and scope id.
// Kept as plain bytes so that the capability model needs no socket headers; the mesh node
// converts to and from its socket address type.
struct ReflexAddress {
  bool is_v6 = false;
  std::array<std::uint8_t, 16> ip{};  // IPv4 in the first 4 bytes
  std::uint16_t port = 0;
  std::uint32_t flowinfo = 0;  // IPv6 only; not part of the text form
  std::uint32_t scope_id = 0;  // IPv6 only

  static ReflexAddress v4(std::array<std::uint8_t, 4> ip, std::uint16_t port);
  static ReflexAddress v6(std::array<std::uint8_t, 16> ip, std::uint16_t port,
                          std::uint32_t flowinfo = 0, std::uint32_t scope_id = 0);

  // "a.b.c.d:port", "[2001:db8::1]:port" (RFC 5952 text), "[fe80::1%3]:port" with a scope id.
  std::string to_string() const;
  // The same forms (the scope as a decimal number); nothing for anything else.
  static std::optional<ReflexAddress> parse(std::string_view text);

  friend bool operator==(const ReflexAddress&, const ReflexAddress&) = default;
};

}  // namespace vyx::mesh::capability
