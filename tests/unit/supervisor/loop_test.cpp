/*
 * Drives a CommandLoop one event at a time and reads the outcome from its state, its audit and log
 * rings, the failure ring and the control sink. Two clocks are in play: apply() is given an
 * Instant in nanoseconds, while signed commands carry wall-clock milliseconds from wall_ms(). With
 * a verifier, an ordinary signed command passes the freeze gate, the verifier and the replay
 * record before it changes state; without one it is applied as it comes. Either way it leaves an
 * audit record.
 */
#include <gtest/gtest.h>

#include <thread>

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

// is_no_op() is false so that the loop calls abort() and meets its error, instead of stopping at
// an aborter that does nothing.
struct FailingAborter final : MigrationAborter {
  std::expected<void, MigrationAbortError> abort(std::uint64_t) override { return std::unexpected(MigrationAbortError{"gone"}); }
  bool is_no_op() const override { return false; }
};

std::shared_ptr<const ZiveVoConfig> config() {
  auto c = std::make_shared<ZiveVoConfig>();
  c->this_node = kThis;
  return c;
}

// Knows operator 1 alone and asks for one signature, so any other operator id is unregistered to
// it.
std::shared_ptr<const AdminVerifier> verifier_for(const crypto::Ed25519Keypair& k) {
  auto r = std::make_shared<OperatorRegistry>();
  r->insert(1, k.public_key());
  return std::make_shared<AdminVerifier>(r, 1);
}

// The issue time is read once, because the verifier rebuilds the payload from the time in the
// envelope and a second reading could differ. The event is moved only after it has been signed.
ev::SignedAdmin signed_cmd(AdminEvent e, const crypto::Ed25519Keypair& k) {
  const std::uint64_t at = wall_ms();
  const auto sig = k.sign(admin_event_signing_payload(e, at));
  return {std::move(e), {1, Bytes(sig.begin(), sig.end())}, at};
}

// Repeats one signature as often as copies says, which still counts as a single operator for the
// threshold but lists the id that many times in the audit record.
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

  // An all-zero signature would fail verification. Refused as freeze_in_effect, it shows that the
  // gate comes first; once the thaw has passed, the same command gets signature_invalid.
  ev::SignedAdmin bad = signed_cmd(admin::Cordon{1}, key);
  bad.signature.signature.assign(64, 0);
  loop.apply({bad}, 100 * kSec);
  loop.apply({signed_cmd(admin::EnterMaintenance{kThis, std::nullopt}, key)}, 100 * kSec);
  EXPECT_EQ(loop.state().local_maintenance.index(), 0u);
  // The thaw gets through the freeze, and through the global cooldown the freeze has just started,
  // since it is exempt from both.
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
  // Five bytes of signature, an operator nobody registered and issue time 0: a verifier would
  // refuse any of the three. Without one the command applies and the audit marks it Unverified.
  ev::SignedAdmin garbage{admin::DropReplicas{kThis, {3, 4}}, {42, Bytes(5, 1)}, 0};
  loop.apply({garbage}, 0);
  EXPECT_EQ(loop.admin_audit().back().outcome.kind, VerificationOutcome::Kind::Unverified);
  EXPECT_EQ(loop.admin_audit().back().operator_ids, std::vector<std::uint64_t>{42});
  EXPECT_EQ(loop.desired().local_replica_intents.at(4), LocalReplicaIntent::Drop);
  // Addressed to node 8, so this node's intents stay as they are although the command is recorded.
  loop.apply({ev::Admin{admin::DropReplicas{8, {5}}}}, 0);
  EXPECT_FALSE(loop.desired().local_replica_intents.contains(5));

  // Two records exist already, so 255 more make 257 and the ring of 256 drops the one with seq 1.
  // Sequence numbers run on and are not reused for the freed place.
  for (int i = 0; i < 255; ++i) loop.apply({ev::Admin{admin::Cordon{1}}}, 0);
  ASSERT_EQ(loop.admin_audit().size(), 256u);
  EXPECT_EQ(loop.admin_audit().front().seq, 2u);
  EXPECT_EQ(loop.admin_audit().back().seq, 257u);
  for (const auto& r : loop.admin_audit()) EXPECT_TRUE(r.chain_pending);

  // One line over the 2048 the log ring holds, so seq 1 goes. The event has no node id; the loop
  // stamps its own.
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
  // No aborter is given, so the loop's no-op one stands in. With a verifier wired that is worth a
  // failure record, because a signed kill was accepted and nothing on this node can carry it out.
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
  // The commands below are applied with instant 0, yet the drain deadline is 650 s: 600 s after
  // this tick's 50 s, not after 0.
  loop.apply({ev::Tick{}}, 50 * kSec);
  loop.apply({ev::Admin{admin::EnterMaintenance{kThis, std::nullopt}}}, 0);
  // Entering again while already entering gives no second DrainStart; the four inputs end in two
  // notices.
  loop.apply({ev::Admin{admin::EnterMaintenance{kThis, std::nullopt}}}, 0);
  loop.apply({ev::MaintenanceTransition{kThis, phase::Maintenance{60 * kSec}}}, 0);
  loop.apply({ev::Admin{admin::ExitMaintenance{kThis}}}, 0);
  ASSERT_EQ(sink->notices.size(), 2u);
  EXPECT_EQ(sink->notices[0], ControlNotice{notice::DrainStart{650 * kSec}});
  EXPECT_EQ(sink->notices[1], ControlNotice{notice::DrainFinish{}});
  EXPECT_EQ(loop.state().local_maintenance.index(), 3u);
}

