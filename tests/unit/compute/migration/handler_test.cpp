#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "unit/compute/migration/fixtures.h"

namespace vyx::compute::migration {
namespace {

using test::encoded;
using test::keypair_of;
using test::Mesh;
using test::Node;

// A, the source and orchestrator; B, the target; C, any other node.
struct ThreeNodes {
  Node a{0xa}, b{0xb}, c{0xc};
  Mesh mesh;
  std::uint64_t origin;
  explicit ThreeNodes(std::size_t state_bytes = 20'000, std::optional<std::uint64_t> named_source = std::nullopt) {
    mesh.add(a);
    mesh.add(b);
    mesh.add(c);
    origin = a.host(1, state_bytes);
    b.expect(1, named_source, state_bytes);
  }
  std::expected<Outbound, MigrationError> to(Node& n, const MigrationMessage& m, std::uint64_t from) {
    return n.handler->handle_message(encoded(m), from);
  }
};

TEST(MigrationHandler, MovesADaemonWithItsStateFromSourceToTarget) {
  ThreeNodes t;
  for (std::uint64_t s = 1; s <= 5; ++s) ASSERT_TRUE(t.a.registry->deliver(t.origin, test::event_from(9, s)));
  t.mesh.start(t.a, t.origin, 0xa, 0xb);
  EXPECT_TRUE(t.mesh.errors.empty()) << t.mesh.errors.front();
  EXPECT_FALSE(t.a.orchestrator->status(t.origin).has_value());
  EXPECT_FALSE(t.a.registry->contains(t.origin));
  ASSERT_TRUE(t.b.registry->contains(t.origin));
  EXPECT_EQ(t.b.daemon_of(t.origin)->count, 5u);
  EXPECT_FALSE(t.b.factories->contains(t.origin));
  // The final messages are answered the same way again.
  auto again = t.to(t.b, msg::ActivateTarget{t.origin}, 0xa).value();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<msg::ActivateAck>(wire::decode(again[0].payload).value()));
  EXPECT_EQ(t.to(t.b, msg::BufferedEvents{t.origin, {}}, 0xa).error(), MigrationError::daemon_not_found(t.origin));
  EXPECT_EQ(t.to(t.a, msg::ActivateAck{t.origin, 0}, 0xb).error(), MigrationError::daemon_not_found(t.origin));
}

// Asked, the target names the chunks it lacks to the asker; the orchestrator keeps the answer
// of its own target only; a target that restored the daemon answers as to a repeated snapshot.
TEST(MigrationHandler, TheTargetSaysWhichChunksItLacks) {
  ThreeNodes t;
  auto chunks = t.a.orchestrator->start_migration(t.origin, 0xa, 0xb).value();
  ASSERT_EQ(chunks.size(), 3u);
  const auto& c0 = std::get<msg::SnapshotReady>(chunks[0]);
  const MigrationMessage ask = msg::RestoreComplete{t.origin, c0.seq_through, msg::ChunksWanted{3, {}}};
  auto answer_to = [&](std::uint64_t asker) {
    auto out = t.to(t.b, ask, asker).value();
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at(0).dest, asker);
    return std::get<msg::RestoreComplete>(wire::decode(out.at(0).payload).value());
  };
  EXPECT_EQ(answer_to(0xa).wanted->ranges, (std::vector<msg::ChunkRange>{{0, 3}}));
  ASSERT_TRUE(t.to(t.b, chunks[0], 0xa));
  ASSERT_TRUE(t.to(t.b, chunks[2], 0xa));
  const auto answer = answer_to(0xa);
  ASSERT_TRUE(answer.wanted);
  EXPECT_EQ(answer.wanted->ranges, (std::vector<msg::ChunkRange>{{1, 1}}));
  EXPECT_EQ(answer.wanted->total_chunks, 3u);

  // Only the record's target is heard, and the record does not move.
  EXPECT_FALSE(t.to(t.a, answer, 0xc));
  EXPECT_FALSE(t.a.orchestrator->take_wanted(t.origin));
  EXPECT_TRUE(t.to(t.a, answer, 0xb).value().empty());
  EXPECT_EQ(t.a.orchestrator->status(t.origin), MigrationPhase::Transfer);
  const auto kept = t.a.orchestrator->take_wanted(t.origin).value();
  EXPECT_EQ(kept.first, c0.seq_through);
  EXPECT_EQ(kept.second.ranges, answer.wanted->ranges);
  EXPECT_FALSE(t.a.orchestrator->take_wanted(t.origin));

