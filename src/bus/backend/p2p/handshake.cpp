#include <chrono>

#include "core/rt/time.h"
#include "mesh/transport/builder.h"
#include "mesh/transport/crypto_error.h"
#include "bus/backend/p2p/internal/link.h"

namespace vyx::bus::backend::p2p::detail {

namespace {

using Clock = std::chrono::steady_clock;
using bus::AdapterError;

const std::array<std::uint8_t, 32> kZeroKey{};

SharedBytes handshake_packet(ByteView message) {
  // Handshake packets are not sealed; the builder's key is never used.
  PacketBuilder builder(kZeroKey);
  return builder.build_handshake(message);
}

// The next handshake datagram before the deadline that `accept` takes, or the attempt's error.
template <class Accept>
rt::awaitable<std::expected<ParsedPacket, AdapterError>> wait_for_handshake(const NextDatagram& next,
                                                                           Clock::time_point deadline,
                                                                           Accept accept) {
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) co_return std::unexpected(AdapterError::connection("handshake timeout"));
    auto got = co_await rt::timeout(deadline - now, next());
    // A receive cut short by the deadline may end with its own error rather than the time-out.
    if (!got || (!*got && Clock::now() >= deadline)) {
      co_return std::unexpected(AdapterError::connection("handshake timeout"));
    }
    if (!*got) co_return std::unexpected(AdapterError::connection("recv failed: " + message(got->error())));
    Datagram d = std::move(**got);
    auto packet = ParsedPacket::parse(std::move(d.bytes), d.source);
    if (!packet || !packet->header.is_handshake()) continue;
    if (!accept(*packet)) continue;
    co_return std::move(*packet);
  }
}

}  // namespace

namespace {
// The steps after the first message went out.
HandshakeResult finish_initiator(NoiseHandshake hs, const std::expected<ParsedPacket, AdapterError>& answer,
                                 const SocketAddress& peer) {
  if (!answer) return std::unexpected(answer.error());
  const auto msg = answer->handshake_message();
  if (!msg) return std::unexpected(AdapterError::connection("read_message failed: " + std::string(message(msg.error()))));
  if (auto read = hs.read_message(msg->view()); !read) {
    return std::unexpected(AdapterError::connection("read_message failed: " + message(read.error())));
  }
  auto keys = std::move(hs).into_session_keys();
  if (!keys) return std::unexpected(AdapterError::fatal("key extraction failed: " + message(keys.error())));
  return HandshakeOutcome{std::move(*keys), peer};
}
}  // namespace

rt::awaitable<HandshakeResult> initiator_attempt(P2pLink& link, const VyxSocket& socket, const NextDatagram& next) {
  const auto& peer_key = link.config.peer_static_pubkey;
  if (!peer_key) co_return std::unexpected(AdapterError::fatal("missing peer public key"));
  auto hs = NoiseHandshake::initiator_with_prologue(link.config.psk.view(), *peer_key, {});
  if (!hs) co_return std::unexpected(AdapterError::fatal("handshake init failed: " + message(hs.error())));
  auto first = hs->write_message({});
  if (!first) co_return std::unexpected(AdapterError::connection("write_message failed: " + message(first.error())));
  const SharedBytes packet = handshake_packet(*first);
  if (auto sent = co_await socket.send_to(packet.view(), link.peer_addr); !sent) {
    co_return std::unexpected(AdapterError::connection("send failed: " + message(sent.error())));
  }
  auto answer = co_await wait_for_handshake(next, Clock::now() + link.handshake_timeout,
                                            [&](const ParsedPacket& p) { return p.source == link.peer_addr; });
  co_return finish_initiator(std::move(*hs), answer, link.peer_addr);
}

namespace {

// The responder's half once a first message is taken: read it, answer, derive the keys.
rt::awaitable<HandshakeResult> respond(P2pLink& link, const VyxSocket& socket, const ParsedPacket& first) {
  const auto& pair = link.config.static_keypair;
  if (!pair) co_return std::unexpected(AdapterError::fatal("missing static keypair"));
  auto hs = NoiseHandshake::responder_with_prologue(link.config.psk.view(), pair->secret_key.view(), {});
  if (!hs) co_return std::unexpected(AdapterError::fatal("handshake init failed: " + message(hs.error())));
  const auto msg = first.handshake_message();
  if (!msg) {
    co_return std::unexpected(AdapterError::connection("read_message failed: " + std::string(message(msg.error()))));
  }
  if (auto read = hs->read_message(msg->view()); !read) {
    co_return std::unexpected(AdapterError::connection("read_message failed: " + message(read.error())));
  }
  auto second = hs->write_message({});
  if (!second) co_return std::unexpected(AdapterError::connection("write_message failed: " + message(second.error())));
  const SharedBytes packet = handshake_packet(*second);
  if (auto sent = co_await socket.send_to(packet.view(), first.source); !sent) {
    co_return std::unexpected(AdapterError::connection("send failed: " + message(sent.error())));
  }
  auto keys = std::move(*hs).into_session_keys();
  if (!keys) co_return std::unexpected(AdapterError::fatal("key extraction failed: " + message(keys.error())));
  co_return HandshakeOutcome{std::move(*keys), first.source};
}

bool admitted(P2pLink& link, const SocketAddress& source) {
  std::lock_guard lock(link.limiter_mutex);
  if (link.admits(source) && link.limiter.admit(source, Clock::now())) return true;
  link.counters.handshakes_refused.fetch_add(1, std::memory_order_relaxed);
  return false;
}

}  // namespace

rt::awaitable<HandshakeResult> responder_attempt(P2pLink& link, const VyxSocket& socket, const NextDatagram& next) {
  if (!link.config.static_keypair) co_return std::unexpected(AdapterError::fatal("missing static keypair"));
  auto first = co_await wait_for_handshake(next, Clock::now() + link.handshake_timeout,
                                           [&](const ParsedPacket& p) { return admitted(link, p.source); });
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return co_await respond(link, socket, *first);
}

rt::awaitable<void> accept_handshake(std::shared_ptr<P2pLink> link, const VyxSocket& socket, ParsedPacket packet) {
  if (!admitted(*link, packet.source)) co_return;
  auto done = co_await respond(*link, socket, packet);
  if (!done) {
    link->counters.handshakes_refused.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  auto s = link->make_session(*done);
  if (!s) co_return;
  std::lock_guard lock(link->pending_mutex);
  link->pending = std::move(*s);
}

}  // namespace vyx::bus::backend::p2p::detail
