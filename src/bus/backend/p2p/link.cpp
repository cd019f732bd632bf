#include "bus/backend/p2p/internal/link.h"

#include <algorithm>
#include <cstring>

#include "core/clock.h"
#include "transport/path_mtu.h"

namespace vyx::bus::backend::p2p::detail {

namespace {

SocketAddress to_socket_address(const boost::asio::ip::udp::endpoint& ep) {
  return SocketAddress::from_sockaddr(ep.data(), static_cast<socklen_t>(ep.size())).value_or(SocketAddress());
}

std::uint64_t ns_of(std::chrono::nanoseconds d) { return d.count() < 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

}  // namespace

P2pLink::P2pLink(const bus::VyxAdapterConfig& c)
    : config(c),
      bind_addr(to_socket_address(c.bind_addr)),
      peer_addr(to_socket_address(c.peer_addr)),
      initiator(c.role == bus::VyxRole::kInitiator),
      reliable(c.reliability != bus::VyxReliability::kNone),
      heartbeat_interval(c.heartbeat_interval),
      session_timeout(c.session_timeout),
      handshake_timeout(c.handshake_timeout),
      rehandshake_after(std::min(c.session_timeout,
                                 std::max(2 * c.heartbeat_interval,
                                          std::min<std::chrono::nanoseconds>(c.session_timeout / 2, kMinRehandshakeAfter)))),
      peer_gone_after(std::min(c.session_timeout, rehandshake_after + c.heartbeat_interval)),
      inbound(c.num_shards, c.max_inbound_bytes),
      limiter(std::chrono::steady_clock::now()),
      progress(rt::watch<std::uint64_t>(0).first) {}

std::optional<VyxSocket> P2pLink::socket_handle() const {
  std::lock_guard lock(socket_mutex);
  return socket;
}

bool P2pLink::stopping() const {
  auto g = group.load(std::memory_order_acquire);
  return g && g->stop_requested();
}

bool P2pLink::healthy_now() const {
  if (!initialized.load(std::memory_order_acquire) || stopping()) return false;
  if (!current()) return false;
  return silence_ns() <= ns_of(session_timeout);
}

std::uint64_t P2pLink::silence_ns() const {
  const std::uint64_t now = core::mono_ns();
  const std::uint64_t last = last_inbound_ns.load(std::memory_order_acquire);
  return now > last ? now - last : 0;
}

bool P2pLink::silent_past_rehandshake() const { return silence_ns() > ns_of(rehandshake_after); }

bool P2pLink::silent_past_gone() const { return silence_ns() > ns_of(peer_gone_after); }

void P2pLink::mark_inbound() noexcept {
  last_inbound_ns.store(core::mono_ns(), std::memory_order_release);
}

void P2pLink::bump_progress() {
  progress.send_modify([](std::uint64_t& v) { ++v; });
}

void P2pLink::owe_ack(const std::shared_ptr<VyxSession>& s, std::uint64_t stream_id) {
  {
    std::lock_guard lock(owed_mutex);
    const bool known = std::any_of(owed.begin(), owed.end(), [&](const auto& e) {
      return e.first == s && e.second == stream_id;
    });
    if (!known) owed.emplace_back(s, stream_id);
  }
  ack_notify.notify_one();
}

void P2pLink::note_answer(const VyxSession& s) noexcept {
  answered_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                    std::memory_order_relaxed);
  answered_session.store(s.session_id(), std::memory_order_release);
}

bool P2pLink::answered_since(const VyxSession& s, MonoInstant since) const noexcept {
  if (answered_session.load(std::memory_order_acquire) != s.session_id()) return false;
  return MonoInstant(std::chrono::nanoseconds(answered_ns.load(std::memory_order_relaxed))) > since;
}

std::uint64_t P2pLink::largest_arrived(VyxSession& s) {
  std::uint64_t largest = 0;
  s.for_each_stream([&](std::uint64_t, const std::shared_ptr<StreamState>& stream) {
    // None of the session's packets is larger than one of its full size.
    if (largest >= s.max_packet() || !stream->reliable()) return;
    largest = std::max(largest, stream->with_reliability([](ReliabilityMode& m) { return m.largest_delivered(); }));
  });
  return largest;
}

void P2pLink::fit_path(VyxSession& s) {
  std::size_t limit = MAX_PACKET_SIZE;
  const SocketAddress& peer = s.peer_addr();
  const auto mtu = config.path_mtu != 0 ? std::optional<std::size_t>(config.path_mtu) : kernel_path_mtu(peer);
  if (mtu) limit = packet_limit_for(datagram_room(*mtu, peer.is_v6()), false);
  packet_limit.store(limit, std::memory_order_relaxed);
  s.fit_packets_to(limit);
}

void P2pLink::install_session(std::shared_ptr<VyxSession> s) {
  fit_path(*s);
  {
    // The pending session goes and the current one changes under one lock: see session_for().
    std::lock_guard lock(pending_mutex);
    pending.reset();
    if (auto old = session.exchange(std::move(s), std::memory_order_acq_rel)) old->set_active(false);
  }
  mark_inbound();
  bump_progress();
}

std::shared_ptr<VyxSession> P2pLink::session_for(std::uint64_t session_id) {
  if (auto s = current(); s && s->session_id() == session_id) return s;
  std::lock_guard lock(pending_mutex);
  if (pending && pending->session_id() == session_id) return pending;
  // Promoted between the two looks (the receive task confirms a pending session while the
  // receive thread opens the session's first data packets): the promotion takes the pending
  // session and makes it current under this lock, so a second look sees it.
  if (auto s = current(); s && s->session_id() == session_id) return s;
  return nullptr;
}

SocketAddress P2pLink::send_addr(const VyxSession& s) const {
  if (!followed.load(std::memory_order_acquire)) return s.peer_addr();
  const auto at = heard_at.load(std::memory_order_acquire);
  return at && at->session_id == s.session_id() ? at->addr : s.peer_addr();
}

bool P2pLink::confirm(const std::shared_ptr<VyxSession>& s, const SocketAddress& source) {
  const auto live = current();
  bool promoted = false;
  if (live != s) {
    std::lock_guard lock(pending_mutex);
    if (pending == s) {
      // Whoever holds the pre-shared key and the public key can complete a handshake: a
      // session from elsewhere never displaces a peer that is still talking.
      if (live && !(s->peer_addr() == send_addr(*live)) && healthy_now()) return false;
      pending.reset();
      fit_path(*s);
      if (auto old = session.exchange(s, std::memory_order_acq_rel)) old->set_active(false);
      promoted = true;
    }
  }
  // The current session's peer heard from another address: its NAT gave it a new port. The
  // datagram opened under the session and passed its replay window, so a copy of one sent from
  // elsewhere after it moves nothing; one that outruns it (only a sender on the path sees a
  // packet in time to) moves the packets away until the peer's next one brings them back, as
  // such a sender could as well drop them. The responder took the source already (admits()).
  if ((live == s || promoted) && !(source == send_addr(*s))) {
    heard_at.store(std::make_shared<const HeardAt>(HeardAt{s->session_id(), source}), std::memory_order_release);
    followed.store(true, std::memory_order_release);
  }
  mark_inbound();
  if (promoted) bump_progress();
  return true;
}

bool P2pLink::admits(const SocketAddress& source) const {
  if (initiator) return true;
  if (peer_addr.is_v4()) {
    if (!source.is_v4()) return false;
    const auto& want = peer_addr.as_v4();
    const auto& got = source.as_v4();
    return (want.sin_addr.s_addr == INADDR_ANY || want.sin_addr.s_addr == got.sin_addr.s_addr) &&
           (want.sin_port == 0 || want.sin_port == got.sin_port);
  }
  if (peer_addr.is_v6()) {
    if (!source.is_v6()) return false;
    const auto& want = peer_addr.as_v6();
    if (IN6_IS_ADDR_UNSPECIFIED(&want.sin6_addr) || want.sin6_port == 0) {
      const auto& got = source.as_v6();
      return (IN6_IS_ADDR_UNSPECIFIED(&want.sin6_addr) ||
              std::memcmp(&want.sin6_addr, &got.sin6_addr, sizeof want.sin6_addr) == 0) &&
             (want.sin6_port == 0 || want.sin6_port == got.sin6_port);
    }
    return source == peer_addr;
  }
  return true;  // no peer address at all
}

std::expected<std::shared_ptr<VyxSession>, bus::AdapterError> P2pLink::make_session(const HandshakeOutcome& h) {
  auto s = VyxSession::create(h.keys, h.peer, config.packet_pool_size, reliable);
  if (!s) return std::unexpected(bus::AdapterError::fatal(std::string(message(s.error()))));
  (*s)->set_reliability_watch(reliability_watch);
  return std::move(*s);
}

}  // namespace vyx::bus::backend::p2p::detail
