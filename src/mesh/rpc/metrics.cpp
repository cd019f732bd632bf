/*
 * Counts calls and handler runs per service and copies the counts out on request. for_service
 * finds or creates a service's shared record; the handler hooks and CallMetricsGuard then update
 * it through relaxed atomics, without going back to the map. snapshot reads the same atomics one
 * by one, so the fields of a busy service may stem from slightly different moments.
 */
#include "mesh/rpc/metrics.h"

#include "crypto/xxh3.h"
#include "mesh/rpc/observer.h"

#include <algorithm>

namespace vyx::mesh::rpc {

// Gives the index of the first bound, in seconds, that is not below the elapsed time, so a value
// equal to a bound belongs to that bound's bucket: 5,000,000 ns becomes 0.005 s and lands at the
// first bound of at least 0.005. A time above all bounds gives size(), so bucket arrays need one
// slot more than there are bounds.
std::size_t latency_bucket(std::uint64_t elapsed_ns) noexcept {
  const double s = static_cast<double>(elapsed_ns) / 1e9;
  for (std::size_t i = 0; i < kLatencyBucketBounds.size(); ++i) {
    if (kLatencyBucketBounds[i] >= s) return i;
  }
  return kLatencyBucketBounds.size();
}

void ServiceMetricsAtomic::handler_started() noexcept {
  handler_invocations_total.fetch_add(1, std::memory_order_relaxed);
  handler_in_flight.fetch_add(1, std::memory_order_relaxed);
}

// Pairs with one handler_started, or the in-flight count drifts. A panicked run still counts
// towards the duration figures.
void ServiceMetricsAtomic::handler_finished(std::uint64_t elapsed_ns, bool panicked) noexcept {
  handler_in_flight.fetch_sub(1, std::memory_order_relaxed);
  handler_duration_sum_ns.fetch_add(elapsed_ns, std::memory_order_relaxed);
  handler_duration_count.fetch_add(1, std::memory_order_relaxed);
  handler_duration_buckets[latency_bucket(elapsed_ns)].fetch_add(1, std::memory_order_relaxed);
  if (panicked) handler_panics_total.fetch_add(1, std::memory_order_relaxed);
}

std::size_t RpcMetricsRegistry::NameHash::operator()(std::string_view s) const noexcept {
  return static_cast<std::size_t>(crypto::xxh3_64(s));
}

std::shared_ptr<ServiceMetricsAtomic> RpcMetricsRegistry::for_service(std::string_view service) {
  // The pointer is copied inside the callback, so the record stays alive for the caller whatever
  // happens to the map entry.
  auto found = map_.read(service, [](const std::shared_ptr<ServiceMetricsAtomic>* v) {
    return v ? *v : std::shared_ptr<ServiceMetricsAtomic>();
  });
  if (found) return found;
  std::string_view name = service;
  // At the cap, a new name is counted under the shared overflow record while known names keep
  // their own. The second lookup matters because another thread may have added the name since the
  // read above.
  if (map_.size() >= kMaxMetricServices && !map_.contains(service)) name = kOverflowService;
  return map_.write(name, [&](auto& m) {
    auto it = m.find(name);
    // Looks again inside the write, so two threads that both missed the name in the read end up
    // with one record and no counts are split.
    if (it == m.end()) it = m.emplace(std::string(name), std::make_shared<ServiceMetricsAtomic>()).first;
    return it->second;
  });
}

RpcMetricsSnapshot RpcMetricsRegistry::snapshot() const {
  RpcMetricsSnapshot out;
  out.services.reserve(map_.size());
  auto load = [](const auto& a) { return a.load(std::memory_order_relaxed); };
  // Goes shard by shard, so a service added to a shard already visited shows up only in a later
  // snapshot.
  map_.for_each_shard([&](const auto& m) {
    for (const auto& [name, rec] : m) {
      ServiceMetrics s{};
      s.service = name;
      for (const auto& b : rec->latency_buckets) s.latency_buckets.push_back(load(b));
      for (const auto& b : rec->handler_duration_buckets) s.handler_duration_buckets.push_back(load(b));
      s.calls_total = load(rec->calls_total);
      s.errors_no_route = load(rec->errors_no_route);
      s.errors_timeout = load(rec->errors_timeout);
      s.errors_server = load(rec->errors_server);
      s.errors_transport = load(rec->errors_transport);
      s.in_flight = load(rec->in_flight);
      s.latency_sum_ns = load(rec->latency_sum_ns);
      s.latency_count = load(rec->latency_count);
      s.handler_invocations_total = load(rec->handler_invocations_total);
      s.handler_panics_total = load(rec->handler_panics_total);
      s.handler_in_flight = load(rec->handler_in_flight);
      s.handler_duration_sum_ns = load(rec->handler_duration_sum_ns);
      s.handler_duration_count = load(rec->handler_duration_count);
      s.streaming_chunks_emitted_total = load(rec->streaming_chunks_emitted_total);
      s.streaming_chunks_dropped_total = load(rec->streaming_chunks_dropped_total);
      s.capability_denied_total = load(rec->capability_denied_total);
      s.relayed_flow_control_rejections = load(rec->relayed_flow_control_rejections);
      s.origin_mismatches = load(rec->origin_mismatches);
      s.overload_rejections = load(rec->overload_rejections);
      out.services.push_back(std::move(s));
    }
  });
  // Shard and hash order mean nothing to a reader; sorting by name keeps the output order steady
  // between snapshots.
  std::stable_sort(out.services.begin(), out.services.end(),
                   [](const ServiceMetrics& a, const ServiceMetrics& b) { return a.service < b.service; });
  out.observer_dropped_total = observer_dropped_total();
  return out;
}

// `metrics` must not be null: it is used here and in the destructor without a check. Holding the
// shared pointer keeps the record alive until the call is counted.
CallMetricsGuard::CallMetricsGuard(std::shared_ptr<ServiceMetricsAtomic> metrics)
    : started_(std::chrono::steady_clock::now()), metrics_(std::move(metrics)) {
  metrics_->in_flight.fetch_add(1, std::memory_order_relaxed);
}

CallMetricsGuard::~CallMetricsGuard() {
  metrics_->in_flight.fetch_sub(1, std::memory_order_relaxed);
  // A guard dropped before an outcome was set lowers in_flight but adds nothing to the totals,
  // latency or errors.
  if (outcome_ == kUnset) return;
  metrics_->calls_total.fetch_add(1, std::memory_order_relaxed);
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  // A negative difference is taken as 0, since the cast to unsigned would turn it into a huge
  // latency.
  const std::uint64_t ns =
      elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
  metrics_->latency_sum_ns.fetch_add(ns, std::memory_order_relaxed);
  metrics_->latency_count.fetch_add(1, std::memory_order_relaxed);
  metrics_->latency_buckets[latency_bucket(ns)].fetch_add(1, std::memory_order_relaxed);
  switch (outcome_) {
    case kNoRoute: metrics_->errors_no_route.fetch_add(1, std::memory_order_relaxed); break;
    case kTimeout: metrics_->errors_timeout.fetch_add(1, std::memory_order_relaxed); break;
    case kServer: metrics_->errors_server.fetch_add(1, std::memory_order_relaxed); break;
    case kTransport: metrics_->errors_transport.fetch_add(1, std::memory_order_relaxed); break;
    // Any other outcome has no error counter; it is already in calls_total and the latency
    // figures, as failed calls are too.
    default: break;
  }
}

}  // namespace vyx::mesh::rpc
