#include <gtest/gtest.h>

#include <fmt/format.h>

#include "unit/compute/migration/fixtures.h"

namespace vyx::compute::migration {
namespace {

using test::BigCounter;
using test::keypair_of;
using test::Node;

CausalEvent ev(std::uint64_t seq, std::string_view payload = "e") { return test::event_from(77, seq, payload); }

// A target restored through sequence 10, with its pending events.
struct Restored {
  Node node{2};
  std::uint64_t origin = keypair_of(1).origin_hash();
  Restored() {
    Node src(1);
    src.host(1);
    auto snap = src.registry->snapshot(origin).value().value();
    snap.through_seq = snap.chain_link.sequence = 10;
    EXPECT_TRUE(node.target->restore_snapshot(origin, snap, 1, keypair_of(1), std::make_unique<BigCounter>(), {}));
  }
  std::uint64_t drain(std::vector<std::uint64_t> seqs, std::optional<std::uint64_t> failing = std::nullopt) {
    auto cell = node.target->find(origin);
    std::lock_guard lock(cell->first);
    for (auto s : seqs) cell->second.put_pending(ev(s, failing && *failing == s ? "fail" : "e"));
    (void)node.target->drain_pending(cell->second);
    return cell->second.replayed_seq;
  }
  std::vector<std::uint64_t> pending() {
    auto cell = node.target->find(origin);
    std::lock_guard lock(cell->first);
    std::vector<std::uint64_t> out;
    for (const auto& [s, _] : cell->second.pending) out.push_back(s);
    return out;
  }
};

// A daemon that fails on payload "fail", for the replay-failure case.
class Failing final : public daemon::MeshDaemon {
 public:
  std::string_view name() const override { return "failing"; }
  daemon::ProcessResult process(const CausalEvent& e) override {
    if (as_text(e.payload.view()) == "fail") return std::unexpected(daemon::DaemonError::process_failed("no"));
    return std::vector<SharedBytes>{};
  }
  std::expected<void, daemon::DaemonError> restore(ByteView) override { return {}; }
};

TEST(TargetReplay, DeliversInSequenceAcrossGapsAndDuplicates) {
  {
    Restored r;
    EXPECT_EQ(r.drain({11, 12, 14}), 12u);
    EXPECT_EQ(r.pending(), (std::vector<std::uint64_t>{14}));
    EXPECT_EQ(r.drain({13}), 14u);
    EXPECT_EQ(r.node.daemon_of(r.origin)->count, 4u);
  }
  {
    Restored r;
    EXPECT_EQ(r.drain({5, 9}), 10u);
    EXPECT_TRUE(r.pending().empty());
    EXPECT_EQ(r.node.daemon_of(r.origin)->count, 0u);
  }
  {
    // The second of three ready events fails: the first counts, the rest wait to be retried.
    Restored r;
    r.node.registry->replace(daemon::DaemonHost::create(std::make_unique<Failing>(), keypair_of(1), {}));
    auto cell = r.node.target->find(r.origin);
    {
      std::lock_guard lock(cell->first);
      cell->second.put_pending(ev(11));
      cell->second.put_pending(ev(12, "fail"));
      cell->second.put_pending(ev(13));
      auto drained = r.node.target->drain_pending(cell->second);
      ASSERT_FALSE(drained.has_value());
      EXPECT_EQ(message(drained.error()), "state operation failed: daemon process failed: no");
      EXPECT_EQ(cell->second.replayed_seq, 11u);
      EXPECT_EQ(cell->second.pending_bytes, 5u);
    }
    EXPECT_EQ(r.pending(), (std::vector<std::uint64_t>{12, 13}));
  }
}

TEST(TargetReplay, ARestoredCopyTakesOnlyItsReplayUntilItCompletes) {
  Restored r;
  const auto refused = r.node.registry->deliver(r.origin, ev(11));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(daemon::message(refused.error()),
            fmt::format("daemon process failed: daemon {} is migrating: not yet activated on this node",
                        daemon::hex_id(r.origin)));
  EXPECT_EQ(r.drain({11}), 11u);
  EXPECT_EQ(r.node.daemon_of(r.origin)->count, 1u);
  ASSERT_TRUE(r.node.target->complete(r.origin).has_value());
  EXPECT_TRUE(r.node.registry->deliver(r.origin, ev(12)).has_value());
  EXPECT_EQ(r.node.daemon_of(r.origin)->count, 2u);
}

TEST(TargetCompletion, CompleteIsRepeatableAndAbortForgets) {
  Restored r;
  EXPECT_EQ(r.node.target->complete(999).error(), MigrationError::daemon_not_found(999));
  ASSERT_TRUE(r.node.target->complete(r.origin).has_value());
  ASSERT_TRUE(r.node.target->complete(r.origin).has_value());
  EXPECT_EQ(r.node.target->orchestrator_node(r.origin), 1u);
  r.node.target->abort(r.origin);
  EXPECT_FALSE(r.node.target->orchestrator_node(r.origin).has_value());
  // The completed daemon is not unregistered by an abort of the completion record.
  EXPECT_TRUE(r.node.registry->contains(r.origin));
}

TEST(SourceHandler, SnapshotOncePerOriginAndCleanupOnlyAfterCutover) {
  Node n(1);
  const auto o = n.host(1);
  EXPECT_EQ(n.source->start_snapshot(42, 9).error(), MigrationError::daemon_not_found(42));
  ASSERT_TRUE(n.source->start_snapshot(o, 9).has_value());
  EXPECT_EQ(n.source->start_snapshot(o, 9).error(), MigrationError::already_migrating(o));
  auto early = n.source->cleanup(o);
  EXPECT_EQ(message(early.error()), "wrong migration phase: expected Cutover, got Snapshot");
  EXPECT_TRUE(n.registry->contains(o));
  EXPECT_EQ(n.source->cutover_step(o).kind, CutoverStep::Kind::GiveUp);  // nothing captured: nothing to hand over
  ASSERT_TRUE(n.source->cleanup(o).has_value());
  EXPECT_FALSE(n.registry->contains(o));
}

// After the snapshot every delivery the daemon accepts is captured in order; from the cutover
// on deliveries are refused until the hand-over ends; an aborted migration lets them through
// again, uncaptured.
TEST(SourceHandler, CapturesWhatTheDaemonAcceptsAfterItsSnapshot) {
  Node n(1);
  const auto o = n.host(1);
  ASSERT_TRUE(n.registry->deliver(o, ev(1)));
  ASSERT_TRUE(n.source->start_snapshot(o, 9).has_value());
  for (std::uint64_t s = 2; s <= 4; ++s) ASSERT_TRUE(n.registry->deliver(o, ev(s)));
  auto step = n.source->cutover_step(o);
  ASSERT_EQ(step.kind, CutoverStep::Kind::Send);
  std::vector<std::uint64_t> seqs;
  for (const auto& e : step.events) seqs.push_back(e.link.sequence);
  EXPECT_EQ(seqs, (std::vector<std::uint64_t>{2, 3, 4}));
  auto refused = n.registry->deliver(o, ev(5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(daemon::message(refused.error()),
            fmt::format("daemon process failed: daemon {} is migrating: cutover to the target in progress", daemon::hex_id(o)));
  EXPECT_EQ(n.daemon_of(o)->count, 4u);  // the refused event never reached the daemon
  EXPECT_EQ(n.source->cutover_step(o).kind, CutoverStep::Kind::GiveUp);  // answered: the hand-over is done

  Node m(1);
  const auto p = m.host(1);
  ASSERT_TRUE(m.source->start_snapshot(p, 9).has_value());
  ASSERT_TRUE(m.registry->deliver(p, ev(1)));
  m.source->abort(p);
  EXPECT_EQ(m.source->cutover_step(p).kind, CutoverStep::Kind::NoMigration);
  ASSERT_TRUE(m.registry->deliver(p, ev(2)));
  ASSERT_TRUE(m.source->start_snapshot(p, 9).has_value());
  EXPECT_EQ(m.source->cutover_step(p).kind, CutoverStep::Kind::GiveUp);  // the new migration captured nothing
}

// A snapshot sent goes again, byte for byte, to the orchestrator that asked for it, to no
// other, and only until the cutover.
TEST(SourceHandler, KeepsTheSentSnapshotForItsOrchestratorUntilTheCutover) {
  Node n(1);
  const auto o = n.host(1);
  ASSERT_TRUE(n.source->start_snapshot(o, 9).has_value());
  EXPECT_FALSE(n.source->resend(o, 9).has_value());  // nothing sent yet
  const Bytes sent{1, 2, 3};
  n.source->remember_sent(o, sent, 1);
  EXPECT_EQ(n.source->resend(o, 9), (std::optional<std::pair<Bytes, std::uint64_t>>{{sent, 1}}));
  EXPECT_FALSE(n.source->resend(o, 8).has_value());
  ASSERT_EQ(n.source->cutover_step(o).kind, CutoverStep::Kind::GiveUp);
  EXPECT_FALSE(n.source->resend(o, 9).has_value());
}

// The limits of one BufferedEvents message: 7,000 bytes per payload, 1,000,000 events, 64 MiB
// of payload; the hand-over cuts what was captured into messages of one packet each.
TEST(SourceHandler, RefusesPastTheBufferLimitsAndHandsOverInPackets) {
  Node n(1);
  const auto o = n.host(1);
  ASSERT_TRUE(n.source->start_snapshot(o, 9).has_value());
  const auto big = SharedBytes::copy_of(Bytes(MAX_SNAPSHOT_CHUNK_SIZE, 7));
  auto over = n.registry->deliver(o, {SharedBytes::copy_of(Bytes(MAX_SNAPSHOT_CHUNK_SIZE + 1, 7)), {77, 0, 1, 0}, 0});
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(daemon::message(over.error()),
            fmt::format("daemon process failed: daemon {} is migrating: buffered event payload 7001 exceeds per-event cap 7000",
                        daemon::hex_id(o)));
  const std::size_t fits = kMaxReassemblyBytes / MAX_SNAPSHOT_CHUNK_SIZE;
  for (std::uint64_t s = 1; s <= fits; ++s) ASSERT_TRUE(n.registry->deliver(o, {big, {77, 0, s, 0}, 0})) << s;
  auto full = n.registry->deliver(o, {big, {77, 0, fits + 1, 0}, 0});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(daemon::message(full.error()),
            fmt::format("daemon process failed: daemon {} is migrating: migration buffer full: {} events / {} bytes "
                        "(at most 1000000 events / 67108864 bytes)",
                        daemon::hex_id(o), fits, fits * MAX_SNAPSHOT_CHUNK_SIZE));
  ASSERT_TRUE(n.registry->deliver(o, {SharedBytes::copy_of(Bytes(kMaxReassemblyBytes - fits * MAX_SNAPSHOT_CHUNK_SIZE, 1)),
                                      {77, 0, fits + 1, 0}, 0}));  // exactly to the cap still fits
  EXPECT_EQ(n.daemon_of(o)->count, fits + 1);

  std::uint64_t next = 1;
  std::size_t messages = 0;
  for (auto step = n.source->cutover_step(o); step.kind == CutoverStep::Kind::Send;
       step = n.source->cutover_step(o), ++messages) {
    EXPECT_LE(wire::encode(msg::BufferedEvents{o, step.events}).value().size(), kMaxMessageBytes);
    for (const auto& e : step.events) EXPECT_EQ(e.link.sequence, next++);
  }
  EXPECT_EQ(next, fits + 2);
  EXPECT_EQ(messages, fits + 1);  // a 7,000-byte event fills a packet
}

TEST(Orchestrator, StartsLocalAndRemoteMigrations) {
  Node n(1);
  // A stateless daemon cannot be moved, and leaves no record.
  auto d = std::make_unique<test::Counter>();
  d->stateless = true;
  const auto stateless = keypair_of(5).origin_hash();
  ASSERT_TRUE(n.registry->register_host(daemon::DaemonHost::create(std::move(d), keypair_of(5), {})));
  EXPECT_EQ(message(n.orchestrator->start_migration(stateless, 1, 2).error()),
            "state operation failed: daemon is stateless or snapshot failed");
  EXPECT_FALSE(n.orchestrator->status(stateless).has_value());

  auto remote = n.orchestrator->start_migration(42, 3, 2).value();
  ASSERT_EQ(remote.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<msg::TakeSnapshot>(remote[0]));
  EXPECT_EQ(n.orchestrator->status(42), MigrationPhase::Snapshot);
  EXPECT_EQ(n.orchestrator->start_migration(42, 3, 2).error(), MigrationError::already_migrating(42));

  const auto o = n.host(1, 20'000);
  auto local = n.orchestrator->start_migration(o, 1, 2).value();
  EXPECT_EQ(local.size(), 3u);
  EXPECT_EQ(n.orchestrator->status(o), MigrationPhase::Transfer);

  EXPECT_EQ(message(n.orchestrator->abort_migration_with_reason(0x2b, {}).error()), "daemon 0x2b not found");
  EXPECT_EQ(message(MigrationError::wrong_peer(1, 2, 3)), "migration 0x1: peer 0x2 not the recorded principal 0x3");
  MigrationState s{std::nullopt, o, 1, 2, MigrationPhase::Transfer};
  EXPECT_EQ(message(s.set_snapshot({}).error()), "wrong migration phase: expected Snapshot, got Transfer");
}

// Whether or not a source handler takes the snapshot: a daemon whose snapshot fails is refused
// with its origin and the daemon's error, leaves no record and keeps serving, and moves once
// its snapshot answers.
TEST(Orchestrator, RefusesADaemonWhoseSnapshotFails) {
  for (const bool with_source : {true, false}) {
    SCOPED_TRACE(with_source);
    auto registry = std::make_shared<daemon::DaemonRegistry>();
    auto source = with_source ? std::make_shared<MigrationSourceHandler>(registry) : nullptr;
    MigrationOrchestrator orchestrator(registry, 1, source);
    auto d = std::make_unique<test::Counter>();
    auto* counter = d.get();
    counter->snapshot_refusal = "not now";
    const auto o = keypair_of(6).origin_hash();
    ASSERT_TRUE(registry->register_host(daemon::DaemonHost::create(std::move(d), keypair_of(6), {})));
    ASSERT_TRUE(registry->deliver(o, test::event_from(9, 1)).has_value());

    EXPECT_EQ(message(orchestrator.start_migration(o, 1, 2).error()),
              fmt::format("state operation failed: daemon {}: snapshot failed: not now", daemon::hex_id(o)));
    EXPECT_FALSE(orchestrator.status(o).has_value());
    if (source) EXPECT_FALSE(source->orchestrator_node(o).has_value());
    ASSERT_TRUE(registry->deliver(o, test::event_from(9, 2)).has_value());
    EXPECT_EQ(counter->count, 2u);

    counter->snapshot_refusal.reset();
    ASSERT_TRUE(orchestrator.start_migration(o, 1, 2).has_value());
    EXPECT_EQ(orchestrator.status(o), MigrationPhase::Transfer);
  }
}

TEST(Orchestrator, ChecksTheHeaderOfRelayedChunkZero) {
  Node n(1);
  Node src(3);
  const auto o = src.host(1, 20'000);
  ASSERT_TRUE(n.orchestrator->start_migration(o, 3, 2).has_value());
  const Bytes snap = src.registry->snapshot(o).value()->try_to_bytes().value();
  auto chunk0 = [&](Bytes b, std::uint32_t total = 3) { return msg::SnapshotReady{o, 0, 0, total, SharedBytes::copy_of(b)}; };
  Bytes magic = snap;
  magic[0] = 'X';
  Bytes version = snap;
  version[4] = 3;
  Bytes other = src.registry->snapshot(o).value()->try_to_bytes().value();
  const auto stranger = keypair_of(9).entity_id();
  std::copy(stranger.bytes().begin(), stranger.bytes().end(), other.begin() + 5);
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  } cases[] = {
      {"36 bytes", Bytes(snap.begin(), snap.begin() + 36),
       "state operation failed: SnapshotReady chunk 0 is 36 bytes \u2014 too short for snapshot envelope (need >= 37)"},
      {"magic", Bytes(magic.begin(), magic.begin() + 7000),
       "state operation failed: SnapshotReady chunk 0 has wrong magic bytes: [88, 68, 83, 49]"},
      {"version", Bytes(version.begin(), version.begin() + 7000),
       "state operation failed: SnapshotReady chunk 0 carries snapshot version 3 (expected 2)"},
      {"entity", Bytes(other.begin(), other.begin() + 7000),
       fmt::format("state operation failed: SnapshotReady chunk 0 entity_id origin {:#x} does not match daemon_origin {:#x}",
                   mesh::identity::origin_hash_of(stranger), o)},
  };
  for (const auto& c : cases) {
    auto r = n.orchestrator->on_snapshot_ready(chunk0(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(message(r.error()), c.error) << c.name;
  }
  EXPECT_EQ(n.orchestrator->status(o), MigrationPhase::Snapshot);
  ASSERT_TRUE(n.orchestrator->on_snapshot_ready(chunk0(Bytes(snap.begin(), snap.begin() + 37))).has_value());
  EXPECT_EQ(n.orchestrator->status(o), MigrationPhase::Transfer);
}

}  // namespace
}  // namespace vyx::compute::migration
