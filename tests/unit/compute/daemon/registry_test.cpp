#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "unit/compute/daemon/fixtures.h"

namespace vyx::compute::daemon {
namespace {

using test::Counter;
using test::event_from;
using test::keypair_of;

struct Recorder final : DaemonLifecycleObserver {
  void observe(const DaemonLifecycleEvent& e) override {
    std::lock_guard lock(mu);
    seen.push_back(fmt::format("{}:{}", e.kind == DaemonLifecycleEvent::Kind::Registered ? "reg" : "unreg", e.name));
  }
  std::mutex mu;
  std::vector<std::string> seen;
};

// A daemon whose process blocks until released, so a test can act while it runs.
class Gate final : public MeshDaemon {
 public:
  std::string_view name() const override { return "gate"; }
  ProcessResult process(const CausalEvent& e) override {
    entered.set_value();
    release.get_future().wait();
    return std::vector<SharedBytes>{e.payload};
  }
  std::expected<void, DaemonError> restore(ByteView) override { return {}; }
  std::promise<void> entered;
  std::promise<void> release;
};

TEST(DaemonRegistry, RegisterReplaceAndUnregisterTellTheObserver) {
  DaemonRegistry reg;
  auto rec = std::make_shared<Recorder>();
  reg.set_lifecycle_observer(rec);
  auto kp = keypair_of(1);
  ASSERT_TRUE(reg.register_host(DaemonHost::create(std::make_unique<Counter>(1, "first"), kp, {})).has_value());
  auto dup = reg.register_host(DaemonHost::create(std::make_unique<Counter>(1, "second"), kp, {}));
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(message(dup.error()), fmt::format("daemon process failed: daemon {:#x} already registered", kp.origin_hash()));

  reg.replace(DaemonHost::create(std::make_unique<Counter>(1, "third"), kp, {}));
  reg.replace(DaemonHost::create(std::make_unique<Counter>(1, "fresh"), keypair_of(2), {}));
  ASSERT_TRUE(reg.unregister(kp.origin_hash()).has_value());
  EXPECT_EQ(reg.unregister(kp.origin_hash()).error(), DaemonError::not_found(kp.origin_hash()));
  EXPECT_EQ(rec->seen, (std::vector<std::string>{"reg:first", "unreg:first", "reg:third", "reg:fresh", "unreg:third"}));
}

// A daemon that answers with its own name and says when it is destroyed.
class Named final : public MeshDaemon {
 public:
  Named(std::string name, std::shared_ptr<int> alive) : name_(std::move(name)), alive_(std::move(alive)) { ++*alive_; }
  ~Named() override { --*alive_; }
  std::string_view name() const override { return name_; }
  ProcessResult process(const CausalEvent&) override { return std::vector<SharedBytes>{SharedBytes::copy_of(as_bytes(name_))}; }
  std::expected<void, DaemonError> restore(ByteView) override { return {}; }

