#include <gtest/gtest.h>

#include "core/clock.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/connect/connect.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/lifecycle/lifecycle.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/sensing/sensing.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/node/membership_requests.h"
#include "support/node_access.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using testing::loopback_config;

class Lifecycle : public testing::NodeTest {};

const std::vector<std::string> kLoops = {"receive",       "heartbeat",        "stream_grant_drainer",
                                         "retransmit",    "router",           "capability_gc",
                                         "exact_expiry",  "capability_reannounce", "announce_on_change",
                                         "fold_generation_gc", "token_sweep"};

std::vector<std::string> with_emitter() {
  auto v = kLoops;
  v.insert(v.end() - 1, "sensing_emitter");
  return v;
}

// Every period long: a loop that ended at shutdown ended because it was woken, not because a
// tick came.
MeshNodeConfig lifecycle_config() {
  auto c = loopback_config();
  c.heartbeat_interval = 1h;
  c.capability_gc_interval = 1h;
  c.capability_reannounce_interval = 1h;
  c.token_sweep_interval = 1h;
  return c;
}

TEST_F(Lifecycle, StartSpawnsTheLoopsInTheirOrderOnce) {
  auto n = make();
  EXPECT_EQ(start(*n), StartOutcome::kStarted);
  EXPECT_EQ(node_access::lifecycle(*n).task_names(), kLoops);
  EXPECT_TRUE(node_access::transport(*n).router()->is_running());
  // The collection, re-announcement, announce-on-change and fold-generation loops run in the
  // announce part's own group.
  EXPECT_EQ(node_access::announce(*n).tasks().size(), 4u);
  // The exact-expiry timer and the routing supervisor run in the org part's.
  EXPECT_EQ(node_access::org(*n).tasks().size(), 2u);
  const std::size_t running = node_access::lifecycle(*n).group().size();
  EXPECT_EQ(start(*n), StartOutcome::kAlreadyStarted);
  EXPECT_EQ(node_access::lifecycle(*n).group().size(), running);
  // start_arc spawns an upgrade loop on every call, also when start does nothing.
  EXPECT_EQ(start_arc(*n), StartOutcome::kAlreadyStarted);
  EXPECT_EQ(node_access::lifecycle(*n).task_names(), kLoops);
  EXPECT_EQ(node_access::lifecycle(*n).group().size(), running + 1);
  shutdown(*n);
}

TEST_F(Lifecycle, AStartArcRefusedWhileAnAcceptRunsStillRunsTheUpgradeLoop) {
  auto n = make();
  ASSERT_TRUE(n->begin_accept());
  EXPECT_EQ(start_arc(*n), StartOutcome::kAcceptInProgress);
  EXPECT_TRUE(node_access::lifecycle(*n).task_names().empty());
  EXPECT_TRUE(testing::eventually([&] { return node_access::connect(*n).traversal()->upgrade_passes() >= 1; }, 3s));
  n->end_accept();
  shutdown(*n);
}

TEST_F(Lifecycle, AnOriginEmitterAddsTheSensingLoopBeforeTheTokenSweep) {
  auto config = loopback_config();
  config.sensing_enabled = true;
  config.sensing_incarnation = 7;
  config.sensing_beat_interval = 5ms;
  auto n = make(std::move(config));
  ASSERT_EQ(start(*n), StartOutcome::kStarted);
  EXPECT_EQ(node_access::lifecycle(*n).task_names(), with_emitter());
  // One interest the node's own consumer wants: the loop beats at its cadence.
  sensing::InterestSpec spec{.capability = {"gpu"}};
  const sensing::ProviderInterestKey key{spec.capability, spec.interest_digest(), n->node_id()};
  const auto now = std::chrono::steady_clock::now();
  (void)node_access::sensing(*n).register_branch(key, sensing::DownstreamId::local(), {0, 10'000'000}, {60, 0}, {}, now);
  ASSERT_TRUE(node_access::sensing(*n).register_emitter_interest(spec, {0, 10'000'000}, now));
  node_access::sensing(*n).wake_emitter();
  EXPECT_TRUE(testing::eventually([&] { return node_access::sensing(*n).counters().emitted_attestation.load() >= 3; }));
  shutdown(*n);
}

