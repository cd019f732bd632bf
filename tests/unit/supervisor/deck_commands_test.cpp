/*
 * Exercises the operator-side DeckClient without a running supervisor loop. Console gives the
 * client a real inbox, snapshot slot and runtime, runs an operation to its end and lets the test
 * read back the event that was queued. Plain admin commands are published directly; forceful ones
 * are issued as a proposal, simulated and then committed with signatures. With an operator
 * registry the queued events carry signatures, without one they are plain ev::Admin. Both routes
 * share one commit counter, which moves only when an event has entered the inbox.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>

#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "core/rt/time.h"
#include "supervisor/deck.h"
#include "supervisor/loop.h"

namespace deck_commands {

using namespace vyx;
using namespace vyx::supervisor;
namespace id = vyx::mesh::identity;

// The seed is 32 copies of b, so equal numbers give the same key in each run and different numbers
// stand for different operators.
std::shared_ptr<const id::EntityKeypair> key_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> seed{};
  seed.fill(b);
  return std::make_shared<const id::EntityKeypair>(id::EntityKeypair::from_bytes(seed));
}

// The operator id is the key's origin hash, the same value under which the tests register public
// keys; with another id the registry could not find the key to check against.
OperatorSignature sign(const id::EntityKeypair& k, ByteView payload) {
  const auto sig = k.sign(payload);
  return {k.origin_hash(), {sig.begin(), sig.end()}};
}

// A console over a bare inbox and snapshot slot: what the client queues is read back here.
struct Console {
  // capacity is how many events can sit unread before a sender has to wait, a registry makes the
  // client sign its commands, and threshold is the number of operator signatures an ICE commit
  // needs.
  explicit Console(std::size_t capacity = 16, std::shared_ptr<const OperatorRegistry> registry = nullptr,
                   std::uint64_t threshold = 1) {
    auto [tx, rx] = rt::channel<ZiveVoEvent>(capacity);
    auto [ctx, crx] = rt::watch<std::uint64_t>(0);
    // The receiver and the watch sender come into being only in this body, hence the optionals.
    // key and slot have their default initializers run before it, so the client can be given both.
    inbox.emplace(std::move(rx));
    changes.emplace(std::move(ctx));
    client = std::make_shared<const DeckClient>(DeckClient::Parts{
        key, key->origin_hash(), std::move(registry), std::move(tx), slot, std::move(crx), {{}, threshold}});
  }
  DeckResult run(rt::awaitable<DeckResult> op) { return rt::block_on(runtime, std::move(op)); }
  // It neither waits nor checks, so call it only when an event is known to be queued.
  ZiveVoEvent take() { return *inbox->try_recv(); }

  // Declared first and therefore destroyed last, after the client and the channel ends.
  rt::Runtime runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "deck-test"});
  std::shared_ptr<const id::EntityKeypair> key = key_of(1);
  std::shared_ptr<SnapshotSlot> slot = std::make_shared<SnapshotSlot>(ZiveVoSnapshot{});
  std::optional<rt::Receiver<ZiveVoEvent>> inbox;
  std::optional<rt::WatchSender<std::uint64_t>> changes;
  std::shared_ptr<const DeckClient> client;
};

TEST(DeckAdmin, UnsignedCommandsTakeIdsFromOneWithoutARegistry) {
  Console c;
  const auto first = c.run(c.client->publish_admin(admin::Cordon{4}, "cordon"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->commit_id, 1u);
  EXPECT_STREQ(first->event_kind, "cordon");
  EXPECT_EQ(first->operator_id, c.key->origin_hash());
  EXPECT_GT(first->committed_at_ms, 0u);
  const auto second = c.run(c.client->publish_admin(admin::Drain{4, Duration{0, 0}}, "drain"));
  EXPECT_EQ(second->commit_id, 2u);
  // The inbox hands out the oldest event first, so this is the cordon, with the drain still queued
  // behind it.
  const auto queued = c.take();
  ASSERT_TRUE(std::holds_alternative<ev::Admin>(queued.v));
  EXPECT_EQ(std::get<ev::Admin>(queued.v).event, (AdminEvent{admin::Cordon{4}}));
}

TEST(DeckAdmin, WithARegistryCommandsAreSignedOverTheAdminPayload) {
  auto registry = std::make_shared<OperatorRegistry>();
  Console c(16, registry);
  // The client already holds this same registry object, so a key added now needs no new client.
  registry->insert(c.key->origin_hash(), c.key->entity_id().bytes());
  ASSERT_TRUE(c.run(c.client->publish_admin(admin::Uncordon{9}, "uncordon")));
  const auto queued = c.take();
  const auto& s = std::get<ev::SignedAdmin>(queued.v);
  EXPECT_EQ(s.signature.operator_id, c.key->origin_hash());
  // The payload is rebuilt from the queued event and its own timestamp, so this fails if either
  // differs from what was signed.
  EXPECT_TRUE(registry->verify(s.signature, ByteView(admin_event_signing_payload(s.event, s.issued_at_ms))));
}

TEST(DeckAdmin, AClosedLoopRefusesAndTakesNoCommitId) {
  Console c;
  // Destroying the receiver closes the channel, which the client reports as an exited loop.
  c.inbox.reset();
  const auto r = c.run(c.client->publish_admin(admin::Cordon{1}, "cordon"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (DeckError{"loop_closed", "ZiveVO loop has exited"}));
  EXPECT_EQ(c.client->commits(), 0u);
}

TEST(DeckAdmin, AFullInboxMakesTheCommandWaitInsteadOfFailing) {
  Console c(1);
  ASSERT_TRUE(c.run(c.client->publish_admin(admin::Cordon{1}, "cordon")));
  // The inbox holds one event and is now full, so this command runs as its own task: run() would
  // block here with nobody left to empty the queue.
  auto pending = c.runtime.spawn(c.client->publish_admin(admin::Cordon{2}, "cordon"));
  // Gives the spawned task time to reach its wait. The count is still 1 afterwards, so a commit id
  // is taken only once the inbox has room for the event.
  rt::block_on(c.runtime, rt::sleep(std::chrono::milliseconds(30)));
  EXPECT_FALSE(pending.is_finished());
  EXPECT_EQ(c.client->commits(), 1u);
  (void)c.take();  // room for the waiting command
  const auto r = pending.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->commit_id, 2u);
}

// Peers 2 and 5; chain 10 held by 5; daemon 7 crash-looping, daemon 8 idle; migration 42 in
// flight.
ZiveVoSnapshot populated(bool frozen) {
  ZiveVoSnapshot s;
  // Peers go in as 5, then 2, while the expected node lists are in ascending order.
  s.peers[5] = {};
  s.peers[2] = {};
  s.replicas[10].holders = {5};
  s.daemons[7].restart_state.state = BackoffTracker::State::CrashLooping;
  s.daemons[8].restart_state.state = BackoffTracker::State::Idle;
  s.in_flight_migrations = SharedList<MigrationSnapshot>({MigrationSnapshot{.daemon_origin = 42}});
  if (frozen) s.freeze_remaining_ms = 1000;
  return s;
}

// Targets are listed as affected even when the snapshot does not know them, as with node 9, chain
// 11 or daemon 9; for chains and daemons an extra warning tells the difference. Killing a
// migration works the other way: one that is not in flight leaves the daemon list empty, and the
// warning stays the same.
TEST(DeckSimulate, EachActionAgainstSnapshotsWithAndWithoutItsTarget) {
  struct Case {
    const char* name;
    IceActionProposal action;
    bool frozen;
    std::vector<std::uint64_t> nodes, replicas;
    std::vector<DaemonRef> daemons;
    std::optional<Duration> drain;
    // The table expects 0.05 for a flush on one peer, 0.1 for a global flush and 0.15 for actions
    // on a replica. The comparison is exact, so the simulation must produce the same float.
    float delta;
    // Order matters: the warning that belongs to the kind of action comes first, then the one
    // about the state of its target.
    std::vector<BlastWarning> warnings;
  };
  const Case cases[] = {
      {"freeze", admin::FreezeCluster{{30, 0}}, false, {2, 5}, {}, {}, Duration{30, 0}, 0.0f,
       {warn::ClusterFreezeBlocksOperatorActions{}}},
      {"thaw while frozen", admin::ThawCluster{}, true, {}, {}, {}, {}, 0.0f, {warn::ThawResumesPendingReconciles{}}},
      {"thaw without a freeze", admin::ThawCluster{}, false, {}, {}, {}, {}, 0.0f, {warn::ThawHasNoFreezeToCancel{}}},
      {"flush local", admin::FlushAvoidLists{AvoidLocal{9}}, false, {9}, {}, {}, {}, 0.0f,
       {warn::AvoidFlushLocalToTargetNodeOnly{}}},
      {"flush on peer", admin::FlushAvoidLists{AvoidOnPeer{5}}, false, {2, 5}, {}, {}, {}, 0.05f,
       {warn::AvoidFlushRecoversPeer{5}}},
      {"flush global", admin::FlushAvoidLists{AvoidGlobal{}}, false, {2, 5}, {}, {}, {}, 0.1f,
       {warn::GlobalAvoidFlushMayReEmit{}}},
      {"evict a holder", admin::ForceEvictReplica{10, 5}, false, {5}, {10}, {}, {}, 0.15f,
       {warn::ForcedEvictionBypassesCooldown{10, 5}}},
      {"evict a non-holder", admin::ForceEvictReplica{10, 2}, false, {2}, {10}, {}, {}, 0.15f,
       {warn::ForcedEvictionBypassesCooldown{10, 2}, warn::ForcedEvictionTargetsNonHolder{10, 2}}},
      {"evict from an unknown chain", admin::ForceEvictReplica{11, 5}, false, {5}, {11}, {}, {}, 0.15f,
       {warn::ForcedEvictionBypassesCooldown{11, 5}, warn::ForcedEvictionTargetsUnknownChain{11}}},
      {"restart a crash-looping daemon", admin::ForceRestartDaemon{{7, "a"}}, false, {}, {}, {{7, "a"}}, {}, 0.0f,
       {warn::ForcedRestartBypassesBackoff{7}}},
      {"restart an idle daemon", admin::ForceRestartDaemon{{8, "b"}}, false, {}, {}, {{8, "b"}}, {}, 0.0f,
       {warn::ForcedRestartBypassesBackoff{8}, warn::ForcedRestartDaemonNotInBackoff{8}}},
      {"restart an unknown daemon", admin::ForceRestartDaemon{{9, "c"}}, false, {}, {}, {{9, "c"}}, {}, 0.0f,
       {warn::ForcedRestartBypassesBackoff{9}, warn::ForcedRestartTargetsUnknownDaemon{9}}},
      {"cut over to a new node", admin::ForceCutover{10, 2}, false, {2}, {10}, {}, {}, 0.15f,
       {warn::ForcedCutoverBypassesPlacementScorer{10, 2}}},
      {"cut over to a holder", admin::ForceCutover{10, 5}, false, {5}, {10}, {}, {}, 0.15f,
       {warn::ForcedCutoverBypassesPlacementScorer{10, 5}, warn::ForcedCutoverTargetAlreadyHolder{10, 5}}},
      {"cut over an unknown chain", admin::ForceCutover{12, 5}, false, {5}, {12}, {}, {}, 0.15f,
       {warn::ForcedCutoverBypassesPlacementScorer{12, 5}, warn::ForcedCutoverTargetsUnknownChain{12}}},
      {"kill a migration in flight", admin::KillMigration{42}, false, {}, {}, {{42, ""}}, {}, 0.0f,
       {warn::KillMigrationDispatcherIntegrationPending{42}}},
      {"kill a migration not in flight", admin::KillMigration{43}, false, {}, {}, {}, {}, 0.0f,
       {warn::KillMigrationDispatcherIntegrationPending{43}}},
  };
  for (const auto& c : cases) {
    const BlastRadius b = simulate_blast_radius(populated(c.frozen), c.action);
    EXPECT_EQ(b.affected_nodes, c.nodes) << c.name;
    EXPECT_EQ(b.affected_replicas, c.replicas) << c.name;
    EXPECT_EQ(b.affected_daemons, c.daemons) << c.name;
    EXPECT_EQ(b.estimated_drain_delay, c.drain) << c.name;
    EXPECT_EQ(b.placement_stability_delta, c.delta) << c.name;
    EXPECT_EQ(b.warnings, c.warnings) << c.name;
  }
}

TEST(DeckIce, WithoutARegistryOnlyTheCountIsCheckedAndTheActionGoesOutAsAdmin) {
  Console c;
  // An empty list falls short of the default threshold of 1. The refusal leaves the counter at 0,
  // so the commit that follows gets id 1.
  auto refused = c.run(IceProposal::issue(c.client, admin::ThawCluster{}).simulate().commit({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (DeckError{"insufficient_signatures", "ICE commit requires 1 operator signatures; got 0"}));
  EXPECT_EQ(c.client->commits(), 0u);

  // Any entry counts: nothing is verified without a registry.
  auto r = c.run(IceProposal::issue(c.client, admin::KillMigration{3}).simulate().commit({{77, {1, 2, 3}}}));
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->event_kind, "kill_migration");
  EXPECT_EQ(r->commit_id, 1u);
  EXPECT_EQ(std::get<ev::Admin>(c.take().v).event, (AdminEvent{admin::KillMigration{3}}));
}

TEST(DeckIce, WithARegistrySignaturesAreVerifiedAndDistinctOperatorsCounted) {
  auto registry = std::make_shared<OperatorRegistry>();
  const auto a = key_of(2), b = key_of(3), stranger = key_of(4);
  registry->insert(a->origin_hash(), a->entity_id().bytes());
  registry->insert(b->origin_hash(), b->entity_id().bytes());
  // Two signatures are required here, and the stranger's key is deliberately left out of the
  // registry.
  Console c(16, registry, 2);
  // Each attempt needs a fresh proposal, because commit consumes the one it is called on.
  auto simulated = [&] { return IceProposal::issue(c.client, admin::FlushAvoidLists{AvoidGlobal{}}).simulate(); };

  struct Case {
    const char* name;
    // A function instead of a ready list, because the bytes to sign come from the simulated
    // proposal itself.
    std::function<std::vector<OperatorSignature>(const SimulatedIceProposal&)> sign_with;
    DeckError error;
  };
  // Only the first row fails on the plain count. The second has two signatures from one operator,
  // which makes one distinct operator; the third pairs a good signature with an unknown key; in
  // the fourth both operators are registered, but b signed other bytes.
  const Case cases[] = {
      {"one signature",
       [&](const SimulatedIceProposal& p) { return std::vector{sign(*a, ByteView(p.signing_payload()))}; },
       {"insufficient_signatures", "ICE commit requires 2 operator signatures; got 1"}},
      {"one operator twice",
       [&](const SimulatedIceProposal& p) {
         return std::vector{sign(*a, ByteView(p.signing_payload())), sign(*a, ByteView(p.signing_payload()))};
       },
       {"insufficient_signatures", "ICE commit requires 2 distinct operator signatures; got 1 distinct"}},
      {"an unregistered operator",
       [&](const SimulatedIceProposal& p) {
         return std::vector{sign(*a, ByteView(p.signing_payload())), sign(*stranger, ByteView(p.signing_payload()))};
       },
       {"not_authorized",
        fmt::format("operator {} is not registered in the cluster's operator policy", stranger->origin_hash())}},
      {"a signature over other bytes",
       [&](const SimulatedIceProposal& p) {
         return std::vector{sign(*b, as_bytes("other")), sign(*a, ByteView(p.signing_payload()))};
       },
       {"signature_invalid", fmt::format("operator {} signature invalid: signature failed verification against the "
                                         "registered public key",
                                         b->origin_hash())}},
  };
  for (const auto& k : cases) {
    auto p = simulated();
    auto sigs = k.sign_with(p);
    const auto r = c.run(std::move(p).commit(std::move(sigs)));
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error(), k.error) << k.name;
  }
  // This has to come before the accepted commit below, which does put an event in the inbox.
  EXPECT_FALSE(c.inbox->try_recv()) << "nothing refused reaches the inbox";

  auto p = simulated();
  // Hash and issue time are read before commit consumes the proposal, so that they can be compared
  // with the queued event.
  const BlastHash hash = p.blast_hash();
  const std::uint64_t issued = p.issued_at_ms();
  std::vector sigs{sign(*a, ByteView(p.signing_payload())), sign(*b, ByteView(p.signing_payload()))};
  // sigs is passed without a move, since it is compared with the queued signatures afterwards.
  const auto r = c.run(std::move(p).commit(sigs));
  ASSERT_TRUE(r);
  EXPECT_STREQ(r->event_kind, "flush_avoid_lists");
  const auto commit = std::get<ev::IceCommit>(c.take().v);
  EXPECT_EQ(commit.signatures, sigs);
  EXPECT_EQ(commit.blast_hash, hash);
  EXPECT_EQ(commit.issued_at_ms, issued);
  // The same registry and the same threshold of 2 as in the client, so both ends judge the commit
  // by the same rules.
  EXPECT_TRUE(AdminVerifier(registry, 2).verify_ice(commit, wall_ms())) << "the loop's verifier accepts what was queued";
}

TEST(DeckIce, CommitIdsRunOnOneCounterAcrossAdminAndIce) {
  Console c;
  // Without a registry one entry with empty signature bytes meets the threshold of 1, which keeps
  // the setup short; what counts is the id sequence 1, 2, 3 across the two routes.
  EXPECT_EQ(c.run(IceProposal::issue(c.client, admin::ThawCluster{}).simulate().commit({{1, {}}}))->commit_id, 1u);
  EXPECT_EQ(c.run(c.client->publish_admin(admin::Cordon{1}, "cordon"))->commit_id, 2u);
  EXPECT_EQ(c.run(IceProposal::issue(c.client, admin::ThawCluster{}).simulate().commit({{1, {}}}))->commit_id, 3u);
}

}  // namespace deck_commands
