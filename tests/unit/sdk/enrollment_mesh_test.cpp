// Joining and renewing over real loopback nodes: an operator node serving enrollment, device
// nodes joining from the invite text, a rogue operator of another root, the renewal checks in
// order on an injected clock, and the failures a device reports before sending anything.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>

#include "core/file_lock.h"
#include "core/hex.h"
#include "mesh/identity/token_chain.h"
#include "sdk/enrollment/operator.h"
#include "sdk/enrollment/services.h"
#include "sdk/locked_file.h"
#include "sdk/mesh/typed_rpc.h"
#include "support/temp_dir.h"
#include "mesh_fixture.h"

namespace vyx::sdk::testing {
namespace {

namespace id = mesh::identity;

Identity keyed_identity(std::uint8_t fill) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(fill);
  return *Identity::from_bytes(seed);
}

Bytes cut_to(Bytes b, std::size_t n) {
  b.resize(n);
  return b;
}

std::atomic<std::uint64_t> g_clock{0};
std::uint64_t test_clock() noexcept { return g_clock.load(); }

class EnrollmentMesh : public MeshTest {
 protected:
  test::TempDir dir_{"vyx-enroll-mesh"};
  Identity root_ = keyed_identity(1);
  std::shared_ptr<OperatorEnrollment> op_ =
      std::make_shared<OperatorEnrollment>(root_, dir_.path() / "devices.json", dir_.path() / "delegation-revocations.json");
  std::shared_ptr<MeshNode> operator_node_;
  Veva::EnrollmentServeHandles served_;

  void SetUp() override {
    // Grants are issued on the wall clock: the operator's injected clock runs a few seconds
    // ahead, so a grant made a second after this line is already valid on it.
    g_clock = enrollment::unix_now() + 5;
    operator_node_ = make_node();
    start(*operator_node_);
    served_ = serve(operator_node_, op_);
  }

  Veva::EnrollmentServeHandles serve(const std::shared_ptr<MeshNode>& node, std::shared_ptr<OperatorEnrollment> op) {
    auto served = run([&]() -> rt::awaitable<std::expected<Veva::EnrollmentServeHandles, mesh::rpc::ServeError>> {
      co_return veva(node).serve_enrollment_auto(op, 3600, 4, test_clock);
    }());
    EXPECT_TRUE(served.has_value());
    return std::move(*served);
  }

  static std::string rendezvous_of(const MeshNode& node) {
    return Rendezvous{node.local_address().to_string(), node.keys().static_keypair.public_key, node.node_id()}.encode();
  }

