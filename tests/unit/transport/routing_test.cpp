/*
 * Checks how a route table picks, ages and guards the next address for a destination, and how
 * failure verdicts change that choice. Time comes from a manual clock shared with the table or the
 * detector, so ages and silences are exact and nothing sleeps. The reroute tests put a policy on
 * top of the same table and feed it verdicts by hand, then once from a real detector. In that
 * chain a missed heartbeat raises an event, its callback calls the policy, and the policy edits
 * the table after asking whether the verdict is still current.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>

#include "transport/failure.h"
#include "transport/mono_clock.h"
#include "transport/reroute.h"
#include "transport/routing_table.h"

namespace vyx::transport {
namespace {

using namespace std::chrono_literals;

// One fixed host, so two of these addresses differ in their port alone and the port works as the
// address's name.
SocketAddress addr(std::uint16_t port) { return SocketAddress::v4(0x0a000001, port); }

class Routing : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // Declared after the clock because members are built in order and the table is handed the clock
  // here.
  std::shared_ptr<RoutingTable> table = std::make_shared<RoutingTable>(1, clock);
};

// The plain route beats the authenticated one at metric 2 but loses to it at the default metric,
// so a plain route's own metric lies below 2. Losing the lookup does not drop the authenticated
// candidate: lookup_authenticated still gives it, hop first and address second.
TEST_F(Routing, MetricDecidesAndTheAuthenticatedCandidateWinsATie) {
  table->add_route(9, addr(1));
  table->add_authenticated_route(9, addr(2), 5);
  EXPECT_EQ(table->lookup(9), addr(2));
  table->add_authenticated_route_with_metric(9, addr(2), 5, 1);  // same candidate: refresh only
  EXPECT_EQ(table->lookup(9), addr(2));
  auto fresh = std::make_shared<RoutingTable>(1, clock);
  fresh->add_route(9, addr(1));
  fresh->add_authenticated_route_with_metric(9, addr(2), 5, 2);
  EXPECT_EQ(fresh->lookup(9), addr(1));
  EXPECT_EQ(fresh->lookup_authenticated(9), (std::pair<std::uint64_t, SocketAddress>{5, addr(2)}));
  EXPECT_FALSE(fresh->lookup(10));
}

// A caller can keep a generation and later tell whether the candidates moved. Adding the same
// address again must therefore return the old number, or a mere refresh would look like a change.
TEST_F(Routing, GenerationsChangeOnlyWithTheCandidates) {
  const auto g1 = table->add_route(9, addr(1));
  EXPECT_EQ(table->add_route(9, addr(1)), g1);
  const auto g2 = table->add_route(9, addr(2));
  EXPECT_GT(g2, g1);
  EXPECT_EQ(table->destination_count(), 1u);
  EXPECT_GT(table->add_route(10, addr(2)), g2) << "generations are unique across destinations";
}

// With a 10 s limit, addr(1) goes in at 0 s and is refreshed at 8 s by the losing offers. At 16 s
// its age is 8 s, where without the refresh it would be 16 s and gone.
TEST_F(Routing, MeteredInstallsKeepTheBetterCandidate) {
  table->set_max_route_age(10s);
  table->add_route_with_metric(9, addr(1), 3);
  clock->advance(8s);
  const auto g = table->add_route_with_metric(9, addr(2), 4);  // worse: keeps addr 1, refreshes it
  EXPECT_EQ(table->add_route_with_metric(9, addr(3), 3), g) << "equal metric keeps the present one too";
  clock->advance(8s);
  EXPECT_EQ(table->lookup(9), addr(1)) << "refreshed 8 s ago, still live";
  EXPECT_GT(table->add_route_with_metric(9, addr(4), 2), g);
  EXPECT_EQ(table->lookup(9), addr(4));

  // The authenticated candidate follows another rule: a worse offer through a different hop does
  // not renew it. Installed through hop 5 and last confirmed then, it is 8 s old when hop 6 offers
  // metric 3, and 11 s old at the lookup, past the 10 s limit.
  table->add_authenticated_route_with_metric(20, addr(1), 5, 1);
  clock->advance(8s);
  table->add_authenticated_route_with_metric(20, addr(2), 6, 3);  // worse, other hop: untouched
  clock->advance(3s);
  EXPECT_FALSE(table->lookup(20)) << "the time was not refreshed, so the candidate aged out";
  EXPECT_TRUE(table->observe(20)) << "aged candidates stay in the table";
}

TEST_F(Routing, RemovingCandidates) {
  table->add_route(9, addr(1));
  table->add_authenticated_route(9, addr(2), 5);
  // Neither the address nor the hop matches a candidate, so the outcome carries the same address
  // before and after.
  auto none = table->remove_route_if_from_hop(9, addr(7), 7, true);
  EXPECT_EQ(none.before, none.after);
  EXPECT_FALSE(none.effective_changed());

  // With the flag false, the authenticated candidate through hop 5 goes, while the plain one stays
  // although its address is the one given. The same call with true takes the plain one as well,
  // and the destination leaves the table with its last candidate.
  auto out = table->remove_route_if_from_hop(9, addr(1), 5, false);
  EXPECT_EQ(out.before, addr(2));
  EXPECT_EQ(out.after, addr(1));
  EXPECT_TRUE(out.effective_changed());
  out = table->remove_route_if_from_hop(9, addr(1), 5, true);
  EXPECT_EQ(out.after, std::nullopt);
  EXPECT_FALSE(table->lookup(9));
  EXPECT_FALSE(table->observe(9));
  EXPECT_EQ(table->destination_count(), 0u);
}

// The generation works as a compare-and-set token: g was read before addr(2) replaced addr(1), so
// both conditional calls must refuse it and leave addr(2) in place. A fresh observe supplies a
// number that is accepted.
TEST_F(Routing, ConditionalChangesRefuseAStaleGeneration) {
  const auto g = table->add_route(9, addr(1));
  table->add_route(9, addr(2));
  EXPECT_FALSE(table->install_metered_if_unchanged(9, g, std::nullopt, addr(3), 1));
  EXPECT_FALSE(table->remove_failed_candidates_if_unchanged(9, g, 0, addr(2)));
  EXPECT_EQ(table->lookup(9), addr(2));
  const auto seen = table->observe(9);
  ASSERT_TRUE(seen);
  auto r = table->install_metered_if_unchanged(9, seen->generation, 4, addr(3), 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->after, addr(3));
  // For a destination not in the table, generation 0 is the value that matches.
  EXPECT_TRUE(table->install_metered_if_unchanged(50, 0, std::nullopt, addr(3), 1)) << "creates an absent destination";
  EXPECT_EQ(table->destination_count(), 2u);
}

TEST_F(Routing, GenerationWrapIsRecorded) {
  // Starting at the largest value makes the very next install use up the counter, so one add is
  // enough to set the flag.
  table->set_next_generation_for_testing(std::numeric_limits<std::uint64_t>::max());
  table->add_route(9, addr(1));
  EXPECT_TRUE(table->generation_wrapped());
}

TEST_F(Routing, EffectiveChangeComparesIpv6FlowAndScope) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(9);
  a.sin6_addr.s6_addr[15] = 1;
  sockaddr_in6 b = a;
  // Address and port stay equal; the scope id alone must count as a change, since the same IPv6
  // address on another scope can be reached through another interface.
  b.sin6_scope_id = 2;
  TransitionOutcome o{SocketAddress::from_v6(a), SocketAddress::from_v6(b)};
  EXPECT_TRUE(o.effective_changed());
  o.after = SocketAddress::from_v6(a);
  EXPECT_FALSE(o.effective_changed());
}

// --- reroute policy ---

class Reroute : public Routing {
 protected:
  std::shared_ptr<PeerAddressMap> peers = std::make_shared<PeerAddressMap>();
  // Built from the table in the base fixture and the map above, so both must exist before it.
  ReroutePolicy policy{table, peers};
  // Read through the snapshot callback at the time of the call. A verdict that names another
  // nonzero generation is stale; 0 names none and passes this check.
  std::uint64_t session_generation = 3;

  void SetUp() override {
    // Node 5 is the one peer known to both the address map and the snapshot; other nodes get no
    // snapshot.
    peers->write(5, [&](PeerAddressMap::Map& m) { m[5] = addr(5); });
    policy.with_peer_snapshot([this](std::uint64_t node) -> std::optional<PeerSnapshot> {
      if (node != 5) return std::nullopt;
      return PeerSnapshot{addr(5), std::nullopt, session_generation};
    });
  }
};

// Destination 8 loses its route through hop 5 and destination 5 its direct one, yet the counter
// moves by one. Destination 9 goes through hop 6 and must not be touched.
TEST_F(Reroute, FailureRemovesExactlyTheCandidatesThroughThePeer) {
  table->add_route(5, addr(5));
  table->add_authenticated_route(8, addr(5), 5);
  table->add_route(8, addr(8));  // independent second candidate
  table->add_authenticated_route(9, addr(6), 6);
  policy.apply_failure(5, 0, 0);
  EXPECT_FALSE(table->lookup(5));
  EXPECT_EQ(table->lookup(8), addr(8)) << "switches to its independent candidate";
  EXPECT_EQ(table->lookup(9), addr(6));
  EXPECT_EQ(policy.reroutes(), 1u) << "one per application, not per destination";
}

TEST_F(Reroute, StaleVerdictsChangeNothing) {
  table->add_route(5, addr(5));
  policy.apply_failure(5, 4, 0);  // the peer runs session generation 3 by now
  EXPECT_EQ(table->lookup(5), addr(5));
  // The first check registered stays in force. Had the second replaced it, sequence 10 below would
  // pass and remove the route; instead the route survives until a verdict carries generation 3 and
  // sequence 11 together.
  policy.set_verdict_check([](std::uint64_t, std::uint64_t seq) { return seq == 11; });
  policy.set_verdict_check([](std::uint64_t, std::uint64_t) { return true; });  // ignored
  policy.apply_failure(5, 3, 10);
  EXPECT_EQ(table->lookup(5), addr(5));
  policy.apply_failure(7, 0, 0);  // no address known
  EXPECT_EQ(policy.reroutes(), 0u);
  policy.apply_failure(5, 3, 11);
  EXPECT_FALSE(table->lookup(5));
  EXPECT_EQ(policy.reroutes(), 1u);
}

// The counter follows installs, not calls: the first call fills an empty table, the second finds
// the route live, and the third names generation 9 while the peer runs 3.
TEST_F(Reroute, RecoveryInstallsTheDirectRouteOnce) {
  policy.apply_recovery(5, 0, 0);
  EXPECT_EQ(table->lookup(5), addr(5));
  EXPECT_EQ(policy.recoveries(), 1u);
  policy.apply_recovery(5, 0, 0);
  EXPECT_EQ(policy.recoveries(), 1u) << "a live direct route is already there";
  policy.apply_recovery(5, 9, 0);
  EXPECT_EQ(policy.recoveries(), 1u) << "stale incarnation";
}

TEST_F(Reroute, DetectorVerdictsDriveThePolicy) {
  auto detector = FailureDetector::with_config(FailureConfig{.heartbeat_timeout = 1s}, clock);
  detector->set_failure_callback([&](const PeerFailureEvent& e) { policy.apply_failure(e.node_id, 0, e.sequence); });
  detector->set_recovery_callback([&](const PeerFailureEvent& e) { policy.apply_recovery(e.node_id, 0, e.sequence); });
  // The policy asks for the detector's current sequence while the detector is still delivering the
  // event, so the event's number must already be stored when the callback runs.
  policy.set_verdict_check([&](std::uint64_t node, std::uint64_t seq) { return detector->event_sequence(node) == seq; });
  table->add_route(5, addr(5));
  detector->heartbeat_for_incarnation(5, addr(5), 1);
  // Just over three timeouts of 1 s, which is three missed heartbeats and so a failure.
  clock->advance(3s + 1ms);
  detector->check_timeouts();
  EXPECT_FALSE(table->lookup(5));
  detector->heartbeat_for_incarnation(5, addr(5), 1);
  EXPECT_EQ(table->lookup(5), addr(5));
  EXPECT_EQ(policy.reroutes(), 1u);
  EXPECT_EQ(policy.recoveries(), 1u);
}

// --- failure detector ---

TEST(Failure, IncarnationZeroKeepsTheStoredOne) {
  auto clock = std::make_shared<ManualClock>();
  FailureDetector d(FailureConfig{}, clock);
  d.heartbeat_for_incarnation(1, addr(1), 7);
  // Zero stands for an unknown incarnation: address and heartbeat count move on, the stored 7
  // stays. A nonzero value, as the 9 below, replaces it, after which a removal that still names 7
  // is refused.
  d.heartbeat_for_incarnation(1, addr(2), 0);
  EXPECT_EQ(d.node_state(1)->incarnation, 7u);
  EXPECT_EQ(d.node_state(1)->address, addr(2));
  EXPECT_EQ(d.node_state(1)->heartbeats, 2u);
  d.heartbeat_for_incarnation(1, addr(2), 9);
  EXPECT_EQ(d.node_state(1)->incarnation, 9u);
  EXPECT_EQ(d.nodes_first_seen(), 1u);
  EXPECT_FALSE(d.remove_node(1, 7)) << "non-matching incarnation";
  EXPECT_TRUE(d.node_state(1));
  EXPECT_TRUE(d.remove_node(1, 9));
  EXPECT_FALSE(d.node_state(1));
}

TEST(Failure, SilenceTimeline) {
  auto clock = std::make_shared<ManualClock>();
  FailureDetector d(FailureConfig{.heartbeat_timeout = 30s}, clock);
  std::vector<PeerFailureEvent> failures, recoveries;
  d.set_failure_callback([&](const PeerFailureEvent& e) { failures.push_back(e); });
  d.set_recovery_callback([&](const PeerFailureEvent& e) {
    recoveries.push_back(e);
    d.node_state(e.node_id);  // callbacks may call back in
  });
  d.heartbeat_for_incarnation(4, addr(4), 2);
  // `at` is the silence since the heartbeat, not since the previous step; the loop advances the
  // clock by the difference.
  struct Step {
    std::chrono::nanoseconds at;
    std::uint32_t missed;
    NodeHealth state;
  };
  // Missed heartbeats are whole timeouts of silence, except that silence of exactly one timeout is
  // not yet late: 30 s gives 0, 90 s gives 3, and 200 s gives 200 / 30 = 6. Two make a node
  // suspect, three make it failed.
  const std::vector<Step> steps = {{30s, 0, NodeHealth::kHealthy},
                                   {30s + 1ms, 1, NodeHealth::kHealthy},
                                   {60s, 2, NodeHealth::kSuspect},
                                   {90s, 3, NodeHealth::kFailed},
                                   {200s, 6, NodeHealth::kFailed}};
  std::chrono::nanoseconds elapsed{0};
  for (const auto& s : steps) {
    clock->advance(s.at - elapsed);
    elapsed = s.at;
    d.check_timeouts();
    EXPECT_EQ(d.node_state(4)->missed, s.missed) << s.at.count();
    EXPECT_EQ(d.node_state(4)->state, s.state) << s.at.count();
  }
  ASSERT_EQ(failures.size(), 1u) << "one event however often the check runs";
  EXPECT_EQ(failures[0].node_id, 4u);
  EXPECT_EQ(failures[0].incarnation, 2u);
  EXPECT_EQ(failures[0].kind, PeerEventKind::kFailed);
  EXPECT_EQ(d.failures_detected(), 1u);

  d.heartbeat_for_incarnation(4, addr(5), 0);
  ASSERT_EQ(recoveries.size(), 1u);
  // Sequences rise across both kinds of event, which lets a late failure verdict be told from the
  // recovery that followed it.
  EXPECT_GT(recoveries[0].sequence, failures[0].sequence);
  EXPECT_EQ(recoveries[0].address, addr(5));
  EXPECT_EQ(recoveries[0].kind, PeerEventKind::kRecovered);
  EXPECT_EQ(d.event_sequence(4), recoveries[0].sequence);
  EXPECT_EQ(d.node_state(4)->state, NodeHealth::kHealthy);

  // Silence is counted from the recovering heartbeat: 61 s is two whole timeouts, short of a
  // failure, so no recovery event is due afterwards.
  clock->advance(61s);
  d.check_timeouts();
  EXPECT_EQ(d.node_state(4)->state, NodeHealth::kSuspect);
  d.heartbeat_for_incarnation(4, addr(5), 0);
  EXPECT_EQ(recoveries.size(), 1u) << "suspect -> healthy is silent";
}

}  // namespace
}  // namespace vyx::transport