  auto restored = t.to(t.b, chunks[1], 0xa).value();
  ASSERT_EQ(restored.size(), 1u);
  const auto done = answer_to(0xa);
  EXPECT_FALSE(done.wanted);
  EXPECT_EQ(done.restored_seq, c0.seq_through);
}

// What the daemon accepts on the source between its snapshot and the cutover reaches the
// target in the order it was accepted, whatever the events' own sequences (here descending,
// below the snapshot's and repeated), and the source gives the daemon up only after the
// target answered the last of the one-packet BufferedEvents messages.
TEST(MigrationHandler, EventsAcceptedAfterTheSnapshotAreReplayedOnTheTargetInOrder) {
  ThreeNodes t;
  for (std::uint64_t s = 1; s <= 5; ++s) ASSERT_TRUE(t.a.registry->deliver(t.origin, test::event_from(9, s)));
  auto first = t.a.orchestrator->start_migration(t.origin, 0xa, 0xb).value();
  std::vector<std::uint64_t> sent;
  const std::string payload(100, 'p');
  for (std::uint64_t i = 0; i < 300; ++i) {
    const std::uint64_t seq = i % 7 == 0 ? 3 : 1000 - i;
    ASSERT_TRUE(t.a.registry->deliver(t.origin, test::event_from(9, seq, payload)));
    sent.push_back(seq);
  }
  Outbound out;
  for (const auto& m : first) out.push_back(outbound(0xb, m).value());
  t.mesh.run(0xa, std::move(out), /*limit=*/3);  // the chunks: B restores the daemon and stops there
  ASSERT_NE(t.b.daemon_of(t.origin), nullptr);
  t.b.daemon_of(t.origin)->keep_seqs = true;
  Outbound restored;
  restored.push_back(outbound(0xa, msg::RestoreComplete{t.origin, 0}).value());
  t.mesh.run(0xb, std::move(restored));
  EXPECT_TRUE(t.mesh.errors.empty()) << t.mesh.errors.front();
  EXPECT_FALSE(t.a.orchestrator->status(t.origin).has_value());
  EXPECT_FALSE(t.a.registry->contains(t.origin));
  ASSERT_TRUE(t.b.registry->contains(t.origin));
  EXPECT_EQ(t.b.daemon_of(t.origin)->count, 5u + sent.size());
  EXPECT_EQ(t.b.daemon_of(t.origin)->seqs, sent);
}

