/*
 * Spreads requests over a changing set of endpoints and counts what each one has in flight. Adding
 * or removing an endpoint updates a sharded map, a hash ring and an immutable list, in turn, under
 * one change mutex. Selection walks that list without the mutex, filters it by health, circuit,
 * capacity, tags and zone, and lets the strategy pick an index. It then looks the endpoint up
 * again in the map and takes a slot by compare-and-swap, starting over when a concurrent change
 * got in first. The returned claim shares ownership of the endpoint's state and gives the slot
 * back on release.
 */
#include "mesh/fold/loadbalance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <shared_mutex>

#include <boost/unordered/unordered_flat_set.hpp>
#include <fmt/format.h>

#include "core/random.h"
#include "crypto/fnv1a.h"
#include "crypto/xxh3.h"

namespace vyx::mesh::fold {

using Clock = std::chrono::steady_clock;

// Shared by the map, the list snapshots and the claims. Id, tags, zone, weight and enabled are
// written before the state is published and not after, so they are read without a lock; opened_at
// and probe_started need circuit_mu.
struct LoadBalancer::State {
  EndpointId id{};
  std::vector<std::string> tags;
  std::optional<std::string> zone;
  std::uint32_t weight = 0;
  bool enabled = true;
  std::atomic<EndpointHealth> health{EndpointHealth::Healthy};
  std::atomic<std::shared_ptr<const LoadMetrics>> metrics;
  std::atomic<std::uint32_t> in_flight{0};
  std::atomic<std::uint64_t> total_selections{0};
  std::atomic<bool> circuit_open{false};
  std::atomic<bool> half_open{false};
  std::mutex circuit_mu;
  std::optional<Clock::time_point> opened_at;
  std::optional<Clock::time_point> probe_started;
  std::atomic<bool> removed{false};

  // The health value indexes the factor table, so the table must keep the enumerators' order.
  // Weight 10 under factor 0.25 gives 2.5; a disabled endpoint gives 0.
  double effective_weight() const {
    if (!enabled) return 0;
    static constexpr double kFactor[] = {1.0, 0.5, 0.0, 0.25};
    return weight * kFactor[static_cast<std::size_t>(health.load())];
  }
  // Loads the metrics pointer once, so all five terms come from the same report. The factors add
  // up to 1, and connections and latency are capped at 10000 and 1000 ms. CPU 0.5, memory 0.5,
  // 5000 connections, 200 ms and no errors give 0.15 + 0.1 + 0.1 + 0.03 = 0.38.
  double load_score() const {
    const auto m = metrics.load();
    return 0.3 * m->cpu_usage + 0.2 * m->memory_usage +
           0.2 * std::min(m->connections / 10000.0, 1.0) + 0.15 * std::min(m->latency_ms / 1000.0, 1.0) +
           0.15 * m->error_rate;
  }
};

// Matches exactly, case included. The weighted, latency, two-choice and adaptive strategies have
// no name here, so asking for them by text yields nothing.
std::optional<BalanceStrategy> parse_strategy(std::string_view name) noexcept {
  if (name == "round-robin") return BalanceStrategy::RoundRobin;
  if (name == "least-connections") return BalanceStrategy::LeastConnections;
  if (name == "random") return BalanceStrategy::Random;
  if (name == "consistent-hash") return BalanceStrategy::ConsistentHash;
  if (name == "least-load") return BalanceStrategy::LeastLoad;
  return std::nullopt;
}

// A key that is present but empty still wins over the later ones. The pointer leads into the
// context and is valid no longer than it.
const std::string* RequestContext::hash_key() const noexcept {
  if (routing_key) return &*routing_key;
  if (session_id) return &*session_id;
  if (request_id) return &*request_id;
  return nullptr;
}

std::uint64_t random_usize() noexcept {
  return core::random_u64("behavior::loadbalance::random_usize",
                          "aborting to avoid panic across the FFI boundary");
}

std::size_t LoadBalancer::IdHash::operator()(const EndpointId& id) const noexcept {
  return crypto::xxh3_64(ByteView(id));
}

// Gives back the slot held so far before taking over the other's; without the self check, a
// self-move would release a slot still in use.
LoadBalancer::Claim& LoadBalancer::Claim::operator=(Claim&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

// Needs a claim that still holds its slot: a released or moved-from one has no state to read.
const EndpointId& LoadBalancer::Claim::id() const noexcept { return state_->id; }

// Harmless to repeat, since the state is dropped with the slot. The count goes down on the very
// state that was claimed, even if its endpoint has been removed or replaced since.
void LoadBalancer::Claim::release() noexcept {
  if (!state_) return;
  state_->in_flight.fetch_sub(1);
  state_.reset();
}

// Starts with an empty list rather than a null one, so a selection made before the first endpoint
// is added can walk it.
LoadBalancer::LoadBalancer(BalanceStrategy strategy, BalancerSettings settings,
                           std::function<std::uint64_t()> random)
    : strategy_(strategy), settings_(settings), random_(std::move(random)),
      endpoint_list_(std::make_shared<const List>()) {}

LoadBalancer::~LoadBalancer() = default;

namespace {

// Hashes a text such as "[1, 2]-0" for a two-element id and replica 0. A change to the spacing or
// brackets would move the positions, and with them the endpoint that each key reaches.
std::uint64_t ring_position(const EndpointId& id, std::uint32_t replica) {
  std::string text = "[";
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i) text += ", ";
    text += std::to_string(id[i]);
  }
  text += "]-" + std::to_string(replica);
  return crypto::fnv1a_64(text);
}

}  // namespace