 private:
  std::string name_;
  std::shared_ptr<int> alive_;
};

// Deliveries in a row to one daemon find it without the map's lock; whatever happens to the
// registration between them, each delivery reaches the host registered at that moment, or
// fails as a fresh lookup would, and a daemon gone from the registry is destroyed at once.
TEST(DaemonRegistry, DeliveriesInARowFollowEveryChangeOfTheRegistration) {
  auto alive = std::make_shared<int>(0);
  const auto o = keypair_of(7).origin_hash();
  const auto host = [&](const char* name) { return DaemonHost::create(std::make_unique<Named>(name, alive), keypair_of(7), {}); };
  const auto answer = [](const auto& r) -> std::string {
    if (!r) return message(r.error());
    return std::string(as_text((*r)[0].payload.view()));
  };
  DaemonRegistry reg, other;
  std::vector<std::pair<std::uint64_t, HostHandle>> held;
  ASSERT_TRUE(reg.register_host(host("first")));
  ASSERT_TRUE(other.register_host(host("elsewhere")));
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string answer;  // of two deliveries in a row after the change
    int alive;
  };
  const std::vector<Step> steps = {
      {"registered", [] {}, "first", 2},
      // The displaced host stays alive while something holds it, but no longer answers.
      {"replaced while held", [&] { held = reg.list(); reg.replace(host("second")); }, "second", 3},
      {"unregistered", [&] { held.clear(); ASSERT_TRUE(reg.unregister(o)); }, fmt::format("daemon not found: {:#x}", o), 1},
      {"registered again", [&] { ASSERT_TRUE(reg.register_host(host("third"))); }, "third", 2},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    EXPECT_EQ(*alive, step.alive);
    // The first delivery comes right after the ones in a row that ended the step before.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(answer(reg.deliver(o, event_from(1, 1))), step.answer);
    // Another registry holding the same origin answers for its own host.
    EXPECT_EQ(answer(other.deliver(o, event_from(1, 1))), "elsewhere");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(answer(reg.deliver(o, event_from(1, 1))), step.answer);
  }
}

// A daemon that counts its instances and, once armed, blocks its next process until released.
class Parked final : public MeshDaemon {
 public:
  explicit Parked(std::shared_ptr<std::atomic<int>> alive) : alive_(std::move(alive)) { ++*alive_; }
  ~Parked() override { --*alive_; }
  std::string_view name() const override { return "parked"; }
  ProcessResult process(const CausalEvent& e) override {
    if (armed.exchange(false)) {
      entered.set_value();
      release.get_future().wait();
    }
    return std::vector<SharedBytes>{e.payload};
  }
  std::expected<void, DaemonError> restore(ByteView) override { return {}; }
  std::atomic<bool> armed{false};
  std::promise<void> entered;
  std::promise<void> release;

