// Replica, fork and standby groups over a real cluster: node A hosts the groups' daemons and
// places them over three worker nodes it has heard announce themselves; a worker shut down is
// reported by A's failure detector, and a following group acts on it by itself.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <fmt/format.h>

#include "compute/hosted_groups/groups.h"
#include "mesh/capability/tag.h"
#include "mesh/fold/capability_bridge.h"
#include "unit/compute/runtime/fixture.h"

namespace vyx::compute::hosted_groups {
namespace {

using namespace std::chrono_literals;
using K = GroupError::Kind;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// Counts its events and answers each with one, so its chain position follows the count; its
// state is the count. It runs only on worker nodes.
class Tally final : public daemon::MeshDaemon {
 public:
  std::string_view name() const override { return "tally"; }
  mesh::capability::CapabilityFilter requirements() const override {
    mesh::capability::CapabilityFilter f;
    f.require_tags = {"tier=worker"};
    return f;
  }
  daemon::ProcessResult process(const CausalEvent& e) override {
    ++count;
    seen.push_back(e.link.sequence);
    return std::vector<daemon::SharedBytes>{e.payload};
  }
  daemon::SnapshotResult snapshot() override {
    Bytes out(8);
    core::store_le(out.data(), count);
    return out;
  }
  std::expected<void, daemon::DaemonError> restore(ByteView s) override {
    if (s.size() != 8) return std::unexpected(daemon::DaemonError::restore_failed("bad state"));
    count = core::load_le<std::uint64_t>(s.data());
    return {};
  }
  std::uint64_t count = 0;
  std::vector<std::uint64_t> seen;
};

CausalEvent event(std::uint64_t seq) { return {daemon::SharedBytes::copy_of(Bytes{1}), {77, 0, seq, 0}, 0}; }

Seed seed_of(std::uint8_t b) {
  Seed s{};
  s.fill(b);
  return s;
}

struct Cluster {
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 3, .thread_name = "groups-test"});
  mesh::node::MeshNodeConfig config = runtime::test::fast_config();
  std::shared_ptr<mesh::node::MeshNode> a;
  std::vector<std::shared_ptr<mesh::node::MeshNode>> workers;
  std::optional<runtime::DaemonRuntime> r;

  explicit Cluster(int worker_count = 3) {
    a = rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), config)).value();
    runtime::test::start_node(runtime, *a);
    for (int i = 0; i < worker_count; ++i) add_worker();
    r.emplace(runtime.handle(), a);
    EXPECT_TRUE(r->start());
    EXPECT_TRUE(r->register_factory("tally", [] { return std::make_unique<Tally>(); }));
  }
  ~Cluster() {
    r->shutdown();
    for (auto& w : workers) (void)rt::block_on(runtime, w->shutdown());
    (void)rt::block_on(runtime, a->shutdown());
  }
  // A worker node that A connects to and hears announce tier=worker; returns its id.
  std::uint64_t add_worker() {
    auto w = rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), config)).value();
    auto accepted = runtime.spawn(w->accept(a->node_id()));
    EXPECT_TRUE(rt::block_on(runtime, a->connect(w->local_address(), w->keys().static_keypair.public_key, w->node_id())));
    EXPECT_TRUE(rt::block_on(runtime, accepted.result()));
    runtime::test::start_node(runtime, *w);
    mesh::capability::CapabilitySet caps;
    caps.tags.insert(*mesh::capability::Tag::parse("tier=worker"));
    EXPECT_TRUE(rt::block_on(runtime, w->announce_capabilities(std::move(caps))));
    const std::uint64_t id = w->node_id();
    workers.push_back(std::move(w));
    EXPECT_TRUE(eventually([&] { return capable().contains(id); }));
    return id;
  }
  std::set<std::uint64_t> capable() const {
    const auto nodes = mesh::fold::capability_bridge::find_nodes_matching(*a->capability_fold(), Tally().requirements());
    return {nodes.begin(), nodes.end()};
  }
  std::set<std::uint64_t> worker_ids() const {
    std::set<std::uint64_t> out;
    for (const auto& w : workers) out.insert(w->node_id());
    return out;
  }
  void stop_worker(std::uint64_t node) {
    for (auto& w : workers) {
      if (w->node_id() == node) (void)rt::block_on(runtime, w->shutdown());
    }
  }
  Tally* tally(std::uint64_t origin) {
    auto d = r->registry()->with_host(origin, [](daemon::DaemonHost& h) { return dynamic_cast<Tally*>(&h.daemon()); });
    return d ? *d : nullptr;
  }
};