// Adding a known id replaces its state, so its counters and circuit start afresh, while older
// claims go on counting against the old state.
void LoadBalancer::add_endpoint(const Endpoint& e) {
  std::lock_guard lock(change_mu_);
  auto state = std::make_shared<State>();
  state->id = e.id;
  state->tags = e.tags;
  state->zone = e.zone;
  state->weight = e.weight;
  state->enabled = e.enabled;
  state->health = e.health;
  state->metrics = std::make_shared<const LoadMetrics>(e.metrics);
  bool replaced = false;
  endpoints_.write(e.id, [&](auto& map) {
    auto [it, inserted] = map.insert_or_assign(e.id, state);
    replaced = !inserted;
  });
  // Positions placed by this call. A replica that lands on one of them must move on too, or the
  // endpoint would end up with fewer than virtual_nodes positions.
  boost::unordered_flat_set<std::uint64_t> taken;
  for (std::uint32_t i = 0; i < settings_.virtual_nodes; ++i) {
    std::uint64_t p = ring_position(e.id, i);
    for (;;) {
      // The look and the insert share one write call, so the position cannot change hands between
      // them. When 100 belongs to another endpoint, 101 is tried next, and so on; a position this
      // endpoint kept from an earlier add is reused.
      const bool free_or_ours = ring_.write(p, [&](auto& map) {
        auto it = map.find(p);
        if (it != map.end() && (it->second != e.id || taken.contains(p))) return false;
        map.insert_or_assign(p, e.id);
        return true;
      });
      if (free_or_ours) break;
      ++p;
    }
    taken.insert(p);
  }
  // Leftovers of the earlier add go only after the new positions stand, so the endpoint stays on
  // the ring throughout. If it once had to take 101 because 100 was occupied, and 100 is free by
  // now, 101 is dropped here.
  if (replaced) {
    ring_.for_each_shard_mut([&](auto& map) {
      boost::unordered::erase_if(map, [&](const auto& kv) {
        return kv.second == e.id && !taken.contains(kv.first);
      });
    });
  }
  rebuild_endpoint_list();
}

// Selections may still be walking an older list that holds this state; the removed flag makes them
// pass over it before the new list is stored.
void LoadBalancer::remove_endpoint(const EndpointId& id) {
  std::lock_guard lock(change_mu_);
  ring_.for_each_shard_mut([&](auto& map) {
    boost::unordered::erase_if(map, [&](const auto& kv) { return kv.second == id; });
  });
  endpoints_.write(id, [&](auto& map) {
    auto it = map.find(id);
    if (it == map.end()) return;
    it->second->removed = true;
    map.erase(it);
  });
  rebuild_endpoint_list();
}

