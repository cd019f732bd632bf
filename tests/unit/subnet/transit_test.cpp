/*
 * Checks whether a gateway may pass traffic from one peer's subnet to another, and the stores that
 * hold the contexts behind such decisions. The helpers build gateway contexts, peer contexts and
 * boundary sets that agree on authority and epochs, so a denial comes from what a test alters.
 * VerifiedGatewayContextSet::build merges the gateway contexts, and authorize_transition_counted
 * weighs that set against both peers and the declared boundaries. The last tests cover session
 * lookup, pending challenges and export targets.
 */
#include <gtest/gtest.h>

#include "mesh/subnet/gateway.h"
#include "mesh/subnet/gateway_context.h"
#include "unit/identity/oracle.h"

namespace vyx::mesh::subnet {
namespace {

constexpr std::uint32_t kTopo = 7;
constexpr std::uint64_t kEpoch = 3;
// Earlier than the default expiries below, 5000 for a gateway context and 2000 for a peer, so time
// matters only where a test changes it.
constexpr std::uint64_t kNow = 1000;
constexpr SubnetId L(std::uint8_t a, std::uint8_t b = 0, std::uint8_t c = 0) { return SubnetId::from_levels(a, b, c); }

const Key32 kAuth = test::seed_of(0xA1);

VerifiedGatewayContext context(SubnetId scope, SubnetRights rights, std::uint64_t not_after = 5000) {
  VerifiedGatewayContext c;
  c.authority = kAuth;
  c.authorization_epoch = kEpoch;
  c.topology_epoch = kTopo;
  c.scope = scope;
  c.rights = rights;
  c.not_after = not_after;
  return c;
}

// Peers are plain members by default and bound to session 11, which the store test relies on.
VerifiedSubnetContext peer(SubnetId subnet, SubnetRights rights = SubnetRights::MEMBER) {
  VerifiedSubnetContext c;
  c.authority = kAuth;
  c.authorization_epoch = kEpoch;
  c.topology_epoch = kTopo;
  c.expires_at = 2000;
  c.subnet = subnet;
  c.rights = rights;
  c.session_id = 11;
  return c;
}

std::shared_ptr<const VerifiedGatewayContextSet> set_of(std::vector<VerifiedGatewayContext> contexts) {
  auto s = VerifiedGatewayContextSet::build(contexts);
  // EXPECT is used because ASSERT needs a function returning void. Pass only lists that build
  // accepts.
  EXPECT_TRUE(s);
  return *s;
}

// nullopt means the transition is allowed. The boundary set gets the same authority and topology
// epoch as the contexts; a test that needs an outdated one calls authorize_transition_counted
// itself.
std::optional<TransitionDenial> decide(const VerifiedGatewayContextSet& set, const VerifiedSubnetContext& in,
                                       const VerifiedSubnetContext& out, std::vector<SubnetId> boundaries = {},
                                       std::uint64_t epoch = kEpoch, std::uint64_t now = kNow) {
  const SubnetBoundarySet b = SubnetBoundarySet::create(kAuth, kTopo, std::move(boundaries));
  auto r = set.authorize_transition_counted(in, out, b, kTopo, epoch, now);
  return r ? std::nullopt : std::optional(r.error());
}

TEST(Transit, SameSubnetNeedsTransitAtItOrAbove) {
  const auto at_global = set_of({context(SubnetId::global(), SubnetRights::TRANSIT)});
  EXPECT_EQ(decide(*at_global, peer(L(1, 2)), peer(L(1, 2))), std::nullopt);
  const auto member_only = set_of({context(L(1, 2), SubnetRights::MEMBER)});
  EXPECT_EQ(decide(*member_only, peer(L(1, 2)), peer(L(1, 2))), TransitionDenial::NoTransitRight);
  // 1.2.3 lies below 1.2, and rights reach down from their scope but not up.
  const auto below = set_of({context(L(1, 2, 3), SubnetRights::TRANSIT)});
  EXPECT_EQ(decide(*below, peer(L(1, 2)), peer(L(1, 2))), TransitionDenial::NoTransitRight);
}

TEST(Transit, CrossingADeclaredBoundary) {
  // 1.2 and 1.3 meet at 1, so leaving 1.2 crosses the boundary declared there. BOUNDARY at exactly
  // that scope is enough without TRANSIT, while TRANSIT at the same scope does not replace it.
  const auto boundary = set_of({context(L(1, 2), SubnetRights::BOUNDARY)});
  EXPECT_EQ(decide(*boundary, peer(L(1, 2)), peer(L(1, 3)), {L(1, 2)}), std::nullopt);
  const auto transit_there = set_of({context(L(1, 2), SubnetRights::TRANSIT)});
  EXPECT_EQ(decide(*transit_there, peer(L(1, 2)), peer(L(1, 3)), {L(1, 2)}), TransitionDenial::BoundaryNotAuthorized);
  // BOUNDARY at the parent of the declared boundary does not count.
  const auto parent_only = set_of({context(L(1), SubnetRights::BOUNDARY | SubnetRights::TRANSIT)});
  EXPECT_EQ(decide(*parent_only, peer(L(1, 2, 5)), peer(L(1, 3)), {L(1, 2)}), TransitionDenial::BoundaryNotAuthorized);
  // A boundary at the common ancestor is not crossed; transit there is what counts.
  const auto at_ancestor = set_of({context(L(1), SubnetRights::TRANSIT)});
  EXPECT_EQ(decide(*at_ancestor, peer(L(1, 2)), peer(L(1, 3)), {L(1)}), std::nullopt);
}

TEST(Transit, StaleAndMembershipChecksInOrder) {
  const auto set = set_of({context(SubnetId::global(), SubnetRights::TRANSIT)});
  VerifiedSubnetContext behind = peer(L(1, 2));
  behind.authorization_epoch = kEpoch - 1;  // a floor was raised since it was verified
  EXPECT_EQ(decide(*set, peer(L(1, 2)), behind), TransitionDenial::StaleContext);

  // TRANSIT does not imply MEMBER, so this ingress peer is turned away even though the gateway
  // itself has the right it needs.
  VerifiedSubnetContext no_member = peer(L(1, 2), SubnetRights::TRANSIT);
  EXPECT_EQ(decide(*set, no_member, peer(L(1, 2))), TransitionDenial::NotMember);
  // A stale egress is reported before the egress membership is looked at.
  VerifiedSubnetContext stale_non_member = behind;
  stale_non_member.rights = SubnetRights::TRANSIT;
  EXPECT_EQ(decide(*set, peer(L(1, 2)), stale_non_member), TransitionDenial::StaleContext);

  EXPECT_EQ(decide(*set, peer(L(1, 2)), peer(L(1, 2)), {}, kEpoch, 2000), TransitionDenial::StaleContext);  // now == expires_at
  // Both peers and the gateway set are at epoch 3 while the current epoch is 4.
  EXPECT_EQ(decide(*set, peer(L(1, 2)), peer(L(1, 2)), {}, kEpoch + 1), TransitionDenial::StaleContext);

  // Topology epoch 6 against the current 7.
  const SubnetBoundarySet old_epoch = SubnetBoundarySet::create(kAuth, kTopo - 1, {});
  EXPECT_EQ(set->authorize_transition_counted(peer(L(1)), peer(L(1)), old_epoch, kTopo, kEpoch, kNow).error(),
            TransitionDenial::StaleContext);
  // not_after equals now, and that already counts as expired, just as with a peer's expires_at.
  const auto expiring = set_of({context(SubnetId::global(), SubnetRights::TRANSIT, kNow)});
  EXPECT_EQ(decide(*expiring, peer(L(1)), peer(L(1))), TransitionDenial::StaleContext);
}

TEST(VerifiedGatewayContextSet, MergesPerScope) {
  // The two contexts for scope 2 merge into one: rights are joined and the earlier end is kept,
  // min(900, 700) = 700. The result is ordered by scope, and the set as a whole ends with its
  // earliest member, min(800, 700) = 700.
  auto set = set_of({context(L(2), SubnetRights::MEMBER, 900), context(L(1), SubnetRights::TRANSIT, 800),
                     context(L(2), SubnetRights::BOUNDARY, 700)});
  ASSERT_EQ(set->contexts().size(), 2u);
  EXPECT_EQ(set->scope_index(), (std::vector<GatewayScopeEntry>{{L(1), SubnetRights::TRANSIT},
                                                                {L(2), SubnetRights::MEMBER | SubnetRights::BOUNDARY}}));
  EXPECT_EQ(set->contexts()[1].not_after, 700u);
  EXPECT_EQ(set->expires_at(), 700u);

  // 33 distinct scopes are one too many; dropping the last leaves the accepted maximum of 32.
  std::vector<VerifiedGatewayContext> many;
  for (int i = 1; i <= 33; ++i) many.push_back(context(L(static_cast<std::uint8_t>(i)), SubnetRights::MEMBER));
  EXPECT_EQ(VerifiedGatewayContextSet::build(many).error(), SubnetAuthError::TooManyGatewayContexts);
  many.pop_back();
  EXPECT_TRUE(VerifiedGatewayContextSet::build(many));
  // Scope 9 is already among the 32, but this copy has epoch 4. The list is 33 long again, and the
  // mixed epoch is what gets reported.
  auto mixed = context(L(9), SubnetRights::MEMBER);
  mixed.authorization_epoch += 1;
  many.push_back(mixed);
  EXPECT_EQ(VerifiedGatewayContextSet::build(many).error(), SubnetAuthError::MixedGatewayEpochs);
}

TEST(SubnetStores, SessionBoundContextsAndChallenges) {
  SubnetContextStore contexts;
  // A lookup needs both the key and the session to match, so session 12 or key 6 finds nothing.
  contexts.insert(5, peer(L(1)));
  EXPECT_TRUE(contexts.get_for_session(5, 11));
  EXPECT_FALSE(contexts.get_for_session(5, 12));
  EXPECT_FALSE(contexts.get_for_session(6, 11));
  VerifiedSubnetContext newer = peer(L(1));
  newer.authorization_epoch = kEpoch + 1;
  contexts.insert(6, newer);
  // A floor of 4 drops the context at epoch 3 and keeps the one at epoch 4, so one removal is
  // counted.
  EXPECT_EQ(contexts.remove_stale(kAuth, kEpoch + 1), 1u);
  EXPECT_FALSE(contexts.get_for_session(5, 11));
  EXPECT_TRUE(contexts.get_for_session(6, 11));

  SubnetChallengeStore challenges;
  challenges.forget_peer(1);  // nothing pending: nothing happens
  challenges.insert(1, PendingSubnetChallenge{11, Bytes(64, 7), 0});
  EXPECT_TRUE(challenges.contains(1));
  challenges.forget_peer(1);
  EXPECT_FALSE(challenges.contains(1));
  EXPECT_FALSE(challenges.take(1));
}

TEST(SubnetGateway, ExportTargets) {
  SubnetGateway gateway(std::make_shared<channel::ChannelConfigRegistry>(), L(1));
  EXPECT_FALSE(gateway.export_targets(42));
  // An empty list differs from no entry: before this call the lookup has no value, afterwards it
  // has an empty list.
  gateway.set_export_targets(42, {});
  ASSERT_TRUE(gateway.export_targets(42));
  EXPECT_TRUE(gateway.export_targets(42)->empty());
  // Targets come back in the order given, with global kept as an ordinary entry.
  gateway.set_export_targets(43, {L(2), SubnetId::global()});
  EXPECT_EQ(*gateway.export_targets(43), (std::vector<SubnetId>{L(2), SubnetId::global()}));
  EXPECT_EQ(gateway.own_subnet(), L(1));
}

}  // namespace
}  // namespace vyx::mesh::subnet
