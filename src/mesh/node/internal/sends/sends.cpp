/*
 * Carries a payload from a node id or address down to the socket. A subprotocol send checks the
 * size, copies the peer's route, has the session build the packets and passes them one by one to
 * `send_datagram`, which tries the socket at once and waits under a deadline only when the socket
 * would block. Failures come back as NodeError values, and the text of a socket failure matters:
 * `refused_as_too_long` recognises its case by comparing it.
 */
#include "mesh/node/internal/sends/sends.h"

#include <cerrno>

#include <algorithm>
#include <array>
#include <cstdio>

#include "core/clock.h"
#include "core/rt/time.h"
#include "mesh/node/internal/intake/protocol_common.h"
#include "transport/io_error.h"
#include "transport/session.h"

namespace vyx::mesh::node::sends {

namespace {

// Takes everything by value so that the coroutine frame owns the socket handle and the bytes while
// it is suspended; `datagram.view()` would dangle if the caller's buffer went away first.
rt::awaitable<std::expected<std::size_t, transport::IoError>> wait_and_send(transport::VyxSocket socket,
                                                                            transport::SocketAddress dest,
                                                                            transport::SharedBytes datagram) {
  co_return co_await socket.send_to(datagram.view(), dest);
}

}  // namespace

std::string hex_id(std::uint64_t v) {
  // The longest result is "0x", 16 digits and the terminator, 19 characters, so 24 cannot
  // truncate.
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// Whole seconds print as seconds, the rest as milliseconds: 5000 gives "5s", 1500 gives "1500ms"
// and 0 gives "0s".
std::string short_duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

// A record without a session counts as no route, just like a missing record, so a returned route
// has a non-null session.
std::optional<PeerRoute> peer_route(const intake::PeerTables& peers, std::uint64_t node_id) {
  return peers.peers()->read(node_id, [](const intake::PeerInfo* p) -> std::optional<PeerRoute> {
    if (!p || !p->session) return std::nullopt;
    return PeerRoute{p->address, p->session};
  });
}

NodeError unknown_peer() { return NodeError::unknown_peer(); }

// The limit alone picks the wording: above `kMaxEventSize` it can only be a limit for pieces.
// `area` is put directly before "payload", so it has to bring its own separator.
NodeError payload_too_large(std::string_view area, std::size_t size, std::size_t limit) {
  const char* of = limit > kMaxEventSize ? "-byte limit of a message in pieces" : "-byte limit of one packet";
  return NodeError::invalid_argument(std::string(area) + "payload of " + std::to_string(size) + " bytes exceeds the " +
                                     std::to_string(limit) + of);
}

rt::awaitable<SendResult> send_datagram(transport::VyxSocket socket, transport::SocketAddress dest,
                                        transport::SharedBytes datagram, std::chrono::milliseconds deadline) {
  // Most sends find room in the socket buffer: they go out here without a timer.
  if (auto now = try_send_datagram_now(socket, dest, datagram.view())) co_return std::move(*now);
  // `dest` is copied rather than moved because the timeout message below still needs it. Two
  // layers come back: the outer one is empty on a timeout, the inner one holds the socket's own
  // result.
  auto timed = co_await rt::timeout(deadline, wait_and_send(socket, dest, std::move(datagram)));
  if (!timed) {
    co_return std::unexpected(NodeError::timeout("send to " + dest.to_string() + " exceeded the " +
                                                 short_duration(deadline) + " datagram deadline"));
  }
  if (!*timed) co_return std::unexpected(NodeError::connection("send failed: " + message(timed->error())));
  co_return SendResult{};
}

// The error is matched by its whole text, so the "send failed: " prefix here must stay identical
// to the one in `send_datagram` and `try_send_datagram_now`. The expected text is built once, on
// the first call.
bool refused_as_too_long(const NodeError& e) {
  static const std::string text = "send failed: " + message(transport::IoError::os_errno(EMSGSIZE));
  return e.detail == text;
}

std::optional<SendResult> try_send_datagram_now(const transport::VyxSocket& socket, const transport::SocketAddress& dest,
                                                ByteView datagram) {
  auto sent = socket.try_send_to(datagram, dest);
  if (sent) return SendResult{};
  // A full socket is not an error here: the empty optional tells the caller that the datagram has
  // not been sent and may be waited for.
  if (sent.error().would_block()) return std::nullopt;
  return std::unexpected(NodeError::connection("send failed: " + message(sent.error())));
}

rt::awaitable<SendResult> send_subprotocol_to_node(const intake::PeerTables& peers, transport::VyxSocket socket,
                                                   std::uint64_t node_id, std::uint16_t subprotocol_id,
                                                   ByteView payload, std::size_t limit,
                                                   intake::PieceMessageId message_id) {
  // Caps what the caller asked for, so a larger `limit` cannot get past the maximum for pieces. A
  // payload of exactly `limit` bytes still passes.
  limit = std::min(limit, kMaxPiecedEventSize);
  if (payload.size() > limit) co_return std::unexpected(payload_too_large("", payload.size(), limit));
  auto route = peer_route(peers, node_id);
  if (!route) co_return std::unexpected(unknown_peer());
  // This copy keeps the session alive across the awaits below, even if the peer's record is
  // replaced meanwhile.
  const std::shared_ptr<transport::VyxSession> session = route->session;
  const transport::SocketAddress addr = route->addr;
  // A suppressed address is sent nothing, and that is no failure.
  if (peers.suppressed(addr)) co_return SendResult{};

  // One packet, or pieces: past one packet of the session (toward a peer that takes them).
  auto packets = intake::build_event_packets(*session, subprotocol_id, subprotocol_id, payload, message_id);
  SendResult sent;
  for (auto& packet : packets) {
    // The first failure ends the loop: pieces before it are already out, later ones are not tried,
    // and the caller gets that one error.
    sent = co_await send_datagram(socket, addr, std::move(packet));
    if (!sent) break;
  }
  if (!sent) co_return sent;
  // Reached only when every packet was sent, so a failed send does not touch the session.
  session->touch();
  co_return SendResult{};
}

rt::awaitable<SendResult> send_subprotocol(const intake::PeerTables& peers, transport::VyxSocket socket,
                                           transport::SocketAddress addr, std::uint16_t subprotocol_id,
                                           ByteView payload) {
  // The address serves only to find the node. The packets go to the address in that node's peer
  // record, and the default limit applies, so the payload must fit one packet.
  const auto node_id = peers.node_at(addr);
  if (!node_id) co_return std::unexpected(unknown_peer());
  co_return co_await send_subprotocol_to_node(peers, std::move(socket), *node_id, subprotocol_id, payload);
}

void probe_for_credit(const transport::VyxSocket& socket, const PeerRoute& peer, transport::StreamState& state) {
  // Empty when the stream's reliability mode has nothing to probe with; the function then ends
  // without taking a builder from the pool.
  auto probe = state.with_reliability([](const transport::ReliabilityMode& m) { return m.credit_probe(); });
  if (!probe) return;
  auto builder = peer.session->builder_pool().get();
  const auto packet = builder->build_again(*probe);
  (void)try_send_datagram_now(socket, peer.addr, packet.view());
}

}  // namespace vyx::mesh::node::sends
