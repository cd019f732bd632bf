#include "mesh/node/internal/connect/direct.h"

#include <random>
#include <vector>

#include "core/rt/time.h"
#include "mesh/node/internal/connect/punch.h"
#include "mesh/node/internal/connect/routed_connect.h"
#include "mesh/node/internal/connect/connect_uses.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/transport/transport_state.h"

namespace vyx::mesh::node::connect {

namespace {

using transport::SocketAddress;
using Result = std::expected<std::uint64_t, TraversalError>;

TraversalError transport_error(const bus::AdapterError& e) { return {TraversalErrc::kTransport, bus::message(e)}; }
// A failed connect in the same words: the text of its bus error.
TraversalError transport_error(const NodeError& e) {
  return {TraversalErrc::kTransport, bus::message(to_adapter_error(e))};
}
TraversalError not_reachable() { return {TraversalErrc::kPeerNotReachable, {}}; }

std::optional<SocketAddress> path_address(const TraversalHandles& h, std::uint64_t node) {
  return h.peer_addrs->read(node, [](const SocketAddress* a) -> std::optional<SocketAddress> {
    if (!a) return std::nullopt;
    return *a;
  });
}

bool reached_at(const TraversalHandles& h, std::uint64_t peer, const SocketAddress& address) {
  auto route = h.peer_route(peer);
  return route && route->address == address;
}

// Whether the peer's session runs on a direct path now: its record is direct and its address
// names it.
bool reached_directly(const TraversalHandles& h, std::uint64_t peer) {
  const auto direct = h.peers->read(peer, [](const intake::PeerInfo* p) -> std::optional<SocketAddress> {
    if (!p || !p->session || p->path != intake::PeerPath::kDirect) return std::nullopt;
    return p->address;
  });
  if (!direct) return false;
  const auto at = h.node_at(*direct);
  return at && *at == peer;
}

// A handshake to `address` unless the peer is already reached there.
rt::awaitable<Result> handshake_at(const ConnectUses& u, const TraversalHandles& h, std::uint64_t peer, Key32 key,
                                   SocketAddress address) {
  if (reached_at(h, peer, address)) co_return peer;
  auto made = co_await connect_via(u, address, key, peer);
  if (!made) co_return std::unexpected(transport_error(made.error()));
  co_return peer;
}

rt::awaitable<Result> direct_attempt(const ConnectUses& u, const TraversalHandles& h, std::uint64_t peer, Key32 key,
                                     SocketAddress target) {
  auto made = co_await handshake_at(u, h, peer, key, target);
  if (!made) co_return made;
  std::lock_guard stripe(u.peers.transition_stripe(peer));
  const bool direct_there = h.peers->read(peer, [&](const intake::PeerInfo* p) {
    return p && p->path == intake::PeerPath::kDirect && p->address == target;
  });
  if (direct_there) h.addr_to_node->write(target, [&](auto& m) { m.insert_or_assign(target, peer); });
  co_return peer;
}

rt::awaitable<Result> connect_routed(const ConnectUses& u, std::uint64_t peer, Key32 key) {
  const auto next = u.transport.routing_table()->lookup(peer);
  if (!next) {
    co_return std::unexpected(transport_error(NodeError::connection("connect_routed: no route to peer " + hex_node_id(peer))));
  }
  auto made = co_await connect_via(u, *next, key, peer);
  if (!made) co_return std::unexpected(transport_error(made.error()));
  co_return peer;
}

// The routed fallback: its success counts as a relay fallback.
rt::awaitable<Result> fallback(const ConnectUses& u, const TraversalHandles& h, std::uint64_t peer, Key32 key,
                               SocketAddress relay) {
  auto made = co_await handshake_at(u, h, peer, key, relay);
  if (made) h.traversal->stats().relay_fallbacks.fetch_add(1);
  co_return made;
}

rt::awaitable<std::expected<transport::PunchIntroduce, TraversalError>> request_punch(const TraversalHandles& h,
                                                                                      std::uint64_t peer,
                                                                                      std::uint64_t coordinator,
                                                                                      SocketAddress own_addr) {
  TraversalState& t = *h.traversal;
  const auto via = path_address(h, coordinator);
  if (!via) co_return std::unexpected(not_reachable());
  auto [sender, receiver] = rt::oneshot<PunchIntroduceOutcome>();
  const std::uint64_t seq = t.next_request_seq();
  const std::uint32_t request_id = t.next_punch_request_id();
  t.register_introduction(peer, IntroductionWaiter{seq, coordinator, request_id, std::move(sender)});
  const transport::RendezvousMsg request{transport::PunchRequest{peer, request_id, own_addr}};
  auto sent = co_await send_subprotocol(h, *via, transport::SUBPROTOCOL_RENDEZVOUS, request.encode());
  if (!sent) {
    t.withdraw_introduction(peer, seq);
    co_return std::unexpected(transport_error(sent.error()));
  }
  auto outcome = co_await rt::timeout(t.timings().punch_timeout, receiver.recv());
  if (!outcome) {
    t.withdraw_introduction(peer, seq);
    t.stats().punch_timeouts.fetch_add(1);
    co_return std::unexpected(TraversalError{TraversalErrc::kPunchFailed, {}});
  }
  if (!outcome->has_value()) co_return std::unexpected(TraversalError{TraversalErrc::kPunchFailed, {}});
  PunchIntroduceOutcome& o = **outcome;
  if (!o.introduced) {
    t.stats().punch_rejections.fetch_add(1);
    co_return std::unexpected(TraversalError{TraversalErrc::kRendezvousRejected, std::string(transport::message(o.reason))});
  }
  co_return *o.introduced;
}

rt::awaitable<Result> punch(const ConnectUses& u, TraversalHandles h, std::uint64_t peer, Key32 key,
                            std::uint64_t coordinator) {
  // A direct session is what a punch would open: the pair keeps it. Punching anyway, a punch
  // that failed would move the pair onto a relay, and a relay whose own route to the peer
  // runs through this node sends every packet back.
  if (reached_directly(h, peer)) co_return peer;
  TraversalState& t = *h.traversal;
  const auto relay = path_address(h, coordinator);
  if (!relay) co_return std::unexpected(not_reachable());
  const SocketAddress own_addr = t.reflex_addr().value_or(h.socket.local_address());
  auto [sender, receiver] = rt::oneshot<transport::PunchAck>();
  const std::uint64_t seq = t.next_request_seq();
  t.register_punch_ack(peer, PunchAckWaiter{seq, coordinator, std::move(sender)});
  auto intro = co_await request_punch(h, peer, coordinator, own_addr);
  if (!intro) {
    t.withdraw_punch_ack(peer, seq);
    co_return co_await fallback(u, h, peer, key, *relay);
  }
  t.stats().punches_attempted.fetch_add(1);
  auto ack = co_await rt::timeout(t.timings().punch_timeout, receiver.recv());
  if (!ack) {
    t.withdraw_punch_ack(peer, seq);
    t.stats().punch_timeouts.fetch_add(1);
    co_return co_await fallback(u, h, peer, key, *relay);
  }
  if (!ack->has_value()) co_return co_await fallback(u, h, peer, key, *relay);
  auto direct = co_await direct_attempt(u, h, peer, key, intro->peer_reflex);
  if (direct) {
    t.stats().punches_succeeded.fetch_add(1);
    co_return direct;
  }
  co_return co_await fallback(u, h, peer, key, *relay);
}

PairStrategy strategy_for(const TraversalHandles& h, std::uint64_t peer) {
  return pair_strategy(h.traversal->own_class(), h.peer_nat_class(peer));
}

rt::awaitable<Result> direct_or_routed(const ConnectUses& u, TraversalHandles h, std::uint64_t peer, Key32 key) {
  const auto target = h.announced_reflex(peer);
  if (!target) co_return std::unexpected(not_reachable());
  auto direct = co_await direct_attempt(u, h, peer, key, *target);
  if (direct) co_return direct;
  auto routed = co_await connect_routed(u, peer, key);
  if (routed) h.traversal->stats().relay_fallbacks.fetch_add(1);
  co_return routed;
}

rt::awaitable<Result> relay_only(const ConnectUses& u, TraversalHandles h, std::uint64_t peer, Key32 key,
                                 std::uint64_t coordinator) {
  if (reached_directly(h, peer)) co_return peer;
  const auto relay = path_address(h, coordinator);
  if (!relay) co_return std::unexpected(not_reachable());
  co_return co_await fallback(u, h, peer, key, *relay);
}

}  // namespace

rt::awaitable<Result> connect_direct(const ConnectUses& u, std::uint64_t peer, Key32 peer_static_key, std::uint64_t coordinator) {
  const TraversalHandles h = traversal_handles(u);
  const PairStrategy strategy = strategy_for(h, peer);
  // Each way takes the handles by value: this frame ends before the way does.
  if (strategy == PairStrategy::kDirectAttempt) return direct_or_routed(u, h, peer, peer_static_key);
  if (strategy == PairStrategy::kRelayOnly) return relay_only(u, h, peer, peer_static_key, coordinator);
  return punch(u, h, peer, peer_static_key, coordinator);
}

rt::awaitable<Result> connect_direct_auto(const ConnectUses& u, std::uint64_t peer, Key32 peer_static_key) {
  const TraversalHandles h = traversal_handles(u);
  if (strategy_for(h, peer) == PairStrategy::kDirectAttempt) co_return co_await connect_direct(u, peer, peer_static_key, 0);
  const auto coordinator = select_punch_coordinator(u, peer);
  if (!coordinator) {
    h.traversal->stats().rendezvous_no_relay.fetch_add(1);
    co_return std::unexpected(TraversalError{TraversalErrc::kRendezvousNoRelay, {}});
  }
  co_return co_await connect_direct(u, peer, peer_static_key, *coordinator);
}

std::optional<std::uint64_t> select_punch_coordinator(const ConnectUses& u, std::uint64_t target) {
  const TraversalHandles h = traversal_handles(u);
  auto eligible = [&](std::uint64_t n) { return n != target && n != h.local_node_id; };
  if (const auto hop = u.transport.routing_table()->lookup(target)) {
    const auto relay = h.node_at(*hop);
    if (relay && eligible(*relay) && h.peers->contains(*relay)) return relay;
  }
  std::vector<std::pair<std::uint64_t, SocketAddress>> peers;
  h.peers->for_each_shard([&](const auto& m) {
    for (const auto& [id, info] : m) {
      if (eligible(id)) peers.emplace_back(id, info.address);
    }
  });
  std::vector<std::uint64_t> direct;
  for (const auto& [id, path] : peers) {
    const auto at = h.node_at(path);
    if (at && *at == id) direct.push_back(id);
  }
  if (direct.empty()) return std::nullopt;
  std::vector<std::uint64_t> capable;
  for (std::uint64_t id : direct) {
    if (h.announces_tag(id, kRelayCapableTag)) capable.push_back(id);
  }
  const auto& pool = capable.empty() ? direct : capable;
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return pool[std::uniform_int_distribution<std::size_t>(0, pool.size() - 1)(rng)];
}

}  // namespace vyx::mesh::node::connect
