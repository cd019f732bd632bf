#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <boost/unordered/unordered_flat_map.hpp>

namespace vyx::core {

// Spreads a hash value over the shard index and the in-shard table alike; callers' hashes
// (public keys, XXH3 channel hashes, node ids) are often already uniform, but not always.
constexpr std::uint64_t mix_hash(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb33fe1a85ec9ULL;
  x ^= x >> 33;
  return x;
}

// A hash map split into shards, each behind its own reader-writer lock: lookups of one key
// take one shard's read lock, writers one shard's write lock, so readers and writers of
// different shards never meet. Callbacks run while the lock is held; they must not call back
// into the same map (the locks are not recursive) and should not wait.
//
// Each shard also keeps its entry count beside the lock, set by every writer before it
// unlocks: a walk over all shards passes the empty ones by without taking their locks, and
// size() takes none. Maps that are walked often and hold few entries (a session's streams,
// a node's peers, looked at by periodic tasks) cost a few loads per walk then.
template <class K, class V, class Hash, class Eq = std::equal_to<>, std::size_t kShards = 32>
class ShardedMap {
  static_assert((kShards & (kShards - 1)) == 0, "shard count must be a power of two");

 public:
  using Map = boost::unordered_flat_map<K, V, Hash, Eq>;

  ShardedMap() = default;
  ShardedMap(const ShardedMap&) = delete;
  ShardedMap& operator=(const ShardedMap&) = delete;

  static constexpr std::size_t shard_count() noexcept { return kShards; }

  // f(const V* value_or_null) under the key's shard read lock.
  template <class Key, class F>
  decltype(auto) read(const Key& key, F&& f) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    return f(it == s.map.end() ? static_cast<const V*>(nullptr) : &it->second);
  }

  // The key's value with its shard still read-locked: the lock lives as long as the handle.
  // Empty `value` when the key is absent (the lock is released at once then).
  struct ReadHandle {
    std::shared_lock<std::shared_mutex> lock;
    const V* value = nullptr;
  };
  template <class Key>
  ReadHandle find_locked(const Key& key) const {
    const Shard& s = shard_for(key);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(key);
    if (it == s.map.end()) return {};
    return {std::move(lock), &it->second};
  }

  // f(Map& shard_map) under the key's shard write lock; f may insert or erase in that shard
  // (only keys that belong to it: the ones equal to `key`).
  template <class Key, class F>
  decltype(auto) write(const Key& key, F&& f) {
    Shard& s = shard_for(key);
    std::unique_lock lock(s.mu);
    const Recount recount{s};
    return f(s.map);
  }

  // f(const Map&) for every shard that holds entries, in turn, each under its read lock; what
  // it sees is a sum over moments, not a snapshot.
  template <class F>
  void for_each_shard(F&& f) const {
    for (const Shard& s : shards_) {
      if (s.count.load(std::memory_order_acquire) == 0) continue;
      std::shared_lock lock(s.mu);
      f(s.map);
    }
  }

  // f(Map&) for every shard that holds entries, in turn, each under its write lock.
  template <class F>
  void for_each_shard_mut(F&& f) {
    for (Shard& s : shards_) {
      if (s.count.load(std::memory_order_acquire) == 0) continue;
      std::unique_lock lock(s.mu);
      const Recount recount{s};
      f(s.map);
    }
  }

  template <class Key>
  bool contains(const Key& key) const {
    return read(key, [](const V* v) { return v != nullptr; });
  }

  template <class Key>
  bool erase(const Key& key) {
    return write(key, [&](Map& m) { return m.erase(key) != 0; });
  }

  // The entries of every shard, each as its last writer left it (a sum over moments).
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) n += s.count.load(std::memory_order_acquire);
    return n;
  }

 private:
  struct alignas(64) Shard {
    mutable std::shared_mutex mu;
    Map map;
    // map.size() as the last writer left it; written only with mu held exclusively.
    std::atomic<std::size_t> count{0};
  };
  // Stores the shard's entry count when a writer's callback ends, however it ends.
  struct Recount {
    Shard& s;
    ~Recount() { s.count.store(s.map.size(), std::memory_order_release); }
  };

  template <class Key>
  const Shard& shard_for(const Key& key) const {
    return shards_[mix_hash(static_cast<std::uint64_t>(Hash{}(key))) & (kShards - 1)];
  }
  template <class Key>
  Shard& shard_for(const Key& key) {
    return shards_[mix_hash(static_cast<std::uint64_t>(Hash{}(key))) & (kShards - 1)];
  }

  std::array<Shard, kShards> shards_;
};

}  // namespace vyx::core
