#include <gtest/gtest.h>

#include <map>
#include <future>
#include <mutex>
#include <thread>

#include "core/rt/block_on.h"
#include "core/rt/notify.h"
#include "core/rt/runtime.h"
#include "mesh/channel/channel_name.h"
#include "storage/blob/blob_ref.h"
#include "storage/greedy/runtime.h"

namespace vyx::greedy {
namespace {

using namespace std::chrono_literals;
using mesh::capability::CapabilitySet;

// The chain tags the runtime asks for, in order: +origin for an announcement, -origin for a
// withdrawal.
class RecordingChains final : public ChainTagSink {
 public:
  rt::awaitable<Result> announce_chain(std::uint64_t origin, std::uint64_t sequence) override {
    EXPECT_EQ(sequence, 0u);
    record(static_cast<std::int64_t>(origin));
    co_return Result{};
  }
  rt::awaitable<Result> withdraw_chain(std::uint64_t origin) override {
    record(-static_cast<std::int64_t>(origin));
    co_return Result{};
  }
  std::vector<std::int64_t> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  void record(std::int64_t v) {
    std::lock_guard lock(mu_);
    calls_.push_back(v);
  }
  std::mutex mu_;
  std::vector<std::int64_t> calls_;
};

class RecordingHeat final : public HeatSink {
 public:
  rt::awaitable<Result> announce_heat(std::uint64_t, double) override { co_return Result{}; }
  rt::awaitable<Result> withdraw_heat(std::uint64_t) override { co_return Result{}; }
  rt::awaitable<Result> announce_heat_batch(Batch batch) override {
    batches.push_back(std::move(batch));
    if (refuse) co_return std::unexpected(std::string("refused"));
    co_return Result{};
  }
  std::vector<Batch> batches;
  bool refuse = false;
};

class Greedy : public ::testing::Test {
 protected:
  rt::Runtime runtime = *rt::Runtime::create({.worker_threads = 2, .thread_name = "greedy-test"});
  std::shared_ptr<rezaz::Rezaz> rz = rezaz::Rezaz::create();
  std::shared_ptr<RecordingChains> chains = std::make_shared<RecordingChains>();

