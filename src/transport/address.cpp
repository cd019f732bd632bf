/*
 * Builds, parses, prints, compares and hashes IPv4 and IPv6 socket addresses held in one zeroed
 * sockaddr_storage. The family field decides how those bytes are read, so the builders set it and
 * the readers here branch on it. Text, raw sockaddr and host-order input all end in from_v4 or
 * from_v6, and the stored port stays in network order until port() converts it. Equality and hash
 * cover the same fields and must change together.
 */
#include "transport/address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "core/sharded_map.h"

namespace vyx::transport {

SocketAddress::SocketAddress() noexcept {
  std::memset(&storage_, 0, sizeof storage_);
  storage_.ss_family = AF_UNSPEC;
}

// The copy is shorter than the storage, so the bytes behind it stay zero. The family is set after
// the copy, which would otherwise overwrite it with whatever the caller's struct holds.
SocketAddress SocketAddress::from_v4(const sockaddr_in& sa) noexcept {
  SocketAddress a;
  std::memcpy(&a.storage_, &sa, sizeof sa);
  a.storage_.ss_family = AF_INET;
  return a;
}

SocketAddress SocketAddress::from_v6(const sockaddr_in6& sa) noexcept {
  SocketAddress a;
  std::memcpy(&a.storage_, &sa, sizeof sa);
  a.storage_.ss_family = AF_INET6;
  return a;
}

std::optional<SocketAddress> SocketAddress::from_sockaddr(const sockaddr* sa, socklen_t len) noexcept {
  if (sa == nullptr) return std::nullopt;
  // The length must cover the whole struct of the claimed family before it is copied, so a
  // truncated address gives nothing.
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    std::memcpy(&v4, sa, sizeof v4);
    return from_v4(v4);
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, sa, sizeof v6);
    return from_v6(v6);
  }
  return std::nullopt;
}

SocketAddress SocketAddress::v4(std::uint32_t host_order_address, std::uint16_t port) noexcept {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(host_order_address);
  return from_v4(sa);
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    // In "[::1]:9000" the bracket closes at index 4: the host is the 3 characters from index 1,
    // and the port text starts at index 6.
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // IPv6 without brackets is refused later: "::1:9000" splits at its last colon into "::1" and
    // "9000", and inet_pton then rejects "::1" as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // 65536 fails as out of range, and the comparison with `end` refuses trailing characters, as in
  // "9000x".
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port_text.empty()) {
    return std::nullopt;
  }
  if (v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    if (inet_pton(AF_INET6, host.c_str(), &sa.sin6_addr) != 1) return std::nullopt;
    return from_v6(sa);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  return from_v4(sa);
}

std::uint16_t SocketAddress::port() const noexcept {
  if (is_v4()) return ntohs(as_v4().sin_port);
  if (is_v6()) return ntohs(as_v6().sin6_port);
  return 0;
}

socklen_t SocketAddress::sockaddr_len() const noexcept {
  if (is_v4()) return sizeof(sockaddr_in);
  if (is_v6()) return sizeof(sockaddr_in6);
  return 0;
}

// Flow information and scope id are not printed, so two unequal IPv6 addresses can give the same
// text.
std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v4()) {
    inet_ntop(AF_INET, &as_v4().sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  if (is_v6()) {
    inet_ntop(AF_INET6, &as_v6().sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(port());
  }
  return "unspecified";
}

bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept {
  if (a.storage_.ss_family != b.storage_.ss_family) return false;
  if (a.is_v4()) {
    const auto& x = a.as_v4();
    const auto& y = b.as_v4();
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.is_v6()) {
    const auto& x = a.as_v6();
    const auto& y = b.as_v6();
    return x.sin6_port == y.sin6_port &&
           std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0 &&
           x.sin6_flowinfo == y.sin6_flowinfo && x.sin6_scope_id == y.sin6_scope_id;
  }
  return true;
}

std::size_t SocketAddressHash::operator()(const SocketAddress& a) const noexcept {
  std::uint64_t h = a.port();
  if (a.is_v4()) {
    h = (h << 32) ^ a.as_v4().sin_addr.s_addr;
  } else if (a.is_v6()) {
    const auto& v6 = a.as_v6();
    std::uint64_t words[2];
    std::memcpy(words, v6.sin6_addr.s6_addr, 16);
    // The factor 3 makes the order of the halves count; without it, two equal halves would cancel
    // to zero.
    h ^= core::mix_hash(words[0]) ^ (core::mix_hash(words[1]) * 3);
    h ^= (std::uint64_t{v6.sin6_flowinfo} << 32) ^ v6.sin6_scope_id;
  }
  return static_cast<std::size_t>(core::mix_hash(h));
}

}  // namespace vyx::transport
