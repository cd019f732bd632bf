/*
 * Remembers recent ids in a ring that owns their bytes, while a hash set of views into that ring
 * answers lookups. A view must therefore leave the set before its ring slot is overwritten.
 */
#include "bus/adapter/dedup.h"

#include <algorithm>

#include "crypto/siphash.h"
#include "core/random.h"

namespace vyx::bus {

namespace {

struct ProcessKeys {
  std::uint64_t k0;
  std::uint64_t k1;
};

const ProcessKeys& process_keys() {
  static const ProcessKeys keys = [] {
    std::uint64_t k[2];
    core::fill_random_or_abort({reinterpret_cast<std::uint8_t*>(k), sizeof k},
                               "RedisStreamDedup", "aborting to avoid predictable hash keys");
    return ProcessKeys{k[0], k[1]};
  }();
  return keys;
}

}  // namespace

std::size_t RedisStreamDedup::KeyedHash::operator()(std::string_view s) const noexcept {
  const auto& k = process_keys();
  return crypto::siphash13(k.k0, k.k1, as_bytes(s));
}

RedisStreamDedup RedisStreamDedup::with_capacity(std::size_t capacity) {
  return RedisStreamDedup(std::clamp<std::size_t>(capacity, 1, kMaxCapacity));
}

RedisStreamDedup::RedisStreamDedup(std::size_t capacity) : capacity_(capacity), order_(capacity) {
  seen_.reserve(capacity);
}

bool RedisStreamDedup::is_duplicate(std::string_view id) {
  if (!seen_.empty() && seen_.contains(id)) return true;
  if (seen_.size() >= capacity_) {
    // Erasing hashes and compares the id's text, so it has to come before the slot is emptied.
    auto& oldest = order_[front_];
    seen_.erase(oldest.text());
    oldest = SharedBytes();
    front_ = (front_ + 1) % capacity_;
  }
  // With capacity 3, a full set and front_ 0, eviction leaves front_ 1 and size 2, so the new id
  // takes slot (1 + 2) % 3 = 0, the one just freed.
  const auto slot = (front_ + seen_.size()) % capacity_;
  order_[slot] = SharedBytes(id);
  // The set views the ring's copy, as the caller's bytes may not outlive the call.
  seen_.insert(order_[slot].text());
  return false;
}

void RedisStreamDedup::clear() {
  seen_.clear();
  for (auto& s : order_) s = SharedBytes();
  front_ = 0;
}

}  // namespace vyx::bus
