/*
 * Works out how large a packet may be on a path and when to stop trusting that size. The kernel's
 * MTU becomes a UDP payload size, then a packet limit, while PathWatch moves between full size,
 * floor and a timed trial of the full size.
 */
#include "transport/path_mtu.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "transport/header.h"

namespace vyx::transport {

std::optional<std::size_t> kernel_path_mtu(const SocketAddress& peer) noexcept {
  if (!peer.is_v4() && !peer.is_v6()) return std::nullopt;
  const bool v6 = peer.is_v6();
  const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::nullopt;
  std::optional<std::size_t> out;
  const int level = v6 ? IPPROTO_IPV6 : IPPROTO_IP;
  const int discover = v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
  const int dont_fragment = v6 ? IPV6_PMTUDISC_DO : IP_PMTUDISC_DO;
  (void)::setsockopt(fd, level, discover, &dont_fragment, sizeof dont_fragment);
  // Connecting a UDP socket sends nothing; it only fixes the route whose MTU is read next.
  if (::connect(fd, peer.sockaddr_ptr(), peer.sockaddr_len()) == 0) {
    int mtu = 0;
    socklen_t len = sizeof mtu;
    if (::getsockopt(fd, level, v6 ? IPV6_MTU : IP_MTU, &mtu, &len) == 0 && mtu > 0) {
      out = static_cast<std::size_t>(mtu);
    }
  }
  ::close(fd);
  return out;
}

// An MTU of 1500 gives 1472 bytes over IPv4 and 1452 over IPv6; an MTU of 1000 gives the floor,
// 1232.
std::size_t datagram_room(std::size_t mtu, bool ipv6) noexcept {
  const std::size_t overhead = ipv6 ? kIpv6UdpOverhead : kIpv4UdpOverhead;
  return std::max(mtu > overhead ? mtu - overhead : 0, MIN_PATH_DATAGRAM);
}

std::size_t packet_limit_for(std::size_t datagram_room, bool relayed) noexcept {
  const std::size_t prefix = relayed ? ROUTE_PREFIX_SIZE : 0;
  return std::min(std::max(datagram_room, MIN_PATH_DATAGRAM) - prefix, MAX_PACKET_SIZE);
}

bool PathWatch::on_large_timeout(unsigned timeouts, bool last_try, bool peer_heard, Clock::time_point now) {
  if (fallen_) return false;
  // A trial's end is noticed only here, at the next large loss, which is then judged by the
  // ordinary thresholds.
  if (trial_until_ && now >= *trial_until_) {
    trial_until_.reset();  // the full size held through its trial
    retry_after_ = kFirstRetry;
  }
  if (!peer_heard) return false;  // a silent peer says nothing of the path
  const unsigned needed = trial_until_ ? kTimeoutsToFallOnTrial : last_try ? kTimeoutsToFallOnLastTry : kTimeoutsToFall;
  if (timeouts < needed) return false;
  // Each failed trial doubles the wait: 60, 120, 240, 480, then 960 seconds at most.
  if (trial_until_) retry_after_ = std::min(retry_after_ * 2, std::chrono::seconds(kMaxRetry));
  trial_until_.reset();
  fallen_ = true;
  retry_at_ = now + retry_after_;
  return true;
}

bool PathWatch::retry_due(Clock::time_point now) {
  if (!fallen_ || now < retry_at_) return false;
  fallen_ = false;
  trial_until_ = now + kTrial;
  return true;
}

}  // namespace vyx::transport
