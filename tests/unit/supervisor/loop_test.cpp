#include <gtest/gtest.h>

#include "crypto/ed25519.h"
#include "supervisor/loop.h"

namespace loop_cases {

using namespace vyx;
using namespace vyx::supervisor;

constexpr Instant kSec = 1'000'000'000ULL;
constexpr std::uint64_t kThis = 7;

struct RecordingSink final : ControlSink {
  void emit(const ControlNotice& n) override { notices.push_back(n); }
  std::vector<ControlNotice> notices;
};

struct RefusingAuditChain final : AdminAuditChainAppender {
  std::expected<void, ChainError> append(const AdminAuditRecord&) override { return std::unexpected(ChainError{"down"}); }
};

struct FailingAborter final : MigrationAborter {
  std::expected<void, MigrationAbortError> abort(std::uint64_t) override { return std::unexpected(MigrationAbortError{"gone"}); }
  bool is_no_op() const override { return false; }
};

std::shared_ptr<const ZiveVoConfig> config() {
  auto c = std::make_shared<ZiveVoConfig>();
  c->this_node = kThis;
  return c;
}

std::shared_ptr<const AdminVerifier> verifier_for(const crypto::Ed25519Keypair& k) {
  auto r = std::make_shared<OperatorRegistry>();
  r->insert(1, k.public_key());
  return std::make_shared<AdminVerifier>(r, 1);
}

ev::SignedAdmin signed_cmd(AdminEvent e, const crypto::Ed25519Keypair& k) {
  const std::uint64_t at = wall_ms();
  const auto sig = k.sign(admin_event_signing_payload(e, at));
  return {std::move(e), {1, Bytes(sig.begin(), sig.end())}, at};
}

ev::IceCommit ice(IceActionProposal p, const crypto::Ed25519Keypair& k, int copies) {
  ev::IceCommit c{{}, std::move(p), wall_ms(), {}};
  c.blast_hash.fill(9);
  const auto sig = k.sign(ice_proposal_signing_payload(c.proposal, c.issued_at_ms, c.blast_hash));
  for (int i = 0; i < copies; ++i) c.signatures.push_back({1, Bytes(sig.begin(), sig.end())});
  return c;
}

TEST(CommandLoop, AFreezeGatesOrdinaryCommandsBeforeTheirSignatureAndAThawLiftsIt) {
  const Bytes seed(32, 4);
  const auto key = crypto::Ed25519Keypair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  CommandLoop loop(config(), {.verifier = verifier_for(key)});
  loop.apply({ev::Tick{}}, 100 * kSec);
  loop.apply({ev::IceCommit{ice(admin::FreezeCluster{{60, 0}}, key, 1)}}, 100 * kSec);
  ASSERT_TRUE(loop.state().frozen_until);

  ev::SignedAdmin bad = signed_cmd(admin::Cordon{1}, key);
  bad.signature.signature.assign(64, 0);
  loop.apply({bad}, 100 * kSec);
  loop.apply({signed_cmd(admin::EnterMaintenance{kThis, std::nullopt}, key)}, 100 * kSec);
  EXPECT_EQ(loop.state().local_maintenance.index(), 0u);
  loop.apply({ev::IceCommit{ice(admin::ThawCluster{}, key, 2)}}, 100 * kSec);
  EXPECT_FALSE(loop.state().frozen_until);

  const auto& audit = loop.admin_audit();
  ASSERT_EQ(audit.size(), 4u);
  EXPECT_EQ(audit[0].outcome.kind, VerificationOutcome::Kind::Accepted);
  for (int i : {1, 2}) {
    EXPECT_EQ(audit[i].outcome.reject_kind, "freeze_in_effect");
    EXPECT_EQ(audit[i].operator_ids, std::vector<std::uint64_t>{1});
  }
  EXPECT_EQ(audit[3].operator_ids, (std::vector<std::uint64_t>{1, 1}));
  EXPECT_EQ(audit[3].event, AdminEvent{admin::ThawCluster{}});
  // With the freeze gone, a bad signature is refused by the verifier instead.
  loop.apply({bad}, 100 * kSec);
  EXPECT_EQ(loop.admin_audit().back().outcome.reject_kind, "signature_invalid");
}

TEST(CommandLoop, UnverifiedCommandsApplyAndTheRingsKeepTheirBounds) {
  auto failures = std::make_shared<FailureRing>();
  CommandLoop loop(config(), {.audit_chain = std::make_shared<RefusingAuditChain>(), .failures = failures});
  ev::SignedAdmin garbage{admin::DropReplicas{kThis, {3, 4}}, {42, Bytes(5, 1)}, 0};
  loop.apply({garbage}, 0);
  EXPECT_EQ(loop.admin_audit().back().outcome.kind, VerificationOutcome::Kind::Unverified);
  EXPECT_EQ(loop.admin_audit().back().operator_ids, std::vector<std::uint64_t>{42});
  EXPECT_EQ(loop.desired().local_replica_intents.at(4), LocalReplicaIntent::Drop);
  loop.apply({ev::Admin{admin::DropReplicas{8, {5}}}}, 0);
  EXPECT_FALSE(loop.desired().local_replica_intents.contains(5));

  for (int i = 0; i < 255; ++i) loop.apply({ev::Admin{admin::Cordon{1}}}, 0);
  ASSERT_EQ(loop.admin_audit().size(), 256u);
  EXPECT_EQ(loop.admin_audit().front().seq, 2u);
  EXPECT_EQ(loop.admin_audit().back().seq, 257u);
  for (const auto& r : loop.admin_audit()) EXPECT_TRUE(r.chain_pending);

  for (int i = 0; i < 2049; ++i) loop.apply({ev::DaemonLog{3, "line", LogLevel::Info}}, 0);
  ASSERT_EQ(loop.log_ring().size(), 2048u);
  EXPECT_EQ(loop.log_ring().front().seq, 2u);
  EXPECT_EQ(loop.log_ring().back().node_id, kThis);

  // No verifier: a no-op aborter is not reported.
  loop.apply({ev::Admin{admin::KillMigration{9}}}, 0);
  EXPECT_TRUE(failures->copy().empty());
}

TEST(CommandLoop, KillMigrationFailuresAreRecorded) {
  const Bytes seed(32, 4);
  const auto key = crypto::Ed25519Keypair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  auto failures = std::make_shared<FailureRing>();
  CommandLoop noop(config(), {.failures = failures, .verifier = verifier_for(key)});
  noop.apply({ev::IceCommit{ice(admin::KillMigration{9}, key, 1)}}, 0);
  CommandLoop failing(config(), {.migration_aborter = std::make_shared<FailingAborter>(), .failures = failures});
  failing.apply({ev::Admin{admin::KillMigration{10}}}, 0);
  const auto f = failures->copy();
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].seq, 1u);
  EXPECT_EQ(f[0].source, "kill-migration:9");
  EXPECT_EQ(f[0].reason,
            "no-op migration aborter installed while admin verifier is wired — chain commit landed but KillMigration is "
            "a no-op on this node");
  EXPECT_EQ(f[1].reason, "migration-abort dispatcher error: migration-abort dispatcher failed: gone");
}

TEST(CommandLoop, DrainNoticesFollowThisNodesMaintenancePhase) {
  auto sink = std::make_shared<RecordingSink>();
  CommandLoop loop(config(), {.control_sink = sink});
  loop.apply({ev::Tick{}}, 50 * kSec);
  loop.apply({ev::Admin{admin::EnterMaintenance{kThis, std::nullopt}}}, 0);
  loop.apply({ev::Admin{admin::EnterMaintenance{kThis, std::nullopt}}}, 0);
  loop.apply({ev::MaintenanceTransition{kThis, phase::Maintenance{60 * kSec}}}, 0);
  loop.apply({ev::Admin{admin::ExitMaintenance{kThis}}}, 0);
  ASSERT_EQ(sink->notices.size(), 2u);
  EXPECT_EQ(sink->notices[0], ControlNotice{notice::DrainStart{650 * kSec}});
  EXPECT_EQ(sink->notices[1], ControlNotice{notice::DrainFinish{}});
  EXPECT_EQ(loop.state().local_maintenance.index(), 3u);
}

}  // namespace loop_cases
