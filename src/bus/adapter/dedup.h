#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_set.hpp>

#include "bus/shared_bytes.h"

namespace vyx::bus {

// A bounded set of recently seen stream de-duplication ids with first-in, first-out eviction,
// for readers that take records from a stream the bus writes. Not synchronised: its owner
// supplies the lock. Each id is stored once, in the order ring, and the set refers to it; both
// are sized for the full capacity at creation and never grow.
class RedisStreamDedup {
 public:
  static constexpr std::size_t kMaxCapacity = std::size_t{1} << 24;

  // A capacity of 0 becomes 1, one above 2^24 becomes 2^24.
  static RedisStreamDedup with_capacity(std::size_t capacity);

  // True when id is already held (nothing changes; its age is not refreshed); false when it
  // was not, in which case it is now held, evicting the oldest id when the set is full.
  bool is_duplicate(std::string_view id);
  void clear();
  std::size_t len() const noexcept { return seen_.size(); }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  // Randomly keyed per process, so that ids chosen by an outsider cannot target collisions.
  struct KeyedHash {
    using is_avalanching = void;
    std::size_t operator()(std::string_view s) const noexcept;
  };

  explicit RedisStreamDedup(std::size_t capacity);

  std::size_t capacity_;
  std::vector<SharedBytes> order_;  // ring: slot (front_ + i) % capacity_, i < len()
  std::size_t front_ = 0;
  boost::unordered_flat_set<std::string_view, KeyedHash> seen_;
};

}  // namespace vyx::bus
