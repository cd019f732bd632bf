/*
 * Checks the greedy storage settings, metrics text, blob-pull verdicts and gravity policy through
 * their public functions. Most tests start from a default object or a passing tag set, change one
 * thing, and compare the resulting message or verdict, so a failure points to a single rule. The
 * metrics tests write through a registry, take a snapshot and render that snapshot as text.
 * Message wording, rule order and row order are part of what is compared, so changing them in the
 * library means changing the expectations here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "storage/greedy/admission.h"
#include "storage/greedy/gravity.h"
#include "storage/greedy/metrics.h"
#include "storage/greedy/settings.h"

namespace vyx::greedy {
namespace {

// Flattens the validation result into a string so that a table row can hold either outcome. An
// empty string stands for an accepted config, which works only as long as real errors carry a
// message.
std::string config_error(const GreedyConfig& c) {
  auto r = validate(c);
  return r ? "" : r.error().message();
}

TEST(GreedySettings, ValidationReportsTheFirstFailingRuleOnEachSideOfItsLimit) {
  struct Case {
    const char* name;
    GreedyConfig config;
    std::string error;
  };
  // Builds a default config, applies one edit and returns it by value, so each row differs from
  // the defaults only in what its lambda sets. The "total below" row relies on this: the default
  // per-channel cap is 104857600, so subtracting 1 gives the 104857599 in the expected message.
  auto with = [](auto edit) {
    GreedyConfig c;
    edit(c);
    return c;
  };
  const Case cases[] = {
      {"defaults", {}, ""},
      {"per-channel below", with([](auto& c) { c.per_channel_cap_bytes = 1048575; }),
       "greedy per_channel_cap_bytes 1048575 below minimum 1048576"},
      {"per-channel at", with([](auto& c) { c.per_channel_cap_bytes = 1048576; }), ""},
      {"total equal", with([](auto& c) { c.total_cap_bytes = c.per_channel_cap_bytes; }), ""},
      {"total below", with([](auto& c) { c.total_cap_bytes = c.per_channel_cap_bytes - 1; }),
       "greedy total_cap_bytes 104857599 must be \u2265 per_channel_cap_bytes 104857600"},
      {"fraction 0", with([](auto& c) { c.bandwidth_budget_fraction = 0.0f; }),
       "greedy bandwidth_budget_fraction 0 outside (0.0, 1.0] or non-finite"},
      {"fraction negative", with([](auto& c) { c.bandwidth_budget_fraction = -0.5f; }),
       "greedy bandwidth_budget_fraction -0.5 outside (0.0, 1.0] or non-finite"},
      {"fraction 1.5", with([](auto& c) { c.bandwidth_budget_fraction = 1.5f; }),
       "greedy bandwidth_budget_fraction 1.5 outside (0.0, 1.0] or non-finite"},
      {"fraction nan", with([](auto& c) { c.bandwidth_budget_fraction = std::nanf(""); }), "greedy bandwidth_budget_fraction"},
      {"fraction 1", with([](auto& c) { c.bandwidth_budget_fraction = 1.0f; }), ""},
      {"fraction subnormal", with([](auto& c) { c.bandwidth_budget_fraction = std::numeric_limits<float>::denorm_min(); }), ""},
      {"proximity 0", with([](auto& c) { c.proximity_max_rtt = std::chrono::milliseconds(0); }),
       "greedy proximity_max_rtt must be non-zero"},
      {"first rule first", with([](auto& c) {
         // Breaks two rules at once. The expected message names the per-channel cap, so that rule
         // has to run before the proximity rule, and validation has to stop at the first failure
         // instead of joining messages.
         c.per_channel_cap_bytes = 1;
         c.proximity_max_rtt = std::chrono::milliseconds(0);
       }),
       "greedy per_channel_cap_bytes 1 below minimum 1048576"},
  };
  // Compares by prefix so that the NaN row can stop at the field name and leave open how a NaN is
  // printed. The other failing rows spell out the whole message.
  for (const auto& c : cases) EXPECT_TRUE(config_error(c.config).starts_with(c.error)) << c.name << ": " << config_error(c.config);
  // Compares the defaults row in full, by position, so that row has to stay first in the table.
  EXPECT_EQ(config_error(cases[0].config), "");

  EXPECT_EQ(parse_intent_match("strict").value(), IntentMatch::Strict);
  // Matching is case sensitive: "strict" parses, while "Strict" is refused and quoted back
  // unchanged. The error here is compared directly with a string, unlike the validation errors,
  // which need a message() call.
  EXPECT_EQ(parse_intent_match("Strict").error(),
            "greedy intent_match \"Strict\" unknown (expected disabled, any_of_local_capabilities, strict)");
  // The rejected input is the four characters a, quote, b, backslash. The message escapes the
  // quote and the backslash, giving six characters between the outer quotes, so odd input can't be
  // mistaken for the end of the quoted value.
  EXPECT_EQ(parse_colocation_policy("a\"b\\").error(),
            "greedy colocation_policy \"a\\\"b\\\\\" unknown (expected ignore, soft_preference, strict_required)");
  EXPECT_EQ(parse_colocation_policy("strict_required").value(), ColocationPolicy::StrictRequired);
}

TEST(GreedyMetrics, AnEmptyRegistryRendersEveryFamilyWithZeroValues) {
  GreedyMetricsRegistry reg;
  // With no channels registered, the four per-channel families (hits, serves, evictions, resident
  // bytes) give only their HELP and TYPE lines. The remaining families don't depend on a channel,
  // so they show a zero sample for each known label value from the start.
  const std::string expected =
      "# HELP dorozivod_greedy_cache_hits_total Cumulative greedy-cache hits \u2014 substrate read resolved to a cached "
      "holder.\n"
      "# TYPE dorozivod_greedy_cache_hits_total counter\n"
      "# HELP dorozivod_greedy_serve_count_total Cumulative reads served from this node's greedy cache.\n"
      "# TYPE dorozivod_greedy_serve_count_total counter\n"
      "# HELP dorozivod_greedy_evictions_total Cumulative greedy-cache evictions under cluster-cap pressure.\n"
      "# TYPE dorozivod_greedy_evictions_total counter\n"
      "# HELP dorozivod_greedy_bytes_resident Current bytes resident in the channel's cache.\n"
      "# TYPE dorozivod_greedy_bytes_resident gauge\n"
      "# HELP dorozivod_greedy_admit_rejected_total Cumulative greedy-cache admission rejections, split by axis.\n"
      "# TYPE dorozivod_greedy_admit_rejected_total counter\n"
      "dorozivod_greedy_admit_rejected_total{reason=\"scope\"} 0\n"
      "dorozivod_greedy_admit_rejected_total{reason=\"intent\"} 0\n"
      "dorozivod_greedy_admit_rejected_total{reason=\"colocation\"} 0\n"
      "dorozivod_greedy_admit_rejected_total{reason=\"capacity\"} 0\n"
      "dorozivod_greedy_admit_rejected_total{reason=\"bandwidth\"} 0\n"
      "# HELP dorozivod_greedy_io_budget_used_bytes Bytes consumed from the greedy I/O token bucket since the last "
      "refill.\n"
      "# TYPE dorozivod_greedy_io_budget_used_bytes gauge\n"
      "dorozivod_greedy_io_budget_used_bytes 0\n"
      "# HELP dorozivod_greedy_observer_dropped_total Cumulative events dropped at the observe_event hot path, split "
      "by reason.\n"
      "# TYPE dorozivod_greedy_observer_dropped_total counter\n"
      "dorozivod_greedy_observer_dropped_total{reason=\"overloaded\"} 0\n"
      "# HELP dorozivod_greedy_gravity_heat_unattributed_total Cumulative gravity note_read bumps skipped because "
      "origin_hash was zero (publisher didn't stamp identity).\n"
      "# TYPE dorozivod_greedy_gravity_heat_unattributed_total counter\n"
      "dorozivod_greedy_gravity_heat_unattributed_total 0\n"
      "# HELP dorozivod_greedy_blob_pulls_admitted_total Cumulative G-1 blob-pull verdicts that returned Admit.\n"
      "# TYPE dorozivod_greedy_blob_pulls_admitted_total counter\n"
      "dorozivod_greedy_blob_pulls_admitted_total 0\n"
      "# HELP dorozivod_greedy_blob_pulls_rejected_total Cumulative G-1 blob-pull rejections, split by reason.\n"
      "# TYPE dorozivod_greedy_blob_pulls_rejected_total counter\n"
      "dorozivod_greedy_blob_pulls_rejected_total{reason=\"no_storage\"} 0\n"
      "dorozivod_greedy_blob_pulls_rejected_total{reason=\"greedy_disabled\"} 0\n"
      "dorozivod_greedy_blob_pulls_rejected_total{reason=\"proximity_zero\"} 0\n"
      "dorozivod_greedy_blob_pulls_rejected_total{reason=\"unhealthy\"} 0\n"
      "dorozivod_greedy_blob_pulls_rejected_total{reason=\"scope_mismatch\"} 0\n"
      "# HELP dorozivod_greedy_blob_prefetches_total Cumulative BlobAdapter::prefetch invocations from the G-1 admit "
      "path, split by outcome.\n"
      "# TYPE dorozivod_greedy_blob_prefetches_total counter\n"
      "dorozivod_greedy_blob_prefetches_total{outcome=\"ok\"} 0\n"
      "dorozivod_greedy_blob_prefetches_total{outcome=\"err\"} 0\n";
  // Full equality also pins the order of families and labels and the final newline, so a new
  // metric has to be added to the expected text at its exact position.
  EXPECT_EQ(prometheus_text(reg.snapshot()), expected);
}

TEST(GreedyMetrics, RowsSortByNameEscapeTheirLabelsAndOverflowPastTheCap) {
  GreedyMetricsRegistry reg;
  // The largest 64-bit value has to come out digit for digit as 18446744073709551615. Formatting
  // it through a double would round it.
  reg.for_channel("dorozivod/greedy/00a0")->evictions = std::numeric_limits<std::uint64_t>::max();
  // Registered after 00a0 but expected before it: the names agree up to the third character of the
  // suffix, where '0' sorts before 'a'. Output order therefore comes from sorting and not from
  // insertion.
  reg.for_channel("dorozivod/greedy/000a")->bytes_resident = 5;
  // Asking for a channel is enough to create its row; no counter has to be touched. The name holds
  // a quote, a backslash and a newline, and a raw newline would split the sample over two lines.
  reg.for_channel("a\"b\\c\n");
  const auto text = prometheus_text(reg.snapshot());
  EXPECT_LT(text.find("{channel=\"a\\\"b\\\\c\\n\"}"), text.find("{channel=\"dorozivod/greedy/000a\"}"));
  EXPECT_LT(text.find("dorozivod_greedy_cache_hits_total{channel=\"dorozivod/greedy/000a\"} 0"),
            text.find("dorozivod_greedy_cache_hits_total{channel=\"dorozivod/greedy/00a0\"} 0"));
  // The newline at the end of the expected text ensures that the number stops there, with no
  // further digits or fraction.
  EXPECT_NE(text.find("dorozivod_greedy_evictions_total{channel=\"dorozivod/greedy/00a0\"} 18446744073709551615\n"),
            std::string::npos);
  EXPECT_NE(text.find("dorozivod_greedy_bytes_resident{channel=\"dorozivod/greedy/000a\"} 5\n"), std::string::npos);

  GreedyMetricsRegistry many;
  // Each of the 1030 distinct channels adds one eviction. The first 1024 keep their own rows and
  // the last 6 share the overflow row, so the snapshot holds 1025 rows and the shared row counts 6
  // evictions.
  for (int i = 0; i < 1030; ++i) many.for_channel("c" + std::to_string(i))->evictions += 1;
  const auto snap = many.snapshot();
  EXPECT_EQ(snap.channels.size(), kChannelRowCap + 1);
  // The overflow row is found at the front only because rows are sorted by name and '_' sorts
  // before the 'c' that starts the other names here.
  EXPECT_EQ(snap.channels.front().channel, "__overflow__");
  EXPECT_EQ(snap.channels.front().evictions, 6u);
}

// Each text has to be a well-formed tag, because the parse result is dereferenced directly. Use it
// with literals that are known to parse.
mesh::capability::TagSet tags(std::initializer_list<std::string_view> texts) {
  mesh::capability::TagSet out;
  for (auto t : texts) out.insert(*mesh::capability::Tag::parse(t));
  return out;
}

TEST(GreedyAdmission, PullVerdictsFollowTheRulesInOrder) {
  // The smallest local tag set that gets past the storage, enabled and proximity rules. Rows about
  // health and scope add to it, so an earlier rule can't decide their verdict.
  const std::initializer_list<std::string_view> storing = {"dorozivod.blob.storage", "dorozivod.greedy.enabled",
                                                          "dorozivod.greedy.proximity=3"};
  auto local = [&](std::initializer_list<std::string_view> extra) {
    auto t = tags(storing);
    for (auto e : extra) t.insert(*mesh::capability::Tag::parse(e));
    return t;
  };
  struct Case {
    const char* name;
    // An empty publisher set means that the publisher announced no scope at all.
    mesh::capability::TagSet local, publisher;
    BlobPullVerdict verdict;
  };
  // The empty local set fails several rules at once and yields NoStorage, so storage is checked
  // first. Proximity 256 and a bare "+" both count as zero. A scope mismatch needs both publisher
  // scopes to be narrower than the local one: region against zone and node is refused, but region
  // against region and node is admitted, as is a publisher without a gravity scope. "ZONE" is read
  // regardless of case, while the unknown "galaxy" acts like no local scope.
  const Case cases[] = {
      {"empty local", {}, tags({"dorozivod.greedy.enabled"}), BlobPullVerdict::NoStorage},
      {"no storage tag", tags({"dorozivod.greedy.enabled", "dorozivod.greedy.proximity=3"}), {}, BlobPullVerdict::NoStorage},
      {"not enabled", tags({"dorozivod.blob.storage", "dorozivod.greedy.proximity=3"}), {}, BlobPullVerdict::GreedyDisabled},
      {"proximity 256", tags({"dorozivod.blob.storage", "dorozivod.greedy.enabled", "dorozivod.greedy.proximity=256"}), {},
       BlobPullVerdict::ProximityZero},
      {"proximity +", tags({"dorozivod.blob.storage", "dorozivod.greedy.enabled", "dorozivod.greedy.proximity=+"}), {},
       BlobPullVerdict::ProximityZero},
      {"unhealthy", local({"dorozivod:blob-storage-unhealthy"}), {}, BlobPullVerdict::StorageUnhealthy},
      {"mesh scope", local({}), tags({"dorozivod.greedy.scope=node", "dorozivod.gravity.scope=node"}), BlobPullVerdict::Admit},
      {"ZONE vs node/node", local({"dorozivod.greedy.scope=ZONE"}),
       tags({"dorozivod.greedy.scope=node", "dorozivod.gravity.scope=node"}), BlobPullVerdict::ScopeMismatch},
      {"zone vs node, no gravity", local({"dorozivod.greedy.scope=zone"}), tags({"dorozivod.greedy.scope=node"}),
       BlobPullVerdict::Admit},
      {"region vs zone/node", local({"dorozivod.greedy.scope=region"}),
       tags({"dorozivod.greedy.scope=zone", "dorozivod.gravity.scope=node"}), BlobPullVerdict::ScopeMismatch},
      {"region vs region", local({"dorozivod.greedy.scope=region"}),
       tags({"dorozivod.greedy.scope=region", "dorozivod.gravity.scope=node"}), BlobPullVerdict::Admit},
      {"galaxy ignored", local({"dorozivod.greedy.scope=galaxy"}),
       tags({"dorozivod.greedy.scope=node", "dorozivod.gravity.scope=node"}), BlobPullVerdict::Admit},
      {"node scope", local({"dorozivod.greedy.scope=node"}), tags({"dorozivod.greedy.scope=node"}), BlobPullVerdict::Admit},
  };
  for (const auto& c : cases) EXPECT_EQ(should_pull_blob(c.local, c.publisher), c.verdict) << c.name;
}

TEST(GravityPolicy, ValidationOrderAndMessages) {
  // Same convention as config_error: an empty string means that the policy was accepted.
  auto error = [](DataGravityPolicy p) {
    auto r = validate(p);
    return r ? std::string() : r.error().message();
  };
  auto with = [](auto edit) {
    DataGravityPolicy p;
    edit(p);
    return p;
  };
  EXPECT_EQ(error({}), "");
  // Sits just under the lower bound of 1.01. The message shows the float in its short form, 1.009,
  // and not the longer digits that widening to double would give.
  EXPECT_EQ(error(with([](auto& p) { p.emit_threshold_ratio = 1.009f; })),
            "data-gravity emit_threshold_ratio 1.009 outside [1.01, 10] or non-finite");
  EXPECT_EQ(error(with([](auto& p) { p.emit_threshold_ratio = 10.01f; })),
            "data-gravity emit_threshold_ratio 10.01 outside [1.01, 10] or non-finite");
  // Infinity is refused as well; only the field name is compared, so its printed form stays open.
  EXPECT_TRUE(error(with([](auto& p) { p.emit_threshold_ratio = INFINITY; })).starts_with("data-gravity emit_threshold_ratio"));
  EXPECT_EQ(error(with([](auto& p) { p.decay_half_life = std::chrono::seconds(0); })),
            "data-gravity decay_half_life must be non-zero");
  // Both fields are invalid here. The 33 characters kept are exactly the length of the expected
  // prefix, which drops the printed NaN.
  EXPECT_EQ(error(with([](auto& p) {
              p.decay_half_life = std::chrono::seconds(0);
              p.emit_threshold_ratio = NAN;
            })).substr(0, 33),
            "data-gravity emit_threshold_ratio") << "the ratio is checked first";
  EXPECT_EQ(error(with([](auto& p) { p.normalization_reference_rate = 1.49f; })),
            "data-gravity normalization_reference_rate 1.49 below floor 1.5 or non-finite");
  // The score is log(1 + rate) / log(1 + reference), so a rate equal to the reference gives 1. A
  // rate of 0.5 against 1000 gives log(1.5) / log(1001), about 0.059. The small tolerance absorbs
  // floating-point rounding.
  EXPECT_NEAR(heat_score(1000.0, 1000.0f), 1.0, 1e-12);
  EXPECT_NEAR(heat_score(0.5, 1000.0f), std::log(1.5) / std::log(1001.0), 1e-12);
  // Unclamped, 5000 against 1000 would score about 1.23. The result is capped at exactly 1, hence
  // the exact comparison.
  EXPECT_EQ(heat_score(5000.0, 1000.0f), 1.0);
  // A rate of -1 would take the logarithm of zero, which is minus infinity; negative rates have to
  // give exactly 0.
  EXPECT_EQ(heat_score(-1.0, 1000.0f), 0.0);
}

}  // namespace
}  // namespace vyx::greedy
