/*
 * Tests how a node takes or refuses an organisation authority and how sealed capability
 * announcements of that organisation get from ingest to routing. The install tests read the
 * authority, the generation and the change counter before a call and compare them after it, so
 * they check differences and not absolute values. The scoped tests build announcements with one
 * provider key and ingest them through the org state or through the node. They then read the
 * result from the discovery state, a registered slot or a slot source snapshot. A snapshot's token
 * can be pinned only while the authority generation it was taken under still stands.
 */
#include <gtest/gtest.h>

#include <limits>

#include "mesh/capability/capability_set.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/org/ingest.h"
#include "mesh/node/internal/org/slot_source.h"
#include "mesh/org/cert.h"
#include "support/node_access.h"
#include "unit/node/authority_fixture.h"

namespace vyx::mesh::node {
namespace {

namespace fs = std::filesystem;
using org_state::ScopedIngestOutcome;
using testing::eventually;
using testing::NodeAuthorityFixture;

// Each call builds a new object, even for a directory that is already open, so callers can tell
// authorities apart by pointer. A failed open records a test failure with the error text and
// yields null.
std::shared_ptr<const org::NodeAuthority> open_authority(const fs::path& dir, const identity::EntityId& node) {
  auto a = org::NodeAuthority::open(dir, node);
  EXPECT_TRUE(a) << (a ? "" : org::message(a.error()));
  return a ? std::make_shared<const org::NodeAuthority>(std::move(*a)) : nullptr;
}

// The base set-up runs first because creating the node uses what it prepares. A fatal failure here
// makes gtest skip the test body, so tests can use `node` without a null check.
class AuthorityInstall : public NodeAuthorityFixture {
 protected:
  void SetUp() override {
    NodeAuthorityFixture::SetUp();
    auto n = create_with_authority();
    ASSERT_TRUE(n) << bus::message(to_adapter_error(n.error()));
    node = *n;
  }
  // Reads the live counter. Accepted installs, floor raises in the installed store and direct
  // advance() calls move it, so tests take a baseline and compare against that.
  std::uint64_t generation() { return node_access::org(*node).authority_generation()->generation(); }
  std::shared_ptr<MeshNode> node;
};

TEST_F(AuthorityInstall, TheSameAuthorityAgainChangesNothingAndASecondObjectIsSwappedIn) {
  const auto installed = node_access::org(*node).authority();
  const auto g = generation();
  const auto changes = node_access::org(*node).authority_changes();
  // Success is returned here too, so the result does not tell whether anything was swapped; only
  // the two counters show that.
  ASSERT_TRUE(node->install_node_authority_inner(installed));
  EXPECT_EQ(generation(), g);
  EXPECT_EQ(node_access::org(*node).authority_changes(), changes);

  // Another object of the same organisation over the same store: swapped, nothing retracted.
  auto again = open_authority(dir, node_key.entity_id());
  // The pointer decides, not the content: organisation and directory are unchanged, yet the
  // generation and the change counter each go up by one.
  ASSERT_TRUE(node->install_node_authority_inner(again));
  EXPECT_EQ(node_access::org(*node).authority(), again);
  EXPECT_EQ(generation(), g + 1);
  EXPECT_EQ(node_access::org(*node).authority_changes(), changes + 1);
}

TEST_F(AuthorityInstall, AChangeInstalledOnTheRuntimeIsAnnounced) {
  // Without an emission the version counts as 0, so a first announcement with any positive version
  // already passes as newer.
  const auto version = [&]() -> std::uint64_t {
    const auto e = node_access::announce(*node).current_emission();
    return e ? e->announcement.version : 0;
  };
  start_arc(*node);
  const auto before = version();
  auto again = open_authority(dir, node_key.entity_id());
  // The install runs in a coroutine on the runtime instead of on the test thread. Node and
  // authority are passed as parameters, not captured, because parameters by value live in the
  // coroutine frame for as long as it runs.
  const bool installed = rt::block_on(
      runtime, [](std::shared_ptr<MeshNode> n, std::shared_ptr<const org::NodeAuthority> a) -> rt::awaitable<bool> {
        co_return n->install_node_authority_inner(std::move(a)).has_value();
      }(node, again));
  ASSERT_TRUE(installed);
  // The install returns before the announcement need be out, so the version is polled and not read
  // once.
  EXPECT_TRUE(eventually([&] { return version() > before; }));
  shutdown(*node);
}

TEST_F(AuthorityInstall, RefusalsInstallNothing) {
  const auto installed = node_access::org(*node).authority();
  const auto store = node_access::org(*node).revocation_store();
  const auto g = generation();

  // Another organisation: the installed one is named first.
  const auto other_key = org::testing::key_of(0x55);
  write_authority_dir(fs::canonical(tmp.path()) / "other", other_key);
  // The authority is opened for this node's own entity id, so the organisation is the only thing
  // that differs and the ownership rule is what refuses it.
  auto other = open_authority(fs::canonical(tmp.path()) / "other", node_key.entity_id());
  auto r = node->install_node_authority_inner(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(org::message(r.error()),
            "node already owned by org " + org.to_hex() + "; refusing adoption by " +
                org::testing::org_of(other_key).to_hex() +
                " (one node one owner). To transfer, remove the WHOLE authority directory and re-adopt — deleting only "
                "the membership file leaves the previous org's audience key in place, and the new org's private "
                "capabilities would be sealed under a key that org does not control");

  // A store of the same organisation lower on an installed floor.
  const auto member = org::testing::key_of(0x33).entity_id();
  // This raise goes to the installed store and moves the generation from g to g + 1. The directory
  // written next has no floor for this member, which makes its view the lower one.
  raise_floor(dir / "revocation-state.json", member, 5);
  const auto lower = fs::canonical(tmp.path()) / "lower";
  // Signed by the same organisation key, so the candidate passes the ownership check and reaches
  // the comparison of floors.
  write_authority_dir(lower, org_key);
  auto candidate = open_authority(lower, node_key.entity_id());
  r = node->install_node_authority_inner(candidate);
  ASSERT_FALSE(r);
  EXPECT_EQ(org::message(r.error()), "refusing to replace the installed revocation store with " +
                                         (lower / "revocation-state.json").string() +
                                         ": its live view is lower on at least one (org, member) floor — an installed "
                                         "floor never lowers; apply a bundle instead");
  EXPECT_EQ(node_access::org(*node).authority(), installed);
  EXPECT_EQ(node_access::org(*node).revocation_store(), store);
  EXPECT_EQ(generation(), g + 1);  // the floor raise moved it, the refusals did not

  // The same floor in the candidate store: accepted, the store replaced.
  ASSERT_TRUE(org::write_revocation_state(lower / "revocation-state.json", {{org::FloorKey{org, member}, 5}}));
  // Opened again after the write, so that the candidate is built from a file holding floor 5.
  // Equal to the installed 5 is enough, as only a lower floor is refused.
  candidate = open_authority(lower, node_key.entity_id());
  ASSERT_TRUE(node->install_node_authority_inner(candidate));
  EXPECT_NE(node_access::org(*node).revocation_store(), store);
  // One step came from the floor raise and one from this accepted install; the two refusals
  // between them added none.
  EXPECT_EQ(generation(), g + 2);
}

TEST_F(NodeAuthorityFixture, ASensingRootEqualToTheOrganisationsCommitmentRefusesTheAuthority) {
  auto config = testing::loopback_config();
  config.node_authority_dir = dir;
  // Derived from the same organisation as the authority directory, so the two values are certain
  // to collide.
  config.sensing_owner_root = org_state::canonical_sensing_commitment(org);
  auto n = create(std::move(config), node_key);
  ASSERT_FALSE(n);
  EXPECT_EQ(bus::message(to_adapter_error(n.error())),
            "fatal error: node authority install: explicit sensing fleet root collides with the canonical sensing commitment for "
            "org " + org.to_hex() +
                "; installing this authority would let legacy sensing registrations coalesce with organization rows "
                "on a shared interest key — refusing (clear or reconfigure sensing_owner_root before adopting this "
                "org)");
  // The first config was moved into create(), so it is built anew. With a root other than the
  // commitment the same directory is accepted: the collision is refused, not an explicit root as
  // such.
  config = testing::loopback_config();
  config.node_authority_dir = dir;
  config.sensing_owner_root = Key32{9};
  EXPECT_TRUE(create(std::move(config), node_key));
}

// ---- org-scoped ingest and the routing slot it feeds ----

class ScopedIngest : public AuthorityInstall {
 protected:
  // A provider of the node's own organisation, announcing one capability to the owner audience.
  org::ScopedCapabilityAnnouncement announcement(std::uint64_t version, const org::OrgId& as_org,
                                                 std::uint64_t expires_in = 3600) {
    const auto now = org::current_timestamp();
    // The validity window reaches from 100 before now to 100000 after it, which covers the default
    // lifetime of 3600, so the certificate's dates do not decide an outcome.
    const auto cert = org::testing::signed_cert(org_key, provider.entity_id(), now - 100, now + 100000, 1);
    capability::CapabilitySet set;
    set.tags.insert(tag);
    // `as_org` changes only the organisation named in the announcement; the certificate stays
    // signed by `org_key`. Sealing still succeeds for a foreign organisation, so the refusal is
    // left to the ingest.
    auto ann = org::ScopedCapabilityAnnouncement::build_sealed(provider, as_org, cert, owner_audience_id(), {},
                                                               owner_audience_key(), version, now + expires_in,
                                                               set.to_bytes_compact());
    EXPECT_TRUE(ann);
    return *ann;
  }
  // Goes straight to the org state, because the node's own ingest call does not report which
  // outcome was reached.
  ScopedIngestOutcome ingest(const org::ScopedCapabilityAnnouncement& ann) {
    return org_state::ingest_scoped_announcement(node_access::org(*node), ann, org::current_timestamp()).outcome;
  }
  // Must name the same audience and tag as announcement() does, or the lookups would miss the
  // stored record.
  org::SlotKey slot() const {
    return {org::CapabilityAudienceScope::owner(org, owner_audience_id()),
            org::CapabilityAuthorityId::for_tag(tag.to_string())};
  }

  identity::EntityKeypair provider = org::testing::key_of(0x44);
  capability::Tag tag = capability::Tag::key_value(capability::TaxonomyAxis::Software, "service", "ledger");
};

TEST_F(ScopedIngest, OwnerAnnouncementsAreStoredOnceAndReplacedOnlyByAHigherVersion) {
  const auto ann = announcement(1, org);
  EXPECT_EQ(ingest(ann), ScopedIngestOutcome::Inserted);
  // The stored version is 1 and 1 is not higher than 1, so a repeat is turned away without being
  // an error.
  EXPECT_EQ(ingest(ann), ScopedIngestOutcome::NotNewer);
  EXPECT_EQ(ingest(announcement(2, org)), ScopedIngestOutcome::Replaced);
  // Version 3 would beat the stored 2, so it is the foreign organisation that gets this one
  // rejected.
  EXPECT_EQ(ingest(announcement(3, org::testing::org_of(org::testing::key_of(0x66)))), ScopedIngestOutcome::Rejected);
  // Expired beyond the skew: the freshness bound is strict.
  EXPECT_EQ(ingest(announcement(4, org, 0)), ScopedIngestOutcome::Rejected);
  // The lookup is given an empty revocation state, so no floor can hide the provider from the
  // result.
  const auto providers = node_access::org(*node).scoped_discovery()->with_state([&](const org::ScopedDiscoveryState& st) {
    return st.find_scope_exact_private_providers(slot().capability, slot().scope, org::current_timestamp(),
                                                 org::OrgRevocationState{});
  });
  ASSERT_EQ(providers.size(), 1u);
  EXPECT_EQ(providers[0].version, 2u);
  // The published revision has to match the state's own once the ingests are done, whether they
  // stored a record or not.
  EXPECT_EQ(node_access::org(*node).scoped_publication()->revision(),
            node_access::org(*node).scoped_discovery()->with_state([](const org::ScopedDiscoveryState& st) { return st.revision(); }));
}

TEST_F(NodeAuthorityFixture, ANodeWithoutAnAuthorityIngestsNothing) {
  auto n = make();
  const auto now = org::current_timestamp();
  const auto provider = org::testing::key_of(0x44);
  const auto cert = org::testing::signed_cert(org_key, provider.entity_id(), now - 100, now + 100000, 1);
  auto ann = org::ScopedCapabilityAnnouncement::build_sealed(provider, org, cert, owner_audience_id(), {},
                                                             owner_audience_key(), 1, now + 60, Bytes{1, 2, 3});
  ASSERT_TRUE(ann);
  // False alone proves little: the same call also returns false for a record that does reach its
  // slot. The outcome checked next tells the cases apart.
  EXPECT_FALSE(n->ingest_scoped_announcement(*ann, 9));
  EXPECT_EQ(org_state::ingest_scoped_announcement(node_access::org(*n), *ann, now).outcome, ScopedIngestOutcome::NotForThisNode);
}

TEST_F(ScopedIngest, AnIngestedRecordReachesTheRoutingSlotOfItsCapability) {
  ASSERT_EQ(start_arc(*node), StartOutcome::kStarted);
  // The slot is registered before the ingest, so the test sees a new record reach a slot that is
  // already waiting.
  const auto cells = node_access::org(*node).routing()->register_slot(slot());
  ASSERT_TRUE(cells);
  EXPECT_FALSE(node->ingest_scoped_announcement(announcement(1, org), 9));
  // The base may still be null, or have no provider list, while routing catches up, so both
  // pointers are tested before the size is read.
  ASSERT_TRUE(eventually([&] {
    const auto base = cells->base();
    return base && base->providers && base->providers->size() == 1;
  }));
  EXPECT_EQ(cells->base()->providers->front().provider, provider.entity_id());
  shutdown(*node);
}

TEST_F(ScopedIngest, TheSlotSourcesTokensPinsAndLiveness) {
  auto& source = *node_access::org(*node).slot_source();
  // No keys: an empty map, a full token, no miss.
  auto empty = source.snapshot({});
  EXPECT_EQ(empty->token().size(), 6u);
  EXPECT_EQ(source.misses(), 0u);
  EXPECT_EQ(source.liveness(), org::SourceLiveness::Live);

  ASSERT_EQ(ingest(announcement(1, org)), ScopedIngestOutcome::Inserted);
  const std::vector<org::SlotKey> keys{slot()};
  auto snap = source.snapshot(keys);
  const auto p = snap->providers(slot());
  ASSERT_TRUE(p.providers);
  ASSERT_EQ(p.providers->size(), 1u);
  // The set carries no deadline, although the announcement in it ends at now + 3600.
  EXPECT_EQ(p.expires_at, org::kNoExpiry);
  {
    // The pin holds the generation still: read it before.
    const auto g = node_access::org(*node).authority_generation()->generation();
    // The pin is released at the end of this block, because the advance() further down has to move
    // the generation that it holds still.
    auto pin = source.pin_if_current(keys, snap->token());
    ASSERT_TRUE(pin);
    EXPECT_EQ(pin->epoch().authority_generation, g);
    const auto settled = pin->settle_if_current([] { return org::ApplyOutcome::settled(); });
    ASSERT_TRUE(settled);
    EXPECT_EQ(settled->kind, org::ApplyOutcome::Kind::Settled);
  }
  // A key the snapshot did not produce: no providers, no deadline.
  org::SlotKey unknown{org::CapabilityAudienceScope::grant(org::testing::bytes_of(1), org::testing::bytes_of(2)),
                       slot().capability};
  const auto missing = snap->providers(unknown);
  EXPECT_TRUE(missing.providers->empty());
  EXPECT_EQ(missing.expires_at, org::kNoExpiry);

  // The authority generation raised between snapshot and pin: not current.
  node_access::org(*node).authority_generation()->advance();
  // Keys and providers are as they were, so the raised generation is enough to make the token
  // stale.
  EXPECT_EQ(source.pin_if_current(keys, snap->token()), nullptr);

  // A generation that cannot move any more closes the source.
  node_access::org(*node).authority_generation()->set_for_testing(std::numeric_limits<std::uint64_t>::max());
  // The counter is at its maximum and has no next value, so this advance exhausts it instead of
  // wrapping to 0.
  node_access::org(*node).authority_generation()->advance();
  EXPECT_EQ(source.liveness(), org::SourceLiveness::Closed);
  const auto before = source.misses();
  // A closed source still hands out a snapshot with a token, counted as one miss, but that token
  // can no longer be pinned.
  auto closed = source.snapshot(keys);
  EXPECT_EQ(source.misses(), before + 1);
  EXPECT_EQ(source.pin_if_current(keys, closed->token()), nullptr);
}

}  // namespace
}  // namespace vyx::mesh::node
