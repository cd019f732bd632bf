/*
 * Builds addresses from raw bytes and turns them into text and back. The builders and the parser
 * start from a zeroed ReflexAddress, so the 12 bytes IPv4 does not use stay zero and the defaulted
 * equality, which compares every field, holds between a built and a parsed address. Text leaves
 * out flowinfo, so an IPv6 address with a non-zero one does not compare equal after a round trip.
 */
#include "mesh/capability/reflex_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdio>
#include <cstring>

namespace vyx::mesh::capability {

ReflexAddress ReflexAddress::v4(std::array<std::uint8_t, 4> ip, std::uint16_t port) {
  ReflexAddress a;
  std::memcpy(a.ip.data(), ip.data(), 4);
  a.port = port;
  return a;
}

ReflexAddress ReflexAddress::v6(std::array<std::uint8_t, 16> ip, std::uint16_t port,
                                std::uint32_t flowinfo, std::uint32_t scope_id) {
  ReflexAddress a;
  a.is_v6 = true;
  a.ip = ip;
  a.port = port;
  a.flowinfo = flowinfo;
  a.scope_id = scope_id;
  return a;
}

namespace {

// glibc writes the deprecated IPv4-compatible form (::a.b.c.d: six zero groups, then a
// non-zero seventh) in dotted notation, which RFC 5952 keeps for IPv4-mapped addresses
// only; the text here is signed, so it must be the hexadecimal form, as in ::102:304.
bool ipv4_compatible(const std::array<std::uint8_t, 16>& ip) noexcept {
  for (std::size_t i = 0; i < 12; ++i) {
    if (ip[i] != 0) return false;
  }
  return ip[12] != 0 || ip[13] != 0;
}

}  // namespace

std::string ReflexAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v6 && ipv4_compatible(ip)) {
    std::snprintf(buf, sizeof buf, "::%x:%x", (ip[12] << 8) | ip[13], (ip[14] << 8) | ip[15]);
  } else {
    inet_ntop(is_v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  }
  std::string out;
  if (is_v6) {
    out = "[";
    out += buf;
    // Scope 0 means none: "[fe80::1%0]:80" parses, but prints back without the "%0".
    if (scope_id != 0) {
      out += '%';
      out += std::to_string(scope_id);
    }
    out += "]";
  } else {
    out = buf;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

namespace {

// Accepts digits only, to the end of the text: a sign, a space or a trailing letter gives nothing,
// as does a value too large for T (65536 for a port). Leading zeros pass, so "080" reads as 80.
template <class T>
std::optional<T> parse_number(std::string_view s) {
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  T v{};
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<ReflexAddress> ReflexAddress::parse(std::string_view text) {
  // inet_pton reads a C string: an embedded NUL must not cut the text short.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The last colon splits off the port, since an IPv6 host has colons of its own. In "[::1]" it
  // falls inside the brackets, and the port text "1]" is refused.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_number<std::uint16_t>(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  ReflexAddress a;
  a.port = *port;
  if (host.starts_with('[')) {
    if (host.size() < 2 || host.back() != ']') return std::nullopt;
    host = host.substr(1, host.size() - 2);
    if (const std::size_t pct = host.find('%'); pct != std::string_view::npos) {
      const auto scope = parse_number<std::uint32_t>(host.substr(pct + 1));
      if (!scope) return std::nullopt;
      a.scope_id = *scope;
      host = host.substr(0, pct);
    }
    const std::string h(host);
    if (inet_pton(AF_INET6, h.c_str(), a.ip.data()) != 1) return std::nullopt;
    a.is_v6 = true;
    return a;
  }
  // An IPv6 host without brackets also arrives here and fails as IPv4.
  const std::string h(host);
  if (inet_pton(AF_INET, h.c_str(), a.ip.data()) != 1) return std::nullopt;
  return a;
}

}  // namespace vyx::mesh::capability
