/*
 * These tests pin how an identity issues tokens and how a one-link delegation chain from a root to
 * a device is checked. Identities come from fixed seeds, so the root and device of a test are
 * known in advance. The chain test runs on a settable clock, and each verification there changes
 * the time, the presenting entity or the revocation floors, so a refusal can be put down to that
 * one input.
 */
#include <gtest/gtest.h>

#include "sdk/delegation/delegation_chain.h"
#include "sdk/mesh/identity.h"

namespace vyx::sdk {
namespace {

namespace id = mesh::identity;

// The result is dereferenced unchecked because a 32-byte seed is the accepted length; the first
// test shows 31 and 33 refused.
Identity identity_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return *Identity::from_bytes(seed);
}

// A clock that reads whatever the test set last.
std::uint64_t g_now = 0;
std::uint64_t test_now() noexcept { return g_now; }

TEST(SdkIdentity, GenerationsNeverMoveBackAndShareTheCache) {
  EXPECT_EQ(Identity::from_bytes(Bytes(31)).error(), id::TokenError::InvalidFormat);
  EXPECT_EQ(Identity::from_bytes(Bytes(33)).error(), id::TokenError::InvalidFormat);
  const Identity zero = identity_of(1);
  const Identity five = zero.at_generation(5);
  // Asking for 3 after 5 leaves 5: a lower generation is ignored, not reported.
  const Identity still_five = five.at_generation(3);
  EXPECT_EQ(zero.generation(), 0u);
  EXPECT_EQ(five.generation(), 5u);
  EXPECT_EQ(still_five.generation(), 5u);
  EXPECT_EQ(still_five.tokens(), zero.tokens());
  EXPECT_EQ(still_five.keypair(), zero.keypair());
}

TEST(SdkIdentity, IssuedTokensCarrySubscribeAndDelegate) {
  const Identity root = identity_of(1).at_generation(2);
  const auto channel = *mesh::channel::ChannelName::create(kGatewayDelegationChannel);
  const auto device = identity_of(2).keypair()->entity_id();
  auto token = root.try_issue_token(device, channel, std::chrono::seconds(31'536'000), 3);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->scope.bits, 0x0Au);
  EXPECT_EQ(token->issuer_generation, 2u);
  EXPECT_EQ(token->channel_hash, gateway_delegation_channel_hash());
  // The bound is inclusive: 31,536,000 s (365 days) was issued above, and one second more is
  // refused.
  EXPECT_EQ(root.try_issue_token(device, channel, std::chrono::seconds(31'536'001), 3).error(), id::TokenError::TtlTooLong);
  EXPECT_EQ(root.try_issue_token(device, channel, std::chrono::seconds(0), 3).error(), id::TokenError::ZeroTtl);
}

TEST(DelegationChain, DeviceGrantVerifiesWithinTheSkewAndAgainstFloors) {
  const Identity root = identity_of(1);
  const auto device = identity_of(2).keypair()->entity_id();
  auto chain = DelegationChain::derive_device(root, device, std::chrono::seconds(600), 2);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->links().size(), 1u);
  EXPECT_EQ(chain->links()[0].scope.bits, 10u);
  EXPECT_EQ(chain->root(), root.keypair()->entity_id());
  EXPECT_EQ(chain->leaf(), device);
  id::RevocationRegistry floors;
  const auto root_id = root.keypair()->entity_id();
  const std::uint64_t end = chain->expiry();
  struct Case {
    const char* name;
    std::uint64_t now;
    std::expected<void, id::TokenError> outcome;
  } cases[] = {
      {"59 s after the end", end + 59, {}},
      {"61 s after the end", end + 61, std::unexpected(id::TokenError::Expired)},
  };
  // With a skew of 60 s, 59 s past the end still passes and 61 s does not.
  for (const Case& c : cases) {
    g_now = c.now;
    EXPECT_EQ(chain->verify(device, root_id, floors, std::chrono::seconds(60), test_now), c.outcome) << c.name;
  }
  // One second before the end, with no skew, expiry cannot be the cause; only the presenter is
  // wrong.
  g_now = end - 1;
  EXPECT_EQ(chain->verify(root_id, root_id, floors, std::chrono::seconds(0), test_now).error(),
            id::TokenError::NotAuthorized);
  // The root issued at generation 0, so a floor of 1 revokes its link.
  floors.revoke_below(root_id, 1);
  EXPECT_EQ(chain->verify(device, root_id, floors, std::chrono::seconds(0), test_now).error(), id::TokenError::Revoked);
}

}  // namespace
}  // namespace vyx::sdk
