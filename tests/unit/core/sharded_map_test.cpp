#include "core/sharded_map.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vyx::core {
namespace {

using Map = ShardedMap<std::uint64_t, int, std::hash<std::uint64_t>>;

std::size_t walked(const Map& m) {
  std::size_t n = 0;
  m.for_each_shard([&](const Map::Map& shard) { n += shard.size(); });
  return n;
}

// size() and the walks read the shards' counts, which every way of writing must keep equal to
// what the shards hold: inserts, erases, writes that change nothing, and a callback that
// throws after it has inserted.
TEST(ShardedMap, CountsFollowEveryWayOfWriting) {
  Map m;
  EXPECT_EQ(m.size(), 0u);
  EXPECT_EQ(walked(m), 0u);
  for (std::uint64_t k = 0; k < 100; ++k) m.write(k, [&](Map::Map& s) { s.emplace(k, 1); });
  EXPECT_EQ(m.size(), 100u);
  EXPECT_EQ(walked(m), 100u);

  m.write(std::uint64_t{7}, [](Map::Map& s) { return s.size(); });  // reads only
  EXPECT_EQ(m.size(), 100u);

  EXPECT_THROW(m.write(std::uint64_t{500},
                       [](Map::Map& s) {
                         s.emplace(500, 1);
                         throw std::runtime_error("after the insert");
                       }),
               std::runtime_error);
  EXPECT_EQ(m.size(), 101u);
  EXPECT_TRUE(m.contains(std::uint64_t{500}));

  for (std::uint64_t k = 0; k < 50; ++k) EXPECT_TRUE(m.erase(k));
  EXPECT_FALSE(m.erase(std::uint64_t{0}));
  EXPECT_EQ(m.size(), 51u);
  EXPECT_EQ(walked(m), 51u);

  // The mutable walk erases everything it visits; it must visit every entry to do so.
  m.for_each_shard_mut([](Map::Map& s) { s.clear(); });
  EXPECT_EQ(m.size(), 0u);
  for (std::uint64_t k = 0; k < 200; ++k) EXPECT_FALSE(m.contains(k));

  m.write(std::uint64_t{3}, [](Map::Map& s) { s.emplace(3, 9); });
  int seen = 0;
  m.for_each_shard([&](const Map::Map& s) {
    for (const auto& [k, v] : s) seen += v;
  });
  EXPECT_EQ(seen, 9);
}

// A walk that starts after a writer finished sees its entry, though it skips shards it finds
// empty without taking their locks: the writer's count is published with its unlock.
TEST(ShardedMap, AWalkAfterAWriteSeesIt) {
  Map m;
  std::atomic<std::uint64_t> written{0};
  std::thread writer([&] {
    for (std::uint64_t k = 1; k <= 2000; ++k) {
      m.write(k, [&](Map::Map& s) { s.emplace(k, 1); });
      written.store(k, std::memory_order_release);
    }
  });
  std::uint64_t last = 0;
  while (last < 2000) {
    const auto k = written.load(std::memory_order_acquire);
    if (k == last) continue;
    EXPECT_GE(walked(m), k);
    EXPECT_GE(m.size(), k);
    last = k;
  }
  writer.join();
  EXPECT_EQ(m.size(), 2000u);
}

}  // namespace
}  // namespace vyx::core
