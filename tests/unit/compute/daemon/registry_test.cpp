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
