/*
 * Fills a TokenCache with tokens from one issuer for one holder and checks what it keeps, what a
 * lookup hands out and where its growth stops. Tokens are issued and looked up against g_now, so a
 * test makes one expired or not yet started by moving that clock, and moves it back since the
 * other tests share it. Inserting checks neither signature nor window, so the lookups have to, and
 * get_for_action also weighs scope, wildcards and revocation floors.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "mesh/identity/token_cache.h"
#include "unit/identity/oracle.h"

namespace vyx::mesh::identity {
namespace {

using std::chrono::seconds;

std::atomic<std::uint64_t> g_now{1'700'000'000};
std::uint64_t fake_now() noexcept { return g_now.load(); }

class TokenCacheTest : public ::testing::Test {
 protected:
  EntityKeypair issuer = EntityKeypair::from_bytes(test::seed_of(1));
  EntityKeypair holder = EntityKeypair::from_bytes(test::seed_of(2));
  TokenCache cache;

  // ttl must be from 1 to 31536000 seconds, because other values make issuing fail and the result
  // is dereferenced at once.
  PermissionToken token(TokenScope scope, std::uint64_t channel, std::uint64_t ttl = 3600, std::uint32_t generation = 0) {
    return *PermissionToken::try_issue_with_generation(issuer, holder.entity_id(), scope, channel, seconds(ttl), 0,
                                                       generation, fake_now);
  }
  std::optional<PermissionToken> get(std::uint64_t channel) { return cache.get(holder.entity_id(), channel, fake_now); }
  std::optional<PermissionToken> for_publish(std::uint64_t channel) {
    return cache.get_for_action(holder.entity_id(), channel, fake_now);
  }
};

TEST_F(TokenCacheTest, SameScopeReplacesDifferentScopesAccumulate) {
  const PermissionToken first = token(TokenScope::PUBLISH, 7);
  const PermissionToken second = token(TokenScope::PUBLISH, 7);
  cache.insert_unchecked(first);
  cache.insert_unchecked(second);
  EXPECT_EQ(cache.len(), 1u);
  // Both tokens were issued with the same fields, so the random nonce is what tells them apart.
  EXPECT_EQ(get(7)->nonce, second.nonce);

  const PermissionToken sub = token(TokenScope::SUBSCRIBE, 7);
  cache.insert_unchecked(sub);
  EXPECT_EQ(cache.len(), 2u);
  EXPECT_EQ(get(7)->nonce, second.nonce);  // insertion order: the publish token comes first
  EXPECT_EQ(for_publish(7)->nonce, second.nonce);
}

TEST_F(TokenCacheTest, ListHoldsAtMost32Tokens) {
  // Scopes 0x100 to 0x2100 all differ, so none replaces another and the 33rd meets the bound.
  for (std::uint32_t i = 0; i < 33; ++i) cache.insert_unchecked(token(TokenScope{(i + 1) << 8}, 7));
  EXPECT_EQ(cache.len(), 32u);
}

TEST_F(TokenCacheTest, WildcardOnlyThroughGetForAction) {
  cache.insert_unchecked(token(TokenScope::PUBLISH | TokenScope::WILDCARD, 111));
  EXPECT_TRUE(for_publish(222));
  EXPECT_FALSE(get(222));
  EXPECT_FALSE(get(111));  // wildcard tokens live under channel key 0
  EXPECT_TRUE(get(0));
}

TEST_F(TokenCacheTest, GetNeverHandsOutATokenThatIsNotValidNow) {
  // Each of these was accepted by insert_unchecked; none is valid now.
  g_now -= 100;
  // Issued 100 s in the past with a 10 s lifetime, it ended 90 s ago.
  PermissionToken expired = token(TokenScope::PUBLISH, 1, 10);
  g_now += 100;
  PermissionToken tampered = token(TokenScope::PUBLISH, 3);
  tampered.channel_hash = 3;
  tampered.signature[5] ^= 0x40;
  cache.insert_unchecked(expired);
  cache.insert_unchecked(tampered);
  g_now += 100;
  cache.insert_unchecked(token(TokenScope::PUBLISH, 4));
  g_now -= 100;
  EXPECT_FALSE(get(1));
  EXPECT_FALSE(for_publish(1));
  EXPECT_FALSE(get(3));
  EXPECT_FALSE(get(4));  // starts 100 s from now

  // A valid token behind an invalid one of another scope is found.
  cache.insert_unchecked(token(TokenScope::PUBLISH | TokenScope::ADMIN, 1));
  ASSERT_TRUE(get(1));
  // The ADMIN bit makes this a different scope; with PUBLISH alone it would have replaced the
  // expired token instead of queueing behind it.
  EXPECT_EQ(get(1)->scope, TokenScope::PUBLISH | TokenScope::ADMIN);
}

TEST_F(TokenCacheTest, GetForActionNeedsPublishAndHonoursFloors) {
  cache.insert_unchecked(token(TokenScope::SUBSCRIBE, 5));
  EXPECT_FALSE(for_publish(5));
  EXPECT_TRUE(get(5));

  cache.insert_unchecked(token(TokenScope::PUBLISH, 6, 3600, 1));
  EXPECT_TRUE(for_publish(6));
  cache.revocations()->revoke_below(issuer.entity_id(), 2);
  // Generation 1 lies below the floor of 2.
  EXPECT_FALSE(for_publish(6));
  EXPECT_TRUE(get(6));  // get looks at signature and window only

  // Tokens are held per subject.
  PermissionToken other = token(TokenScope::PUBLISH, 8, 3600, 5);
  other.subject = issuer.entity_id();
  // The subject is part of the signed body, so the token has to be signed again.
  other.signature = issuer.sign(other.body_bytes());
  cache.insert_unchecked(other);
  EXPECT_FALSE(cache.get_for_action(holder.entity_id(), 8, fake_now));
  EXPECT_TRUE(cache.get_for_action(issuer.entity_id(), 8, fake_now));
}

TEST_F(TokenCacheTest, KeyCapKeepsExistingKeysWorking) {
  const PermissionToken base = token(TokenScope::PUBLISH, 0);
  for (std::uint64_t ch = 1; ch <= TokenCache::kMaxKeys; ++ch) {
    PermissionToken t = base;
    t.channel_hash = ch;  // unchecked: the signature does not matter for the bound
    cache.insert_unchecked(t);
  }
  EXPECT_EQ(cache.len(), TokenCache::kMaxKeys);
  PermissionToken overflow = base;
  overflow.channel_hash = TokenCache::kMaxKeys + 1;
  cache.insert_unchecked(overflow);
  EXPECT_EQ(cache.len(), TokenCache::kMaxKeys);
  PermissionToken again = base;
  again.channel_hash = 1;
  again.scope = TokenScope::SUBSCRIBE;
  cache.insert_unchecked(again);
  // len counts tokens, not keys: channel 1 is already a key, so a second scope under it is
  // accepted at the cap, while the new key above added nothing to the count.
  EXPECT_EQ(cache.len(), TokenCache::kMaxKeys + 1);
}

}  // namespace
}  // namespace vyx::mesh::identity