TEST_F(Lifecycle, StartBacksOffWhileAnAcceptRunsAndAnAcceptIsRefusedOnceStarted) {
  auto n = make();
  ASSERT_TRUE(n->begin_accept());
  EXPECT_EQ(start(*n), StartOutcome::kAcceptInProgress);
  EXPECT_FALSE(node_access::lifecycle(*n).started());
  EXPECT_TRUE(node_access::lifecycle(*n).task_names().empty());
  n->end_accept();
  EXPECT_EQ(start(*n), StartOutcome::kStarted);
  EXPECT_FALSE(n->begin_accept());
  shutdown(*n);
}

// Mended: a start after shutdown spawned a router task again. After shutdown start_arc adds no
// upgrade loop either: it would end at once.
TEST_F(Lifecycle, StartAfterShutdownSpawnsNothing) {
  for (bool arc : {false, true}) {
    auto n = make();
    shutdown(*n);
    EXPECT_EQ(arc ? start_arc(*n) : start(*n), StartOutcome::kShutDown) << arc;
    EXPECT_FALSE(node_access::transport(*n).router()->is_running()) << arc;
    EXPECT_TRUE(node_access::lifecycle(*n).task_names().empty()) << arc;
    EXPECT_EQ(node_access::lifecycle(*n).group().size(), 0u) << arc;
  }
}

