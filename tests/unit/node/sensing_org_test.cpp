// Organisation-scoped provider registrations at a node with a node authority: the sending hop
// proves its membership with its certificate, checked against the node's own organisation and
// revocation floors; a refusal counts against the sender, and a legacy frame cannot take an
// organisation's audience.
#include <gtest/gtest.h>

#include "mesh/node/internal/intake/auth_throttle.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/sensing/sensing.h"
#include "mesh/node/internal/org/org_state.h"
#include "mesh/node/internal/sensing/node_sensing.h"
#include "support/node_access.h"
#include "unit/node/authority_fixture.h"
#include "unit/node/node_link.h"
#include "unit/org/org_keys.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;

// Adds sensing to the authority fixture, which supplies the organisation, its key and the node
// key. Each test fills nodes itself, and TearDown shuts down whatever is in there.
class SensingOrg : public testing::NodeAuthorityFixture {
 protected:
  MeshNodeConfig sensing_config() {
    auto c = testing::loopback_config();
    c.sensing_enabled = true;
    c.sensing_incarnation = 1;
    c.capability_reannounce_interval = kForever;
    return c;
  }
  void TearDown() override {
    for (auto& n : nodes) shutdown(*n);
  }
  std::vector<std::shared_ptr<MeshNode>> nodes;
};

TEST_F(SensingOrg, AMembersCertificateAdmitsTheRowAndEveryRefusalCountsAgainstTheSender) {
  const auto member = identity::EntityKeypair::generate();
  // Sets the lowest generation accepted for this member to 4; the certificates below carry 3, 4 or
  // 5 to fall on either side of it.
  org::FloorMap floors{{org::FloorKey{org, member.entity_id()}, 4}};
  // canonical() resolves symbolic links and needs an existing path, so it is applied to the
  // temporary directory and the new name is appended afterwards.
  const auto floored = std::filesystem::canonical(tmp.path()) / "floored";
  // The directory must be complete before the node is created from a configuration that points to
  // it.
  write_authority_dir(floored, org_key, floors);
  auto pc = sensing_config();
  pc.node_authority_dir = floored;
  auto p = *create(std::move(pc), node_key);
  auto a = *create(sensing_config(), member);
  nodes = {p, a};
  testing::link_nodes(*a, *p);
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  ASSERT_EQ(start(*p), StartOutcome::kStarted);

  sensing::InterestSpec spec{.capability = {"gpu"}};
  // Set before the key is built, because the key holds the digest of the finished spec.
  spec.audience = org_state::canonical_sensing_commitment(org);
  const sensing::ProviderInterestKey key{spec.capability, spec.interest_digest(), p->node_id()};
  const auto now = org::current_timestamp();
  // Only the certificate differs between calls, so a different outcome can come only from the
  // certificate or from what the node already holds.
  const auto send_with = [&](const org::OrgMembershipCert& cert) {
    const auto frame = sensing::SensingInterestFrame::org_provider_registration(spec, p->node_id(), {0, 200'000'000},
                                                                                {5, 0}, cert);
    sensing::spawn_sensing_frame_send(sensing::sensing_ctx(node_access::sensing_uses(*a)), p->node_id(), sensing::kInterestStream,
                                      sensing::kInterestSubprotocol, *sensing::encode_interest_frame(frame));
  };
  const auto failures = [&] {
    // The reader gets null when no state is held for the sender, which counts as 0 failures; a
    // cleared entry and one never made look the same here.
    return node_access::intake(*p).auth_failures()->read(
        a->node_id(), [](const intake::AuthFailureState* s) -> std::uint16_t { return s ? s->failures : 0; });
  };
  const auto has_row = [&] {
    return node_access::sensing(*p).downstream_entry(key, sensing::DownstreamId::peer(a->node_id())).has_value();
  };

  struct Case {
    const char* name;
    org::OrgMembershipCert cert;
    std::uint16_t failures;
  };
  // Each certificate is wrong in one respect and otherwise fit to pass. The last column is the
  // sender's running total, 1 to 4, so the order of the cases matters.
  const Case refused[] = {
      {"another member's certificate", org::testing::signed_cert(org_key, node_key.entity_id(), now - 10, now + 1000, 5), 1},
      {"a generation below the floor", org::testing::signed_cert(org_key, member.entity_id(), now - 10, now + 1000, 3), 2},
      {"another organisation", org::testing::signed_cert(org::testing::key_of(0x33), member.entity_id(), now - 10, now + 1000, 5), 3},
      {"an expired certificate", org::testing::signed_cert(org_key, member.entity_id(), now - 1000, now - 500, 5), 4},
  };
  for (const auto& c : refused) {
    send_with(c.cert);
    // The row is looked for only after the failure has been counted, when the frame is known to
    // have been judged.
    EXPECT_TRUE(testing::eventually([&] { return failures() == c.failures; })) << c.name << ": " << failures();
    EXPECT_FALSE(has_row()) << c.name;
  }
  // A generation equal to the floor is a member's: the row is held under the organisation's
  // commitment, and the sender's failures are forgotten.
  send_with(org::testing::signed_cert(org_key, member.entity_id(), now - 10, now + 1000, 4));
  // Generation 4 against a floor of 4 passes, where 3 was refused above.
  ASSERT_TRUE(testing::eventually([&] { return has_row(); }));
  // Falls from 4 to 0, and is read without a wait, so the count has to be cleared by the time the
  // row can be seen.
  EXPECT_EQ(failures(), 0);
  EXPECT_EQ(node_access::sensing(*p).downstream_entry(key, sensing::DownstreamId::peer(a->node_id()))->scope, spec.audience);

  // The organisation's audience through a legacy frame is refused, whatever else matches.
  const auto before = node_access::sensing(*p).counters().rejected_frame.load();
  const auto legacy = sensing::SensingInterestFrame::provider_registration(spec, p->node_id(), {0, 200'000'000}, {5, 0});
  sensing::spawn_sensing_frame_send(sensing::sensing_ctx(node_access::sensing_uses(*a)), p->node_id(), sensing::kInterestStream,
                                    sensing::kInterestSubprotocol, *sensing::encode_interest_frame(legacy));
  // The row admitted above is still held, so its presence says nothing about this frame; the
  // counter has to show the refusal.
  EXPECT_TRUE(testing::eventually([&] { return node_access::sensing(*p).counters().rejected_frame.load() == before + 1; }));
  // This refusal is not counted as a scope mismatch, unlike a registration that names another
  // audience than the node's owner root.
  EXPECT_EQ(node_access::sensing(*p).counters().scope_mismatch.load(), 0u);
}

}  // namespace
}  // namespace vyx::mesh::node
