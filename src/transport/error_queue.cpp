/*
 * Switches on the kernel's ICMP error reports for a socket and later reads them back from its
 * error queue. After ask_for_error_reports has set the options, drain_error_queue takes entries
 * one at a time, looks for the extended error in the control data, classifies it and passes the
 * datagram's destination to the matching sink. An entry of no interest still counts toward the
 * limit and the returned total.
 */
#include "transport/error_queue.h"

#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <netinet/icmp6.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

namespace vyx::transport {

namespace {

// The origin is compared first because ICMP and ICMPv6 number their types and codes separately, so
// the same number means different things in each.
bool is_port_unreachable(const sock_extended_err& e) noexcept {
  if (e.ee_origin == SO_EE_ORIGIN_ICMP) return e.ee_type == ICMP_DEST_UNREACH && e.ee_code == ICMP_PORT_UNREACH;
  if (e.ee_origin == SO_EE_ORIGIN_ICMP6) return e.ee_type == ICMP6_DST_UNREACH && e.ee_code == ICMP6_DST_UNREACH_NOPORT;
  return false;
}

// The MTU a "packet too big" report names; nothing for any other report.
std::optional<std::size_t> too_big_mtu(const sock_extended_err& e) noexcept {
  const bool v4 = e.ee_origin == SO_EE_ORIGIN_ICMP && e.ee_type == ICMP_DEST_UNREACH && e.ee_code == ICMP_FRAG_NEEDED;
  const bool v6 = e.ee_origin == SO_EE_ORIGIN_ICMP6 && e.ee_type == ICMP6_PACKET_TOO_BIG;
  // A report that names an MTU of 0 gives the sender no size to fit, so it counts as no report.
  if ((!v4 && !v6) || e.ee_info == 0) return std::nullopt;
  return static_cast<std::size_t>(e.ee_info);
}

// The extended error of one queue entry, if the entry carries one.
const sock_extended_err* extended_error(msghdr& m) noexcept {
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    const bool v4 = c->cmsg_level == SOL_IP && c->cmsg_type == IP_RECVERR;
    const bool v6 = c->cmsg_level == SOL_IPV6 && c->cmsg_type == IPV6_RECVERR;
    // The length is checked before the cast, so a control message too short for the structure is
    // passed over instead of being read past its end.
    if ((v4 || v6) && c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
      return reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
    }
  }
  return nullptr;
}

}  // namespace

bool ask_for_error_reports(int fd, bool ipv6) noexcept {
  const int on = 1;
  if (!ipv6) return ::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on) == 0;
  if (::setsockopt(fd, SOL_IPV6, IPV6_RECVERR, &on, sizeof on) != 0) return false;
  (void)::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
  return true;
}

bool may_be_pending_report(int e) noexcept {
  switch (e) {
    case ECONNREFUSED:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENONET:
    case ENOPROTOOPT:
    case EPROTO:
    case EMSGSIZE:
    case EOPNOTSUPP:
    case EACCES:
      return true;
    default:
      return false;
  }
}

std::size_t drain_error_queue(int fd, const UnreachableSink& sink, std::size_t limit, const TooBigSink* too_big) {
  std::size_t read = 0;
  while (read < limit) {
    // The quoted datagram is not needed: it is cut (MSG_TRUNC in the flags), never kept.
    std::uint8_t quoted[64];
    iovec iov{quoted, sizeof quoted};
    sockaddr_storage destination{};
    // The extended error with the offender's address behind it, for either family.
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in6)) * 2];
    // Built anew for each entry: recvmsg overwrites the name and control lengths, and a reused
    // header would offer the next entry only the room the last one filled.
    msghdr m{};
    m.msg_name = &destination;
    m.msg_namelen = sizeof destination;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &m, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (n < 0) {
      // An interrupted call read nothing, so it is repeated without counting toward `limit`.
      if (errno == EINTR) continue;
      break;  // empty (EAGAIN), or the socket is gone
    }
    ++read;
    const sock_extended_err* e = extended_error(m);
    if (e == nullptr) continue;
    // An empty sink switches its kind of report off, and the entry is then dropped before its
    // address is parsed.
    const bool unreachable = is_port_unreachable(*e) && sink;
    const auto mtu = too_big != nullptr && *too_big ? too_big_mtu(*e) : std::nullopt;
    if (!unreachable && !mtu) continue;
    const auto to = SocketAddress::from_sockaddr(reinterpret_cast<const sockaddr*>(&destination), m.msg_namelen);
    if (!to) continue;
    if (unreachable) sink(*to);
    if (mtu) (*too_big)(*to, *mtu);
  }
  return read;
}

}  // namespace vyx::transport
