#include <chrono>

#include "core/rt/time.h"
#include "transport/builder.h"
#include "transport/crypto_error.h"
#include "transport/stream_control.h"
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
  auto read = hs.read_message(msg->view());
  if (!read) return std::unexpected(AdapterError::connection("read_message failed: " + message(read.error())));
  auto keys = std::move(hs).into_session_keys();
  if (!keys) return std::unexpected(AdapterError::fatal("key extraction failed: " + message(keys.error())));
  // A responder that joins pieces answers with the mark; an older one answers with nothing. One
  // that takes the grant telling the reach answers with that mark after it.
  keys->peer_takes_pieces = shows_pieces_mark(*read);
  keys->peer_takes_reach = shows_reach_mark(*read);
  return HandshakeOutcome{std::move(*keys), peer};
}
}  // namespace

rt::awaitable<HandshakeResult> initiator_attempt(P2pLink& link, const VyxSocket& socket, const NextDatagram& next,
                                                 std::optional<std::chrono::nanoseconds> wait) {
  const auto& peer_key = link.config.peer_static_pubkey;
  if (!peer_key) co_return std::unexpected(AdapterError::fatal("missing peer public key"));
  auto hs = NoiseHandshake::initiator_with_prologue(link.config.psk.view(), *peer_key, {});
  if (!hs) co_return std::unexpected(AdapterError::fatal("handshake init failed: " + message(hs.error())));
  // The marks tell the responder that this side joins events sent in pieces and takes the grant
  // that tells the reach; an older responder reads past them.
  auto first = hs->write_message(handshake_marks(true, true));
  if (!first) co_return std::unexpected(AdapterError::connection("write_message failed: " + message(first.error())));
  const SharedBytes packet = handshake_packet(*first);
  if (auto sent = co_await socket.send_to(packet.view(), link.peer_addr); !sent) {
    co_return std::unexpected(AdapterError::connection("send failed: " + message(sent.error())));
  }
  auto answer = co_await wait_for_handshake(next, Clock::now() + wait.value_or(link.handshake_timeout),
                                            [&](const ParsedPacket& p) { return p.source == link.peer_addr; });
  co_return finish_initiator(std::move(*hs), answer, link.peer_addr);
}

namespace {

// The responder's half once a first message is taken: read it, write the answer, derive the
// keys. The answer is not sent yet.
struct Answer {
  SharedBytes packet;
  HandshakeOutcome outcome;
};

std::expected<Answer, AdapterError> answer_of(P2pLink& link, const ParsedPacket& first) {
  const auto& pair = link.config.static_keypair;
  if (!pair) return std::unexpected(AdapterError::fatal("missing static keypair"));
  auto hs = NoiseHandshake::responder_with_prologue(link.config.psk.view(), pair->secret_key.view(), {});
  if (!hs) return std::unexpected(AdapterError::fatal("handshake init failed: " + message(hs.error())));
  const auto msg = first.handshake_message();
  if (!msg) {
    return std::unexpected(AdapterError::connection("read_message failed: " + std::string(message(msg.error()))));
  }
  auto read = hs->read_message(msg->view());
  if (!read) return std::unexpected(AdapterError::connection("read_message failed: " + message(read.error())));
  // Answered with each mark only when the initiator showed it: any other gets the plain answer.
  const bool mark = shows_pieces_mark(*read);
  const bool reach = shows_reach_mark(*read);
  auto second = hs->write_message(handshake_marks(mark, reach));
  if (!second) return std::unexpected(AdapterError::connection("write_message failed: " + message(second.error())));
  SharedBytes packet = handshake_packet(*second);
  auto keys = std::move(*hs).into_session_keys();
  if (!keys) return std::unexpected(AdapterError::fatal("key extraction failed: " + message(keys.error())));
  keys->peer_takes_pieces = mark;
  keys->peer_takes_reach = reach;
  return Answer{std::move(packet), HandshakeOutcome{std::move(*keys), first.source}};
}

rt::awaitable<std::expected<void, AdapterError>> send_answer(const VyxSocket& socket, const Answer& a) {
  if (auto sent = co_await socket.send_to(a.packet.view(), a.outcome.peer); !sent) {
    co_return std::unexpected(AdapterError::connection("send failed: " + message(sent.error())));
  }
  co_return std::expected<void, AdapterError>{};
}

rt::awaitable<HandshakeResult> respond(P2pLink& link, const VyxSocket& socket, const ParsedPacket& first) {
  auto answer = answer_of(link, first);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (auto sent = co_await send_answer(socket, *answer); !sent) co_return std::unexpected(std::move(sent.error()));
  co_return std::move(answer->outcome);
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

// A handshake on a running link. The new session is in place before the answer leaves: the
// initiator sends on it as soon as the answer arrives, and what came before the session would
// be dropped as undecipherable.
rt::awaitable<void> accept_handshake(std::shared_ptr<P2pLink> link, const VyxSocket& socket, ParsedPacket packet) {
  if (!admitted(*link, packet.source)) co_return;
  auto answer = answer_of(*link, packet);
  if (!answer) {
    link->counters.handshakes_refused.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  auto s = link->make_session(answer->outcome);
  if (!s) co_return;
  {
    std::lock_guard lock(link->pending_mutex);
    link->pending = *s;
  }
  link->counters.handshakes_completed.fetch_add(1, std::memory_order_relaxed);
  if (auto sent = co_await send_answer(socket, *answer); !sent) {
    link->counters.handshakes_refused.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(link->pending_mutex);
    if (link->pending == *s) link->pending.reset();
  }
}

}  // namespace vyx::bus::backend::p2p::detail
