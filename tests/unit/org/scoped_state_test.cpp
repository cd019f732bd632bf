/*
 * Drives the discovery state through inserts, replacements, expiry sweeps, floor raises and
 * evictions, and checks that its parts stay in step: the store, the capability and provider
 * indexes, the expiry counts, the set of changed capabilities and the revision. A change that
 * matters to readers marks the capabilities involved and raises the revision once. Tests call
 * drain between steps, since marks pile up until taken and would otherwise mix with those of the
 * next step. After the larger steps expect_invariants compares the indexes and counts with each
 * other.
 */
#include "mesh/org/scoped_state.h"

#include <gtest/gtest.h>

#include <vector>

namespace vyx::mesh::org::scoped_state_test {
namespace {

using IdSet = DirtyCapabilities::IdSet;

// Two bytes keep ids above 255 distinct, which the bound of 256 needs: 300 becomes 0x01 0x2c.
CapabilityAuthorityId cap(std::uint16_t n) {
  Bytes32 raw{};
  raw[0] = static_cast<std::uint8_t>(n >> 8);
  raw[1] = static_cast<std::uint8_t>(n);
  return CapabilityAuthorityId(raw);
}
IdSet caps_set(std::initializer_list<std::uint16_t> ns) {
  IdSet s;
  for (auto n : ns) s.insert(cap(n));
  return s;
}
// Covers from up to but not including from + count, so range_set(100, 200) holds 100 to 299.
IdSet range_set(std::uint16_t from, std::uint16_t count) {
  IdSet s;
  for (std::uint16_t i = 0; i < count; ++i) s.insert(cap(from + i));
  return s;
}
ScopedDiscoveryState::CapabilityList caps(std::initializer_list<std::uint16_t> ns) {
  std::vector<CapabilityAuthorityId> v;
  for (auto n : ns) v.push_back(cap(n));
  return std::make_shared<const std::vector<CapabilityAuthorityId>>(std::move(v));
}
Bytes32 bytes(std::uint8_t b) {
  Bytes32 raw{};
  raw.fill(b);
  return raw;
}
identity::EntityId entity(std::uint8_t b) { return identity::EntityId(bytes(b)); }
OrgId org(std::uint8_t b) { return OrgId(bytes(b)); }

const CapabilityAudienceScope kOwner = CapabilityAudienceScope::owner(org(1), bytes(0xa1));
const CapabilityAudienceScope kGrant = CapabilityAudienceScope::grant(bytes(0x61), bytes(0xa2));

ScopedStoreKey key_of(const CapabilityAudienceScope& scope, std::uint8_t provider) {
  return {scope, entity(provider)};
}
// Provider, scope and via_grant come from the key, so a record cannot disagree with the key it is
// stored under. The default organisation is the one kOwner is built for.
VerifiedScopedCapability record(const ScopedStoreKey& key, std::uint64_t version, std::uint64_t expires_at,
                                std::uint32_t generation = 5, std::uint8_t org_byte = 1) {
  VerifiedScopedCapability r;
  r.provider = key.provider;
  r.org = org(org_byte);
  r.version = version;
  r.expires_at = expires_at;
  r.generation = generation;
  r.via_grant = key.scope.kind == 2;
  r.scope = key.scope;
  return r;
}

// The index and expiry bookkeeping agree with each other and with the store.
void expect_invariants(const ScopedDiscoveryState& s, const char* where) {
  const auto& idx = s.index();
  for (const auto& [c, keys] : idx.owner_by_capability()) {
    // A capability whose last record goes must lose its map entry, not keep an empty set. The same
    // holds for providers below.
    EXPECT_FALSE(keys.empty()) << where;
    for (const auto& k : keys) {
      EXPECT_EQ(k.scope.kind, 1) << where;
      auto it = idx.record_capabilities().find(k);
      // Stops before the iterator is dereferenced if the record has no capability list.
      ASSERT_NE(it, idx.record_capabilities().end()) << where;
      EXPECT_NE(std::find(it->second->begin(), it->second->end(), c), it->second->end()) << where;
    }
  }
  for (const auto& [p, keys] : idx.visible_by_provider()) {
    EXPECT_FALSE(keys.empty()) << where;
    for (const auto& k : keys) {
      EXPECT_EQ(k.provider, p) << where;
      EXPECT_TRUE(idx.record_capabilities().contains(k)) << where;
    }
  }
  // Indexed records are live in the store.
  for (const auto& [k, list] : idx.record_capabilities()) EXPECT_NE(s.store().live_record(k), nullptr) << where;
  std::map<std::uint64_t, std::uint32_t> counted;
  // Rebuilds the counts from the registered expiries. Comparing whole maps also catches a slot
  // left behind with a count of 0.
  for (const auto& [k, t] : s.live_expiries()) ++counted[t];
  EXPECT_EQ(counted, s.expiry_slots()) << where;
}

TEST(DirtyCapabilities, MarkGrowsASetAndDegradesToAllPastTheBound) {
  DirtyCapabilities d;
  d.mark({});
  EXPECT_TRUE(d.is_clean());
  d.mark(range_set(0, 200));
  EXPECT_EQ(d.kind(), DirtyCapabilities::Kind::Some);
  d.mark(range_set(100, 200));  // 100 overlap, 100 new: 300 > 256
  EXPECT_TRUE(d.is_all());
  d.mark(range_set(0, 1));
  // Once everything counts as changed, a further small mark cannot narrow it again; only taking
  // the marks resets it.
  EXPECT_TRUE(d.is_all());

  struct Case {
    const char* name;
    std::vector<IdSet> marks;
    DirtyCapabilities::Kind want;
    // The All kind keeps no ids, hence size 0. The bound is inclusive and counts distinct ids: 200
    // + 56 = 256 is still a set, 200 + 57 = 257 is not, and {1, 2} with {2, 3} makes 3.
    std::size_t size;
  };
  const Case cases[] = {
      {"200 then 57 new", {range_set(0, 200), range_set(200, 57)}, DirtyCapabilities::Kind::All, 0},
      {"200 then 56 new", {range_set(0, 200), range_set(200, 56)}, DirtyCapabilities::Kind::Some, 256},
      {"exactly 256 at once", {range_set(0, 256)}, DirtyCapabilities::Kind::Some, 256},
      {"257 at once", {range_set(0, 257)}, DirtyCapabilities::Kind::All, 0},
      {"overlapping marks", {caps_set({1, 2}), caps_set({2, 3})}, DirtyCapabilities::Kind::Some, 3},
  };
  for (const auto& c : cases) {
    DirtyCapabilities m;
    for (const auto& s : c.marks) m.mark(s);
    EXPECT_EQ(m.kind(), c.want) << c.name;
    EXPECT_EQ(m.ids().size(), c.size) << c.name;
  }

  DirtyCapabilities taken = DirtyCapabilities::some(caps_set({7}));
  auto moved = taken.take();
  // Taking hands over the marks and leaves the source empty, so a change is not reported twice.
  EXPECT_TRUE(taken.is_clean());
  EXPECT_EQ(moved.ids(), caps_set({7}));
}

TEST(ScopedDiscoveryState, InsertReplaceAndSweepMarkWhatChanged) {
  ScopedDiscoveryState s;
  const auto a = key_of(kOwner, 0x10);
  const auto g = key_of(kGrant, 0x11);

  EXPECT_EQ(s.upsert_verified(a, record(a, 5, 1'000), caps({1, 2}), 100, {}).outcome, UpsertOutcome::Inserted);
  EXPECT_EQ(s.revision(), 1u);
  EXPECT_EQ(s.drain().first, DirtyCapabilities::some(caps_set({1, 2})));
  EXPECT_EQ(s.index().owner_by_capability().at(cap(1)), std::set<ScopedStoreKey>{a});

  // A grant-audience record is marked like any other but never indexed by capability.
  EXPECT_EQ(s.upsert_verified(g, record(g, 1, 1'000), caps({3}), 100, {}).outcome, UpsertOutcome::Inserted);
  EXPECT_EQ(s.drain().first, DirtyCapabilities::some(caps_set({3})));
  EXPECT_FALSE(s.index().owner_by_capability().contains(cap(3)));
  EXPECT_TRUE(s.index().visible_by_provider().at(g.provider).contains(g));
  // Two records expiring at the same second share one slot.
  EXPECT_EQ(s.expiry_slots().at(1'000), 2u);
  expect_invariants(s, "after inserts");

  // A stale copy changes nothing; a newer version marks the old and the new capabilities.
  EXPECT_EQ(s.upsert_verified(a, record(a, 5, 1'000), caps({9}), 100, {}).outcome, UpsertOutcome::Stale);
  EXPECT_EQ(s.revision(), 2u);
  EXPECT_TRUE(s.dirty().is_clean());
  // The new version expires earlier, so its expiry has to move: the slot at 1000 falls from 2 to 1
  // and one at 900 appears.
  EXPECT_EQ(s.upsert_verified(a, record(a, 6, 900), caps({2, 4}), 100, {}).outcome, UpsertOutcome::Replaced);
  // The union of old {1, 2} and new {2, 4}: whoever looked up 1 must learn that the record no
  // longer offers it.
  EXPECT_EQ(s.drain().first, DirtyCapabilities::some(caps_set({1, 2, 4})));
  EXPECT_FALSE(s.index().owner_by_capability().contains(cap(1)));
  EXPECT_EQ(s.expiry_slots().at(1'000), 1u);
  EXPECT_EQ(s.expiry_slots().at(900), 1u);
  EXPECT_EQ(s.next_expiry(), 900u);
  expect_invariants(s, "after replace");

  // A sweep that expires nothing leaves the revision alone.
  const auto rev = s.revision();
  EXPECT_EQ(s.sweep_expired(899), 0u);
  EXPECT_EQ(s.revision(), rev);

  // A record expires at its expiry second, not after it: 899 removed nothing, 900 removes this
  // one.
  EXPECT_EQ(s.sweep_expired(900), 1u);
  EXPECT_EQ(s.revision(), rev + 1);
  // Only the capabilities of the current version are marked; 1 was already reported by the
  // replacement.
  EXPECT_EQ(s.drain().first, DirtyCapabilities::some(caps_set({2, 4})));
  EXPECT_TRUE(s.index().owner_by_capability().empty());
  EXPECT_EQ(s.next_expiry(), 1'000u);
  expect_invariants(s, "after first sweep");

  // Only the grant record is counted. The store may still remember the replaced record up to its
  // first expiry of 1000, but dropping that memory is not an expiry to report.
  EXPECT_EQ(s.sweep_expired(2'000), 1u);
  EXPECT_EQ(s.drain().first, DirtyCapabilities::some(caps_set({3})));
  EXPECT_TRUE(s.index().record_capabilities().empty());
  EXPECT_TRUE(s.index().visible_by_provider().empty());
  EXPECT_TRUE(s.expiry_slots().empty());
  expect_invariants(s, "after second sweep");
}

TEST(ScopedDiscoveryState, FloorRaiseHidesOnlyRevokedRecordsOfThatMember) {
  ScopedDiscoveryState s;
  const auto low = key_of(kOwner, 0x20);                                             // member 0x20, gen 3
  // Keys consist of scope and provider, so a second record of member 0x20 needs another audience;
  // under kOwner it would replace the first.
  const auto equal = key_of(CapabilityAudienceScope::owner(org(1), bytes(0xb1)), 0x20);  // member 0x20, gen 4
  const auto other_org = key_of(kGrant, 0x20);                                       // member 0x20, org 2
  const auto other_member = key_of(kOwner, 0x21);                                    // member 0x21, gen 1
  s.upsert_verified(low, record(low, 1, 1'000, 3), caps({1}), 0, {});
  s.upsert_verified(equal, record(equal, 1, 1'000, 4), caps({2}), 0, {});
  s.upsert_verified(other_org, record(other_org, 1, 1'000, 1, 2), caps({3}), 0, {});
  s.upsert_verified(other_member, record(other_member, 1, 1'000, 1), caps({4}), 0, {});
  (void)s.drain();
  const auto rev = s.revision();

  EXPECT_EQ(s.note_floors_raised({}), 0u);
  EXPECT_EQ(s.revision(), rev);

  // Floor 4 hides generation 3 but not 4. Generation 1 survives twice, once under organisation 2
  // and once for member 0x21, because a floor holds for one organisation and member pair.
  const RaisedFloor raise[] = {{org(1), entity(0x20), 4}};
  EXPECT_EQ(s.note_floors_raised(raise), 1u);
  EXPECT_EQ(s.revision(), rev + 1);
  EXPECT_EQ(s.drain().first, DirtyCapabilities::some(caps_set({1})));
  const auto& visible = s.index().visible_by_provider().at(entity(0x20));
  EXPECT_FALSE(visible.contains(low));
  EXPECT_TRUE(visible.contains(equal));
  EXPECT_TRUE(visible.contains(other_org));
  EXPECT_TRUE(s.index().visible_by_provider().contains(entity(0x21)));
  // The hidden record stays stored and indexed by capability, without a registered expiry.
  EXPECT_NE(s.store().live_record(low), nullptr);
  EXPECT_TRUE(s.index().record_capabilities().contains(low));
  EXPECT_FALSE(s.live_expiries().contains(low));
  expect_invariants(s, "after raise");

  // Raising again hides nothing more.
  EXPECT_EQ(s.note_floors_raised(raise), 0u);
  EXPECT_EQ(s.revision(), rev + 1);

  // Lookups re-check the floors themselves.
  FloorMap floors{{FloorKey{org(1), entity(0x20)}, 4}};
  const OrgRevocationState state(floors);
  // The record is still listed under its capability, so the lookup has to filter it by floor:
  // generation 3 is below 4. With no floors given, the next line finds it again.
  EXPECT_TRUE(s.find_scope_exact_private_providers(cap(1), kOwner, 0, state).empty());
  EXPECT_TRUE(s.find_scope_exact_private_providers(cap(1), kOwner, 0, OrgRevocationState{}).size() == 1);

  // Expiring a record that a raise hid already marks nothing.
  s.upsert_verified(low, record(low, 2, 500, 3), caps({1}), 0, {});  // shortens it; still gen 3
  // The upsert made the record visible again, as it does not look at floors, so the raise has one
  // to hide. The drain that follows keeps its mark out of the sweep's result.
  EXPECT_EQ(s.note_floors_raised(raise), 1u);
  (void)s.drain();
  const auto before_sweep = s.revision();
  // The record is counted as removed, yet the revision stays put: its disappearance was already
  // announced when it was hidden.
  EXPECT_EQ(s.sweep_expired(500), 1u);
  EXPECT_EQ(s.revision(), before_sweep);
  EXPECT_TRUE(s.dirty().is_clean());
  EXPECT_FALSE(s.index().record_capabilities().contains(low));
  expect_invariants(s, "after sweeping a hidden record");
}

TEST(ScopedDiscoveryState, ScopeExactLookupSkipsOtherScopesExpiredAndFlooredRecords) {
  ScopedDiscoveryState s;
  const auto other_owner_scope = CapabilityAudienceScope::owner(org(1), bytes(0xb2));
  const auto p1 = key_of(kOwner, 0x31);
  const auto p2 = key_of(kOwner, 0x30);
  const auto elsewhere = key_of(other_owner_scope, 0x32);
  const auto expiring = key_of(kOwner, 0x33);
  s.upsert_verified(p1, record(p1, 7, 1'000, 2), caps({1}), 0, {});
  s.upsert_verified(p2, record(p2, 3, 1'000, 9), caps({1, 2}), 0, {});
  s.upsert_verified(elsewhere, record(elsewhere, 1, 1'000), caps({1}), 0, {});
  s.upsert_verified(expiring, record(expiring, 1, 50), caps({1}), 0, {});

  const OrgRevocationState none;
  // Three of the four match; the one in the other owner scope is left out although organisation
  // and capability are the same. Results follow the key, so 0x30 comes first though it was
  // inserted second.
  auto found = s.find_scope_exact_private_providers(cap(1), kOwner, 49, none);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].provider, entity(0x30));  // key order
  EXPECT_EQ(found[0].version, 3u);
  EXPECT_EQ(found[1].provider, entity(0x31));
  EXPECT_EQ(found[2].provider, entity(0x33));
  // No sweep has run, so the lookup must judge expiry itself; the record expiring at 50 is gone at
  // 50.
  EXPECT_EQ(s.find_scope_exact_private_providers(cap(1), kOwner, 50, none).size(), 2u);  // now >= expiry

  const OrgRevocationState floors(FloorMap{{FloorKey{org(1), entity(0x31)}, 3}});
  // Generation 2 of provider 0x31 is below its floor of 3. At time 0 the short-lived record still
  // counts, which leaves two.
  found = s.find_scope_exact_private_providers(cap(1), kOwner, 0, floors);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].provider, entity(0x30));
  EXPECT_TRUE(s.find_scope_exact_private_providers(cap(9), kOwner, 0, none).empty());
}

TEST(ScopedDiscoveryState, KeysTheStoreEvictsLeaveTheIndexAndAreMarked) {
  ScopedDiscoveryState s;
  // Fill the grant share of the store with audiences of grants this node no longer holds.
  std::size_t n = 0;
  for (std::uint8_t scope = 0; n < ScopedDiscoveryStore::kMaxGrantEntries; ++scope) {
    const auto sc = CapabilityAudienceScope::grant(bytes(0x80 + scope), bytes(0x01));
    for (std::size_t i = 0; i < ScopedDiscoveryStore::kMaxEntriesPerScope && n < ScopedDiscoveryStore::kMaxGrantEntries;
         ++i, ++n) {
      Bytes32 p{};
      // High byte first, so key order within a scope follows i. The first key inserted is
      // therefore also the lowest, which decides what is evicted later.
      p[0] = static_cast<std::uint8_t>(i >> 8);
      p[1] = static_cast<std::uint8_t>(i);
      const ScopedStoreKey k{sc, identity::EntityId(p)};
      // The empty set of installed grants does no harm while there is room; these records become
      // candidates for eviction only once the share is full.
      ASSERT_EQ(s.upsert_verified(k, record(k, 1, 10'000), caps({static_cast<std::uint16_t>(n % 300)}), 0, {}).outcome,
                UpsertOutcome::Inserted);
    }
  }
  (void)s.drain();
  // The fill marked 300 different capabilities, past the bound of 256, so without the drain above
  // the state would stay at All and hide the exact marks checked below.
  const std::uint64_t rev = s.revision();

  const auto installed = CapabilityAudienceScope::grant(bytes(0x61), bytes(0x02));
  const auto k = key_of(installed, 0x44);
  // Only the new record's grant is installed, so room is made by evicting the lowest key of the
  // others, the one inserted with n = 0.
  const auto r = s.upsert_verified(k, record(k, 1, 10'000), caps({1000}), 0, InstalledGrantIds{bytes(0x61)});
  EXPECT_EQ(r.outcome, UpsertOutcome::Inserted);
  ASSERT_EQ(r.removed.size(), 1u);
  EXPECT_FALSE(s.index().record_capabilities().contains(r.removed[0]));
  EXPECT_FALSE(s.live_expiries().contains(r.removed[0]));
  // Eviction and insert count as one change, so there is a single bump.
  EXPECT_EQ(s.revision(), rev + 1);
  // Capability 0 is marked although other records, such as the one with n = 300, still declare it.
  EXPECT_EQ(s.drain().first, DirtyCapabilities::some(caps_set({0, 1000})));  // the evicted key declared cap 0
  // One expiry left and one arrived at the same second, so the count equals the full share.
  EXPECT_EQ(s.expiry_slots().at(10'000), ScopedDiscoveryStore::kMaxGrantEntries);
  expect_invariants(s, "after eviction");
}

TEST(ScopedDiscoveryState, RevisionSaturatesAndStays) {
  ScopedDiscoveryState s;
  // Starts one below the limit so that a single bump reaches it.
  s.set_revision_for_test(ScopedDiscoveryState::kRevisionSaturated - 1);
  s.mark_and_bump(caps_set({1}));
  EXPECT_EQ(s.revision(), ScopedDiscoveryState::kRevisionSaturated);
  EXPECT_TRUE(s.revision_saturated());
  s.mark_and_bump(caps_set({2}));
  // The counter stops at the limit and does not wrap, since a reused number could look like an
  // unchanged state.
  EXPECT_EQ(s.revision(), ScopedDiscoveryState::kRevisionSaturated);
  EXPECT_TRUE(s.revision_saturated());

  ScopedDiscoveryState below;
  // One step short of the limit must not yet report saturation.
  below.set_revision_for_test(ScopedDiscoveryState::kRevisionSaturated - 2);
  below.mark_and_bump(caps_set({1}));
  EXPECT_EQ(below.revision(), ScopedDiscoveryState::kRevisionSaturated - 1);
  EXPECT_FALSE(below.revision_saturated());
  below.mark_and_bump({});  // nothing collected: no bump
  EXPECT_EQ(below.revision(), ScopedDiscoveryState::kRevisionSaturated - 1);
}

}  // namespace
}  // namespace vyx::mesh::org::scoped_state_test
