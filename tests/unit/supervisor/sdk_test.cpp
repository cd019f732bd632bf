/*
 * Runs a supervisor through its SDK on a live runtime and checks what daemons, their handles and
 * readers of the published snapshot see of it. Most cases start a Node, register a scripted
 * daemon, act through its handle, the router, `deliver` or a published event, and wait for a
 * snapshot that shows the result. The daemon objects are handed over to the supervisor, so test
 * and daemon share their state through a Probe or a Crashy. The loop works on other threads, so
 * its effects are awaited with a predicate. A few cases wire up channels, a sink or a
 * ZiveVoRuntime by hand to hold a state that a running loop would change.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <thread>

#include "core/format.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "supervisor/sdk.h"

namespace sdk_cases {

using namespace vyx;
using namespace vyx::supervisor;
namespace dm = vyx::compute::daemon;
using mesh::identity::EntityKeypair;
using namespace std::chrono_literals;

// A daemon whose health and saturation the test sets and whose controls it records.
struct Probe {
  // Guards the fields below: the test sets and reads them on its own thread while the supervisor
  // may be calling the daemon from another.
  std::mutex mutex;
  dm::DaemonHealth health;
  float saturation = 0;
  // In order of arrival and in the daemon side's own types (`dm::control`), where a handle returns
  // the `ctl` ones.
  std::vector<dm::DaemonControl> controls;
};

// Holds no state of its own beyond its name. What it reports and records lives in the Probe, since
// the test gives the daemon away as a unique_ptr at registration and could not reach it
// afterwards.
class TestDaemon final : public dm::MeshDaemon {
 public:
  TestDaemon(std::string name, std::shared_ptr<Probe> p) : name_(std::move(name)), p_(std::move(p)) {}
  std::string_view name() const override { return name_; }
  // Success with no output events, so a delivery to this daemon has nothing to pass on.
  dm::ProcessResult process(const dm::CausalEvent&) override { return std::vector<dm::SharedBytes>{}; }
  std::expected<void, dm::DaemonError> restore(ByteView) override { return {}; }
  dm::DaemonHealth health() const override {
    std::lock_guard l(p_->mutex);
    return p_->health;
  }
  float saturation() const override {
    std::lock_guard l(p_->mutex);
    return p_->saturation;
  }
  // Takes the Probe's mutex, so a test must not hold that lock while it takes a control from the
  // handle or shuts the daemon down: this call would wait for it and the test for this call.
  void on_control(const dm::DaemonControl& c) override {
    std::lock_guard l(p_->mutex);
    p_->controls.push_back(c);
  }

 private:
  std::string name_;
  std::shared_ptr<Probe> p_;
};

// The default argument is evaluated at each call, so two daemons made without a Probe do not share
// one.
std::unique_ptr<dm::MeshDaemon> daemon_named(std::string name, std::shared_ptr<Probe> p = std::make_shared<Probe>()) {
  return std::make_unique<TestDaemon>(std::move(name), std::move(p));
}

// A short tick lets the effects of a pass show within milliseconds. The node id 7 is relied on
// further down: the maintenance commands address node 7, and metadata and log records are expected
// to carry it.
ZiveVoConfig fast() {
  ZiveVoConfig c;
  c.this_node = 7;
  c.tick_interval = Duration::from_millis(10);
  return c;
}

// One supervisor on a runtime of its own. The member order matters: `runtime` is declared first
// and so destroyed last, after the SDK and handles that depend on it.
struct Node {
  // The member initialisers have run by the time the body does, so `logging` and `runtime` are
  // ready here although declared further down. The result of `start` is dereferenced at once, so
  // `c` has to be a configuration that `start` accepts; the refusal case calls `start` itself.
  explicit Node(ZiveVoConfig c = fast(), std::shared_ptr<ActionDispatcher> d = nullptr) {
    if (!d) d = logging;
    sdk.emplace(*ZiveVoDaemonSdk::start(c, d, runtime.handle()));
  }
  // Handles go before the SDK: releasing one unregisters its daemon, and here that happens while
  // the supervisor is still there. After `shut()` the SDK is already gone and the reset does
  // nothing.
  ~Node() {
    handles.clear();
    sdk.reset();
  }
  // Waits (on the change counter) until the published snapshot satisfies `pred`.
  bool wait_for(const std::function<bool(const ZiveVoSnapshot&)>& pred) {
    // Subscribes before the first read, so the counter is being watched from then on. Each wait is
    // also cut off after 200 ms and the snapshot read again, so progress does not hang on one
    // notification. After 5 s the answer is false and the caller decides whether that ends the
    // test.
    auto changes = sdk->runtime().snapshot.subscribe();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(sdk->runtime().snapshot.read())) return true;
      (void)rt::block_on(runtime, rt::timeout(200ms, changes.changed()));
    }
    return false;
  }
  // Uses the SDK up: `shutdown` takes it by move, and the reset leaves `sdk` empty, so nothing may
  // go through `n.sdk` after this. Handles given out earlier stay usable. A failed shutdown is
  // recorded as a test failure and yields a default summary.
  ShutdownSummary shut() {
    auto r = rt::block_on(runtime, ZiveVoDaemonSdk::shutdown(std::move(*sdk)));
    sdk.reset();
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ShutdownSummary{};
  }
  // The returned handle keeps the daemon registered, and dropping it unregisters the daemon. A
  // test that does not need the handle itself puts it into `handles` to keep the daemon up until
  // the Node goes.
  ZiveVoDaemonHandle reg(std::string name, const EntityKeypair& id, std::shared_ptr<Probe> p = std::make_shared<Probe>()) {
    auto h = sdk->register_daemon(daemon_named(std::move(name), std::move(p)), id);
    EXPECT_TRUE(h);
    return std::move(*h);
  }

  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "sdk-test"});
  std::shared_ptr<LoggingDispatcher> logging = std::make_shared<LoggingDispatcher>();
  std::optional<ZiveVoDaemonSdk> sdk;
  std::vector<ZiveVoDaemonHandle> handles;
};

// The second node is there for its epoch id alone: ids must be non-zero and differ between two
// supervisors in one process. With no daemon and no intent given, nothing may have been dispatched
// by the end.
TEST(DaemonSdk, StartsWithAReadableEmptySnapshotAndShutsDownCleanly) {
  Node a;
  Node b;
  const ZiveVoSnapshot first = a.sdk->runtime().snapshot.read();
  EXPECT_TRUE(first.daemons.empty());
  EXPECT_NE(first.runtime_epoch_id, 0u);
  EXPECT_NE(first.runtime_epoch_id, b.sdk->runtime().snapshot.read().runtime_epoch_id);
  EXPECT_EQ(a.sdk->control_capacity(), 8u);
  const ShutdownSummary s = a.shut();
  EXPECT_EQ(s.executor.dispatched, 0u);
  EXPECT_EQ(s.dropped_actions, 0u);
}

TEST(DaemonSdk, RefusesAConfigurationThatCannotRun) {
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1});
  ZiveVoConfig c;
  c.event_queue_capacity = 0;
  auto r = ZiveVoDaemonSdk::start(c, std::make_shared<LoggingDispatcher>(), runtime.handle());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "event_queue_capacity must be at least 1");
}

TEST(DaemonSdk, EachDaemonHasItsOwnQueueAndAnOriginRegistersOnce) {
  Node n;
  const auto ida = EntityKeypair::generate(), idb = EntityKeypair::generate();
  auto a = n.reg("a", ida);
  auto b = n.reg("b", idb);
  // `route` has queued the control by the time it returns, so the non-waiting read below may
  // expect it. The origin picks the queue, so b's stays empty.
  n.sdk->router().route(a.origin(), ctl::Shutdown{250});
  EXPECT_EQ(a.try_next_control(), (std::optional<DaemonControl>{ctl::Shutdown{250}}));
  EXPECT_EQ(b.try_next_control(), std::nullopt);

  // Same key pair under another name: the identity's origin hash decides what counts as a
  // duplicate, not the daemon's name.
  auto again = n.sdk->register_daemon(daemon_named("a2"), ida);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, "register_failed");
  EXPECT_EQ(again.error().message, fmt::format("daemon process failed: daemon {} already registered", dm::hex_id(ida.origin_hash())));
  // Checks that the refused registration has neither replaced nor closed the queue of the daemon
  // registered first.
  n.sdk->router().route(a.origin(), ctl::DrainFinish{});
  EXPECT_EQ(a.try_next_control(), (std::optional<DaemonControl>{ctl::DrainFinish{}}));
  EXPECT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) {
    return s.daemons.contains(ida.origin_hash()) && s.daemons.at(ida.origin_hash()).name == "a" &&
           s.daemons.at(ida.origin_hash()).lifecycle == Lifecycle::Running;
  }));
}

TEST(DaemonSdk, DroppedControlsCountOnlyForRegisteredDaemons) {
  Node n;
  // With room for one control, the first route below fills the queue and the second is dropped,
  // which makes the count 1. It is set before the daemon registers.
  n.sdk->set_control_capacity(1);
  const auto id = EntityKeypair::generate();
  {
    auto h = n.reg("a", id);
    n.sdk->router().route(h.origin(), ctl::BackpressureOff{});
    n.sdk->router().route(h.origin(), ctl::BackpressureOff{});
    EXPECT_EQ(n.sdk->dropped_control_events(), 1u);
  }
  // The count goes with the daemon: leaving the block released the handle, and the one dropped
  // control no longer counts.
  EXPECT_EQ(n.sdk->dropped_control_events(), 0u);
  // Released without a graceful shutdown, the daemon leaves the registry and the loop sees it
  // stop.
  EXPECT_FALSE(n.sdk->runtime().registry->contains(id.origin_hash()));
  EXPECT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) {
    return s.daemons.contains(id.origin_hash()) && s.daemons.at(id.origin_hash()).lifecycle == Lifecycle::Stopped;
  }));
}

TEST(DaemonSdk, GracefulShutdownTellsTheDaemonAndWaitsOutTheGrace) {
  Node n;
  // Zero checks that the daemon is told even when there is no time to wait, 120 ms that the time
  // is waited out. Each round uses a new identity, so the rounds cannot collide in the registry.
  for (const std::uint64_t grace_ms : {0ULL, 120ULL}) {
    SCOPED_TRACE(grace_ms);
    auto probe = std::make_shared<Probe>();
    const auto id = EntityKeypair::generate();
    auto h = n.reg("g", id, probe);
    const auto start = std::chrono::steady_clock::now();
    rt::block_on(n.runtime, ZiveVoDaemonHandle::graceful_shutdown(std::move(h), Duration::from_millis(grace_ms)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(n.sdk->runtime().registry->contains(id.origin_hash()));
    // This daemon does not leave by itself, so the whole grace has to pass. The lower bound is
    // exact; the extra second above it is for a loaded machine.
    EXPECT_GE(took, std::chrono::milliseconds(grace_ms));
    EXPECT_LT(took, std::chrono::milliseconds(grace_ms) + 1s);
    // Locked only now that the shutdown has ended, because `on_control` takes the same mutex on
    // the way.
    std::lock_guard l(probe->mutex);
    ASSERT_EQ(probe->controls.size(), 1u);
    EXPECT_EQ(std::get<dm::control::Shutdown>(probe->controls[0]).grace_period_ms, grace_ms);
  }
}

TEST(DaemonSdk, AGracefulShutdownEndsWhenTheDaemonLeavesTheRegistry) {
  Node n;
  const auto id = EntityKeypair::generate();
  auto h = n.reg("leaving", id);
  // Takes the daemon out behind the back of its handle, which still exists, so the shutdown below
  // starts with an origin that is already gone.
  ASSERT_TRUE(n.sdk->runtime().registry->unregister(id.origin_hash()));
  // A grace of 2^64 - 1 ms waits for ever, unless the daemon leaves first.
  const auto start = std::chrono::steady_clock::now();
  rt::block_on(n.runtime, ZiveVoDaemonHandle::graceful_shutdown(std::move(h), Duration::from_millis(~0ULL)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// A start or stop that found the inbox full used to be lost: the supervisor showed a daemon
// gone as running for ever. It waits, and what comes after it waits behind it.
TEST(DaemonSdk, LifecycleEventsFindingAFullInboxWaitAndKeepTheirOrder) {
  using K = dm::DaemonLifecycleEvent::Kind;
  // Room for a single event, and no loop to drain it: the first start fills the inbox and what
  // follows has to be held by the sink.
  auto [tx, rx] = rt::channel<ZiveVoEvent>(1);
  ZiveVoDaemonLifecycleSink sink(tx);
  const auto at = std::chrono::steady_clock::now();
  const auto tell = [&](K kind, std::uint64_t origin) { sink.observe(dm::DaemonLifecycleEvent{kind, origin, at, "d"}); };
  // Takes one event without waiting and cuts it down to its origin and the index of its change;
  // nullopt means the inbox is empty.
  const auto next = [&]() -> std::optional<std::pair<std::uint64_t, std::size_t>> {
    auto e = rx.try_recv();
    if (!e) return std::nullopt;
    const auto& l = std::get<ev::DaemonLifecycle>(e->v);
    return std::pair{l.daemon.id, l.change.index()};
  };
  using P = std::pair<std::uint64_t, std::size_t>;  // (origin, change: 0 Started, 1 Stopped, 3 health)
  tell(K::Registered, 5);
  tell(K::Registered, 6);  // full: held
  // There is room for this in the sink because a start is already held. Sent ahead or dropped on
  // its own, it would break the order of what came before it.
  tell(K::HealthChanged, 5);
  tell(K::Unregistered, 6);
  EXPECT_EQ(sink.dropped(), 0u);
  EXPECT_EQ(next(), (P{5, 0}));
  for (const P& want : {P{6, 0}, P{5, 3}, P{6, 1}}) {
    // Taking an event makes room but moves nothing by itself. Held events go in at `flush`, one
    // per call here because the inbox holds one: (6, Started), then (5, health), then (6,
    // Stopped).
    EXPECT_EQ(next(), std::nullopt);
    sink.flush();
    EXPECT_EQ(next(), want);
  }
  sink.flush();
  EXPECT_EQ(next(), std::nullopt);
  // A health change finding the inbox full with nothing held is lost, as before, and counted;
  // so is everything once the supervisor has stopped.
  tell(K::Registered, 7);
  tell(K::HealthChanged, 7);
  EXPECT_EQ(sink.dropped(), 1u);
  tell(K::Unregistered, 7);  // held
  { auto gone = std::move(rx); }
  // The inbox is gone, so this stop is lost together with the one held for 7. With the health
  // change counted before, that makes 3.
  tell(K::Unregistered, 8);
  EXPECT_EQ(sink.dropped(), 3u);
}

// The loop held inside a tick (a byte source that waits) while the inbox fills: a daemon that
// leaves then is still seen to leave once the loop goes on.
TEST(DaemonSdk, ADaemonThatLeavesWhileTheInboxIsFullIsSeenToLeave) {
  ZiveVoConfig c = fast();
  c.event_queue_capacity = 4;
  Node n(c);
  const auto id = EntityKeypair::generate();
  auto leaving = n.reg("leaving", id);
  // The daemon has to be in the snapshot before the loop is held up. Otherwise its start could
  // still be waiting too, and the `at()` in the last predicate relies on the entry being there.
  ASSERT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) { return s.daemons.contains(id.origin_hash()); }));
  std::promise<void> held, let_go;
  auto released = let_go.get_future().share();
  {
    std::lock_guard lock(n.sdk->runtime().byte_sources->mutex);
    // The source blocks the first time it is called and returns empty bytes at once on later
    // ticks; a second `set_value` on the same promise would throw. The once_flag sits behind a
    // shared_ptr because it can be neither copied nor moved, which would make the closure
    // uncopyable.
    n.sdk->runtime().byte_sources->sources.push_back([&held, released, once = std::make_shared<std::once_flag>()] {
      std::call_once(*once, [&] {
        held.set_value();
        released.wait();
      });
      return Bytes{};
    });
  }
  // Waits until the loop is inside the source. From then on nothing drains the inbox, so the
  // publishing below runs into its capacity of 4 and the inbox stays full while the daemon leaves.
  held.get_future().wait();
  while (n.sdk->runtime().handle.try_publish({ev::DaemonLog{std::nullopt, "x", LogLevel::Info}})) {
  }
  { auto gone = std::move(leaving); }  // unregistered; its stop finds the inbox full
  let_go.set_value();
  EXPECT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) {
    return s.daemons.at(id.origin_hash()).lifecycle == Lifecycle::Stopped;
  }));
}

TEST(DaemonSdk, ControlsTakenFromTheQueueReachTheDaemon) {
  Node n;
  auto probe = std::make_shared<Probe>();
  auto h = n.reg("c", EntityKeypair::generate(), probe);
  EXPECT_EQ(h.try_next_control(), std::nullopt);
  // With an empty queue and a deadline that has come, the wait ends with nullopt instead of
  // staying for a control.
  EXPECT_EQ(rt::block_on(n.runtime, h.next_control_until(std::chrono::steady_clock::now())), std::nullopt);
  n.sdk->router().route(h.origin(), ctl::BackpressureOn{0.5f});
  // Already queued: returned although the deadline has passed.
  EXPECT_EQ(rt::block_on(n.runtime, h.next_control_until(std::chrono::steady_clock::now())),
            (std::optional<DaemonControl>{ctl::BackpressureOn{0.5f}}));
  // The control went to the daemon as well as to the caller of the handle, and once, although the
  // queue was read three times.
  std::lock_guard l(probe->mutex);
  ASSERT_EQ(probe->controls.size(), 1u);
  EXPECT_EQ(std::get<dm::control::BackpressureOn>(probe->controls[0]).level, 0.5f);
}

TEST(DaemonSdk, HealthAndSaturationReachTheSnapshot) {
  Node n;
  auto probe = std::make_shared<Probe>();
  {
    // Set before the daemon is registered, so the very first time it is asked it gives these
    // values. 0.75 is exact in binary, which is why the snapshot can be compared with `==`.
    std::lock_guard l(probe->mutex);
    probe->health = {dm::DaemonHealth::Kind::Degraded, "slow disk"};
    probe->saturation = 0.75f;
  }
  const auto id = EntityKeypair::generate();
  n.handles.push_back(n.reg("h", id, probe));
  EXPECT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) {
    auto it = s.daemons.find(id.origin_hash());
    return it != s.daemons.end() && it->second.saturation == 0.75f &&
           it->second.health == DaemonHealth{DaemonHealth::Kind::Degraded, "slow disk"};
  }));
}

TEST(DaemonSdk, MetadataShowsTheNodesPhaseOnlyAfterARefresh) {
  Node n;
  auto h = n.reg("m", EntityKeypair::generate());
  ASSERT_TRUE(rt::block_on(n.runtime, n.sdk->runtime().handle.publish({ev::Admin{admin::EnterMaintenance{7, std::nullopt}}})));
  ASSERT_TRUE(n.wait_for([](const ZiveVoSnapshot& s) {
    return s.local_maintenance.phase == MaintenanceMirror::EnteringMaintenance;
  }));
  // The handle keeps its own copy of the metadata. The snapshot has moved on to
  // EnteringMaintenance, but the copy stays as it was until it is refreshed.
  EXPECT_EQ(h.metadata().maintenance_state.phase, MaintenanceMirror::Active);
  h.refresh_metadata();
  EXPECT_EQ(h.metadata().maintenance_state.phase, MaintenanceMirror::EnteringMaintenance);
  EXPECT_EQ(h.metadata().node_id, 7u);
  EXPECT_EQ(h.metadata().daemon_name, "m");
  // The running daemon was told to drain.
  auto drain = h.try_next_control();
  ASSERT_TRUE(drain);
  EXPECT_GT(std::get<ctl::DrainStart>(*drain).grace_period_ms, 590'000u);
}

TEST(DaemonSdk, AFloodOfLogLinesNeverBlocksAndTicksKeepTheirPeriod) {
  ZiveVoConfig c = fast();
  c.event_queue_capacity = 4;
  Node n(c);
  auto h = n.reg("flood", EntityKeypair::generate());
  // Counted by eight threads at once. Each call must end up in one of the two, so 8 x 12,500 calls
  // have to add up to 100,000.
  std::atomic<std::uint64_t> full{0}, ok{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 12'500; ++i) {
        auto r = h.publish_log(LogLevel::Info, "line");
        if (r) {
          ok.fetch_add(1);
        } else {
          EXPECT_EQ(r.error().kind, "queue_full");
          EXPECT_EQ(r.error().message, "ZiveVO event queue at capacity; daemon log line dropped");
          full.fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // Leaves about 30 ticks without load after the flood, so a loop that had stalled for good would
  // fall behind in the count below.
  std::this_thread::sleep_for(300ms);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(ok + full, 100'000u);
  EXPECT_GT(full.load(), 0u);
  const auto summary = n.shut();
  // One pass per 10 ms tick, give or take a loaded machine.
  const auto ticks = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() / 10;
  // A third of the nominal ticks is enough: if 600 ms went by, that is 60 ticks and at least 20
  // passes.
  EXPECT_GE(summary.reconcile_passes * 3, static_cast<std::uint64_t>(ticks));
  // The handle outlives the supervisor. The error now tells a loop that has ended from a queue
  // that is merely full, so a caller can stop trying.
  auto closed = h.publish_log(LogLevel::Warn, "late");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), (DaemonSdkError{"loop_closed", "ZiveVO loop has exited; daemon log line dropped"}));
}

TEST(DaemonSdk, LogLinesReachTheLogRingInOrder) {
  Node n;
  auto h = n.reg("logger", EntityKeypair::generate());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.publish_log(LogLevel::Warn, "line " + std::to_string(i)));
  ASSERT_TRUE(n.wait_for([](const ZiveVoSnapshot& s) { return s.log_ring->size() == 3; }));
  const auto snap = n.sdk->runtime().snapshot.read();
  for (std::size_t i = 0; i < 3; ++i) {
    const LogRecord& r = (*snap.log_ring)[i];
    EXPECT_EQ(r.message, "line " + std::to_string(i));
    EXPECT_EQ(r.daemon_id, h.origin());
    EXPECT_EQ(r.node_id, 7u);
    EXPECT_EQ(r.level, LogLevel::Warn);
  }
}

TEST(DaemonSdk, LinesOfSeveralDaemonsKeepTheOrderTheyWereLoggedIn) {
  Node n;
  auto a = n.reg("a", EntityKeypair::generate());
  auto b = n.reg("b", EntityKeypair::generate());
  // Points at the handles instead of copying them, so `a` and `b` must stay where they are while
  // the list is used. The last line is empty on purpose: it has to take a record of its own, which
  // makes six.
  const std::vector<std::pair<const ZiveVoDaemonHandle*, std::string>> lines = {
      {&a, "a1"}, {&a, "a2"}, {&b, "b1"}, {&a, "a3"}, {&b, "b2"}, {&b, ""}};
  for (const auto& [h, text] : lines) ASSERT_TRUE(h->publish_log(LogLevel::Info, text));
  ASSERT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) { return s.log_ring->size() == lines.size(); }));
  const auto snap = n.sdk->runtime().snapshot.read();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ((*snap.log_ring)[i].message, lines[i].second) << i;
    EXPECT_EQ((*snap.log_ring)[i].daemon_id, lines[i].first->origin()) << i;
    // Numbers start at 1 and run on across daemons, so the record at index 0 has 1 and b's first
    // line, at index 2, has 3.
    EXPECT_EQ((*snap.log_ring)[i].seq, i + 1);
  }
}

// The chunks log lines are written into are made ready off the senders' threads: one when the
// supervisor starts, the full stock once lines come; the maker ends with the runtime.
TEST(DaemonSdk, ChunksForLogLinesAreMadeReadyOffTheSendersThreads) {
  Node n;
  const auto lane = n.sdk->runtime().handle.log_lane();
  // Copied out now because `shut()` uses up the SDK, while the task is joined after it.
  auto maker = *n.sdk->runtime().chunk_task;
  auto h = n.reg("logger", EntityKeypair::generate());
  // Polls, since the stock is not part of the snapshot that `wait_for` looks at. It returns the
  // last count read, so a failed check shows how far the stock got.
  const auto ready_within_5s = [&](std::size_t want) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (lane->stock.ready() != want && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return lane->stock.ready();
  };
  EXPECT_EQ(lane->stock.ready(), 1u);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(lane->stock.ready(), 1u);  // no more before a line takes it
  ASSERT_TRUE(h.publish_log(LogLevel::Info, "first"));
  EXPECT_EQ(ready_within_5s(LogChunkStock::kReady), LogChunkStock::kReady);
  n.shut();
  // The maker does not finish by itself; that the join returns, and with Cancelled, shows the
  // shutdown has ended it.
  EXPECT_EQ(maker.join_result().error().kind, rt::Error::Cancelled);
}

// Log lines wait beside the inbox's queue, but inside its capacity: lines and events refuse
// each other once the inbox holds its capacity of both together.
TEST(DaemonSdk, LogLinesAndEventsShareTheInboxCapacity) {
  auto [tx, rx] = rt::channel<ZiveVoEvent>(3);
  // No loop reads this inbox, so the count stays put: line, event, line make 3, and a fourth of
  // either kind is refused as Full.
  const ZiveVoHandle h(tx, 3);
  ASSERT_TRUE(h.try_publish_log(1, LogLevel::Info, "one"));
  ASSERT_TRUE(h.try_publish(ZiveVoEvent{ev::PeerHealth{3, NodeHealth::Healthy}}));
  ASSERT_TRUE(h.try_publish_log(1, LogLevel::Info, "two"));
  EXPECT_EQ(h.try_publish_log(1, LogLevel::Info, "three").error(), rt::Error::Full);
  EXPECT_EQ(h.try_publish(ZiveVoEvent{ev::PeerHealth{4, NodeHealth::Healthy}}).error(), rt::Error::Full);
  LogBatch taken;
  // The callback swaps the waiting lines out into `taken`, and the result is the number of lines
  // taken, not counting the event still queued. Their two places are free again, so the next line
  // fits.
  EXPECT_EQ(rx.take_side([&] { h.log_lane()->pending.swap(taken); }), 2u);
  auto r = taken.reader();
  EXPECT_EQ(r.next()->message, "one");
  EXPECT_EQ(r.next()->message, "two");
  EXPECT_FALSE(r.next());
  ASSERT_TRUE(h.try_publish_log(1, LogLevel::Info, "room again"));
  rx.close();
  EXPECT_EQ(h.try_publish_log(1, LogLevel::Info, "closed").error(), rt::Error::Closed);
}

// Blocks every dispatch until released.
struct Blocking final : ActionDispatcher {
  std::promise<void> release;
  // Must be declared after `release`: members are initialised in the order of declaration, and
  // this one is made from that promise.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> entered{0};
  // Counts itself in before it waits, so a test that sees `entered` above zero knows the executor
  // is stuck in here.
  std::expected<void, DispatchError> dispatch(ZiveVoAction) override {
    entered.fetch_add(1);
    gate.wait();
    return {};
  }
};

TEST(DaemonSdk, ABlockedExecutorTimesOutAndGoesOnAlone) {
  auto blocking = std::make_shared<Blocking>();
  Node n(fast(), blocking);
  // Copied before the SDK is moved away, so the test can still ask after the executor once the
  // shutdown has given up on it.
  auto exec = *n.sdk->runtime().exec_task;
  // A daemon wanted running and never seen is started on every tick.
  ASSERT_TRUE(n.sdk->runtime().handle.try_publish({ev::SetDaemonIntent{{1, "x"}, DaemonIntent::Run, std::nullopt}}));
  while (blocking->entered.load() == 0) std::this_thread::sleep_for(1ms);
  // The executor sits inside `dispatch` and cannot finish, so the 200 ms run out. The short limit
  // just keeps the test quick.
  auto r = rt::block_on(n.runtime, ZiveVoDaemonSdk::shutdown(std::move(*n.sdk), Duration::from_millis(200)));
  n.sdk.reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "ExecutorTimeout");
  EXPECT_FALSE(exec.is_finished());  // left running, not cancelled
  blocking->release.set_value();
  EXPECT_TRUE(exec.join_result());
}

TEST(DaemonSdk, AShutdownWhoseCallerStopsWaitingStillClosesTheControlQueues) {
  auto blocking = std::make_shared<Blocking>();
  Node n(fast(), blocking);
  auto h = n.reg("d", EntityKeypair::generate());
  ASSERT_TRUE(n.sdk->runtime().handle.try_publish({ev::SetDaemonIntent{{1, "x"}, DaemonIntent::Run, std::nullopt}}));
  while (blocking->entered.load() == 0) std::this_thread::sleep_for(1ms);
  // The shutdown waits up to its 2 s for the blocked executor; its caller gives up before.
  auto stopping = n.runtime.spawn(ZiveVoDaemonSdk::shutdown(std::move(*n.sdk)));
  n.sdk.reset();
  std::this_thread::sleep_for(50ms);
  stopping.cancel();
  EXPECT_FALSE(stopping.join_result());
  // Two layers: the outer result says whether the wait ended within the second, the inner nullopt
  // that the queue was closed and not that a control came.
  auto c = rt::block_on(n.runtime, rt::timeout(1s, h.next_control()));
  ASSERT_TRUE(c) << "the daemon's control queue was left open";
  EXPECT_EQ(*c, std::nullopt);
  // Has to happen before `n` is destroyed. `blocking` was declared first and so outlives the node,
  // which means its own destruction would come too late to open the gate.
  blocking->release.set_value();
}

TEST(DaemonSdk, AFailedLoopIsReportedAndTheExecutorCancelled) {
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});
  auto [tx, rx] = rt::channel<ZiveVoEvent>(4);
  auto slot = std::make_shared<SnapshotSlot>(ZiveVoSnapshot{});
  auto [ctx, crx] = rt::watch<std::uint64_t>(0);
  auto zr = std::make_unique<ZiveVoRuntime>(ZiveVoHandle(tx), ZiveVoSnapshotSource(slot, std::move(crx)));
  // The receiver is passed as a parameter because a coroutine keeps its parameters in its frame. A
  // capture would live in the lambda object, which is gone at the end of this statement while the
  // task still runs. The task throws once its first wait is over.
  zr->loop_task = runtime.spawn([](rt::Receiver<ZiveVoEvent> r) -> rt::awaitable<std::uint64_t> {
    (void)co_await r.recv();
    throw std::runtime_error("loop broke");
  }(std::move(rx)));
  auto [etx, erx] = rt::channel<int>(1);
  zr->exec_task = runtime.spawn([](rt::Receiver<int> r) -> rt::awaitable<std::shared_ptr<ExecutorStats>> {
    (void)co_await r.recv();  // never comes
    co_return nullptr;
  }(std::move(erx)));
  // A copy that survives the move of `zr` into the shutdown, kept to see how the executor ended.
  auto exec = *zr->exec_task;
  auto r = rt::block_on(runtime, ZiveVoRuntime::shutdown_with_timeout(std::move(zr), Duration::from_secs(2)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RuntimeShutdownError::Kind::LoopJoinError);
  EXPECT_NE(r.error().text().find("loop broke"), std::string::npos) << r.error().text();
  auto ended = exec.join_result();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, rt::Error::Cancelled);
}

TEST(DaemonSdk, ARuntimeReleasedWithoutShutdownCancelsBothTasks) {
  Node n;
  auto loop = *n.sdk->runtime().loop_task;
  auto exec = *n.sdk->runtime().exec_task;
  // No shutdown is asked for: dropping the SDK must itself end both tasks. If it did not, the
  // joins below would hang, as the runtime is still running.
  n.sdk.reset();
  // Each task ends at its cancellation or, when its released inbox reaches it before the
  // cancellation does (the task was running, not waiting), at the inbox's close, where it
  // returns as a task whose every sender is gone does.
  const auto loop_end = loop.join_result();
  if (!loop_end) {
    EXPECT_TRUE(loop_end.error().kind == rt::Error::Cancelled || loop_end.error().kind == rt::Error::Closed)
        << static_cast<int>(loop_end.error().kind);
  }
  const auto exec_end = exec.join_result();
  if (!exec_end) {
    EXPECT_TRUE(exec_end.error().kind == rt::Error::Cancelled || exec_end.error().kind == rt::Error::Closed)
        << static_cast<int>(exec_end.error().kind);
  }
}


// A daemon whose process fails the first `crashes` times, by returning an error or by
// throwing, and whose health() can be made to hang until the test lets it go.
struct Crashy {
  // How many more times `process` fails. Each failure uses one up, so the daemon recovers by
  // itself after that many.
  std::atomic<int> crashes{0};
  bool throws = false;
  // Counts successful calls only; a failing one leaves it alone.
  std::atomic<int> processed{0};
  std::atomic<bool> hang{false};
  std::promise<void> let_go;
  std::shared_future<void> released = let_go.get_future().share();
  // Calls of `health()` that have begun to wait. A test polls it to know that the hang has really
  // started.
  std::atomic<int> hung{0};
  // How long a failing process takes before it fails (deliveries behind it wait on the host).
  std::chrono::milliseconds failing_for{0};
};

class CrashyDaemon final : public dm::MeshDaemon {
 public:
  CrashyDaemon(std::string name, std::shared_ptr<Crashy> c) : name_(std::move(name)), c_(std::move(c)) {}
  std::string_view name() const override { return name_; }
  // Uses up one failure before it sleeps and fails. With `crashes` at 5, five calls fail and the
  // sixth succeeds with a single empty output, so a caller can tell a handled event by a result of
  // size 1.
  dm::ProcessResult process(const dm::CausalEvent&) override {
    if (c_->crashes.load() > 0) {
      c_->crashes.fetch_sub(1);
      std::this_thread::sleep_for(c_->failing_for);
      if (c_->throws) throw std::runtime_error("handler blew up");
      return std::unexpected(dm::DaemonError::process_failed("handler failed"));
    }
    c_->processed.fetch_add(1);
    return std::vector<dm::SharedBytes>{dm::SharedBytes::copy_of(ByteView{})};
  }
  std::expected<void, dm::DaemonError> restore(ByteView) override { return {}; }
  // `hang` is read on entry. Clearing it lets later calls pass, but a call already waiting comes
  // back only when `let_go` is set.
  dm::DaemonHealth health() const override {
    if (c_->hang.load()) {
      c_->hung.fetch_add(1);
      c_->released.wait();
    }
    return {};
  }

 private:
  std::string name_;
  std::shared_ptr<Crashy> c_;
};

// Null when the snapshot has no such daemon. The pointer leads into `s`, so it must not be kept
// longer than that snapshot.
const DaemonSnapshot* daemon_in(const ZiveVoSnapshot& s, std::uint64_t origin) {
  auto it = s.daemons.find(origin);
  return it == s.daemons.end() ? nullptr : &it->second;
}

// Delivers until the daemon takes the event (it is not "daemon_down"), at most `limit`.
std::expected<std::vector<dm::CausalEvent>, DaemonSdkError> deliver_when_up(Node& n, std::uint64_t origin,
                                                                             std::chrono::seconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto r = n.sdk->deliver(origin, dm::CausalEvent{});
    // Only "daemon_down" is worth another try. A crash goes straight back to the caller, which is
    // how the tests collect crashes one at a time. Past the deadline the last refusal is returned,
    // so callers still have to check the result.
    if (r || r.error().kind != "daemon_down" || std::chrono::steady_clock::now() > deadline) return r;
    std::this_thread::sleep_for(2ms);
  }
}

TEST(DaemonSdk, ACrashingDaemonBacksOffLongerEachTimeAndIsHeldAfterFiveCrashes) {
  Node n;
  auto c = std::make_shared<Crashy>();
  c->crashes = 5;
  const auto id = EntityKeypair::generate();
  n.handles.push_back(*n.sdk->register_daemon(std::make_unique<CrashyDaemon>("crashy", c), id));
  const std::uint64_t origin = id.origin_hash();
  // Each delivery the daemon takes crashes it; it is taken back once its back-off ends.
  std::vector<std::chrono::steady_clock::time_point> crashes;
  // The crashes come at about 0, 0.5, 1.5, 3.5 and 7.5 s, all well inside the 60 s that count
  // together, and no single wait comes near the 15 s limit.
  for (int i = 0; i < 5; ++i) {
    auto r = deliver_when_up(n, origin);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, "crashed") << r.error().message;
    EXPECT_EQ(r.error().message, "daemon process failed: handler failed");
    // Taken after `deliver` has returned and so a little later than the crash itself. A measured
    // gap can therefore come out slightly short, which the 5 ms below allow for.
    crashes.push_back(std::chrono::steady_clock::now());
  }
  const std::array<double, 4> backoff{0.5, 1, 2, 4};
  for (std::size_t i = 0; i < backoff.size(); ++i) {
    const std::chrono::duration<double> gap = crashes[i + 1] - crashes[i];
    EXPECT_GE(gap.count(), backoff[i] - 0.005) << "after crash " << i + 1;
    EXPECT_LT(gap.count(), backoff[i] + 2.0) << "after crash " << i + 1;
  }
  // The fifth crash within 60 s holds it down for 300 s.
  ASSERT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) {
    const DaemonSnapshot* d = daemon_in(s, origin);
    return d && d->restart_state.state == BackoffTracker::State::CrashLooping && d->restart_state.until_ms > 290'000 &&
           d->lifecycle == Lifecycle::Stopped;
  }));
  const auto held = std::chrono::steady_clock::now();
  // Tries for a second, not just once, because a daemon taken back on some later tick would slip
  // past a single check.
  while (std::chrono::steady_clock::now() - held < 1s) {
    auto r = n.sdk->deliver(origin, dm::CausalEvent{});
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().kind, "daemon_down");
    std::this_thread::sleep_for(20ms);
  }
  // The five failures are used up, so a delivery that got through the hold would have succeeded
  // and been counted here.
  EXPECT_EQ(c->processed.load(), 0);
  // An operator's forced restart ends the hold; the daemon is taken back and runs.
  ASSERT_TRUE(n.sdk->runtime().handle.try_publish({ev::Admin{admin::ForceRestartDaemon{DaemonRef{origin, "crashy"}}}}));
  // The 5 s limit is far below the 300 s hold, so getting through at all shows that the restart
  // ended it.
  auto r = deliver_when_up(n, origin, 5s);
  ASSERT_TRUE(r) << r.error().kind;
  EXPECT_EQ(r->size(), 1u);
  EXPECT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) {
    const DaemonSnapshot* d = daemon_in(s, origin);
    return d && d->lifecycle == Lifecycle::Running && d->restart_state.state == BackoffTracker::State::Idle;
  }));
}

TEST(DaemonSdk, AThrowingHandlerIsACrashAndOnlyThatDaemonIsHeldOut) {
  Node n;
  auto c = std::make_shared<Crashy>();
  c->crashes = 1;
  c->throws = true;
  auto other = std::make_shared<Crashy>();
  const auto id = EntityKeypair::generate();
  const auto id2 = EntityKeypair::generate();
  n.handles.push_back(*n.sdk->register_daemon(std::make_unique<CrashyDaemon>("thrower", c), id));
  n.handles.push_back(*n.sdk->register_daemon(std::make_unique<CrashyDaemon>("steady", other), id2));
  // An exception from the handler does not reach the caller: it comes back as the same "crashed"
  // error as a returned failure, with the exception's text in the message.
  auto r = n.sdk->deliver(id.origin_hash(), dm::CausalEvent{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, "crashed");
  EXPECT_EQ(r.error().message, "daemon process failed: process threw: handler blew up");
  const auto crashed = std::chrono::steady_clock::now();
  auto down = n.sdk->deliver(id.origin_hash(), dm::CausalEvent{});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, "daemon_down");
  EXPECT_TRUE(n.sdk->deliver(id2.origin_hash(), dm::CausalEvent{}));  // the other daemon takes events
  // Back after the first back-off, 0.5 s.
  auto back = deliver_when_up(n, id.origin_hash(), 5s);
  ASSERT_TRUE(back) << back.error().kind;
  EXPECT_GE(std::chrono::duration<double>(std::chrono::steady_clock::now() - crashed).count(), 0.49);
  EXPECT_EQ(c->processed.load(), 1);
  // An origin that nobody registered is told apart from a daemon that is down, so waiting for it
  // to come back is not suggested.
  auto missing = n.sdk->deliver(12345, dm::CausalEvent{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, "not_found");
}

// Deliveries that wait for the host while the daemon's process crashes find the daemon down:
// none of them ran the crashed daemon in its back-off (they used to, one after the other,
// each passed the down check before the crash was known).
TEST(DaemonSdk, DeliveriesWaitingBehindACrashFindTheDaemonDown) {
  for (const bool throws : {false, true}) {
    Node n;
    auto c = std::make_shared<Crashy>();
    c->crashes = 1;
    c->throws = throws;
    // Long enough for the other three callers to arrive while the first is still inside the
    // failing handler.
    c->failing_for = 100ms;
    const auto id = EntityKeypair::generate();
    n.handles.push_back(*n.sdk->register_daemon(std::make_unique<CrashyDaemon>("crashy", c), id));
    std::vector<std::string> kinds(4);
    {
      // The jthreads join at the end of this block, so the four results are complete before they
      // are sorted. Each thread writes its own element of a vector that no longer grows.
      std::vector<std::jthread> callers;
      for (auto& kind : kinds) {
        callers.emplace_back([&] {
          auto r = n.sdk->deliver(id.origin_hash(), dm::CausalEvent{});
          kind = r ? "ok" : r.error().kind;
        });
      }
    }
    // Which caller gets in first is open, so the results are compared without regard to order.
    std::sort(kinds.begin(), kinds.end());
    EXPECT_EQ(kinds, (std::vector<std::string>{"crashed", "daemon_down", "daemon_down", "daemon_down"})) << throws;
    EXPECT_EQ(c->processed.load(), 0);
    // One crash, so the first back-off: back after 0.5 s.
    ASSERT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) {
      const DaemonSnapshot* d = daemon_in(s, id.origin_hash());
      return d && d->restart_state.state == BackoffTracker::State::BackingOff;
    }));
    // Had a second delivery run the daemon and crashed it, the back-off would be the 1 s one and
    // could show more than 500 ms left.
    EXPECT_LE(daemon_in(n.sdk->runtime().snapshot.read(), id.origin_hash())->restart_state.until_ms, 500u);
    EXPECT_TRUE(deliver_when_up(n, id.origin_hash(), 5s));
  }
}

TEST(DaemonSdk, ACrashedDaemonThatLeavesAndRegistersAgainIsNotHeldOut) {
  Node n;
  auto c = std::make_shared<Crashy>();
  c->crashes = 1;
  const auto id = EntityKeypair::generate();
  {
    auto h = n.sdk->register_daemon(std::make_unique<CrashyDaemon>("again", c), id);
    ASSERT_TRUE(h);
    ASSERT_EQ(n.sdk->deliver(id.origin_hash(), dm::CausalEvent{}).error().kind, "crashed");
  }  // released: unregistered
  // A new daemon object under the same identity, sharing the Crashy whose one failure is spent.
  // The back-off must have gone with the first registration.
  n.handles.push_back(*n.sdk->register_daemon(std::make_unique<CrashyDaemon>("again", c), id));
  // Delivered directly, since `deliver_when_up` would wait out a leftover back-off and hide it.
  EXPECT_TRUE(n.sdk->deliver(id.origin_hash(), dm::CausalEvent{}));
}

TEST(DaemonSdk, AHealthCallThatNeverReturnsLeavesTheTicksGoingAndShutdownBounded) {
  Node n;
  auto hung = std::make_shared<Crashy>();
  auto probe = std::make_shared<Probe>();
  const auto hung_id = EntityKeypair::generate();
  const auto other_id = EntityKeypair::generate();
  n.handles.push_back(*n.sdk->register_daemon(std::make_unique<CrashyDaemon>("hung", hung), hung_id));
  n.handles.push_back(n.reg("other", other_id, probe));
  // Waits for a healthy report first, so that the unhealthy one further down is a real change.
  ASSERT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) {
    const DaemonSnapshot* d = daemon_in(s, hung_id.origin_hash());
    return d && d->health == DaemonHealth{};
  }));
  hung->hang = true;
  while (hung->hung.load() == 0) std::this_thread::sleep_for(1ms);
  // The hung daemon is reported unhealthy once its call has not returned for a second ...
  const auto hung_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) {
    const DaemonSnapshot* d = daemon_in(s, hung_id.origin_hash());
    return d && d->health == DaemonHealth{DaemonHealth::Kind::Unhealthy, {}};
  }));
  // The clock was started after the call had begun to hang, so slightly less than the full second
  // may be measured.
  EXPECT_GE(std::chrono::steady_clock::now() - hung_at, 900ms);
  // ... while the other daemon's changes still reach the snapshot, tick after tick.
  for (float sat : {0.25f, 0.5f, 0.75f}) {
    {
      // Released before the wait below, because `saturation()` needs the same lock to report the
      // new value.
      std::lock_guard l(probe->mutex);
      probe->saturation = sat;
    }
    EXPECT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) {
      const DaemonSnapshot* d = daemon_in(s, other_id.origin_hash());
      return d && d->saturation == sat;
    })) << sat;
  }
  EXPECT_EQ(hung->hung.load(), 1);  // asked once: later ticks go round the call under way
  // Its answer, once given, is reported as any other.
  hung->hang = false;
  hung->let_go.set_value();
  EXPECT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) {
    const DaemonSnapshot* d = daemon_in(s, hung_id.origin_hash());
    return d && d->health == DaemonHealth{};
  }));
}

TEST(DaemonSdk, ShutdownIsNotHeldUpByAHealthCallThatNeverReturns) {
  Node n;
  auto hung = std::make_shared<Crashy>();
  // Set before registration, so the first health call already hangs.
  hung->hang = true;
  n.handles.push_back(*n.sdk->register_daemon(std::make_unique<CrashyDaemon>("hung", hung), EntityKeypair::generate()));
  while (hung->hung.load() == 0) std::this_thread::sleep_for(1ms);
  const auto t0 = std::chrono::steady_clock::now();
  const ShutdownSummary s = n.shut();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_GT(s.reconcile_passes, 0u);
  hung->let_go.set_value();  // the runtime's release waits for the pool's threads
}

}  // namespace sdk_cases

namespace sdk_cases {

// A daemon that crashes while the node drains stays down through the maintenance: it used to
// be taken back after its half-second back-off, and the node, drained but for it, waited for
// it again (for ever without a drain deadline). The way out takes it back.
TEST(DaemonSdk, ADaemonThatCrashesDuringTheDrainStaysDownUntilTheWayOut) {
  Node n;
  auto c = std::make_shared<Crashy>();
  c->crashes = 1;
  const auto id = EntityKeypair::generate();
  const std::uint64_t origin = id.origin_hash();
  n.handles.push_back(*n.sdk->register_daemon(std::make_unique<CrashyDaemon>("crashy", c), id));
  const auto steady_id = EntityKeypair::generate();
  auto steady = n.reg("steady", steady_id);
  // Both daemons must be known to the loop before the drain starts, so that the drain has them
  // both to account for.
  ASSERT_TRUE(n.wait_for([&](const ZiveVoSnapshot& s) { return s.daemons.size() == 2; }));
  ASSERT_TRUE(n.sdk->runtime().handle.try_publish({ev::Admin{admin::EnterMaintenance{7, std::nullopt}}}));
  // The steady daemon is still registered and keeps the drain from completing, so this crash falls
  // within it.
  auto crashed = n.sdk->deliver(origin, dm::CausalEvent{});
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().kind, "crashed");
  std::this_thread::sleep_for(1s);  // twice its back-off
  auto down = n.sdk->deliver(origin, dm::CausalEvent{});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message, "daemon " + dm::hex_id(origin) +
                                      " is down after a crash; it is taken back when the node leaves its maintenance");
  // With a grace of zero the last running daemon leaves at once. The crashed one is still
  // registered, but being down it must not keep the node from reaching Maintenance.
  rt::block_on(n.runtime, ZiveVoDaemonHandle::graceful_shutdown(std::move(steady), Duration{}));
  ASSERT_TRUE(n.wait_for([](const ZiveVoSnapshot& s) { return s.local_maintenance.phase == MaintenanceMirror::Maintenance; }));
  ASSERT_TRUE(n.sdk->runtime().handle.try_publish({ev::Admin{admin::ExitMaintenance{7}}}));
  n.handles.push_back(n.reg("steady", steady_id));  // the drained one comes back
  EXPECT_TRUE(n.wait_for([](const ZiveVoSnapshot& s) { return s.local_maintenance.phase == MaintenanceMirror::Recovery; }));
  // Its one failure is spent, so this succeeds as soon as the daemon is taken back.
  EXPECT_TRUE(deliver_when_up(n, origin, 5s));
}

}  // namespace sdk_cases
