#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "transport/address.h"

// The 19-byte address encoding of the traversal messages:
//   0  1   family: 4 for IPv4, 6 for IPv6
//   1  16  address: IPv4 as its 4 bytes in network order then 12 zero bytes; IPv6 as its 16
//   17 2   port, big-endian
// IPv6 flow information and scope id are not carried (a decoded address has both 0).
namespace vyx::transport {

inline constexpr std::size_t kEncodedAddressSize = 19;

// Appends the encoding of `address` (IPv4 or IPv6) to `out`.
void encode_addr(Bytes& out, const SocketAddress& address);
std::array<std::uint8_t, kEncodedAddressSize> encode_addr(const SocketAddress& address);
// Nothing for a family byte other than 4 or 6 (the enclosing message is then invalid).
std::optional<SocketAddress> decode_addr(std::span<const std::uint8_t, kEncodedAddressSize> encoded);

}  // namespace vyx::transport
