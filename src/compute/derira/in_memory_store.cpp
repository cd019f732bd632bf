#include "compute/derira/in_memory_store.h"

namespace vyx::derira {

void InMemoryStore::append(std::uint64_t origin, SeqNum seq, Bytes payload) {
  std::lock_guard lock(mutex_);
  chains_[origin].insert_or_assign(seq, std::move(payload));
}

std::size_t InMemoryStore::chain_count() const {
  std::lock_guard lock(mutex_);
  return chains_.size();
}

std::optional<SeqNum> InMemoryStore::latest_seq(std::uint64_t origin) const {
  std::lock_guard lock(mutex_);
  auto chain = chains_.find(origin);
  if (chain == chains_.end() || chain->second.empty()) return std::nullopt;
  return chain->second.rbegin()->first;
}

std::optional<Bytes> InMemoryStore::read_one(std::uint64_t origin, SeqNum seq) const {
  std::lock_guard lock(mutex_);
  auto chain = chains_.find(origin);
  if (chain == chains_.end()) return std::nullopt;
  auto entry = chain->second.find(seq);
  if (entry == chain->second.end()) return std::nullopt;
  return entry->second;
}

std::vector<std::pair<SeqNum, Bytes>> InMemoryStore::read_range(std::uint64_t origin, SeqNum start,
                                                                SeqNum end) const {
  std::vector<std::pair<SeqNum, Bytes>> out;
  if (start >= end) return out;
  std::lock_guard lock(mutex_);
  auto chain = chains_.find(origin);
  if (chain == chains_.end()) return out;
  const auto first = chain->second.lower_bound(start);
  const auto last = chain->second.lower_bound(end);
  for (auto it = first; it != last; ++it) out.emplace_back(it->first, it->second);
  return out;
}

}  // namespace vyx::derira
