#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "transport/failure.h"

namespace vyx::transport {
// A namespace of its own: the sanitizer tree compiles this file in one batch with the other
// transport tests.
namespace early_verdict_test {
namespace {

using namespace std::chrono_literals;

const SocketAddress kPeer = *SocketAddress::parse("127.0.0.1:9000");

struct Detector {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FailureDetector> d = FailureDetector::with_config(FailureConfig{}, clock);
  std::vector<PeerFailureEvent> failures;
  Detector() {
    d->set_failure_callback([this](const PeerFailureEvent& e) { failures.push_back(e); });
  }
};

// The verdict before its time is the periodic check's verdict: one event, the same fields,
// for the session judged only, and once.
TEST(EarlyVerdict, FailsTheJudgedSessionOnceAsTheCheckWould) {
  struct Case {
    const char* name;
    std::uint64_t node;
    std::uint64_t incarnation;
    bool failed;
  };
  const Case cases[] = {
      {"the session judged", 1, 7, true},
      {"another session of the peer", 1, 8, false},
      {"a node never heard", 2, 7, false},
  };
  for (const auto& c : cases) {
    Detector t;
    t.d->heartbeat_for_incarnation(1, kPeer, 7);
    EXPECT_EQ(t.d->declare_failed(c.node, c.incarnation), c.failed) << c.name;
    ASSERT_EQ(t.failures.size(), c.failed ? 1u : 0u) << c.name;
    EXPECT_EQ(t.d->failures_detected(), c.failed ? 1u : 0u) << c.name;
    if (!c.failed) continue;
    const PeerFailureEvent& e = t.failures[0];
    EXPECT_EQ(e.node_id, 1u);
    EXPECT_EQ(e.incarnation, 7u);
    EXPECT_EQ(e.address, kPeer);
    EXPECT_EQ(e.kind, PeerEventKind::kFailed);
    EXPECT_EQ(t.d->event_sequence(1), e.sequence);
    EXPECT_EQ(t.d->node_state(1)->state, NodeHealth::kFailed);
    EXPECT_FALSE(t.d->declare_failed(1, 7)) << "failed already";
    EXPECT_EQ(t.failures.size(), 1u);
  }
}

// A node failed early stays failed through the checks of its silence, which would have made it
// only suspect at two time-outs, and is not failed a second time at three; a heartbeat brings
// it back as from any failure.
TEST(EarlyVerdict, TheChecksThatFollowNeitherDemoteNorFailItAgain) {
  Detector t;
  t.d->heartbeat_for_incarnation(1, kPeer, 7);
  ASSERT_TRUE(t.d->declare_failed(1, 7));
  for (auto silence : {31s, 61s, 91s, 200s}) {
    t.clock->advance(silence - std::chrono::duration_cast<std::chrono::seconds>(*t.d->silent_for(1)));
    t.d->check_timeouts();
    EXPECT_EQ(t.d->node_state(1)->state, NodeHealth::kFailed) << silence.count();
    EXPECT_EQ(t.failures.size(), 1u) << silence.count();
  }
  std::vector<PeerFailureEvent> recoveries;
  // Installed late here, which the detector allows once.
  t.d->set_recovery_callback([&](const PeerFailureEvent& e) { recoveries.push_back(e); });
  t.d->heartbeat_for_incarnation(1, kPeer, 7);
  ASSERT_EQ(recoveries.size(), 1u);
  EXPECT_GT(recoveries[0].sequence, t.failures[0].sequence);
}

}  // namespace
}  // namespace early_verdict_test
}  // namespace vyx::transport
