/*
 * Exercises the admission gate against a fake node whose state the tests change by hand, and the
 * request digest against an encoding written out byte by byte. The gate tests share one pattern: a
 * verify call captures facts, one piece of the node's state is changed, and recheck or is_current
 * must then notice. Facts are tied to the very state objects they were taken from, so replacing an
 * object is enough to make them stale. Within a test the steps build on each other, because
 * floors, flags and installed state carry over to the lines that follow.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "mesh/subnet/admission_gate.h"
#include "unit/identity/oracle.h"

namespace vyx::mesh::subnet {
namespace {

using namespace org_admission_gate;

const Key32 kAuth = test::seed_of(0xA1);
const SubnetId kBoundary = SubnetId::from_levels(1, 2);
// The gate takes its time in nanoseconds, while validity limits and the authority's clock are in
// seconds.
constexpr std::uint64_t kSec = 1'000'000'000;

// It has no content because only its identity counts: a second FakeState is a different revocation
// state.
class FakeState final : public OrgRevocationStateView {};
class FakeStore final : public OrgRevocationStoreView {
 public:
  std::atomic<bool> poisoned{false};
  std::shared_ptr<const OrgRevocationStateView> state = std::make_shared<FakeState>();
  bool is_poisoned() const override { return poisoned; }
  std::shared_ptr<const OrgRevocationStateView> current_state() const override { return state; }
};
class FakeAuthority final : public NodeAuthorityView {
 public:
  Key32 org = test::seed_of(0x0A);
  bool verifies = true;
  // Mutable because self_verify_at is const, yet has to record the time it was handed.
  mutable std::uint64_t asked_at = 0;
  const Key32& owner_org_id() const override { return org; }
  // The entity and the revocation state are ignored; the answer is whatever the test has put in
  // verifies.
  bool self_verify_at(const identity::EntityId&, const OrgRevocationStateView&, std::uint64_t now_secs) const override {
    asked_at = now_secs;
    return verifies;
  }
  // A recognisable value that the test expects to find again in the facts.
  std::uint64_t admission_setting() const override { return 77; }
};

// A node made of public members behind the interface's getters. The three shared pointers start
// out null, which is how a node with nothing installed looks to the gate.
class FakeNode final : public ProviderNode {
 public:
  std::shared_ptr<const SubnetGatewayAuthorityState> state;
  // Equal to the epoch in kBinding, so the default node and binding agree.
  std::uint32_t topo = 8;
  SubnetFloorRegistry floors;
  identity::EntityId id{test::seed_of(0x55)};
  std::shared_ptr<const NodeAuthorityView> authority;
  std::shared_ptr<const OrgRevocationStoreView> store;

  std::shared_ptr<const SubnetGatewayAuthorityState> subnet_authority_state() const override { return state; }
  std::uint32_t topology_epoch() const override { return topo; }
  const SubnetFloorRegistry& floor_registry() const override { return floors; }
  const identity::EntityId& entity_id() const override { return id; }
  std::shared_ptr<const NodeAuthorityView> node_authority() const override { return authority; }
  std::shared_ptr<const OrgRevocationStoreView> revocation_store() const override { return store; }

  // Replaces the state with a fresh object holding one context and one boundary set. The boundary
  // set's epoch is passed separately from the node's own, so a test can make the two disagree. The
  // floors are left alone: after one has been raised, a new state needs a matching auth_epoch.
  void install(SubnetId scope, SubnetRights rights, std::uint32_t boundary_epoch, std::uint64_t auth_epoch = 0) {
    VerifiedGatewayContext c;
    c.authority = kAuth;
    c.topology_epoch = topo;
    c.authorization_epoch = auth_epoch;
    c.scope = scope;
    c.rights = rights;
    // In seconds, so the tests pass 1000 * kSec for a time inside the window.
    c.not_after = 2000;
    auto set = VerifiedGatewayContextSet::build(std::vector{c});
    auto boundaries = std::make_shared<const SubnetBoundarySet>(SubnetBoundarySet::create(kAuth, boundary_epoch, {kBoundary}));
    state = std::make_shared<const SubnetGatewayAuthorityState>(SubnetGatewayAuthorityState{*set, boundaries});
  }
};

const SubnetExportBinding kBinding{kAuth, kBoundary, 8};

TEST(OrgRequestDigest, MatchesB3sumAndLeavesTheAdmissionHeaderOut) {
  const Bytes body{'h', 'i'};
  const Bytes v1{1, 2, 3};
  const std::vector<RpcHeaderView> headers{{"trace", v1}};
  const RpcRequestView req{"svc", 0x0102030405060708ULL, 0x0A0B, headers, body};
  const Bytes encoded = encode_request(req);
  // The service name and header name have one-byte lengths, the header count is one byte, the
  // value length two and the body length four. Numbers are little-endian: 0x0A0B becomes 0b0a and
  // the body length 2 becomes 02000000.
  const std::string expected_encoding =
      "03" + test::hex(std::string("svc")) + "0807060504030201" + "0b0a" + "01" + "05" +
      test::hex(std::string("trace")) + "0300" + "010203" + "02000000" + test::hex(std::string("hi"));
  EXPECT_EQ(test::hex(encoded), expected_encoding);

  // BLAKE3 key derivation from the b3sum command, fed the encoding computed above.
  const std::string b3 = test::run_python(
      "import subprocess\n"
      "r = subprocess.run(['b3sum', '--derive-key', 'vyx-org-rpc-request-v1', '--no-names'], "
      "input=bytes.fromhex('" + expected_encoding + "'), capture_output=True)\n"
      "print(r.stdout.decode().strip())\n");
  EXPECT_EQ(test::hex(*org_request_digest(req)), b3);

  const Bytes proof{9, 9};
  // The admission header stands both before and after the ordinary one, so each occurrence must be
  // dropped, wherever it is.
  const std::vector<RpcHeaderView> with_proof{{"vyx-org-admission", proof}, {"trace", v1}, {"vyx-org-admission", proof}};
  EXPECT_EQ(*org_request_digest({"svc", 0x0102030405060708ULL, 0x0A0B, with_proof, body}), *org_request_digest(req));
  // With nothing but the admission header left, the digest equals that of a request without
  // headers, so the encoded count leaves it out too.
  const std::vector<RpcHeaderView> only_proof{{"vyx-org-admission", proof}};
  EXPECT_EQ(*org_request_digest({"svc", 1, 0, only_proof, body}), *org_request_digest({"svc", 1, 0, {}, body}));
  // Names are compared by exact case, so this spelling is an ordinary header and changes the
  // digest.
  const std::vector<RpcHeaderView> cased{{"Vyx-Org-Admission", proof}};
  EXPECT_NE(*org_request_digest({"svc", 1, 0, cased, body}), *org_request_digest({"svc", 1, 0, {}, body}));
}

TEST(OrgRequestDigest, WireBoundsInCheckingOrder) {
  // Each oversized input is one past its limit: 4097 against 4096 here, 65 against 64 for the
  // name.
  const Bytes big_value(4097, 0);
  const std::string long_name(65, 'n');
  // 33 headers with over-long names: the count is refused before any header is looked at.
  const std::vector<RpcHeaderView> thirty_three(33, RpcHeaderView{long_name, {}});
  EXPECT_EQ(org_request_digest({"svc", 0, 0, thirty_three, {}}).error(), (WireBoundsError{"headers", 33, 32}));
  const std::vector<RpcHeaderView> long_header{{long_name, {}}};
  EXPECT_EQ(org_request_digest({"svc", 0, 0, long_header, {}}).error(), (WireBoundsError{"header name", 65, 64}));
  const std::vector<RpcHeaderView> big{{"n", big_value}};
  EXPECT_EQ(org_request_digest({"svc", 0, 0, big, {}}).error(), (WireBoundsError{"header value", 4097, 4096}));
  const std::string long_service(256, 's');
  // Both the service name and the header count are too large, and the service is the one reported
  // because it is checked first.
  EXPECT_EQ(org_request_digest({long_service, 0, 0, thirty_three, {}}).error(), (WireBoundsError{"service", 256, 255}));
  const Bytes huge_body(4'194'305, 0);
  EXPECT_EQ(message(org_request_digest({"svc", 0, 0, {}, huge_body}).error()), "length 4194305 exceeds limit 4194304 for body");
}

// The fixture keeps the concrete fakes beside the interface pointers given to the node, so a test
// can alter them after installation.
class GateTest : public ::testing::Test {
 protected:
  FakeNode node;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  std::shared_ptr<FakeAuthority> authority = std::make_shared<FakeAuthority>();
  void SetUp() override {
    node.store = store;
    node.authority = authority;
  }
};

TEST_F(GateTest, SubnetExportEntitlement) {
  // No subnet state is installed yet, and that is refused as missing authority.
  EXPECT_EQ(verify_subnet_export(node, kBinding, 0).error(), AdmissionDenied::ProviderAuthorityUnavailable);
  node.install(kBoundary, SubnetRights::BOUNDARY, 8);
  auto facts = verify_subnet_export(node, kBinding, 1000 * kSec);
  ASSERT_TRUE(facts);
  EXPECT_TRUE(facts->is_current(node));
  // The limit is exclusive: at second 2000 exactly, a context with not_after 2000 has already run
  // out.
  EXPECT_FALSE(verify_subnet_export(node, kBinding, 2000 * kSec));  // expired

  // A floor raised after installation: the check fails and old facts are no longer current.
  node.floors.apply_floor({kAuth, 8, kBoundary}, 1, 1);
  // The installed context has authorization epoch 0, which the floor of 1 now outranks. Facts
  // taken a moment ago fail for the same reason.
  EXPECT_FALSE(verify_subnet_export(node, kBinding, 1000 * kSec));
  EXPECT_FALSE(facts->is_current(node));

  node.install(kBoundary, SubnetRights::BOUNDARY, 7);  // boundary set of epoch 7, node at 8
  EXPECT_FALSE(verify_subnet_export(node, kBinding, 1000 * kSec));
  node.install(SubnetId::from_levels(1), SubnetRights::BOUNDARY, 8, 1);  // BOUNDARY only at the parent
  EXPECT_FALSE(verify_subnet_export(node, kBinding, 1000 * kSec));
  // Only the scope differs from the refused installation before it, so the right has to be held at
  // the boundary subnet itself.
  node.install(kBoundary, SubnetRights::BOUNDARY, 8, 1);
  EXPECT_TRUE(verify_subnet_export(node, kBinding, 1000 * kSec));
  SubnetExportBinding other_subnet = kBinding;
  other_subnet.subnet = SubnetId::from_levels(1, 3);
  EXPECT_FALSE(verify_subnet_export(node, other_subnet, 1000 * kSec));
}

TEST_F(GateTest, ProviderAuthorityAndRecheck) {
  auto facts = verify_provider_authority(node, 1234 * kSec + 5);
  ASSERT_TRUE(facts);
  // The nanoseconds are cut to whole seconds: 1234 * kSec + 5 gives 1234.
  EXPECT_EQ(authority->asked_at, 1234u);
  EXPECT_EQ(facts->owner_org_id, authority->org);
  EXPECT_EQ(facts->admission_setting, 77u);
  // A null third argument means that there are no subnet export facts to compare.
  EXPECT_TRUE(recheck(node, *facts, nullptr));

  // A new revocation state was installed meanwhile.
  store->state = std::make_shared<FakeState>();
  EXPECT_FALSE(recheck(node, *facts, nullptr));
  // Facts are taken again from the new state, so the next refusal can only be due to the poisoned
  // store.
  facts = verify_provider_authority(node, 0);
  store->poisoned = true;
  EXPECT_FALSE(recheck(node, *facts, nullptr));
  EXPECT_FALSE(verify_provider_authority(node, 0));
  store->poisoned = false;

  authority->verifies = false;
  EXPECT_FALSE(verify_provider_authority(node, 0));
  authority->verifies = true;
  store->state = nullptr;
  EXPECT_FALSE(verify_provider_authority(node, 0));
  // Unlike the verify calls, the stamp returns no error for a missing state and marks it as not
  // open.
  EXPECT_FALSE(capture_admission_stamp(node).state_open);
  node.authority = nullptr;
  EXPECT_EQ(verify_provider_authority(node, 0).error(), AdmissionDenied::ProviderAuthorityUnavailable);
}

TEST_F(GateTest, RecheckCoversTheSubnetExportFacts) {
  node.install(kBoundary, SubnetRights::BOUNDARY, 8);
  auto provider = verify_provider_authority(node, 0);
  auto exported = verify_subnet_export(node, kBinding, 1000 * kSec);
  ASSERT_TRUE(provider && exported);
  EXPECT_TRUE(recheck(node, *provider, &*exported));
  node.install(kBoundary, SubnetRights::BOUNDARY, 8);  // a new state object, equal in content
  EXPECT_FALSE(recheck(node, *provider, &*exported));
  // The same provider facts still pass on their own, so the refusal above came from the export
  // facts.
  EXPECT_TRUE(recheck(node, *provider, nullptr));
}

TEST(RegisteredRpcService, Constructors) {
  const auto pub = RegisteredRpcService::make_public(3, "svc");
  EXPECT_EQ(pub.mode, kPublicAuthenticated);
  EXPECT_TRUE(pub.admission_hook);
  EXPECT_FALSE(pub.export_binding);
  auto refused = RegisteredRpcService::make_protected(3, "svc", kPublicAuthenticated, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(message(refused.error()),
            "protected registration requires an org-protected admission mode, not PublicAuthenticated");
  // Mode 0 is refused for a subnet export, while mode 2 is accepted below with the same binding.
  EXPECT_FALSE(RegisteredRpcService::subnet_exported(3, "svc", 0, kBinding, nullptr));
  auto exported = RegisteredRpcService::subnet_exported(3, "svc", 2, kBinding, nullptr);
  ASSERT_TRUE(exported);
  EXPECT_EQ(*exported->export_binding, kBinding);
  EXPECT_EQ(*exported->service, "svc");
  EXPECT_EQ(debug_name(AdmissionDenied::ProviderAuthorityUnavailable), "ProviderAuthorityUnavailable");
  // Pins the number itself, which would shift if an enumerator were added ahead of it.
  EXPECT_EQ(static_cast<int>(AdmissionDenied::AuthorityChanged), 22);
}

}  // namespace
}  // namespace vyx::mesh::subnet
