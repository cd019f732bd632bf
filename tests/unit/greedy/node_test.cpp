// The greedy cache installed on a node over real loopback sockets: channel events the node
// takes in are cached under their hint, and the publisher's chain tag joins the node's
// announced tags.

#include "core/format.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "storage/greedy/runtime.h"
#include "storage/greedy/switches.h"
#include "support/node_access.h"
#include "unit/node/node_fixture.h"
#include "unit/node/node_link.h"

namespace node_access = vyx::mesh::node::node_access;

namespace vyx::greedy {
namespace {

using namespace std::chrono_literals;
using mesh::node::testing::eventually;

// Node a holds the cache and node b publishes to it. There are two ways to install the cache:
// directly through the greedy member, or through the switch kept by rz, which the free functions
// use. A test uses one of them, and TearDown clears both.
class GreedyNode : public mesh::node::testing::NodeTest {
 protected:
  std::shared_ptr<mesh::node::MeshNode> a = make();
  std::shared_ptr<mesh::node::MeshNode> b = make();
  std::shared_ptr<rezaz::Rezaz> rz = rezaz::Rezaz::create();
  GreedySwitch greedy;

  void SetUp() override {
    mesh::node::testing::link_nodes(*a, *b);
    // A fatal failure here makes GoogleTest skip the test body but still run TearDown.
    ASSERT_EQ(start(*a), mesh::node::StartOutcome::kStarted);
    ASSERT_EQ(start(*b), mesh::node::StartOutcome::kStarted);
  }
  void TearDown() override {
    // Both removals come before the shutdowns, so the observer is taken off node a while the node
    // is still running. Each must also accept a switch that was never enabled, since a test leaves
    // one of them unused.
    greedy.disable();
    disable_greedy_dorozivod(*rz);
    shutdown(*a);
    shutdown(*b);
  }
  // Reads node a's tags afresh on each call, so it can be polled until a tag appears.
  bool sink_has(const std::string& text) {
    for (const auto& t : node_access::announce(*a).sink_tags()) {
      if (t.to_string() == text) return true;
    }
    return false;
  }
};

TEST_F(GreedyNode, EventsTheNodeTakesInAreCachedAndThePublishersChainTagIsAnnounced) {
  GreedyConfig config;
  // Strict looks only at an intent named by the publisher, and b names none. The default mode
  // would admit nothing here, because the local capability set passed below is empty.
  config.intent_match = IntentMatch::Strict;
  ASSERT_TRUE(greedy.enable(a, rz, config, {}, mesh::fold::IntentRegistry::defaults(), runtime.handle()));
  mesh::node::channels::Events events{transport::SharedBytes::copy_of(Bytes{1, 2, 3})};
  // The cache is keyed by the low 16 bits of the channel hash: 0x1234abcd is looked up below as
  // 0xabcd, and its file name ends in abcd.
  auto sent = rt::block_on(runtime, b->publish_to_peer(std::move(events), a->node_id(), 0x1234abcd, 1, 1));
  ASSERT_TRUE(sent) << bus::message(to_adapter_error(sent.error()));
  // The event crosses a socket and is cached by a background task, so a successful send does not
  // mean that it is cached yet.
  ASSERT_TRUE(eventually([&] { return greedy.cached_channel_count() == 1; }, 3s));
  auto file = greedy.runtime()->cache_file(0xabcd);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->channel(), "dorozivod/greedy/abcd");
  const auto origin = b->keys().identity->origin_hash();
  // The origin is padded to 16 hex digits and the sequence is 0: an origin of 0xab would read
  // causal:00000000000000ab:0.
  EXPECT_TRUE(eventually([&] { return sink_has(fmt::format("causal:{:016x}:0", origin)); }, 3s));
  greedy.disable();
  EXPECT_FALSE(node_access::hooks(*a).greedy_observer()) << "removal empties the node's observer slot";
}

TEST_F(GreedyNode, TheManagersSwitchesInstallOnceCheckFirstAndRunGravityOnlyOverTheCache) {
  GreedyConfig config;
  config.intent_match = IntentMatch::Disabled;
  EXPECT_EQ(enable_gravity_for_greedy(*rz, a, {}, 500ms).error().message(),
            "data-gravity requires greedy to be enabled first");
  EXPECT_EQ(greedy_prometheus_text(*rz), "");
  GreedyConfig small = config;
  // 1000 is below the minimum of 1048576 bytes, and the configuration is otherwise the accepted
  // one. It is used again once a cache is installed, to show that the check comes before the
  // "already installed" answer.
  small.per_channel_cap_bytes = 1000;
  EXPECT_EQ(enable_greedy_dorozivod(rz, a, small, {}, {}).error().message(),
            "greedy per_channel_cap_bytes 1000 below minimum 1048576");
  EXPECT_FALSE(node_access::hooks(*a).greedy_observer()) << "a refused configuration installs nothing";

  ASSERT_TRUE(enable_greedy_dorozivod(rz, a, config, {}, mesh::fold::IntentRegistry::defaults()));
  // Kept so that the later enable can be shown to leave this very observer in place, not an equal
  // new one.
  const auto installed = node_access::hooks(*a).greedy_observer();
  ASSERT_TRUE(installed);
  EXPECT_EQ(enable_greedy_dorozivod(rz, a, small, {}, {}).error().code, GreedyConfigErrc::PerChannelCapTooSmall)
      << "checked also while installed";
  ASSERT_TRUE(enable_greedy_dorozivod(rz, a, config, {}, {}));
  EXPECT_EQ(node_access::hooks(*a).greedy_observer(), installed) << "a second enable keeps the first cache";

  mesh::node::channels::Events events{transport::SharedBytes::copy_of(Bytes{4, 5})};
  auto sent = rt::block_on(runtime, b->publish_to_peer(std::move(events), a->node_id(), 0x55aa, 1, 1));
  ASSERT_TRUE(sent) << bus::message(to_adapter_error(sent.error()));
  ASSERT_TRUE(eventually([&] { return greedy_cached_channel_count(*rz) == 1; }, 3s));
  EXPECT_NE(greedy_prometheus_text(*rz), "");

  DataGravityPolicy bad;
  // The remaining policy fields keep their defaults, which are accepted below, so this rate alone
  // causes the refusal.
  bad.normalization_reference_rate = 1.0f;
  EXPECT_EQ(enable_gravity_for_greedy(*rz, a, bad, 500ms).error().code, DataGravityPolicyErrc::ReferenceRateBelowFloor);
  EXPECT_EQ(enable_gravity_for_greedy(*rz, a, {}, 0ms).error().message(), "data-gravity tick_interval must be non-zero");
  ASSERT_TRUE(enable_gravity_for_greedy(*rz, a, {}, 50ms));
  // Holding the runtime lets the test look at the same one after gravity is disabled.
  auto runtime_of = rz->greedy_switch()->runtime();
  ASSERT_TRUE(runtime_of->gravity());
  disable_gravity_for_greedy(*rz);
  EXPECT_FALSE(runtime_of->gravity());
  EXPECT_EQ(greedy_cached_channel_count(*rz), 1u) << "the cache outlives gravity";

  disable_greedy_dorozivod(*rz);
  // Disabling again is a no-op, and TearDown does it once more. Afterwards the count and the
  // metrics text are the same as with no cache installed.
  disable_greedy_dorozivod(*rz);
  EXPECT_FALSE(node_access::hooks(*a).greedy_observer());
  EXPECT_EQ(greedy_cached_channel_count(*rz), 0u);
  EXPECT_EQ(greedy_prometheus_text(*rz), "");
}

}  // namespace
}  // namespace vyx::greedy
