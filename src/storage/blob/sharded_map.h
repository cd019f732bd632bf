#pragma once

// A hash map split into independently locked parts, each under a reader-writer lock: lookups
// take one part's shared lock, changes one part's exclusive lock, and visiting all entries goes
// part by part (no atomic snapshot of the whole map). Internal to the blob component.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace vyx::blob::detail {

template <class K, class V, class Hash = std::hash<K>, std::size_t Parts = 16>
class ShardedMap {
 public:
  // Runs f(map&) under the exclusive lock of the part holding `key`.
  template <class F>
  decltype(auto) with_exclusive(const K& key, F&& f) {
    Part& p = part_of(key);
    std::unique_lock lock(p.mutex);
    return f(p.map);
  }

  // Runs f(const map&) under the shared lock of the part holding `key`.
  template <class F>
  decltype(auto) with_shared(const K& key, F&& f) const {
    const Part& p = part_of(key);
    std::shared_lock lock(p.mutex);
    return f(p.map);
  }

  // Runs f(key, value) for every entry, one part at a time under its shared lock.
  template <class F>
  void for_each(F&& f) const {
    for (const Part& p : parts_) {
      std::shared_lock lock(p.mutex);
      for (const auto& [k, v] : p.map) f(k, v);
    }
  }

 private:
  struct Part {
    mutable std::shared_mutex mutex;
    std::unordered_map<K, V, Hash> map;
  };

  Part& part_of(const K& key) { return parts_[Hash{}(key) % Parts]; }
  const Part& part_of(const K& key) const { return parts_[Hash{}(key) % Parts]; }

  std::array<Part, Parts> parts_;
};

}  // namespace vyx::blob::detail
