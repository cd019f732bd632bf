/*
 * Checks the ownership rules of SecretKey, which cannot be copied: a move wipes its source, and a
 * duplicate needs an explicit clone(). It also covers construction from a byte range and the
 * comparison functions, where a length mismatch counts as unequal.
 */
#include "crypto/secret.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace vyx::crypto {
namespace {

static_assert(!std::is_copy_constructible_v<SecretKey>);
static_assert(!std::is_copy_assignable_v<SecretKey>);
static_assert(std::is_nothrow_move_constructible_v<SecretKey>);

// Fills the key with 1 to 32, so no byte is zero and a wiped key cannot be confused with an
// untouched one.
SecretKey counting_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
  return SecretKey(bytes);
}

bool all_zero(const SecretKey& key) {
  for (const std::uint8_t b : key.view()) {
    if (b != 0) return false;
  }
  return true;
}

TEST(SecretBytes, MovingLeavesTheSourceWiped) {
  SecretKey original = counting_key();
  SecretKey moved(std::move(original));
  EXPECT_TRUE(all_zero(original));  // NOLINT(bugprone-use-after-move): the wipe is the point
  EXPECT_EQ(moved.view()[0], 1);

  SecretKey target;
  // Move assignment is a separate path from move construction and must wipe its source too.
  target = std::move(moved);
  EXPECT_TRUE(all_zero(moved));  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(target.view()[31], 32);

  target.wipe();
  EXPECT_TRUE(all_zero(target));
}

TEST(SecretBytes, ClonesAndComparesInConstantTime) {
  const SecretKey key = counting_key();
  const SecretKey copy = key.clone();
  EXPECT_TRUE(copy == key);
  SecretKey other = key.clone();
  // Changes only the last byte, from 32 to 33, so a comparison that stops early would miss it.
  other.mutable_view()[31] ^= 1;
  EXPECT_FALSE(other == key);
  EXPECT_TRUE(key.ct_equals(copy.view()));
  // The first 31 bytes match, so only the length can make this false.
  EXPECT_FALSE(key.ct_equals(ByteView(copy.view()).first(31)));

  EXPECT_FALSE(SecretKey::from(Bytes(31)));
  EXPECT_FALSE(SecretKey::from(Bytes(33)));
  const auto from = SecretKey::from(ByteView(key.view()));
  ASSERT_TRUE(from);
  EXPECT_TRUE(*from == key);
}

TEST(CtEqual, ComparesContentAndLength) {
  const Bytes a{1, 2, 3};
  EXPECT_TRUE(ct_equal(a, Bytes{1, 2, 3}));
  EXPECT_FALSE(ct_equal(a, Bytes{1, 2, 4}));
  EXPECT_FALSE(ct_equal(a, Bytes{1, 2}));
  EXPECT_TRUE(ct_equal({}, {}));
}

}  // namespace
}  // namespace vyx::crypto