class Groups : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cluster = new Cluster; }
  static void TearDownTestSuite() { delete cluster; }
  static Cluster* cluster;
};
Cluster* Groups::cluster = nullptr;

// Members of one spawn land on pairwise different capable nodes; asking for more than there
// are fails and leaves nothing registered, as does a seed already in use; routed deliveries
// give their slots back, so a member takes far more than its 10,000 slots over time.
TEST_F(Groups, ReplicasSpreadRollBackAndKeepRouting) {
  auto& c = *cluster;
  const std::size_t before = c.r->daemon_count();
  auto g = ReplicaGroup::spawn(*c.r, "tally", 3, seed_of(1), BalanceStrategy::RoundRobin);
  ASSERT_TRUE(g) << group_blocks::message(g.error());
  std::set<std::uint64_t> nodes;
  for (const auto& m : (*g)->members()) nodes.insert(m.node);
  EXPECT_EQ(nodes, c.worker_ids());
  EXPECT_EQ((*g)->group_id(), group_id_of(seed_of(1)));

  struct Refused {
    const char* name;
    std::uint8_t count;
    Seed seed;
    GroupError error;
  };
  const Refused refused[] = {
      {"more members than capable nodes", 4, seed_of(2),
       {K::PlacementFailed, "all candidate nodes are excluded by spread constraint"}},
      {"the seed of a live group", 2, seed_of(1),
       {K::RegistryFailed, "daemon process failed: daemon " +
                               daemon::hex_id(group_blocks::derive_replica_keypair(seed_of(1), 0).origin_hash()) +
                               " already registered"}},
      {"no members", 0, seed_of(3), {K::InvalidConfig, "replica_count must be > 0"}},
  };
  for (const auto& x : refused) {
    auto bad = ReplicaGroup::spawn(*c.r, "tally", x.count, x.seed, BalanceStrategy::RoundRobin);
    ASSERT_FALSE(bad) << x.name;
    EXPECT_EQ(bad.error(), x.error) << x.name;
    EXPECT_EQ(c.r->daemon_count(), before + 3) << x.name;
  }
  EXPECT_EQ(ReplicaGroup::spawn(*c.r, "nobody", 1, seed_of(4), BalanceStrategy::RoundRobin).error(),
            (GroupError{K::FactoryNotFound, "nobody"}));

  for (std::uint64_t s = 1; s <= 31'000; ++s) ASSERT_TRUE((*g)->deliver(event(s))) << s;
  std::uint64_t total = 0;
  for (const auto& m : (*g)->members()) total += c.tally(m.origin_hash)->count;
  EXPECT_EQ(total, 31'000u);

  ASSERT_TRUE((*g)->scale_to(1));
  EXPECT_EQ(c.r->daemon_count(), before + 1);
  EXPECT_EQ((*g)->scale_to(0).error().kind, K::InvalidConfig);
  ASSERT_TRUE((*g)->scale_to(3));
  ASSERT_TRUE((*g)->scale_to(1));
}

TEST_F(Groups, RefusedBeforeTheRuntimeStarts) {
  auto& c = *cluster;
  runtime::DaemonRuntime idle(c.runtime.handle(), c.a);
  EXPECT_EQ(ReplicaGroup::spawn(idle, "tally", 1, seed_of(5), BalanceStrategy::RoundRobin).error().kind, K::NotReady);
  EXPECT_EQ(StandbyGroup::spawn(*c.r, "tally", 1, seed_of(5)).error(),
            (GroupError{K::InvalidConfig, "standby group requires at least 2 members"}));
  EXPECT_EQ(ForkGroup::fork(*c.r, "tally", 9, 1, 0, BalanceStrategy::RoundRobin).error(),
            (GroupError{K::InvalidConfig, "fork_count must be > 0"}));
}

// The standby buffer keeps an unbroken run up to its capacity and refuses (and counts) the
// deliveries past it; a sync empties it, and a promotion replays only what the new active
// member has not seen, then syncs the standbys from it.
TEST_F(Groups, StandbysFollowTheActiveMember) {
  auto& c = *cluster;
  auto g = StandbyGroup::spawn(*c.r, "tally", 3, seed_of(6), {}, 4);
  ASSERT_TRUE(g) << group_blocks::message(g.error());
  auto& s = **g;
  EXPECT_EQ(s.member_role(0), StandbyGroup::Role::Active);
  EXPECT_EQ(s.member_role(2), StandbyGroup::Role::Standby);
  EXPECT_EQ(s.member_role(3), std::nullopt);
  const auto first = s.active_origin();
  for (std::uint64_t q = 1; q <= 3; ++q) ASSERT_TRUE(c.r->deliver(first, event(q)));
  ASSERT_TRUE(c.r->deliver(s.members()[1].origin_hash, event(50)));  // a standby's: not buffered
  EXPECT_EQ(s.buffered_event_count(), 3u);
  auto through = s.sync_standbys();
  ASSERT_TRUE(through) << group_blocks::message(through.error());
  EXPECT_EQ(s.buffered_event_count(), 0u);
  EXPECT_EQ(s.synced_through(1), *through);
  EXPECT_EQ(c.tally(s.members()[2].origin_hash)->count, 3u);

  for (std::uint64_t q = 4; q <= 7; ++q) ASSERT_TRUE(c.r->deliver(first, event(q)));
  for (std::uint64_t q = 8; q <= 9; ++q) {
    auto refused = c.r->deliver(first, event(q));
    ASSERT_FALSE(refused.has_value()) << q;
    EXPECT_EQ(runtime::message(refused.error()),
              fmt::format("daemon process failed: standby group {:#x}: event buffer full at max_buffered_events 4; "
                          "sync_standbys frees it",
                          s.group_id()));
  }
  EXPECT_EQ(c.tally(first)->count, 7u);  // the refused ones never reached the daemon
  EXPECT_EQ(s.buffered_event_count(), 4u);
  EXPECT_EQ(s.dropped_event_count(), 2u);

  auto promoted = s.promote();
  ASSERT_TRUE(promoted);
  EXPECT_EQ(s.active_index(), 2);  // both synced alike: the later index wins
  Tally* now = c.tally(*promoted);
  EXPECT_EQ(now->count, 3u + 4u);
  EXPECT_EQ(now->seen, (std::vector<std::uint64_t>{4, 5, 6, 7}));
  EXPECT_EQ(s.member_role(0), StandbyGroup::Role::Standby);
  EXPECT_EQ(s.health().status, GroupHealth::Status::Degraded);
  EXPECT_EQ(s.buffered_event_count(), 0u);
  EXPECT_EQ(s.synced_through(0), s.synced_through(2));  // the standbys follow the new active member
  EXPECT_EQ(c.tally(s.members()[1].origin_hash)->count, 7u);
  ASSERT_TRUE(c.r->deliver(first, event(10)));  // the old active member is no longer followed
  EXPECT_EQ(s.buffered_event_count(), 0u);
  ASSERT_TRUE(c.r->deliver(*promoted, event(11)));
  EXPECT_EQ(s.buffered_event_count(), 1u);
}

// Three failovers in a row, deliveries between them: each new active member holds every event
// acknowledged so far, those a promotion replayed included.
TEST_F(Groups, FailoversInARowLoseNothingAcknowledged) {
  auto& c = *cluster;
  auto g = StandbyGroup::spawn(*c.r, "tally", 3, seed_of(9));
  ASSERT_TRUE(g) << group_blocks::message(g.error());
  auto& s = **g;
  std::uint64_t delivered = 0;
  auto deliver = [&](std::uint64_t seq) {
    ASSERT_TRUE(c.r->deliver(s.active_origin(), event(seq)));
    ++delivered;
  };
  for (std::uint64_t p = 1; p <= 3; ++p) deliver(p);
  ASSERT_TRUE(s.sync_standbys());
  deliver(11);
  deliver(12);
  ASSERT_TRUE(s.promote());
  EXPECT_EQ(c.tally(s.active_origin())->count, delivered);
  deliver(21);
  auto second = s.on_node_failure(s.members()[s.active_index()].node);
  ASSERT_TRUE(second && *second) << (second ? "no promotion" : group_blocks::message(second.error()));
  EXPECT_EQ(c.tally(s.active_origin())->count, delivered);
  deliver(31);
  auto third = s.promote();
  ASSERT_TRUE(third) << group_blocks::message(third.error());
  EXPECT_EQ(c.tally(s.active_origin())->count, delivered);
  EXPECT_EQ(delivered, 7u);
  for (const auto& m : s.members()) ASSERT_TRUE(c.r->stop(m.origin_hash));
}

TEST_F(Groups, ForksCarryTheirLineageThroughRecreation) {
  auto& c = *cluster;
  auto g = ForkGroup::fork(*c.r, "tally", 0x2a, 7, 2, BalanceStrategy::LeastConnections);
  ASSERT_TRUE(g) << group_blocks::message(g.error());
  auto& f = **g;
  const auto records = f.fork_records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].forked_origin, records[1].forked_origin);
  EXPECT_EQ(records[0].genesis_link.parent_hash, group_blocks::fork_parent_hash(0x2a, 7));
  EXPECT_TRUE(f.verify_lineage());
  const auto m1 = f.members()[1];
  auto recreated = f.on_node_failure(m1.node);
  ASSERT_TRUE(recreated);
  EXPECT_EQ(*recreated, std::vector<std::uint8_t>{1});
  const auto moved = f.members()[1];
  EXPECT_NE(moved.node, m1.node);
  EXPECT_EQ(moved.origin_hash, m1.origin_hash);
  EXPECT_TRUE(moved.healthy);
  EXPECT_EQ(f.fork_records(), records);
  EXPECT_TRUE(f.verify_lineage());
  auto head = c.r->registry()->host_head_link(moved.origin_hash);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, records[1].genesis_link);
  EXPECT_TRUE(f.on_node_failure(c.a->node_id())->empty());
  ASSERT_TRUE(f.scale_to(1));
}

