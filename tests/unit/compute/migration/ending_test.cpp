// Migrations that end at a deadline or a cancel in the middle of the hand-over, and migrations
// ordered by a node that is neither source nor target: one live copy, every event once.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "unit/compute/migration/fixtures.h"

namespace vyx::compute::migration {
namespace {

using test::encoded;
using test::Mesh;
using test::Node;

constexpr std::uint64_t kA = 0xa, kB = 0xb, kC = 0xc, kD = 0xd;

// The orchestrator's resends while its record waits, as the runtime's drive sends them.
void drive(Mesh& mesh, Node& orch, std::uint64_t origin, std::uint64_t source, std::uint64_t target, int rounds = 400) {
  for (int round = 0; round < rounds; ++round) {
    const auto phase = orch.orchestrator->status(origin);
    if (!phase) return;
    std::optional<OutboundMigrationMessage> again;
    switch (*phase) {
      case MigrationPhase::Snapshot:
      case MigrationPhase::Transfer:
        if (source == orch.id) return;  // not needed by these tests
        again = outbound(source, msg::TakeSnapshot{origin, target, source != orch.id && target != orch.id}).value();
        break;
      case MigrationPhase::Restore:
      case MigrationPhase::Replay: again = outbound(target, msg::BufferedEvents{origin, {}}).value(); break;
      case MigrationPhase::Cutover:
        if (orch.orchestrator->settling(origin)) {
          auto question = orch.orchestrator->settle_question(origin, kMaxSettleAsks);
          if (!question) {
            (void)orch.orchestrator->abort_migration_with_reason(origin, MigrationFailureReason::state_failed("no answer"));
            return;
          }
          again = outbound(source, msg::MigrationFailed{origin, *question, msg::Settle::Ask}).value();
          break;
        }
        if (source == orch.id) {
          orch.source->arm_resend(origin);
        } else {
          orch.orchestrator->note_handover_probe(origin);
        }
        again = outbound(target, msg::BufferedEvents{origin, {}}).value();
        break;
      case MigrationPhase::Complete: again = outbound(target, msg::ActivateTarget{origin}).value(); break;
    }
    Outbound out;
    out.push_back(std::move(*again));
    mesh.run(orch.id, std::move(out));
  }
}

std::string kind_of(const OutboundMigrationMessage& m) {
  const auto d = wire::decode(m.payload).value();
  return std::visit(Overload{[](const msg::TakeSnapshot&) { return "TakeSnapshot"; },
                             [](const msg::SnapshotReady&) { return "SnapshotReady"; },
                             [](const msg::RestoreComplete&) { return "RestoreComplete"; },
                             [](const msg::ReplayComplete&) { return "ReplayComplete"; },
                             [](const msg::CutoverNotify&) { return "CutoverNotify"; },
                             [](const msg::CleanupComplete&) { return "CleanupComplete"; },
                             [](const msg::MigrationFailed&) { return "MigrationFailed"; },
                             [](const msg::BufferedEvents& b) { return b.events.empty() ? "BufferedEvents{}" : "BufferedEvents"; },
                             [](const msg::ActivateTarget&) { return "ActivateTarget"; },
                             [](const msg::ActivateAck&) { return "ActivateAck"; }},
                    d);
}

// A source A that takes orders from anyone, a target B that expects the daemon (from A when
// `named`), a third node C; `orch` orders the migration.
struct Nodes {
  Node a{kA, {OrchestratorAuthorization::Kind::AllowAny, nullptr}}, b{kB}, c{kC};
  Mesh mesh;
  std::uint64_t origin;
  std::vector<std::uint64_t> sent;  // the sequences A accepted after its snapshot
  explicit Nodes(bool named = true) {
    mesh.add(a);
    mesh.add(b);
    mesh.add(c);
    origin = a.host(1, 20'000);
    b.expect(1, named ? std::optional<std::uint64_t>(kA) : std::nullopt, 20'000, /*keep_seqs=*/true);
    for (std::uint64_t s = 1; s <= 5; ++s) EXPECT_TRUE(a.registry->deliver(origin, test::event_from(9, s)));
  }
  Node& node(std::uint64_t id) { return *mesh.nodes.at(id); }
  // Starts the migration with only the first `limit` deliveries (A orchestrating: its chunks),
  // then has A accept `events` events (captured for the hand-over).
  void start(Node& orch, std::size_t events, std::size_t limit = 1) {
    mesh.start(orch, origin, kA, kB, orch.id == kA ? 3 : limit);
    for (std::uint64_t i = 0; i < events; ++i) {
      const std::uint64_t seq = 1000 + i;
      ASSERT_TRUE(a.registry->deliver(origin, test::event_from(9, seq, std::string(100, 'p'))));
      sent.push_back(seq);
    }
    if (orch.id == kA) {  // B restored; its answer goes on now
      Outbound restored;
      restored.push_back(outbound(kA, msg::RestoreComplete{origin, 0}).value());
      mesh.run(kB, std::move(restored));
    }
  }
  void expect_one_copy_on(Node& live, Node& gone, std::uint64_t count, const std::string& name) {
    EXPECT_TRUE(live.registry->contains(origin)) << name;
    EXPECT_FALSE(gone.registry->contains(origin)) << name;
    ASSERT_NE(live.daemon_of(origin), nullptr) << name;
    EXPECT_EQ(live.daemon_of(origin)->count, count) << name;
    for (auto* n : {&a, &b, &c}) {
      EXPECT_FALSE(n->orchestrator->status(origin).has_value()) << name << " record on " << n->id;
      EXPECT_FALSE(n->target->find(origin)) << name << " target state on " << n->id;
    }
    EXPECT_FALSE(a.source->has_state(origin)) << name;
  }
};

// The deadline (or a cancel) meets the hand-over in Cutover, where the orchestrator cannot know
// whether the source gave the daemon up. Whatever was lost (the notice that would have had the
// source give it up, the source's clean-up after it did so, the first question or its answer)
// the migration ends with the daemon live on one node: the source's, with every event it took,
// when it kept it; the target's, activated, when the source had given it up.
TEST(MigrationEnding, AMigrationEndedInCutoverLeavesOneLiveCopy) {
  struct Case {
    std::string name;
    std::uint64_t orch;
    std::size_t events;
    // The message (by kind, counted from 1) that is lost, and the same for a second loss.
    std::string lose;
    int nth = 1;
    std::string lose_too = {};
    bool on_target = false;  // where the daemon ends
  } cases[] = {
      {"target orders, its notice lost", kB, 0, "CutoverNotify", 1, {}, false},
      {"target orders, the clean-up lost", kB, 0, "CleanupComplete", 1, {}, true},
      {"target orders, second notice of a hand-over lost", kB, 300, "CutoverNotify", 2, {}, false},
      {"target orders, clean-up and first question lost", kB, 0, "CleanupComplete", 1, "MigrationFailed", true},
      {"third node orders, its notice lost", kC, 0, "CutoverNotify", 1, {}, false},
      {"third node orders, the clean-up lost", kC, 200, "CleanupComplete", 1, {}, true},
      {"third node orders, notice and the first answer lost", kC, 0, "CutoverNotify", 1, "MigrationFailed", false},
      {"source orders, a hand-over message lost", kA, 300, "BufferedEvents", 2, {}, false},
  };
  for (const auto& c : cases) {
    Nodes t;
    Node& orch = t.node(c.orch);
    std::map<std::string, int> seen;
    std::set<std::string> lost;
    t.mesh.copies = [&](const OutboundMigrationMessage& m) {
      const std::string k = kind_of(m);
      const int n = ++seen[k];
      if (k == c.lose && n == c.nth && !lost.contains(k)) return (lost.insert(k), 0);
      if (!c.lose_too.empty() && k == c.lose_too && !lost.contains(k)) return (lost.insert(k), 0);
      return 1;
    };
    t.start(orch, c.events);
    // The record's resends until it stalls in Cutover, which a lost message there makes it do
    // without them (the source's notices and clean-up are not sent again here).
    for (int round = 0; round < 50 && orch.orchestrator->status(t.origin) != MigrationPhase::Cutover; ++round) {
      drive(t.mesh, orch, t.origin, kA, kB, 1);
    }
    ASSERT_EQ(orch.orchestrator->status(t.origin), MigrationPhase::Cutover) << c.name;
    ASSERT_TRUE(lost.contains(c.lose)) << c.name;

    auto ended = orch.handler->end_migration(t.origin, MigrationFailureReason::state_failed("migration timed out"));
    ASSERT_TRUE(ended.has_value()) << c.name;
    t.mesh.run(orch.id, std::move(*ended));
    drive(t.mesh, orch, t.origin, kA, kB);
    EXPECT_TRUE(c.lose_too.empty() || lost.contains(c.lose_too)) << c.name;
    if (c.on_target) {
      t.expect_one_copy_on(t.b, t.a, 5 + t.sent.size(), c.name);
      EXPECT_EQ(t.b.daemon_of(t.origin)->seqs, t.sent) << c.name;
    } else {
      t.expect_one_copy_on(t.a, t.b, 5 + t.sent.size(), c.name);
      // A remote source's answer brings the reason back for the orchestrator's waits.
      if (c.orch != kA) {
        EXPECT_EQ(message(orch.failures.at(t.origin)), "state failed: migration timed out") << c.name;
      }
      // The source takes deliveries again, and a late notice does not give the daemon up.
      EXPECT_TRUE(t.a.registry->deliver(t.origin, test::event_from(9, 5000))) << c.name;
      auto late = t.a.handler->handle_message(encoded(msg::CutoverNotify{t.origin, kB, 1}), c.orch);
      EXPECT_FALSE(late.has_value()) << c.name;
      EXPECT_TRUE(t.a.registry->contains(t.origin)) << c.name;
    }
  }
}

// The source orchestrates, its hand-over stalls on a lost message, and its host stops the daemon
// before the deadline: the target's copy is then the only one, and the end activates it.
TEST(MigrationEnding, AMigrationWhoseSourceStoppedTheDaemonEndsWithTheTargetsCopy) {
  Nodes t;
  bool lost = false;
  t.mesh.copies = [&](const OutboundMigrationMessage& m) {
    if (kind_of(m) != "BufferedEvents" || lost) return 1;
    return (lost = true, 0);
  };
  t.start(t.a, 300);
  ASSERT_EQ(t.a.orchestrator->status(t.origin), MigrationPhase::Cutover);
  ASSERT_TRUE(t.a.registry->unregister(t.origin));
  auto ended = t.a.handler->end_migration(t.origin, MigrationFailureReason::state_failed("migration timed out"));
  ASSERT_TRUE(ended.has_value());
  t.mesh.run(kA, std::move(*ended));
  t.expect_one_copy_on(t.b, t.a, 5, "");
}

// The source orchestrates, its detector declares the target failed, and the target (frozen,
// then resumed) answers while the end is still tearing the source's state down: the record is
// gone, the capture not yet. The answer finds the migration over and the target is told to drop
// its copy; a source state another node ordered still keeps the answer unanswered.
TEST(MigrationEnding, ATargetAnsweringWhileItsMigrationEndsIsToldToDropItsCopy) {
  for (const std::uint64_t orchestrator : {kA, kC}) {
    SCOPED_TRACE(fmt::format("ordered by {:x}", orchestrator));
    Node a(kA, {OrchestratorAuthorization::Kind::AllowAny, nullptr});
    const std::uint64_t origin = a.host(1, 100);
    ASSERT_TRUE(a.source->start_snapshot(origin, orchestrator).has_value());
    ASSERT_FALSE(a.orchestrator->status(origin).has_value());
    for (const MigrationMessage& answer : {MigrationMessage{msg::RestoreComplete{origin, 0}},
                                           MigrationMessage{msg::ReplayComplete{origin, 0, {}}}}) {
      auto out = a.handler->handle_message(encoded(answer), kB);
      if (orchestrator == kC) {
        EXPECT_EQ(out.error(), MigrationError::daemon_not_found(origin));
        continue;
      }
      ASSERT_TRUE(out.has_value());
      ASSERT_EQ(out->size(), static_cast<std::size_t>(kFailedCopies));
      for (const auto& m : *out) {
        EXPECT_EQ(m.dest, kB);
        EXPECT_TRUE(std::holds_alternative<msg::MigrationFailed>(wire::decode(m.payload).value()));
      }
    }
    EXPECT_TRUE(a.registry->contains(origin));
  }
}

// The source's answer to the question is made under the same lock as its hand-over's give-up:
// asked first, it keeps the daemon and a notice arriving after gives nothing up; having given it
// up, it says so again on every question.
TEST(MigrationEnding, TheSourceAnswersTheQuestionAsItActed) {
  for (const bool asked_first : {true, false}) {
    SCOPED_TRACE(asked_first ? "asked before the last notice" : "asked after it");
    Node a(kA, {OrchestratorAuthorization::Kind::AllowAny, nullptr});
    const std::uint64_t origin = a.host(1, 100);
    ASSERT_TRUE(a.handler->handle_message(encoded(msg::TakeSnapshot{origin, kB}), kB).has_value());
    const auto reason = MigrationFailureReason::state_failed("timed out");
    auto ask = [&] {
      auto out = a.handler->handle_message(encoded(msg::MigrationFailed{origin, reason, msg::Settle::Ask}), kB).value();
      EXPECT_EQ(out.size(), 1u);
      EXPECT_EQ(out.at(0).dest, kB);
      return wire::decode(out.at(0).payload).value();
    };
    auto notice = [&] { return a.handler->handle_message(encoded(msg::CutoverNotify{origin, kB, 1}), kB); };
    if (asked_first) {
      const auto answer = ask();
      ASSERT_TRUE(std::holds_alternative<msg::MigrationFailed>(answer));
      EXPECT_EQ(std::get<msg::MigrationFailed>(answer).settle, msg::Settle::Kept);
      EXPECT_EQ(std::get<msg::MigrationFailed>(answer).reason, reason);
      EXPECT_FALSE(notice().has_value());
      EXPECT_TRUE(a.registry->contains(origin));
      EXPECT_TRUE(std::holds_alternative<msg::MigrationFailed>(ask()));
    } else {
      ASSERT_TRUE(notice().has_value());
      EXPECT_FALSE(a.registry->contains(origin));
      EXPECT_TRUE(std::holds_alternative<msg::CleanupComplete>(ask()));
      EXPECT_TRUE(std::holds_alternative<msg::CleanupComplete>(ask()));
    }
  }
}

// A node C that is neither source nor target orders the migration while the daemon on A takes
// events: A sends its chunks and its hand-over to B itself, B answers C, and every event reaches
// B once and in order, whether or not B names A, over a path that loses and repeats messages.
TEST(MigrationEnding, AMigrationOrderedByAThirdNodeHandsOverItsEvents) {
  struct Case {
    bool named;
    std::uint32_t seed;
    int lose_percent;
    int twice_percent;
  };
  for (const Case c : {Case{true, 0, 0, 0}, Case{false, 0, 0, 0}, Case{true, 1, 20, 20}, Case{false, 2, 30, 10},
                       Case{true, 3, 10, 50}}) {
    SCOPED_TRACE(fmt::format("named {} seed {}", c.named, c.seed));
    Nodes t(c.named);
    std::mt19937 rng(c.seed);
    t.mesh.copies = [&](const OutboundMigrationMessage&) {
      const int roll = static_cast<int>(rng() % 100);
      if (roll < c.lose_percent) return 0;
      return roll < c.lose_percent + c.twice_percent ? 2 : 1;
    };
    t.start(t.c, 200);
    drive(t.mesh, t.c, t.origin, kA, kB, 3000);
    t.expect_one_copy_on(t.b, t.a, 5 + t.sent.size(), "");
    EXPECT_EQ(t.b.daemon_of(t.origin)->seqs, t.sent);
    EXPECT_TRUE(t.c.failures.empty());
  }
}

// The source that sends its chunks to the target itself asks which the target lacks: the
// target answers it, the source keeps the answers of that target alone, and a target that has
// restored the daemon answers the orchestrator, as it would a repeated snapshot. A plain
// RestoreComplete while a question is out does not end the migration.
TEST(MigrationEnding, TheSourceSendingToTheTargetAsksWhichChunksItLacks) {
  Nodes t;
  t.start(t.c, 0, /*limit=*/1);  // the TakeSnapshot alone
  auto chunks = t.a.handler->handle_message(encoded(msg::TakeSnapshot{t.origin, kB, true}), kC).value();
  ASSERT_EQ(chunks.size(), 3u);
  const auto seq = std::get<msg::SnapshotReady>(wire::decode(chunks[0].payload).value()).seq_through;
  const auto ask = encoded(msg::RestoreComplete{t.origin, seq, msg::ChunksWanted{3, {}}});
  ASSERT_TRUE(t.b.handler->handle_message(chunks[0].payload, kA));
  ASSERT_TRUE(t.b.handler->handle_message(chunks[2].payload, kA));
  auto answer = t.b.handler->handle_message(ask, kA).value();
  ASSERT_EQ(answer.size(), 1u);
  EXPECT_EQ(answer[0].dest, kA);
  EXPECT_FALSE(t.a.handler->handle_message(answer[0].payload, kC));  // not the target's
  EXPECT_FALSE(t.a.source->take_wanted(t.origin));
  EXPECT_TRUE(t.a.handler->handle_message(answer[0].payload, kB).value().empty());
  EXPECT_EQ(t.a.source->take_wanted(t.origin), (msg::ChunksWanted{3, {{1, 1}}, 1, 0}));  // one message of one
  EXPECT_FALSE(t.a.source->take_wanted(t.origin));

  auto restored = t.b.handler->handle_message(chunks[1].payload, kA).value();
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].dest, kC);
  auto again = t.b.handler->handle_message(ask, kA).value();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].dest, kC);
  EXPECT_FALSE(std::get<msg::RestoreComplete>(wire::decode(again[0].payload).value()).wanted);

