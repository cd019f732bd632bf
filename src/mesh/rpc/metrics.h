// Per-service counters of calls and handler runs with two latency histograms.
#pragma once

#include "core/sharded_map.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vyx::mesh::rpc {

// Upper bounds in seconds; a twelfth bucket takes everything above 10 s. Each observation
// lands in exactly one bucket (they are not cumulative).
inline constexpr std::array<double, 11> kLatencyBucketBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                                                0.5,   1,    2.5,   5,    10};
inline constexpr std::size_t kLatencyBuckets = kLatencyBucketBounds.size() + 1;
std::size_t latency_bucket(std::uint64_t elapsed_ns) noexcept;

// The live record of one service, shared by its calls, servers and handler tasks. Every field
// is updated with single atomic operations.
struct ServiceMetricsAtomic {
  std::array<std::atomic<std::uint64_t>, kLatencyBuckets> latency_buckets{};
  std::array<std::atomic<std::uint64_t>, kLatencyBuckets> handler_duration_buckets{};
  std::atomic<std::uint64_t> calls_total{0};
  std::atomic<std::uint64_t> errors_no_route{0};
  std::atomic<std::uint64_t> errors_timeout{0};
  std::atomic<std::uint64_t> errors_server{0};
  std::atomic<std::uint64_t> errors_transport{0};
  std::atomic<std::int64_t> in_flight{0};
  std::atomic<std::uint64_t> latency_sum_ns{0};
  std::atomic<std::uint64_t> latency_count{0};
  std::atomic<std::uint64_t> handler_invocations_total{0};
  std::atomic<std::uint64_t> handler_panics_total{0};
  std::atomic<std::int64_t> handler_in_flight{0};
  std::atomic<std::uint64_t> handler_duration_sum_ns{0};
  std::atomic<std::uint64_t> handler_duration_count{0};
  std::atomic<std::uint64_t> streaming_chunks_emitted_total{0};
  std::atomic<std::uint64_t> streaming_chunks_dropped_total{0};
  std::atomic<std::uint64_t> capability_denied_total{0};
  std::atomic<std::uint64_t> relayed_flow_control_rejections{0};
  std::atomic<std::uint64_t> origin_mismatches{0};
  // Calls refused because the service already ran its limit of concurrent handlers.
  std::atomic<std::uint64_t> overload_rejections{0};

  void handler_started() noexcept;
  void handler_finished(std::uint64_t elapsed_ns, bool panicked) noexcept;
};

// A plain copy of one record.
struct ServiceMetrics {
  std::string service;
  std::vector<std::uint64_t> latency_buckets;
  std::vector<std::uint64_t> handler_duration_buckets;
  std::uint64_t calls_total, errors_no_route, errors_timeout, errors_server, errors_transport;
  std::int64_t in_flight;
  std::uint64_t latency_sum_ns, latency_count, handler_invocations_total, handler_panics_total;
  std::int64_t handler_in_flight;
  std::uint64_t handler_duration_sum_ns, handler_duration_count, streaming_chunks_emitted_total,
      streaming_chunks_dropped_total, capability_denied_total, relayed_flow_control_rejections, origin_mismatches,
      overload_rejections;
};

struct RpcMetricsSnapshot {
  std::vector<ServiceMetrics> services;  // sorted by service name, byte-wise
  std::uint64_t observer_dropped_total = 0;
};

inline constexpr std::size_t kMaxMetricServices = 4096;
inline constexpr std::string_view kOverflowService = "__overflow__";

// One per node. Records are created on first use and never removed; past 4096 names, new
// names share the "__overflow__" record.
class RpcMetricsRegistry {
 public:
  std::shared_ptr<ServiceMetricsAtomic> for_service(std::string_view service);
  RpcMetricsSnapshot snapshot() const;

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };
  core::ShardedMap<std::string, std::shared_ptr<ServiceMetricsAtomic>, NameHash, std::equal_to<>> map_;
};

// The calling side's record of one unary call: creation counts it in flight; the drop counts
// the outcome unless it was left unset.
class CallMetricsGuard {
 public:
  enum Outcome : std::uint8_t { kOk = 0, kNoRoute = 1, kTimeout = 2, kServer = 3, kTransport = 4, kUnset = 255 };
  explicit CallMetricsGuard(std::shared_ptr<ServiceMetricsAtomic> metrics);
  ~CallMetricsGuard();
  CallMetricsGuard(const CallMetricsGuard&) = delete;
  CallMetricsGuard& operator=(const CallMetricsGuard&) = delete;
  void set_outcome(Outcome o) noexcept { outcome_ = o; }

 private:
  std::chrono::steady_clock::time_point started_;
  std::shared_ptr<ServiceMetricsAtomic> metrics_;
  Outcome outcome_ = kUnset;
};

}  // namespace vyx::mesh::rpc
