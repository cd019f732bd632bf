/*
 * Issues, delegates and verifies permission tokens and chains of them against a clock the tests
 * move by hand. issue builds a token the regular way; resign signs one again after a field was
 * changed, so that a refusal comes from that field and not from a stale signature. The ChainVerify
 * fixture adds trusted roots and a revocation registry, and its check helper asks for SUBSCRIBE
 * while a test varies leaf, channel, skew or signature checking. Tests share g_now, so one that
 * moves it must restore it, and before an ASSERT that could leave the test early.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "core/random.h"
#include "mesh/identity/token_chain.h"
#include "unit/identity/oracle.h"

namespace vyx::mesh::identity {
namespace {

using std::chrono::seconds;
using test::hex;

// A settable clock for the token functions, which take a plain function pointer.
std::atomic<std::uint64_t> g_now{1'700'000'000};
std::uint64_t fake_now() noexcept { return g_now.load(); }

// Fixed seeds give the same four ids in each instance. The usual chain runs from root to alice to
// bob; carol is the next subject or the stranger.
struct Actors {
  EntityKeypair root = EntityKeypair::from_bytes(test::seed_of(1));
  EntityKeypair alice = EntityKeypair::from_bytes(test::seed_of(2));
  EntityKeypair bob = EntityKeypair::from_bytes(test::seed_of(3));
  EntityKeypair carol = EntityKeypair::from_bytes(test::seed_of(4));
};

constexpr std::uint64_t kChannel = 0x1122334455667788ULL;
const TokenScope kSubDel = TokenScope::SUBSCRIBE | TokenScope::DELEGATE;

// Depth 2 leaves room for two delegations, 2 to 1 to 0. The other defaults give an hour's lifetime
// at generation 0, which stays unrevoked until a floor is raised for the issuer.
PermissionToken issue(const EntityKeypair& by, const EntityKeypair& to, TokenScope scope, std::uint8_t depth = 2,
                      std::uint64_t ttl = 3600, std::uint32_t generation = 0, std::uint64_t channel = kChannel) {
  auto t = PermissionToken::try_issue_with_generation(by, to.entity_id(), scope, channel, seconds(ttl), depth,
                                                      generation, fake_now);
  EXPECT_TRUE(t);
  return *t;
}

// Signs a token whose fields the test set by hand (windows and depths issuing never makes).
PermissionToken resign(PermissionToken t, const EntityKeypair& by) {
  // The issuer is part of the signed body, so it has to be set before signing; passing another
  // pair therefore changes the issuer too.
  t.issuer = by.entity_id();
  t.signature = by.sign(t.body_bytes());
  return t;
}

TEST(PermissionToken, WireLayoutMatchesPythonStructAndLibsodium) {
  Actors a;
  PermissionToken t = issue(a.root, a.alice, TokenScope{0x8000001F}, 7, 60, 0xA1B2C3D4);
  // Issuing draws a random nonce, so a fixed one is put in for the Python side and the token
  // signed again.
  t.nonce = 0x0102030405060708ULL;
  t = resign(t, a.root);
  const auto wire = t.to_bytes();
  // '<' means little-endian without padding: 4 + 8 + 4 + 8 + 8 + 1 + 8 = 41 bytes after two
  // 32-byte ids, 105 in all.
  const std::string expected = test::run_python(
      "import struct\n"
      "b = bytes.fromhex('" + hex(a.root.entity_id().bytes()) + "') + bytes.fromhex('" +
      hex(a.alice.entity_id().bytes()) + "')\n"
      "b += struct.pack('<IQIQQBQ', 0x8000001F, " + std::to_string(kChannel) + ", 0xA1B2C3D4, " +
      std::to_string(t.not_before) + ", " + std::to_string(t.not_after) + ", 7, 0x0102030405060708)\n"
      "print(b.hex())\n");
  EXPECT_EQ(hex(wire.data(), 105), expected);
  // The 64-byte signature follows the 105 signed bytes, 169 in total; the verifying key is the
  // issuer id at offset 0.
  EXPECT_TRUE(test::sodium_verify(wire.data() + 105, wire.data(), 105, wire.data()));
  EXPECT_EQ(t.not_after, t.not_before + 60);

  auto back = PermissionToken::from_bytes(wire);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
  EXPECT_EQ(PermissionToken::from_bytes(ByteView(wire.data(), 168)).error(), TokenError::InvalidFormat);
}

TEST(PermissionToken, IssueLifetimeLimits) {
  Actors a;
  struct Case {
    std::int64_t ttl;
    std::optional<TokenError> error;
  };
  // The maximum, 365 days of 86400 seconds, is itself allowed and one second more is not; a
  // negative lifetime is reported like zero.
  for (const Case& c : {Case{0, TokenError::ZeroTtl}, Case{-5, TokenError::ZeroTtl}, Case{1, std::nullopt},
                        Case{31'536'000, std::nullopt}, Case{31'536'001, TokenError::TtlTooLong}}) {
    auto t = PermissionToken::try_issue_with_generation(a.root, a.alice.entity_id(), TokenScope::PUBLISH, kChannel,
                                                        seconds(c.ttl), 0, 0, fake_now);
    if (c.error) {
      ASSERT_FALSE(t) << c.ttl;
      EXPECT_EQ(t.error(), *c.error);
    } else {
      ASSERT_TRUE(t) << c.ttl;
      EXPECT_EQ(t->not_before, g_now.load());
      EXPECT_EQ(t->not_after, t->not_before + static_cast<std::uint64_t>(c.ttl));
    }
  }
  auto ro = PermissionToken::try_issue_with_generation(EntityKeypair::public_only(a.root.entity_id()),
                                                       a.alice.entity_id(), TokenScope::PUBLISH, kChannel, seconds(5),
                                                       0, 0, fake_now);
  EXPECT_EQ(ro.error(), TokenError::ReadOnly);

  const PermissionToken x = issue(a.root, a.alice, TokenScope::PUBLISH);
  const PermissionToken y = issue(a.root, a.alice, TokenScope::PUBLISH);
  // Inputs and clock are the same and Ed25519 is deterministic, so the differing signatures come
  // from the random nonce in the body.
  EXPECT_NE(x.nonce, y.nonce);
  EXPECT_NE(x.signature, y.signature);
}

TEST(TokenError, MessagesAndNames) {
  const std::pair<TokenError, const char*> cases[] = {
      {TokenError::InvalidSignature, "invalid token signature"},
      {TokenError::NotYetValid, "token not yet valid"},
      {TokenError::Expired, "token expired"},
      {TokenError::DelegationExhausted, "delegation depth exhausted"},
      {TokenError::DelegationNotAllowed, "delegation not allowed by scope"},
      {TokenError::NotAuthorized, "not authorized"},
      {TokenError::Revoked, "token chain link is revoked"},
      {TokenError::InvalidFormat, "invalid token format"},
      {TokenError::ReadOnly, "signer keypair is public-only"},
      {TokenError::ZeroTtl, "token TTL must be > 0 seconds"},
      {TokenError::TtlTooLong, "token TTL exceeds the maximum of 31536000 seconds"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(message(e), text);
  EXPECT_EQ(debug_name(TokenError::DelegationExhausted), "DelegationExhausted");
}

TEST(PermissionToken, DelegationChecksInOrder) {
  Actors a;
  const PermissionToken parent = issue(a.root, a.alice, kSubDel | TokenScope::ADMIN, 2, 3600);
  auto delegate = [&](const PermissionToken& p, const EntityKeypair& by, TokenScope requested = TokenScope::SUBSCRIBE) {
    return p.delegate_with_generation(by, 9, a.bob.entity_id(), requested, fake_now);
  };

  PermissionToken forged = parent;
  forged.scope = TokenScope{0xFF};
  EXPECT_EQ(delegate(forged, a.alice).error(), TokenError::InvalidSignature);

  const std::uint64_t t0 = g_now.load();
  g_now = parent.not_before - 1;
  EXPECT_EQ(delegate(parent, a.alice).error(), TokenError::NotYetValid);
  g_now = parent.not_after;
  EXPECT_EQ(delegate(parent, a.alice).error(), TokenError::Expired);
  g_now = t0;

  PermissionToken wide = parent;
  wide.not_after = wide.not_before + 31'536'001;
  // One second over the limit. Issuing refuses such a lifetime, so the parent is built by hand to
  // show that delegating checks it as well.
  EXPECT_EQ(delegate(resign(wide, a.root), a.alice).error(), TokenError::TtlTooLong);

  PermissionToken flat = parent;
  flat.delegation_depth = 0;
  EXPECT_EQ(delegate(resign(flat, a.root), a.alice).error(), TokenError::DelegationExhausted);
  EXPECT_EQ(delegate(issue(a.root, a.alice, TokenScope::SUBSCRIBE), a.alice).error(), TokenError::DelegationNotAllowed);
  EXPECT_EQ(delegate(parent, a.carol).error(), TokenError::NotAuthorized);
  EXPECT_EQ(delegate(parent, EntityKeypair::public_only(a.alice.entity_id())).error(), TokenError::ReadOnly);

  // Moving on 10 s separates the child's start from the parent's; the end is inherited, so this
  // child lasts 3590 s.
  g_now = t0 + 10;
  auto child = parent.delegate_with_generation(a.alice, 9, a.bob.entity_id(), TokenScope::PUBLISH | TokenScope::SUBSCRIBE,
                                               fake_now);
  // Restored before ASSERT_TRUE, which would leave the test on failure with the clock still moved.
  g_now = t0;
  ASSERT_TRUE(child);
  // Requested PUBLISH and SUBSCRIBE, intersected with the parent's SUBSCRIBE, DELEGATE and ADMIN,
  // leaves SUBSCRIBE.
  EXPECT_EQ(child->scope, TokenScope::SUBSCRIBE);  // the child never gains PUBLISH
  EXPECT_EQ(child->issuer, a.alice.entity_id());
  EXPECT_EQ(child->subject, a.bob.entity_id());
  EXPECT_EQ(child->channel_hash, kChannel);
  EXPECT_EQ(child->issuer_generation, 9u);
  EXPECT_EQ(child->not_before, t0 + 10);
  EXPECT_EQ(child->not_after, parent.not_after);
  EXPECT_EQ(child->delegation_depth, 1);
  EXPECT_TRUE(child->verify_signature());
}

TEST(PermissionToken, DepthOneDelegatesOnceMore) {
  Actors a;
  const PermissionToken parent = issue(a.root, a.alice, kSubDel, 1);
  auto child = parent.delegate_with_generation(a.alice, 0, a.bob.entity_id(), kSubDel, fake_now);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->delegation_depth, 0);
  // The child has DELEGATE and bob is its subject, so the depth of 0 is the one thing in the way.
  EXPECT_EQ(child->delegate_with_generation(a.bob, 0, a.carol.entity_id(), kSubDel, fake_now).error(),
            TokenError::DelegationExhausted);
}

TEST(TokenChain, WireFormRefusals) {
  Actors a;
  const auto token = issue(a.root, a.alice, TokenScope::SUBSCRIBE).to_bytes();
  // A count byte, then the tokens of 169 bytes each: 170 bytes for one.
  Bytes one{1};
  one.insert(one.end(), token.begin(), token.end());
  auto chain = TokenChain::from_bytes(one);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->size(), 1u);
  EXPECT_EQ(chain->to_bytes(), one);

  Bytes longer = one;
  longer.push_back(0);
  Bytes zero = one;
  zero[0] = 0;
  // 1522 = 1 + 9 * 169, so the length agrees with the count and is not what gets it refused.
  Bytes nine(1522, 0);
  nine[0] = 9;
  for (const Bytes& bad : {longer, zero, nine, Bytes{}}) {
    EXPECT_EQ(TokenChain::from_bytes(bad).error(), TokenError::InvalidFormat) << bad.size();
  }
}

class ChainVerify : public ::testing::Test {
 protected:
  Actors a;
  RevocationRegistry revocations;
  // Built from a, so it has to be declared after it.
  std::vector<EntityId> roots{a.root.entity_id()};

  // leaf must be the subject of the chain's last token; signatures = false skips the signature
  // checks.
  std::expected<void, TokenError> check(const TokenChain& chain, const EntityKeypair& leaf, std::uint64_t channel = kChannel,
                                        std::int64_t skew = 0, bool signatures = true) {
    return chain.verify_inner(TokenScope::SUBSCRIBE, channel, leaf.entity_id(), roots, revocations, seconds(skew),
                              signatures, fake_now);
  }
  TokenChain two_links() {
    const PermissionToken p = issue(a.root, a.alice, kSubDel, 2);
    auto c = p.delegate_with_generation(a.alice, 0, a.bob.entity_id(), kSubDel, fake_now);
    return TokenChain({p, *c});
  }
};

TEST_F(ChainVerify, ValidWindowIsHalfOpenAndSkewWidensIt) {
  const PermissionToken t = issue(a.root, a.alice, TokenScope::SUBSCRIBE, 0, 100);
  const TokenChain chain = TokenChain::single(t);
  const std::uint64_t t0 = g_now.load();
  EXPECT_TRUE(check(chain, a.alice));
  // Valid from not_before up to but not including not_after: t0 + 99 passes, t0 + 100 is Expired,
  // and a skew of 30 s lets it pass again.
  g_now = t.not_after - 1;
  EXPECT_TRUE(check(chain, a.alice));
  g_now = t.not_after;
  EXPECT_EQ(check(chain, a.alice).error(), TokenError::Expired);
  EXPECT_TRUE(check(chain, a.alice, kChannel, 30));
  g_now = t0 - 20;  // the token starts 20 s ahead of this clock
  EXPECT_EQ(check(chain, a.alice).error(), TokenError::NotYetValid);
  EXPECT_TRUE(check(chain, a.alice, kChannel, 30));
  g_now = t0;
}

TEST_F(ChainVerify, RootsAndLeafAreCheckedBeforeSignatures) {
  PermissionToken t = issue(a.root, a.alice, TokenScope::SUBSCRIBE);
  // A broken signature under each check shows the order: if the wrong leaf is still what gets
  // reported, that check ran first.
  t.signature[0] ^= 1;
  const TokenChain bad_sig = TokenChain::single(t);
  EXPECT_EQ(check(bad_sig, a.bob).error(), TokenError::NotAuthorized);  // leaf is alice, not bob
  EXPECT_EQ(check(bad_sig, a.alice).error(), TokenError::InvalidSignature);
  EXPECT_TRUE(check(bad_sig, a.alice, kChannel, 0, /*signatures=*/false));
  roots.clear();
  // Signed correctly, yet refused: an empty list of roots accepts no issuer.
  EXPECT_EQ(check(TokenChain::single(issue(a.root, a.alice, TokenScope::SUBSCRIBE)), a.alice).error(),
            TokenError::NotAuthorized);
  EXPECT_EQ(check(TokenChain(), a.alice).error(), TokenError::InvalidFormat);
}

