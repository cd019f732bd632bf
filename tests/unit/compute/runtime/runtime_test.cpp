#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "compute/group_blocks/group.h"
#include "unit/compute/runtime/fixture.h"

namespace vyx::compute::runtime {
namespace {

using test::BigCounter;
using test::keypair_of;
using test::TwoNodes;

constexpr std::size_t kMiB = 1 << 20;

TEST(DaemonRuntimeLife, StatesAllowWhatTheyShould) {
  TwoNodes t;
  DaemonRuntime& r = *t.ra;
  const auto not_ready = "daemon runtime is not ready \u2014 call DaemonRuntime::start() first";
  EXPECT_EQ(message(r.deliver(1, {}).error()), not_ready);
  EXPECT_EQ(message(r.spawn_with_daemon({}, keypair_of(1), std::make_unique<BigCounter>()).error()), not_ready);
  EXPECT_EQ(message(t.run(r.start_migration(1, 2, 3)).error()), not_ready);
  ASSERT_TRUE(r.register_factory("big", [] { return std::make_unique<BigCounter>(); }));
  EXPECT_EQ(message(r.register_factory("big", {}).error()), "factory for kind 'big' is already registered");
  EXPECT_EQ(message(r.factory_for_kind("none").error()), "no factory registered for kind 'none'");
  ASSERT_TRUE(r.expect_migration("big", 42));
  EXPECT_EQ(message(r.expect_migration("big", 42).error()), "daemon process failed: factory for origin_hash 0x2a already registered");

  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.start());
  EXPECT_TRUE(t.a->migration_handler());
  // A filter the empty local set meets places on this node.
  EXPECT_EQ(group_blocks::GroupCoordinator::place_with_spread(*r.scheduler(), {}, {}).value().node, t.a->node_id());
  EXPECT_EQ(message(r.stop(42).error()), "daemon not found: 0x2a");
  for (std::uint8_t s = 1; s <= 3; ++s) t.spawn_big(r, s, 8);
  auto snap = r.snapshot(keypair_of(1).origin_hash()).value().value();
  auto mismatch = r.spawn_from_snapshot_with_daemon({}, keypair_of(9), std::make_unique<BigCounter>(), snap);
  EXPECT_EQ(message(mismatch.error()), fmt::format("snapshot/identity mismatch: snapshot origin {:#x} != identity origin {:#x}",
                                                   keypair_of(1).origin_hash(), keypair_of(9).origin_hash()));
  EXPECT_EQ(r.daemon_count(), 3u);

  r.shutdown();
  EXPECT_EQ(r.daemon_count(), 0u);
  EXPECT_FALSE(r.factories()->contains(keypair_of(1).origin_hash()));
  EXPECT_FALSE(t.a->migration_handler());
  EXPECT_FALSE(r.is_ready());
  EXPECT_TRUE(r.stop(keypair_of(2).origin_hash()).has_value());
  EXPECT_EQ(message(r.start().error()), "daemon runtime has been shut down");
}

// A daemon whose process blocks until released. The release is the test's own: a shutdown may
// destroy the daemon as soon as its delivery returns, while the release is still being signalled.
class Gate final : public daemon::MeshDaemon {
 public:
  explicit Gate(std::shared_future<void> released) : released_(std::move(released)) {}
  std::string_view name() const override { return "gate"; }
  daemon::ProcessResult process(const CausalEvent& e) override {
    entered.set_value();
    released_.wait();
    return std::vector<daemon::SharedBytes>{e.payload};
  }
  std::expected<void, daemon::DaemonError> restore(ByteView) override { return {}; }
  std::promise<void> entered;

 private:
  std::shared_future<void> released_;
};

// A Gate spawned on `r`, held by a delivery on another thread until release().
struct HeldDaemon {
  HeldDaemon(DaemonRuntime& r, std::uint8_t seed) : origin(keypair_of(seed).origin_hash()) {
    auto gate = std::make_unique<Gate>(release_.get_future().share());
    auto entered = gate->entered.get_future();
    EXPECT_TRUE(r.spawn_with_daemon({}, keypair_of(seed), std::move(gate)).has_value());
    holder = std::thread([&r, this] { EXPECT_TRUE(r.deliver(origin, daemon::test::event_from(9, 1)).has_value()); });
    entered.wait();
  }
  ~HeldDaemon() {
    if (holder.joinable()) release();
  }
  void release() {
    release_.set_value();
    holder.join();
  }
  std::uint64_t origin;
  std::thread holder;