// The hand-over of captured events over a path that loses and duplicates its messages, with the
// orchestrator's resends as the runtime sends them: every event reaches the target once and in
// order, and the daemon is given up only after the last. Among the events, big identical ones
// make messages that repeat the one before them.
TEST(MigrationHandler, TheHandOverSurvivesLostAndRepeatedMessages) {
  struct Case {
    std::uint32_t seed;
    int lose_percent;
    int twice_percent;
  };
  for (const Case c : {Case{1, 0, 100}, Case{2, 30, 0}, Case{3, 25, 25}, Case{4, 40, 40}, Case{5, 10, 60}}) {
    SCOPED_TRACE(fmt::format("seed {}", c.seed));
    ThreeNodes t;
    for (std::uint64_t s = 1; s <= 5; ++s) ASSERT_TRUE(t.a.registry->deliver(t.origin, test::event_from(9, s)));
    auto first = t.a.orchestrator->start_migration(t.origin, 0xa, 0xb).value();
    std::vector<std::uint64_t> sent;
    for (std::uint64_t i = 0; i < 200; ++i) {
      const bool big = i >= 50 && i < 54;  // four equal events, one message each
      const std::uint64_t seq = big ? 77 : 1000 + i;
      ASSERT_TRUE(t.a.registry->deliver(t.origin, test::event_from(9, seq, std::string(big ? 5000 : 100, 'p'))));
      sent.push_back(seq);
    }
    std::mt19937 rng(c.seed);
    std::size_t lost = 0, doubled = 0;
    t.mesh.copies = [&](const OutboundMigrationMessage& m) {
      const auto decoded = wire::decode(m.payload).value();
      if (!std::holds_alternative<msg::BufferedEvents>(decoded) && !std::holds_alternative<msg::ReplayComplete>(decoded) &&
          !std::holds_alternative<msg::CutoverNotify>(decoded)) {
        return 1;
      }
      const int roll = static_cast<int>(rng() % 100);
      if (roll < c.lose_percent) return (++lost, 0);
      if (roll < c.lose_percent + c.twice_percent) return (++doubled, 2);
      return 1;
    };
    Outbound out;
    for (const auto& m : first) out.push_back(outbound(0xb, m).value());
    t.mesh.run(0xa, std::move(out), /*limit=*/3);  // B restores and answers no further
    ASSERT_NE(t.b.daemon_of(t.origin), nullptr);
    t.b.daemon_of(t.origin)->keep_seqs = true;
    Outbound restored;
    restored.push_back(outbound(0xa, msg::RestoreComplete{t.origin, 0}).value());
    t.mesh.run(0xb, std::move(restored));
    // The orchestrator's resends while the record waits.
    for (int round = 0; round < 500; ++round) {
      const auto phase = t.a.orchestrator->status(t.origin);
      if (!phase) break;
      Outbound again;
      if (*phase == MigrationPhase::Complete) {
        again.push_back(outbound(0xb, msg::ActivateTarget{t.origin}).value());
      } else {
        if (*phase == MigrationPhase::Cutover) t.a.source->arm_resend(t.origin);
        again.push_back(outbound(0xb, msg::BufferedEvents{t.origin, {}}).value());
      }
      t.mesh.run(0xa, std::move(again));
    }
    EXPECT_FALSE(t.a.orchestrator->status(t.origin).has_value());
    EXPECT_FALSE(t.a.registry->contains(t.origin));
    ASSERT_TRUE(t.b.registry->contains(t.origin));
    EXPECT_EQ(t.b.daemon_of(t.origin)->count, 5u + sent.size());
    EXPECT_EQ(t.b.daemon_of(t.origin)->seqs, sent);
    EXPECT_GT(lost + doubled, 0u);
  }
}