// A member whose node fails while no other node can take it stays unhealthy where it was,
// its group dead; a capable node that joins later is not used by itself, and the host's later
// call for the failed node puts the member there, under its identity, with fresh state.
TEST(GroupsOnTheirOwnCluster, AMemberNoNodeCouldTakeIsPlacedByALaterCallOnceANodeJoins) {
  Cluster c(1);
  const std::uint64_t first = *c.worker_ids().begin();
  auto g = ReplicaGroup::spawn(*c.r, "tally", 1, seed_of(10), BalanceStrategy::RoundRobin);
  ASSERT_TRUE(g) << group_blocks::message(g.error());
  (*g)->follow_peers();
  const auto origin = (*g)->members()[0].origin_hash;
  ASSERT_TRUE((*g)->deliver(event(1)));
  c.stop_worker(first);
  ASSERT_TRUE(eventually([&] { return !(*g)->members()[0].healthy; }, 10s));
  EXPECT_EQ((*g)->members()[0].node, first);
  EXPECT_EQ((*g)->health().status, GroupHealth::Status::Dead);
  EXPECT_EQ((*g)->route_event().error().kind, K::NoHealthyMember);

  const std::uint64_t joined = c.add_worker();
  EXPECT_EQ(c.capable(), std::set<std::uint64_t>{joined});
  auto recreated = (*g)->on_node_failure(first);
  ASSERT_TRUE(recreated) << group_blocks::message(recreated.error());
  EXPECT_EQ(*recreated, std::vector<std::uint8_t>{0});
  const auto m = (*g)->members()[0];
  EXPECT_EQ(m.node, joined);
  EXPECT_EQ(m.origin_hash, origin);
  EXPECT_TRUE(m.healthy);
  EXPECT_EQ(c.tally(origin)->count, 0u);
  EXPECT_EQ(c.r->daemon_count(), 1u);
  ASSERT_TRUE((*g)->deliver(event(2)));
  EXPECT_EQ(c.tally(origin)->count, 1u);
}

