// A sender stalled between taking its packets' counters and handing them on, while another sender
// of the same session carries the session's counter past the peer's replay window: the stalled
// packets are dropped there as too old, and the reliable stream resends them under fresh
// counters at its time-out, so every event arrives, once, a resend's time-out after the stall.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/endian.h"
#include "mesh/node/internal/streams/streams.h"
#include "support/node_access.h"
#include "transport/builder.h"
#include "unit/node/intake_fixture.h"
#include "unit/node/node_fixture.h"
#include "unit/node/node_link.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using streams::Reliability;
using streams::StreamConfig;

MeshNodeConfig slow_heartbeat_config() {
  auto c = testing::loopback_config();
  c.heartbeat_interval = 60s;
  c.session_timeout = 120s;
  return c;
}

// Stalls the first run stamped on a thread that asked for it until the test lets it go.
struct Stall {
  static inline thread_local bool armed = false;
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool stalled = false;
  static inline bool released = false;
  static void hook(std::span<const transport::UnsealedPacket>) {
    if (!armed) return;
    armed = false;
    std::unique_lock lock(mu);
    stalled = true;
    cv.notify_all();
    cv.wait(lock, [] { return released; });
  }
};

class StalledSender : public testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> a = make(slow_heartbeat_config());
  std::shared_ptr<MeshNode> b = make(slow_heartbeat_config());
  void SetUp() override {
    testing::link_nodes(*a, *b);
    ASSERT_EQ(start(*a), StartOutcome::kStarted);
    ASSERT_EQ(start(*b), StartOutcome::kStarted);
    transport::set_run_stamped_hook(&Stall::hook);
  }
  void TearDown() override {
    transport::set_run_stamped_hook(nullptr);
    shutdown(*a);
    shutdown(*b);
  }
  // Counts b's events by their number.
  void take(std::vector<int>& seen) {
    for (std::uint16_t shard = 0; shard < b->config().num_shards; ++shard) {
      for (;;) {
        auto got = poll(*b, shard, 4096).events;
        if (got.empty()) break;
        for (const auto& e : got) ++seen.at(core::load_le<std::uint32_t>(e.raw.data()));
      }
    }
  }
};

TEST_F(StalledSender, PacketsWhoseCountersFellBelowThePeersWindowAreResentAndNothingIsLost) {
  constexpr std::uint32_t kStalled = 6;    // events of the stalled run, one packet each
  constexpr std::uint32_t kOthers = 3000;  // packets of the other sender meanwhile
  const StreamConfig config{0, 1, Reliability::Reliable, false};
  auto stalled_stream = a->open_stream(b->node_id(), 91, config);
  auto other_stream = a->open_stream(b->node_id(), 92, config);
  ASSERT_TRUE(stalled_stream && other_stream);
  std::vector<int> seen(kStalled + kOthers, 0);

  std::thread stalled([&] {
    Stall::armed = true;
    auto r = a->send_on_stream_blocking(runtime.handle(), *stalled_stream, testing::numbered_events(0, kStalled, 6000));
    EXPECT_TRUE(r) << streams::message(r.error());
  });
  {
    std::unique_lock lock(Stall::mu);
    ASSERT_TRUE(Stall::cv.wait_for(lock, 5s, [] { return Stall::stalled; }));
  }
  // The other sender carries the session's counter far past the stalled run's.
  for (std::uint32_t i = 0; i < kOthers; i += 20) {
    auto r = rt::block_on(runtime, a->send_with_retry(*other_stream, testing::numbered_events(kStalled + i, 20, 6000), 200));
    ASSERT_TRUE(r) << streams::message(r.error());
  }
  ASSERT_TRUE(testing::eventually([&] {
    take(seen);
    return std::count(seen.begin() + kStalled, seen.end(), 1) == kOthers;
  }, 10'000ms));
  const auto too_old_before = b->stats().packets_too_old;
  const auto t0 = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(Stall::mu);
    Stall::released = true;
  }
  Stall::cv.notify_all();
  stalled.join();
  EXPECT_TRUE(testing::eventually([&] {
    take(seen);
    return std::count(seen.begin(), seen.begin() + kStalled, 1) == kStalled;
  }, 5'000ms)) << "the stalled run's events never arrived";
  // No later than a resend's time-out after the stall (a few of them on a busy machine).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_TRUE(testing::eventually([&] { return b->stats().packets_too_old - too_old_before >= kStalled; }))
      << "the stalled run left below the peer's window";
  std::this_thread::sleep_for(50ms);
  take(seen);
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<std::ptrdiff_t>(seen.size())) << "each event once";
}

}  // namespace
}  // namespace vyx::mesh::node
