/*
 * Tests how dispatched actions and node notices turn into messages on per-daemon queues and into
 * events for the loop. The router holds one bounded queue per registered daemon and counts what a
 * full queue cannot take. The routing dispatcher sends stops to the router, feeds maintenance
 * commits into the loop's inbox and passes actions on to an inner dispatcher, while the sink sends
 * a notice to every registered queue. All calls finish at once, so the queues can be read straight
 * afterwards.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "supervisor/dispatch.h"

namespace dispatch_cases {

using namespace vyx;
using namespace vyx::supervisor;

// Takes only what is queued now and never waits, so an empty result means that nothing had been
// sent.
std::vector<DaemonControl> drain(rt::Receiver<DaemonControl>& rx) {
  std::vector<DaemonControl> out;
  while (auto c = rx.try_recv()) out.push_back(*c);
  return out;
}

TEST(Dispatch, StopDaemonReachesTheDaemonAndIsStillForwarded) {
  DaemonControlRouter router;
  auto rx = router.add(1, 8);
  auto inner = std::make_shared<LoggingDispatcher>();
  SdkRoutingDispatcher d(inner, router, std::nullopt);
  // A deadline of 0 lies in the past, so the daemon is told to shut down with a grace period of 0.
  ASSERT_TRUE(d.dispatch(act::StopDaemon{{1, "a"}, "r", 0}));                          // deadline passed
  // Daemon 2 has no queue. That is neither an error nor a counted drop, and the action still
  // reaches the inner dispatcher.
  ASSERT_TRUE(d.dispatch(act::StopDaemon{{2, "b"}, "r", core::mono_ns() + 5'000'000'000ULL}));  // not registered
  const auto got = drain(rx);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], DaemonControl{ctl::Shutdown{0}});
  EXPECT_EQ(inner->dispatched().size(), 2u);
  EXPECT_EQ(router.dropped_total(), 0u);
}

TEST(Dispatch, FullQueuesDropAndCountWhileOthersStillReceive) {
  DaemonControlRouter router;
  RouterControlSink(router).emit(notice::DrainFinish{});  // nobody registered: nothing happens
  // With room for one message, this queue keeps the first notice and drops the drain start and the
  // directly routed finish, which makes two. The last emit adds the third.
  auto full = router.add(1, 1);
  auto open = router.add(2, 8);
  RouterControlSink sink(router);
  sink.emit(notice::BackpressureOn{0.5f});
  sink.emit(notice::DrainStart{core::mono_ns() + 10'000'000'000ULL});
  router.route(1, ctl::DrainFinish{});
  EXPECT_EQ(router.dropped_total(), 2u);
  const auto got = drain(open);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], DaemonControl{ctl::BackpressureOn{0.5f}});
  // The sink turns the absolute deadline into the milliseconds left, so the value is a little
  // under 10,000 and only a lower bound can be checked.
  EXPECT_GT(std::get<ctl::DrainStart>(got[1]).grace_period_ms, 9'000u);
  router.remove(2);
  { auto gone = std::move(open); }  // receiver gone: the slot is out of the router already
  sink.emit(notice::DrainFinish{});
  EXPECT_EQ(router.dropped_total(), 3u);  // only the full queue of daemon 1
}

// A daemon registered while the node drains used to hear nothing of the drain, and the node
// waited for it to stop (for ever, without a drain deadline).
TEST(Dispatch, AQueueAddedWhileTheNodeDrainsIsToldToDrainOnce) {
  DaemonControlRouter router;
  RouterControlSink sink(router);
  auto before = router.add(1, 8);
  // The router has to remember the drain: daemon 2 registers after this notice and still finds it
  // first in its queue. The finish clears that memory, so daemon 3 hears nothing.
  sink.emit(notice::DrainStart{core::mono_ns() + 10'000'000'000ULL});
  auto during = router.add(2, 8);
  sink.emit(notice::DrainFinish{});
  auto after = router.add(3, 8);
  for (auto* rx : {&before, &during}) {
    const auto got = drain(*rx);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_GT(std::get<ctl::DrainStart>(got[0]).grace_period_ms, 9'000u);
    EXPECT_EQ(got[1], DaemonControl{ctl::DrainFinish{}});
  }
  EXPECT_TRUE(drain(after).empty());
}

// The armed failure is used up by the first action. Of the five that follow, numbered 2 to 6, a
// list limited to three keeps 4, 5 and 6.
TEST(Dispatch, FailNextFailsOnceAndTheDispatchedListKeepsTheNewest) {
  LoggingDispatcher d(3);
  d.fail_next({"down", Duration{1, 0}});
  EXPECT_EQ(d.dispatch(act::DropReplica{1}).error(), (DispatchError{"down", Duration{1, 0}}));
  for (std::uint64_t i = 2; i <= 6; ++i) ASSERT_TRUE(d.dispatch(act::DropReplica{i}));
  EXPECT_EQ(d.dispatched(), (std::vector<ZiveVoAction>{act::DropReplica{4}, act::DropReplica{5}, act::DropReplica{6}}));
}

TEST(Dispatch, MaintenanceCommitsAreFedBackToTheLoop) {
  // With room for one event, the second commit cannot be stored. Its dispatch still reports
  // success, and the event is dropped without waiting for room.
  auto [tx, rx] = rt::channel<ZiveVoEvent>(1);
  SdkRoutingDispatcher d(std::make_shared<LoggingDispatcher>(), DaemonControlRouter{}, tx);
  ASSERT_TRUE(d.dispatch(act::CommitMaintenanceTransition{7, MaintenanceMirror::DrainFailed, "late"}));
  ASSERT_TRUE(d.dispatch(act::CommitMaintenanceTransition{7, MaintenanceMirror::Recovery, {}}));  // inbox full: dropped
  auto e = rx.try_recv();
  ASSERT_TRUE(e);
  const auto& t = std::get<ev::MaintenanceTransition>(e->v);
  EXPECT_EQ(t.node, 7u);
  EXPECT_EQ(std::get<phase::DrainFailed>(t.phase).reason, "late");
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace dispatch_cases