 private:
  std::shared_ptr<std::atomic<int>> alive_;
};

// A delivery that found its host through the thread's memory holds no handle to it. When the
// registration goes while such deliveries run or wait on the host, the running one still
// returns its events, the waiting one is Stale, and the host is destroyed as soon as the last
// of them is done, unless something else still holds it.
TEST(DaemonRegistry, RememberedDeliveriesNeitherLoseNorKeepAHostThatGoes) {
  struct Case {
    const char* what;
    bool held;  // a list() taken before the change holds the host
    bool replace;
  };
  for (const Case& c : {Case{"unregistered", false, false}, Case{"replaced", false, true},
                        Case{"replaced while held", true, true}}) {
    SCOPED_TRACE(c.what);
    auto alive = std::make_shared<std::atomic<int>>(0);
    DaemonRegistry reg;
    auto kp = keypair_of(5);
    const auto o = kp.origin_hash();
    auto daemon = std::make_unique<Parked>(alive);
    Parked* parked = daemon.get();
    ASSERT_TRUE(reg.register_host(DaemonHost::create(std::move(daemon), kp, {})));
    // Each worker delivers twice in a row (so it remembers the host), then once more when told,
    // and stays until the end of the case: the host must not depend on the thread going.
    struct Worker {
      std::promise<void> ready, go, leave;
      std::promise<std::expected<std::vector<CausalEvent>, DaemonError>> last;
      std::thread thread;
    };
    const auto start = [&](Worker& w) {
      w.thread = std::thread([&reg, &w, o] {
        for (int i = 0; i < 2; ++i) (void)reg.deliver(o, event_from(1, 1));
        w.ready.set_value();
        w.go.get_future().wait();
        w.last.set_value(reg.deliver(o, event_from(1, 2)));
        w.leave.get_future().wait();
      });
      w.ready.get_future().wait();
    };
    Worker running, waiting;
    start(running);
    start(waiting);
    parked->armed = true;
    running.go.set_value();
    parked->entered.get_future().wait();
    waiting.go.set_value();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the second waits on the host lock
    std::vector<std::pair<std::uint64_t, HostHandle>> held;
    if (c.held) held = reg.list();
    if (c.replace) {
      reg.replace(DaemonHost::create(std::make_unique<Counter>(), kp, {}));
    } else {
      EXPECT_TRUE(reg.unregister(o));
    }
    EXPECT_EQ(alive->load(), 1);  // still in process
    parked->release.set_value();
    EXPECT_EQ(running.last.get_future().get().value().size(), 1u);
    EXPECT_EQ(waiting.last.get_future().get().error(), DaemonError::stale(o));
    EXPECT_EQ(alive->load(), c.held ? 1 : 0);
    held.clear();
    EXPECT_EQ(alive->load(), 0);
    for (Worker* w : {&running, &waiting}) {
      w->leave.set_value();
      w->thread.join();
    }
  }
}

TEST(DaemonRegistry, LookupsOfUnknownOriginsAndStatelessSnapshots) {
  DaemonRegistry reg;
  EXPECT_EQ(reg.deliver(42, event_from(1, 1)).error(), DaemonError::not_found(42));
  EXPECT_EQ(reg.snapshot(42).error(), DaemonError::not_found(42));
  EXPECT_FALSE(reg.daemon_keypair(42).has_value());
  auto d = std::make_unique<Counter>();
  d->stateless = true;
  auto kp = keypair_of(3);
  ASSERT_TRUE(reg.register_host(DaemonHost::create(std::move(d), kp, {})).has_value());
  auto snap = reg.snapshot(kp.origin_hash());
  ASSERT_TRUE(snap.has_value());
  EXPECT_FALSE(snap->has_value());
  auto failed = reg.deliver(kp.origin_hash(), event_from(1, 1, "fail"));
  EXPECT_EQ(message(failed.error()), "daemon process failed: told to fail");
}

// Unregistering a busy daemon removes it at once with an empty name, and the delivery under
// way still returns its events; a delivery that reaches its re-check after a replace is Stale.
TEST(DaemonRegistry, ConcurrentRemovalAndReplaceAgainstADelivery) {
  DaemonRegistry reg;
  auto rec = std::make_shared<Recorder>();
  reg.set_lifecycle_observer(rec);
  auto kp = keypair_of(4);
  auto gate = std::make_unique<Gate>();
  Gate* g = gate.get();
  ASSERT_TRUE(reg.register_host(DaemonHost::create(std::move(gate), kp, {})).has_value());
  auto running = std::async(std::launch::async, [&] { return reg.deliver(kp.origin_hash(), event_from(1, 1)); });
  g->entered.get_future().wait();
  // The removal is reported under the registered name while the delivery still holds the
  // host, as the supervisor keys a daemon by origin and name.
  ASSERT_TRUE(reg.unregister(kp.origin_hash()).has_value());
  EXPECT_EQ(rec->seen.back(), "unreg:gate");
  g->release.set_value();
  EXPECT_EQ(running.get().value().size(), 1u);

  auto gate2 = std::make_unique<Gate>();
  Gate* g2 = gate2.get();
  ASSERT_TRUE(reg.register_host(DaemonHost::create(std::move(gate2), kp, {})).has_value());
  auto first = std::async(std::launch::async, [&] { return reg.deliver(kp.origin_hash(), event_from(1, 1)); });
  g2->entered.get_future().wait();
  // One that may not wait leaves the busy host alone.
  auto tried = reg.try_deliver(kp.origin_hash(), event_from(1, 2));
  ASSERT_TRUE(tried.has_value());
  EXPECT_FALSE(tried->has_value());
  // A second delivery waits on the host lock, the host is swapped, and the waiter's re-check
  // finds the new host.
  auto second = std::async(std::launch::async, [&] { return reg.deliver(kp.origin_hash(), event_from(1, 2)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  reg.replace(DaemonHost::create(std::make_unique<Counter>(), kp, {}));
  EXPECT_EQ(rec->seen[rec->seen.size() - 2], "unreg:gate");
  g2->release.set_value();
  EXPECT_TRUE(first.get().has_value());
  EXPECT_EQ(second.get().error(), DaemonError::stale(kp.origin_hash()));
  EXPECT_EQ(reg.try_deliver(kp.origin_hash(), event_from(1, 3))->value().size(), 1u);
  EXPECT_EQ(reg.try_deliver(99, event_from(1, 3)).error(), DaemonError::not_found(99));
}

TEST(DaemonFactoryRegistry, InsertOnceAndRemoveAbsentQuietly) {
  DaemonFactoryRegistry f;
  f.remove(7);
  EXPECT_TRUE(f.insert(7, {}));
  EXPECT_FALSE(f.insert(7, {.expected_source = 3}));
  EXPECT_FALSE(f.get(7)->expected_source.has_value());
  f.remove(7);
  EXPECT_FALSE(f.get(7).has_value());
}

}  // namespace
}  // namespace vyx::compute::daemon
