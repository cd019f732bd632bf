#include "mesh/node/internal/connect/reflex_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace vyx::mesh::node::connect {

transport::SocketAddress to_socket_address(const capability::ReflexAddress& reflex) noexcept {
  if (reflex.is_v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(reflex.port);
    sa.sin6_flowinfo = htonl(reflex.flowinfo);
    sa.sin6_scope_id = reflex.scope_id;
    std::memcpy(sa.sin6_addr.s6_addr, reflex.ip.data(), 16);
    return transport::SocketAddress::from_v6(sa);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(reflex.port);
  std::memcpy(&sa.sin_addr.s_addr, reflex.ip.data(), 4);
  return transport::SocketAddress::from_v4(sa);
}

std::optional<capability::ReflexAddress> to_reflex_address(const transport::SocketAddress& address) noexcept {
  if (address.is_v4()) {
    const sockaddr_in& sa = address.as_v4();
    std::array<std::uint8_t, 4> ip{};
    std::memcpy(ip.data(), &sa.sin_addr.s_addr, 4);
    return capability::ReflexAddress::v4(ip, ntohs(sa.sin_port));
  }
  if (address.is_v6()) {
    const sockaddr_in6& sa = address.as_v6();
    std::array<std::uint8_t, 16> ip{};
    std::memcpy(ip.data(), sa.sin6_addr.s6_addr, 16);
    return capability::ReflexAddress::v6(ip, ntohs(sa.sin6_port), ntohl(sa.sin6_flowinfo), sa.sin6_scope_id);
  }
  return std::nullopt;
}

}  // namespace vyx::mesh::node::connect
