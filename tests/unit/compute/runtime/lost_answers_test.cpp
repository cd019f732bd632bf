// Migrations between real nodes (two, or three with one that orders the migration) whose
// messages are lost or repeated on the way in: a filter in front of a node's migration handler
// drops or doubles the messages it is told to.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "unit/compute/runtime/fixture.h"

namespace vyx::compute::runtime {
namespace {

using test::BigCounter;
using test::TwoNodes;
using migration::MigrationMessage;
namespace msg = migration::msg;

using Rule = std::function<int(const MigrationMessage&)>;  // copies to hand on: 0 drops it
using SenderRule = std::function<int(const MigrationMessage&, std::uint64_t from)>;

class Filter final : public mesh::node::hooks::MigrationSubprotocolHandler {
 public:
  Filter(std::shared_ptr<mesh::node::hooks::MigrationSubprotocolHandler> inner, SenderRule rule)
      : inner_(std::move(inner)), rule_(std::move(rule)) {}
  std::vector<mesh::node::hooks::OutboundMigrationMessage> handle_payload(ByteView payload, std::uint64_t from) override {
    ++seen;
    auto m = migration::wire::decode(payload);
    const int copies = m ? rule_(*m, from) : 1;
    std::vector<mesh::node::hooks::OutboundMigrationMessage> out;
    for (int i = 0; i < copies; ++i) {
      for (auto& x : inner_->handle_payload(payload, from)) out.push_back(std::move(x));
    }
    return out;
  }
  void on_peer_failed(std::uint64_t node) override { inner_->on_peer_failed(node); }
  void on_peer_recovered(std::uint64_t node) override { inner_->on_peer_recovered(node); }
  std::atomic<std::uint64_t> seen{0};