// A following group's take-over that fails leaves the reason on the member's record, with the
// node that went and the time: here the factory refuses the replica's re-creation, and the
// standby re-created elsewhere cannot be synced because the active member's state cannot be
// read (its daemon is gone from the registry). A later take-over that succeeds clears it.
TEST(GroupsOnTheirOwnCluster, AFailedTakeOverStaysOnTheMembersRecordUntilOneSucceeds) {
  Cluster c(2);
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  GroupOptions options;
  options.build = [refuse](const daemon::DaemonConstructor& make)
      -> std::expected<std::unique_ptr<daemon::MeshDaemon>, std::string> {
    if (*refuse) return std::unexpected(std::string("no room for another member"));
    return make();
  };
  auto rg = ReplicaGroup::spawn(*c.r, "tally", 2, seed_of(11), BalanceStrategy::RoundRobin, options);
  auto sg = StandbyGroup::spawn(*c.r, "tally", 2, seed_of(12));
  ASSERT_TRUE(rg && sg);
  (*rg)->follow_peers();
  (*sg)->follow_peers();
  auto& standby = **sg;
  const std::uint64_t doomed = standby.members()[1].node;
  const std::uint8_t replica = (*rg)->members()[0].node == doomed ? 0 : 1;
  ASSERT_EQ((*rg)->members()[replica].node, doomed);
  ASSERT_TRUE(c.r->registry()->unregister(standby.active_origin()));
  refuse->store(true);

  const auto went = std::chrono::system_clock::now();
  c.stop_worker(doomed);
  auto failure = [](const std::shared_ptr<GroupBase>& g, std::uint8_t i) { return g->members()[i].last_error; };
  ASSERT_TRUE(eventually([&] { return failure(*rg, replica) && failure(*sg, 1); }, 10s));
  const auto r = *failure(*rg, replica);
  EXPECT_EQ(r.error, (GroupError{K::Daemon, "no room for another member"}));
  EXPECT_EQ(r.failed_node, doomed);
  EXPECT_LE(went, r.at);
  EXPECT_LE(r.at, std::chrono::system_clock::now());
  EXPECT_FALSE((*rg)->members()[replica].healthy);
  EXPECT_FALSE(failure(*rg, 1 - replica));
  // The standby was re-created elsewhere, but holds nothing of the active member's.
  const auto s = *failure(*sg, 1);
  EXPECT_EQ(s.error.kind, K::RegistryFailed);
  EXPECT_NE(s.error.text.find("syncing from the active member: daemon not found"), std::string::npos) << s.error.text;
  EXPECT_EQ(s.failed_node, doomed);
  EXPECT_NE(standby.members()[1].node, doomed);
  EXPECT_FALSE(failure(*sg, 0));

  refuse->store(false);
  auto again = (*rg)->on_node_failure(doomed);
  ASSERT_TRUE(again) << group_blocks::message(again.error());
  EXPECT_EQ(*again, std::vector<std::uint8_t>{replica});
  EXPECT_FALSE(failure(*rg, replica));
  EXPECT_EQ((*rg)->health().status, GroupHealth::Status::Healthy);
}

