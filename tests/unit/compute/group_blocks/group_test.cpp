/*
 * Exercises group routing, membership, placement, derived identities and the standby event buffer
 * in memory, without a running mesh. The routing tests build a GroupCoordinator by hand and read
 * the origin hash off each lease, so a pick shows which member the balancer chose. A lease's
 * lifetime matters throughout: while it lives it occupies a slot on its member. The buffer test
 * instead drives a DaemonHost with a tap attached and compares what the daemon saw with what the
 * buffer kept.
 */
#include <gtest/gtest.h>

#include "compute/group_blocks/group.h"
#include "unit/compute/daemon/fixtures.h"

namespace vyx::compute::group_blocks {
namespace {

using mesh::fold::BalanceStrategy;
using mesh::fold::EndpointHealth;
using mesh::fold::RequestContext;

EndpointId endpoint(std::uint8_t b) {
  EndpointId id{};
  id.fill(b);
  return id;
}

// Member i gets endpoint byte i + 1, origin 100 + i and index i, all on node 7 and healthy; so
// index 1 is origin 101 at endpoint(2).
GroupCoordinator three(BalanceStrategy s) {
  GroupCoordinator g(s);
  for (std::uint8_t i = 0; i < 3; ++i) g.add_member({endpoint(i + 1), 100u + i, 7, i, true});
  return g;
}

// The lease dies on return, giving its slot back before the caller routes again. 0 stands for a
// refused route, which no member's origin here can equal.
std::uint64_t routed(GroupCoordinator& g, const RequestContext& c = {}) {
  auto lease = g.route_event(c);
  return lease ? lease->origin_hash : 0;
}

TEST(GroupRouting, StrategiesChooseAsTheyShould) {
  // Rotation through the balancer's list (its order is its own): each member once per round.
  auto rr = three(BalanceStrategy::RoundRobin);
  // Braced initialisers run left to right, so the elements are in call order and the fourth pick
  // starts the second round.
  const std::vector<std::uint64_t> round = {routed(rr), routed(rr), routed(rr), routed(rr)};
  EXPECT_EQ(std::set<std::uint64_t>(round.begin(), round.begin() + 3), (std::set<std::uint64_t>{100, 101, 102}));
  EXPECT_EQ(round[3], round[0]);

  auto hashed = three(BalanceStrategy::ConsistentHash);
  RequestContext keyed;
  keyed.routing_key = "user-17";
  const auto first = routed(hashed, keyed);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(routed(hashed, keyed), first);

  // Every pick has released its slot before the next one, so no load builds up that would move the
  // choice to another member.
  auto load = three(BalanceStrategy::LeastLoad);
  const auto lightest = routed(load);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(routed(load), lightest);

  auto sick = three(BalanceStrategy::RoundRobin);
  sick.set_member_health(1, EndpointHealth::Unhealthy);
  for (int i = 0; i < 4; ++i) EXPECT_NE(routed(sick), 101u);
  sick.set_member_health(0, EndpointHealth::Unhealthy);
  sick.set_member_health(2, EndpointHealth::Unhealthy);
  // With no healthy member left, the route is refused without raising the balancer's exhausted
  // count.
  const auto failures = sick.balancer().exhausted();
  EXPECT_FALSE(sick.route_event({}).has_value());
  EXPECT_EQ(sick.balancer().exhausted(), failures);
}

// Each routed event holds a slot on its member only while its lease lives: a group keeps
// routing past 10,000 events per member, and a member whose slots are all held stops being
// chosen.
TEST(GroupRouting, SlotsComeBackWhenLeasesAreDropped) {
  // 10,500 passes the 10,000 slots of the sole member: if dropped leases kept their slots, the
  // 10,001st call would return 0.
  GroupCoordinator g(BalanceStrategy::RoundRobin);
  g.add_member({endpoint(1), 100, 7, 0, true});
  for (int i = 0; i < 10'500; ++i) ASSERT_EQ(routed(g), 100u) << i;
  EXPECT_EQ(g.balancer().in_flight(endpoint(1)), 0u);

  std::vector<RouteLease> held;
  for (int i = 0; i < 10'000; ++i) held.push_back(*g.route_event({}));
  EXPECT_FALSE(g.route_event({}).has_value());
  // Dropping one lease leaves 9,999 held, just enough room for one more route.
  held.pop_back();
  EXPECT_EQ(routed(g), 100u);
}

TEST(GroupMembers, MovesAndRemovalsKeepTheBalancerInStep) {
  auto g = three(BalanceStrategy::RoundRobin);
  // No member has index 5, so the call must change nothing.
  g.update_member_placement(5, 9, endpoint(9));
  EXPECT_EQ(g.members()[2].endpoint, endpoint(3));
  g.set_member_health(1, EndpointHealth::Unhealthy);
  // Moving an unhealthy member also makes it healthy again.
  g.update_member_placement(1, 9, endpoint(9));
  EXPECT_TRUE(g.members()[1].healthy);
  EXPECT_EQ(g.members_on_node(9), (std::vector<std::uint8_t>{1}));
  // One full round has to reach all three origins, so the balancer must have taken up member 1's
  // new endpoint and health, not just the member list.
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 3; ++i) seen.insert(routed(g));
  EXPECT_EQ(seen, (std::set<std::uint64_t>{100, 101, 102}));
  EXPECT_EQ(g.remove_last()->origin_hash, 102u);
  for (int i = 0; i < 4; ++i) EXPECT_NE(routed(g), 102u);
  GroupCoordinator empty(BalanceStrategy::RoundRobin);
  EXPECT_FALSE(empty.remove_last().has_value());
}

TEST(GroupPlacement, LocalFirstAndNothingWithoutCapableNodes) {
  Scheduler s{nullptr, mesh::capability::CapabilitySet{}.add_tag("software.os=linux"), 42};
  mesh::capability::CapabilityFilter linux_only;
  linux_only.require_tags = {"software.os=linux"};
  auto local = GroupCoordinator::place_with_spread(s, linux_only, {});
  ASSERT_TRUE(local.has_value());
  EXPECT_EQ(local->node, 42u);
  EXPECT_EQ(local->kind, PlacementKind::Local);
  mesh::capability::CapabilityFilter gpu;
  gpu.require_gpu = true;
  EXPECT_EQ(GroupCoordinator::place_with_spread(s, gpu, {}).error().text, "no nodes match capability requirements");
  // Node 42 matches the filter but is in the excluded set, which gives a different error from
  // having no capable node at all.
  EXPECT_EQ(GroupCoordinator::place_with_spread(s, linux_only, {42}).error().text,
            "all candidate nodes are excluded by spread constraint");
}

TEST(GroupIdentities, ReplicasAreDeterministicAndForksCarryLineage) {
  std::array<std::uint8_t, 32> seed{};
  seed[0] = 1;
  EXPECT_EQ(derive_replica_keypair(seed, 0).entity_id(), derive_replica_keypair(seed, 0).entity_id());
  EXPECT_NE(derive_replica_keypair(seed, 0).entity_id(), derive_replica_keypair(seed, 1).entity_id());

  // Two forks of the same origin at the same sequence get separate identities but share the parent
  // hash, which depends only on that origin and sequence.
  auto a = fork_entity(77, 5), b = fork_entity(77, 5);
  EXPECT_NE(a.record.forked_origin, b.record.forked_origin);
  EXPECT_EQ(a.record.genesis_link.parent_hash, b.record.genesis_link.parent_hash);
  EXPECT_EQ(a.head.link, a.record.genesis_link);
  EXPECT_TRUE(verify_fork_record(a.record));
  // Each copy breaks one rule: a fork may not be its own original, its genesis link must be at
  // sequence 0, and fork_seq must agree with the parent hash.
  auto self = a.record;
  self.forked_origin = self.original_origin;
  auto moved = a.record;
  moved.genesis_link.sequence = 1;
  auto other_seq = a.record;
  other_seq.fork_seq = 6;
  for (const auto& bad : {self, moved, other_seq}) EXPECT_FALSE(verify_fork_record(bad));
}

// The tap numbers what the daemon accepts, refuses before the daemon what the full buffer
// cannot hold, and lets go once released or once the buffer is gone.
TEST(StandbyBuffer, NumbersWhatTheDaemonAcceptsAndRefusesPastCapacity) {
  auto buffer = std::make_shared<EventBuffer>(2);
  auto daemon = std::make_unique<daemon::test::Counter>();
  // Taken before the move; the pointer stays usable because the host owns the daemon from then on.
  auto* counter = daemon.get();
  auto host = daemon::DaemonHost::create(std::move(daemon), daemon::test::keypair_of(1), {});
  auto tap = std::make_shared<BufferTap>(buffer, 0x2a);
  host.attach_tap(tap);
  auto ev = [](std::uint64_t seq) { return daemon::test::event_from(9, seq); };
  ASSERT_TRUE(host.deliver(ev(7)));
  ASSERT_TRUE(host.deliver(ev(3)));
  auto full = host.deliver(ev(5));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(daemon::message(full.error()),
            "daemon process failed: standby group 0x2a: event buffer full at max_buffered_events 2; sync_standbys frees it");
  // Sequences 7 and 3 arrive out of order and become buffer numbers 1 and 2: numbering follows
  // acceptance, not the event's own sequence.
  EXPECT_EQ(counter->seen, (std::vector<std::uint64_t>{7, 3}));
  EXPECT_EQ(buffer->dropped, 1u);
  EXPECT_EQ(buffer->last(), 2u);

  // Trimming through 1 drops the event with sequence 7 and frees one place, so sequence 5, refused
  // before, is now accepted as number 3.
  buffer->trim_through(1);
  EXPECT_EQ(buffer->first, 2u);
  ASSERT_EQ(buffer->after(0).size(), 1u);
  EXPECT_EQ(buffer->after(0)[0].link.sequence, 3u);
  EXPECT_TRUE(buffer->after(2).empty());
  ASSERT_TRUE(host.deliver(ev(5)));
  EXPECT_EQ(buffer->last(), 3u);  // numbers go on across trims
  buffer->trim_through(3);
  EXPECT_TRUE(buffer->events.empty());
  EXPECT_EQ(buffer->last(), 3u);

  // Four deliveries would overrun the capacity of 2 if the released tap still recorded or refused.
  tap->release();
  for (std::uint64_t s = 10; s < 14; ++s) ASSERT_TRUE(host.deliver(ev(s)));
  EXPECT_TRUE(buffer->events.empty());
  auto second = std::make_shared<BufferTap>(buffer, 0x2a);
  host.attach_tap(second);
  buffer.reset();
  ASSERT_TRUE(host.deliver(ev(20)));  // the group is gone: nothing to record into or refuse for
}

}  // namespace
}  // namespace vyx::compute::group_blocks