TEST_F(ChainVerify, ScopeChannelAndWildcard) {
  const TokenChain wildcard = TokenChain::single(issue(a.root, a.alice, TokenScope::SUBSCRIBE | TokenScope::WILDCARD));
  EXPECT_TRUE(check(wildcard, a.alice, 42));
  const TokenChain plain = TokenChain::single(issue(a.root, a.alice, TokenScope::SUBSCRIBE));
  EXPECT_EQ(check(plain, a.alice, 42).error(), TokenError::NotAuthorized);
  const TokenChain publish_only = TokenChain::single(issue(a.root, a.alice, TokenScope::PUBLISH));
  EXPECT_EQ(check(publish_only, a.alice).error(), TokenError::NotAuthorized);
}

TEST_F(ChainVerify, RevocationFloors) {
  const TokenChain chain = TokenChain::single(issue(a.root, a.alice, TokenScope::SUBSCRIBE, 0, 3600, 2));
  // A token is revoked when its generation is below the floor, so 2 passes at floor 2 and fails at
  // 3.
  revocations.revoke_below(a.root.entity_id(), 2);
  EXPECT_TRUE(check(chain, a.alice));
  revocations.revoke_below(a.root.entity_id(), 3);
  EXPECT_EQ(check(chain, a.alice).error(), TokenError::Revoked);
  revocations.revoke_below(a.root.entity_id(), 1);
  // Floors do not go down: asking for 1 leaves 3. An issuer without an entry has floor 0.
  EXPECT_EQ(revocations.floor(a.root.entity_id()), 3u);
  EXPECT_EQ(revocations.floor(a.bob.entity_id()), 0u);
}

