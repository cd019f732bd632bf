#include "mesh/org/scoped_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "mesh/org/grant.h"
#include "mesh/org/revocation.h"
#include "unit/org/scoped_support.h"

namespace vyx::mesh::org {
namespace {

using namespace testing;

identity::EntityId provider_n(std::uint32_t n) {
  // Big-endian in the last bytes, so that key order is the order of n.
  Bytes32 b{};
  for (int i = 0; i < 4; ++i) b[31 - i] = static_cast<std::uint8_t>(n >> (8 * i));
  return identity::EntityId(b);
}

CapabilityAudienceScope grant_scope(std::uint8_t g) { return CapabilityAudienceScope::grant(filled(g), filled(0xa0)); }
CapabilityAudienceScope owner_scope(std::uint8_t o) {
  return CapabilityAudienceScope::owner(OrgId(filled(o)), filled(0xb0));
}

ScopedStoreKey store_key(const CapabilityAudienceScope& scope, std::uint32_t n) { return {scope, provider_n(n)}; }

VerifiedScopedCapability stored_record(const ScopedStoreKey& key, std::uint64_t version, std::uint64_t expires_at) {
  VerifiedScopedCapability r;
  r.provider = key.provider;
  r.org = OrgId(filled(0x11));
  r.version = version;
  r.expires_at = expires_at;
  r.generation = 1;
  r.via_grant = key.scope.kind == 2;
  r.scope = key.scope;
  return r;
}

struct Store {
  ScopedDiscoveryStore store;
  InstalledGrantIds installed;

