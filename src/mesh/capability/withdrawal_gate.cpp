#include "mesh/capability/withdrawal_gate.h"

#include <algorithm>
#include <vector>

namespace vyx::mesh::capability {

bool WithdrawalSeqGate::admit(std::uint64_t sender, std::uint64_t subject, std::uint64_t seq) {
  const std::uint64_t stamp = clock_.fetch_add(1, std::memory_order_relaxed);
  const Key key{sender, subject};
  const bool admitted = map_.write(key, [&](auto& shard) {
    auto [it, inserted] = shard.try_emplace(key, Entry{seq, stamp});
    if (inserted) return true;
    // A call that drew its stamp and was then held up must not make the pair look older.
    it->second.stamp = std::max(it->second.stamp, stamp);
    if (it->second.seq < seq) {
      it->second.seq = seq;
      return true;
    }
    return false;
  });
  if (map_.size() > kHighWater) trim();
  return admitted;
}

void WithdrawalSeqGate::trim() {
  std::vector<std::uint64_t> stamps;
  map_.for_each_shard([&](const auto& shard) {
    for (const auto& [k, e] : shard) stamps.push_back(e.stamp);
  });
  if (stamps.size() <= kRetained) return;
  // Stamps are unique, so everything below the threshold is exactly the
  // (count - kRetained) least recently touched pairs. Pairs touched meanwhile carry newer
  // stamps and survive.
  const auto nth = stamps.begin() + static_cast<std::ptrdiff_t>(stamps.size() - kRetained);
  std::nth_element(stamps.begin(), nth, stamps.end());
  const std::uint64_t threshold = *nth;
  map_.for_each_shard_mut([&](auto& shard) {
    boost::unordered::erase_if(shard, [&](const auto& kv) { return kv.second.stamp < threshold; });
  });
}

void WithdrawalSeqGate::forget_sender(std::uint64_t sender) {
  map_.for_each_shard_mut([&](auto& shard) {
    boost::unordered::erase_if(shard, [&](const auto& kv) { return kv.first.sender == sender; });
  });
}

}  // namespace vyx::mesh::capability
