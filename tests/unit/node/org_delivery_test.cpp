// Org-scoped services from a provider node to the nodes that may read them, over real nodes on
// loopback: the provider seals its private services into envelopes, every node relays them,
// and only a node holding the audience stores the record in its scoped discovery state.
#include <gtest/gtest.h>

#include "mesh/capability/capability_set.h"
#include "mesh/node/announce/local_services.h"
#include "mesh/org/cert.h"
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
    EXPECT_TRUE(n) << (n ? "" : bus::message(n.error()));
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
    return at.org().scoped_discovery->with_state([&](const org::ScopedDiscoveryState& st) {
      return st.find_scope_exact_private_providers(id, scope, org::current_timestamp(), org::OrgRevocationState{});
    });
  }
  static std::size_t records(MeshNode& at) {
    return at.org().scoped_discovery->with_state([](const org::ScopedDiscoveryState& st) { return st.store().size(); });
  }
  org::CapabilityAudienceScope owner_scope() const { return org::CapabilityAudienceScope::owner(org, owner_audience_id()); }

  identity::EntityKeypair provider_key = org::testing::key_of(0x44);
  identity::EntityKeypair consumer_key = org::testing::key_of(0x45);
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

  provider->announce().local_services->insert("ledger", 1, LocalServiceVisibility::OwnerScoped);
  ASSERT_TRUE(rt::block_on(runtime, provider->announce_capabilities({})).has_value());
  ASSERT_EQ(provider->announce().local_emission->current.load()->envelopes.size(), 1u);

  ASSERT_TRUE(eventually([&] { return providers(*consumer, "ledger", owner_scope()).size() == 1; }));
  const auto stored = providers(*consumer, "ledger", owner_scope());
  EXPECT_EQ(stored[0].provider, provider_key.entity_id());
  EXPECT_EQ(consumer->org().scoped_publication->revision(),
            consumer->org().scoped_discovery->with_state([](const org::ScopedDiscoveryState& st) { return st.revision(); }));
  EXPECT_EQ(records(*relay), 0u);
  // The relay keeps its gate entry: the same announcement is not taken in or relayed again.
  EXPECT_GE(relay->org().scoped_relay_gate->size(), 1u);

  for (auto* n : {provider.get(), relay.get(), consumer.get()}) shutdown(*n);
}

}  // namespace
}  // namespace vyx::mesh::node
