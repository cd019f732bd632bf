#pragma once

// The per-file options of a log: retention limits, flushing policy, buffer sizes.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "storage/rezaz/replication_config.h"

namespace vyx::rezaz {

// When a persistent file flushes to stable storage besides close and explicit sync. The flush
// itself runs on a background task, never on the append path.
struct FsyncPolicy {
  enum class Kind : std::uint8_t {
    Never,            // no flush on append (the default)
    EveryN,           // wake the flush task after every `n` appended events (0 counts as 1)
    Interval,         // flush every `interval`; a zero interval starts no task
    IntervalOrBytes,  // wake after every `max_bytes` written; also flush every `interval`
  };
  Kind kind = Kind::Never;
  std::uint64_t n = 0;
  std::uint64_t max_bytes = 0;
  std::chrono::nanoseconds interval{0};

  static FsyncPolicy never() { return {}; }
  static FsyncPolicy every_n(std::uint64_t n) { return {.kind = Kind::EveryN, .n = n}; }
  static FsyncPolicy every(std::chrono::nanoseconds d) {
    return {.kind = Kind::Interval, .interval = d};
  }
  static FsyncPolicy interval_or_bytes(std::uint64_t max_bytes, std::chrono::nanoseconds d) {
    return {.kind = Kind::IntervalOrBytes, .max_bytes = max_bytes, .interval = d};
  }
};

inline constexpr std::uint64_t kMaxHeapCapacityHint = 67'108'864;

struct RezazFileConfig {
  // Keep at most this many events.
  std::optional<std::uint64_t> retention_max_events;
  // Keep at most this many bytes, counted as 20 per entry plus each non-inline payload.
  std::optional<std::uint64_t> retention_max_bytes;
  // Keep only events younger than this many nanoseconds.
  std::optional<std::uint64_t> retention_max_age_ns;
  // Id of the blob adapter that serves this channel's payload references.
  std::optional<std::string> blob_adapter_id;
  FsyncPolicy fsync_policy;
  // Initial capacity of an in-memory file's payload buffer, capped at kMaxHeapCapacityHint.
  std::uint64_t heap_capacity_hint = kMaxHeapCapacityHint;
  // Capacity of each tail subscriber's queue; 0 counts as 1.
  std::uint64_t tail_buffer_size = 1024;
  // Back the file with files under the manager's directory.
  bool persistent = false;
  // Persistent: a log that fails its own checks at open is emptied instead of refused. Only for
  // logs whose writer stores their one verified content again (the chunk files of a blob store).
  bool discard_damaged = false;
  // Persistent: while open, reserve space past each file's content so that appends seldom
  // allocate (a sync then flushes data alone). A log written once and then only read (a blob
  // store's chunk) gains nothing from it and would hold up to twice its size on disk.
  bool reserve_space = true;
  // Replicate the channel over the mesh (needs Rezaz::enable_replication).
  std::optional<ReplicationConfig> replication;
};

// Milliseconds of the bindings' retention_max_age_ms as nanoseconds, saturating.
constexpr std::uint64_t retention_age_ns_from_ms(std::uint64_t ms) noexcept {
  return ms > UINT64_MAX / 1'000'000 ? UINT64_MAX : ms * 1'000'000;
}

}  // namespace vyx::rezaz