TEST_F(Lifecycle, ShutdownWakesAndJoinsEveryLoopWithinItsBound) {
  auto config = lifecycle_config();
  config.sensing_enabled = true;
  config.sensing_incarnation = 1;
  config.sensing_beat_interval = 1h;
  config.sensing_max_interval = 0ns;
  auto n = make(std::move(config));
  ASSERT_EQ(start_arc(*n), StartOutcome::kStarted);
  // The loops, the direct-upgrade loop among them, are all waiting now.
  ASSERT_TRUE(testing::eventually([&] { return node_access::connect(*n).traversal()->upgrade_passes() >= 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  shutdown(*n);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 500ms);
  EXPECT_FALSE(node_access::transport(*n).router()->is_running());
  EXPECT_EQ(node_access::announce(*n).tasks().size(), 0u);
  EXPECT_EQ(node_access::org(*n).tasks().size(), 0u);
  // Every loop has ended; the direct-upgrade loop, not awaited, ends at its stop as well.
  EXPECT_TRUE(testing::eventually([&] { return node_access::lifecycle(*n).group().size() == 0; }, 1000ms));
  // A second shutdown finds nothing left to wait for.
  const auto t1 = std::chrono::steady_clock::now();
  shutdown(*n);
  EXPECT_LT(std::chrono::steady_clock::now() - t1, 50ms);
  EXPECT_FALSE(rt::block_on(runtime, n->is_healthy()));
}

TEST_F(Lifecycle, ShutdownMarksEveryPeerSessionInactiveAndKeepsThePeers) {
  auto n = make(lifecycle_config());
  transport::SessionKeys keys;
  keys.session_id = 11;
  auto session = transport::VyxSession::create(keys, *transport::SocketAddress::parse("127.0.0.1:9"), 4, false);
  ASSERT_TRUE(session);
  node_access::peers(*n).peers()->write(5, [&](auto& m) { m[5] = intake::PeerInfo{intake::PeerPath::kDirect, {}, *session, 1}; });
  ASSERT_EQ(start(*n), StartOutcome::kStarted);
  ASSERT_TRUE((*session)->is_active());
  shutdown(*n);
  EXPECT_FALSE((*session)->is_active());
  EXPECT_EQ(node_access::peers(*n).peers()->size(), 1u);
}

TEST_F(Lifecycle, DroppingWithoutShutdownStopsTheLoopsWithoutWaiting) {
  auto n = make(lifecycle_config());
  ASSERT_EQ(start_arc(*n), StartOutcome::kStarted);
  const rt::StopSignal stop = node_access::lifecycle(*n).signal();
  auto router = node_access::transport(*n).router();
  auto detector = node_access::liveness(*n).failure_detector();  // held by the heartbeat loop as well
  const auto t0 = std::chrono::steady_clock::now();
  n.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
  EXPECT_TRUE(stop.stop_requested());
  EXPECT_FALSE(router->is_running());
  // The loops let go of what they held once they ended.
  EXPECT_TRUE(testing::eventually([&] { return detector.use_count() == 1; }));
}

TEST_F(Lifecycle, PeriodsOfZeroRunEverySecondAndTheLargestDurationNever) {
  auto config = lifecycle_config();
  config.token_sweep_interval = 0ns;
  config.capability_gc_interval = kForever;
  auto n = make(std::move(config));
  ASSERT_EQ(start(*n), StartOutcome::kStarted);
  std::this_thread::sleep_for(1300ms);
  EXPECT_EQ(node_access::channels(*n).token_sweeps(), 1u);
  EXPECT_EQ(node_access::announce(*n).gc_cycles(), 0u);
  shutdown(*n);
}

TEST_F(Lifecycle, TheWholeNodeLoopsNeedTheSelfReferenceOfStartArc) {
  auto config = lifecycle_config();
  config.capability_reannounce_interval = 20ms;
  config.capability_announce_debounce = 1ms;
  auto plain = make(config);
  auto arc = make(config);
  ASSERT_EQ(start(*plain), StartOutcome::kStarted);
  ASSERT_EQ(start_arc(*arc), StartOutcome::kStarted);
  EXPECT_TRUE(testing::eventually([&] { return node_access::announce(*arc).baseline_announcements() >= 2; }));
  EXPECT_EQ(node_access::announce(*plain).baseline_announcements(), 0u);
  EXPECT_TRUE(node_access::lifecycle(*arc).self()->is_set());
  EXPECT_FALSE(node_access::lifecycle(*plain).self()->is_set());
  shutdown(*plain);
  shutdown(*arc);
}

TEST_F(Lifecycle, AChangeOfTheLocalServicesReannouncesAfterTheDebounce) {
  auto config = lifecycle_config();
  config.capability_announce_debounce = 5ms;
  auto n = make(std::move(config));
  ASSERT_EQ(start_arc(*n), StartOutcome::kStarted);
  EXPECT_EQ(node_access::announce(*n).baseline_announcements(), 0u);
  node_access::announce(*n).note_local_services_changed();
  EXPECT_TRUE(testing::eventually([&] { return node_access::announce(*n).baseline_announcements() == 1; }));
  // The pingwave request follows the announcement in the same cycle.
  EXPECT_TRUE(testing::eventually([&] { return node_access::liveness(*n).event_pingwave_throttle()->requested() == 1u; }));
  shutdown(*n);
}

TEST_F(Lifecycle, WithoutAutomaticUpgradesTheUpgradeLoopEndsAtOnce) {
  auto config = lifecycle_config();
  config.auto_direct_upgrade = false;
  auto n = make(std::move(config));
  const std::size_t before = node_access::lifecycle(*n).group().size();
  ASSERT_EQ(start_arc(*n), StartOutcome::kStarted);
  // The loops of start (the router runs apart, the org routing supervisor joins them), and no
  // upgrade loop beside them.
  EXPECT_TRUE(testing::eventually([&] { return node_access::lifecycle(*n).group().size() == before + kLoops.size(); }));
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(node_access::connect(*n).traversal()->upgrade_passes(), 0u);
  shutdown(*n);
}

// Real traffic on loopback: a datagram sent to a started node reaches its receive loop.
TEST_F(Lifecycle, TheReceiveLoopReadsTheNodeSocket) {
  auto a = make(lifecycle_config());
  auto b = make(lifecycle_config());
  ASSERT_EQ(start(*b), StartOutcome::kStarted);
  const std::array<std::uint8_t, 4> bytes{1, 2, 3, 4};
  ASSERT_TRUE(node_access::transport(*a).socket().try_send_to(bytes, b->local_address()));
  // At least one: another program may still send to the port's previous holder.
  EXPECT_TRUE(testing::eventually([&] { return b->stats().datagrams_received >= 1; }));
  shutdown(*b);
}

TEST_F(Lifecycle, FoldGenerationsOlderThanAnHourAreCollected) {
  announce::FoldGenerations g;
  g.write(announce::FoldGenerationKey{1, 1}, [](auto& m) { m[announce::FoldGenerationKey{1, 1}] = {1, 999}; });
  g.write(announce::FoldGenerationKey{1, 2}, [](auto& m) { m[announce::FoldGenerationKey{1, 2}] = {1, 1000}; });
  EXPECT_EQ(announce::collect_fold_generations(g, 1000), 1u);
  EXPECT_EQ(g.size(), 1u);
  // A new counter starts from the wall clock, so a restarted node goes on above what it
  // published before; consecutive publications count up by one.
  auto n = make();
  const std::uint64_t before = core::unix_us();
  const std::uint64_t first = node_access::announce(*n).next_fold_generation(3, 9);
  EXPECT_GE(first + 1000, before);
  EXPECT_EQ(node_access::announce(*n).next_fold_generation(3, 9), first + 1);
  EXPECT_GE(node_access::announce(*n).next_fold_generation(4, 9), first) << "kinds count apart, from the clock too";
}

}  // namespace
}  // namespace vyx::mesh::node
