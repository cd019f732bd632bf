// The manager's replication switch and the opening of replicated channels, on a real mesh node.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "core/rt/block_on.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/config.h"
#include "mesh/node/mesh_node.h"
#include "storage/rezaz/replication/runtime.h"
#include "unit/rezaz/rezaz_support.h"

namespace vyx::rezaz {
namespace {

using namespace test;

// The tests share one way to open channels: a replicated open needs a mesh node enabled on the
// Rezaz and a current runtime on the calling thread.
class ReplicationManager : public ::testing::Test {
 protected:
  // Port 0 lets the system choose a free port, so several nodes can live in one test. A failed
  // creation is reported and gives null, since a fatal assertion cannot be used in a function that
  // returns a value.
  std::shared_ptr<mesh::node::MeshNode> node() {
    auto n = rt::block_on(runtime, mesh::node::MeshNode::create(
                                       mesh::identity::EntityKeypair::generate(),
                                       mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0),
                                                                        mesh::node::Key32{1})));
    EXPECT_TRUE(n);
    return n ? *n : nullptr;
  }
  // With no pinned nodes the default placement stays, which names no peers.
  RezazFileConfig replicated(std::vector<NodeId> pinned = {}) {
    RezazFileConfig c;
    ReplicationConfig rc;
    if (!pinned.empty()) rc.placement = PlacementStrategy::pinned_to(std::move(pinned));
    c.replication = rc;
    return c;
  }
  // The guard lives until the return, so open_file runs with the fixture's runtime as the current
  // one. Each thread that opens a channel enters it for itself.
  RezazResult<RezazFile> open(Rezaz& r, std::string_view channel, RezazFileConfig c) {
    auto entered = runtime.handle().enter();
    return r.open_file(name(channel), std::move(c));
  }
  // An empty string means the open succeeded, which lets accepted and refused opens share one
  // table.
  std::string refusal(Rezaz& r, std::string_view channel, RezazFileConfig c) {
    auto f = open(r, channel, std::move(c));
    return f ? "" : f.error().message();
  }

  // Outlives the Rezaz and the node, which are locals of the test bodies.
  rt::Runtime runtime = make_runtime();
};

// The refusals are checked in the order they apply: no mesh enabled, then an invalid config, then
// a mismatch with the first open.
TEST_F(ReplicationManager, OpeningRefusesWhatDoesNotMatchTheFirstOpen) {
  Rezaz r;
  EXPECT_EQ(r.replication_runtime_count(), 0u);
  EXPECT_EQ(r.replication_prometheus_text(), "");
  // Opened without replication before a mesh is enabled, this channel serves below as the existing
  // one that a replicated reopen must not change.
  ASSERT_TRUE(open(r, "plain", {}));
  const std::string need = "channel error: RezazFileConfig::replication requires Rezaz::enable_replication(mesh)";
  EXPECT_EQ(refusal(r, "fresh", replicated()), need);
  EXPECT_EQ(refusal(r, "plain", replicated()), need) << "checked before the table";

  auto n = node();
  r.enable_replication(n);
  r.enable_replication(node());  // the first node stays
  auto bad = replicated();
  // Two refusals fit here, as "plain" was also opened without replication. The expected message
  // shows that the config is validated before it is compared with the original.
  bad.replication->factor = 0;
  EXPECT_EQ(refusal(r, "plain", bad), "channel error: replication config invalid: replication factor 0 below minimum 1");

  // Nodes 1 and 2 are not started here; opening does not wait for the peers.
  ASSERT_TRUE(open(r, "pinned", replicated({1, 2})));
  struct Case {
    const char* name;
    std::string_view channel;
    RezazFileConfig config;
    std::string message;
  };
  // The order of the pinned nodes is part of the config: {2, 1} differs from {1, 2} although the
  // set is the same.
  const Case cases[] = {
      {"same again", "pinned", replicated({1, 2}), ""},
      {"another order", "pinned", replicated({2, 1}),
       "channel error: reopen of 'pinned' supplied a replication config different from the original"},
      {"without", "pinned", {},
       "channel error: reopen of 'pinned' omitted the replication config; the original opened with replication"},
      {"plain with", "plain", replicated(),
       "channel error: reopen of 'plain' specified a replication config; the original opened without replication"},
      {"plain without", "plain", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(r, c.channel, c.config), c.message) << c.name;
  // Only "pinned" has a runtime: "plain" opened without replication, "fresh" was refused, and
  // reopening adds none.
  EXPECT_EQ(r.replication_runtime_count(), 1u);
  // The counter is listed at zero as soon as the channel is open, before any election.
  EXPECT_NE(r.replication_prometheus_text().find("dorozivod_leader_changes_total{channel=\"pinned\"} 0\n"),
            std::string::npos);
  rt::block_on(runtime, n->shutdown());
}

TEST_F(ReplicationManager, ConcurrentFirstOpensShareOneFileAndOneRuntime) {
  Rezaz r;
  auto n = node();
  r.enable_replication(n);
  // Sized up front and never grown, so each thread writes its own slot without a lock and the
  // references stay valid.
  std::vector<std::optional<RezazFile>> got(8);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&] {
      // Every thread passes an equal config, so whichever comes second is a matching reopen and
      // not a refusal.
      auto f = open(r, "shared", replicated({n->node_id()}));
      if (f) g.emplace(*f);
    });
  }
  // The slots may be read only after all writers have ended.
  for (auto& t : threads) t.join();
  for (auto& g : got) {
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->same_file(*got[0]));
  }
  EXPECT_EQ(r.replication_runtime_count(), 1u);
  rt::block_on(runtime, n->shutdown());
}

