/*
 * Turns the socket's error reports about direct peers into early failure verdicts and smaller
 * packets. A port-unreachable report opens or feeds a spell in a map shared under one mutex, and a
 * new spell gets its own coroutine. That coroutine sends a probe, sleeps, and asks for a judgement
 * until the spell ends, while the socket's callbacks keep adding reports to the same entry.
 * Session ids tie the two sides together, so neither touches a spell that belongs to another
 * session of the peer. Too-big reports bypass the spells and go straight to the session.
 */
#include "mesh/node/internal/liveness/unreachable.h"

#include <array>

#include "mesh/node/internal/intake/session_packet.h"
#include "transport/traversal/reflex.h"

namespace vyx::mesh::node::liveness {

UnreachablePeers::UnreachablePeers(intake::PeerTables peers, std::shared_ptr<transport::FailureDetector> detector,
                                   Spawner spawner, UnreachableRule rule)
    : peers_(std::move(peers)), detector_(std::move(detector)), spawner_(std::move(spawner)), rule_(rule) {}

bool UnreachablePeers::watch(transport::VyxSocket socket) {
  // Stored before the callbacks are registered, because a port-unreachable report that finds no
  // socket is dropped.
  socket_ = socket;
  socket.on_too_big([weak = weak_from_this()](const transport::SocketAddress& destination, std::size_t mtu) {
    if (auto self = weak.lock()) self->too_big(destination, mtu);
  });
  return socket.enable_error_reports([weak = weak_from_this()](const transport::SocketAddress& destination) {
    if (auto self = weak.lock()) self->report(destination);
  });
}

void UnreachablePeers::report(const transport::SocketAddress& destination) {
  const auto node = socket_ ? peers_.node_at(destination) : std::nullopt;
  if (!node) return;
  // Only the address the peer is reached at now: a report for an address it left says nothing
  // of the process behind its session.
  auto session = peers_.peers()->read(*node, [&](const intake::PeerInfo* p) -> std::shared_ptr<transport::VyxSession> {
    if (!p || !p->session || p->path != intake::PeerPath::kDirect || p->address != destination) return nullptr;
    return p->session;
  });
  if (!session || session->peer_failed() || session->replaced() || !session->is_active()) return;
  const auto now = Clock::now();
  {
    std::lock_guard lock(mutex_);
    auto it = spells_.find(*node);
    // A further report for the same session only updates the count and the time; its prober is
    // already running, so no second one is started.
    if (it != spells_.end() && it->second.session_id == session->session_id()) {
      ++it->second.reports;
      it->second.last = now;
      return;
    }
    // A spell of an earlier session of the peer gives way; its prober sees that and ends.
    if (it == spells_.end() && spells_.size() >= kMaxSpells) return;
    // The spell must be in the map before its prober is spawned, since a prober that finds no
    // entry for its session ends.
    spells_.insert_or_assign(*node, Spell{session->session_id(), now, now, 1});
  }
  // Spawned with the mutex released. If that fails, the entry is removed, or it would absorb later
  // reports with no prober to end it; the session id is compared again because the map may have
  // changed in between.
  if (!spawner_.spawn(probe(*node, session, destination))) {
    std::lock_guard lock(mutex_);
    auto it = spells_.find(*node);
    if (it != spells_.end() && it->second.session_id == session->session_id()) spells_.erase(it);
  }
}

void UnreachablePeers::too_big(const transport::SocketAddress& destination, std::size_t mtu) {
  const auto node = peers_.node_at(destination);
  if (!node) return;
  auto session = peers_.peers()->read(*node, [&](const intake::PeerInfo* p) -> std::shared_ptr<transport::VyxSession> {
    if (!p || !p->session || p->path != intake::PeerPath::kDirect || p->address != destination) return nullptr;
    return p->session;
  });
  if (!session) return;
  // Never below what every path carries (fit_packets_to holds to that), so a forged report
  // costs at most the packets' size, as the kernel's own path MTU does.
  session->fit_packets_to_path(mtu);
}

std::size_t UnreachablePeers::spells() const {
  std::lock_guard lock(mutex_);
  return spells_.size();
}

rt::awaitable<void> UnreachablePeers::probe(std::uint64_t node_id, std::shared_ptr<transport::VyxSession> session,
                                            transport::SocketAddress address) {
  auto self = shared_from_this();
  const auto stop = spawner_.stop();
  const std::array<ByteView, 1> empty{ByteView()};
  for (std::uint32_t sent = 1;; ++sent) {
    const auto packet = intake::build_session_packet(*session, transport::SUBPROTOCOL_REFLEX,
                                                     transport::SUBPROTOCOL_REFLEX, empty);
    (void)socket_->try_send_to(packet.view(), address);
    const bool waited = stop && co_await stop->sleep(rule_.probe_every);
    const Outcome outcome = waited ? judge(node_id, *session, sent) : Outcome::kEnded;
    if (outcome == Outcome::kGoOn) continue;
    // Reached with the mutex released, as the judgement has already erased the spell.
    if (outcome == Outcome::kVerdict && detector_->declare_failed(node_id, session->session_id())) {
      verdicts_.fetch_add(1, std::memory_order_relaxed);
    }
    // No judgement was made on this way out, so the spell is still in the map and has to be erased
    // here.
    if (!waited) {
      std::lock_guard lock(mutex_);
      auto it = spells_.find(node_id);
      if (it != spells_.end() && it->second.session_id == session->session_id()) spells_.erase(it);
    }
    co_return;
  }
}

UnreachablePeers::Outcome UnreachablePeers::judge(std::uint64_t node_id, const transport::VyxSession& session,
                                                  std::uint32_t sent) {
  std::lock_guard lock(mutex_);
  auto it = spells_.find(node_id);
  if (it == spells_.end() || it->second.session_id != session.session_id()) return Outcome::kEnded;
  const Spell& s = it->second;
  Outcome outcome = Outcome::kGoOn;
  // Tested first, so a peer that was heard escapes the verdict however many reports came.
  if (session.heard_at() >= s.first) {
    outcome = Outcome::kHeard;
  } else if (session.peer_failed() || session.replaced() || !session.is_active()) {
    outcome = Outcome::kEnded;
  } else if (s.reports >= rule_.reports && s.last - s.first >= rule_.span) {
    // With the default rule, reports at 0, 100 and 200 ms are enough in number but span only 200
    // ms; one more at 300 ms satisfies both conditions.
    outcome = Outcome::kVerdict;
  } else if (sent >= rule_.probes) {
    outcome = Outcome::kEnded;
  }
  // Erased under the lock that covered the decision, so a later report opens a fresh spell instead
  // of feeding a finished one.
  if (outcome != Outcome::kGoOn) spells_.erase(it);
  return outcome;
}

}  // namespace vyx::mesh::node::liveness
