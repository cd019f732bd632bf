#pragma once

// Data gravity: one decaying heat counter per publisher origin, decayed on a periodic tick whose
// significant changes are reported to a heat sink (the mesh node publishes them as heat tags).

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/rt/runtime.h"
#include "storage/meshblob/heat.h"

namespace vyx::greedy {

// Where gravity reports heat; each operation ends with success or a failure text.
class HeatSink {
 public:
  using Result = std::expected<void, std::string>;
  // (origin, score) announces that origin's heat; (origin, nothing) withdraws it.
  using Batch = std::vector<std::pair<std::uint64_t, std::optional<double>>>;
  virtual ~HeatSink() = default;
  virtual rt::awaitable<Result> announce_heat(std::uint64_t origin, double score) = 0;
  virtual rt::awaitable<Result> withdraw_heat(std::uint64_t origin) = 0;
  virtual rt::awaitable<Result> announce_heat_batch(Batch batch) = 0;
};

struct DataGravityPolicy {
  std::chrono::seconds decay_half_life{1800};
  // A value is reported again once it has grown or shrunk by this factor.
  float emit_threshold_ratio = 2.0f;
  // The read rate that scores 1.0.
  float normalization_reference_rate = 1000.0f;
  // When false, counters still decay but nothing is reported.
  bool enabled = true;
};

inline constexpr float kMinEmitRatio = 1.01f, kMaxEmitRatio = 10.0f, kReferenceRateFloor = 1.5f;
inline constexpr std::chrono::milliseconds kDefaultGravityTick{500};

enum class DataGravityPolicyErrc : std::uint8_t {
  RatioOutOfRange = 0,  // "data-gravity emit_threshold_ratio {} outside [{}, {}] or non-finite"
  ZeroHalfLife = 1,     // "data-gravity decay_half_life must be non-zero"
  GreedyNotEnabled = 2,  // "data-gravity requires greedy to be enabled first"
  ReferenceRateBelowFloor = 3,  // "data-gravity normalization_reference_rate {} below floor {} or non-finite"
  ZeroTickInterval = 4,         // "data-gravity tick_interval must be non-zero"
};

struct DataGravityPolicyError {
  DataGravityPolicyErrc code = DataGravityPolicyErrc::GreedyNotEnabled;
  float value = 0.0f;
  std::string message() const;
  bool operator==(const DataGravityPolicyError&) const = default;
};

// Ratio, then half-life, then reference rate.
std::expected<void, DataGravityPolicyError> validate(const DataGravityPolicy& policy);

// ln(1 + v) / ln(1 + max(reference, 1.5)), clamped to [0, 1]; 0 for v not finite or not positive.
double heat_score(double value, float reference_rate);

// What a greedy runtime holds while gravity is on. The heat table has its own mutex.
struct GravityState {
  DataGravityPolicy policy;
  std::shared_ptr<HeatSink> sink;
  std::mutex table_mutex;
  std::map<std::uint64_t, meshblob::HeatCounter> table;  // guarded by table_mutex
};

// One tick over `state`: decays every counter to `now`, reports what changed enough in one
// batch, and records what was reported once the sink accepted it. Holds no lock while the sink
// works.
rt::awaitable<void> gravity_tick(std::shared_ptr<GravityState> state, meshblob::HeatClock::time_point now);

}  // namespace vyx::greedy