  Veva device(std::uint8_t fill) {
    auto node = make_node();
    start(*node);
    return Veva::from_node_arc(node, std::make_shared<mesh::channel::ChannelConfigRegistry>(), keyed_identity(fill));
  }
};

TEST_F(EnrollmentMesh, ADeviceJoinsFromTheTextAndRenews) {
  const std::string text = op_->invite(rendezvous_of(*operator_node_), 600).encode();
  Veva laptop = device(7);
  auto grant = run(laptop.join(text, "laptop", {"desk"}));
  ASSERT_TRUE(grant) << grant.error().message();
  EXPECT_EQ(grant->root(), op_->root_id());
  EXPECT_EQ(grant->leaf(), laptop.identity()->keypair()->entity_id());
  EXPECT_EQ(grant->links().front().delegation_depth, 4);
  ASSERT_EQ(op_->devices()->size(), 1u);
  EXPECT_EQ(op_->devices()->front().name, "laptop");

  // The invite is spent: a second device is refused with code 2.
  auto again = run(device(8).join(text, "phone", {}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "enrollment rejected (code 2): no outstanding invite matches this request");

  // Each exchange below runs from a fresh node holding the same device identity: a second
  // session attempt from a node already connected to the operator waits out the handshake.
  g_clock += 100;
  auto renewed = run(device(7).renew(rendezvous_of(*operator_node_), *grant, test_clock));
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(renewed->links().size(), 1u);
  EXPECT_EQ(op_->devices()->front().enrolled_at, g_clock.load());
  EXPECT_EQ(op_->devices()->front().tags, std::vector<std::string>{"desk"});

  // Revoked: renewal refused, and a re-join under a fresh invite is recorded as revoked.
  ASSERT_TRUE(op_->revoke(grant->leaf()));
  auto refused = run(device(7).renew(rendezvous_of(*operator_node_), *renewed, test_clock));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "enrollment rejected (code 8): the presented grant is not renewable (revoked, expired, or wrong mesh)");
  auto rejoined = run(device(7).join(op_->invite(rendezvous_of(*operator_node_), 600).encode(), "laptop", {}));
  ASSERT_TRUE(rejoined) << rejoined.error().message();
  EXPECT_TRUE(op_->devices()->front().revoked());
}

// One device node does everything: the session its join made is the one its renewal and a
// later join use, so neither waits for a handshake the operator would not answer.
TEST_F(EnrollmentMesh, AConnectedDeviceRenewsAndRejoinsAtOnce) {
  Veva laptop = device(7);
  auto grant = run(laptop.join(op_->invite(rendezvous_of(*operator_node_), 600).encode(), "laptop", {}));
  ASSERT_TRUE(grant) << grant.error().message();
  const auto t0 = std::chrono::steady_clock::now();
  auto renewed = run(laptop.renew(rendezvous_of(*operator_node_), *grant, test_clock));
  ASSERT_TRUE(renewed) << renewed.error().message();
  auto again = run(laptop.join(op_->invite(rendezvous_of(*operator_node_), 600).encode(), "laptop", {}));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// An operator node that stopped serving drops the request unanswered: the device's call gives
// up at its deadline instead of waiting for ever.
TEST_F(EnrollmentMesh, AJoinToANodeThatStoppedServingEndsAtTheDeadline) {
  Veva laptop = device(7);
  ASSERT_TRUE(run(laptop.join(op_->invite(rendezvous_of(*operator_node_), 600).encode(), "laptop", {})));
  served_ = {};
  auto r = run(laptop.join(op_->invite(rendezvous_of(*operator_node_), 600).encode(), "laptop", {},
                           std::chrono::milliseconds(300)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("enrollment transport failed: call: ")) << r.error().message();
}

// A rogue operator node of another root admits whoever asks under an invite that names our
// root: the device refuses the chain it hands out.
TEST_F(EnrollmentMesh, TheDeviceRefusesAChainFromARogueRoot) {
  auto rogue_node = make_node();
  start(*rogue_node);
  const Identity rogue_root = keyed_identity(9);
  auto handler = std::make_shared<mesh_rpc::TypedRpcHandler<Bytes, Bytes>>(
      [rogue_root](Bytes request) -> rt::awaitable<Bytes> {
        auto req = JoinRequest::from_bytes(request);
        co_return JoinOutcome::admitted(*DelegationChain::derive_device(rogue_root, req->device, std::chrono::hours(1), 4)).to_bytes();
      },
      mesh_rpc::Codec(mesh_rpc::Codec::Json));
  auto served = mesh::node::MeshNode::serve_rpc_unary_impl(rogue_node, kEnrollService, handler,
                                                           mesh::node::rpc_server::ServeAccess::make_public());
  ASSERT_TRUE(served);
  InviteToken forged = op_->invite(rendezvous_of(*rogue_node), 600);  // our root, the rogue's node
  auto r = run(device(7).join(forged.encode(), "x", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the admitted delegation does not anchor at the invited mesh root / this device");
}

TEST_F(EnrollmentMesh, FailuresBeforeAnythingIsSent) {
  const Veva bare = veva(operator_node_);
  EXPECT_EQ(run(bare.join("nope", "x", {})).error().message(),
            "invalid invite string: malformed invite token: missing vyx-invite: prefix");
  const std::string good = op_->invite(rendezvous_of(*operator_node_), 600).encode();
  EXPECT_EQ(run(bare.join(good, "x", {})).error().message(),
            "this mesh has no device identity to enroll (build it with an identity)");
  const auto grant = *DelegationChain::derive_device(root_, keyed_identity(7).keypair()->entity_id(), std::chrono::hours(1), 4);
  EXPECT_EQ(run(bare.renew(rendezvous_of(*operator_node_), grant)).error().code, JoinFlowErrc::NoIdentity);

  const Veva public_only = Veva::from_node_arc(
      operator_node_, std::make_shared<mesh::channel::ChannelConfigRegistry>(),
      Identity::from_keypair(std::make_shared<id::EntityKeypair>(id::EntityKeypair::public_only(keyed_identity(7).keypair()->entity_id()))));
  EXPECT_EQ(run(public_only.join(good, "x", {})).error().message(), "signer keypair is public-only");
  EXPECT_EQ(run(public_only.renew(rendezvous_of(*operator_node_), grant)).error().message(), "signer keypair is public-only");

  InviteToken two_parts = op_->invite("127.0.0.1:1|" + std::string(64, '0'), 600);
  EXPECT_EQ(run(device(7).join(two_parts.encode(), "x", {})).error().message(),
            "enrollment transport failed: malformed rendezvous locator");
  EXPECT_TRUE(op_->devices()->empty());
}

// The renewal checks in order, each with its code, on the operator's injected clock.
TEST_F(EnrollmentMesh, RenewalChecksInOrder) {
  const Identity dev = keyed_identity(7);
  const auto dev_id = dev.keypair()->entity_id();
  const std::uint64_t now = g_clock;
  auto grant = *DelegationChain::derive_device(root_, dev_id, std::chrono::hours(1), 4);
  auto code_of = [&](const Bytes& request) {
    auto outcome = *JoinOutcome::from_bytes(renewal_outcome(*op_, request, 3600, 4, test_clock));
    if (std::holds_alternative<JoinAdmitted>(outcome.value)) return std::pair<int, std::string>{0, ""};
    const auto& r = std::get<JoinRejected>(outcome.value);
    return std::pair<int, std::string>{r.code, r.message};
  };
  auto at = [&](std::uint64_t issued) { return RenewalRequest::create(dev, grant, issued)->to_bytes(); };

  EXPECT_EQ(code_of(at(now)).first, 8);  // not in the inventory
  ASSERT_TRUE(DeviceRegistry::record(op_->registry_path(), DeviceRecord{dev_id, "d", {"t"}, 1, {}}));

  const std::string stale = "renewal request is stale or future-dated; retry with a fresh request";
  EXPECT_EQ(code_of(at(now - 301)), (std::pair<int, std::string>{4, stale}));
  EXPECT_EQ(code_of(at(now + 61)), (std::pair<int, std::string>{4, stale}));
  EXPECT_EQ(code_of(at(now - 300)).first, 0);
  EXPECT_EQ(code_of(at(now + 60)).first, 0);

  EXPECT_EQ(code_of(cut_to(at(now), 70)), (std::pair<int, std::string>{1, "malformed join request: truncated issued_at"}));
  RenewalRequest other_root = *RenewalRequest::create(dev, grant, now);
  other_root.root = keyed_identity(9).keypair()->entity_id();
  EXPECT_EQ(code_of(other_root.to_bytes()), (std::pair<int, std::string>{4, "invite/request targets a different mesh root"}));
  RenewalRequest bad_sig = *RenewalRequest::create(dev, grant, now);
  bad_sig.signature[0] ^= 1;
  EXPECT_EQ(code_of(bad_sig.to_bytes()).first, 4);
  RenewalRequest garbage_chain = *RenewalRequest::create(dev, grant, now);
  garbage_chain.chain = {1, 2, 3};
  garbage_chain.signature = *dev.keypair()->try_sign(enrollment::renewal_challenge(dev_id, garbage_chain.chain, garbage_chain.root, now));
  EXPECT_EQ(code_of(garbage_chain.to_bytes()), (std::pair<int, std::string>{1, "malformed join request: chain"}));

  // Two links, and an expired grant: 8.
  const Identity gateway = keyed_identity(11);
  auto extension = *dev.try_issue_token(gateway.keypair()->entity_id(), *mesh::channel::ChannelName::create(kGatewayDelegationChannel),
                                        std::chrono::minutes(10), 2);
  std::vector<id::PermissionToken> links = grant.links();
  links.push_back(extension);
  const DelegationChain two_links{id::TokenChain(links)};
  EXPECT_EQ(code_of(RenewalRequest::create(dev, two_links, now)->to_bytes()).first, 8);
  g_clock = grant.expiry();
  EXPECT_EQ(code_of(at(grant.expiry())).first, 8);
  g_clock = now;

  // An untrusted revocation store refuses every renewal with 6.
  ASSERT_TRUE(RevocationStore::revoke_below(op_->revocation_path(), keyed_identity(12).keypair()->entity_id(), 1));
  ::chmod(op_->revocation_path().c_str(), 0666);
  EXPECT_EQ(code_of(at(now)).first, 6);
  ::chmod(op_->revocation_path().c_str(), 0600);
  ASSERT_TRUE(op_->revoke(dev_id));
  EXPECT_EQ(code_of(at(now)).first, 8);
}

// Eight devices join on one invite at once over the mesh: one is admitted.
TEST_F(EnrollmentMesh, EightConcurrentJoinsOnOneInviteAdmitOne) {
  const std::string text = op_->invite(rendezvous_of(*operator_node_), 600).encode();
  std::vector<Veva> devices;
  for (std::uint8_t i = 0; i < 8; ++i) devices.push_back(device(static_cast<std::uint8_t>(30 + i)));
  auto admitted = run([&]() -> rt::awaitable<int> {
    std::vector<rt::JoinHandle<std::expected<DelegationChain, JoinFlowError>>> joins;
    for (auto& d : devices) joins.push_back(rt::Runtime::current()->spawn(d.join(text, "d", {})));
    int n = 0;
    for (auto& j : joins) {
      auto r = co_await j.result();
      if (r && *r) ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(admitted, 1);
  EXPECT_EQ(op_->devices()->size(), 1u);
}

// Descriptors of this process open on the file with inode `ino`: the lock's holder and each
// approval that has opened the lock file and waits for its lock.
int open_on(ino_t ino) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct stat st{};
    if (::stat(entry.path().c_str(), &st) == 0 && st.st_ino == ino) ++n;
  }
  return n;
}

// An approval that waits for the inventory's lock waits on a blocking thread: with as many
// joins waiting as the runtime has workers, the runtime still runs its other tasks, and both
// joins are admitted once the lock is let go.
TEST_F(EnrollmentMesh, ApprovalsWaitingForTheInventoryLockHoldNoWorker) {
  std::optional<SidecarLock> held(*SidecarLock::acquire(op_->registry_path()));
  struct stat st{};
  ASSERT_EQ(::stat(core::lock_path_for(op_->registry_path())->c_str(), &st), 0);
  Veva a = device(40), b = device(41);
  const std::string for_a = op_->invite(rendezvous_of(*operator_node_), 600).encode();
  const std::string for_b = op_->invite(rendezvous_of(*operator_node_), 600).encode();
  auto ja = runtime.spawn(a.join(for_a, "a", {}, 20s));
  auto jb = runtime.spawn(b.join(for_b, "b", {}, 20s));
  ASSERT_TRUE(eventually([&] { return open_on(st.st_ino) == 3; }, 4s)) << "both approvals wait for the lock";

  std::atomic<bool> ran{false};
  auto other = runtime.spawn([](std::atomic<bool>& flag) -> rt::awaitable<void> {
    flag = true;
    co_return;
  }(ran));
  EXPECT_TRUE(eventually([&] { return ran.load(); }, 3s)) << "a task of the runtime ran meanwhile";

  held.reset();
  auto ra = rt::block_on(runtime, ja.result());
  auto rb = rt::block_on(runtime, jb.result());
  ASSERT_TRUE(ra && *ra) << (ra && !*ra ? ra->error().message() : "");
  ASSERT_TRUE(rb && *rb) << (rb && !*rb ? rb->error().message() : "");
  EXPECT_EQ(op_->devices()->size(), 2u);
  (void)rt::block_on(runtime, other.result());
}

}  // namespace
}  // namespace vyx::sdk::testing
