/*
 * Checks the rules and default values of the bus configuration types. Most cases start from a
 * known good value, spoil one field and compare the exact error text, so the wording and the order
 * of the rules are both pinned. An error from a nested record comes out of the outer validate()
 * behind that record's own label, which is why some expected texts hold "invalid configuration: "
 * twice. The rest covers the builder, whose build() fills unset fields and refuses a bad result,
 * and the copying of an adapter choice together with the settings it carries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "bus/adapter/vyx_config.h"
#include "bus/config.h"

namespace vyx::bus {
namespace {

using namespace std::chrono_literals;

// Baseline that passes validate(), so a case that edits one field fails for that field alone. The
// capacity is the smallest accepted value, and the scaling policy is made for the same 4 shards as
// num_shards.
EventBusConfig valid() {
  EventBusConfig c;
  c.num_shards = 4;
  c.ring_buffer_capacity = 1024;
  c.scaling = ScalingPolicy::defaults(4);
  return c;
}

// Folds success and failure into one string so a table can compare both with a single EXPECT_EQ.
// It uses message(), which puts "invalid configuration: " before the text; error().text, used in
// the tests further down, lacks that prefix.
std::string failure(const EventBusConfig& c) {
  auto r = c.validate();
  return r ? std::string("ok") : message(r.error());
}

TEST(BusConfig, ValidationRulesReportTheirTextsInOrder) {
  const std::string prefix = "invalid configuration: ";
  struct Case {
    const char* name;
    std::function<void(EventBusConfig&)> edit;
    std::string expected;  // "ok" or the text after the prefix
  };
  // The values sit at the edges of the rules. 1536 is 1024 + 512 and fails the power-of-2 rule,
  // while 512 passes that rule and so reaches the minimum rule. 2^26 is 67108864, the last
  // accepted capacity. A max_size of 999 is one below the default min_size of 1000. The final case
  // breaks two rules at once to show that only the first is reported.
  const std::vector<Case> cases = {
      {"zero shards", [](auto& c) { c.num_shards = 0; }, "num_shards must be > 0"},
      {"capacity 0", [](auto& c) { c.ring_buffer_capacity = 0; }, "ring_buffer_capacity must be a power of 2"},
      {"capacity 1536", [](auto& c) { c.ring_buffer_capacity = 1536; }, "ring_buffer_capacity must be a power of 2"},
      {"capacity 512", [](auto& c) { c.ring_buffer_capacity = 512; }, "ring_buffer_capacity must be >= 1024"},
      {"capacity 1024", [](auto& c) { c.ring_buffer_capacity = 1024; }, "ok"},
      {"capacity 2^26", [](auto& c) { c.ring_buffer_capacity = std::uint64_t{1} << 26; }, "ok"},
      {"capacity 2^40", [](auto& c) { c.ring_buffer_capacity = std::uint64_t{1} << 40; },
       "ring_buffer_capacity must be <= 67108864 (2^26 slots per shard)"},
      {"zero flush timeout", [](auto& c) { c.flush_timeout = 0s; }, "flush_timeout must be > 0"},
      {"zero adapter timeout", [](auto& c) { c.adapter_timeout = 0s; }, "adapter_timeout must be > 0"},
      {"1ns adapter timeout", [](auto& c) { c.adapter_timeout = 1ns; }, "ok"},
      {"sample rate 0", [](auto& c) { c.backpressure_mode = BackpressureMode::sample(0); },
       "BackpressureMode::Sample.rate must be > 0"},
      {"sample rate 1", [](auto& c) { c.backpressure_mode = BackpressureMode::sample(1); }, "ok"},
      {"min_size 0", [](auto& c) { c.batch.min_size = 0; }, "min_size must be > 0"},
      {"max below min", [](auto& c) { c.batch.max_size = 999; }, "max_size must be >= min_size"},
      {"max 1000000", [](auto& c) { c.batch.max_size = 1000000; }, "ok"},
      {"max 1000001", [](auto& c) { c.batch.max_size = 1000001; },
       "max_size must be <= 1000000 (hostile-config guard against `current_batch_size * 3 + target` "
       "overflow in adaptive batching)"},
      {"max_delay 0", [](auto& c) { c.batch.max_delay = 0s; }, "max_delay must be > 0"},
      {"velocity 0 adaptive", [](auto& c) { c.batch.velocity_window = 0s; },
       "velocity_window must be > 0 when adaptive batching is enabled"},
      {"velocity 0 fixed", [](auto& c) { c.batch.velocity_window = 0s; c.batch.adaptive = false; }, "ok"},
      {"scaling min 0", [](auto& c) { c.scaling->min_shards = 0; },
       "scaling policy: invalid configuration: min_shards must be > 0"},
      {"redis empty url", [](auto& c) { c.adapter = AdapterConfig::redis(RedisAdapterConfig::from_url("")); },
       "redis adapter: invalid configuration: redis url must be non-empty"},
      {"two faults, first wins", [](auto& c) { c.num_shards = 0; c.ring_buffer_capacity = 3; },
       "num_shards must be > 0"},
  };
  for (const auto& tc : cases) {
    // A fresh baseline for each case keeps one edit from leaking into the next.
    auto c = valid();
    tc.edit(c);
    const auto expected = tc.expected == "ok" ? tc.expected : prefix + tc.expected;
    EXPECT_EQ(failure(c), expected) << tc.name;
  }
}

TEST(BusConfig, ScalingPolicyRules) {
  struct Case {
    std::function<void(ScalingPolicy&)> edit;
    std::string expected;
  };
  // NaN compares false with every number, so a range check alone can let it through; the table
  // therefore expects a separate finiteness error, which also comes before the range error for
  // -inf.
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  // The two ratios differ at zero: fill_ratio_threshold refuses 0.0, underutilized_threshold
  // accepts it, and both accept 1.0. The case with two zero durations fixes the order,
  // metrics_window before scale_down_delay.
  const std::vector<Case> cases = {
      {[&](auto& p) { p.fill_ratio_threshold = nan; }, "fill_ratio_threshold must be finite (NaN/±inf rejected)"},
      {[&](auto& p) { p.fill_ratio_threshold = -inf; }, "fill_ratio_threshold must be finite (NaN/±inf rejected)"},
      {[](auto& p) { p.fill_ratio_threshold = 0.0; }, "fill_ratio_threshold must be in (0.0, 1.0]"},
      {[](auto& p) { p.fill_ratio_threshold = 1.0; }, "ok"},
      {[](auto& p) { p.fill_ratio_threshold = 1.0001; }, "fill_ratio_threshold must be in (0.0, 1.0]"},
      {[&](auto& p) { p.underutilized_threshold = inf; }, "underutilized_threshold must be finite (NaN/±inf rejected)"},
      {[](auto& p) { p.underutilized_threshold = 0.0; }, "ok"},
      {[](auto& p) { p.underutilized_threshold = 1.0; }, "ok"},
      {[](auto& p) { p.underutilized_threshold = -0.1; }, "underutilized_threshold must be in [0.0, 1.0]"},
      {[](auto& p) { p.min_shards = 0; }, "min_shards must be > 0"},
      {[](auto& p) { p.min_shards = 3; p.max_shards = 2; }, "max_shards must be >= min_shards"},
      {[](auto& p) { p.cooldown = 0s; }, "cooldown must be > 0"},
      {[](auto& p) { p.metrics_window = 0s; p.scale_down_delay = 0s; }, "metrics_window must be > 0"},
      {[](auto& p) { p.scale_down_delay = 0s; }, "scale_down_delay must be > 0"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto p = ScalingPolicy::defaults(4);
    cases[i].edit(p);
    auto r = p.validate();
    // Compares the bare text without the prefix. The cases have no names, so the index identifies
    // a failing one.
    EXPECT_EQ(r ? std::string("ok") : r.error().text, cases[i].expected) << "case " << i;
  }
}

TEST(BusConfig, RedisRulesAndPrefix) {
  auto r = RedisAdapterConfig::from_url("redis://h");
  EXPECT_TRUE(r.validate());
  EXPECT_EQ(r.prefix, "vyx");
  EXPECT_EQ(r.pipeline_size, 1000u);
  EXPECT_EQ(r.command_timeout, 1s);
  EXPECT_EQ(r.connect_timeout, 5s);
  EXPECT_FALSE(r.pool_size);
  EXPECT_FALSE(r.max_stream_len);
  EXPECT_EQ(r.max_page_bytes, 64u << 20);

  auto bad = r;
  bad.pipeline_size = 0;
  EXPECT_EQ(message(bad.validate().error()), "invalid configuration: redis pipeline_size must be > 0");
  // Resetting from the good record removes the previous fault; otherwise the earlier rule could
  // answer for the later one.
  bad = r;
  bad.connect_timeout = 0s;
  EXPECT_EQ(bad.validate().error().text, "redis connect_timeout must be > 0");
  bad = r;
  bad.command_timeout = 0s;
  EXPECT_EQ(bad.validate().error().text, "redis command_timeout must be > 0");
  bad = r;
  bad.max_page_bytes = 0;
  EXPECT_EQ(bad.validate().error().text, "redis max_page_bytes must be > 0");

  // Works on a copy, so r.url is still there to compare with. An empty prefix is valid, unlike an
  // empty url.
  auto renamed = RedisAdapterConfig(r).with_prefix("");
  EXPECT_EQ(renamed.prefix, "");
  EXPECT_EQ(renamed.url, r.url);
  EXPECT_TRUE(renamed.validate());
}

TEST(BusConfig, BuilderFillsDefaults) {
  auto c = EventBusConfigBuilder().build();
  ASSERT_TRUE(c);
  // This default depends on the machine, so it is compared with available_processors() and not
  // with a fixed number.
  EXPECT_EQ(c->num_shards, available_processors());
  EXPECT_GE(c->num_shards, 1);
  EXPECT_EQ(c->ring_buffer_capacity, 1048576u);
  EXPECT_EQ(c->backpressure_mode, BackpressureMode::drop_oldest());
  EXPECT_EQ(c->batch, BatchConfig{});
  EXPECT_EQ(c->batch.min_size, 1000u);
  EXPECT_EQ(c->batch.max_size, 10000u);
  EXPECT_EQ(c->batch.max_delay, 10ms);
  EXPECT_EQ(c->batch.velocity_window, 100ms);
  EXPECT_TRUE(c->batch.adaptive);
  EXPECT_EQ(c->adapter.kind(), AdapterConfig::Kind::kNoop);
  EXPECT_EQ(c->adapter_timeout, 30s);
  EXPECT_EQ(c->max_dispatch_retries, 0u);
  ASSERT_TRUE(c->scaling);
  // With no scaling call on the builder, the policy is derived from the final shard count, here
  // the processor count.
  EXPECT_EQ(*c->scaling, ScalingPolicy::defaults(c->num_shards));
  EXPECT_FALSE(c->producer_nonce_path);
}

// Scaling has three explicit settings: switched off, derived from the shard count (3 shards give
// max_shards 3), or supplied by the caller. A supplied policy is kept field for field, even though
// this one was made for 9 shards and the bus has 3.
TEST(BusConfig, BuilderScalingStatesAndFailure) {
  EXPECT_FALSE(EventBusConfigBuilder().num_shards(3).no_scaling().build()->scaling);
  EXPECT_EQ(EventBusConfigBuilder().num_shards(3).default_scaling().build()->scaling->max_shards, 3);
  auto policy = ScalingPolicy::defaults(9);
  policy.min_shards = 2;
  EXPECT_EQ(*EventBusConfigBuilder().num_shards(3).scaling(policy).build()->scaling, policy);

  auto failed = EventBusConfigBuilder().num_shards(0).build();
  ASSERT_FALSE(failed);
  EXPECT_EQ(message(failed.error()), "invalid configuration: num_shards must be > 0");
}

TEST(BusConfig, PointToPointRecordIsCarriedAndCopiedWithItsSecrets) {
  VyxAdapterConfig v;
  EXPECT_EQ(v.heartbeat_interval, 5s);
  EXPECT_EQ(v.session_timeout, 30s);
  EXPECT_EQ(v.packet_pool_size, 64u);
  EXPECT_EQ(v.handshake_retries, 3u);
  EXPECT_EQ(v.num_shards, 1);
  EXPECT_EQ(v.handshake_timeout, 5s);
  EXPECT_EQ(v.reliability, VyxReliability::kNone);
  EXPECT_FALSE(v.batched_io);
  EXPECT_FALSE(v.identity_seed);
  // Each secret gets its own value at its own index (7 at 0, 9 at 1, 5 at 2), so a copy that lost
  // or mixed up one of them would show below.
  v.psk.mutable_view()[0] = 7;
  v.role = VyxRole::kResponder;
  v.static_keypair.emplace();
  v.static_keypair->public_key[1] = 9;
  v.identity_seed.emplace();
  v.identity_seed->mutable_view()[2] = 5;

  auto choice = AdapterConfig::vyx(v);
  // Unexamined by validation, even with settings its own constructor would refuse.
  choice = AdapterConfig::vyx([&] { auto w = v; w.packet_pool_size = 0; return w; }());
  auto copy = choice;
  ASSERT_EQ(copy.kind(), AdapterConfig::Kind::kVyx);
  // Different addresses prove that the copy owns a record of its own; the checks that follow prove
  // that its contents came along.
  ASSERT_NE(copy.vyx_config(), choice.vyx_config());
  EXPECT_EQ(copy.vyx_config()->psk.view()[0], 7);
  EXPECT_EQ(copy.vyx_config()->static_keypair->public_key[1], 9);
  EXPECT_EQ(copy.vyx_config()->identity_seed->view()[2], 5);
  EXPECT_EQ(copy.vyx_config()->packet_pool_size, 0u);

  auto c = valid();
  c.adapter = copy;
  EXPECT_TRUE(c.validate());
}

}  // namespace
}  // namespace vyx::bus