// The same over a path that loses and duplicates any message, with the migration ordered by a
// node other than the source: the target B orchestrates, A (which takes orders from anyone)
// gives the daemon up. B's resends are the runtime's: in Cutover it asks itself where it stands,
// and an answer that moved nothing goes to A as the last answer again. Every event reaches B once
// and in order, the daemon ends live on B alone, and every record ends.
TEST(MigrationHandler, AHandOverOrderedByTheTargetSurvivesLostAndRepeatedMessages) {
  struct Case {
    std::uint32_t seed;
    int lose_percent;
    int twice_percent;
  };
  for (const Case c : {Case{1, 0, 100}, Case{2, 30, 0}, Case{3, 25, 25}, Case{4, 10, 10}, Case{5, 40, 20}}) {
    SCOPED_TRACE(fmt::format("seed {}", c.seed));
    Node a(0xa, {OrchestratorAuthorization::Kind::AllowAny, nullptr}), b(0xb);
    Mesh mesh;
    mesh.add(a);
    mesh.add(b);
    const std::uint64_t origin = a.host(1, 20'000);
    b.expect(1, 0xa, 20'000, /*keep_seqs=*/true);
    for (std::uint64_t s = 1; s <= 5; ++s) ASSERT_TRUE(a.registry->deliver(origin, test::event_from(9, s)));
    mesh.start(b, origin, 0xa, 0xb, /*limit=*/1);  // A takes its snapshot; the chunks are lost
    std::vector<std::uint64_t> sent;
    for (std::uint64_t i = 0; i < 200; ++i) {
      const bool big = i >= 50 && i < 54;  // four equal events, one message each
      const std::uint64_t seq = big ? 77 : 1000 + i;
      ASSERT_TRUE(a.registry->deliver(origin, test::event_from(9, seq, std::string(big ? 5000 : 100, 'p'))));
      sent.push_back(seq);
    }
    std::mt19937 rng(c.seed);
    std::size_t lost = 0, doubled = 0;
    mesh.copies = [&](const OutboundMigrationMessage&) {
      const int roll = static_cast<int>(rng() % 100);
      if (roll < c.lose_percent) return (++lost, 0);
      if (roll < c.lose_percent + c.twice_percent) return (++doubled, 2);
      return 1;
    };
    for (int round = 0; round < 2000; ++round) {
      const auto phase = b.orchestrator->status(origin);
      if (!phase) break;
      Outbound again;
      switch (*phase) {
        case MigrationPhase::Snapshot:
        case MigrationPhase::Transfer: again.push_back(outbound(0xa, msg::TakeSnapshot{origin, 0xb}).value()); break;
        case MigrationPhase::Cutover:
          b.orchestrator->note_handover_probe(origin);
          [[fallthrough]];
        case MigrationPhase::Restore:
        case MigrationPhase::Replay: again.push_back(outbound(0xb, msg::BufferedEvents{origin, {}}).value()); break;
        case MigrationPhase::Complete: again.push_back(outbound(0xb, msg::ActivateTarget{origin}).value()); break;
      }
      mesh.run(0xb, std::move(again));
    }
    EXPECT_FALSE(b.orchestrator->status(origin).has_value());
    EXPECT_FALSE(a.registry->contains(origin));
    EXPECT_FALSE(a.source->has_state(origin));
    ASSERT_TRUE(b.registry->contains(origin));
    EXPECT_EQ(b.daemon_of(origin)->count, 5u + sent.size());
    EXPECT_EQ(b.daemon_of(origin)->seqs, sent);
    EXPECT_GT(lost + doubled, 0u);
  }
}

// A copy of a numbered notice moves nothing; the number taken last again, as a repeat the
// orchestrator has not sent before, has the outstanding message sent again, once; an unnumbered
// notice (from an orchestrator that does not number them) counts as the next answer, as before.
TEST(MigrationHandler, ARemoteSourceTellsANoticeCopyFromTheNextAnswer) {
  Node a(0xa, {OrchestratorAuthorization::Kind::AllowAny, nullptr});
  const std::uint64_t origin = a.host(1, 100);
  ASSERT_TRUE(a.handler->handle_message(encoded(msg::TakeSnapshot{origin, 0xb}), 0xc).has_value());
  for (std::uint64_t i = 0; i < 300; ++i) {
    ASSERT_TRUE(a.registry->deliver(origin, test::event_from(9, 1000 + i, std::string(100, 'p'))));
  }
  // The sizes of the BufferedEvents messages a notice has the source send.
  auto notice = [&](std::optional<std::uint64_t> answer, std::optional<std::uint64_t> asked = std::nullopt) {
    auto out = a.handler->handle_message(encoded(msg::CutoverNotify{origin, 0xb, answer, asked}), 0xc).value();
    std::vector<std::size_t> batches;
    for (const auto& m : out) {
      const auto d = wire::decode(m.payload).value();
      if (const auto* e = std::get_if<msg::BufferedEvents>(&d)) batches.push_back(e->events.size());
    }
    return batches;
  };
  const auto first = notice(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(notice(1).empty()) << "a copy";
  EXPECT_EQ(notice(1, 1), first) << "asked again: the outstanding message again";
  EXPECT_TRUE(notice(1, 1).empty()) << "a copy of the repeat";
  EXPECT_EQ(notice(1, 2), first);
  EXPECT_EQ(a.source->handed_over(origin), 0u);
  const auto second = notice(2);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(a.source->handed_over(origin), first[0]);
  EXPECT_TRUE(notice(1, 3).empty()) << "an older number is a late copy";
  EXPECT_TRUE(notice(4).empty()) << "a number past the next one is no answer";
  EXPECT_EQ(a.source->handed_over(origin), first[0]);
  (void)notice(std::nullopt);
  EXPECT_EQ(a.source->handed_over(origin), first[0] + second[0]);
}

// A repeated answer of the target does not move the hand-over on: the events of a lost message
// are not skipped. Without resends the hand-over waits; the daemon stays on the source.
TEST(MigrationHandler, ARepeatedAnswerDoesNotSkipALostHandOverMessage) {
  ThreeNodes t;
  auto first = t.a.orchestrator->start_migration(t.origin, 0xa, 0xb).value();
  for (std::uint64_t i = 0; i < 200; ++i) {
    ASSERT_TRUE(t.a.registry->deliver(t.origin, test::event_from(9, 1000 + i, std::string(100, 'p'))));
  }
  Outbound out;
  for (const auto& m : first) out.push_back(outbound(0xb, m).value());
  t.mesh.run(0xa, std::move(out), /*limit=*/3);
  // Every hand-over message is lost; the target's answer to the replay request comes twice.
  t.mesh.copies = [](const OutboundMigrationMessage& m) {
    const auto d = wire::decode(m.payload).value();
    const auto* b = std::get_if<msg::BufferedEvents>(&d);
    if (b && !b->events.empty()) return 0;
    return std::holds_alternative<msg::ReplayComplete>(d) ? 2 : 1;
  };
  Outbound restored;
  restored.push_back(outbound(0xa, msg::RestoreComplete{t.origin, 0}).value());
  t.mesh.run(0xb, std::move(restored));
  EXPECT_EQ(t.a.orchestrator->status(t.origin), MigrationPhase::Cutover);
  EXPECT_EQ(t.a.source->handed_over(t.origin), 0u);
  EXPECT_TRUE(t.a.registry->contains(t.origin));
  EXPECT_EQ(t.b.daemon_of(t.origin)->count, 0u);
}

// The failure detector reports the target gone: the migration ends on the source with a reason
// its waits report, and the daemon stays live there, taking deliveries uncaptured again.
TEST(MigrationHandler, AMigrationToAFailedTargetEndsOnTheSource) {
  ThreeNodes t;
  t.mesh.down.insert(0xb);
  t.mesh.start(t.a, t.origin, 0xa, 0xb);
  ASSERT_EQ(t.a.orchestrator->status(t.origin), MigrationPhase::Transfer);
  ASSERT_TRUE(t.a.registry->deliver(t.origin, test::event_from(9, 1)));
  t.a.handler->on_peer_failed(0xc);  // another node: nothing changes
  EXPECT_EQ(t.a.orchestrator->status(t.origin), MigrationPhase::Transfer);
  t.a.handler->on_peer_failed(0xb);
  ASSERT_TRUE(t.a.failures.contains(t.origin));
  EXPECT_EQ(message(t.a.failures[t.origin]), "state failed: target node 0xb failed in phase Transfer");
  EXPECT_FALSE(t.a.orchestrator->status(t.origin).has_value());
  EXPECT_FALSE(t.a.source->has_state(t.origin));
  ASSERT_TRUE(t.a.registry->deliver(t.origin, test::event_from(9, 2)));
  EXPECT_EQ(t.a.daemon_of(t.origin)->count, 2u);
  EXPECT_FALSE(t.b.registry->contains(t.origin));
  // A late cutover for the aborted migration does not give the daemon up.
  auto late = t.to(t.a, msg::CutoverNotify{t.origin, 0xb}, 0xa);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(message(late.error()),
            fmt::format("state operation failed: no migration of daemon {} is going on here", daemon::hex_id(t.origin)));
  EXPECT_TRUE(t.a.registry->contains(t.origin));
}

// Every message but TakeSnapshot is compared with the peer recorded for its origin.
TEST(MigrationHandler, RefusesMessagesFromNodesOtherThanTheRecordedPeer) {
  ThreeNodes t;
  // Stop the migration after the target restored: A's record is in Replay, B holds state.
  t.mesh.start(t.a, t.origin, 0xa, 0xb, /*limit=*/3);
  ASSERT_TRUE(t.b.target->find(t.origin));
  const auto phase = t.a.orchestrator->status(t.origin);
  struct Case {
    std::string name;
    Node* at;
    MigrationMessage m;
    std::uint64_t expected;
  } cases[] = {
      {"RestoreComplete to the orchestrator", &t.a, msg::RestoreComplete{t.origin, 0}, 0xb},
      {"ReplayComplete to the orchestrator", &t.a, msg::ReplayComplete{t.origin, 0, {}}, 0xb},
      {"ActivateAck to the orchestrator", &t.a, msg::ActivateAck{t.origin, 0}, 0xb},
      {"CleanupComplete to the orchestrator", &t.a, msg::CleanupComplete{t.origin}, 0xa},
      {"SnapshotReady to the target", &t.b, msg::SnapshotReady{t.origin, 0, 0, 1, SharedBytes::copy_of(Bytes(5))}, 0xa},
      {"BufferedEvents to the target", &t.b, msg::BufferedEvents{t.origin, {test::event_from(9, 100)}}, 0xa},
      {"ActivateTarget to the target", &t.b, msg::ActivateTarget{t.origin}, 0xa},
      {"MigrationFailed to the target", &t.b, msg::MigrationFailed{t.origin, {}}, 0xa},
  };
  for (const auto& c : cases) {
    auto r = t.to(*c.at, c.m, 0xc);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), MigrationError::wrong_peer(t.origin, 0xc, c.expected)) << c.name;
  }
  EXPECT_EQ(t.a.orchestrator->status(t.origin), phase);
  auto cell = t.b.target->find(t.origin);
  ASSERT_TRUE(cell);
  std::lock_guard lock(cell->first);
  EXPECT_TRUE(cell->second.pending.empty());
}

// The first chunks that reach a node that is only the target: from the named source only, and
// a refused chunk starts no reassembly; with no source named any sender is accepted.
TEST(MigrationHandler, FirstChunksComeOnlyFromTheNamedSource) {
  for (const bool named : {true, false}) {
    ThreeNodes t(20'000, named ? std::optional<std::uint64_t>(0xa) : std::nullopt);
    auto snap = t.a.registry->snapshot(t.origin).value().value();
    auto chunks = chunk_snapshot(t.origin, snap.try_to_bytes().value(), snap.through_seq).value();
    auto r = t.to(t.b, chunks[0], 0xc);
    if (named) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), MigrationError::wrong_peer(t.origin, 0xc, 0xa));
      EXPECT_EQ(t.b.handler->reassembly_count(), 0u);
    } else {
      EXPECT_TRUE(r.has_value());
      EXPECT_EQ(t.b.handler->reassembly_count(), 1u);
    }
  }
}

