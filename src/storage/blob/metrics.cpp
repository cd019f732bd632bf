/*
 * Renders one snapshot as Prometheus exposition text by appending to a single string. Small
 * lambdas write a header and one sample for each plain metric, while the rejection counters share
 * one header and differ in their `reason` label. The adapter label is escaped once up front and
 * reused in every sample.
 */
#include "storage/blob/metrics.h"

#include <iterator>

#include "core/format.h"

namespace vyx::blob {

namespace {

// Works byte by byte, so multi-byte characters pass through unchanged. A raw quote or line feed
// would end the label value or the sample line too early; a"b becomes a\"b. The backslash is
// escaped as well, so that an original backslash cannot be read as the start of an escape.
std::string escape_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (char c : label) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Holds views only; the names, types and help texts used below are string literals, so they
// outlive the rendering.
struct Block {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

// Help text goes in unescaped, so it must not contain a line feed or a stray backslash.
void header(std::string& out, const Block& b) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", b.name, b.help, b.name,
                 b.type);
}

}  // namespace

std::string BlobMetricsSnapshot::to_prometheus_text(std::string_view adapter_label,
                                                    std::uint64_t zero_refcount) const {
  // Only the caller's label needs escaping; the metric names and reasons are fixed literals.
  const std::string label = escape_label(adapter_label);
  std::string out;
  out.reserve(4096);
  // Doubled braces in the format string produce literal ones. With label a and value 3 the sample
  // reads dorozivod_blobs_stored_total{adapter="a"} 3. The value arrives as text, so integers, the
  // 1/0 flag and the fixed-point ratio share this path.
  auto sample = [&](const Block& b, const std::string& value) {
    header(out, b);
    fmt::format_to(std::back_inserter(out), "{}{{adapter=\"{}\"}} {}\n", b.name, label, value);
  };
  auto counter = [&](std::string_view name, std::string_view help, std::uint64_t v) {
    sample({name, "counter", help}, std::to_string(v));
  };
  auto gauge = [&](std::string_view name, std::string_view help, std::string value) {
    sample({name, "gauge", help}, value);
  };

  counter("dorozivod_blobs_stored_total", "Successful blob stores.", blobs_stored);
  counter("dorozivod_blobs_fetched_total", "Successful blob fetches.", blobs_fetched);
  counter("dorozivod_blob_bytes_stored_total", "Bytes accepted by store.", bytes_stored);
  counter("dorozivod_blob_gc_swept_total", "Blobs removed by GC sweep.", gc_swept);
  // The snapshot has no field for this count, so it comes from the parameter.
  gauge("dorozivod_blob_gc_pending", "Zero-refcount blobs waiting on retention floor.",
        std::to_string(zero_refcount));
  gauge("dorozivod_blob_disk_used_bytes", "Bytes the adapter currently holds.",
        std::to_string(disk_used_bytes));
  gauge("dorozivod_blob_disk_capacity_bytes", "Operator-configured disk cap.",
        std::to_string(disk_capacity_bytes));
  counter("dorozivod_blob_overflow_pushes_admitted_total",
          "Successful overflow pushes (Accepted ack).", overflow_pushes_admitted);
  counter("dorozivod_blob_overflow_push_errors_total",
          "Send-side overflow failures (non-Accepted ack + transport errors).",
          overflow_push_errors);
  counter("dorozivod_blob_overflow_pushed_bytes_total",
          "Bytes pushed via overflow (sum of size_bytes on Accepted).", overflow_pushed_bytes);
  counter("dorozivod_blob_overflow_rejected_no_target_total",
          "Tick computed a cold candidate but no overflow-enabled peer was reachable.",
          overflow_rejected_no_target);

  // Written by hand instead of through `counter`, because that would repeat HELP and TYPE for
  // every reason, and the format allows one of each per metric name.
  const Block rejected{"dorozivod_blob_overflow_rejected_total", "counter",
                       "Receive-side admission rejections by reason."};
  header(out, rejected);
  const std::pair<std::string_view, std::uint64_t> reasons[] = {
      {"no_storage_cap", rejected_no_storage_cap},
      {"not_participating", rejected_not_participating},
      {"sender_not_overflowing", rejected_sender_not_overflowing},
      {"unhealthy", rejected_unhealthy},
      {"scope_mismatch", rejected_scope_mismatch},
      {"insufficient_disk", rejected_insufficient_disk},
  };
  // Every reason is written even at zero, so the set of series stays the same from one scrape to
  // the next.
  for (const auto& [reason, v] : reasons) {
    fmt::format_to(std::back_inserter(out), "{}{{adapter=\"{}\",reason=\"{}\"}} {}\n",
                   rejected.name, label, reason, v);
  }

  counter("dorozivod_blob_overflow_high_water_triggered_total",
          "Hysteresis transitions from inactive to active (false -> true).", high_water_triggered);
  counter("dorozivod_blob_overflow_low_water_cleared_total",
          "Hysteresis transitions from active to inactive (true -> false).", low_water_cleared);
  gauge("dorozivod_blob_overflow_active",
        "1 iff the overflow tick is actively shedding (hysteresis high).",
        overflow_active ? "1" : "0");
  // Rounded to three decimals: 0.98765 is shown as 0.988.
  gauge("dorozivod_blob_overflow_disk_ratio",
        "Local disk usage ratio observed at the most recent tick.",
        fmt::format("{:.3f}", overflow_disk_ratio));
  counter("dorozivod_blob_chunks_replaced_total",
          "Held chunks whose damaged bytes a store replaced with the good ones.", chunks_replaced);
  return out;
}

}  // namespace vyx::blob