  t.a.source->note_question(t.origin, true);
  const auto plain = encoded(msg::RestoreComplete{t.origin, seq});
  EXPECT_FALSE(t.a.handler->handle_message(plain, kB));
  EXPECT_TRUE(t.a.source->sends_chunks_to(t.origin, kB));
  EXPECT_TRUE(t.a.registry->contains(t.origin));
}

// What the third node's migration must not open: a target that names its source refuses another
// node's hand-over and chunks relayed by anyone else; a source refuses an orchestrator it has
// not authorized; a target's refusal reaches the source through the orchestrator, so the source
// stops capturing and keeps its daemon.
TEST(MigrationEnding, AThirdNodeOpensNoOtherWayToHandADaemonOver) {
  {
    Nodes t;
    t.start(t.c, 0, /*limit=*/4);  // TakeSnapshot, A's three chunks to B: B restored, answers C
    ASSERT_TRUE(t.b.target->find(t.origin));
    auto other = t.b.handler->handle_message(encoded(msg::BufferedEvents{t.origin, {test::event_from(9, 100)}}), kD);
    EXPECT_EQ(other.error(), MigrationError::wrong_peer(t.origin, kD, kC));
  }
  {
    Nodes t;
    auto snap = t.a.registry->snapshot(t.origin).value().value();
    auto chunks = chunk_snapshot(t.origin, snap.try_to_bytes().value(), snap.through_seq).value();
    for (const auto& orchestrator : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>(kC)}) {
      auto chunk = std::get<msg::SnapshotReady>(chunks[0]);
      chunk.orchestrator = orchestrator;
      EXPECT_EQ(t.b.handler->handle_message(encoded(chunk), kC).error(), MigrationError::wrong_peer(t.origin, kC, kA));
    }
    EXPECT_EQ(t.b.handler->reassembly_count(), 0u);
  }
  {
    Node a(kA, {OrchestratorAuthorization::Kind::AllowList, std::make_shared<const std::unordered_set<std::uint64_t>>(
                                                                std::unordered_set<std::uint64_t>{kC})});
    const std::uint64_t origin = a.host(1, 100);
    auto refused = a.handler->handle_message(encoded(msg::TakeSnapshot{origin, kB, true}), kD).value();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].dest, kD);
    EXPECT_TRUE(std::holds_alternative<msg::MigrationFailed>(wire::decode(refused[0].payload).value()));
    EXPECT_FALSE(a.source->has_state(origin));
    auto taken = a.handler->handle_message(encoded(msg::TakeSnapshot{origin, kB, true}), kC).value();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_EQ(taken[0].dest, kB);
    EXPECT_EQ(std::get<msg::SnapshotReady>(wire::decode(taken[0].payload).value()).orchestrator, kC);
  }
  {
    // A target that answers the source (it does not read the orchestrator the chunks name): the
    // source ends the migration, tells both, and keeps the daemon.
    Node a(kA, {OrchestratorAuthorization::Kind::AllowAny, nullptr});
    const std::uint64_t origin = a.host(1, 100);
    ASSERT_TRUE(a.handler->handle_message(encoded(msg::TakeSnapshot{origin, kB, true}), kC).has_value());
    auto out = a.handler->handle_message(encoded(msg::RestoreComplete{origin, 0}), kB).value();
    std::set<std::uint64_t> told;
    for (const auto& m : out) {
      EXPECT_TRUE(std::holds_alternative<msg::MigrationFailed>(wire::decode(m.payload).value()));
      told.insert(m.dest);
    }
    EXPECT_EQ(told, (std::set<std::uint64_t>{kB, kC}));
    EXPECT_FALSE(a.source->has_state(origin));
    EXPECT_TRUE(a.registry->contains(origin));
    // The target answering again still holds a copy beside the live daemon: it is told to drop
    // it, every time; once the daemon has left this node, nothing is said.
    auto again = a.handler->handle_message(encoded(msg::RestoreComplete{origin, 0}), kB).value();
    ASSERT_EQ(again.size(), static_cast<std::size_t>(kFailedCopies));
    for (const auto& m : again) {
      EXPECT_EQ(m.dest, kB);
      EXPECT_TRUE(std::holds_alternative<msg::MigrationFailed>(wire::decode(m.payload).value()));
    }
    ASSERT_TRUE(a.registry->unregister(origin).has_value());
    EXPECT_EQ(a.handler->handle_message(encoded(msg::RestoreComplete{origin, 0}), kB).error(),
              MigrationError::daemon_not_found(origin));
    EXPECT_EQ(a.handler->handle_message(encoded(msg::ReplayComplete{origin, 0}), kB).error(),
              MigrationError::daemon_not_found(origin));
  }
  for (const std::uint64_t orch : {kC, kB}) {  // a third node, and the target itself
    Nodes t;
    t.b.factories->remove(t.origin);
    Node& o = t.node(orch);
    t.start(o, 0, SIZE_MAX);
    ASSERT_TRUE(o.failures.contains(t.origin)) << orch;
    EXPECT_EQ(message(o.failures[t.origin]), "no factory registered on target for this daemon");
    EXPECT_FALSE(o.orchestrator->status(t.origin).has_value());
    EXPECT_FALSE(t.a.source->has_state(t.origin)) << orch;
    EXPECT_TRUE(t.a.registry->contains(t.origin));
  }
}

}  // namespace
}  // namespace vyx::compute::migration
