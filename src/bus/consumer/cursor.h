#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "bus/error.h"

namespace vyx::bus {

// One read position per shard, carried between polls as cursor text: standard padded Base64
// of a compact JSON object from decimal shard ids to position texts. Clients treat the text
// as opaque; member order follows the map and is not fixed. Copies share the position texts.
class CompositeCursor {
 public:
  using Position = std::shared_ptr<const std::string>;

  static std::expected<CompositeCursor, ConsumerError> decode(std::string_view text);
  std::string encode() const;

  // Sets the shard's position when it has none, or when the new one is of the same kind
  // (stream id, number, other) as the stored one; otherwise leaves the cursor unchanged and
  // gives false. Values are not compared: a position may move backwards.
  bool set_checked(std::uint16_t shard_id, Position position);
  bool set_checked(std::uint16_t shard_id, std::string_view position) {
    return set_checked(shard_id, std::make_shared<const std::string>(position));
  }
  // Puts a position back without the kind check (or removes it when absent).
  void restore(std::uint16_t shard_id, const std::optional<Position>& position);

  std::optional<Position> get(std::uint16_t shard_id) const;
  std::size_t size() const noexcept { return positions_.size(); }
  bool empty() const noexcept { return positions_.empty(); }
  const std::unordered_map<std::uint16_t, Position>& positions() const noexcept { return positions_; }
  // The same shards with equal texts.
  bool same_positions(const CompositeCursor& o) const;

 private:
  std::unordered_map<std::uint16_t, Position> positions_;
};

// The (milliseconds, sequence) of a stream id: two unsigned 64-bit decimal numbers (each an
// optional '+' and digits) joined by the first '-'.
std::optional<std::pair<std::uint64_t, std::uint64_t>> split_redis_id(std::string_view id);

// Orders positions: stream ids by their numbers, else plain numbers by value (up to 128 bits),
// else byte by byte.
std::strong_ordering compare_stream_ids(std::string_view a, std::string_view b);

}  // namespace vyx::bus