TEST(MigrationHandler, TakeSnapshotObeysTheOrchestratorAuthorisation) {
  Node local_only(0xa);
  const auto o = local_only.host(1, 20'000);
  auto refused = local_only.handler->handle_message(encoded(msg::TakeSnapshot{o, 0xb}), 0xc).value();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].dest, 0xcu);
  const auto failed = std::get<msg::MigrationFailed>(wire::decode(refused[0].payload).value());
  EXPECT_EQ(message(failed.reason), "state failed: migration refused: node 0xc is not an authorized orchestrator for this node");
  EXPECT_FALSE(local_only.source->has_state(o));

  Node any(0xa, {OrchestratorAuthorization::Kind::AllowAny, nullptr});
  const auto o2 = any.host(1, 20'000);
  auto chunks = any.handler->handle_message(encoded(msg::TakeSnapshot{o2, 0xb}), 0xc).value();
  ASSERT_EQ(chunks.size(), 3u);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    EXPECT_EQ(chunks[i].dest, 0xcu);
    EXPECT_EQ(std::get<msg::SnapshotReady>(wire::decode(chunks[i].payload).value()).chunk_index, i);
  }
  // The same order again (a chunk or the order was lost) is answered with the same chunks; an
  // order from another node is refused while this one runs.
  auto again = any.handler->handle_message(encoded(msg::TakeSnapshot{o2, 0xb}), 0xc).value();
  ASSERT_EQ(again.size(), chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(again[i].payload, chunks[i].payload) << i;
  EXPECT_EQ(any.handler->handle_message(encoded(msg::TakeSnapshot{o2, 0xb}), 0xd).error(), MigrationError::already_migrating(o2));
  // The ordering node fails: the source forgets the migration it ordered, keeps the daemon,
  // and takes the next order instead of answering it AlreadyMigrating.
  any.handler->on_peer_failed(0xc);
  EXPECT_FALSE(any.source->has_state(o2));
  EXPECT_TRUE(any.registry->contains(o2));
  EXPECT_TRUE(any.handler->handle_message(encoded(msg::TakeSnapshot{o2, 0xb}), 0xd).has_value());
}