 private:
  std::promise<void> release_;
};

// A shutdown that may not wait for a delivery on another thread leaves only that daemon, refusing
// all else; one on the pool whose waiter gives up goes on, and ends the shutdown once the delivery
// does; a shutdown afterwards returns at once.
TEST(DaemonRuntimeLife, AShutdownThatMayNotWaitLeavesOnlyTheBusyDaemon) {
  TwoNodes t;
  DaemonRuntime& r = *t.ra;
  ASSERT_TRUE(r.start());
  HeldDaemon held(r, 1);
  const auto busy = held.origin;
  const auto free = t.spawn_big(r, 2, 8);

  EXPECT_FALSE(r.try_shutdown());
  EXPECT_TRUE(r.registry()->contains(busy));
  EXPECT_FALSE(r.registry()->contains(free));
  EXPECT_EQ(message(r.deliver(busy, daemon::test::event_from(9, 2)).error()), "daemon runtime has been shut down");
  EXPECT_TRUE(t.a->migration_handler());

  // The pool's job keeps the runtime's state alive, and lets go of exactly its own share once it
  // ends, however its waiter left.
  const auto shared = r.inner().use_count();
  auto waiting = t.runtime.spawn(r.shutdown_on_pool());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  waiting.cancel();
  EXPECT_FALSE(t.run(waiting.result()).has_value());
  EXPECT_TRUE(r.registry()->contains(busy));
  EXPECT_FALSE(r.try_shutdown());

  held.release();
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((r.daemon_count() != 0 || t.a->migration_handler() || r.inner().use_count() > shared) &&
         std::chrono::steady_clock::now() < bound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(r.inner().use_count(), shared);
  EXPECT_EQ(r.daemon_count(), 0u);
  EXPECT_FALSE(t.a->migration_handler());
  EXPECT_FALSE(t.run(r.shutdown_on_pool()));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(r.try_shutdown());
  r.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// The node's shutdown ends a ready runtime: the delivery in progress ends as it began, the one
// queued behind it and every later call fail naming the node's shutdown, the state reads as a
// stopped runtime's, and a runtime not yet started on a node shut down does not start.
TEST(DaemonRuntimeLife, TheNodesShutdownEndsReadyAndFailsTheQueuedDelivery) {
  TwoNodes t;
  DaemonRuntime& r = *t.ra;
  ASSERT_TRUE(r.start());
  HeldDaemon held(r, 1);
  const auto busy = held.origin;
  auto queued = std::async(std::launch::async, [&] { return r.deliver(busy, daemon::test::event_from(9, 2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  (void)t.run(t.a->shutdown());
  (void)t.run(t.b->shutdown());
  held.release();
  const auto gone = "the mesh node of this daemon runtime has shut down: it delivers and hosts nothing more";
  const auto late = queued.get();
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(message(late.error()), gone);
  EXPECT_EQ(r.state(), RuntimeState::ShuttingDown);
  EXPECT_FALSE(r.is_ready());
  EXPECT_EQ(message(r.deliver(busy, daemon::test::event_from(9, 3)).error()), gone);
  EXPECT_EQ(message(r.spawn_with_daemon({}, keypair_of(2), std::make_unique<BigCounter>()).error()), gone);
  EXPECT_EQ(message(t.rb->start().error()), gone);
  r.shutdown();
  EXPECT_EQ(r.daemon_count(), 0u);
}

TEST(DaemonRuntimeLife, ObserversSeeDeliveriesInOrderUntilReleased) {
  TwoNodes t;
  DaemonRuntime& r = *t.ra;
  ASSERT_TRUE(r.start());
  const auto o = t.spawn_big(r, 1, 8);
  std::vector<std::string> seen;
  auto first = r.register_deliver_observer(o, [&](const CausalEvent& e) { seen.push_back(fmt::format("1:{}", e.link.sequence)); });
  {
    auto second = r.register_deliver_observer(o, [&](const CausalEvent& e) { seen.push_back(fmt::format("2:{}", e.link.sequence)); });
    ASSERT_TRUE(r.deliver(o, daemon::test::event_from(9, 7)));
  }
  ASSERT_TRUE(r.deliver(o, daemon::test::event_from(9, 8)));
  EXPECT_FALSE(r.deliver(12345, daemon::test::event_from(9, 9)).has_value());
  EXPECT_EQ(seen, (std::vector<std::string>{"1:7", "2:7", "1:8"}));
  first.release();
  EXPECT_TRUE(r.inner()->deliver_observers.empty());
}

// The detector's verdicts on one node, given in quick succession (it fails, is heard again,
// fails again), reach a watcher one call at a time and in that order, also while the first call
// is slow (a group re-creating members): a recovery handled before or beside the failure it
// follows would mark members healthy on a node that is gone. The tree before ran each change
// as its own job on the pool, so the recovery began while the failure was still handled.
TEST(DaemonRuntimeLife, PeerWatchersGetANodesChangesInOrderOneAtATime) {
  TwoNodes t;
  DaemonRuntime& r = *t.ra;
  ASSERT_TRUE(r.start());
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto watch = r.watch_peers([&](const PeerChange& c) {
    const char* what = c.kind == PeerChange::Kind::Failed ? "failed" : "recovered";
    std::unique_lock lock(mutex);
    seen.push_back(fmt::format("begin {}", what));
    cv.notify_all();
    if (seen.size() == 1) {
      // Stays in the first call until another one begins, or for a second.
      cv.wait_for(lock, std::chrono::seconds(1), [&] { return seen.size() > 1; });
    }
    seen.push_back(fmt::format("end {}", what));
    cv.notify_all();
  });
  const auto hook = t.a->migration_handler();
  ASSERT_TRUE(hook);
  const std::uint64_t b = t.b->node_id();
  hook->on_peer_failed(b);
  hook->on_peer_recovered(b);
  hook->on_peer_failed(b);
  std::unique_lock lock(mutex);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen.size() == 6; })) << seen.size();
  EXPECT_EQ(seen, (std::vector<std::string>{"begin failed", "end failed", "begin recovered", "end recovered",
                                            "begin failed", "end failed"}));
  lock.unlock();
  watch.release();
  r.shutdown();
}

// A daemon with 1 MiB of state moves from A to B over the nodes' sessions, its identity sealed
// for B, with a source named on B.
TEST(RuntimeMigration, MovesAOneMebibyteDaemonWithItsSealedIdentity) {
  TwoNodes t;
  ASSERT_TRUE(t.ra->start());
  ASSERT_TRUE(t.rb->start());
  ASSERT_TRUE(t.rb->register_factory("big", [] { return std::make_unique<BigCounter>(kMiB); }));
  const auto o = t.spawn_big(*t.ra, 1, kMiB);
  ASSERT_TRUE(t.rb->expect_migration("big", o, {}, t.a->node_id()));
  for (std::uint64_t s = 1; s <= 10; ++s) ASSERT_TRUE(t.ra->deliver(o, daemon::test::event_from(9, s)));

  auto handle = t.run(t.ra->start_migration(o, t.a->node_id(), t.b->node_id()));
  ASSERT_TRUE(handle.has_value()) << message(handle.error());
  auto done = t.run(handle->wait_with_timeout(std::chrono::seconds(20)));
  ASSERT_TRUE(done.has_value()) << message(done.error());
  // A wait that saw Complete gives the ActivateAck 50 ms; on a loaded machine it may come later.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (handle->phase() && std::chrono::steady_clock::now() < bound) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(handle->phase().has_value());
  EXPECT_FALSE(t.ra->registry()->contains(o));
  auto* moved = t.daemon_on(*t.rb, o);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->count, 10u);
  // The identity came in the envelope: B holds the full key pair, secret included.
  auto kp = t.rb->registry()->daemon_keypair(o).value();
  EXPECT_FALSE(kp.is_read_only());
  EXPECT_EQ(kp.entity_id(), keypair_of(1).entity_id());
  EXPECT_EQ(t.rb->registry()->host_head_link(o).value().sequence, 10u);
}

// A migration the target never answers (B takes state only from another node): a timed wait
// aborts it, and a cancel reaches a concurrent wait as a failure rather than as success.
TEST(RuntimeMigration, TimeoutsAndCancelsReachTheWaiter) {
  TwoNodes t;
  ASSERT_TRUE(t.ra->start());
  ASSERT_TRUE(t.rb->start());
  ASSERT_TRUE(t.rb->register_factory("big", [] { return std::make_unique<BigCounter>(20'000); }));
  const auto o = t.spawn_big(*t.ra, 1, 20'000);
  ASSERT_TRUE(t.rb->expect_migration("big", o, {}, /*expected_source=*/0x5eed));

  auto h1 = t.run(t.ra->start_migration(o, t.a->node_id(), t.b->node_id())).value();
  const auto t0 = std::chrono::steady_clock::now();
  auto timed = t.run(h1.wait_with_timeout(std::chrono::milliseconds(500)));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  ASSERT_FALSE(timed.has_value());
  EXPECT_EQ(message(timed.error()), "migration failed: state operation failed: migration timed out in phase Some(Transfer)");
  // Timed out before the source gave it up: the daemon stays on the source.
  EXPECT_TRUE(t.ra->registry()->contains(o));
  EXPECT_FALSE(h1.phase().has_value());

  auto h2 = t.run(t.ra->start_migration(o, t.a->node_id(), t.b->node_id())).value();
  auto waiting = t.runtime.spawn(h2.wait());
  ASSERT_TRUE(t.run(h2.cancel()).has_value());
  auto waited = t.run(waiting.result());
  ASSERT_TRUE(waited.has_value());
  ASSERT_FALSE(waited->has_value());
  EXPECT_EQ(message(waited->error()), "migration failed: state failed: cancel requested");
  EXPECT_EQ(message(t.run(h2.cancel()).error()), fmt::format("migration failed: daemon {:#x} not found", o));
  EXPECT_TRUE(t.ra->registry()->contains(o));
}

TEST(RuntimeMigration, StartRefusalsLeaveNoRecord) {
  TwoNodes t;
  ASSERT_TRUE(t.ra->start());
  ASSERT_TRUE(t.rb->start());
  const auto o = t.spawn_big(*t.ra, 1, 8);
  // B connected to A as responder: it does not know A's static key and cannot seal for it.
  auto sealed = t.run(t.rb->start_migration(t.spawn_big(*t.rb, 2, 8), t.b->node_id(), t.a->node_id()));
  ASSERT_FALSE(sealed.has_value());
  EXPECT_TRUE(message(sealed.error()).starts_with(fmt::format(
      "migration failed: state operation failed: identity transport requested but peer X25519 static for {:#x} is unknown",
      t.a->node_id())));
  EXPECT_FALSE(t.rb->migration_phase(keypair_of(2).origin_hash()).has_value());

  auto no_peer = t.run(t.ra->start_migration_with(o, t.a->node_id(), 0x77, {.transport_identity = false}));
  EXPECT_EQ(message(no_peer.error()), "migration failed: target node 0x77 unavailable");
  EXPECT_FALSE(t.ra->migration_phase(o).has_value());

  // A snapshot past what any target reassembles is refused before a chunk is sent; the daemon
  // stays, and is not captured for a migration that does not exist.
  const auto huge = t.spawn_big(*t.ra, 3, migration::kMaxReassemblyBytes);
  auto too_large = t.run(t.ra->start_migration_with(huge, t.a->node_id(), t.b->node_id(), {.transport_identity = false}));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_TRUE(message(too_large.error()).starts_with("migration failed: snapshot too large: ")) << message(too_large.error());
  EXPECT_TRUE(message(too_large.error()).ends_with(" bytes exceeds max 67108864 bytes"));
  EXPECT_FALSE(t.ra->migration_phase(huge).has_value());
  EXPECT_FALSE(t.ra->inner()->source->has_state(huge));
  EXPECT_TRUE(t.ra->deliver(huge, daemon::test::event_from(9, 1)).has_value());
}

}  // namespace
}  // namespace vyx::compute::runtime
