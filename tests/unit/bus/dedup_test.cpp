#include <gtest/gtest.h>

#include <filesystem>

#include "bus/adapter/dedup.h"
#include "bus/adapter/producer_nonce.h"

namespace vyx::bus {
namespace {

TEST(StreamDedup, CapacityBoundsAndFifoEviction) {
  auto zero = RedisStreamDedup::with_capacity(0);
  EXPECT_EQ(zero.capacity(), 1u);
  EXPECT_FALSE(zero.is_duplicate("a"));
  EXPECT_TRUE(zero.is_duplicate("a"));
  EXPECT_FALSE(zero.is_duplicate("b"));  // evicts a
  EXPECT_FALSE(zero.is_duplicate("a"));
  EXPECT_EQ(RedisStreamDedup::with_capacity(std::size_t{1} << 25).capacity(), std::size_t{1} << 24);

  auto two = RedisStreamDedup::with_capacity(2);
  EXPECT_FALSE(two.is_duplicate("a"));
  EXPECT_FALSE(two.is_duplicate("b"));
  EXPECT_FALSE(two.is_duplicate("c"));  // evicts a
  EXPECT_FALSE(two.is_duplicate("a"));  // new again, evicts b
  EXPECT_TRUE(two.is_duplicate("c"));
  EXPECT_EQ(two.len(), 2u);
}

TEST(StreamDedup, AHitDoesNotRefreshAge) {
  auto d = RedisStreamDedup::with_capacity(2);
  d.is_duplicate("a");
  d.is_duplicate("b");
  EXPECT_TRUE(d.is_duplicate("a"));
  d.is_duplicate("c");  // evicts a, the oldest, not b
  EXPECT_TRUE(d.is_duplicate("b"));
  EXPECT_FALSE(d.is_duplicate("a"));
}

TEST(StreamDedup, ClearForgetsEverythingKeepsCapacity) {
  auto d = RedisStreamDedup::with_capacity(100);
  for (int i = 0; i < 250; ++i) d.is_duplicate("id-" + std::to_string(i));
  EXPECT_EQ(d.len(), 100u);
  EXPECT_TRUE(d.is_duplicate("id-249"));
  EXPECT_FALSE(d.is_duplicate("id-149"));
  d.clear();
  EXPECT_EQ(d.len(), 0u);
  EXPECT_EQ(d.capacity(), 100u);
  EXPECT_FALSE(d.is_duplicate("id-249"));
  EXPECT_FALSE(d.is_duplicate(""));
  EXPECT_TRUE(d.is_duplicate(""));
  EXPECT_FALSE(d.is_duplicate(std::string(1000, 'x')));
}

TEST(ProducerNonceFile, CreateWritesNineBytesAndLoadReadsThem) {
  char t[] = "/tmp/vyx-nonce-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(t);
  const auto path = dir / "producer.nonce";
  auto created = PersistentProducerNonce::create_new(path);
  ASSERT_TRUE(created) << created.error();
  EXPECT_NE(created->nonce, 0u);
  auto loaded = PersistentProducerNonce::load_or_create(path);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->nonce, created->nonce);
  EXPECT_EQ(encode_nonce_file(0x0102030405060708ull),
            (Bytes{1, 8, 7, 6, 5, 4, 3, 2, 1}));
  auto again = PersistentProducerNonce::create_new(path);
  EXPECT_NE(again->nonce, created->nonce);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind
  const auto perms = std::filesystem::status(path).permissions();
  EXPECT_NE(perms & std::filesystem::perms::owner_read, std::filesystem::perms::none);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vyx::bus
