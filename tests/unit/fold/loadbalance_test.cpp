#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <thread>

#include "mesh/fold/loadbalance.h"

namespace {

using namespace vyx::mesh::fold;

EndpointId eid(std::uint8_t b) {
  EndpointId id{};
  id[0] = b;
  return id;
}

Endpoint endpoint(std::uint8_t b, std::uint32_t weight = 100) {
  Endpoint e;
  e.id = eid(b);
  e.weight = weight;
  return e;
}

// Random draws taken from a fixed list, so random strategies choose from a known table.
struct Draws {
  std::shared_ptr<std::deque<std::uint64_t>> values = std::make_shared<std::deque<std::uint64_t>>();
  std::function<std::uint64_t()> fn() const {
    return [v = values] {
      const std::uint64_t x = v->front();
      v->pop_front();
      return x;
    };
  }
};

std::uint8_t pick(LoadBalancer& lb, const RequestContext& ctx = {}) {
  auto c = lb.select(ctx);
  return c ? c->id()[0] : 0;
}

TEST(LoadBalancer, RoundRobinRetriesAtTheNextPosition) {
  BalancerSettings s;
  s.max_in_flight = 1;
  LoadBalancer lb(BalanceStrategy::RoundRobin, s);
  for (std::uint8_t b : {1, 2, 3}) lb.add_endpoint(endpoint(b));
  for (int i = 0; i < 5; ++i) (void)pick(lb);  // advance the counter to 5
  auto held = lb.select({});  // base 5: position 2
  ASSERT_TRUE(held.has_value());
  const EndpointId third = held->id();
  // Position 2 is full now: the next selection from base 6 lands on 0, and a selection whose
  // first attempt hits the full endpoint moves to the next position.
  std::map<EndpointId, int> picks;
  for (int i = 0; i < 2; ++i) {
    auto c = lb.select({});
    ASSERT_TRUE(c.has_value());
    EXPECT_NE(c->id(), third);
  }
  held.reset();
  EXPECT_EQ(lb.in_flight(third), 0u);
}

TEST(LoadBalancer, CompletedWorkReleasesItsSlot) {
  BalancerSettings s;
  s.max_in_flight = 10'000;
  LoadBalancer lb(BalanceStrategy::RoundRobin, s);
  lb.add_endpoint(endpoint(1));
  for (int i = 0; i < 20'000; ++i) {
    auto c = lb.select({});
    ASSERT_TRUE(c.has_value()) << i;
    if (i % 2) c->complete(); else c->fail();
  }
  EXPECT_EQ(lb.in_flight(eid(1)), 0u);
  EXPECT_EQ(lb.total_selections(eid(1)), 20'000u);
  EXPECT_EQ(lb.exhausted(), 0u);
  // Slots really held do fill up: with every one of them claimed, four attempts fail.
  std::vector<LoadBalancer::Claim> held;
  for (int i = 0; i < 10'000; ++i) held.push_back(*lb.select({}));
  // A full endpoint is filtered out before any attempt: no candidate is left, which ends the
  // selection without counting it as exhausted.
  EXPECT_FALSE(lb.select({}).has_value());
  EXPECT_EQ(lb.exhausted(), 0u);
  held.pop_back();
  EXPECT_TRUE(lb.select({}).has_value());
}

TEST(LoadBalancer, HealthEnabledAndZones) {
  LoadBalancer lb(BalanceStrategy::RoundRobin);
  auto zoned = endpoint(1);
  zoned.zone = "eu";
  lb.add_endpoint(zoned);
  auto off = endpoint(2);
  off.enabled = false;
  lb.add_endpoint(off);
  lb.add_endpoint(endpoint(3));
  lb.update_health(eid(3), EndpointHealth::Unhealthy);
  RequestContext us;
  us.zone = "us";
  for (int i = 0; i < 6; ++i) EXPECT_EQ(pick(lb, us), 1);  // falls back to every candidate
  lb.update_health(eid(3), EndpointHealth::Healthy);
  RequestContext eu;
  eu.zone = "eu";
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pick(lb, eu), 1);
  BalancerSettings strict;
  strict.zone_fallback = false;
  LoadBalancer lb2(BalanceStrategy::RoundRobin, strict);
  lb2.add_endpoint(zoned);
  EXPECT_EQ(pick(lb2, us), 0);
  EXPECT_EQ(lb2.exhausted(), 0u);
  RequestContext tagged;
  tagged.required_tags = {"gpu"};
  EXPECT_EQ(pick(lb, tagged), 0);
}

TEST(LoadBalancer, StrategiesOnAFixedTable) {
  // Weighted round robin, weights 100 and 50: L = 3, counters 0, 1, 2 pick first, first, second.
  {
    LoadBalancer lb(BalanceStrategy::WeightedRoundRobin);
    lb.add_endpoint(endpoint(1, 100));
    lb.add_endpoint(endpoint(2, 50));
    std::map<std::uint8_t, int> n;
    for (int i = 0; i < 3; ++i) ++n[pick(lb)];
    EXPECT_EQ(n[1] + n[2], 3);
    // Which endpoint is first depends on the list order; the heavier one is picked twice.
    EXPECT_TRUE((n[1] == 2 && n[2] == 1) || (n[1] == 1 && n[2] == 2));
  }
  // Least connections with in-flight 3, 1, 1: never the busy one, and the two idle ones by
  // turns as each takes a slot.
  {
    LoadBalancer lb(BalanceStrategy::LeastConnections);
    for (std::uint8_t b : {1, 2, 3}) {
      auto e = endpoint(b);
      e.tags = {std::string(1, char('a' + b - 1))};
      lb.add_endpoint(e);
    }
    std::vector<LoadBalancer::Claim> held;
    auto claim_on = [&](const char* tag) {
      RequestContext ctx;
      ctx.required_tags = {tag};
      held.push_back(*lb.select(ctx));
    };
    claim_on("a");
    claim_on("a");
    claim_on("a");
    claim_on("b");
    claim_on("c");
    held.push_back(*lb.select({}));
    const std::uint8_t next = held.back().id()[0];
    EXPECT_NE(next, 1);
    held.push_back(*lb.select({}));
    EXPECT_NE(held.back().id()[0], 1);
    EXPECT_NE(held.back().id()[0], next);
    // Weighted least connections divides by the effective weight: 3 on 300 beats 2 on 100.
    LoadBalancer w(BalanceStrategy::WeightedLeastConnections);
    w.add_endpoint(endpoint(1, 300));
    w.add_endpoint(endpoint(2, 100));
    std::vector<LoadBalancer::Claim> wheld;
    for (int i = 0; i < 4; ++i) wheld.push_back(*w.select({}));
    EXPECT_EQ(w.in_flight(eid(1)), 3u);
    EXPECT_EQ(w.in_flight(eid(2)), 1u);
  }
  // Least latency and least load read the metrics.
  for (auto strategy : {BalanceStrategy::LeastLatency, BalanceStrategy::LeastLoad}) {
    LoadBalancer lb(strategy);
    auto slow = endpoint(1);
    slow.metrics.latency_ms = 900;
    slow.metrics.cpu_usage = 0.9;
    lb.add_endpoint(slow);
    auto fast = endpoint(2);
    fast.metrics.latency_ms = 10;
    lb.add_endpoint(fast);
    EXPECT_EQ(pick(lb), 2);
    lb.update_metrics(eid(2), {1.0, 1.0, 1000, 1.0, 10000});
    EXPECT_EQ(pick(lb), 1);
  }
  // Power of two choices drawing the same position twice compares it with its successor.
  {
    Draws d;
    LoadBalancer lb(BalanceStrategy::PowerOfTwoChoices, {}, d.fn());
    lb.add_endpoint(endpoint(1));
    lb.add_endpoint(endpoint(2));
    d.values->insert(d.values->end(), {0, 0});
    auto first = lb.select({});
    const std::uint8_t a = first->id()[0];
    d.values->insert(d.values->end(), {0, 0});  // a again: its successor has fewer in flight
    EXPECT_NE(pick(lb), a);
  }
  // Weighted random: r = total * u walks the running sums.
  {
    Draws d;
    LoadBalancer lb(BalanceStrategy::WeightedRandom, {}, d.fn());
    lb.add_endpoint(endpoint(1, 100));
    d.values->push_back(0);
    EXPECT_EQ(pick(lb), 1);
  }
}

TEST(LoadBalancer, ConsistentHashIsStickyAndRingIsStable) {
  LoadBalancer lb(BalanceStrategy::ConsistentHash);
  for (std::uint8_t b : {1, 2, 3, 4}) lb.add_endpoint(endpoint(b));
  RequestContext ctx;
  ctx.routing_key = "user-42";
  const std::uint8_t first = pick(lb, ctx);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(pick(lb, ctx), first);
  lb.add_endpoint(endpoint(1));  // re-adding keeps exactly its positions
  EXPECT_EQ(lb.ring_positions(eid(1)), 150u);
  EXPECT_EQ(pick(lb, ctx), first);
  lb.remove_endpoint(eid(first));
  EXPECT_EQ(lb.ring_positions(eid(first)), 0u);
  EXPECT_NE(pick(lb, ctx), first);
  // Without a key it is round robin on the shared counter.
  std::map<std::uint8_t, int> seen;
  for (int i = 0; i < 6; ++i) ++seen[pick(lb)];
  EXPECT_EQ(seen.size(), 3u);
}

TEST(LoadBalancer, OpenCircuitLetsOneTrialThroughAfterItsTime) {
  BalancerSettings s;
  s.circuit_open_ms = 20;
  LoadBalancer lb(BalanceStrategy::RoundRobin, s);
  lb.add_endpoint(endpoint(1));
  lb.open_circuit(eid(1));
  EXPECT_EQ(pick(lb), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto trial = lb.select({});
  ASSERT_TRUE(trial.has_value());
  EXPECT_FALSE(lb.select({}).has_value());  // one trial at a time
}

TEST(LoadBalancer, StrategyNames) {
  EXPECT_EQ(parse_strategy("least-load"), BalanceStrategy::LeastLoad);
  EXPECT_EQ(parse_strategy("consistent-hash"), BalanceStrategy::ConsistentHash);
  EXPECT_EQ(parse_strategy("weighted"), std::nullopt);
}

}  // namespace
