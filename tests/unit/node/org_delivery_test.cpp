// Org-scoped services from a provider node to the nodes that may read them, over real nodes on
// loopback: the provider seals its private services into envelopes, every node relays them,
// and only a node holding the audience stores the record in its scoped discovery state.
#include <gtest/gtest.h>

#include <limits>

#include "mesh/capability/capability_set.h"
#include "mesh/fold/capability_bridge.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/announce/local_services.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/org/consumer_grants.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/org/provider_grants.h"
#include "mesh/org/cert.h"
#include "mesh/org/scoped_ann.h"
#include "mesh/org/scoped_state.h"
#include "mesh/org/scoped_store.h"
#include "support/node_access.h"
#include "unit/node/authority_fixture.h"
#include "unit/node/node_link.h"

namespace vyx::mesh::node {
namespace {

namespace fs = std::filesystem;
using announce::LocalServiceVisibility;
using testing::eventually;

class OrgDelivery : public testing::NodeAuthorityFixture {
 protected:
  // A node of the fixture's organisation with its own authority directory; `emit` switches
  // owner-certificate emission (and so its envelopes) on.
  std::shared_ptr<MeshNode> member_node(const identity::EntityKeypair& key, const std::string& name, bool emit) {
    const auto where = fs::canonical(tmp.path()) / name;
    const auto member = key.entity_id();
    write_authority_dir(where, org_key, {}, &member);
    auto config = quiet();
    config.node_authority_dir = where;
    config.emit_owner_cert = emit;
    auto n = create(std::move(config), key);
    EXPECT_TRUE(n) << (n ? "" : bus::message(to_adapter_error(n.error())));
    return n ? *n : nullptr;
  }
  static MeshNodeConfig quiet() {
    auto c = testing::loopback_config();
    c.capability_reannounce_interval = kForever;
    c.capability_announce_debounce = kForever;
    c.capability_gc_interval = kForever;
    return c;
  }
  // The providers `at` stores for the service under `scope`.
  static std::vector<org::PrivateCapabilityProvider> providers(MeshNode& at, const std::string& service,
                                                               const org::CapabilityAudienceScope& scope) {
    const auto id = org::CapabilityAuthorityId::for_tag("vrpc:" + service);
    return node_access::org(at).scoped_discovery()->with_state([&](const org::ScopedDiscoveryState& st) {
      return st.find_scope_exact_private_providers(id, scope, org::current_timestamp(), org::OrgRevocationState{});
    });
  }
  static std::size_t records(MeshNode& at) {
    return node_access::org(at).scoped_discovery()->with_state([](const org::ScopedDiscoveryState& st) { return st.store().size(); });
  }
  org::CapabilityAudienceScope owner_scope() const { return org::CapabilityAudienceScope::owner(org, owner_audience_id()); }

  // The node of `signer`'s organisation (another one than the fixture's) for `key`.
  std::shared_ptr<MeshNode> other_org_node(const identity::EntityKeypair& key, const identity::EntityKeypair& signer,
                                           const std::string& name) {
    const auto where = fs::canonical(tmp.path()) / name;
    const auto member = key.entity_id();
    write_authority_dir(where, signer, {}, &member);
    auto config = quiet();
    config.node_authority_dir = where;
    auto n = create(std::move(config), key);
    EXPECT_TRUE(n) << (n ? "" : bus::message(to_adapter_error(n.error())));
    return n ? *n : nullptr;
  }
  // A DISCOVER grant from the fixture's organisation to `grantee` on the service, on any node
  // the issuer owns, and the audience secret that goes with it.
  org::OrgCapabilityGrant grant_on(const std::string& service, const org::OrgId& grantee,
                                   std::uint8_t grant_byte = 0x61) const {
    const auto now = org::current_timestamp();
    return org::testing::signed_grant(org_key, grantee, org::CapabilityAuthorityId::for_tag("vrpc:" + service),
                                      org::kRightDiscover, now - 100, now + 100000, grant_byte);
  }
  static org::OrgAudienceSecret secret_for(const org::OrgCapabilityGrant& g) {
    return org::testing::audience_secret(g.grant_id, g.discovery->audience_id, 0xB1);
  }
  static std::shared_ptr<const org::ProviderGrantSnapshot> provider_grants(
      const std::vector<org::OrgCapabilityGrant>& grants) {
    org::GrantAudienceRecords::Map map;
    for (const auto& g : grants) {
      map[g.grant_id] = std::make_shared<const org::GrantAudienceRecord>(org::GrantAudienceRecord{g, secret_for(g)});
    }
    return std::make_shared<const org::ProviderGrantSnapshot>(org::ProviderGrantSnapshot{org::GrantAudienceRecords(map)});
  }
  static std::optional<std::uint64_t> grant_generation(MeshNode& n) {
    return node_access::org(n).consumer_grants()->load() ? node_access::org(n).consumer_grants()->load()->generation : std::nullopt;
  }
  static bool holds(MeshNode& n, const org::Bytes32& grant_id) {
    const auto s = node_access::org(n).consumer_grants()->load();
    return s && s->find(grant_id);
  }

