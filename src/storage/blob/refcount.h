#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "core/sharded_map.h"
#include "storage/blob/error.h"

namespace vyx::blob {

// What a store knows about one blob it wrote.
struct RefcountEntry {
  bool stored = false;
  std::uint64_t size = 0;           // length when first recorded as stored
  std::uint64_t first_seen_ms = 0;  // Unix milliseconds
  std::uint64_t last_seen_ms = 0;   // Unix milliseconds, last time recorded as stored
  std::uint32_t refcount = 0;       // references held; nothing raises it yet
  bool operator==(const RefcountEntry&) const = default;
};

// Every blob a store has written, with the reference count garbage collection would consult.
// Shared between the store and its tasks; safe for concurrent use.
class BlobRefcountTable {
 public:
  static std::shared_ptr<BlobRefcountTable> create();

  // Records that `hash` was written at `now_ms`: a new entry, or a later last-seen time.
  void store_observed(const Hash32& hash, std::uint64_t size, std::uint64_t now_ms);

  // Entries whose refcount is 0, counted part by part (no atomic snapshot).
  std::uint64_t zero_refcount_count() const;

  std::optional<RefcountEntry> entry(const Hash32& hash) const;

 private:
  core::ShardedMap<Hash32, RefcountEntry, Hash32Hash> map_;
};

}  // namespace vyx::blob