 private:
  std::shared_ptr<mesh::node::hooks::MigrationSubprotocolHandler> inner_;
  SenderRule rule_;
};

std::shared_ptr<Filter> filter_from(mesh::node::MeshNode& node, SenderRule rule) {
  auto f = std::make_shared<Filter>(node.migration_handler(), std::move(rule));
  node.set_migration_handler(f);
  return f;
}

std::shared_ptr<Filter> filter(mesh::node::MeshNode& node, Rule rule) {
  return filter_from(node, [rule = std::move(rule)](const MigrationMessage& m, std::uint64_t) { return rule(m); });
}

template <class F>
bool eventually(F done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

constexpr std::size_t kState = 20'000;

bool is_activation(const MigrationMessage& m) { return std::holds_alternative<msg::ActivateTarget>(m); }

// Two nodes with a detector far slower than the test (nobody is declared failed), B expecting
// A's daemon, which has taken five events.
struct Pair : TwoNodes {
  std::uint64_t origin = 0;
  std::size_t state = kState;  // the daemon's snapshot bytes
  explicit Pair(std::size_t state_bytes = kState) : Pair(Unstarted{}, state_bytes) { begin(); }

 protected:
  struct Unstarted {};
  explicit Pair(Unstarted, std::size_t state_bytes = kState) : TwoNodes(slow_detector()), state(state_bytes) {}
  static mesh::node::MeshNodeConfig slow_detector() {
    return mesh::node::MeshNodeConfig::make(transport::SocketAddress::v4(0x7f000001, 0), mesh::node::Key32{4, 5, 6});
  }
  void begin() {
    EXPECT_TRUE(ra->start());
    EXPECT_TRUE(rb->start());
    EXPECT_TRUE(rb->register_factory("big", [n = state] { return std::make_unique<BigCounter>(n); }));
    origin = spawn_big(*ra, 1, state);
    EXPECT_TRUE(rb->expect_migration("big", origin, {}, a->node_id()));
    for (std::uint64_t s = 1; s <= 5; ++s) EXPECT_TRUE(ra->deliver(origin, daemon::test::event_from(9, s)));
  }
};

// The target's answer never reaches the source, whose wait runs out and ends the migration;
// the three MigrationFailed that tell the target to drop its copy are lost too. The target,
// hearing no outcome, sends its answer again; the source, whose migration is over, tells it
// again, and one live copy is left: the source's, with every event it took.
TEST(LostAnswers, ATargetWhoseMigrationEndedUnheardAsksAgainAndDropsItsCopy) {
  for (const bool replaying : {false, true}) {
    SCOPED_TRACE(replaying ? "ReplayComplete lost" : "RestoreComplete lost");
    // Before the nodes: their receive threads run the filters until the nodes are gone.
    std::atomic<bool> lossy{true};
    Pair t;
    auto on_a = filter(*t.a, [&](const MigrationMessage& m) {
      const bool answer = replaying ? std::holds_alternative<msg::ReplayComplete>(m)
                                    : std::holds_alternative<msg::RestoreComplete>(m);
      return answer && lossy ? 0 : 1;
    });
    auto on_b = filter(*t.b, [&](const MigrationMessage& m) {
      return std::holds_alternative<msg::MigrationFailed>(m) && lossy ? 0 : 1;
    });
    auto h = t.run(t.ra->start_migration(t.origin, t.a->node_id(), t.b->node_id())).value();
    auto waited = t.run(h.wait_with_timeout(std::chrono::milliseconds(1500)));
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(message(waited.error()), std::string("migration failed: state operation failed: migration timed out in phase Some(") +
                                           (replaying ? "Replay" : "Transfer") + ")");
    ASSERT_TRUE(t.rb->registry()->contains(t.origin));  // the copy the lost messages left
    lossy = false;
    const auto mended = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return !t.rb->registry()->contains(t.origin); }, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - mended, std::chrono::seconds(6));
    ASSERT_NE(t.daemon_on(*t.ra, t.origin), nullptr);
    EXPECT_EQ(t.daemon_on(*t.ra, t.origin)->count, 5u);
    EXPECT_TRUE(t.ra->deliver(t.origin, daemon::test::event_from(9, 6)).has_value());
    EXPECT_TRUE(t.rb->orphaned_migrations().empty());
  }
}

// The same losses, and the target's detector declares the source failed meanwhile: the copy is
// orphaned and asks nothing while the source stays silent. When the detector hears from the
// source again, the copy asks once more and is told to drop itself.
TEST(LostAnswers, AnOrphanedCopyAsksAgainWhenItsSourceIsHeardFromAgain) {
  // Before the nodes: their receive threads run the filters until the nodes are gone.
  std::atomic<bool> lossy{true};
  Pair t;
  auto on_a = filter(*t.a, [&](const MigrationMessage& m) {
    return std::holds_alternative<msg::RestoreComplete>(m) && lossy ? 0 : 1;
  });
  auto on_b = filter(*t.b, [&](const MigrationMessage& m) {
    return std::holds_alternative<msg::MigrationFailed>(m) && lossy ? 0 : 1;
  });
  auto h = t.run(t.ra->start_migration(t.origin, t.a->node_id(), t.b->node_id())).value();
  ASSERT_FALSE(t.run(h.wait_with_timeout(std::chrono::milliseconds(1500))).has_value());
  on_b->on_peer_failed(t.a->node_id());  // as the detector reports a silent peer
  ASSERT_EQ(t.rb->orphaned_migrations().size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the MigrationFailed copies still on the way, lost
  lossy = false;
  const std::uint64_t before = on_a->seen;
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(on_a->seen, before);  // an orphan asks nothing of a node declared failed
  EXPECT_TRUE(t.rb->registry()->contains(t.origin));
  on_b->on_peer_recovered(t.a->node_id());
  EXPECT_TRUE(eventually([&] { return !t.rb->registry()->contains(t.origin); }, std::chrono::seconds(5)));
  EXPECT_TRUE(t.rb->orphaned_migrations().empty());
  ASSERT_NE(t.daemon_on(*t.ra, t.origin), nullptr);
  EXPECT_EQ(t.daemon_on(*t.ra, t.origin)->count, 5u);
}

// Every answer of the target reaches the source twice (as a target that asks again, or a path
// that duplicates, delivers it), and the source takes events while it migrates: the daemon is
// committed once, moved whole, and each event it took is replayed on the target once.
TEST(LostAnswers, RepeatedAnswersCommitTheMigrationOnce) {
  Pair t;
  auto on_a = filter(*t.a, [](const MigrationMessage& m) {
    return std::holds_alternative<msg::RestoreComplete>(m) || std::holds_alternative<msg::ReplayComplete>(m) ? 2 : 1;
  });
  auto h = t.run(t.ra->start_migration(t.origin, t.a->node_id(), t.b->node_id())).value();
  std::uint64_t taken = 5;
  for (std::uint64_t s = 6; s <= 40; ++s) {
    if (t.ra->deliver(t.origin, daemon::test::event_from(9, s))) ++taken;
  }
  auto waited = t.run(h.wait_with_timeout(std::chrono::seconds(20)));
  ASSERT_TRUE(waited.has_value()) << message(waited.error());
  EXPECT_TRUE(eventually([&] { return !h.phase().has_value(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(t.ra->registry()->contains(t.origin));
  ASSERT_NE(t.daemon_on(*t.rb, t.origin), nullptr);
  EXPECT_EQ(t.daemon_on(*t.rb, t.origin)->count, taken);
  EXPECT_EQ(t.rb->registry()->host_head_link(t.origin).value().sequence, taken);
  EXPECT_TRUE(t.rb->orphaned_migrations().empty());
}

// The first ActivateTarget is lost on its way to the target: the wait ends only once the
// target took the one sent again and answered, so the copy there takes a delivery at once.
// Before, the wait ended 50 ms after the source gave the daemon up, the target still holding
// its copy back.
TEST(LostAnswers, AWaitEndsOnceTheTargetIsActive) {
  Pair t;
  std::atomic<int> activations{0};
  auto on_b = filter(*t.b, [&](const MigrationMessage& m) { return is_activation(m) && activations++ == 0 ? 0 : 1; });
  auto h = t.run(t.ra->start_migration(t.origin, t.a->node_id(), t.b->node_id())).value();
  auto waited = t.run(h.wait_with_timeout(std::chrono::seconds(10)));
  ASSERT_TRUE(waited.has_value()) << message(waited.error());
  EXPECT_EQ(activations, 2);
  EXPECT_FALSE(h.phase().has_value());
  auto delivered = t.rb->deliver(t.origin, daemon::test::event_from(9, 6));
  ASSERT_TRUE(delivered.has_value()) << message(delivered.error());
  EXPECT_EQ(t.daemon_on(*t.rb, t.origin)->count, 6u);
}

// A and B as in Pair, and a third node C, connected to both, that orders A's daemon to B: A
// sends its chunks to B itself, and B answers C.
struct Trio : Pair {
  std::shared_ptr<mesh::node::MeshNode> c;
  std::optional<DaemonRuntime> rc;
  explicit Trio(std::size_t state_bytes = kState) : Pair(Unstarted{}, state_bytes) {
    c = rt::block_on(runtime, mesh::node::MeshNode::create(mesh::identity::EntityKeypair::generate(), slow_detector())).value();
    for (auto* peer : {&a, &b}) {
      auto accepted = runtime.spawn(c->accept((*peer)->node_id()));
      EXPECT_TRUE(run((*peer)->connect(c->local_address(), c->keys().static_keypair.public_key, c->node_id())));
      EXPECT_TRUE(run(accepted.result()).has_value());
    }
    test::start_node(runtime, *c);
    rc.emplace(runtime.handle(), c);
    EXPECT_TRUE(rc->start());
    const migration::OrchestratorAuthorization from_c{
        migration::OrchestratorAuthorization::Kind::AllowList,
        std::make_shared<const std::unordered_set<std::uint64_t>>(std::unordered_set<std::uint64_t>{c->node_id()})};
    ra->set_orchestrator_authorization(from_c);
    rb->set_orchestrator_authorization(from_c);
    begin();
  }
  ~Trio() {
    rc->shutdown();
    (void)rt::block_on(runtime, c->shutdown());
  }
};

template <class T>
bool is(const MigrationMessage& m) {
  return std::holds_alternative<T>(m);
}
bool nothing(const MigrationMessage&) { return false; }

// With a third node orchestrating, the outcome the target did not hear is told by that node
// once the migration is over there: a copy B restored asks C again and drops itself when the
// source kept the daemon, or is activated when the source gave it up. Each case loses, while
// the record at C ends, what tells B the outcome.
TEST(LostAnswers, ACopyAThirdNodeOrderedHearsTheOutcomeAfterItsRecordWent) {
  using Lost = bool (*)(const MigrationMessage&);
  struct Case {
    const char* name;
    Lost at_a, at_b, at_c;
    bool detector_ends;  // C's detector declares B failed once the record is complete; else C's deadline
    bool activated;
  };
  const Case cases[] = {
      {"B's RestoreComplete and C's MigrationFailed lost, C's deadline ends it in Snapshot", nothing,
       is<msg::MigrationFailed>, is<msg::RestoreComplete>, false, false},
      {"B's ReplayComplete and C's MigrationFailed lost, C's deadline ends it in Replay", nothing, is<msg::MigrationFailed>,
       is<msg::ReplayComplete>, false, false},
      {"the CutoverNotify and C's MigrationFailed lost: C's deadline in Cutover, A says it kept the daemon",
       is<msg::CutoverNotify>, is<msg::MigrationFailed>, nothing, false, false},
      {"the ActivateTarget lost, C's detector ends the completed record", nothing, is<msg::ActivateTarget>, nothing, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the nodes: their receive threads run the filters until the nodes are gone.
    std::atomic<bool> lossy{true};
    Trio t;
    const auto losing = [&](Lost lost) {
      return [&lossy, lost](const MigrationMessage& m) { return lossy && lost(m) ? 0 : 1; };
    };
    auto on_a = filter(*t.a, losing(c.at_a));
    auto on_b = filter(*t.b, losing(c.at_b));
    auto on_c = filter(*t.c, losing(c.at_c));
    auto h = t.run(t.rc->start_migration(t.origin, t.a->node_id(), t.b->node_id())).value();
    if (c.detector_ends) {
      ASSERT_TRUE(eventually([&] { return h.phase() == migration::MigrationPhase::Complete; }, std::chrono::seconds(10)));
      on_c->on_peer_failed(t.b->node_id());  // as C's detector reports B silent
    } else {
      ASSERT_FALSE(t.run(h.wait_with_timeout(std::chrono::milliseconds(1500))).has_value());
    }
    ASSERT_TRUE(eventually([&] { return !h.phase().has_value(); }, std::chrono::seconds(5)));  // the record at C is gone
    ASSERT_TRUE(t.rb->inner()->target->find(t.origin));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what C sent at the end, lost
    lossy = false;
    const auto mended = std::chrono::steady_clock::now();
    EXPECT_TRUE(eventually([&] { return !t.rb->inner()->target->find(t.origin); }, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - mended, std::chrono::seconds(6));
    // One live copy, with the five events: B's, or A's.
    EXPECT_EQ(t.rb->registry()->contains(t.origin), c.activated);
    EXPECT_EQ(t.ra->registry()->contains(t.origin), !c.activated);
    DaemonRuntime& live = c.activated ? *t.rb : *t.ra;
    ASSERT_NE(t.daemon_on(live, t.origin), nullptr);
    EXPECT_EQ(t.daemon_on(live, t.origin)->count, 5u);
    EXPECT_TRUE(live.deliver(t.origin, daemon::test::event_from(9, 6)).has_value());
    EXPECT_TRUE(t.rb->orphaned_migrations().empty());
  }
}

// C orders A's daemon to B and its detector declares B failed mid-way: A hears that the
// migration ended (before the cutover) or is asked whether it kept the daemon (in it), so that
// it neither captures the daemon's events nor refuses them for good; B's copy, back, asks C and
// is dropped or activated as A's answer said. Each case names what is lost until the
// declaration (at C) and a moment after it (at B); the first RestoreComplete is lost in all, so
// that A's events are captured while C asks again.
TEST(LostAnswers, ATargetAThirdNodeDeclaresFailedEndsTheSourcesPartToo) {
  using Lost = bool (*)(const MigrationMessage&);
  enum class Until : std::uint8_t { Restored, HandingOver, GivenUp };
  struct Case {
    const char* name;
    Lost at_b, at_c;
    Until declared_once;
    bool activated;
  };
  const auto events = [](const MigrationMessage& m) {
    return is<msg::BufferedEvents>(m) && !std::get<msg::BufferedEvents>(m).events.empty();
  };
  const Case cases[] = {
      {"before the cutover (B's RestoreComplete lost)", nothing, is<msg::RestoreComplete>, Until::Restored, false},
      {"in the hand-over, A still holding the daemon (its events lost on the way to B)", events, nothing,
       Until::HandingOver, false},
      {"in the hand-over, A having given the daemon up (its CleanupComplete and the ActivateTarget lost)",
       is<msg::ActivateTarget>, is<msg::CleanupComplete>, Until::GivenUp, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the nodes: their receive threads run the filters until the nodes are gone.
    std::atomic<bool> lossy{true}, declared{false};
    std::atomic<int> restores{0};
    Trio t;
    auto on_b = filter(*t.b, [&](const MigrationMessage& m) { return lossy && c.at_b(m) ? 0 : 1; });
    auto on_c = filter(*t.c, [&](const MigrationMessage& m) {
      if (is<msg::RestoreComplete>(m) && restores++ == 0) return 0;
      return !declared && c.at_c(m) ? 0 : 1;
    });
    auto h = t.run(t.rc->start_migration(t.origin, t.a->node_id(), t.b->node_id())).value();
    std::uint64_t taken = 5;
    // Captured once A took its snapshot: its hand-over has events to send.
    ASSERT_TRUE(eventually([&] { return t.ra->inner()->source->orchestrator_node(t.origin).has_value(); },
                           std::chrono::seconds(5)));
    for (std::uint64_t s = 6; s <= 8; ++s) {
      if (t.ra->deliver(t.origin, daemon::test::event_from(9, s))) ++taken;
    }
    const auto ready = [&] {
      switch (c.declared_once) {
        case Until::Restored: return t.rb->inner()->target->find(t.origin) != nullptr;
        case Until::HandingOver: return t.ra->inner()->source->handed_over(t.origin).has_value();
        case Until::GivenUp: return !t.ra->registry()->contains(t.origin);
      }
      return false;
    };
    ASSERT_TRUE(eventually(ready, std::chrono::seconds(10)));
    on_c->on_peer_failed(t.b->node_id());  // as C's detector reports B silent
    declared = true;
    EXPECT_TRUE(eventually([&] { return !h.phase().has_value(); }, std::chrono::seconds(5)));
    auto waited = t.run(h.wait_with_timeout(std::chrono::seconds(1)));
    ASSERT_FALSE(waited.has_value());
    EXPECT_NE(message(waited.error()).find(fmt::format("target node {:#x} failed in phase", t.b->node_id())), std::string::npos)
        << message(waited.error());
    if (!c.activated) {
      // A's part ended: its daemon takes events again, and captures none.
      EXPECT_TRUE(eventually([&] { return !t.ra->inner()->source->orchestrator_node(t.origin).has_value(); },
                             std::chrono::seconds(2)));
      EXPECT_TRUE(t.ra->deliver(t.origin, daemon::test::event_from(9, 9)).has_value());
      ++taken;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    lossy = false;
    EXPECT_TRUE(eventually([&] { return !t.rb->inner()->target->find(t.origin); }, std::chrono::seconds(6)));
    EXPECT_EQ(t.rb->registry()->contains(t.origin), c.activated);
    EXPECT_EQ(t.ra->registry()->contains(t.origin), !c.activated);
    DaemonRuntime& live = c.activated ? *t.rb : *t.ra;
    ASSERT_NE(t.daemon_on(live, t.origin), nullptr);
    EXPECT_EQ(t.daemon_on(live, t.origin)->count, taken);
    EXPECT_TRUE(t.rb->orphaned_migrations().empty());
  }
}

// C orders A's daemon to B and dies mid-way (from then on nothing reaches it or comes from it);
// B's and A's detectors declare it failed, B's first. B's copy, orphaned, asks the source A
// whether it kept the daemon, again while A still has the migration C ordered (A does not answer
// a node other than its orchestrator then): the copy goes when A kept the daemon, and stays, the
// one left, for the host when A's hand-over had given the daemon up. It used to stay beside A's
// daemon in the first case.
TEST(LostAnswers, ACopyWhoseThirdNodeOrchestratorDiedAsksTheSource) {
  struct Case {
    const char* name;
    bool (*dies_at)(const MigrationMessage&);  // the first message C does not take
    bool given_up;
  };
  const Case cases[] = {
      {"C dies at B's RestoreComplete: A still holds the daemon", is<msg::RestoreComplete>, false},
      {"C dies at A's CleanupComplete: A gave the daemon up", is<msg::CleanupComplete>, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Before the nodes: their receive threads run the filters until the nodes are gone.
    std::atomic<bool> dead{false};
    std::atomic<int> asked{0};
    Trio t;
    const std::uint64_t c_id = t.c->node_id(), a_id = t.a->node_id();
    auto on_c = filter(*t.c, [&](const MigrationMessage& m) {
      if (c.dies_at(m)) dead = true;
      return dead ? 0 : 1;
    });
    auto on_a = filter_from(*t.a, [&](const MigrationMessage& m, std::uint64_t from) {
      if (is<msg::MigrationFailed>(m) && std::get<msg::MigrationFailed>(m).settle == msg::Settle::Ask) ++asked;
      return dead && from == c_id ? 0 : 1;
    });
    auto on_b = filter_from(*t.b, [&](const MigrationMessage&, std::uint64_t from) { return dead && from == c_id ? 0 : 1; });
    auto h = t.run(t.rc->start_migration(t.origin, a_id, t.b->node_id())).value();
    ASSERT_TRUE(eventually([&] { return dead && t.rb->inner()->target->find(t.origin) != nullptr; }, std::chrono::seconds(10)));
    ASSERT_TRUE(eventually([&] { return t.ra->registry()->contains(t.origin) != c.given_up; }, std::chrono::seconds(5)));
    on_b->on_peer_failed(c_id);
    ASSERT_EQ(t.rb->orphaned_migrations().size(), 1u);
    ASSERT_TRUE(eventually([&] { return asked > 0; }, std::chrono::seconds(1)));  // at once, unanswered
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(t.rb->registry()->contains(t.origin));
    on_a->on_peer_failed(c_id);
    if (!c.given_up) {
      EXPECT_TRUE(eventually([&] { return !t.rb->registry()->contains(t.origin); }, std::chrono::seconds(4)));
      EXPECT_TRUE(t.rb->orphaned_migrations().empty());
      ASSERT_NE(t.daemon_on(*t.ra, t.origin), nullptr);
      EXPECT_EQ(t.daemon_on(*t.ra, t.origin)->count, 5u);
      EXPECT_TRUE(t.ra->deliver(t.origin, daemon::test::event_from(9, 6)).has_value());
      continue;
    }
    // A answered that it gave the daemon up: B asks no more, and the host keeps the copy.
    ASSERT_TRUE(eventually([&] { return !t.rb->inner()->migration_handler->awaited_outcome(
                                            t.origin, t.rb->inner()->target->find(t.origin)).waiting; },
                           std::chrono::seconds(4)));
    const int answered_at = asked;
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(asked, answered_at);
    ASSERT_EQ(t.rb->orphaned_migrations().size(), 1u);
    ASSERT_TRUE(t.rb->resolve_orphaned(t.origin, OrphanResolution::Activate).has_value());
    ASSERT_NE(t.daemon_on(*t.rb, t.origin), nullptr);
    EXPECT_EQ(t.daemon_on(*t.rb, t.origin)->count, 5u);
    EXPECT_FALSE(t.ra->registry()->contains(t.origin));
  }
}

// C dies as its TakeSnapshot reaches A, and B's detector has declared it failed before A's chunks,
// which name C, arrive: B restores nothing from them (its copy would answer C, and nothing would
// ever end it), and A keeps the daemon once its own detector declares C failed. B used to
// restore a copy, not orphaned and asking C for good, beside A's daemon.
TEST(LostAnswers, ChunksNamingAnOrchestratorDeclaredFailedRestoreNothing) {
  // Before the nodes: their receive threads run the filters until the nodes are gone.
  std::atomic<bool> dead{false};
  Trio t;
  const std::uint64_t c_id = t.c->node_id();
  auto on_b = filter_from(*t.b, [&](const MigrationMessage&, std::uint64_t from) { return dead && from == c_id ? 0 : 1; });
  auto on_c = filter(*t.c, [&](const MigrationMessage&) { return dead ? 0 : 1; });
  auto on_a = filter_from(*t.a, [&](const MigrationMessage& m, std::uint64_t from) {
    if (is<msg::TakeSnapshot>(m) && !dead.exchange(true)) {
      on_b->on_peer_failed(c_id);
      return 1;
    }
    return dead && from == c_id ? 0 : 1;
  });
  auto h = t.run(t.rc->start_migration(t.origin, t.a->node_id(), t.b->node_id())).value();
  ASSERT_TRUE(eventually([&] { return on_b->seen > 0; }, std::chrono::seconds(5)));  // A's chunks came
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(t.rb->registry()->contains(t.origin));
  EXPECT_EQ(t.rb->inner()->migration_handler->reassembly_count(), 0u);
  on_a->on_peer_failed(c_id);
  EXPECT_TRUE(eventually([&] { return !t.ra->inner()->source->orchestrator_node(t.origin).has_value(); },
                         std::chrono::seconds(2)));
  ASSERT_NE(t.daemon_on(*t.ra, t.origin), nullptr);
  EXPECT_EQ(t.daemon_on(*t.ra, t.origin)->count, 5u);
  EXPECT_TRUE(t.ra->deliver(t.origin, daemon::test::event_from(9, 6)).has_value());
  EXPECT_FALSE(t.rb->registry()->contains(t.origin));
  EXPECT_TRUE(t.rb->orphaned_migrations().empty());
}

// What a target sees of a snapshot's chunks when one in eight is lost the first time it comes:
// the chunks that reach it, and the questions for those it lacks.
struct LossyChunks {
  std::mutex mutex;
  std::set<std::uint32_t> lost_once;
  std::atomic<std::uint32_t> total{0}, chunks{0}, questions{0};
  bool drop_questions = false;  // as a build that does not know the question
  int operator()(const MigrationMessage& m) {
    if (const auto* q = std::get_if<msg::RestoreComplete>(&m); q && q->wanted && q->wanted->ranges.empty()) {
      ++questions;
      return drop_questions ? 0 : 1;
    }
    const auto* c = std::get_if<msg::SnapshotReady>(&m);
    if (!c) return 1;
    total = c->total_chunks;
    ++chunks;
    std::lock_guard lock(mutex);
    return c->chunk_index % 8 == 3 && lost_once.insert(c->chunk_index).second ? 0 : 1;
  }
};

constexpr std::size_t kLargeState = 1 << 20;

void expect_moved(Pair& t, MigrationHandle& h) {
  auto waited = t.run(h.wait_with_timeout(std::chrono::seconds(30)));
  ASSERT_TRUE(waited.has_value()) << message(waited.error());
  EXPECT_TRUE(eventually([&] { return !t.ra->registry()->contains(t.origin); }, std::chrono::seconds(5)));
  ASSERT_NE(t.daemon_on(*t.rb, t.origin), nullptr);
  EXPECT_EQ(t.daemon_on(*t.rb, t.origin)->count, 5u);
  EXPECT_EQ(t.rb->registry()->host_head_link(t.origin).value().sequence, 5u);
}

// A and B as in Pair, B ordering A's daemon to itself: A sends its chunks to B, the target
// and orchestrator both.
struct TargetOrders : Pair {
  explicit TargetOrders(std::size_t state_bytes = kState) : Pair(Unstarted{}, state_bytes) {
    ra->set_orchestrator_authorization(migration::OrchestratorAuthorization{
        migration::OrchestratorAuthorization::Kind::AllowList,
        std::make_shared<const std::unordered_set<std::uint64_t>>(std::unordered_set<std::uint64_t>{b->node_id()})});
    begin();
  }
};

enum class Orders : std::uint8_t { Source, ThirdNode, Target };

// A migration of A's daemon to B, ordered by `who`, over the node that orders it.
struct Ordered {
  std::optional<Pair> pair;
  std::optional<Trio> trio;
  std::optional<TargetOrders> target;
  Pair* t = nullptr;
  DaemonRuntime* orders = nullptr;
  explicit Ordered(Orders who) {
    switch (who) {
      case Orders::Source: t = &pair.emplace(kLargeState); orders = &*t->ra; break;
      case Orders::ThirdNode: t = &trio.emplace(kLargeState); orders = &*trio->rc; break;
      case Orders::Target: t = &target.emplace(kLargeState); orders = &*t->rb; break;
    }
  }
};

const char* name(Orders who) {
  switch (who) {
    case Orders::Source: return "A orders its daemon to B";
    case Orders::ThirdNode: return "C orders A's daemon to B";
    case Orders::Target: return "B orders A's daemon to itself";
  }
  return "?";
}

// A sends its chunks to B itself (for C, or for B that orders the move), and B loses some of
// them: A asks B which it lacks and sends those alone again. Before, each ask of the
// orchestrator had A send every chunk again.
TEST(LostAnswers, ASourceSendingToTheTargetSendsTheLostChunksAloneAgain) {
  for (const Orders who : {Orders::ThirdNode, Orders::Target}) {
    SCOPED_TRACE(name(who));
    LossyChunks lossy;
    Ordered o(who);
    Pair& t = *o.t;
    auto on_b = filter(*t.b, [&](const MigrationMessage& m) { return lossy(m); });
    auto h = t.run(o.orders->start_migration(t.origin, t.a->node_id(), t.b->node_id())).value();
    expect_moved(t, h);
    ASSERT_GT(lossy.total, 100u);
    EXPECT_GT(lossy.questions, 0u);
    // Each chunk once, those lost once more, and a few the question crossed.
    EXPECT_LT(lossy.chunks, lossy.total * 5 / 4) << lossy.chunks << " chunks of " << lossy.total;
  }
}

// A target that drops the question (as a build that does not know it) is asked at most twice,
// and the migration completes through rounds of all the chunks, whoever sends or orders them.
TEST(LostAnswers, ATargetThatNeverAnswersTheQuestionGetsRoundsOfAllTheChunks) {
  for (const Orders who : {Orders::Source, Orders::ThirdNode, Orders::Target}) {
    SCOPED_TRACE(name(who));
    LossyChunks lossy;
    lossy.drop_questions = true;
    Ordered o(who);
    Pair& t = *o.t;
    auto on_b = filter(*t.b, [&](const MigrationMessage& m) { return lossy(m); });
    auto h = t.run(o.orders->start_migration(t.origin, t.a->node_id(), t.b->node_id())).value();
    expect_moved(t, h);
    EXPECT_GT(lossy.questions, 0u);
    EXPECT_LE(lossy.questions, 2u);
    EXPECT_GT(lossy.chunks, lossy.total * 3 / 2);  // rounds of all the chunks went
  }
}

// A runtime shut down while its migration waits on a target that answers nothing sends no more
// of that migration: its resends end with it.
TEST(LostAnswers, AShutDownRuntimeSendsNoMoreOfItsMigration) {
  Pair t;
  auto on_b = filter(*t.b, [](const MigrationMessage&) { return 0; });
  auto h = t.run(t.ra->start_migration(t.origin, t.a->node_id(), t.b->node_id())).value();
  ASSERT_TRUE(eventually([&] { return on_b->seen > 3; }, std::chrono::seconds(5)));  // the first resends came
  t.ra->shutdown();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::uint64_t at_shutdown = on_b->seen;
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));  // past the longest pause between resends
  EXPECT_EQ(on_b->seen, at_shutdown);
}

}  // namespace
}  // namespace vyx::compute::runtime