// An orchestrator elsewhere ordering the snapshot of a daemon whose snapshot fails, or that
// keeps no state, is told so by the source and ends the migration; the daemon stays.
TEST(MigrationHandler, ASourceWhoseDaemonGivesNoStateTellsTheOrderingNode) {
  for (const bool fails : {true, false}) {
    SCOPED_TRACE(fails);
    Node a(0xa, {OrchestratorAuthorization::Kind::AllowAny, nullptr}), b(0xb), c(0xc);
    test::Mesh mesh;
    for (Node* n : {&a, &b, &c}) mesh.add(*n);
    auto d = std::make_unique<test::Counter>();
    if (fails) d->snapshot_refusal = "not now";
    d->stateless = !fails;
    const auto o = keypair_of(7).origin_hash();
    ASSERT_TRUE(a.registry->register_host(daemon::DaemonHost::create(std::move(d), keypair_of(7), {})));
    b.expect(7);
    mesh.start(c, o, 0xa, 0xb);
    EXPECT_TRUE(mesh.errors.empty()) << mesh.errors.front();
    EXPECT_FALSE(c.orchestrator->status(o).has_value());
    ASSERT_TRUE(c.failures.contains(o));
    EXPECT_EQ(message(c.failures[o]), fails ? fmt::format("state failed: daemon {}: snapshot failed: not now", daemon::hex_id(o))
                                            : "state failed: daemon is stateless or snapshot failed");
    EXPECT_FALSE(a.source->has_state(o));
    EXPECT_TRUE(a.registry->contains(o));
    EXPECT_FALSE(b.registry->contains(o));
  }
}

