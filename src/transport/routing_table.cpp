/*
 * Keeps up to two candidate next hops per destination and answers which one to use at a given
 * instant. Mutators read the clock first, then edit a destination's entry inside the sharded map's
 * write callback, taking a new generation when a candidate really changes and not when it is
 * merely refreshed. Readers run the same liveness test on each slot, so a candidate can age out of
 * lookups while still stored. The conditional mutators compare generations inside the same
 * callback that applies the change, which makes observe, decide and apply sound. An atomic count
 * of destinations is kept beside the map.
 */
#include "transport/routing_table.h"

#include <algorithm>
#include <limits>

namespace vyx::transport {

namespace {

// As a maximum age this value means routes do not age out; as a generation it is the last one
// before the counter wraps to 0.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

// Two empty slots count as the same, and a difference in refresh time alone does not count as a
// change.
bool same_slot(const std::optional<RouteEntry>& a, const std::optional<RouteEntry>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || a->same_candidate(*b);
}

SlotObservation observe_slot(const std::optional<RouteEntry>& e, bool live) {
  SlotObservation o;
  if (!e) return o;
  o.present = true;
  o.kind = e->kind;
  o.learned_from = e->learned_from;
  o.metric = e->metric;
  o.live = live;
  o.next_hop = e->next_hop;
  return o;
}

}  // namespace

RoutingTable::RoutingTable(std::uint64_t local_node_id, std::shared_ptr<const MonoClock> clock)
    : local_node_id_(local_node_id), max_route_age_ns_(kNever), clock_(std::move(clock)) {}

// A negative age is clamped to 0, since a direct cast to unsigned would turn -1 into the largest
// age there is.
void RoutingTable::set_max_route_age(std::chrono::nanoseconds age) noexcept {
  max_route_age_ns_.store(age.count() < 0 ? 0 : static_cast<std::uint64_t>(age.count()), std::memory_order_release);
}

std::chrono::nanoseconds RoutingTable::max_route_age() const noexcept {
  const auto ns = max_route_age_ns_.load(std::memory_order_acquire);
  // The stored value may exceed what the signed nanosecond type holds: the initial 2^64 - 1 would
  // read back as -1, so it is capped at 2^63 - 1.
  return std::chrono::nanoseconds(
      static_cast<std::chrono::nanoseconds::rep>(std::min<std::uint64_t>(ns, std::numeric_limits<std::int64_t>::max())));
}

std::uint64_t RoutingTable::take_generation() noexcept {
  const std::uint64_t g = next_generation_.fetch_add(1, std::memory_order_acq_rel);
  // fetch_add returns the value before the addition, so the caller that receives 2^64 - 1 is the
  // one whose increment took the counter to 0.
  if (g == kNever) generation_wrapped_.store(true, std::memory_order_release);
  return g;
}

bool RoutingTable::live(const std::optional<RouteEntry>& e, MonoInstant now) const noexcept {
  if (!e || !e->usable) return false;
  // Callers read the clock before entering the map, so another thread may have refreshed the entry
  // at a later instant than `now`. Such an entry gets age 0 instead of a negative difference cast
  // to a huge unsigned one.
  const auto age = now > e->updated_at ? static_cast<std::uint64_t>((now - e->updated_at).count()) : 0;
  return age <= max_route_age_ns_.load(std::memory_order_acquire);
}

std::optional<SocketAddress> RoutingTable::effective(const DestRoutes& d, MonoInstant now) const noexcept {
  const bool dl = live(d.direct, now);
  const bool al = live(d.authenticated, now);
  // The strict comparison sends ties to the authenticated slot: direct 3 against authenticated 3
  // gives the authenticated hop, direct 2 against 3 gives the direct one.
  if (dl && al) return d.direct->metric < d.authenticated->metric ? d.direct->next_hop : d.authenticated->next_hop;
  if (al) return d.authenticated->next_hop;
  if (dl) return d.direct->next_hop;
  return std::nullopt;
}

std::optional<SocketAddress> RoutingTable::lookup(std::uint64_t destination) const {
  // Read once, so both slots are judged at the same instant.
  const MonoInstant now = clock_->now();
  return routes_.read(destination, [&](const DestRoutes* d) -> std::optional<SocketAddress> {
    if (!d) return std::nullopt;
    return effective(*d, now);
  });
}

std::optional<std::pair<std::uint64_t, SocketAddress>> RoutingTable::lookup_authenticated(
    std::uint64_t destination) const {
  const MonoInstant now = clock_->now();
  return routes_.read(destination, [&](const DestRoutes* d) -> std::optional<std::pair<std::uint64_t, SocketAddress>> {
    if (!d || !live(d->authenticated, now)) return std::nullopt;
    return std::pair{d->authenticated->learned_from, d->authenticated->next_hop};
  });
}

// An unmetered entry overwrites its slot whatever metric is there; a metered one has to beat it.
// With a direct slot at metric 2, a metered offer of 1 replaces it, while an offer of 2 or 5 only
// renews its time and returns the old generation.
std::uint64_t RoutingTable::install(std::uint64_t destination, RouteEntry entry, bool metered) {
  return routes_.write(destination, [&](Map::Map& map) {
    auto it = map.find(destination);
    if (it == map.end()) {
      DestRoutes d;
      (entry.kind == RouteKind::kDirect ? d.direct : d.authenticated) = entry;
      d.generation = take_generation();
      map.emplace(destination, d);
      destination_count_.fetch_add(1, std::memory_order_acq_rel);
      return d.generation;
    }
    DestRoutes& d = it->second;
    // This copy is what the slots are compared with afterwards, so it has to be taken before
    // either is touched.
    const DestRoutes before = d;
    auto& slot = entry.kind == RouteKind::kDirect ? d.direct : d.authenticated;
    if (!metered || !slot || entry.metric < slot->metric) {
      slot = entry;
    } else if (entry.kind == RouteKind::kDirect ||
               (slot->next_hop == entry.next_hop && slot->learned_from == entry.learned_from)) {
      // A worse or equal offer keeps the present candidate; the direct slot (and the same
      // authenticated source) still counts as confirmed now.
      slot->updated_at = entry.updated_at;
    }
    // A pure refresh passes as unchanged here, so it does not make the generation held by an
    // observing caller stale.
    if (!same_slot(before.direct, d.direct) || !same_slot(before.authenticated, d.authenticated)) {
      d.generation = take_generation();
    }
    return d.generation;
  });
}

std::uint64_t RoutingTable::add_route(std::uint64_t destination, const SocketAddress& next_hop) {
  return install(destination, RouteEntry{RouteKind::kDirect, 0, clock_->now(), next_hop, 1, true}, false);
}

std::uint64_t RoutingTable::add_route_with_metric(std::uint64_t destination, const SocketAddress& next_hop,
                                                  std::uint16_t metric) {
  return install(destination, RouteEntry{RouteKind::kDirect, 0, clock_->now(), next_hop, metric, true}, true);
}

std::uint64_t RoutingTable::add_authenticated_route(std::uint64_t destination, const SocketAddress& next_hop,
                                                    std::uint64_t learned_from) {
  return install(destination, RouteEntry{RouteKind::kAuthenticated, learned_from, clock_->now(), next_hop, 1, true},
                 false);
}

std::uint64_t RoutingTable::add_authenticated_route_with_metric(std::uint64_t destination,
                                                                const SocketAddress& next_hop,
                                                                std::uint64_t learned_from, std::uint16_t metric) {
  return install(destination,
                 RouteEntry{RouteKind::kAuthenticated, learned_from, clock_->now(), next_hop, metric, true}, true);
}

// The slots are matched by different keys: the authenticated one by the node it was learned from,
// whatever its address, and the direct one by its address. Both effective hops are computed with
// the same `now`, so a difference between them comes from the removal and not from ageing. When
// nothing matches, the generation stays as it was.
TransitionOutcome RoutingTable::remove_locked(Map::Map& map, std::uint64_t destination,
                                              const SocketAddress& hop_address, std::uint64_t hop_node,
                                              bool also_direct, MonoInstant now) {
  TransitionOutcome out;
  auto it = map.find(destination);
  if (it == map.end()) return out;
  DestRoutes& d = it->second;
  out.before = effective(d, now);
  bool cleared = false;
  if (d.authenticated && d.authenticated->learned_from == hop_node) {
    d.authenticated.reset();
    cleared = true;
  }
  if (also_direct && d.direct && d.direct->next_hop == hop_address) {
    d.direct.reset();
    cleared = true;
  }
  if (cleared) d.generation = take_generation();
  // An erased destination leaves `after` empty, which reports that no route remains.
  if (!d.direct && !d.authenticated) {
    map.erase(it);
    destination_count_.fetch_sub(1, std::memory_order_acq_rel);
  } else {
    out.after = effective(d, now);
  }
  return out;
}

TransitionOutcome RoutingTable::remove_route_if_from_hop(std::uint64_t destination, const SocketAddress& hop_address,
                                                         std::uint64_t hop_node, bool also_direct) {
  const MonoInstant now = clock_->now();
  return routes_.write(destination, [&](Map::Map& map) {
    return remove_locked(map, destination, hop_address, hop_node, also_direct, now);
  });
}

std::optional<RouteObservation> RoutingTable::observe(std::uint64_t destination) const {
  const MonoInstant now = clock_->now();
  return routes_.read(destination, [&](const DestRoutes* d) -> std::optional<RouteObservation> {
    if (!d) return std::nullopt;
    return RouteObservation{d->generation, observe_slot(d->direct, live(d->direct, now)),
                            observe_slot(d->authenticated, live(d->authenticated, now))};
  });
}

std::expected<TransitionOutcome, StaleGeneration> RoutingTable::remove_failed_candidates_if_unchanged(
    std::uint64_t destination, std::uint64_t expected_generation, std::uint64_t failed_node,
    const SocketAddress& failed_address) {
  const MonoInstant now = clock_->now();
  return routes_.write(destination, [&](Map::Map& map) -> std::expected<TransitionOutcome, StaleGeneration> {
    auto it = map.find(destination);
    // An absent destination is stale too. One that was removed and added again also fails, because
    // its generation came fresh from the shared counter.
    if (it == map.end() || it->second.generation != expected_generation) return std::unexpected(StaleGeneration{});
    return remove_locked(map, destination, failed_address, failed_node, true, now);
  });
}

std::expected<TransitionOutcome, StaleGeneration> RoutingTable::install_metered_if_unchanged(
    std::uint64_t destination, std::uint64_t expected_generation, std::optional<std::uint64_t> learned_from,
    const SocketAddress& next_hop, std::uint16_t metric) {
  const MonoInstant now = clock_->now();
  RouteEntry entry{learned_from ? RouteKind::kAuthenticated : RouteKind::kDirect, learned_from.value_or(0), now,
                   next_hop, metric, true};
  return routes_.write(destination, [&](Map::Map& map) -> std::expected<TransitionOutcome, StaleGeneration> {
    TransitionOutcome out;
    auto it = map.find(destination);
    // The expected generation is checked only for an existing destination; an absent one is
    // created whatever value was passed.
    if (it != map.end() && it->second.generation != expected_generation) return std::unexpected(StaleGeneration{});
    const bool created = it == map.end();
    if (created) {
      it = map.emplace(destination, DestRoutes{}).first;
      destination_count_.fetch_add(1, std::memory_order_acq_rel);
    } else {
      out.before = effective(it->second, now);
    }
    DestRoutes& d = it->second;
    auto& slot = learned_from ? d.authenticated : d.direct;
    // Must be computed before the slot is overwritten. Unlike a metered install, the assignment
    // below happens even when the new metric is worse.
    const bool changed = !slot || !slot->same_candidate(entry);
    slot = entry;
    if (created || changed) d.generation = take_generation();
    // This may be the other slot's hop: installing a direct route of metric 5 beside a live
    // authenticated one of metric 1 leaves the effective hop alone.
    out.after = effective(d, now);
    return out;
  });
}

std::size_t RoutingTable::expire_stale_routes(std::chrono::nanoseconds max_age) {
  const MonoInstant now = clock_->now();
  // The first test keeps an entry refreshed at or after `now`, even with a negative `max_age`.
  // With a limit of 10 s at time 100 s, an entry from 90 s stays and one from 89 s goes. The limit
  // is independent of the maximum route age used by lookups.
  auto stale = [&](const std::optional<RouteEntry>& e) { return e && now > e->updated_at && now - e->updated_at > max_age; };
  std::size_t removed = 0;
  routes_.for_each_shard_mut([&](Map::Map& map) {
    for (auto it = map.begin(); it != map.end();) {
      DestRoutes& d = it->second;
      const bool had = d.direct || d.authenticated;
      bool cleared = false;
      if (stale(d.direct)) {
        d.direct.reset();
        cleared = true;
      }
      if (stale(d.authenticated)) {
        d.authenticated.reset();
        cleared = true;
      }
      if (!d.direct && !d.authenticated) {
        if (had) destination_count_.fetch_sub(1, std::memory_order_acq_rel);
        // The iterator steps forward before the entry it pointed at is erased, so the loop does
        // not continue from an invalid one.
        map.erase(it++);
        ++removed;
        continue;
      }
      if (cleared) d.generation = take_generation();
      ++it;
    }
  });
  return removed;
}

// Liveness is not consulted, so destinations whose matching candidate has aged out but is still
// stored are listed as well.
std::vector<std::uint64_t> RoutingTable::destinations_through(std::uint64_t node, const SocketAddress& address) const {
  std::vector<std::uint64_t> out;
  routes_.for_each_shard([&](const Map::Map& map) {
    for (const auto& [dest, d] : map) {
      if ((d.authenticated && d.authenticated->learned_from == node) || (d.direct && d.direct->next_hop == address)) {
        out.push_back(dest);
      }
    }
  });
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace vyx::transport