// A channel whose placement names no peers has no one to replicate with: it stays idle and
// keeps its appends local. A pinned channel takes appends only once it leads; alone in its
// pinned set it elects itself after one liveness window and settles after another.
TEST_F(ReplicationManager, OnlyALeaderTakesAppendsOfAChannelWithPeers) {
  Rezaz r;
  auto n = node();
  r.enable_replication(n);
  auto local = open(r, "local", replicated());
  ASSERT_TRUE(local);
  EXPECT_TRUE(local->append(bytes_of("kept")));
  EXPECT_EQ(r.replication_coordinator("local")->role(), replication::ReplicationRole::Idle);

  // The short heartbeat shortens the liveness windows, so that election and settling fit into the
  // 5 s wait below.
  auto alone = open(r, "alone", [&] {
    auto c = replicated({n->node_id()});
    c.replication->heartbeat_ms = 100;
    return c;
  }());
  ASSERT_TRUE(alone);
  // This and the batch below must run before the node has elected itself and settled; both kinds
  // of append are refused until then.
  auto refused = alone->append(bytes_of("early"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "replication: appends go to the leader");
  EXPECT_FALSE(alone->append_batch(std::vector<Payload>{Payload(bytes_of("b"))}));
  auto coordinator = r.replication_coordinator("alone");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Waits for the append permission and not for the role, because the node becomes leader one
  // window before it may append.
  while (!alone->local_appends_allowed() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(coordinator->role(), replication::ReplicationRole::Leader);
  auto seq = alone->append(bytes_of("now"));
  ASSERT_TRUE(seq);
  EXPECT_TRUE(rt::block_on(runtime, coordinator->wait_replicated(*seq, std::chrono::seconds(2))))
      << "a channel pinned to this node alone counts its own log";
  rt::block_on(runtime, n->shutdown());
}

// Opens "m/0000" to "m/1025". Each of the 1026 channels gets its own runtime, but the last has no
// metrics entry under its own name and is counted in the shared one.
TEST_F(ReplicationManager, ChannelsPastTheMetricsCapShareTheOverflowEntry) {
  Rezaz r;
  auto n = node();
  r.enable_replication(n);
  for (int i = 0; i < 1026; ++i) ASSERT_TRUE(open(r, fmt::format("m/{:04}", i), replicated()));
  EXPECT_EQ(r.replication_runtime_count(), 1026u);
  const std::string text = r.replication_prometheus_text();
  EXPECT_NE(text.find("{channel=\"__overflow__\"}"), std::string::npos);
  EXPECT_EQ(text.find("{channel=\"m/1025\"}"), std::string::npos);
  rt::block_on(runtime, n->shutdown());
}

}  // namespace
}  // namespace vyx::rezaz