// Runs with change_mu_ held, otherwise a slower rebuild could store an older list over a newer
// one. The list is built in full and then swapped in, so readers see either the old or the new
// one. Its order is that of the map's shards, not the order of adding.
void LoadBalancer::rebuild_endpoint_list() {
  auto list = std::make_shared<List>();
  endpoints_.for_each_shard([&](const auto& map) {
    for (const auto& [id, state] : map) list->push_back(state);
  });
  endpoint_list_.store(std::move(list));
}

// Needs no list rebuild, because the list points at the same state objects. An unknown id is
// ignored.
void LoadBalancer::update_health(const EndpointId& id, EndpointHealth health) {
  endpoints_.read(id, [&](const std::shared_ptr<State>* s) {
    if (s) (*s)->health = health;
  });
}

// Swaps in a whole new report, so a reader never mixes fields of two reports.
void LoadBalancer::update_metrics(const EndpointId& id, const LoadMetrics& metrics) {
  endpoints_.read(id, [&](const std::shared_ptr<State>* s) {
    if (s) (*s)->metrics = std::make_shared<const LoadMetrics>(metrics);
  });
}

// Sets the time and the flag under the same lock, so a selection that sees the flag and then locks
// also finds the time. Opening again restarts the waiting period.
void LoadBalancer::open_circuit(const EndpointId& id) {
  endpoints_.read(id, [&](const std::shared_ptr<State>* s) {
    if (!s) return;
    std::lock_guard lock((*s)->circuit_mu);
    (*s)->opened_at = Clock::now();
    (*s)->circuit_open = true;
  });
}

// An unknown endpoint reads as 0, just like an idle one.
std::uint32_t LoadBalancer::in_flight(const EndpointId& id) const {
  return endpoints_.read(id, [](const std::shared_ptr<State>* s) {
    return s ? (*s)->in_flight.load() : 0u;
  });
}

std::uint64_t LoadBalancer::total_selections(const EndpointId& id) const {
  return endpoints_.read(id, [](const std::shared_ptr<State>* s) {
    return s ? (*s)->total_selections.load() : std::uint64_t{0};
  });
}

std::size_t LoadBalancer::ring_positions(const EndpointId& id) const {
  std::size_t n = 0;
  ring_.for_each_shard([&](const auto& map) {
    for (const auto& [p, owner] : map) n += owner == id;
  });
  return n;
}

