/*
 * Keeps each chain as an ordered map from sequence number to a shared, constant payload. append
 * puts a new payload pointer in place, and read_one copies the bytes of a single entry. The two
 * range reads use the same locked walk, each_in_range, and differ in whether they copy the bytes
 * or just the pointer.
 */
#include "compute/derira/in_memory_store.h"

namespace vyx::derira {

void InMemoryStore::append(std::uint64_t origin, SeqNum seq, Bytes payload) {
  // Built before the lock is taken, so other threads do not wait for this allocation.
  auto shared = std::make_shared<const Bytes>(std::move(payload));
  std::lock_guard lock(mutex_);
  chains_[origin].insert_or_assign(seq, std::move(shared));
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
  // The copy is complete before the lock is released.
  return *entry->second;
}

template <class Visit>
void InMemoryStore::each_in_range(std::uint64_t origin, SeqNum start, SeqNum end,
                                  Visit&& visit) const {
  // Needed for correctness: with entries 2, 5 and 9, a start of 8 and an end of 3 would put first
  // at 9 and last at 5, and the loop would run off the end of the map.
  if (start >= end) return;
  std::lock_guard lock(mutex_);
  auto chain = chains_.find(origin);
  if (chain == chains_.end()) return;
  const auto first = chain->second.lower_bound(start);
  const auto last = chain->second.lower_bound(end);
  // visit must not call back into the store, since the mutex is not recursive.
  for (auto it = first; it != last; ++it) visit(it->first, it->second);
}

std::vector<std::pair<SeqNum, Bytes>> InMemoryStore::read_range(std::uint64_t origin, SeqNum start,
                                                                SeqNum end) const {
  std::vector<std::pair<SeqNum, Bytes>> out;
  each_in_range(origin, start, end,
                [&](SeqNum seq, const SharedPayload& payload) { out.emplace_back(seq, *payload); });
  return out;
}

std::vector<std::pair<SeqNum, SharedPayload>> InMemoryStore::share_range(std::uint64_t origin,
                                                                         SeqNum start,
                                                                         SeqNum end) const {
  std::vector<std::pair<SeqNum, SharedPayload>> out;
  each_in_range(origin, start, end,
                [&](SeqNum seq, const SharedPayload& payload) { out.emplace_back(seq, payload); });
  return out;
}

}  // namespace vyx::derira
