// How large a datagram the path to a peer takes. A packet sent with don't-fragment set that is
// larger than the smallest link on its way never arrives: the sender's kernel refuses it
// ("Message too long") or a router drops it. The node asks the kernel for its path MTU toward
// the peer (the route's MTU, lowered by what path MTU discovery has learnt) or takes a
// configured one, and never goes below what every IPv6 path carries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The packet limit of a session whose path may shrink while it is in use, without a word
// from the kernel: a path that drops datagrams above some size (a tunnel come up on the way,
// a router that drops fragments) while small ones pass. It shows as the same large packet
// lost again and again while the peer is heard from: timing out, or asked for by a peer that
// gets the small packets sent after it (whose requests resend it before it can time out). The
// session then falls to the floor; after a while it tries its full size again, and keeps it
// unless a large packet is lost the same way soon after, which sends it back to the floor for
// twice as long. Each packet's own count of transmissions found lost (by a time-out, or by a
// request that resent it) is what is judged: whichever large packet reaches the count first.
// A request counts only where no packet as large that left after the lost transmission reached
// the peer (the caller looks): a path that carries the size only loses some of what it
// carries. (Following one packet at a time, a followed packet that stopped timing out, as one
// sent before the change and acknowledged late, hid the others until their tries ran out.)
// Not thread-safe: the session holds it under a lock.
class PathWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Timeouts of one packet above the floor that show a black hole, and during a trial of the
  // full size.
  static constexpr unsigned kTimeoutsToFall = 4;
  static constexpr unsigned kTimeoutsToFallOnTrial = 2;
  static constexpr unsigned kTimeoutsToFallOnLastTry = 2;
  static constexpr std::chrono::seconds kFirstRetry{60};
  static constexpr std::chrono::seconds kMaxRetry{960};
  // How long a trial of the full size lasts; past it, the size is kept.
  static constexpr std::chrono::seconds kTrial{10};

  // A held packet larger than the floor was found lost again (timed out, or asked for), its
  // `timeouts`-th loss, with the peer heard from lately or not; `last_try` when it is resent
  // for the last time before it is given up. True when the session is to fall to the floor
  // now. On a path whose RTO is long (a round trip of a few hundred milliseconds) a packet is
  // given up before its kTimeoutsToFall-th time-out: its last try brings the fall from
  // kTimeoutsToFallOnLastTry on.
  bool on_large_timeout(unsigned timeouts, bool last_try, bool peer_heard, Clock::time_point now);
  // True when the full size is to be tried again now (the session fell a while ago).
  bool retry_due(Clock::time_point now);
  bool fallen() const noexcept { return fallen_; }

 private:
  bool fallen_ = false;
  std::optional<Clock::time_point> trial_until_;
  Clock::time_point retry_at_{};
  std::chrono::seconds retry_after_ = kFirstRetry;
};

}  // namespace vyx::transport
