#include "storage/blob/refcount.h"

namespace vyx::blob {

std::shared_ptr<BlobRefcountTable> BlobRefcountTable::create() {
  return std::make_shared<BlobRefcountTable>();
}

void BlobRefcountTable::store_observed(const Hash32& hash, std::uint64_t size,
                                       std::uint64_t now_ms) {
  map_.with_exclusive(hash, [&](auto& map) {
    auto [it, inserted] = map.try_emplace(hash, RefcountEntry{true, size, now_ms, now_ms, 0});
    if (inserted) return;
    RefcountEntry& e = it->second;
    e.last_seen_ms = now_ms;
    if (!e.stored) {
      e.stored = true;
      e.size = size;
    }
  });
}

std::uint64_t BlobRefcountTable::zero_refcount_count() const {
  std::uint64_t n = 0;
  map_.for_each([&](const Hash32&, const RefcountEntry& e) { n += e.refcount == 0 ? 1 : 0; });
  return n;
}

std::optional<RefcountEntry> BlobRefcountTable::entry(const Hash32& hash) const {
  return map_.with_shared(hash, [&](const auto& map) -> std::optional<RefcountEntry> {
    auto it = map.find(hash);
    if (it == map.end()) return std::nullopt;
    return it->second;
  });
}

}  // namespace vyx::blob