  identity::EntityKeypair provider_key = org::testing::key_of(0x44);
  identity::EntityKeypair consumer_key = org::testing::key_of(0x45);
  identity::EntityKeypair grantee_org_key = org::testing::key_of(0x12);
  org::OrgId grantee_org = org::testing::org_of(grantee_org_key);
};

// Provider - relay (no authority) - consumer: the relay cannot read the envelope but hands it
// on, and the consumer stores it as its own organisation's record.
TEST_F(OrgDelivery, AnOwnerScopedServiceReachesAMemberThroughANodeThatCannotReadIt) {
  auto provider = member_node(provider_key, "provider", true);
  auto relay = make(quiet());
  auto consumer = member_node(consumer_key, "consumer", false);
  ASSERT_TRUE(provider && relay && consumer);
  testing::link_nodes(*provider, *relay);
  testing::link_nodes(*relay, *consumer);
  for (auto* n : {provider.get(), relay.get(), consumer.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);

  node_access::announce(*provider).local_services()->insert("ledger", 1, LocalServiceVisibility::OwnerScoped);
  ASSERT_TRUE(rt::block_on(runtime, provider->announce_capabilities({})).has_value());
  ASSERT_EQ(node_access::announce(*provider).current_emission()->envelopes.size(), 1u);

  ASSERT_TRUE(eventually([&] { return providers(*consumer, "ledger", owner_scope()).size() == 1; }));
  const auto stored = providers(*consumer, "ledger", owner_scope());
  EXPECT_EQ(stored[0].provider, provider_key.entity_id());
  // The publication follows the stored state once the store's task has published it.
  EXPECT_TRUE(eventually([&] {
    return node_access::org(*consumer).scoped_publication()->revision() ==
           node_access::org(*consumer).scoped_discovery()->with_state([](const org::ScopedDiscoveryState& st) { return st.revision(); });
  }));
  EXPECT_EQ(records(*relay), 0u);
  // The public announcement took the same road through the receive paths, relayed once.
  EXPECT_TRUE(eventually([&] {
    return fold::capability_bridge::synthesize_capability_set_if_known(*node_access::announce(*consumer).capability_fold(),
                                                                       provider->node_id())
        .has_value();
  }));
  // The relay keeps its gate entry: the same announcement is not taken in or relayed again.
  EXPECT_GE(node_access::org(*relay).scoped_relay_gate()->size(), 1u);

  for (auto* n : {provider.get(), relay.get(), consumer.get()}) shutdown(*n);
}

// A granted service travels sealed for the grant's audience: a node of the grantee organisation
// holding a lease on the grant stores it; the record leaves the node's grants with the lease.
TEST_F(OrgDelivery, AGrantedServiceReachesTheGranteeWhileItHoldsALeaseOnTheGrant) {
  auto provider = member_node(provider_key, "provider", true);
  auto consumer = other_org_node(consumer_key, grantee_org_key, "consumer");
  ASSERT_TRUE(provider && consumer);
  const auto grant = grant_on("ledger", grantee_org);
  node_access::org(*provider).provider_grants().replace(provider_grants({grant, grant_on("archive", grantee_org, 0x62)}));
  auto& services = *node_access::announce(*provider).local_services();
  services.insert("ledger", 1, LocalServiceVisibility::Granted);
  services.insert("unshared", 2, LocalServiceVisibility::Granted);

  const org::LeaseId lease = org::testing::bytes_of(0x71);
  ASSERT_TRUE(consumer->acquire_consumer_audience_lease(lease, grant, secret_for(grant)));
  const auto generation = grant_generation(*consumer);
  ASSERT_TRUE(generation);

  testing::link_nodes(*provider, *consumer);
  for (auto* n : {provider.get(), consumer.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
  ASSERT_TRUE(rt::block_on(runtime, provider->announce_capabilities({})).has_value());
  // One envelope: the archive grant covers no granted service, nothing covers "unshared".
  EXPECT_EQ(node_access::announce(*provider).current_emission()->envelopes.size(), 1u);

  const auto scope = org::CapabilityAudienceScope::grant(grant.grant_id, grant.discovery->audience_id);
  const org::ScopedStoreKey key{scope, provider_key.entity_id()};
  ASSERT_TRUE(eventually([&] {
    return node_access::org(*consumer).scoped_discovery()->with_state(
        [&](const org::ScopedDiscoveryState& st) { return st.store().live_record(key) != nullptr; });
  }));
  EXPECT_EQ(records(*consumer), 1u);

  {
    AudienceLeaseGuard guard(consumer, {lease});
  }
  EXPECT_FALSE(holds(*consumer, grant.grant_id));
  EXPECT_EQ(grant_generation(*consumer), *generation + 1);
  for (auto* n : {provider.get(), consumer.get()}) shutdown(*n);
}

// Installing a provider grant wakes the node's announcement: the grantee gets the granted
// service without the host announcing again. The same grant again changes nothing.
TEST_F(OrgDelivery, AnInstalledProviderGrantReachesItsGranteeThroughTheNextAnnouncement) {
  const auto where = fs::canonical(tmp.path()) / "provider";
  const auto member = provider_key.entity_id();
  write_authority_dir(where, org_key, {}, &member);
  auto config = quiet();
  config.node_authority_dir = where;
  config.emit_owner_cert = true;
  config.capability_announce_debounce = std::chrono::milliseconds(10);
  config.capability_announce_min_interval = std::chrono::milliseconds(1);
  auto created = create(std::move(config), provider_key);
  ASSERT_TRUE(created) << bus::message(to_adapter_error(created.error()));
  auto provider = *created;
  auto consumer = other_org_node(consumer_key, grantee_org_key, "consumer");
  ASSERT_TRUE(consumer);
  const auto grant = grant_on("ledger", grantee_org);
  node_access::announce(*provider).local_services()->insert("ledger", 1, LocalServiceVisibility::Granted);
  ASSERT_TRUE(consumer->acquire_consumer_audience_lease(org::testing::bytes_of(0x71), grant, secret_for(grant)));

  testing::link_nodes(*provider, *consumer);
  // Started as a shared node: its announce-on-change loop can reach it.
  ASSERT_EQ(start_arc(*provider), StartOutcome::kStarted);
  ASSERT_EQ(start(*consumer), StartOutcome::kStarted);
  ASSERT_TRUE(rt::block_on(runtime, provider->announce_capabilities({})).has_value());
  EXPECT_TRUE(node_access::announce(*provider).current_emission()->envelopes.empty());

  const auto install = [&](const org::OrgCapabilityGrant& g, org::OrgAudienceSecret secret) {
    return org_state::install_provider_grant_audience(node_access::org(*provider), node_access::announce(*provider),
                                                      provider->keys().identity->entity_id(), g, std::move(secret));
  };
  EXPECT_EQ(install(grant, secret_for(grant)), org_state::GrantInstall::kPublished);
  const auto scope = org::CapabilityAudienceScope::grant(grant.grant_id, grant.discovery->audience_id);
  const org::ScopedStoreKey key{scope, provider_key.entity_id()};
  EXPECT_TRUE(eventually([&] {
    return node_access::org(*consumer).scoped_discovery()->with_state(
        [&](const org::ScopedDiscoveryState& st) { return st.store().live_record(key) != nullptr; });
  }));

  const auto snapshot = node_access::org(*provider).provider_grants().load();
  const auto woken = node_access::announce(*provider).local_services_changed()->borrow();
  EXPECT_EQ(install(grant, secret_for(grant)),
            org_state::GrantInstall::kAlreadyInstalled);
  EXPECT_EQ(node_access::org(*provider).provider_grants().load(), snapshot);
  EXPECT_EQ(node_access::announce(*provider).local_services_changed()->borrow(), woken);
  // Another grant under the same id is refused and leaves the snapshot as it was.
  EXPECT_EQ(install(grant_on("archive", grantee_org), secret_for(grant)),
            std::unexpected(org::GrantAudienceInstallError::ConflictingGrant));
  EXPECT_EQ(node_access::org(*provider).provider_grants().load(), snapshot);
  for (auto* n : {provider.get(), consumer.get()}) shutdown(*n);
}

TEST_F(OrgDelivery, LeasesCountTheirHoldersAndOnlyTheLastRemovesTheRecordItAdded) {
  auto n = other_org_node(consumer_key, grantee_org_key, "consumer");
  ASSERT_TRUE(n);
  const auto grant = grant_on("ledger", grantee_org);
  const org::LeaseId lease = org::testing::bytes_of(0x71);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(n->acquire_consumer_audience_lease(lease, grant, secret_for(grant)));
  const auto g = *grant_generation(*n);
  const org::LeaseId ids[] = {lease};
  n->release_consumer_audience_leases(ids);
  n->release_consumer_audience_leases(ids);
  EXPECT_TRUE(holds(*n, grant.grant_id));
  EXPECT_EQ(grant_generation(*n), g);
  n->release_consumer_audience_leases(ids);
  EXPECT_FALSE(holds(*n, grant.grant_id));
  EXPECT_EQ(grant_generation(*n), g + 1);
  // Gone, or never leased: nothing moves.
  const org::LeaseId unknown[] = {lease, org::testing::bytes_of(0x72)};
  n->release_consumer_audience_leases(unknown);
  EXPECT_EQ(grant_generation(*n), g + 1);

  // A grant installed again under its id is another record: the old lease leaves it alone.
  ASSERT_TRUE(n->acquire_consumer_audience_lease(lease, grant, secret_for(grant)));
  {
    const auto hold = node_access::org(*n).consumer_grants()->hold();
    auto again = *node_access::org(*n).consumer_grants()->load();
    auto entry = *again.by_grant_id.at(grant.grant_id);
    entry.serial += 100;
    again.by_grant_id[grant.grant_id] = std::make_shared<const org::ConsumerGrantEntry>(entry);
    n->publish_consumer_grant_snapshot(std::move(again), node_access::org(*n).consumer_grants()->generation() + 1);
  }
  const auto reinstalled = grant_generation(*n);
  n->release_consumer_audience_leases(ids);
  EXPECT_TRUE(holds(*n, grant.grant_id));
  EXPECT_EQ(grant_generation(*n), reinstalled);
  EXPECT_TRUE(node_access::org(*n).audience_leases().empty());

  // At the generation limit a release still removes the record, published without a generation.
  const org::LeaseId second[] = {org::testing::bytes_of(0x73)};
  const auto other = grant_on("archive", grantee_org, 0x62);
  ASSERT_TRUE(n->acquire_consumer_audience_lease(second[0], other, secret_for(other)));
  constexpr auto kLimit = std::numeric_limits<std::uint64_t>::max() - 1;
  node_access::org(*n).consumer_grants()->set_generation_for_testing(kLimit);
  n->release_consumer_audience_leases(second);
  EXPECT_FALSE(holds(*n, other.grant_id));
  EXPECT_EQ(grant_generation(*n), std::nullopt);
  EXPECT_EQ(node_access::org(*n).consumer_grants()->generation(), kLimit);
  // ... and no acquisition may add a record there.
  EXPECT_EQ(n->acquire_consumer_audience_lease(second[0], other, secret_for(other)).error(),
            org::GrantAudienceInstallError::IdentitySpaceExhausted);
}

TEST_F(OrgDelivery, AnAcquisitionChecksTheGrantAgainstTheNodesOrganisation) {
  auto n = other_org_node(consumer_key, grantee_org_key, "consumer");
  auto bare = make(quiet());
  ASSERT_TRUE(n && bare);
  const auto grant = grant_on("ledger", grantee_org);
  auto forged = grant;
  forged.rights |= 2;  // no longer what the issuer signed
  using E = org::GrantAudienceInstallError;
  struct Case {
    const char* what;
    MeshNode* node;
    org::OrgCapabilityGrant grant;
    org::OrgAudienceSecret secret;
    E error;
  };
  Case cases[] = {
      {"no authority", bare.get(), grant, secret_for(grant), E::NoAuthority},
      {"forged", n.get(), forged, secret_for(grant), E::GrantInvalid},
      {"another audience key", n.get(), grant,
       org::testing::audience_secret(grant.grant_id, grant.discovery->audience_id, 0xB2), E::SecretMismatch},
      {"granted to another organisation", n.get(), grant_on("ledger", org), secret_for(grant), E::GranteeNotOwner},
  };
  for (auto& c : cases) {
    auto r = c.node->acquire_consumer_audience_lease(org::testing::bytes_of(0x71), c.grant, std::move(c.secret));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  EXPECT_TRUE(node_access::org(*n).audience_leases().empty());
  ASSERT_TRUE(n->acquire_consumer_audience_lease(org::testing::bytes_of(0x71), grant, secret_for(grant)));
  // Another grant under the same id is refused while the first is held.
  auto rival = grant_on("archive", grantee_org);
  EXPECT_EQ(n->acquire_consumer_audience_lease(org::testing::bytes_of(0x72), rival, secret_for(rival)).error(),
            E::ConflictingGrant);
}

TEST_F(OrgDelivery, GrantedEnvelopesOnePerCoveringGrantOnlyWhileGrantAndCertificateLast) {
  auto n = member_node(provider_key, "provider", true);
  ASSERT_TRUE(n);
  const auto now = org::current_timestamp();
  const auto cert = announce::owner_cert_for_emission_at(node_access::announce_uses(*n), now);
  ASSERT_TRUE(cert);
  const auto authority = node_access::org(*n).authority();
  auto to_other_node = grant_on("ledger", grantee_org, 0x63);
  to_other_node.target = org::GrantTarget::node(org::testing::key_of(0x46).entity_id());
  org::testing::resign(org_key, to_other_node);
  auto to_this_node = grant_on("ledger", grantee_org, 0x64);
  to_this_node.target = org::GrantTarget::node(provider_key.entity_id());
  org::testing::resign(org_key, to_this_node);
  auto zero_id = grant_on("ledger", grantee_org, 0x00);
  // Ended at the moment the envelopes are made for, whatever the clock read since.
  const auto ended = org::testing::signed_grant(org_key, grantee_org, org::CapabilityAuthorityId::for_tag("vrpc:ledger"),
                                                org::kRightDiscover, now - 100, now, 0x61);

  struct Case {
    const char* what;
    std::vector<org::OrgCapabilityGrant> grants;
    std::size_t envelopes;
  };
  const std::vector<Case> cases = {
      {"two grants on the service", {grant_on("ledger", grantee_org, 0x61), to_this_node}, 2},
      {"a grant on another service", {grant_on("archive", grantee_org, 0x61)}, 0},
      {"a grant to another node of the organisation", {to_other_node}, 0},
      // Inside the clock skew, but an envelope would end before it starts.
      {"an ended grant", {ended}, 0},
      {"the owner audience's grant id", {zero_id}, 0},
  };
  const std::vector<std::string> names{"ledger", "unshared"};
  for (const auto& c : cases) {
    const auto envelopes = announce::granted_envelopes(node_access::announce_uses(*n), *authority, *cert, *provider_grants(c.grants), names, 5,
                                                       now, 300);
    ASSERT_EQ(envelopes.size(), c.envelopes) << c.what;
    for (const auto& e : envelopes) {
      auto ann = org::ScopedCapabilityAnnouncement::decode(e);
      ASSERT_TRUE(ann) << c.what;
      const auto g = std::find_if(c.grants.begin(), c.grants.end(), [&](const auto& x) { return x.grant_id == ann->grant_id; });
      ASSERT_NE(g, c.grants.end());
      auto opened = ann->open_with(secret_for(*g).audience_key().view());
      ASSERT_TRUE(opened);
      const auto set = capability::CapabilitySet::from_bytes(*opened);
      ASSERT_TRUE(set);
      EXPECT_EQ(set->tag_texts(), std::vector<std::string>{"vrpc:ledger"}) << c.what;
      EXPECT_LE(ann->expires_at, std::min(now + 300, g->not_after));
    }
  }
}

}  // namespace
}  // namespace vyx::mesh::node
