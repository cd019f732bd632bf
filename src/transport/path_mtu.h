// How large a datagram the path to a peer takes. A packet sent with don't-fragment set that is
// larger than the smallest link on its way never arrives: the sender's kernel refuses it
// ("Message too long") or a router drops it. The node asks the kernel for its path MTU toward
// the peer (the route's MTU, lowered by what path MTU discovery has learnt) or takes a
// configured one, and never goes below what every IPv6 path carries.
#pragma once

#include <cstddef>
#include <optional>

#include "transport/address.h"

namespace vyx::transport {

// The UDP payload every path takes: IPv6's minimum MTU of 1,280 bytes less its 40-byte header
// and UDP's 8.
inline constexpr std::size_t MIN_PATH_DATAGRAM = 1232;
// The IP and UDP header bytes of one datagram of each family.
inline constexpr std::size_t kIpv4UdpOverhead = 28;
inline constexpr std::size_t kIpv6UdpOverhead = 48;

// The kernel's path MTU toward `peer`: IP_MTU (IPV6_MTU) of a UDP socket connected to it with
// don't-fragment set. Nothing when the kernel cannot tell (no route, an unspecified address).
std::optional<std::size_t> kernel_path_mtu(const SocketAddress& peer) noexcept;

// The largest UDP payload of a path of MTU `mtu` to an address of that family, never below
// MIN_PATH_DATAGRAM.
std::size_t datagram_room(std::size_t mtu, bool ipv6) noexcept;

// The largest sealed packet (header, payload, tag) a session toward such a path sends: the
// datagram room less the routing header a relayed session puts in front, at most
// MAX_PACKET_SIZE.
std::size_t packet_limit_for(std::size_t datagram_room, bool relayed) noexcept;

}  // namespace vyx::transport
