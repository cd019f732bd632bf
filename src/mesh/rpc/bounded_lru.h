// A least-recently-used map of fixed capacity behind one mutex. Every operation holds the
// mutex for its whole run and waits for nothing else meanwhile.
#pragma once

#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

namespace vyx::mesh::rpc {

inline constexpr std::size_t kBoundedLruCapacity = 4096;

template <class K, class V, class Hash = std::hash<K>>
class BoundedLru {
 public:
  explicit BoundedLru(std::size_t capacity = kBoundedLruCapacity) : capacity_(capacity) { index_.reserve(capacity); }

  // A hit becomes the most recently used entry.
  std::optional<V> get(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // A full map evicts its least recently used entry first (reusing its node).
  void insert(const K& key, V value) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      it->second->second = std::move(value);
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    if (index_.size() >= capacity_ && !order_.empty()) {
      auto last = std::prev(order_.end());
      index_.erase(last->first);
      last->first = key;
      last->second = std::move(value);
      order_.splice(order_.begin(), order_, last);
    } else {
      order_.emplace_front(key, std::move(value));
    }
    index_.emplace(key, order_.begin());
  }

  void remove(const K& key) {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) return;
    order_.erase(it->second);
    index_.erase(it);
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return index_.size();
  }

 private:
  using Order = std::list<std::pair<K, V>>;
  mutable std::mutex mu_;
  std::size_t capacity_;
  Order order_;
  std::unordered_map<K, typename Order::iterator, Hash> index_;
};

}  // namespace vyx::mesh::rpc
