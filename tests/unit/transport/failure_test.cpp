#include <gtest/gtest.h>

#include <algorithm>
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

namespace vyx::transport {
namespace own_absence_test {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const SocketAddress kPeer = *SocketAddress::parse("127.0.0.1:9001");

// The owner checks on its schedule while peers 1 and 2 beat (or has not begun to check); peer 2 falls silent for
// `silent_before`, then the owner itself is away for `away` (its next check comes that much
// late); peer 1 is heard again right after that check, peer 2 never again. Peer 1 must not be
// failed for the owner's absence, and peer 2 is failed once its silence outside the absence
// reaches three time-outs (`peer2_failed_after` past the late check); after that peer 1 falls
// silent and is failed three time-outs after its last beat, as any peer.
TEST(OwnAbsence, APausedOwnerFailsNoPeerForItsOwnSilence) {
  struct Case {
    const char* name;
    nanoseconds period;  // the owner's check schedule (0: none known)
    int checks_before;   // on schedule, both peers heard, before peer 2 falls silent
    nanoseconds silent_before;
    nanoseconds away;
    std::vector<std::uint64_t> failed_after_away;
    nanoseconds peer2_failed_after;
  };
  const Case cases[] = {
      {"away five time-outs", 100ms, 10, 0s, 5s, {}, 2900ms},
      {"away before the first check", 100ms, 0, 0s, 5s, {}, 2900ms},
      {"silence before the absence counts", 100ms, 10, 2500ms, 5s, {}, 400ms},
      {"a check late by less than a time-out is no absence", 100ms, 10, 2500ms, 900ms, {2}, 0s},
      {"no schedule known: elapsed time alone", 0s, 10, 0s, 5s, {1, 2}, 0s},
      {"a schedule slower than the time-out is no absence", 2s, 10, 0s, 0s, {}, 2s},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<ManualClock>();
    auto d = FailureDetector::with_config(FailureConfig{.heartbeat_timeout = 1s, .check_period = c.period}, clock);
    std::vector<std::uint64_t> failures;
    d->set_failure_callback([&](const PeerFailureEvent& e) { failures.push_back(e.node_id); });
    const nanoseconds step = c.period > 0s ? c.period : nanoseconds(100ms);
    auto tick = [&] {
      clock->advance(step);
      d->check_timeouts();
    };
    for (int i = 0; i < c.checks_before; ++i) {
      d->heartbeat_for_incarnation(1, kPeer, 1);
      d->heartbeat_for_incarnation(2, kPeer, 2);
      tick();
    }
    d->heartbeat_for_incarnation(1, kPeer, 1);
    d->heartbeat_for_incarnation(2, kPeer, 2);
    for (nanoseconds t{0}; t < c.silent_before; t += step) {
      tick();
      d->heartbeat_for_incarnation(1, kPeer, 1);
    }
    ASSERT_TRUE(failures.empty()) << c.name;

    clock->advance(step + c.away);
    d->check_timeouts();
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(failures, c.failed_after_away) << c.name;
    const bool peer1_failed = !failures.empty() && failures.front() == 1;
    d->heartbeat_for_incarnation(1, kPeer, 1);

    nanoseconds after{0};
    while (d->node_state(2)->state != NodeHealth::kFailed && after < 10s) {
      tick();
      d->heartbeat_for_incarnation(1, kPeer, 1);
      after += step;
    }
    EXPECT_EQ(after, c.peer2_failed_after) << c.name;
    if (peer1_failed) continue;
    EXPECT_EQ(d->node_state(1)->state, NodeHealth::kHealthy) << c.name;

    nanoseconds silent{0};
    while (d->node_state(1)->state != NodeHealth::kFailed && silent < 10s) {
      tick();
      silent += step;
    }
    EXPECT_EQ(silent, (3s + step - 1ns) / step * step) << c.name << ": peer 1 kept a grace it no longer had";
    EXPECT_EQ(std::count(failures.begin(), failures.end(), 1), 1) << c.name;
  }
}

}  // namespace
}  // namespace own_absence_test
}  // namespace vyx::transport
