/*
 * Checks an authorization guard that answers from two layers: a Bloom filter that may wrongly say
 * yes, and an exact set of principal and channel pairs that decides. The tests allow and revoke
 * pairs, then compare the filter's answer with both exact checks. Revoking leaves the filter's
 * bits set, so a filter hit alone must not grant access.
 */
#include <gtest/gtest.h>
#include <xxhash.h>

#include <string>

#include "mesh/channel/auth_guard.h"

namespace vyx::mesh::channel {
namespace {

ChannelName name(const std::string& s) { return *ChannelName::create(s); }

TEST(AuthGuard, BloomKeyIsXxh3OfTheDocumentedSeventeenBytes) {
  // Both numbers are laid out little-endian, so 0x0102030405060708 starts with 08, and a final
  // 0x01 closes the input.
  const std::uint8_t buf[17] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,
                                0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x01};
  EXPECT_EQ(AuthGuard::bloom_key(0x0102030405060708ULL, 0x8877665544332211ULL), XXH3_64bits(buf, sizeof buf));
}

TEST(AuthGuard, AllowRevokeAndTheExactSet) {
  AuthGuard guard;
  const ChannelName ch = name("news");
  const std::uint64_t h = channel_hash(ch.str());
  EXPECT_FALSE(guard.bloom_may_contain(7, h));
  EXPECT_FALSE(guard.is_authorized(7, h, ch));

  guard.allow_channel(7, ch);
  guard.allow_channel(7, ch);
  EXPECT_TRUE(guard.is_authorized(7, h, ch));
  EXPECT_TRUE(guard.is_authorized_full(AclPrincipal::node(7), ch));
  EXPECT_FALSE(guard.is_authorized_full(AclPrincipal{1, 7}, ch));  // another kind, same value

  guard.revoke_channel(7, ch);
  EXPECT_TRUE(guard.bloom_may_contain(7, h));  // bits are never cleared
  EXPECT_FALSE(guard.is_authorized(7, h, ch));
  EXPECT_FALSE(guard.is_authorized_full(AclPrincipal::node(7), ch));
  EXPECT_EQ(guard.revocation_count(), 1u);

  // The count rises even though there is nothing to remove: 1 becomes 2.
  guard.revoke_channel(8, ch);  // never allowed
  EXPECT_EQ(guard.revocation_count(), 2u);
  guard.allow_channel(7, ch);
  EXPECT_TRUE(guard.is_authorized(7, h, ch));
}

TEST(AuthGuard, BloomFalsePositivesFallBackToTheExactSet) {
  AuthGuard guard;
  for (int i = 0; i < 3000; ++i) guard.allow_channel(1, name("granted/" + std::to_string(i)));
  // Pairs never allowed whose two Bloom bits are set anyway.
  int false_positives = 0;
  for (int i = 0; i < 20000 && false_positives < 5; ++i) {
    const ChannelName ch = name("other/" + std::to_string(i));
    const std::uint64_t h = channel_hash(ch.str());
    if (!guard.bloom_may_contain(2, h)) continue;
    ++false_positives;
    EXPECT_FALSE(guard.is_authorized(2, h, ch)) << ch.str();
  }
  // Five hits must turn up within the 20000 tries, or the fallback was not exercised enough.
  EXPECT_EQ(false_positives, 5);
  EXPECT_TRUE(guard.is_authorized(1, channel_hash("granted/42"), name("granted/42")));
}

}  // namespace
}  // namespace vyx::mesh::channel