// Every refused command leaves its audit record with a reason that names what failed, and
// nothing else: no phase change, no drain notice, no restart, no cooldown taken.
TEST(CommandLoop, RefusedOperatorCommandsDoNothingAndSayWhy) {
  const Bytes seed(32, 4), other_seed(32, 5);
  const auto key = crypto::Ed25519Keypair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  const auto stranger = crypto::Ed25519Keypair::from_seed(std::span<const std::uint8_t, 32>(other_seed.data(), 32));
  auto sink = std::make_shared<RecordingSink>();
  CommandLoop loop(config(), {.control_sink = sink, .verifier = verifier_for(key)});
  loop.apply({ev::Tick{}}, 100 * kSec);
  const AdminEvent enter = admin::EnterMaintenance{kThis, std::nullopt};
  // Backdated by one millisecond more than the window and signed again, so its age is the one
  // thing wrong with it.
  auto stale = signed_cmd(enter, key);
  stale.issued_at_ms -= 300'001;
  stale.signature.signature = [&] {
    auto sig = key.sign(admin_event_signing_payload(enter, stale.issued_at_ms));
    return Bytes(sig.begin(), sig.end());
  }();
  // Moved ahead without a new signature, so the signature no longer fits; the refusal names the
  // time, which is therefore checked first. The lead is a second above the 30 s tolerance, so the
  // moments between signing and checking do not bring it back within.
  auto future = signed_cmd(enter, key);
  future.issued_at_ms += 31'000;
  // Signed with the stranger's key and claiming id 2. The id is missing from the registry, so the
  // refusal is about authority and not about the signature.
  auto by_stranger = signed_cmd(enter, stranger);
  by_stranger.signature.operator_id = 2;
  auto under_borrowed_id = signed_cmd(enter, stranger);  // operator 1's id, another key
  const struct {
    ev::SignedAdmin cmd;
    std::string kind, message_start;
  } cases[] = {
      {stale, "envelope_expired", "signed envelope expired — issued "},
      {future, "envelope_from_future", "signed envelope is from the future — issued "},
      {by_stranger, "not_authorized", "operator 2 is not registered in the cluster's operator policy"},
      {under_borrowed_id, "signature_invalid",
       "operator 1 signature invalid: signature failed verification against the registered public key"},
  };
  for (const auto& c : cases) {
    loop.apply({c.cmd}, 100 * kSec);
    const auto& r = loop.admin_audit().back();
    EXPECT_EQ(r.outcome.reject_kind, c.kind);
    EXPECT_TRUE(r.outcome.message.starts_with(c.message_start)) << r.outcome.message;
  }
  EXPECT_EQ(loop.state().local_maintenance.index(), 0u);
  EXPECT_TRUE(sink->notices.empty());

  // A forced restart inside the cooldown of the one before it is refused: the daemon stays held.
  const DaemonRef d{5, "d"};
  // A crash puts the daemon into BackingOff, and an accepted forced restart brings it back to
  // Idle, so the state tells whether the second restart took effect.
  const auto crash = [&] { loop.apply({ev::DaemonLifecycle{d, ev::Crashed{100 * kSec, "x"}}}, 100 * kSec); };
  const auto state_of_d = [&] { return loop.state().daemons.at(d).backoff.state; };
  crash();
  loop.apply({ev::IceCommit{ice(admin::ForceRestartDaemon{d}, key, 1)}}, 100 * kSec);
  EXPECT_EQ(state_of_d(), BackoffTracker::State::Idle);
  crash();
  loop.apply({ev::IceCommit{ice(admin::ForceRestartDaemon{d}, key, 1)}}, 100 * kSec);
  EXPECT_EQ(loop.admin_audit().back().outcome.reject_kind, "ice_cooldown_active");
  EXPECT_TRUE(loop.admin_audit().back().outcome.message.starts_with("ICE cooldown active: target None blocked until "));
  EXPECT_EQ(state_of_d(), BackoffTracker::State::BackingOff);
}

