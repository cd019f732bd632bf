/*
 * Keeps one entry per blob hash in a sharded map: store_observed inserts or refreshes it within a
 * single write callback, and the readers return counts or copies, so no reference into the map
 * gets out.
 */
#include "storage/blob/refcount.h"

namespace vyx::blob {

std::shared_ptr<BlobRefcountTable> BlobRefcountTable::create() {
  return std::make_shared<BlobRefcountTable>();
}

void BlobRefcountTable::store_observed(const Hash32& hash, std::uint64_t size,
                                       std::uint64_t now_ms) {
  map_.write(hash, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(hash, RefcountEntry{true, size, now_ms, now_ms, 0});
    if (inserted) return;
    RefcountEntry& e = it->second;
    e.last_seen_ms = now_ms;
    // A repeated store normally changes only last_seen_ms: stores at 100 and 250 leave
    // first_seen_ms at 100. The size is taken again only for an entry not marked as stored.
    if (!e.stored) {
      e.stored = true;
      e.size = size;
    }
  });
}

std::uint64_t BlobRefcountTable::zero_refcount_count() const {
  std::uint64_t n = 0;
  map_.for_each_shard([&](const auto& map) {
    for (const auto& [hash, e] : map) n += e.refcount == 0 ? 1 : 0;
  });
  return n;
}

std::optional<RefcountEntry> BlobRefcountTable::entry(const Hash32& hash) const {
  return map_.read(hash, [](const RefcountEntry* e) -> std::optional<RefcountEntry> {
    if (e == nullptr) return std::nullopt;
    return *e;
  });
}

}  // namespace vyx::blob
