/*
 * Checks the matching of intents against capability tags, the registry of placement filters, and
 * the release of a daemon through LifecycleHandle. The registry and lifecycle tests use reference
 * counts and weak pointers to show who still owns an object. The lifecycle test destroys handles
 * both inside and outside a running coroutine, since the drop hook runs only in the first case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "mesh/fold/lifecycle.h"
#include "mesh/fold/placement.h"

namespace {

using namespace vyx;
using namespace vyx::mesh::fold;
namespace capability = vyx::mesh::capability;

// The intent must be registered and every text must parse as a tag, because both results are
// dereferenced unchecked.
bool meets(const IntentRegistry& r, std::string_view intent, std::initializer_list<std::string_view> texts) {
  std::vector<capability::Tag> tags;
  for (auto t : texts) tags.push_back(*capability::Tag::parse(t));
  return IntentRegistry::satisfied(*r.find(intent), tags);
}

TEST(Placement, DefaultIntents) {
  const auto r = IntentRegistry::defaults();
  std::vector<std::string> names;
  for (const auto& [name, reqs] : r.intents()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"cpu-bound", "inference", "ml-training", "sensor-telemetry"}));
  EXPECT_EQ(r.find("gpu"), nullptr);
  // The 24 GB bound is inclusive, 23.5 falls below it, and a value that is not a number fails the
  // requirement.
  EXPECT_TRUE(meets(r, "ml-training", {"hardware.gpu", "hardware.gpu.vram_gb=24"}));
  EXPECT_FALSE(meets(r, "ml-training", {"hardware.gpu", "hardware.gpu.vram_gb=23.5"}));
  EXPECT_FALSE(meets(r, "ml-training", {"hardware.gpu", "hardware.gpu.vram_gb=lots"}));
  EXPECT_FALSE(meets(r, "inference", {"hardware.gpu"}));
  EXPECT_TRUE(meets(r, "inference", {"hardware.gpu", "software.model"}));
  EXPECT_TRUE(meets(r, "sensor-telemetry", {"devices.camera=front"}));
  EXPECT_FALSE(meets(r, "sensor-telemetry", {"scope:devices", "devices"}));
  EXPECT_TRUE(meets(r, "cpu-bound", {"hardware.cpu_cores=4"}));
  const PlacementMetadataKeys keys;
  EXPECT_EQ(keys.colocate_with_strict, "colocate-with-strict");
}

struct Fixed final : PlacementFilter {
  std::optional<float> placement_score(std::uint64_t) const override { return 1.0F; }
};

TEST(Placement, FilterRegistryNeverReplaces) {
  PlacementFilterRegistry reg;
  auto first = std::make_shared<Fixed>();
  EXPECT_TRUE(reg.register_filter("f", "python", first));
  EXPECT_FALSE(reg.register_filter("f", "python", std::make_shared<Fixed>()));
  // One reference is held here and one by the registry, so the refused registration did not
  // displace the first filter.
  EXPECT_EQ(first.use_count(), 2);
  EXPECT_FALSE(reg.unregister("never"));
  EXPECT_TRUE(reg.unregister("f"));
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_FALSE(reg.contains("f"));
  EXPECT_TRUE(reg.register_filter("", "python", first));
  EXPECT_TRUE(reg.contains(""));

  std::atomic<int> won{0};
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) {
    // Each result adds 0 or 1, so the sum counts the winners of the race for one name.
    racers.emplace_back([&] { won += global_registry().register_filter("race", "t", std::make_shared<Fixed>()); });
  }
  for (auto& t : racers) t.join();
  EXPECT_EQ(won.load(), 1);
  // The global registry outlives this test; a name left in it would make a repeated run in the
  // same process find no winner.
  EXPECT_TRUE(global_registry().unregister("race"));
}

struct CountingHook final : DropHook {
  std::atomic<int>* runs;
  bool hang;
  CountingHook(std::atomic<int>* r, bool h) : runs(r), hang(h) {}
  rt::awaitable<void> on_drop() override {
    // Counting comes before the suspension, so a hanging hook is still seen to have run.
    ++*runs;
    if (hang) co_await rt::sleep(std::chrono::hours(1));
  }
};

TEST(Lifecycle, ReleaseRunsTheHookInTheBackground) {
  auto runtime = *rt::Runtime::create({.worker_threads = 1});
  std::atomic<int> runs{0};
  auto daemon = std::make_shared<LifecycleDaemon>();
  std::weak_ptr<LifecycleDaemon> weak = daemon;
  rt::TaskGroup hooks(runtime.handle());
  rt::block_on(runtime, [&]() -> rt::awaitable<void> {
    { LifecycleHandle h(std::move(daemon), std::make_shared<CountingHook>(&runs, true), hooks.ref()); }
    // Gives the background hook time to start before block_on returns.
    co_await rt::sleep(std::chrono::milliseconds(20));
  }());
  EXPECT_EQ(runs.load(), 1);  // ran once; the release did not wait for its endless future
  EXPECT_TRUE(weak.expired());

  std::atomic<int> outside{0};
  auto hook = std::make_shared<CountingHook>(&outside, false);
  std::weak_ptr<CountingHook> weak_hook = hook;
  { LifecycleHandle h(std::make_shared<LifecycleDaemon>(), std::move(hook), hooks.ref()); }
  // This handle was destroyed outside any coroutine: the hook did not run, yet its object was
  // freed.
  EXPECT_EQ(outside.load(), 0);
  EXPECT_TRUE(weak_hook.expired());
  { LifecycleHandle h(std::make_shared<LifecycleDaemon>(), nullptr, hooks.ref()); }
}

}  // namespace