// Returns an index into c, which must not be empty. The counter matters only to the two
// round-robin strategies; the others use load, random numbers or the ring.
std::optional<std::size_t> LoadBalancer::pick(const std::vector<State*>& c, const RequestContext& ctx,
                                              std::uint64_t counter) {
  const std::size_t n = c.size();
  if (n == 1) {
    if (strategy_ == BalanceStrategy::PowerOfTwoChoices) round_robin_.fetch_add(1);
    return 0;
  }
  // Ties keep the earliest candidate. strong_order ranks every double, so a NaN metric cannot
  // break the comparison: a positive NaN sorts above infinity.
  auto first_min = [&](auto key) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < n; ++i) {
      if (std::strong_order(key(*c[i]), key(*c[best])) < 0) best = i;
    }
    return best;
  };
  auto least_connections = [&] {
    return first_min([](const State& s) { return static_cast<double>(s.in_flight.load()); });
  };
  // Turns the counter into a point on the summed weights, with a cycle of total / smallest steps.
  // Weights 3 and 1 give a cycle of 4 and points 0, 1, 2, 3: the first three fall to the first
  // endpoint, the last to the second. The strict comparison passes over zero weights.
  auto weighted_round_robin = [&](std::uint64_t cnt) -> std::size_t {
    double total = 0, smallest = 0;
    for (const State* s : c) {
      const double w = s->effective_weight();
      total += w;
      if (w > 0 && (smallest == 0 || w < smallest)) smallest = w;
    }
    if (total <= 0) return cnt % n;
    const double ratio = std::ceil(total / smallest);
    // Converting a double of 2^64 or more to a 64-bit integer is undefined, so the cycle length is
    // capped instead.
    const std::uint64_t l = ratio >= 1.8446744073709552e19 ? std::numeric_limits<std::uint64_t>::max()
                                                            : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(ratio));
    const double t = total * (static_cast<double>(cnt % l) / static_cast<double>(l));
    double running = 0;
    for (std::size_t i = 0; i < n; ++i) {
      running += c[i]->effective_weight();
      if (running > t) return i;
    }
    // Health is read again in the second loop, so a weight that dropped in between can leave the
    // sum short of the point; the first candidate then serves.
    return 0;
  };
  // Copies and sorts the whole ring on each keyed call, so the cost grows with endpoints times
  // virtual nodes.
  auto consistent_hash = [&]() -> std::size_t {
    const std::string* key = ctx.hash_key();
    if (key) {
      std::vector<std::pair<std::uint64_t, EndpointId>> ring;
      ring_.for_each_shard([&](const auto& map) {
        for (const auto& kv : map) ring.emplace_back(kv.first, kv.second);
      });
      std::sort(ring.begin(), ring.end(),
                [](const auto& a, const auto& b) { return a.first < b.first; });
      const std::uint64_t h = crypto::fnv1a_64(*key);
      auto start = std::lower_bound(ring.begin(), ring.end(), h,
                                    [](const auto& p, std::uint64_t v) { return p.first < v; });
      // A hash beyond the last position wraps to the first: with positions 10, 20 and 30, hash 25
      // starts at 30 and hash 35 at 10. An empty ring must not reach the modulo.
      const std::size_t s0 = ring.empty() ? 0 : static_cast<std::size_t>(start - ring.begin()) % ring.size();
      for (std::size_t k = 0; k < ring.size(); ++k) {
        // Walks on until an owner is among the candidates, so keys of a filtered-out endpoint move
        // to the next owners while the rest stay put.
        const EndpointId& owner = ring[(s0 + k) % ring.size()].second;
        for (std::size_t i = 0; i < n; ++i) {
          if (c[i]->id == owner) return i;
        }
      }
    }
    return round_robin_.fetch_add(1) % n;
  };

  switch (strategy_) {
    case BalanceStrategy::RoundRobin:
      return counter % n;
    case BalanceStrategy::Random:
      return random_() % n;
    case BalanceStrategy::LeastConnections:
      return least_connections();
    case BalanceStrategy::WeightedLeastConnections:
      // The floor keeps a zero weight from dividing by zero; one request in flight there scores
      // 1000000. Otherwise 4 in flight at weight 2 score 2 and beat 3 at weight 1.
      return first_min([](const State& s) {
        return s.in_flight.load() / std::max(s.effective_weight(), 0.000001);
      });
    case BalanceStrategy::LeastLatency:
      return first_min([](const State& s) { return s.metrics.load()->latency_ms; });
    case BalanceStrategy::LeastLoad:
      return first_min([](const State& s) { return s.load_score(); });
    case BalanceStrategy::WeightedRandom: {
      double total = 0;
      for (const State* s : c) total += s->effective_weight();
      if (total <= 0) return random_() % n;
      // The top 53 bits fit a double exactly, which gives a fraction from 0 up to but not
      // including 1.
      const double r = total * (static_cast<double>(random_() >> 11) * 0x1.0p-53);
      double running = 0;
      for (std::size_t i = 0; i < n; ++i) {
        running += c[i]->effective_weight();
        if (running >= r) return i;
      }
      return 0;
    }
    case BalanceStrategy::WeightedRoundRobin:
      return weighted_round_robin(counter);
    case BalanceStrategy::PowerOfTwoChoices: {
      const std::size_t a = random_() % n;
      std::size_t b = random_() % n;
      // Two equal draws become neighbours, wrapping at the end. At least two candidates are
      // certain here, since a single one returned above.
      if (b == a) b = a + 1 == n ? 0 : a + 1;
      return c[b]->in_flight.load() < c[a]->in_flight.load() ? b : a;
    }
    case BalanceStrategy::ConsistentHash:
      return consistent_hash();
    case BalanceStrategy::Adaptive: {
      double sum = 0;
      for (const State* s : c) sum += s->load_score();
      // Heavy load comes before stickiness: scores 0.9 and 0.6 average 0.75, so even a session
      // goes to the least busy endpoint. A request id alone does not lead to the ring.
      if (sum / static_cast<double>(n) > 0.7) return least_connections();
      if (ctx.session_id || ctx.routing_key) return consistent_hash();
      return weighted_round_robin(round_robin_.fetch_add(1));
    }
  }
  return 0;
}