// The last test: it shuts workers down. A replica member and the active standby member sat on
// the worker that goes; both groups notice through the failure detector: the replica is
// re-created elsewhere under its identity, the standby group promotes and replays.
TEST_F(Groups, FollowingGroupsActOnAFailedNode) {
  auto& c = *cluster;
  auto rg = ReplicaGroup::spawn(*c.r, "tally", 2, seed_of(7), BalanceStrategy::RoundRobin);
  auto sg = StandbyGroup::spawn(*c.r, "tally", 2, seed_of(8));
  ASSERT_TRUE(rg && sg);
  (*rg)->follow_peers();
  (*sg)->follow_peers();
  auto& standby = **sg;
  const std::uint64_t doomed = standby.members()[0].node;
  const auto replica_on_doomed = (*rg)->members()[0].node == doomed ? 0 : 1;
  ASSERT_EQ((*rg)->members()[replica_on_doomed].node, doomed);
  const auto replica_origin = (*rg)->members()[replica_on_doomed].origin_hash;
  const auto first_active = standby.active_origin();
  for (std::uint64_t q = 1; q <= 5; ++q) ASSERT_TRUE(c.r->deliver(first_active, event(q)));

  c.stop_worker(doomed);
  ASSERT_TRUE(eventually([&] { return standby.active_index() == 1 && standby.member_role(0) == StandbyGroup::Role::Standby &&
                                      standby.members()[0].node != doomed; }, 10s));
  EXPECT_EQ(c.tally(standby.active_origin())->count, 5u);
  // Re-created with fresh state, then synced from the new active member.
  EXPECT_EQ(standby.synced_through(0), standby.synced_through(1));
  EXPECT_EQ(c.tally(first_active)->count, 5u);

  ASSERT_TRUE(eventually([&] {
    const auto m = (*rg)->members()[replica_on_doomed];
    return m.node != doomed && m.healthy;
  }, 10s));
  EXPECT_EQ((*rg)->members()[replica_on_doomed].origin_hash, replica_origin);
  EXPECT_EQ((*rg)->health().status, GroupHealth::Status::Healthy);
  std::set<std::uint64_t> routed;
  for (int i = 0; i < 4; ++i) routed.insert((*rg)->route_event()->origin_hash);
  EXPECT_TRUE(routed.contains(replica_origin));
}

}  // namespace
}  // namespace vyx::compute::hosted_groups