TEST(CommandLoop, ACopyOfAnAppliedSignedCommandIsRefusedWhileItIsFresh) {
  const Bytes seed(32, 4), other_seed(32, 5);
  const auto key = crypto::Ed25519Keypair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  const auto other = crypto::Ed25519Keypair::from_seed(std::span<const std::uint8_t, 32>(other_seed.data(), 32));
  auto registry = std::make_shared<OperatorRegistry>();
  registry->insert(1, key.public_key());
  registry->insert(2, other.public_key());
  // A cooldown shorter than the freshness window, so that only the replay record stops a copy.
  auto verifier = std::make_shared<AdminVerifier>(AdminVerifier::with_full_policy(
      registry, 1, Duration::from_secs(300), Duration::from_secs(30), Duration::from_millis(0)));
  CommandLoop loop(config(), {.verifier = verifier});
  loop.apply({ev::Tick{}}, 100 * kSec);
  const auto last_outcome = [&] { return loop.admin_audit().back().outcome; };
  // An entry is put back before each attempt, so an empty list afterwards means the clear was
  // applied and one entry means it was not.
  const auto fill_avoid_list = [&] { loop.state().avoid_list[9] = AvoidEntry{"slow", 1000 * kSec}; };

  const ev::SignedAdmin clear = signed_cmd(admin::ClearAvoidList{kThis}, key);
  fill_avoid_list();
  loop.apply({clear}, 100 * kSec);
  EXPECT_EQ(last_outcome().kind, VerificationOutcome::Kind::Accepted);
  EXPECT_TRUE(loop.state().avoid_list.empty());
  fill_avoid_list();
  loop.apply({clear}, 100 * kSec);
  EXPECT_EQ(last_outcome().reject_kind, "envelope_replayed");
  const std::string message = last_outcome().message;
  EXPECT_TRUE(message.starts_with("signed envelope already applied — issued " + std::to_string(clear.issued_at_ms) +
                                  " ms, verified at "))
      << message;
  EXPECT_TRUE(message.ends_with(" ms; a copy is refused until its freshness window ends at " +
                                std::to_string(clear.issued_at_ms + 300'000) + " ms"))
      << message;
  EXPECT_EQ(loop.state().avoid_list.size(), 1u);

  // The same command signed by another operator, or issued a millisecond later, is a command of
  // its own.
  ev::SignedAdmin by_other = clear;
  by_other.signature.operator_id = 2;
  const auto sig = other.sign(admin_event_signing_payload(clear.event, clear.issued_at_ms));
  by_other.signature.signature = Bytes(sig.begin(), sig.end());
  ev::SignedAdmin later = clear;
  later.issued_at_ms += 1;
  const auto later_sig = key.sign(admin_event_signing_payload(later.event, later.issued_at_ms));
  later.signature.signature = Bytes(later_sig.begin(), later_sig.end());
  for (const auto& cmd : {by_other, later}) {
    fill_avoid_list();
    loop.apply({cmd}, 100 * kSec);
    EXPECT_EQ(last_outcome().kind, VerificationOutcome::Kind::Accepted) << last_outcome().message;
    EXPECT_TRUE(loop.state().avoid_list.empty());
  }

  // Emergency actions too: a forced eviction whose cooldown has ended, and a thaw, which no
  // cooldown ever holds.
  const ev::IceCommit evict = ice(admin::ForceEvictReplica{3, 4}, key, 1);
  // With a zero cooldown the second commit passes the verifier, and the replay record is what
  // refuses it. Had it been applied, forced_evictions would hold a second entry.
  loop.apply({evict}, 100 * kSec);
  loop.apply({evict}, 100 * kSec);
  EXPECT_EQ(last_outcome().reject_kind, "envelope_replayed");
  EXPECT_EQ(loop.state().forced_evictions.size(), 1u);
  const ev::IceCommit thaw = ice(admin::ThawCluster{}, key, 1);
  loop.apply({thaw}, 100 * kSec);
  EXPECT_EQ(last_outcome().kind, VerificationOutcome::Kind::Accepted);
  loop.apply({ev::Admin{admin::FreezeCluster{{60, 0}}}}, 100 * kSec);  // unsigned, as a console without a registry sends
  // Were the copied thaw applied, it would lift a freeze that was set after the thaw was signed.
  loop.apply({thaw}, 100 * kSec);
  EXPECT_EQ(last_outcome().reject_kind, "envelope_replayed");
  EXPECT_TRUE(loop.state().frozen_until);
  // The five are the clear, its two variants, the eviction and the thaw. Refused copies add
  // nothing, nor does the unsigned freeze.
  EXPECT_EQ(loop.applied_envelopes().size(), 5u);
}

TEST(CommandLoop, ACopyOutlivingItsFreshnessWindowIsRefusedAsExpired) {
  const Bytes seed(32, 4);
  const auto key = crypto::Ed25519Keypair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
  CommandLoop loop(config(), {.verifier = verifier_for(key)});
  loop.apply({ev::Tick{}}, 100 * kSec);
  // Issued 299'970 ms ago, which leaves about 30 ms of the window: enough to be accepted now, and
  // over after the 60 ms sleep below.
  ev::SignedAdmin cmd{admin::Cordon{kThis}, {}, wall_ms() - 300'000 + 30};
  const auto sig = key.sign(admin_event_signing_payload(cmd.event, cmd.issued_at_ms));
  cmd.signature = {1, Bytes(sig.begin(), sig.end())};
  loop.apply({cmd}, 100 * kSec);
  ASSERT_EQ(loop.admin_audit().back().outcome.kind, VerificationOutcome::Kind::Accepted);
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // The replay record still holds this envelope, but freshness is judged before replay, so the
  // refusal says expired and not replayed.
  loop.apply({cmd}, 100 * kSec);
  EXPECT_EQ(loop.admin_audit().back().outcome.reject_kind, "envelope_expired");
  // The next command applied lets the record of the ended window go.
  loop.apply({signed_cmd(admin::Uncordon{kThis}, key)}, 100 * kSec);
  EXPECT_EQ(loop.applied_envelopes().size(), 1u);
}

}  // namespace loop_cases
