// Sensing leadership follows the capability fold: each folded announcement reconciles the
// leader's capabilities at once, at most once per 100 ms each, the rest of a burst in one
// deferred run; without a leader nothing happens.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "core/clock.h"
#include "mesh/capability/announcement.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/announce/inbound.h"
#include "mesh/node/internal/sensing/leader_fold.h"
#include "mesh/node/internal/sensing/sensing.h"
#include "support/node_access.h"
#include "unit/node/intake_link.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using sensing::FoldGates;
using Decision = FoldGates::Decision;

TEST(FoldGate, OneRunAtOnceOneDeferredRunAndNothingMoreInsideTheWindow) {
  FoldGates gates;
  const auto key = sensing::fold_gate_key(Bytes{'g', 'p', 'u'});
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  struct Step {
    std::chrono::milliseconds at;
    Decision decision;
    std::chrono::milliseconds delay;
  };
  const Step steps[] = {
      {0ms, Decision::kRunNow, 0ms},    // a new gate runs
      {10ms, Decision::kDefer, 90ms},   // inside the window: one deferred run at its end
      {20ms, Decision::kSkip, 0ms},     // already pending
      {150ms, Decision::kRunNow, 0ms},  // the window has passed: runs, pending cleared
      {140ms, Decision::kDefer, 100ms}, // a clock earlier than the last run waits a whole window
  };
  std::uint64_t scheduled = 0;
  for (const auto& s : steps) {
    const auto o = gates.decide(key, t0 + s.at);
    EXPECT_EQ(o.decision, s.decision) << s.at.count();
    if (o.decision == Decision::kDefer) {
      EXPECT_EQ(o.delay, s.delay) << s.at.count();
      scheduled = o.scheduled;
    }
  }
  // Only the run scheduled last claims the gate, and only once.
  EXPECT_FALSE(gates.claim_deferred(key, scheduled - 1, t0 + 240ms));
  EXPECT_TRUE(gates.claim_deferred(key, scheduled, t0 + 240ms));
  EXPECT_FALSE(gates.claim_deferred(key, scheduled, t0 + 241ms));
  EXPECT_FALSE(gates.claim_deferred(sensing::fold_gate_key(Bytes{'x'}), 1, t0 + 241ms));
}

TEST(FoldGate, SettledGatesArePrunedOnceMoreThan4096AreHeld) {
  FoldGates gates;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const auto key = [](std::uint32_t i) { return sensing::fold_gate_key(testing::le64(i)); };
  for (std::uint32_t i = 0; i < sensing::kFoldGatePruneAbove; ++i) (void)gates.decide(key(i), t0);
  EXPECT_EQ(gates.size(), sensing::kFoldGatePruneAbove);
  const auto pending = key(1'000'000);
  const auto settled = key(1'000'001);
  (void)gates.decide(pending, t0 + 1s);  // one more: the 4096 a second old go
  (void)gates.decide(settled, t0 + 1s);
  EXPECT_EQ(gates.size(), 2u);
  EXPECT_EQ(gates.decide(pending, t0 + 1s + 1ms).decision, Decision::kDefer);
  for (std::uint32_t i = 0; i < sensing::kFoldGatePruneAbove; ++i) (void)gates.decide(key(i), t0 + 5s);
  EXPECT_TRUE(gates.gate(pending).has_value());  // a pending gate stays however old
  EXPECT_FALSE(gates.gate(settled).has_value());
}

// A leader that records each reconciliation and reports a change every time.
class RecordingLeader : public sensing::LeaderRole {
 public:
  std::vector<Bytes> interest_capabilities() const override { return {Bytes{'g', 'p', 'u'}, Bytes{'c', 'a', 'm'}}; }
  bool reconcile_capability(ByteView capability, sensing::Instant) override {
    std::lock_guard lock(mutex_);
    ++runs_[Bytes(capability.begin(), capability.end())];
    return true;
  }
  int runs(const Bytes& capability) const {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(capability);
    return it == runs_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<Bytes, int> runs_;
};

class SensingLeadership : public testing::NodeTest {
 protected:
  void SetUp() override {
    auto c = testing::loopback_config();
    c.sensing_enabled = true;
    c.capability_reannounce_interval = kForever;
    c.capability_announce_debounce = kForever;
    c.capability_gc_interval = kForever;
    node = make(std::move(c));
    ASSERT_TRUE(node);
  }
  // A signed announcement of `key`, sent by that node itself.
  static Bytes announcement(const identity::EntityKeypair& key, std::uint64_t version) {
    capability::CapabilityAnnouncement a;
    a.node_id = key.node_id();
    a.entity_id = key.entity_id();
    a.version = version;
    a.timestamp_ns = core::unix_ns();
    a.ttl_secs = 300;
    a.capabilities.tags.insert(*capability::Tag::parse("gpu-node"));
    EXPECT_TRUE(a.sign(key).has_value());
    return a.to_bytes();
  }
  std::uint64_t consumer_watch() const { return node_access::sensing(*node).change_count(); }
  std::shared_ptr<MeshNode> node;
};

TEST_F(SensingLeadership, WithoutALeaderAnAnnouncementCreatesNoGate) {
  const auto peer = identity::EntityKeypair::generate();
  testing::PeerLink from(runtime, *node, peer.node_id());
  const auto before = consumer_watch();
  EXPECT_EQ(announce::handle_one_announcement(node_access::announce_uses(*node), announcement(peer, 1), from.id()),
            announce::InboundVerdict::kAccepted);
  EXPECT_EQ(node_access::sensing(*node).fold_gate_count(), 0u);
  EXPECT_EQ(consumer_watch(), before + 1);  // the intake's own bump only
}

TEST_F(SensingLeadership, AFoldedAnnouncementReconcilesAtOnceAndABurstOnceMoreAtTheWindowsEnd) {
  auto leader = std::make_shared<RecordingLeader>();
  node_access::sensing(*node).install_leader(leader);
  const auto peer = identity::EntityKeypair::generate();
  testing::PeerLink from(runtime, *node, peer.node_id());
  const Bytes gpu{'g', 'p', 'u'};
  const Bytes cam{'c', 'a', 'm'};

  const auto before = consumer_watch();
  ASSERT_EQ(announce::handle_one_announcement(node_access::announce_uses(*node), announcement(peer, 1), from.id()),
            announce::InboundVerdict::kAccepted);
  // Reconciled before the intake returned, no sensing upkeep waited for.
  EXPECT_EQ(leader->runs(gpu), 1);
  EXPECT_EQ(leader->runs(cam), 1);
  EXPECT_EQ(consumer_watch(), before + 2);  // the intake's bump, then the change

  ASSERT_EQ(announce::handle_one_announcement(node_access::announce_uses(*node), announcement(peer, 2), from.id()),
            announce::InboundVerdict::kAccepted);
  ASSERT_EQ(announce::handle_one_announcement(node_access::announce_uses(*node), announcement(peer, 3), from.id()),
            announce::InboundVerdict::kAccepted);
  EXPECT_EQ(leader->runs(gpu), 1);  // deferred, then skipped
  EXPECT_TRUE(testing::eventually([&] { return leader->runs(gpu) == 2 && leader->runs(cam) == 2; }));
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(leader->runs(gpu), 2);  // one deferred run for the burst
  EXPECT_EQ(consumer_watch(), before + 2 + 2 + 2);  // two intake bumps, one per deferred change
}

}  // namespace
}  // namespace vyx::mesh::node
