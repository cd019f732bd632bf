#pragma once

// The greedy cache's counters: four per cached channel (at most 1024 channels get rows of
// their own, later ones share the "__overflow__" row) and sixteen node-wide values, copied
// into a snapshot and rendered as Prometheus text.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/sharded_map.h"
#include "crypto/xxh3.h"

namespace vyx::greedy {

inline constexpr std::size_t kChannelRowCap = 1024;
inline constexpr std::string_view kOverflowRow = "__overflow__";

struct GreedyChannelMetricsAtomic {
  std::atomic<std::uint64_t> cache_hits{0};      // nothing counts them yet
  std::atomic<std::uint64_t> serve_count{0};     // nothing counts them yet
  std::atomic<std::uint64_t> evictions{0};
  std::atomic<std::uint64_t> bytes_resident{0};  // a gauge
};

// The node-wide values, by index.
enum class Global : std::size_t {
  RejectScope = 0,
  RejectIntent = 1,
  RejectColocation = 2,
  RejectCapacity = 3,     // nothing counts it yet
  RejectBandwidth = 4,
  IoBudgetUsed = 5,       // a gauge nothing sets yet
  DroppedOverloaded = 6,
  HeatUnattributed = 7,   // nothing counts it yet
  PullsAdmitted = 8,
  PullsRejectedFirst = 9,  // 9 + verdict code, codes 0 to 4
  PrefetchOk = 14,
  PrefetchErr = 15,
};
inline constexpr std::size_t kGlobalCount = 16;

struct GreedyChannelMetrics {
  std::string channel;
  std::uint64_t cache_hits = 0, serve_count = 0, evictions = 0, bytes_resident = 0;
  bool operator==(const GreedyChannelMetrics&) const = default;
};

struct GreedyMetricsSnapshot {
  std::vector<GreedyChannelMetrics> channels;  // by name, ascending byte order
  std::array<std::uint64_t, kGlobalCount> global{};
};

// Shared by the runtime and its tasks; every update is one atomic operation.
class GreedyMetricsRegistry {
 public:
  // The channel's counters, created on first use; from the 1025th channel on, the overflow row.
  std::shared_ptr<GreedyChannelMetricsAtomic> for_channel(std::string_view channel);
  std::atomic<std::uint64_t>& global(Global g) { return global_[static_cast<std::size_t>(g)]; }
  std::atomic<std::uint64_t>& global_at(std::size_t i) { return global_[i]; }
  // Not one consistent cut: values may move while it is taken.
  GreedyMetricsSnapshot snapshot() const;

 private:
  core::ShardedMap<std::string, std::shared_ptr<GreedyChannelMetricsAtomic>, crypto::FastHash> channels_;
  std::array<std::atomic<std::uint64_t>, kGlobalCount> global_{};
};

// A label value with backslash, double quote and line feed escaped.
std::string escape_label(std::string_view text);
std::string prometheus_text(const GreedyMetricsSnapshot& snapshot);

}  // namespace vyx::greedy
