/*
 * Paces and sends the node's event pingwaves, and decides which routes received pingwaves may
 * record. An event asks the shared throttle for a decision, and the spawner then runs a flood at
 * once or one that sleeps first; a deferred flood reports back to the throttle when it fires,
 * which restarts the interval. Both kinds end in the same round loop over the peer map.
 */
#include "mesh/node/internal/liveness/pingwave.h"

#include <vector>

#include "core/rt/time.h"

namespace vyx::mesh::node::liveness {

EventFloodDecision EventPingwaveThrottle::decide(Duration interval, Instant now) {
  requested_.fetch_add(1, std::memory_order_relaxed);
  if (interval == kForever) return {EventFloodDecision::Kind::kOff, {}};
  std::lock_guard lock(mutex_);
  if (!last_flood_) {
    last_flood_ = now;
    return {EventFloodDecision::Kind::kNow, {}};
  }
  // With an interval of 1000 ms and the last flood 300 ms ago, the first event is deferred by 700
  // ms, and another at 400 ms is dropped.
  const Duration elapsed = now > *last_flood_ ? Duration(now - *last_flood_) : Duration::zero();
  if (elapsed >= interval) {
    last_flood_ = now;
    return {EventFloodDecision::Kind::kNow, {}};
  }
  // Reached only inside the interval: an event that comes after it floods at once, even while a
  // deferred flood is still outstanding.
  if (pending_) return {EventFloodDecision::Kind::kDrop, {}};
  pending_ = true;
  return {EventFloodDecision::Kind::kDefer, interval - elapsed};
}

void EventPingwaveThrottle::deferred_fired(Instant now) {
  std::lock_guard lock(mutex_);
  pending_ = false;
  last_flood_ = now;
}

void EventPingwaveThrottle::deferred_dropped() {
  std::lock_guard lock(mutex_);
  pending_ = false;
}

std::array<std::uint8_t, fold::Pingwave::kSize> next_pingwave_bytes(fold::ProximityGraph& graph) {
  return graph.create_pingwave().encode();
}

rt::awaitable<void> flood_event_pingwave_rounds(std::shared_ptr<fold::ProximityGraph> graph,
                                                transport::VyxSocket socket,
                                                std::shared_ptr<intake::PeerTables::PeerMap> peers,
                                                std::uint8_t rounds) {
  for (std::uint8_t i = 0; i < rounds; ++i) {
    if (i > 0) co_await rt::sleep(kEventRoundGap);
    const auto bytes = next_pingwave_bytes(*graph);
    // Read anew each round, so a peer that joins during the gap still gets the later rounds.
    const auto recipients = snapshot_recipients(*peers);
    for (const auto& r : recipients) {
      auto sent = socket.send_to(bytes, r.addr);
      (void)co_await std::move(sent);
    }
  }
}

namespace {

rt::awaitable<void> deferred_flood(PingwaveInputs in, Duration delay, std::optional<rt::StopSignal> stop) {
  if (stop) {
    const bool slept = co_await stop->sleep(delay);
    if (!slept) co_return;
  } else {
    co_await rt::sleep(delay);
  }
  // Recorded before the first send, so events arriving while the sends are awaited are already
  // measured from this flood.
  in.throttle->deferred_fired(std::chrono::steady_clock::now());
  co_await flood_event_pingwave_rounds(in.graph, in.socket, in.peers, 1);
}

}  // namespace

void spawn_event_pingwave(const PingwaveInputs& in, const Spawner& spawner, std::uint8_t extra_rounds) {
  const auto decision = in.throttle->decide(in.interval, std::chrono::steady_clock::now());
  switch (decision.kind) {
    case EventFloodDecision::Kind::kNow: {
      // Saturates, since 255 + 1 would wrap to 0 rounds and send nothing; 2 extra rounds give 3.
      const auto rounds = static_cast<std::uint8_t>(extra_rounds == 255 ? 255 : extra_rounds + 1);
      spawner.spawn(flood_event_pingwave_rounds(in.graph, in.socket, in.peers, rounds));
      break;
    }
    case EventFloodDecision::Kind::kDefer:
      // Without a runtime to sleep on nothing fires; the flag must not keep later events out.
      if (!spawner.spawn(deferred_flood(in, decision.delay, spawner.stop()))) in.throttle->deferred_dropped();
      break;
    case EventFloodDecision::Kind::kDrop:
    case EventFloodDecision::Kind::kOff:
      break;
  }
}

bool record_pingwave_route(transport::RoutingTable& table, const intake::PeerTables::PeerMap& peers,
                           std::uint64_t origin, const transport::SocketAddress& source, std::uint16_t metric) {
  if (const auto authenticated = table.lookup_authenticated(origin)) {
    if (authenticated->second != source) return false;
    // The same hop confirms the session's route: refresh it at its own metric.
    const auto seen = table.observe(origin);
    // Keeps the session route's own metric; the offered one serves only if that route is gone by
    // this second look.
    const std::uint16_t current = seen && seen->authenticated.present ? seen->authenticated.metric : metric;
    (void)table.add_authenticated_route_with_metric(origin, source, authenticated->first, current);
    return true;
  }
  // A peer entry without a session binds nothing: an offer from any source may then be recorded.
  const auto path = peers.read(origin, [](const intake::PeerInfo* p) -> std::optional<transport::SocketAddress> {
    if (!p || !p->session) return std::nullopt;
    return p->address;
  });
  if (path && *path != source) return false;
  (void)table.add_route_with_metric(origin, source, metric);
  return true;
}

}  // namespace vyx::mesh::node::liveness
