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
  ASSERT_TRUE(reg.unregister(kp.origin_hash()).has_value());
  EXPECT_EQ(rec->seen.back(), "unreg:");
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
