/*
 * Turns decaying counters into sparse reports. A tick has three phases: under the table lock it
 * decays the counters and collects decisions, with the lock released it awaits the sink, and
 * locked again it stores what the sink accepted. The stored values are the baseline of later
 * ticks, so a change is measured from the last accepted report and slow drift still adds up to
 * one. Policy checks and scoring are pure functions beside it.
 */
#include "storage/greedy/gravity.h"

#include <fmt/format.h>

#include <cmath>

#include "storage/greedy/settings.h"

namespace vyx::greedy {

std::string DataGravityPolicyError::message() const {
  switch (code) {
    case DataGravityPolicyErrc::RatioOutOfRange:
      return fmt::format("data-gravity emit_threshold_ratio {} outside [{}, {}] or non-finite", f32_text(value),
                         f32_text(kMinEmitRatio), f32_text(kMaxEmitRatio));
    case DataGravityPolicyErrc::ZeroHalfLife:
      return "data-gravity decay_half_life must be non-zero";
    case DataGravityPolicyErrc::GreedyNotEnabled:
      return "data-gravity requires greedy to be enabled first";
    case DataGravityPolicyErrc::ReferenceRateBelowFloor:
      return fmt::format("data-gravity normalization_reference_rate {} below floor {} or non-finite", f32_text(value),
                         f32_text(kReferenceRateFloor));
    case DataGravityPolicyErrc::ZeroTickInterval:
      return "data-gravity tick_interval must be non-zero";
  }
  return {};
}

std::expected<void, DataGravityPolicyError> validate(const DataGravityPolicy& p) {
  const float r = p.emit_threshold_ratio;
  // NaN compares false with both bounds, so the range tests alone would let it through. The bounds
  // themselves, 1.01 and 10, pass.
  if (!std::isfinite(r) || r < kMinEmitRatio || r > kMaxEmitRatio) {
    return std::unexpected(DataGravityPolicyError{DataGravityPolicyErrc::RatioOutOfRange, r});
  }
  // A negative half-life is refused under the same code as zero.
  if (p.decay_half_life.count() <= 0) return std::unexpected(DataGravityPolicyError{DataGravityPolicyErrc::ZeroHalfLife});
  const float ref = p.normalization_reference_rate;
  if (!std::isfinite(ref) || ref < kReferenceRateFloor) {
    return std::unexpected(DataGravityPolicyError{DataGravityPolicyErrc::ReferenceRateBelowFloor, ref});
  }
  return {};
}

double heat_score(double v, float reference_rate) {
  if (!std::isfinite(v) || v <= 0.0) return 0.0;
  // The floor keeps the divisor at ln 2.5 or more, so a reference of 0 cannot divide by zero. With
  // a reference of 1000, a value of 31 scores ln 32 / ln 1001, about 0.50.
  const double ref = std::max(static_cast<double>(reference_rate), static_cast<double>(kReferenceRateFloor));
  return std::clamp(std::log1p(v) / std::log1p(ref), 0.0, 1.0);
}

rt::awaitable<void> gravity_tick(std::shared_ptr<GravityState> state, meshblob::HeatClock::time_point now) {
  struct Decision {
    std::uint64_t origin;
    std::optional<double> announce;  // nothing: withdraw
  };
  // Holds copies of origins and values, not iterators, because the table may change while the lock
  // is released.
  std::vector<Decision> decisions;
  const double ratio = state->policy.emit_threshold_ratio;
  {
    std::lock_guard lock(state->table_mutex);
    for (auto& [origin, counter] : state->table) {
      counter.decay_to(now);
      if (!state->policy.enabled) continue;
      const double v = counter.value;
      if (!std::isfinite(v) || v < 0.0) continue;
      if (!counter.last_emitted) {
        if (v > 0.0) decisions.push_back({origin, v});
        continue;
      }
      const double e = *counter.last_emitted;
      if (v == 0.0) {
        if (e > 0.0) decisions.push_back({origin, std::nullopt});
        continue;
      }
      // The floor tests come first, so the divisions run only on values above it. With a ratio of
      // 2 and 10 last reported, 20 and 5 are both reported, while 15 is not (1.5 one way, 0.67 the
      // other).
      if (v <= meshblob::kHeatFloor || e <= meshblob::kHeatFloor || v / e >= ratio || e / v >= ratio) {
        decisions.push_back({origin, v});
      }
    }
  }
  if (decisions.empty()) co_return;
  HeatSink::Batch batch;
  for (const auto& d : decisions) {
    if (d.announce) {
      batch.emplace_back(d.origin, heat_score(*d.announce, state->policy.normalization_reference_rate));
    } else {
      batch.emplace_back(d.origin, std::nullopt);
    }
  }
  // A refused report leaves the emitted values alone: the same changes go again next tick.
  if (!co_await state->sink->announce_heat_batch(std::move(batch))) co_return;
  std::lock_guard lock(state->table_mutex);
  for (const auto& d : decisions) {
    // The entry may have gone during the await, hence the lookup. What is stored is the raw value
    // the decision was based on, not its score or the counter's present value; a withdrawal stores
    // 0, which keeps a counter still at 0 silent on later ticks.
    if (auto it = state->table.find(d.origin); it != state->table.end()) it->second.last_emitted = d.announce.value_or(0.0);
  }
}

}  // namespace vyx::greedy