  std::shared_ptr<GreedyRuntime> make(GreedyConfig config, CapabilitySet local = {},
                                      mesh::fold::IntentRegistry intents = mesh::fold::IntentRegistry::defaults()) {
    EXPECT_TRUE(validate(config));
    return std::make_shared<GreedyRuntime>(
        GreedyRuntime::Parts{std::move(config), rz, chains, std::move(local), std::move(intents), runtime.handle()});
  }
  static GreedyConfig open_config() {
    GreedyConfig c;
    c.intent_match = IntentMatch::Disabled;
    return c;
  }
  void send(GreedyRuntime& g, std::uint16_t hint, std::uint64_t origin, std::size_t bytes, CapabilitySet pub = {}) {
    rt::block_on(runtime, g.dispatch(cache_channel_name(hint), origin, std::make_shared<const CapabilitySet>(std::move(pub)),
                                     Bytes(bytes, 0x42)));
  }
  static std::uint64_t global(GreedyRuntime& g, Global i) { return g.metrics()->global(i).load(); }
};

// The default intent check admits nothing on a node whose set satisfies no intent of the
// table, which the empty set the bindings pass never does; "strict" and "disabled" cache.
TEST_F(Greedy, TheDefaultIntentCheckAdmitsNothingOnAnEmptyNodeWhileStrictAndDisabledCache) {
  struct Case {
    IntentMatch mode;
    std::size_t cached;
  };
  for (const auto& c : {Case{IntentMatch::AnyOfLocalCapabilities, 0}, Case{IntentMatch::Strict, 1},
                        Case{IntentMatch::Disabled, 1}}) {
    GreedyConfig config;
    config.intent_match = c.mode;
    auto g = make(config);
    send(*g, 1, 7, 100);
    EXPECT_EQ(g->cached_channel_count(), c.cached) << to_text(c.mode);
    EXPECT_EQ(global(*g, Global::RejectIntent), 1 - c.cached) << to_text(c.mode);
  }
  // Strict refuses a publisher naming an intent this node fails; an empty table passes all.
  GreedyConfig strict;
  strict.intent_match = IntentMatch::Strict;
  auto g = make(strict);
  send(*g, 2, 7, 10, CapabilitySet{}.with_metadata("intent", "inference"));
  EXPECT_EQ(global(*g, Global::RejectIntent), 1u);
  auto empty_table = make(GreedyConfig{}, {}, mesh::fold::IntentRegistry{});
  send(*empty_table, 3, 7, 10);
  EXPECT_EQ(empty_table->cached_channel_count(), 1u);
}

TEST_F(Greedy, ScopeAndColocationAxesRejectAsTheirSettingsSay) {
  GreedyConfig scoped = open_config();
  scoped.scopes = {"region:eu"};
  auto g = make(scoped);
  send(*g, 1, 7, 10);
  CapabilitySet in_scope;
  in_scope.tags.insert(*mesh::capability::Tag::parse("scope:region:eu"));
  send(*g, 2, 7, 10, in_scope);
  EXPECT_EQ(global(*g, Global::RejectScope), 1u);
  EXPECT_EQ(g->cached_channel_count(), 1u);

  struct Target {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  for (const auto& t : {Target{"+ff", 0xff}, Target{"ff", 0xff}, Target{"FfFf", 0xffff}, Target{"-ff", {}},
                        Target{"+", {}}, Target{"", {}}, Target{"12345678901234567", {}}, Target{"fg", {}}}) {
    EXPECT_EQ(parse_colocation_target(t.text), t.value) << t.text;
  }

  GreedyConfig required = open_config();
  required.colocation_policy = ColocationPolicy::StrictRequired;
  auto r = make(required);
  send(*r, 1, 0xabc, 10);  // caches origin 0xabc
  send(*r, 2, 5, 10, CapabilitySet{}.with_metadata("colocate-with-strict", "+dead"));
  send(*r, 3, 5, 10, CapabilitySet{}.with_metadata("colocate-with", "dead"));
  EXPECT_EQ(global(*r, Global::RejectColocation), 2u);
  send(*r, 4, 5, 10, CapabilitySet{}.with_metadata("colocate-with-strict", "ABC"));
  EXPECT_EQ(r->cached_channel_count(), 2u) << "the target is cached";
  auto soft = make(open_config());
  send(*soft, 1, 5, 10, CapabilitySet{}.with_metadata("colocate-with", "dead"));
  EXPECT_EQ(soft->cached_channel_count(), 1u) << "a soft wish without its target passes";
}

TEST_F(Greedy, TheTokenBucketLetsAnOversizedEventThroughOnlyWhenFull) {
  auto g = make(open_config());  // 31250000 bytes per second
  send(*g, 1, 7, 0);
  send(*g, 2, 7, 40000000);
  EXPECT_EQ(global(*g, Global::RejectBandwidth), 0u) << "larger than the bucket, which was full";
  send(*g, 3, 7, 40000000);
  send(*g, 4, 7, 31000000);
  EXPECT_EQ(global(*g, Global::RejectBandwidth), 2u) << "the bucket was emptied and refills at the budget";
  EXPECT_EQ(g->cached_channel_count(), 2u) << "the empty event is cached too";
}

TEST_F(Greedy, EvictionFollowsAdmissionOrderAndDropsTheEvictedCopy) {
  GreedyConfig config = open_config();
  config.total_cap_bytes = 2097152;
  config.per_channel_cap_bytes = 2097152;  // one channel's copy may take the whole total
  auto g = make(config);
  send(*g, 0xA, 0xa1, 786432);
  const auto file_a = *g->cache_file(0xA);
  send(*g, 0xB, 0xb1, 786432);
  send(*g, 0xC, 0xc1, 786432);
  EXPECT_EQ(g->cached_bytes(), 1572864u) << "A, the earliest admitted, went when the total passed the cap";
  EXPECT_EQ(g->cached_channel_count(), 2u);
  EXPECT_FALSE(g->cache_file(0xA));
  EXPECT_EQ(file_a.len(), 0u) << "the evicted copy is dropped, not kept open in memory";
  auto text = g->prometheus_text();
  EXPECT_NE(text.find("dorozivod_greedy_evictions_total{channel=\"dorozivod/greedy/000a\"} 1\n"), std::string::npos);
  EXPECT_NE(text.find("dorozivod_greedy_bytes_resident{channel=\"dorozivod/greedy/000a\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("dorozivod_greedy_bytes_resident{channel=\"dorozivod/greedy/000c\"} 786432\n"), std::string::npos);
  // An event on the oldest channel can evict that very channel: recent events protect nothing.
  send(*g, 0xB, 0xb1, 786432);
  EXPECT_EQ(g->cached_channel_count(), 1u);
  text = g->prometheus_text();
  EXPECT_NE(text.find("dorozivod_greedy_bytes_resident{channel=\"dorozivod/greedy/000b\"} 0\n"), std::string::npos);
  EXPECT_EQ(chains->calls(), (std::vector<std::int64_t>{0xa1, 0xb1, 0xc1, -0xa1, -0xb1}));
}

TEST_F(Greedy, AChannelFileIsTrimmedToItsCapAsItGrows) {
  GreedyConfig config = open_config();
  config.per_channel_cap_bytes = 1048576;
  config.nic_peak_bytes_per_s = 1ull << 40;
  auto g = make(config);
  for (int i = 0; i < 40; ++i) send(*g, 1, 7, 100000);
  const auto file = *g->cache_file(1);
  std::uint64_t held = 0;
  for (const auto& e : file.read_range(0, file.next_seq())) held += e.payload().size();
  EXPECT_LE(held, 1048576u);
  EXPECT_GT(held, 800000u);
  EXPECT_EQ(file.next_seq(), 40u);
}

// The total the cap is held to is what the channels' trimmed copies hold: a busy channel whose
// copy stays at its own cap evicts nothing, however much has gone through it.
TEST_F(Greedy, TheTotalCapWeighsWhatTheTrimmedCopiesHoldNotWhatWentThrough) {
  GreedyConfig config = open_config();
  config.total_cap_bytes = 2097152;
  config.per_channel_cap_bytes = 1048576;
  config.nic_peak_bytes_per_s = 1ull << 40;
  auto g = make(config);
  send(*g, 0xA, 0xa1, 786432);
  for (int i = 0; i < 40; ++i) send(*g, 0xB, 0xb1, 100000);
  const auto file = *g->cache_file(0xB);
  std::uint64_t held = 0;
  for (const auto& e : file.read_range(0, file.next_seq())) held += e.payload().size();
  EXPECT_EQ(held, 1000000u) << "ten events of 100000 bytes fit the channel's cap";
  EXPECT_EQ(g->cached_channel_count(), 2u);
  EXPECT_TRUE(g->cache_file(0xA)) << "the earlier channel stays: both copies fit the total";
  EXPECT_EQ(g->cached_bytes(), 786432u + held);
  EXPECT_NE(g->prometheus_text().find("dorozivod_greedy_bytes_resident{channel=\"dorozivod/greedy/000b\"} 1000000\n"),
            std::string::npos);
  EXPECT_TRUE(chains->calls() == (std::vector<std::int64_t>{0xa1, 0xb1})) << "no chain tag was withdrawn";
}

// Two cached channels of one publisher: evicting the first keeps its chain tag and its heat,
// which go with the last.
TEST_F(Greedy, AnOriginKeepsItsChainTagAndHeatWhileAnyCachedChannelCarriesIt) {
  GreedyConfig config = open_config();
  config.total_cap_bytes = 2097152;
  config.per_channel_cap_bytes = 1048576;
  auto g = make(config);
  auto state = std::make_shared<GravityState>();
  state->sink = std::make_shared<RecordingHeat>();
  g->set_gravity(state);
  g->note_origin_read(0x5, meshblob::HeatClock::now());
  send(*g, 1, 0x5, 786432);
  send(*g, 2, 0x5, 786432);
  send(*g, 3, 0x9, 786432);  // evicts 1; channel 2 still carries 0x5
  EXPECT_EQ(chains->calls(), (std::vector<std::int64_t>{0x5, 0x5, 0x9})) << "each new entry announces";
  EXPECT_TRUE(state->table.contains(0x5));
  send(*g, 4, 0x9, 786432);  // evicts 2: 0x5 is gone
  EXPECT_EQ(chains->calls(), (std::vector<std::int64_t>{0x5, 0x5, 0x9, 0x9, -0x5}));
  EXPECT_FALSE(state->table.contains(0x5));
}

// Announces every origin at once but `gated`, whose announcement waits for `release`.
class GatedChains final : public ChainTagSink {
 public:
  explicit GatedChains(std::uint64_t gated) : gated_(gated) {}
  rt::awaitable<Result> announce_chain(std::uint64_t origin, std::uint64_t) override {
    if (origin == gated_) {
      entered.set_value();
      co_await release.notified();
    }
    co_return Result{};
  }
  rt::awaitable<Result> withdraw_chain(std::uint64_t) override { co_return Result{}; }
  std::promise<void> entered;
  rt::Notify release;

 private:
  std::uint64_t gated_;
};

// An origin evicted by one event and cached again by another while the first is still under
// way keeps the heat it gathers since: the first event dropped the origin's heat only after
// waiting for its own announcement, by which time the origin was carried again.
TEST_F(Greedy, AnOriginCachedAgainDuringAnEvictionKeepsItsHeat) {
  GreedyConfig config = open_config();
  config.total_cap_bytes = 2097152;
  config.per_channel_cap_bytes = 1048576;
  auto gate = std::make_shared<GatedChains>(0x7);
  auto g = std::make_shared<GreedyRuntime>(
      GreedyRuntime::Parts{config, rz, gate, {}, mesh::fold::IntentRegistry::defaults(), runtime.handle()});
  auto state = std::make_shared<GravityState>();
  state->sink = std::make_shared<RecordingHeat>();
  g->set_gravity(state);
  send(*g, 1, 0x5, 786432);
  send(*g, 2, 0x9, 786432);
  // Channel 3 evicts channel 1, the only one of 0x5, then waits on its announcement.
  auto entered = gate->entered.get_future();
  std::thread evicting([&] { send(*g, 3, 0x7, 786432); });
  entered.wait();
  // Channel 4 caches 0x5 again, then waits its turn for the announcement behind channel 3.
  std::thread readmitting([&] { send(*g, 4, 0x5, 10); });
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (g->cached_channel_count() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(g->cached_channel_count(), 3u);
  g->note_origin_read(0x5, meshblob::HeatClock::now());
  gate->release.notify_one();
  evicting.join();
  readmitting.join();
  std::lock_guard lock(state->table_mutex);
  ASSERT_TRUE(state->table.contains(0x5)) << "the heat of an origin cached again was erased";
  EXPECT_EQ(state->table.at(0x5).value, 1.0);
}

// Many channels written at once under a total cap that holds two of them: an event whose
// channel is evicted between its lookup and its append must not leave its bytes in the
// evicted copy, where no entry counts them and nothing would ever drop them.
TEST_F(Greedy, EvictionsAmongConcurrentEventsLeaveNoBytesOutsideTheCountedTotal) {
  GreedyConfig config = open_config();
  config.total_cap_bytes = 2097152;
  config.per_channel_cap_bytes = 1048576;
  config.nic_peak_bytes_per_s = 1ull << 40;
  auto g = make(config);
  constexpr std::uint16_t kChannels = 8;
  std::vector<rezaz::RezazFile> files;
  for (std::uint16_t c = 1; c <= kChannels; ++c) {
    auto name = mesh::channel::ChannelName::create(cache_channel_name(c));
    ASSERT_TRUE(name);
    auto file = rz->open_file(*name, rezaz::RezazFileConfig{.retention_max_bytes = config.per_channel_cap_bytes});
    ASSERT_TRUE(file);
    files.push_back(*file);
  }
  // After each round, once every event has been dealt with: the copies hold what the total
  // counts, and an evicted channel's copy holds nothing.
  int rounds_off = 0;
  std::string first;
  for (int round = 0; round < 300 && rounds_off < 3; ++round) {
    for (std::uint16_t c = 1; c <= kChannels; ++c) g->observe_event(c, 0, CapabilitySet{}, Bytes(300000, 0x42));
    while (g->tasks_in_flight() != 0) std::this_thread::sleep_for(100us);
    std::uint64_t held = 0;
    std::string orphans;
    for (std::uint16_t c = 1; c <= kChannels; ++c) {
      held += files[c - 1].held_bytes();
      if (!g->cache_file(c) && files[c - 1].held_bytes() != 0) orphans += " " + std::to_string(c);
    }
    if (held != g->cached_bytes() || !orphans.empty()) {
      if (rounds_off++ == 0) {
        first = "round " + std::to_string(round) + ": copies hold " + std::to_string(held) + ", counted " +
                std::to_string(g->cached_bytes()) + "; evicted channels holding bytes:" + orphans;
      }
    }
  }
  EXPECT_EQ(rounds_off, 0) << first;
  EXPECT_LE(g->cached_bytes(), config.total_cap_bytes);
}

// The same race for chain tags: a new channel's announcement is made after its entry was put
// in, and an eviction meanwhile withdraws the tag first. Once the events are dealt with, the
// last word on each origin must be what the cache holds: announced while a cached channel
// carries it, withdrawn once none does.
TEST_F(Greedy, TheLastChainTagOfEachOriginSaysWhetherACachedChannelStillCarriesIt) {
  GreedyConfig config = open_config();
  config.total_cap_bytes = 2097152;
  config.per_channel_cap_bytes = 1048576;
  config.nic_peak_bytes_per_s = 1ull << 40;
  auto g = make(config);
  constexpr std::uint16_t kChannels = 8;
  int rounds_off = 0;
  std::string first;
  for (int round = 0; round < 300 && rounds_off < 3; ++round) {
    for (std::uint16_t c = 1; c <= kChannels; ++c) g->observe_event(c, c, CapabilitySet{}, Bytes(700000, 0x42));
    while (g->tasks_in_flight() != 0) std::this_thread::sleep_for(100us);
    std::map<std::int64_t, bool> announced;
    for (const std::int64_t call : chains->calls()) announced[call > 0 ? call : -call] = call > 0;
    std::string wrong;
    for (std::uint16_t c = 1; c <= kChannels; ++c) {
      const bool cached = g->cache_file(c).has_value();
      if (announced[c] != cached) wrong += " " + std::to_string(c) + (cached ? " (cached, withdrawn)" : " (evicted, announced)");
    }
    if (!wrong.empty() && rounds_off++ == 0) first = "round " + std::to_string(round) + ":" + wrong;
  }
  EXPECT_EQ(rounds_off, 0) << first;
}

TEST_F(Greedy, EventsBeyondTheInflightCapAreDroppedAndBlobReferencesGetAVerdict) {
  // A chain sink that holds the first task until released.
  struct Gate final : ChainTagSink {
    std::atomic<bool> open{false};
    rt::awaitable<Result> announce_chain(std::uint64_t, std::uint64_t) override {
      while (!open) co_await rt::sleep(1ms);
      co_return Result{};
    }
    rt::awaitable<Result> withdraw_chain(std::uint64_t) override { co_return Result{}; }
  };
  auto gate = std::make_shared<Gate>();
  GreedyConfig config = open_config();
  config.observer_inflight_cap = 1;
  auto g = std::make_shared<GreedyRuntime>(
      GreedyRuntime::Parts{config, rz, gate, {}, mesh::fold::IntentRegistry::defaults(), runtime.handle()});
  const Bytes ref = blob::BlobRef::small(blob::Hash32{}, 3, "mesh://x").encode();
  g->observe_event(1, 7, CapabilitySet{}, ref);
  while (g->cached_channel_count() == 0) std::this_thread::sleep_for(1ms);
  g->observe_event(2, 7, CapabilitySet{}, Bytes{1});
  EXPECT_EQ(global(*g, Global::DroppedOverloaded), 1u);
  gate->open = true;
  while (g->tasks_in_flight() != 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(global(*g, Global::PullsRejectedFirst), 1u) << "no storage: the local set is empty";
  g->observe_event(3, 7, CapabilitySet{}, Bytes{1});
  while (g->tasks_in_flight() != 0) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(g->cached_channel_count(), 2u);
}

TEST_F(Greedy, GravityReportsSignificantChangesAndAdvancesOnlyWhatTheSinkTook) {
  auto heat = std::make_shared<RecordingHeat>();
  auto state = std::make_shared<GravityState>();
  state->sink = heat;
  const auto t0 = meshblob::HeatClock::now();
  auto put = [&](std::uint64_t origin, double value, std::optional<double> emitted) {
    meshblob::HeatCounter c(t0, std::chrono::seconds(1800));
    c.value = value;
    c.last_emitted = emitted;
    state->table.insert_or_assign(origin, c);
  };
  put(1, 1.0, 0.4);  // 2.5 times what was reported
  put(2, 0.7, 0.4);  // 1.75 times: not enough
  put(3, 0.0, 0.3);  // gone to zero: withdrawn
  put(4, 2.0, std::nullopt);
  rt::block_on(runtime, gravity_tick(state, t0));
  ASSERT_EQ(heat->batches.size(), 1u);
  const auto& b = heat->batches[0];
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0].first, 1u);
  EXPECT_NEAR(*b[0].second, heat_score(1.0, 1000.0f), 1e-12);
  EXPECT_EQ(b[1], (std::pair<std::uint64_t, std::optional<double>>{3, std::nullopt}));
  EXPECT_EQ(b[2].first, 4u);
  EXPECT_EQ(state->table.at(3).last_emitted, 0.0);
  EXPECT_EQ(state->table.at(1).last_emitted, 1.0);

  state->table.at(3).value = 0.01;  // after a withdrawal the next non-zero value goes out
  heat->refuse = true;
  rt::block_on(runtime, gravity_tick(state, t0));
  EXPECT_EQ(heat->batches.back().size(), 1u);
  EXPECT_EQ(state->table.at(3).last_emitted, 0.0) << "a refused report advances nothing";

  state->policy.enabled = false;
  heat->batches.clear();
  rt::block_on(runtime, gravity_tick(state, t0 + std::chrono::hours(100)));
  EXPECT_TRUE(heat->batches.empty());
  EXPECT_EQ(state->table.at(1).value, 0.0) << "counters still decay";
}

TEST_F(Greedy, TheSwitchInstallsOnceValidatesFirstAndRunsGravityOnlyOverAnInstalledRuntime) {
  GreedySwitch sw;
  auto heat = std::make_shared<RecordingHeat>();
  EXPECT_EQ(sw.enable_gravity(heat, {}, 500ms).error().code, DataGravityPolicyErrc::GreedyNotEnabled);
  DataGravityPolicy bad;
  bad.emit_threshold_ratio = 1.0f;
  EXPECT_EQ(sw.enable_gravity(heat, bad, 500ms).error().code, DataGravityPolicyErrc::RatioOutOfRange);
  EXPECT_EQ(sw.prometheus_text(), "");

  auto config = open_config();
  ASSERT_TRUE(sw.enable(nullptr, rz, config, {}, {}, runtime.handle(), chains));
  const auto first = sw.runtime();
  GreedyConfig zero;
  zero.proximity_max_rtt = 0ms;
  EXPECT_EQ(sw.enable(nullptr, rz, zero, {}, {}, runtime.handle(), chains).error().message(),
            "greedy proximity_max_rtt must be non-zero");
  auto other = config;
  other.observer_inflight_cap = 3;
  ASSERT_TRUE(sw.enable(nullptr, rz, other, {}, {}, runtime.handle(), chains));
  EXPECT_EQ(sw.runtime(), first) << "a second enable keeps the first runtime";
  EXPECT_EQ(sw.runtime()->config().observer_inflight_cap, 1024u);

  ASSERT_TRUE(sw.enable_gravity(heat, {}, 20ms));
  first->note_origin_read(0x77, meshblob::HeatClock::now());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (heat->batches.empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(heat->batches.empty()) << "the tick reported the new heat";
  EXPECT_EQ(heat->batches[0][0].first, 0x77u);
  const auto running = first->gravity();
  EXPECT_EQ(sw.enable_gravity(heat, {}, 0ms).error().message(), "data-gravity tick_interval must be non-zero");
  EXPECT_EQ(first->gravity(), running) << "a refused enable leaves the running gravity alone";
  sw.disable_gravity();
  EXPECT_FALSE(first->gravity());
  sw.disable();
  EXPECT_FALSE(sw.runtime());
  EXPECT_EQ(sw.cached_channel_count(), 0u);
}

}  // namespace
}  // namespace vyx::greedy
