// NAT classes and what follows from them, without a network: classification from observed
// addresses, the two pair matrices, the hashed upgrade jitter, rendezvous budgets, the
// keepalive schedule of a punch and the classifier's commit and override rules.
#include <gtest/gtest.h>

#include <set>

#include "mesh/node/internal/connect/nat.h"
#include "mesh/node/internal/connect/punch.h"

namespace vyx::mesh::node::connect {
namespace {

using namespace std::chrono_literals;
using transport::SocketAddress;

SocketAddress addr(const char* text) { return *SocketAddress::parse(text); }

TEST(NatClassification, ObservationsAgainstTheBoundAddress) {
  struct Case {
    const char* name;
    const char* local;
    std::vector<const char*> observed;
    NatClass want;
  };
  const Case cases[] = {
      {"one observation", "0.0.0.0:40000", {"203.0.113.5:40000"}, NatClass::kUnknown},
      {"unspecified bind, local port seen", "0.0.0.0:40000", {"203.0.113.5:40000", "203.0.113.5:40000"}, NatClass::kOpen},
      {"unspecified bind, other port", "0.0.0.0:9000", {"203.0.113.5:40000", "203.0.113.5:40000"}, NatClass::kCone},
      {"ports differ", "0.0.0.0:9000", {"203.0.113.5:40000", "198.51.100.1:40001"}, NatClass::kSymmetric},
      {"one observation is the bound address", "192.0.2.10:9000", {"192.0.2.10:9000", "198.51.100.7:5000"}, NatClass::kOpen},
      {"bound port seen under other IPs", "192.0.2.10:9000", {"198.51.100.1:9000", "198.51.100.2:9000"}, NatClass::kCone},
      {"unspecified IPv6 bind matches either family", "[::]:7000", {"198.51.100.1:7000", "198.51.100.2:1"}, NatClass::kOpen},
  };
  for (const Case& c : cases) {
    std::vector<SocketAddress> seen;
    for (const char* o : c.observed) seen.push_back(addr(o));
    EXPECT_EQ(classify_observations(addr(c.local), seen), c.want) << c.name;
  }
}

TEST(NatClassification, WordsTagsAndStoredCodes) {
  EXPECT_EQ(word(NatClass::kSymmetric), "symmetric");
  EXPECT_EQ(nat_tag(NatClass::kCone), "nat:cone");
  EXPECT_EQ(nat_class_from_code(4), NatClass::kUnknown);
  EXPECT_EQ(nat_class_from_code(255), NatClass::kUnknown);
  EXPECT_EQ(nat_class_from_tag("nat:open"), NatClass::kOpen);
  EXPECT_FALSE(nat_class_from_tag("nat:full-cone"));
  EXPECT_EQ(message(TraversalError{TraversalErrc::kTransport, "connection error: unknown peer"}),
            "traversal: transport: connection error: unknown peer");
  EXPECT_EQ(message(TraversalError{TraversalErrc::kRendezvousRejected, "reflex-mismatch"}),
            "traversal: rendezvous-rejected: reflex-mismatch");
  EXPECT_EQ(message(TraversalError{TraversalErrc::kReflexTimeout, "ignored"}), "traversal: reflex-timeout");
}

TEST(PairMatrices, StrategyAndUpgradeDecisionByBothClasses) {
  using enum NatClass;
  struct Case {
    NatClass own, peer;
    PairStrategy strategy;
    UpgradeDecision upgrade;
  };
  const Case cases[] = {
      {kOpen, kCone, PairStrategy::kDirectAttempt, UpgradeDecision::kAttempt},
      {kOpen, kSymmetric, PairStrategy::kPunch, UpgradeDecision::kShortDefer},
      {kSymmetric, kSymmetric, PairStrategy::kRelayOnly, UpgradeDecision::kLongDefer},
      {kUnknown, kUnknown, PairStrategy::kDirectAttempt, UpgradeDecision::kAttempt},
      {kUnknown, kSymmetric, PairStrategy::kRelayOnly, UpgradeDecision::kLongDefer},
      {kCone, kUnknown, PairStrategy::kPunch, UpgradeDecision::kShortDefer},
      {kCone, kCone, PairStrategy::kPunch, UpgradeDecision::kShortDefer},
      {kCone, kOpen, PairStrategy::kDirectAttempt, UpgradeDecision::kAttempt},
      {kSymmetric, kOpen, PairStrategy::kPunch, UpgradeDecision::kShortDefer},
      {kUnknown, kCone, PairStrategy::kPunch, UpgradeDecision::kShortDefer},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pair_strategy(c.own, c.peer), c.strategy) << word(c.own) << "/" << word(c.peer);
    EXPECT_EQ(upgrade_decision(c.own, c.peer), c.upgrade) << word(c.own) << "/" << word(c.peer);
  }
}

TEST(UpgradeJitter, FailureBackOffStaysInItsBandAndIsDeterministic) {
  struct Band {
    std::uint32_t failures;
    std::chrono::nanoseconds low, high;  // (low, high]
  };
  const Band bands[] = {{1, 3s, 4s}, {2, 6s, 8s}, {3, 12s, 16s}, {4, 24s, 32s}, {5, 48s, 64s}, {40, 48s, 64s},
                        {0xFFFFFFFF, 48s, 64s}};
  std::set<std::int64_t> distinct;
  for (std::uint64_t peer = 1; peer < 200; ++peer) {
    for (const Band& b : bands) {
      const auto d = failure_backoff(peer, 0x1234, b.failures);
      EXPECT_GT(d, b.low) << peer << " " << b.failures;
      EXPECT_LE(d, b.high) << peer << " " << b.failures;
      EXPECT_EQ(d, failure_backoff(peer, 0x1234, b.failures));
    }
    distinct.insert(failure_backoff(peer, 0x1234, 1).count());
    const auto shortd = minus_jitter(kShortDefer, kShortDeferJitter, jitter_fraction(peer, 7, std::nullopt));
    EXPECT_GT(shortd, 22500ms);
    EXPECT_LE(shortd, 30s);
    const auto longd = minus_jitter(kLongDefer, kLongDeferJitter, jitter_fraction(peer, 7, std::nullopt));
    EXPECT_GT(longd, 225s);
    EXPECT_LE(longd, 300s);
  }
  EXPECT_GT(distinct.size(), 150u);  // peers spread out
  EXPECT_LT(jitter_fraction(~0ull, ~0ull, 3), 1u << 24);
}

TEST(RendezvousBudget, FourPerWindowRestartingAfterItRunsOut) {
  RendezvousBudgets::Map map;
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(RendezvousBudgets::charge(map, 9, 10s, 4, t0 + std::chrono::seconds(i)));
  EXPECT_FALSE(RendezvousBudgets::charge(map, 9, 10s, 4, t0 + 9s));
  EXPECT_TRUE(RendezvousBudgets::charge(map, 8, 10s, 4, t0 + 9s)) << "keys are independent";
  // The window started at the first charge; a refusal did not extend it.
  EXPECT_TRUE(RendezvousBudgets::charge(map, 9, 10s, 4, t0 + 10s));
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(RendezvousBudgets::charge(map, 9, 10s, 4, t0 + 11s));
  EXPECT_FALSE(RendezvousBudgets::charge(map, 9, 10s, 4, t0 + 19s));
  // Limit 0 grants without an entry.
  RendezvousBudgets::Map unlimited;
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(RendezvousBudgets::charge(unlimited, 1, 10s, 0, t0));
  EXPECT_EQ(unlimited.size(), 0u);
}

TEST(PunchSchedule, KeepaliveCountsAndFireWait) {
  const PunchTimings t;
  struct Case {
    std::chrono::milliseconds d;
    std::size_t sends;
  };
  for (const Case& c : {Case{0ms, 22}, Case{500ms, 20}, Case{5000ms, 3}}) {
    const auto offsets = keepalive_offsets(c.d, t);
    EXPECT_EQ(offsets.size(), c.sends) << c.d.count();
    EXPECT_EQ(offsets[0], c.d);
    EXPECT_EQ(offsets[1], c.d + 100ms);
    EXPECT_EQ(offsets[2], c.d + 250ms);
    for (std::size_t i = 3; i < offsets.size(); ++i) EXPECT_EQ(offsets[i] - offsets[i - 1], 250ms);
  }
  EXPECT_EQ(fire_wait(1'000, 2'000, 5s), 0ms) << "in the past fires at once";
  EXPECT_EQ(fire_wait(2'400, 2'000, 5s), 400ms);
  EXPECT_EQ(fire_wait(62'000, 2'000, 5s), 5s) << "60 s ahead waits the window only";
}

TEST(Classifier, CommitsNeedTwoObservationsAndYieldToTheOverride) {
  TraversalState t(std::nullopt);
  const auto a = addr("203.0.113.5:4000");
  t.commit_observations(NatClass::kCone, a, 1);
  EXPECT_EQ(t.own_class(), NatClass::kUnknown);
  EXPECT_FALSE(t.reflex_addr());
  t.commit_observations(NatClass::kCone, a, 2);
  EXPECT_EQ(t.own_class(), NatClass::kCone);
  EXPECT_EQ(t.reflex_addr(), a);

  // Clearing without an override changes nothing.
  int pacing = 0;
  t.clear_reflex_override([&] { ++pacing; });
  EXPECT_EQ(t.own_class(), NatClass::kCone);
  EXPECT_EQ(pacing, 0);

  const auto pinned = addr("198.51.100.9:7000");
  t.set_reflex_override(pinned, [&] { ++pacing; });
  EXPECT_EQ(t.own_class(), NatClass::kOpen);
  t.commit_observations(NatClass::kSymmetric, a, 3);  // a sweep that was running meanwhile
  EXPECT_EQ(t.own_class(), NatClass::kOpen);
  EXPECT_EQ(t.reflex_addr(), pinned);
  t.clear_reflex_override([&] { ++pacing; });
  EXPECT_EQ(t.own_class(), NatClass::kUnknown);
  EXPECT_FALSE(t.reflex_addr());
  EXPECT_EQ(pacing, 2);
}

TEST(Classifier, AClassChangeMakesEveryUpgradeRecordDueAgain) {
  TraversalState t(std::nullopt);
  const auto later = std::chrono::steady_clock::now() + 1h;
  t.upgrade_cache()->write(5, [&](auto& m) { m.emplace(5, UpgradeCacheEntry{later, 3, true, true}); });
  auto entry = [&] { return t.upgrade_cache()->read(5, [](const UpgradeCacheEntry* e) { return *e; }); };
  t.publish_nat_class(NatClass::kUnknown);  // unchanged: untouched
  EXPECT_TRUE(entry().done);
  t.publish_nat_class(NatClass::kSymmetric);
  const auto e = entry();
  EXPECT_FALSE(e.done);
  EXPECT_EQ(e.failures, 0u);
  EXPECT_LE(e.next_attempt_at, std::chrono::steady_clock::now());
  EXPECT_TRUE(e.in_flight) << "a running attempt stays marked";
}

TEST(Classifier, RequestIdsAreNeverZero) {
  TraversalState t(std::nullopt, 0xFFFFFFFF);
  EXPECT_EQ(t.next_punch_request_id(), 0xFFFFFFFFu);
  EXPECT_EQ(t.next_punch_request_id(), 1u);
}

}  // namespace
}  // namespace vyx::mesh::node::connect
