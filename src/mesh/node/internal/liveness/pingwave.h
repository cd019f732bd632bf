// Pingwaves the node sends of its own: the periodic one of each heartbeat tick and the short
// paced flood that follows an event (a connect or accept, a change of the node's capabilities,
// the recovery of a failed peer), and the rule by which a received pingwave may record a route.
//
// Pacing: at most one event flood starts at once per interval and at most one deferred flood
// is outstanding, so a burst of events costs one flood now and one an interval after it began.
// An interval of kForever switches event floods off.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/rt/task_group.h"
#include "mesh/fold/proximity.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/recipients.h"
#include "transport/routing_table.h"
#include "transport/socket.h"

namespace vyx::mesh::node::liveness {

using Instant = std::chrono::steady_clock::time_point;

// What one event makes of the throttle.
struct EventFloodDecision {
  enum class Kind : std::uint8_t { kNow, kDefer, kDrop, kOff };
  Kind kind = Kind::kDrop;
  Duration delay{};  // kDefer only
};

// The pacing state of event floods: when the last one started or fired, and whether a deferred
// one is outstanding, under one lock; and how many events asked for a flood.
class EventPingwaveThrottle {
 public:
  // Counts the event, then decides under the lock and records the decision (the last flood for
  // kNow, the pending flag for kDefer). A negative elapsed time counts as zero, which defers by
  // a whole interval.
  EventFloodDecision decide(Duration interval, Instant now);
  // The deferred flood fires at `now`: it becomes the last flood, and none is pending.
  void deferred_fired(Instant now);
  // The deferred flood was never started: the flag must not keep later events out.
  void deferred_dropped();
  // Events that asked for a flood, whatever came of them.
  std::uint64_t requested() const noexcept { return requested_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::optional<Instant> last_flood_;  // guarded by mutex_
  bool pending_ = false;               // guarded by mutex_
  std::atomic<std::uint64_t> requested_{0};
};

struct PingwaveInputs {
  std::shared_ptr<EventPingwaveThrottle> throttle;
  Duration interval{};
  std::shared_ptr<fold::ProximityGraph> graph;
  transport::VyxSocket socket;
  std::shared_ptr<intake::PeerTables::PeerMap> peers;
};

// Starts an event flood: now with extra_rounds + 1 rounds, or deferred with one round, or not
// at all; returns at once. The flood runs as a detached task of `spawner`.
void spawn_event_pingwave(const PingwaveInputs& in, const Spawner& spawner, std::uint8_t extra_rounds);

// `rounds` rounds 50 ms apart; each creates a fresh pingwave and sends it to every peer's path
// address, one send after the other, ignoring send errors.
rt::awaitable<void> flood_event_pingwave_rounds(std::shared_ptr<fold::ProximityGraph> graph,
                                                transport::VyxSocket socket,
                                                std::shared_ptr<intake::PeerTables::PeerMap> peers,
                                                std::uint8_t rounds);

inline constexpr std::chrono::milliseconds kEventRoundGap{50};

// The node's next own pingwave as its 72 datagram bytes.
std::array<std::uint8_t, fold::Pingwave::kSize> next_pingwave_bytes(fold::ProximityGraph& graph);

// Records the route a received pingwave offers: destination `origin`, next hop `source` (the
// direct peer it came from), `metric`. Pingwaves are not authenticated, so the route they
// offer never outranks or replaces one learned from a session: while the destination has a
// live authenticated route, or is itself a peer of the node, only an offer through that very
// next hop is taken (it refreshes the route), any other is ignored. True when recorded.
bool record_pingwave_route(transport::RoutingTable& table, const intake::PeerTables::PeerMap& peers,
                           std::uint64_t origin, const transport::SocketAddress& source, std::uint16_t metric);

}  // namespace vyx::mesh::node::liveness