TEST_F(ChainVerify, DelegatedChainAndBrokenLinks) {
  const TokenChain good = two_links();
  EXPECT_TRUE(check(good, a.bob));
  const PermissionToken& p = good.tokens()[0];
  const PermissionToken& c = good.tokens()[1];

  // A child issued by someone other than the parent's subject.
  PermissionToken stranger = resign(c, a.carol);
  // The signature is carol's own and verifies; the link breaks since the parent was issued to
  // alice.
  EXPECT_EQ(check(TokenChain({p, stranger}), a.bob).error(), TokenError::NotAuthorized);

  // A parent without DELEGATE but with the right the chain needs.
  PermissionToken no_delegate = p;
  no_delegate.scope = TokenScope::SUBSCRIBE;
  EXPECT_EQ(check(TokenChain({resign(no_delegate, a.root), c}), a.bob).error(), TokenError::DelegationNotAllowed);

  PermissionToken same_depth = c;
  same_depth.delegation_depth = p.delegation_depth;
  // Depth has to fall with each link; here both are 2.
  EXPECT_EQ(check(TokenChain({p, resign(same_depth, a.alice)}), a.bob).error(), TokenError::NotAuthorized);

  PermissionToken longer = c;
  longer.not_after = p.not_after + 1;
  // The child's window must lie inside the parent's; one second over at either end is enough to
  // refuse it.
  EXPECT_EQ(check(TokenChain({p, resign(longer, a.alice)}), a.bob).error(), TokenError::NotAuthorized);
  PermissionToken earlier = c;
  earlier.not_before = p.not_before - 1;
  EXPECT_EQ(check(TokenChain({p, resign(earlier, a.alice)}), a.bob).error(), TokenError::NotAuthorized);

  // Every link must hold the required right, not only the leaf.
  PermissionToken delegate_only = p;
  delegate_only.scope = TokenScope::DELEGATE;
  EXPECT_EQ(check(TokenChain({resign(delegate_only, a.root), c}), a.bob).error(), TokenError::NotAuthorized);

  // A revoked middle issuer breaks the chain.
  revocations.revoke_below(a.alice.entity_id(), 1);
  // The child was issued by alice at generation 0, now below the floor of 1; root's link is
  // unaffected.
  EXPECT_EQ(check(good, a.bob).error(), TokenError::Revoked);
}

ssize_t failing_getrandom(void*, std::size_t, unsigned) {
  errno = EIO;
  return -1;
}

TEST(PermissionTokenDeathTest, NonceFailureIsFatal) {
  // The override is set in the child process that EXPECT_DEATH starts, so nothing has to be reset
  // here.
  EXPECT_DEATH(
      {
        Actors a;
        core::test_hooks::set_getrandom_override(&failing_getrandom);
        (void)issue(a.root, a.alice, TokenScope::PUBLISH);
      },
      "^FATAL: PermissionToken nonce getrandom failure \\(.*\\); aborting to avoid predictable token nonce\n");
}

}  // namespace
}  // namespace vyx::mesh::identity
