#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/sharded_map.h"
#include "transport/address.h"
#include "transport/mono_clock.h"

namespace vyx::transport {

enum class RouteKind : std::uint8_t { kDirect = 0, kAuthenticated = 1 };

// One candidate next hop of a destination. `learned_from` names the node an authenticated
// candidate came from; direct candidates leave it 0.
struct RouteEntry {
  RouteKind kind = RouteKind::kDirect;
  std::uint64_t learned_from = 0;
  MonoInstant updated_at{};
  SocketAddress next_hop;
  std::uint16_t metric = 1;
  bool usable = true;

  // The same candidate apart from when it was last refreshed.
  bool same_candidate(const RouteEntry& o) const noexcept {
    return kind == o.kind && learned_from == o.learned_from && next_hop == o.next_hop && metric == o.metric &&
           usable == o.usable;
  }
};

// The candidates of one destination; `generation` changes with every change of either slot.
struct DestRoutes {
  std::optional<RouteEntry> direct;
  std::optional<RouteEntry> authenticated;
  std::uint64_t generation = 0;
};

// The effective next hop of a destination before and after a change.
struct TransitionOutcome {
  std::optional<SocketAddress> before;
  std::optional<SocketAddress> after;

  // Addresses compare by the mesh's rule (IPv6 includes flow information and scope id).
  bool effective_changed() const noexcept { return before != after; }
};

// A conditional change found the destination at another generation than the caller observed.
struct StaleGeneration {
  friend bool operator==(StaleGeneration, StaleGeneration) = default;
};

struct SlotObservation {
  bool present = false;
  RouteKind kind = RouteKind::kDirect;
  std::uint64_t learned_from = 0;
  std::uint16_t metric = 0;
  bool live = false;
  SocketAddress next_hop;
};

struct RouteObservation {
  std::uint64_t generation = 0;
  SlotObservation direct;
  SlotObservation authenticated;
};

// Destination node id -> next-hop address, from at most two candidates per destination: a
// direct one (connections, measured routes) and an authenticated one (route advertisements,
// relays). Lookups pick the better live candidate: lower metric, the authenticated one on a
// tie. Every change of a destination's candidates gives it a new generation from one shared
// counter, so callers can observe, decide and apply only if nothing changed meanwhile (the
// operations ending in _if_unchanged). Thread-safe; each operation holds one destination's
// shard lock. Nothing expires on its own: a candidate older than the maximum route age stays
// but is not live.
class RoutingTable {
 public:
  explicit RoutingTable(std::uint64_t local_node_id,
                        std::shared_ptr<const MonoClock> clock = steady_mono_clock());

  std::uint64_t local_node_id() const noexcept { return local_node_id_; }

  std::optional<SocketAddress> lookup(std::uint64_t destination) const;
  // The authenticated slot alone: (learned-from node, next hop) while it is live.
  std::optional<std::pair<std::uint64_t, SocketAddress>> lookup_authenticated(std::uint64_t destination) const;

  // Each returns the destination's generation after the call (unchanged when the candidates
  // did not change). add_route replaces the direct slot with metric 1; the metered form keeps
  // the present candidate unless the new metric is strictly lower (only refreshing its time).
  std::uint64_t add_route(std::uint64_t destination, const SocketAddress& next_hop);
  std::uint64_t add_route_with_metric(std::uint64_t destination, const SocketAddress& next_hop, std::uint16_t metric);
  // add_authenticated_route replaces the authenticated slot with metric 1; the metered form
  // replaces it only for a strictly lower metric, refreshes it when next hop and source are
  // the same, and otherwise leaves it untouched.
  std::uint64_t add_authenticated_route(std::uint64_t destination, const SocketAddress& next_hop,
                                        std::uint64_t learned_from);
  std::uint64_t add_authenticated_route_with_metric(std::uint64_t destination, const SocketAddress& next_hop,
                                                    std::uint64_t learned_from, std::uint16_t metric);

  // Clears the authenticated candidate learned from `hop_node`, and with `also_direct` the
  // direct candidate through `hop_address`; a destination left without candidates is removed.
  TransitionOutcome remove_route_if_from_hop(std::uint64_t destination, const SocketAddress& hop_address,
                                             std::uint64_t hop_node, bool also_direct);

  std::optional<RouteObservation> observe(std::uint64_t destination) const;

  // remove_route_if_from_hop(destination, failed_address, failed_node, true), applied only at
  // the expected generation.
  std::expected<TransitionOutcome, StaleGeneration> remove_failed_candidates_if_unchanged(
      std::uint64_t destination, std::uint64_t expected_generation, std::uint64_t failed_node,
      const SocketAddress& failed_address);
  // Installs a candidate (authenticated with learned_from, else direct) unless the destination
  // exists at another generation than expected; creates the destination when absent.
  std::expected<TransitionOutcome, StaleGeneration> install_metered_if_unchanged(
      std::uint64_t destination, std::uint64_t expected_generation, std::optional<std::uint64_t> learned_from,
      const SocketAddress& next_hop, std::uint16_t metric);

  // Every destination with an authenticated candidate learned from `node` or a direct
  // candidate through `address`, ascending, without duplicates.
  std::vector<std::uint64_t> destinations_through(std::uint64_t node, const SocketAddress& address) const;

  // Empties every candidate refreshed strictly more than `max_age` ago (a negative age counts
  // as zero); a destination left without candidates is removed, one that kept a candidate
  // takes a new generation. Returns the destinations removed.
  std::size_t expire_stale_routes(std::chrono::nanoseconds max_age);

  std::uint64_t destination_count() const noexcept { return destination_count_.load(std::memory_order_acquire); }
  // Set once the generation counter passed 2^64 - 1: generations are no longer unique, so the
  // conditional operations must not be relied on.
  bool generation_wrapped() const noexcept { return generation_wrapped_.load(std::memory_order_acquire); }
  void set_max_route_age(std::chrono::nanoseconds age) noexcept;
  std::chrono::nanoseconds max_route_age() const noexcept;

  void set_next_generation_for_testing(std::uint64_t next) noexcept { next_generation_.store(next); }

 private:
  using Map = core::ShardedMap<std::uint64_t, DestRoutes, std::hash<std::uint64_t>>;

  std::uint64_t take_generation() noexcept;
  bool live(const std::optional<RouteEntry>& e, MonoInstant now) const noexcept;
  std::optional<SocketAddress> effective(const DestRoutes& d, MonoInstant now) const noexcept;
  std::uint64_t install(std::uint64_t destination, RouteEntry entry, bool metered);
  // Clears the matching slots of one destination; `map` is its shard, write-locked.
  TransitionOutcome remove_locked(Map::Map& map, std::uint64_t destination, const SocketAddress& hop_address,
                                  std::uint64_t hop_node, bool also_direct, MonoInstant now);

  Map routes_;
  std::uint64_t local_node_id_;
  std::atomic<std::uint64_t> max_route_age_ns_;
  std::atomic<std::uint64_t> destination_count_{0};
  std::atomic<std::uint64_t> next_generation_{1};
  std::atomic<bool> generation_wrapped_{false};
  std::shared_ptr<const MonoClock> clock_;
};

}  // namespace vyx::transport
