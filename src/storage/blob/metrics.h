#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vyx::blob {

// The counters of a blob store at one moment, rendered as Prometheus text under the prefix
// `dorozivod_blob`. The mesh blob store counts them; this record only carries them.
struct BlobMetricsSnapshot {
  std::uint64_t blobs_stored = 0;
  std::uint64_t blobs_fetched = 0;
  std::uint64_t bytes_stored = 0;
  // Held chunks whose damaged bytes a store replaced with the good ones.
  std::uint64_t chunks_replaced = 0;
  std::uint64_t gc_swept = 0;
  std::uint64_t disk_used_bytes = 0;
  std::uint64_t disk_capacity_bytes = 0;
  std::uint64_t overflow_pushes_admitted = 0;
  std::uint64_t overflow_push_errors = 0;
  std::uint64_t overflow_pushed_bytes = 0;
  std::uint64_t overflow_rejected_no_target = 0;
  // Receive-side admission rejections, one counter per reason.
  std::uint64_t rejected_no_storage_cap = 0;
  std::uint64_t rejected_not_participating = 0;
  std::uint64_t rejected_sender_not_overflowing = 0;
  std::uint64_t rejected_unhealthy = 0;
  std::uint64_t rejected_scope_mismatch = 0;
  std::uint64_t rejected_insufficient_disk = 0;
  std::uint64_t high_water_triggered = 0;
  std::uint64_t low_water_cleared = 0;
  double overflow_disk_ratio = 0.0;
  bool overflow_active = false;

  // The exposition text: seventeen HELP/TYPE blocks in fixed order, every sample labelled with
  // the escaped `adapter_label`; `zero_refcount` is the gauge of blobs awaiting collection.
  std::string to_prometheus_text(std::string_view adapter_label, std::uint64_t zero_refcount) const;
};

}  // namespace vyx::blob
