#pragma once

#include <cstddef>
#include <functional>

#include "transport/address.h"

// The reports a UDP socket that asked for them (IP_RECVERR, IPV6_RECVERR) receives about
// datagrams it sent: the kernel queues one per ICMP error that names one of them, and until
// the queue is read the socket polls as in error. Of what is queued "port unreachable" is handed
// on, with the address the datagram went to (the report's sender is whichever router answered;
// the address it names is that of the datagram it quotes), and so is "packet too big" (ICMPv6)
// or "fragmentation needed" (ICMP) with the MTU the router named: the kernel keeps that MTU for
// the path, but sends a datagram past it on as fragments of its own making, which many paths
// drop and every loss on the way hits twice as often, so the sender is to fit its datagrams.
// An ICMP message carries no authentication: anyone who knows both addresses can forge one, so
// a report is a hint to look, never a fact.
//
// A report also leaves its error pending on the socket, and the next send or receive on it, to
// any address, fails with that error alone (nothing is sent, nothing is lost): such a call is
// repeated (may_be_pending_report), and reading the queue clears what is pending.
namespace vyx::transport {

// Called with the destination of each datagram a port-unreachable report names.
using UnreachableSink = std::function<void(const SocketAddress& destination)>;
// Called with the destination of each datagram a "packet too big" report names, and the MTU the
// report gives for the path toward it.
using TooBigSink = std::function<void(const SocketAddress& destination, std::size_t mtu)>;

// Asks the kernel for the reports, best effort: IP_RECVERR on an IPv4 socket; on an IPv6 one
// IPV6_RECVERR, and IP_RECVERR for the IPv4 peers it reaches through mapped addresses. False
// when the socket would not take the first.
bool ask_for_error_reports(int fd, bool ipv6) noexcept;

// Whether a call on a socket that asked for reports may have failed with `e` only because a
// report was pending: the errors ICMP messages are turned into. Such a call is made again.
bool may_be_pending_report(int e) noexcept;

// How many times in a row such a call is made again before its failure counts. Each failed call
// takes one pending report off, but the socket's error is set again for each report that comes
// in meanwhile and for each one still queued as the reader drains the queue (up to its 64 a
// drain): a sender beside a drain can meet as many in a row. A failure that is the call's own (a
// datagram too long) costs these few calls before it counts.
inline constexpr int kPendingReportRetries = 128;

// Reads the socket's error queue, without waiting, until it is empty or `limit` entries were
// read, and calls `sink` for each port-unreachable report (ICMP type 3 code 3, ICMPv6 type 1
// code 4) and `too_big`, when given, for each "packet too big" one (ICMPv6 type 2, ICMP type 3
// code 4). Every other entry is read and dropped. Returns the number of entries read.
std::size_t drain_error_queue(int fd, const UnreachableSink& sink, std::size_t limit = 64,
                              const TooBigSink* too_big = nullptr);

}  // namespace vyx::transport
