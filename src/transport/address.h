#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vyx::transport {

// An IPv4 or IPv6 socket address as the kernel hands it over. Equality is the mesh's rule
// wherever it compares addresses: IPv4 compares address and port; IPv6 compares address, port,
// flow information and scope id. A default-constructed address is unspecified and equals only
// another unspecified one.
class SocketAddress {
 public:
  SocketAddress() noexcept;
  static SocketAddress from_v4(const sockaddr_in& sa) noexcept;
  static SocketAddress from_v6(const sockaddr_in6& sa) noexcept;
  // Accepts AF_INET and AF_INET6; any other family gives nothing.
  static std::optional<SocketAddress> from_sockaddr(const sockaddr* sa, socklen_t len) noexcept;
  // IPv4 from a host-order address (0x7f000001 for 127.0.0.1) and port.
  static SocketAddress v4(std::uint32_t host_order_address, std::uint16_t port) noexcept;
  // "127.0.0.1:9000", "[::1]:9000"; nothing for other texts.
  static std::optional<SocketAddress> parse(std::string_view text);

  bool is_v4() const noexcept { return storage_.ss_family == AF_INET; }
  bool is_v6() const noexcept { return storage_.ss_family == AF_INET6; }
  std::uint16_t port() const noexcept;
  const sockaddr* sockaddr_ptr() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t sockaddr_len() const noexcept;
  const sockaddr_in& as_v4() const noexcept { return *reinterpret_cast<const sockaddr_in*>(&storage_); }
  const sockaddr_in6& as_v6() const noexcept { return *reinterpret_cast<const sockaddr_in6*>(&storage_); }

  std::string to_string() const;

  friend bool operator==(const SocketAddress& a, const SocketAddress& b) noexcept;

 private:
  sockaddr_storage storage_;
};

// Hashes socket addresses consistently with their equality (IPv6 flow information and scope
// id included).
struct SocketAddressHash {
  std::size_t operator()(const SocketAddress& a) const noexcept;
};

}  // namespace vyx::transport
