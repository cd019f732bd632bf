#pragma once

// Chooses one of a set of interchangeable endpoints per request (one balancer per daemon
// group): filters the endpoints that may take the request, picks one by strategy and claims an
// in-flight slot on it. The slot is held by the returned Claim and given back when the routed
// work completes or fails (or the claim is dropped), so a member's in-flight count reflects
// work under way rather than every request it ever took. Selections take no balancer-wide
// lock; add and remove are serialised by one mutex.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/sharded_map.h"

namespace vyx::mesh::fold {

using EndpointId = std::array<std::uint8_t, 32>;

struct LoadMetrics {
  double cpu_usage = 0;
  double memory_usage = 0;
  double latency_ms = 0;
  double error_rate = 0;
  std::uint32_t connections = 0;
};

enum class EndpointHealth : std::uint8_t { Healthy = 0, Degraded = 1, Unhealthy = 2, Unrated = 3 };

struct Endpoint {
  EndpointId id{};
  std::vector<std::string> tags;
  std::optional<std::string> zone;
  LoadMetrics metrics;
  std::uint32_t weight = 100;
  bool enabled = true;
  EndpointHealth health = EndpointHealth::Healthy;
};

enum class BalanceStrategy : std::uint8_t {
  RoundRobin = 0,
  WeightedRoundRobin = 1,
  LeastConnections = 2,
  WeightedLeastConnections = 3,
  Random = 4,
  WeightedRandom = 5,
  ConsistentHash = 6,
  LeastLatency = 7,
  LeastLoad = 8,
  PowerOfTwoChoices = 9,
  Adaptive = 10,
};
// "round-robin", "least-connections", "random", "consistent-hash", "least-load"; nothing else.
std::optional<BalanceStrategy> parse_strategy(std::string_view name) noexcept;

struct RequestContext {
  std::vector<std::string> required_tags;
  std::optional<std::string> request_id;
  std::optional<std::string> session_id;
  std::optional<std::string> routing_key;
  std::optional<std::string> zone;
  // routing_key, else session_id, else request_id.
  const std::string* hash_key() const noexcept;
};

struct BalancerSettings {
  std::uint32_t max_in_flight = 10'000;
  std::uint64_t circuit_open_ms = 30'000;
  bool zone_affinity = true;
  bool zone_fallback = true;
  std::uint32_t virtual_nodes = 150;
};

// 8 random bytes from the operating system; a failing source prints one FATAL line and aborts.
std::uint64_t random_usize() noexcept;

class LoadBalancer {
  struct State;

 public:
  // One claimed in-flight slot. Moving transfers it; complete(), fail() or destruction give it
  // back to the endpoint state it was claimed on (a re-added endpoint starts afresh).
  class Claim {
   public:
    Claim(Claim&& o) noexcept : state_(std::move(o.state_)) {}
    Claim& operator=(Claim&& o) noexcept;
    ~Claim() { release(); }
    const EndpointId& id() const noexcept;
    void complete() noexcept { release(); }
    void fail() noexcept { release(); }

   private:
    friend class LoadBalancer;
    explicit Claim(std::shared_ptr<State> s) noexcept : state_(std::move(s)) {}
    void release() noexcept;
    std::shared_ptr<State> state_;
  };

  explicit LoadBalancer(BalanceStrategy strategy, BalancerSettings settings = {},
                        std::function<std::uint64_t()> random = random_usize);
  ~LoadBalancer();

  void add_endpoint(const Endpoint& endpoint);
  void remove_endpoint(const EndpointId& id);
  void update_health(const EndpointId& id, EndpointHealth health);
  void update_metrics(const EndpointId& id, const LoadMetrics& metrics);
  // Opens the endpoint's circuit now: after circuit_open_ms one trial selection at a time.
  void open_circuit(const EndpointId& id);

  std::optional<Claim> select(const RequestContext& context);

  std::uint32_t in_flight(const EndpointId& id) const;
  std::uint64_t total_selections(const EndpointId& id) const;
  std::size_t ring_positions(const EndpointId& id) const;
  std::uint64_t requests() const noexcept { return requests_.load(); }
  std::uint64_t exhausted() const noexcept { return exhausted_.load(); }

 private:
  struct IdHash {
    std::size_t operator()(const EndpointId& id) const noexcept;
  };
  struct U64Hash {
    std::size_t operator()(std::uint64_t v) const noexcept { return static_cast<std::size_t>(v); }
  };
  using List = std::vector<std::shared_ptr<State>>;

  void rebuild_endpoint_list();
  std::optional<std::size_t> pick(const std::vector<State*>& candidates, const RequestContext& ctx,
                                  std::uint64_t counter);

  BalanceStrategy strategy_;
  BalancerSettings settings_;
  std::function<std::uint64_t()> random_;
  core::ShardedMap<EndpointId, std::shared_ptr<State>, IdHash> endpoints_;
  std::atomic<std::shared_ptr<const List>> endpoint_list_;
  core::ShardedMap<std::uint64_t, EndpointId, U64Hash, std::equal_to<>, 8> ring_;
  std::atomic<std::uint64_t> round_robin_{0};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> exhausted_{0};
  std::mutex change_mu_;
};

}  // namespace vyx::mesh::fold