TEST(MigrationHandler, TargetRefusalsTearDownAndTellTheSender) {
  struct Case {
    std::string name;
    bool ready;
    bool expect;
    std::string reason;
  } cases[] = {
      {"runtime not ready", false, true, "target runtime not ready yet"},
      {"no factory", true, false, "no factory registered on target for this daemon"},
  };
  for (const auto& c : cases) {
    Node a(0xa), b(0xb);
    const auto o = a.host(1);
    if (c.expect) b.expect(1);
    b.ready = c.ready;
    Mesh mesh;
    mesh.add(a);
    mesh.add(b);
    mesh.start(a, o, 0xa, 0xb);
    EXPECT_FALSE(b.registry->contains(o)) << c.name;
    ASSERT_TRUE(a.failures.contains(o)) << c.name;
    EXPECT_EQ(message(a.failures[o]), c.reason) << c.name;
    EXPECT_FALSE(a.orchestrator->status(o).has_value()) << c.name;
    EXPECT_TRUE(a.registry->contains(o)) << c.name;
  }
}

// A daemon that restores from any state of eight bytes or more and refuses every event.
class RefusesEvents final : public daemon::MeshDaemon {
 public:
  std::string_view name() const override { return "refuses"; }
  daemon::ProcessResult process(const CausalEvent&) override {
    return std::unexpected(daemon::DaemonError::process_failed("refused"));
  }
  std::expected<void, daemon::DaemonError> restore(ByteView) override { return {}; }
};

// The restored daemon refuses an event the source's daemon took after its snapshot: the target
// drops its copy and tells the orchestrator, whose record ends; the source keeps the daemon.
TEST(MigrationHandler, ATargetWhoseDaemonRefusesAReplayedEventDropsItsCopyAndSaysWhy) {
  Node a(0xa), b(0xb);
  const auto o = a.host(1);
  auto ctor = std::make_shared<const daemon::DaemonConstructor>([] { return std::make_unique<RefusesEvents>(); });
  b.factories->insert(o, {std::nullopt, keypair_of(1), ctor, {}});
  Mesh mesh;
  mesh.add(a);
  mesh.add(b);
  auto first = a.orchestrator->start_migration(o, 0xa, 0xb).value();
  ASSERT_TRUE(a.registry->deliver(o, test::event_from(9, 1)));
  Outbound out;
  for (const auto& m : first) out.push_back(outbound(0xb, m).value());
  mesh.run(0xa, std::move(out));
  EXPECT_TRUE(mesh.errors.empty()) << mesh.errors.front();
  EXPECT_FALSE(b.registry->contains(o));
  ASSERT_TRUE(a.failures.contains(o));
  EXPECT_EQ(message(a.failures[o]), "state failed: replay failed: state operation failed: daemon process failed: refused");
  EXPECT_FALSE(a.orchestrator->status(o).has_value());
  ASSERT_NE(a.daemon_of(o), nullptr);
  EXPECT_EQ(a.daemon_of(o)->count, 1u);
  EXPECT_TRUE(a.registry->deliver(o, test::event_from(9, 2)).has_value());
}