  UpsertResult put(const ScopedStoreKey& key, std::uint64_t version, std::uint64_t expires_at, std::uint64_t now = 0,
                   std::size_t caps = 1) {
    return store.upsert_verified(key, stored_record(key, version, expires_at), caps, now, installed);
  }
  // n entries of the scope (providers from `first` on), all expiring at `expires_at`.
  void fill(const CapabilityAudienceScope& scope, std::uint32_t n, std::uint64_t expires_at = 5000,
            std::uint32_t first = 0) {
    for (std::uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(put(store_key(scope, first + i), 1, expires_at).outcome, UpsertOutcome::Inserted);
    }
  }
  // Grants 1 to 7 installed with 1024 entries each (the grant audiences' whole share of the
  // store), and grant 8 installed with none.
  void fill_grant_share() {
    for (std::uint8_t g = 1; g <= 8; ++g) installed.insert(filled(g));
    for (std::uint8_t g = 1; g <= 7; ++g) fill(grant_scope(g), 1024);
  }
  void check_counts() const {
    std::map<CapabilityAudienceScope, std::size_t> counted;
    for (const auto& [k, e] : store.entries()) {
      ++counted[k.scope];
      EXPECT_LE(e.live_until, e.retain_until);
    }
    EXPECT_EQ(counted, store.scope_counts());
  }
};

TEST(ScopedDiscoveryStore, VersionsOnlyRise) {
  Store s;
  const auto k = store_key(owner_scope(1), 1);
  EXPECT_EQ(s.put(k, 5, 1000).outcome, UpsertOutcome::Inserted);
  EXPECT_EQ(s.put(k, 5, 1000).outcome, UpsertOutcome::Stale);
  EXPECT_EQ(s.put(k, 4, 2000).outcome, UpsertOutcome::Stale);
  EXPECT_EQ(s.store.live_record(k)->expires_at, 1000u);
  EXPECT_EQ(s.put(k, 6, 1000).outcome, UpsertOutcome::Replaced);
  EXPECT_EQ(s.store.live_record(k)->version, 6u);
  EXPECT_EQ(s.store.entries_in_scope(owner_scope(1)), 1u);

  EXPECT_EQ(s.put(store_key(CapabilityAudienceScope::none(), 1), 1, 1000).outcome, UpsertOutcome::UnsupportedScope);
  EXPECT_EQ(s.put(store_key(owner_scope(1), 2), 1, 1000, 0, 65).outcome, UpsertOutcome::TooManyCapabilities);
  EXPECT_EQ(s.put(store_key(owner_scope(1), 2), 1, 1000, 0, 64).outcome, UpsertOutcome::Inserted);
  s.check_counts();
}

TEST(ScopedDiscoveryStore, ExpiryRemovesTheEntryAndAnEarlierReplacementLeavesATombstone) {
  Store s;
  const auto a = store_key(owner_scope(1), 1);
  const auto b = store_key(owner_scope(1), 2);
  ASSERT_EQ(s.put(a, 5, 1000).outcome, UpsertOutcome::Inserted);
  ASSERT_EQ(s.put(b, 5, 1000).outcome, UpsertOutcome::Inserted);
  ASSERT_EQ(s.put(b, 6, 900).outcome, UpsertOutcome::Replaced);
  EXPECT_EQ(s.store.entries().at(b).live_until, 900u);
  EXPECT_EQ(s.store.entries().at(b).retain_until, 1000u);

  EXPECT_TRUE(s.store.sweep_expired(899).empty());
  EXPECT_EQ(s.store.sweep_expired(950), std::vector<ScopedStoreKey>{b});
  EXPECT_EQ(s.store.live_record(b), nullptr);
  EXPECT_EQ(s.store.entries_in_scope(owner_scope(1)), 2u);  // the tombstone still counts
  EXPECT_EQ(s.put(b, 6, 2000).outcome, UpsertOutcome::Stale);
  EXPECT_EQ(s.put(b, 5, 2000).outcome, UpsertOutcome::Stale);

  // At 1000 the live record of a and the tombstone of b both go; only a is reported.
  EXPECT_EQ(s.store.sweep_expired(1000), std::vector<ScopedStoreKey>{a});
  EXPECT_EQ(s.store.size(), 0u);
  EXPECT_EQ(s.store.entries_in_scope(owner_scope(1)), 0u);
  EXPECT_EQ(s.put(a, 5, 3000).outcome, UpsertOutcome::Inserted);
  EXPECT_EQ(s.put(b, 6, 3000).outcome, UpsertOutcome::Inserted);
  s.check_counts();

  // A tombstone comes back to life with a newer version.
  Store t;
  ASSERT_EQ(t.put(b, 5, 1000).outcome, UpsertOutcome::Inserted);
  ASSERT_EQ(t.put(b, 6, 900).outcome, UpsertOutcome::Replaced);
  t.store.sweep_expired(950);
  EXPECT_EQ(t.put(b, 7, 990).outcome, UpsertOutcome::Replaced);
  EXPECT_EQ(t.store.live_record(b)->version, 7u);
  EXPECT_EQ(t.store.entries().at(b).retain_until, 1000u);
}

TEST(ScopedDiscoveryStore, ScopeHoldsAtMost1024Entries) {
  Store s;
  s.fill(owner_scope(1), 1023);
  s.fill(owner_scope(1), 1, 700, 5000);  // the 1024th, expiring early
  EXPECT_EQ(s.put(store_key(owner_scope(1), 9999), 1, 5000, 699).outcome, UpsertOutcome::NoRoom);
  EXPECT_EQ(s.put(store_key(owner_scope(2), 9999), 1, 5000, 699).outcome, UpsertOutcome::Inserted);
  // Once one has expired the sweep makes room, and the swept key is reported.
  auto r = s.put(store_key(owner_scope(1), 9999), 1, 5000, 700);
  EXPECT_EQ(r.outcome, UpsertOutcome::Inserted);
  EXPECT_EQ(r.removed, std::vector<ScopedStoreKey>{store_key(owner_scope(1), 5000)});
  s.check_counts();
}

TEST(ScopedDiscoveryStore, GrantAudiencesLeaveTheLast1024PlacesToTheOwnerAudience) {
  Store s;
  s.fill_grant_share();
  ASSERT_EQ(s.store.size(), 7168u);
  EXPECT_EQ(s.put(store_key(grant_scope(8), 1), 1, 5000, 100).outcome, UpsertOutcome::NoRoom);
  s.fill(owner_scope(1), 1024);
  EXPECT_EQ(s.store.size(), 8192u);
  EXPECT_EQ(s.put(store_key(owner_scope(2), 1), 1, 5000, 100).outcome, UpsertOutcome::NoRoom);
  // Installed grants are never evicted, whatever the pressure.
  EXPECT_EQ(s.store.size(), 8192u);
  s.check_counts();
}

TEST(ScopedDiscoveryStore, EvictionReclaimsUninstalledGrantsTombstonesFirst) {
  Store s;
  s.fill_grant_share();
  // A tombstone in grant 2: replaced with an earlier expiry, then swept.
  const auto tomb = store_key(grant_scope(2), 500);
  ASSERT_EQ(s.put(tomb, 2, 900).outcome, UpsertOutcome::Replaced);
  ASSERT_EQ(s.store.sweep_expired(950), std::vector<ScopedStoreKey>{tomb});

  // With every grant installed there is no room for grant 8.
  EXPECT_EQ(s.put(store_key(grant_scope(8), 1), 1, 5000, 950).outcome, UpsertOutcome::NoRoom);

  // Grants 1 and 2 are uninstalled: grant 2's tombstone goes before grant 1's first live entry,
  // and only one entry goes.
  s.installed.erase(filled(1));
  s.installed.erase(filled(2));
  auto r = s.put(store_key(grant_scope(8), 1), 1, 5000, 950);
  EXPECT_EQ(r.outcome, UpsertOutcome::Inserted);
  EXPECT_EQ(r.removed, std::vector<ScopedStoreKey>{tomb});
  // Then live entries of uninstalled grants, in key order.
  r = s.put(store_key(grant_scope(8), 2), 1, 5000, 950);
  EXPECT_EQ(r.outcome, UpsertOutcome::Inserted);
  EXPECT_EQ(r.removed, std::vector<ScopedStoreKey>{store_key(grant_scope(1), 0)});
  EXPECT_EQ(s.store.size(), 7168u);
  s.check_counts();
}

TEST(ScopedDiscoveryStore, RecordsOfOneGrantInstance) {
  Store s;
  OrgCapabilityGrant grant;
  grant.grant_id = filled(3);
  grant.signature.fill(0x5a);
  grant.discovery = DiscoveryBinding{filled(0xa0), filled(0)};

  auto put_grant = [&](const ScopedStoreKey& k, std::uint64_t expires_at, std::uint32_t generation,
                       std::uint8_t signature_byte, bool via_grant = true) {
    auto r = stored_record(k, 1, expires_at);
    r.generation = generation;
    r.via_grant = via_grant;
    r.grant_signature.fill(signature_byte);
    return s.store.upsert_verified(k, std::move(r), 1, 0, s.installed).outcome;
  };
  const auto scope = grant_scope(3);
  ASSERT_EQ(put_grant(store_key(scope, 1), 5000, 3, 0x5a), UpsertOutcome::Inserted);  // found
  ASSERT_EQ(put_grant(store_key(scope, 2), 1000, 3, 0x5a), UpsertOutcome::Inserted);  // expired at 1000
  ASSERT_EQ(put_grant(store_key(scope, 3), 5000, 1, 0x5a), UpsertOutcome::Inserted);  // below the floor
  ASSERT_EQ(put_grant(store_key(scope, 4), 5000, 3, 0x5b), UpsertOutcome::Inserted);  // another grant instance
  ASSERT_EQ(put_grant(store_key(scope, 5), 5000, 3, 0x5a, false), UpsertOutcome::Inserted);
  ASSERT_EQ(put_grant({CapabilityAudienceScope::grant(filled(3), filled(0xa1)), provider_n(6)}, 5000, 3, 0x5a),
            UpsertOutcome::Inserted);  // another audience
  ASSERT_EQ(put_grant(store_key(grant_scope(4), 7), 5000, 3, 0x5a), UpsertOutcome::Inserted);  // another grant

  const OrgRevocationState floors(FloorMap{{{OrgId(filled(0x11)), provider_n(3)}, 2}});
  auto found = s.store.find_capabilities_for_grant(grant, 1000, floors);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]->provider, provider_n(1));
  EXPECT_EQ(s.store.find_capabilities_for_grant(grant, 999, floors).size(), 2u);
}

}  // namespace
}  // namespace vyx::mesh::org