// Returns nothing at once when no endpoint qualifies; the further attempts serve choices that were
// overtaken by other threads.
std::optional<LoadBalancer::Claim> LoadBalancer::select(const RequestContext& ctx) {
  requests_.fetch_add(1);
  const std::uint64_t base = round_robin_.fetch_add(1);
  const auto open_for = std::chrono::milliseconds(std::max<std::uint64_t>(settings_.circuit_open_ms, 1));
  for (std::uint64_t attempt = 0; attempt < 4; ++attempt) {
    const auto list = endpoint_list_.load();
    std::vector<State*> zoned, general;
    const auto now = Clock::now();
    for (const auto& sp : *list) {
      State& s = *sp;
      if (s.removed || !s.enabled) continue;
      const EndpointHealth h = s.health.load();
      if (h == EndpointHealth::Unhealthy || h == EndpointHealth::Unrated) continue;
      // An open circuit keeps the endpoint out for open_for, then lets a trial through. A trial
      // that has itself lasted open_for no longer blocks the next: with 1000 ms, opened at 0 and
      // tried at 1200, the endpoint is a candidate again from 2200.
      if (s.circuit_open) {
        std::lock_guard lock(s.circuit_mu);
        if (!s.opened_at || now - *s.opened_at < open_for) continue;
        if (s.half_open) {
          if (!s.probe_started || now - *s.probe_started < open_for) continue;
          s.probe_started.reset();
          s.half_open = false;
        }
      }
      // An early filter on a count that may be stale; the compare-and-swap below enforces the
      // limit.
      if (s.in_flight.load() >= settings_.max_in_flight) continue;
      const bool has_tags = std::all_of(ctx.required_tags.begin(), ctx.required_tags.end(), [&](const auto& t) {
        return std::find(s.tags.begin(), s.tags.end(), t) != s.tags.end();
      });
      if (!has_tags) continue;
      if (settings_.zone_affinity && ctx.zone && s.zone && *ctx.zone == *s.zone) {
        zoned.push_back(&s);
      } else {
        general.push_back(&s);
      }
    }
    const std::vector<State*>* candidates = &zoned;
    if (zoned.empty()) {
      // One candidate in the caller's zone is enough to confine the choice to that zone. With none
      // there and fallback off, the request is refused even if other zones have room.
      if ((settings_.zone_affinity && ctx.zone && !settings_.zone_fallback) || general.empty()) {
        return std::nullopt;
      }
      candidates = &general;
    }
    // Adding the attempt moves round-robin to the next candidate on a retry. The raw pointers stay
    // valid because this attempt's list owns the states.
    const auto chosen = pick(*candidates, ctx, base + attempt);
    if (!chosen) continue;
    const EndpointId id = (*candidates)[*chosen]->id;
    // The list may be out of date, so the slot is taken on the state the map holds now: a replaced
    // endpoint is claimed under its new state, a removed one costs an attempt.
    auto state = endpoints_.read(id, [](const std::shared_ptr<State>* s) {
      return s ? *s : std::shared_ptr<State>{};
    });
    if (!state) continue;
    const bool circuit = state->circuit_open.load();
    if (circuit) {
      // Several selections can pass the filter together; checking and setting half_open under the
      // lock lets just one of them start the trial.
      std::lock_guard lock(state->circuit_mu);
      if (state->half_open) continue;  // another trial is under way
      state->half_open = true;
      state->probe_started = Clock::now();
    }
    std::uint32_t cur = state->in_flight.load();
    bool claimed = false;
    while (cur < settings_.max_in_flight) {
      // A failed exchange reloads cur, so the limit is tested afresh before each try and
      // concurrent claims cannot exceed it.
      if (state->in_flight.compare_exchange_weak(cur, cur + 1)) {
        claimed = true;
        break;
      }
    }
    if (claimed) {
      state->total_selections.fetch_add(1);
      return Claim(std::move(state));
    }
    // The trial got no slot, so its mark is taken back; left in place, it would keep the endpoint
    // out for another open_for.
    if (circuit) {
      std::lock_guard lock(state->circuit_mu);
      state->probe_started.reset();
      state->half_open = false;
    }
  }
  // Counts requests that used up all four attempts, not those refused above for lack of
  // candidates.
  exhausted_.fetch_add(1);
  return std::nullopt;
}

}  // namespace vyx::mesh::fold