// Snapshot chunks of origins the target expects nothing of, from any node, each the first of a
// snapshot that would be the largest a reassembly takes: each is answered at once with
// FactoryNotFound and none is held. The origin the target does expect then moves as ever.
TEST(MigrationHandler, ChunksOfOriginsNobodyExpectsAreRefusedAtTheFirst) {
  ThreeNodes t;
  const auto chunk = SharedBytes::copy_of(Bytes(7000, 7));
  for (std::uint64_t o = 1000; o < 1100; ++o) {
    const msg::SnapshotReady first{o, 5, 0, 8 * 1024, chunk, std::nullopt};
    auto r = t.to(t.b, first, 0xc);
    ASSERT_TRUE(r.has_value()) << o << ": " << debug_string(r.error());
    ASSERT_EQ(r->size(), 1u) << o;
    EXPECT_EQ(r->front().dest, 0xcu);
    auto answer = wire::decode(r->front().payload);
    ASSERT_TRUE(answer.has_value());
    const auto* failed = std::get_if<msg::MigrationFailed>(&*answer);
    ASSERT_NE(failed, nullptr) << o;
    EXPECT_EQ(failed->daemon_origin, o);
    EXPECT_EQ(failed->reason.code, MigrationFailureReason::Code::FactoryNotFound);
    EXPECT_EQ(t.b.handler->reassembly_count(), 0u) << o;
  }
  t.mesh.start(t.a, t.origin, 0xa, 0xb);
  EXPECT_TRUE(t.b.registry->contains(t.origin));
  EXPECT_FALSE(t.a.registry->contains(t.origin));
}

// The source dies once the target restored (its BufferedEvents never come): the target keeps
// the daemon orphaned for the host, refuses a later snapshot until the host decides, and a
// migration after the host's decision goes through.
TEST(MigrationHandler, AnOrchestratorThatFailsLeavesAnOrphanTheHostResolves) {
  for (const bool activate : {true, false}) {
    ThreeNodes t;
    t.mesh.down.insert(0xa);  // A's answers stop after its chunks reach B
    t.mesh.start(t.a, t.origin, 0xa, 0xb);
    ASSERT_TRUE(t.b.registry->contains(t.origin));
    EXPECT_TRUE(t.b.target->orphaned().empty());

    t.b.handler->on_peer_failed(0xa);
    auto orphans = t.b.target->orphaned();
    ASSERT_EQ(orphans.size(), 1u);
    EXPECT_EQ(orphans[0].daemon_origin, t.origin);
    EXPECT_EQ(orphans[0].orchestrator_node, 0xau);
    EXPECT_TRUE(t.b.registry->contains(t.origin));  // nothing discarded without the host

    // A restarted source (same node id) sends a newer snapshot: refused while orphaned.
    t.mesh.down.clear();
    t.a.orchestrator->remove(t.origin);
    t.a.source->abort(t.origin);
    ASSERT_TRUE(t.a.registry->deliver(t.origin, test::event_from(9, 1)));
    t.mesh.start(t.a, t.origin, 0xa, 0xb);
    ASSERT_TRUE(t.a.failures.contains(t.origin));
    EXPECT_EQ(message(t.a.failures[t.origin]), "daemon is already migrating");

    if (activate) {
      ASSERT_TRUE(t.b.target->complete(t.origin).has_value());
      EXPECT_TRUE(t.b.registry->contains(t.origin));
    } else {
      t.b.target->abort(t.origin);
      EXPECT_FALSE(t.b.registry->contains(t.origin));
      t.a.failures.clear();
      t.mesh.start(t.a, t.origin, 0xa, 0xb);
      EXPECT_TRUE(t.a.failures.empty());
      EXPECT_FALSE(t.a.registry->contains(t.origin));
      ASSERT_TRUE(t.b.registry->contains(t.origin));
      EXPECT_EQ(t.b.daemon_of(t.origin)->count, 1u);
    }
    EXPECT_TRUE(t.b.target->orphaned().empty());
  }
}

}  // namespace
}  // namespace vyx::compute::migration
