#include "transport/traversal/address_codec.h"

#include <arpa/inet.h>

#include <cstring>

namespace vyx::transport {

std::array<std::uint8_t, kEncodedAddressSize> encode_addr(const SocketAddress& address) {
  std::array<std::uint8_t, kEncodedAddressSize> out{};
  if (address.is_v4()) {
    out[0] = 4;
    std::memcpy(out.data() + 1, &address.as_v4().sin_addr.s_addr, 4);  // already network order
  } else {
    out[0] = 6;
    std::memcpy(out.data() + 1, address.as_v6().sin6_addr.s6_addr, 16);
  }
  const std::uint16_t port = address.port();
  out[17] = static_cast<std::uint8_t>(port >> 8);
  out[18] = static_cast<std::uint8_t>(port);
  return out;
}

void encode_addr(Bytes& out, const SocketAddress& address) {
  const auto e = encode_addr(address);
  out.insert(out.end(), e.begin(), e.end());
}

std::optional<SocketAddress> decode_addr(std::span<const std::uint8_t, kEncodedAddressSize> in) {
  const std::uint16_t port = static_cast<std::uint16_t>((in[17] << 8) | in[18]);
  if (in[0] == 4) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr.s_addr, in.data() + 1, 4);
    sa.sin_port = htons(port);
    return SocketAddress::from_v4(sa);
  }
  if (in[0] == 6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    std::memcpy(sa.sin6_addr.s6_addr, in.data() + 1, 16);
    sa.sin6_port = htons(port);
    return SocketAddress::from_v6(sa);
  }
  return std::nullopt;
}

}  // namespace vyx::transport
