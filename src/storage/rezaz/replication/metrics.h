#pragma once

// The counters and lag gauges of replicated channels, their registry and their text form
// (Prometheus exposition, metric names beginning "dorozivod_", one `channel` label).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sharded_map.h"
#include "crypto/xxh3.h"

namespace vyx::rezaz::replication {

// A lag gauge holding this has no value; writers saturate one below it.
inline constexpr std::uint64_t kNoLag = UINT64_MAX;
inline constexpr std::uint64_t kMaxLag = UINT64_MAX - 1;
// A divergence seq holding this has no value.
inline constexpr std::uint64_t kNotDiverged = UINT64_MAX;

struct ChannelCounters {
  std::atomic<std::uint64_t> leader_lag_us{kNoLag};
  std::atomic<std::uint64_t> replica_lag_us{kNoLag};
  std::atomic<std::uint64_t> sync_bytes{0};
  std::atomic<std::uint64_t> leader_changes{0};
  std::atomic<std::uint64_t> under_capacity{0};
  std::atomic<std::uint64_t> skip_ahead{0};
  std::atomic<std::uint64_t> election_thrash{0};
  std::atomic<std::uint64_t> witness_withdrawals{0};
  std::atomic<std::uint64_t> announce_divergence{0};
  // Where the channel's log parted from its leader's (the lowest of the channels sharing the
  // entry), or kNotDiverged.
  std::atomic<std::uint64_t> diverged_at{kNotDiverged};
  void record_divergence(std::uint64_t seq) noexcept;
};

struct ChannelMetrics {
  std::optional<double> leader_lag;   // seconds
  std::optional<double> replica_lag;  // seconds
  std::string channel;
  std::uint64_t sync_bytes = 0;
  std::uint64_t leader_changes = 0;
  std::uint64_t under_capacity = 0;
  std::uint64_t skip_ahead = 0;
  std::uint64_t election_thrash = 0;
  std::uint64_t witness_withdrawals = 0;
  std::uint64_t announce_divergence = 0;
  std::optional<std::uint64_t> diverged_at;
};

struct ReplicationMetricsSnapshot {
  std::vector<ChannelMetrics> rows;  // by channel name, ascending bytes
  // The lag gauges and the counters; after them, one line per divergent channel,
  // dorozivod_replication_diverged_at_seq{channel="..."} <seq> (nothing while none diverged).
  std::string prometheus_text() const;
};

// Channels past this many share the entry named "__overflow__".
inline constexpr std::size_t kMaxMetricChannels = 1024;
inline constexpr std::string_view kOverflowChannel = "__overflow__";

class ReplicationMetricsRegistry {
 public:
  // The channel's entry: an existing one is reused; a new one past the cap is the shared
  // overflow entry instead.
  std::shared_ptr<ChannelCounters> entry_for(const std::string& channel);
  ReplicationMetricsSnapshot snapshot() const;
  std::size_t size() const { return map_.size(); }

 private:
  core::ShardedMap<std::string, std::shared_ptr<ChannelCounters>, crypto::FastHash> map_;
};

// Backslash, double quote, line feed and carriage return escaped; everything else as it is.
std::string escape_label(std::string_view text);
// Six decimals, then trailing zeros and a trailing point removed: 1.5, 2, 0.0015.
std::string format_seconds(double v);
// Microseconds of a duration in nanoseconds (negative as zero), saturating below kNoLag.
std::uint64_t lag_us(std::int64_t nanos);

}  // namespace vyx::rezaz::replication
