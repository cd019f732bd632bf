#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/sharded_map.h"

namespace vyx::mesh::capability {

// Drops stale and repeated broadcasts: per (sender, subject) pair it remembers the highest
// sequence number admitted and admits only a higher one. Memory is bounded: once more than
// kHighWater pairs are remembered, the least recently touched ones are forgotten until
// kRetained remain. It keeps no time; pairs go only by trimming and forget_sender.
//
// Thread-safe. The decision for one pair is taken under that pair's shard lock, so of two
// concurrent calls with the same pair and sequence number exactly one is admitted; no call
// holds more than one shard lock at a time.
class WithdrawalSeqGate {
 public:
  static constexpr std::size_t kHighWater = 8'192;
  static constexpr std::size_t kRetained = 6'144;

  WithdrawalSeqGate() = default;
  WithdrawalSeqGate(const WithdrawalSeqGate&) = delete;
  WithdrawalSeqGate& operator=(const WithdrawalSeqGate&) = delete;

  // True when the broadcast is new and must be acted on. A refused call still counts as a
  // touch of its pair, so a pair that keeps being re-sent is not the first to be trimmed.
  bool admit(std::uint64_t sender, std::uint64_t subject, std::uint64_t seq);
  // Forgets every pair of this sender (its session was replaced or it was evicted).
  void forget_sender(std::uint64_t sender);

  // The number of remembered pairs (summed shard by shard, so only a moment's picture).
  std::size_t size() const { return map_.size(); }

 private:
  struct Key {
    std::uint64_t sender;
    std::uint64_t subject;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return static_cast<std::size_t>(core::mix_hash(k.sender) ^
                                      (core::mix_hash(k.subject) * 0x9e3779b97f4a7c15ULL));
    }
  };
  struct Entry {
    std::uint64_t seq;
    std::uint64_t stamp;  // of the last admit call that touched the pair; unique per call
  };

  void trim();

  core::ShardedMap<Key, Entry, KeyHash> map_;
  std::atomic<std::uint64_t> clock_{0};
};

}  // namespace vyx::mesh::capability
