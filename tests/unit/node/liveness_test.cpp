#include <gtest/gtest.h>

#include <algorithm>

#include "core/clock.h"
#include "core/endian.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/announce/inbound.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/discovery/discovery_state.h"
#include "mesh/node/internal/discovery/queries.h"
#include "mesh/node/internal/discovery/scoped_relay.h"
#include "mesh/node/internal/discovery/session_routing.h"
#include "mesh/node/internal/discovery/tools.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "mesh/node/membership_requests.h"
#include "support/node_access.h"
#include "transport/reliable_stream.h"
#include "transport/stream_ack_ranges.h"
#include "unit/node/intake_fixture.h"
#include "unit/node/node_link.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using liveness::EventFloodDecision;
using testing::eventually;
using testing::Recorder;
using Kind = EventFloodDecision::Kind;

class Liveness : public testing::IntakeTest {
 protected:
  static transport::PeerFailureEvent failure_of(MeshNode& at, MeshNode& peer) {
    const auto session = node_access::peers(at).session_of(peer.node_id());
    return {peer.local_address(), peer.node_id(), session ? session->session_id() : 0, 0,
            transport::PeerEventKind::kFailed};
  }
  static std::pair<std::uint64_t, std::uint64_t> withdrawal_of(const testing::Recorded& r) {
    EXPECT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames.front().size(), liveness::kWithdrawalFrameSize);
    return {core::load_le<std::uint64_t>(r.frames.front().data()),
            core::load_le<std::uint64_t>(r.frames.front().data() + 8)};
  }
};

// ---- event pingwave pacing ----

TEST(EventPingwavePacing, ABurstCostsOneFloodNowAndOneDeferredAnIntervalAfterIt) {
  liveness::EventPingwaveThrottle throttle;
  const auto t0 = std::chrono::steady_clock::time_point(10s);
  struct Case {
    const char* name;
    std::chrono::milliseconds at;
    Kind kind;
    std::chrono::milliseconds delay;
  };
  // The deferred flood of the second event fires at 250 ms and becomes the last flood.
  const Case cases[] = {
      {"first event floods at once", 0ms, Kind::kNow, 0ms},
      {"second within the interval is deferred to its end", 100ms, Kind::kDefer, 150ms},
      {"third while one is pending is dropped", 200ms, Kind::kDrop, 0ms},
  };
  for (const auto& c : cases) {
    const auto d = throttle.decide(250ms, t0 + c.at);
    EXPECT_EQ(d.kind, c.kind) << c.name;
    EXPECT_EQ(d.delay, c.delay) << c.name;
  }
  throttle.deferred_fired(t0 + 250ms);
  auto d = throttle.decide(250ms, t0 + 260ms);
  EXPECT_EQ(d.kind, Kind::kDefer);
  EXPECT_EQ(d.delay, 240ms);
  // A clock that went back counts as no time passed: a whole interval.
  throttle.deferred_dropped();
  d = throttle.decide(250ms, t0);
  EXPECT_EQ(d.kind, Kind::kDefer);
  EXPECT_EQ(d.delay, 250ms);
  EXPECT_EQ(throttle.decide(kForever, t0).kind, Kind::kOff);
  EXPECT_EQ(throttle.requested(), 6u);
}

TEST_F(Liveness, AnEventFloodSendsItsRoundsToEveryPeerWithFreshSequences) {
  auto a = make();
  auto b = make();
  pair(*a, *b);
  ASSERT_EQ(start(*b), StartOutcome::kStarted);
  // The handshake sent its own flood of two rounds; on a busy machine its second round may
  // still be due, so wait until a's count stays put for a while.
  auto pingwaves = [&] { return node_access::announce(*a).proximity_graph()->stats().pingwaves_created; };
  auto created = pingwaves();
  for (auto quiet = std::chrono::steady_clock::now(); std::chrono::steady_clock::now() - quiet < 300ms;) {
    std::this_thread::sleep_for(20ms);
    if (const auto now = pingwaves(); now != created) {
      created = now;
      quiet = std::chrono::steady_clock::now();
    }
  }
  a->emit_event_pingwave(1);
  // Two rounds 50 ms apart, each a new pingwave: b's graph ends with the second sequence.
  ASSERT_TRUE(eventually([&] { return pingwaves() == created + 2; }, 5000ms)) << pingwaves() - created;
  ASSERT_TRUE(eventually([&] {
    const auto n = node_access::announce(*b).proximity_graph()->get_node(fold::proximity_id(a->node_id()));
    return n && n->last_sequence == created + 2;
  }, 5000ms));
  EXPECT_EQ(node_access::transport(*b).routing_table()->lookup(a->node_id()), a->local_address());
  shutdown(*b);
}

// ---- routes from pingwaves ----

TEST(PingwaveRoutes, NeverOutrankOrReplaceARouteLearnedFromASession) {
  transport::RoutingTable table(1);
  intake::PeerTables tables;
  const auto hop = *transport::SocketAddress::parse("127.0.0.1:1001");
  const auto forger = *transport::SocketAddress::parse("127.0.0.1:1002");
  const auto relay = *transport::SocketAddress::parse("127.0.0.1:1003");

  // An authenticated route of metric 3 (a repaired path): a pingwave of metric 2 through
  // another neighbour would win the lookup if it were recorded.
  table.add_authenticated_route_with_metric(50, hop, 7, 3);
  EXPECT_FALSE(liveness::record_pingwave_route(table, *tables.peers(), 50, forger, 2));
  EXPECT_EQ(table.lookup(50), hop);
  EXPECT_TRUE(liveness::record_pingwave_route(table, *tables.peers(), 50, hop, 2));
  EXPECT_EQ(table.lookup_authenticated(50), (std::pair<std::uint64_t, transport::SocketAddress>{7, hop}));

  // A routed peer's session route goes through its relay; pingwaves through others are ignored.
  auto session = *transport::VyxSession::create(transport::SessionKeys{}, relay, 1, false);
  tables.peers()->write(60, [&](auto& m) { m[60] = intake::PeerInfo{intake::PeerPath::kRelayed, relay, session}; });
  table.add_route(60, relay);
  EXPECT_FALSE(liveness::record_pingwave_route(table, *tables.peers(), 60, forger, 2));
  EXPECT_EQ(table.lookup(60), relay);

  // A node known only from pingwaves takes their route.
  EXPECT_TRUE(liveness::record_pingwave_route(table, *tables.peers(), 70, forger, 4));
  EXPECT_EQ(table.lookup(70), forger);
}

// ---- heartbeats, failure detection and eviction ----

TEST_F(Liveness, HeartbeatsKeepThePeerAliveAndDetectionFollowsTheFakeClock) {
  auto a = make();
  auto b = make();
  pair(*a, *b);
  ASSERT_EQ(start(*b), StartOutcome::kStarted);
  const auto b_addr = b->local_address();
  const auto sid = node_access::peers(*a).session_of(b->node_id())->session_id();
  node_access::peers(*a).peer_subnets()->write(b->node_id(), [&](auto& m) { m[b->node_id()] = subnet::SubnetId::global(); });

  auto clock = std::make_shared<transport::ManualClock>();
  transport::FailureConfig fc;
  fc.heartbeat_timeout = a->config().session_timeout;
  auto detector = transport::FailureDetector::with_config(fc, clock);
  std::atomic<int> failures{0};
  auto handles = liveness::failure_handles(node_access::liveness_uses(*a));
  handles.recovered_since = {};  // the node's own detector is not the one failing b here
  detector->set_failure_callback([h = handles, &failures](const auto& e) {
    ++failures;
    liveness::handle_peer_failure(h, e);
  });
  auto in = liveness::heartbeat_inputs(node_access::liveness_uses(*a));
  in.detector = detector;
  detector->heartbeat_for_incarnation(b->node_id(), b_addr, sid);
  auto tick = [&] { rt::block_on(runtime, liveness::heartbeat_tick(in)); };

  // The tick's heartbeat verifies at b, whose detector then knows a.
  tick();
  EXPECT_TRUE(eventually([&] { return node_access::liveness(*b).failure_detector()->node_state(a->node_id()).has_value(); }));

  const auto t = a->config().session_timeout;
  struct Step {
    const char* name;
    Duration elapsed;
    transport::NodeHealth health;
    int failures;
  };
  const Step steps[] = {
      {"one time-out exactly changes nothing", t, transport::NodeHealth::kHealthy, 0},
      {"one and a half keep the state", t / 2, transport::NodeHealth::kHealthy, 0},
      {"two make it suspect", t / 2, transport::NodeHealth::kSuspect, 0},
      {"three fail it once", t, transport::NodeHealth::kFailed, 1},
      {"a later check fails it no more", t, transport::NodeHealth::kFailed, 1},
  };
  for (const auto& s : steps) {
    clock->advance(s.elapsed);
    tick();
    EXPECT_EQ(detector->node_state(b->node_id())->state, s.health) << s.name;
    EXPECT_EQ(failures.load(), s.failures) << s.name;
  }
  // The failure cleaned up what a learned from b, but kept its session.
  EXPECT_FALSE(node_access::peers(*a).peer_subnets()->contains(b->node_id()));
  EXPECT_EQ(node_access::liveness(*a).peer_failure_generations()->current(b->node_id()), 1u);
  EXPECT_TRUE(node_access::peers(*a).session_of(b->node_id()));

  // Eviction after 30 session time-outs of silence (wall clock of the session's activity).
  const auto session = node_access::peers(*a).session_of(b->node_id());
  const std::uint64_t limit_ns = static_cast<std::uint64_t>(saturating_mul(t, 30).count());
  // Idle times are measured on the monotonic clock, which starts at boot: on a machine up for
  // less than that no session can have been silent so long.
  if (core::mono_ns() < limit_ns + 2'000'000'000) {
    shutdown(*b);
    GTEST_SKIP() << "eviction not checked: the machine has been up for less than the eviction age";
  }
  session->set_last_activity_ns(core::current_timestamp() - limit_ns + 1'000'000'000);
  tick();
  EXPECT_TRUE(node_access::peers(*a).connected(b->node_id())) << "899 s of silence keep the peer";
  session->set_last_activity_ns(core::current_timestamp() - limit_ns - 1'000'000'000);
  tick();
  EXPECT_FALSE(node_access::peers(*a).connected(b->node_id()));
  EXPECT_FALSE(node_access::peers(*a).addr_to_node()->contains(b_addr));
  EXPECT_FALSE(node_access::peers(*a).session_to_node()->contains(sid));
  EXPECT_FALSE(node_access::peers(*a).peer_addr_index()->contains(b->node_id()));
  EXPECT_FALSE(detector->node_state(b->node_id()));
  shutdown(*b);
}

TEST_F(Liveness, AStartedNodeSendsHeartbeatsEveryInterval) {
  auto config = testing::loopback_config();
  config.heartbeat_interval = 20ms;
  auto a = make(std::move(config));
  auto b = make();
  pair(*a, *b);
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  ASSERT_EQ(start(*b), StartOutcome::kStarted);
  EXPECT_TRUE(eventually([&] {
    const auto s = node_access::liveness(*b).failure_detector()->node_state(a->node_id());
    return s && s->heartbeats >= 3;
  }));
  shutdown(*a);
  shutdown(*b);
}

TEST(HeartbeatSettings, ProductsThatOverflowSwitchTheirExpiryOff) {
  auto config = testing::loopback_config();
  config.session_timeout = Duration::max() / 20;
  const auto s = liveness::HeartbeatSettings::from(config);
  EXPECT_EQ(s.stale_route_age, config.session_timeout * 3);
  EXPECT_EQ(s.eviction_age, kForever);
  config.session_timeout = Duration::max() / 2;
  EXPECT_EQ(liveness::HeartbeatSettings::from(config).stale_route_age, kForever);
}

// ---- failure handling ----

TEST_F(Liveness, AFailureRecordedUnderAnOlderSessionLeavesTheReconnectedPeerAlone) {
  auto a = make();
  auto b = make();
  pair(*a, *b);
  const auto old_event = failure_of(*a, *b);
  pair(*a, *b);  // b reconnects: a new session, a new incarnation of b
  ASSERT_NE(node_access::peers(*a).session_of(b->node_id())->session_id(), old_event.incarnation);
  const auto id = b->node_id();
  const auto generation = node_access::liveness(*a).peer_failure_generations()->current(id);
  const std::pair<std::uint64_t, std::uint64_t> chain_key{id, 9};
  auto learn = [&] {
    node_access::peers(*a).peer_subnets()->write(id, [&](auto& m) { m[id] = subnet::SubnetId::global(); });
    node_access::channels(*a).retained_chains()->write(chain_key, [&](auto& m) { m[chain_key] = channels::RetainedChain{}; });
    node_access::liveness(*a).ack_range_cache()->write(id, [&](auto& m) { m[id] = {true, std::chrono::steady_clock::now()}; });
  };
  learn();
  const auto h = liveness::failure_handles(node_access::liveness_uses(*a));
  liveness::handle_peer_failure(h, old_event);
  EXPECT_TRUE(node_access::peers(*a).peer_subnets()->contains(id));
  EXPECT_TRUE(node_access::channels(*a).retained_chains()->contains(chain_key));
  EXPECT_TRUE(node_access::liveness(*a).ack_range_cache()->contains(id));
  EXPECT_EQ(node_access::liveness(*a).peer_failure_generations()->current(id), generation);

  // The current session's failure, and one of a session no longer known (0), clean up.
  for (const auto& e : {failure_of(*a, *b), transport::PeerFailureEvent{{}, id, 0, 0, {}}}) {
    learn();
    liveness::handle_peer_failure(h, e);
    EXPECT_FALSE(node_access::peers(*a).peer_subnets()->contains(id)) << e.incarnation;
    EXPECT_FALSE(node_access::channels(*a).retained_chains()->contains(chain_key)) << e.incarnation;
    EXPECT_FALSE(node_access::liveness(*a).ack_range_cache()->contains(id)) << e.incarnation;
  }
  EXPECT_EQ(node_access::liveness(*a).peer_failure_generations()->current(id), generation + 2);
  EXPECT_TRUE(node_access::peers(*a).session_of(id)) << "the session stays until eviction";
}

// A failure takes what the peer's binding brought (its origin hash, unless another node owns
// it by now) and its corrective re-announcement claim, so a recovered peer can be corrected again.
TEST_F(Liveness, AFailureReleasesThePeersOriginAndItsCorrectiveClaim) {
  auto a = make();
  auto b = make();
  auto c = make();
  pair(*a, *b);
  pair(*a, *c);
  const auto h = liveness::failure_handles(node_access::liveness_uses(*a));
  const auto& origins = *node_access::peers(*a).origin_to_node();
  auto owner = [&](std::uint64_t origin) {
    return origins.read(origin, [](const std::uint64_t* id) { return id ? std::optional(*id) : std::nullopt; });
  };
  const auto entity_b = b->keys().identity->entity_id();
  const auto origin_b = identity::origin_hash_of(entity_b);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(announce::commit_peer_binding(node_access::peers(*a), b->node_id(), entity_b), announce::BindingOutcome::kCommitted);
    EXPECT_EQ(owner(origin_b), b->node_id()) << round;
    ASSERT_TRUE(announce::claim_corrective_announce(node_access::announce_uses(*a), b->node_id())) << round;
    EXPECT_FALSE(announce::claim_corrective_announce(node_access::announce_uses(*a), b->node_id())) << round << ": held";
    liveness::handle_peer_failure(h, failure_of(*a, *b));
    EXPECT_FALSE(owner(origin_b)) << round;
  }

  // c binds the entity b had: the newer binding takes the origin, and b's failure leaves it.
  ASSERT_EQ(announce::commit_peer_binding(node_access::peers(*a), b->node_id(), entity_b), announce::BindingOutcome::kCommitted);
  ASSERT_EQ(announce::commit_peer_binding(node_access::peers(*a), c->node_id(), entity_b), announce::BindingOutcome::kCommitted);
  EXPECT_EQ(owner(origin_b), c->node_id());
  liveness::handle_peer_failure(h, failure_of(*a, *b));
  EXPECT_EQ(owner(origin_b), c->node_id());
}

// A peer declared failed for a silence only this node saw (the path lost one way) never
// learns of it: heard again on that session it gets back what it had set up here. Heard on
// another session (a restart, a new handshake) it gets nothing back, and what it made anew
// meanwhile stands as it made it.
TEST_F(Liveness, APeerHeardAgainOnTheFailedSessionGetsItsSubscriptionsBindingAndSubnetBack) {
  auto a = make();
  auto b = make();
  pair(*a, *b);
  const auto id = b->node_id();
  const auto h = liveness::failure_handles(node_access::liveness_uses(*a));
  auto& roster = *node_access::channels(*a).roster();
  const channel::ChannelId news{*channel::ChannelName::create("news")};
  const channel::ChannelId work{*channel::ChannelName::create("work")};
  const auto entity = b->keys().identity->entity_id();
  auto set_up = [&] {
    roster.add_with_mode(news, id, channel::SubscribeMode::plain());
    roster.add_with_mode(work, id, channel::SubscribeMode::group("g"));
    (void)announce::commit_peer_binding(node_access::peers(*a), id, entity);
    node_access::peers(*a).peer_subnets()->write(id, [&](auto& m) { m[id] = subnet::SubnetId::global(); });
  };
  auto bound = [&] { return node_access::peers(*a).peer_entity_ids()->contains(id); };
  auto recovery = [](transport::PeerFailureEvent e) {
    e.kind = transport::PeerEventKind::kRecovered;
    return e;
  };

  set_up();
  const auto failed = failure_of(*a, *b);
  liveness::handle_peer_failure(h, failed);
  ASSERT_EQ(roster.channels_for_peer_count(id), 0u);
  ASSERT_FALSE(bound());
  EXPECT_TRUE(liveness::restore_recovered_peer(h, recovery(failed)));
  auto memberships = roster.memberships_of(id);
  std::ranges::sort(memberships, {}, [](const auto& m) { return m.first.name().str(); });
  ASSERT_EQ(memberships.size(), 2u);
  EXPECT_EQ(memberships[0], std::pair(news, channel::SubscribeMode::plain()));
  EXPECT_EQ(memberships[1], std::pair(work, channel::SubscribeMode::group("g")));
  EXPECT_TRUE(bound());
  EXPECT_TRUE(node_access::peers(*a).peer_subnets()->contains(id));
  EXPECT_FALSE(liveness::restore_recovered_peer(h, recovery(failed))) << "given back once";

  // Failed again; meanwhile the peer subscribes to `work` plainly: that membership stands.
  liveness::handle_peer_failure(h, failure_of(*a, *b));
  roster.add_with_mode(work, id, channel::SubscribeMode::plain());
  EXPECT_TRUE(liveness::restore_recovered_peer(h, recovery(failed)));
  EXPECT_EQ(roster.memberships_of(id).size(), 2u);
  EXPECT_TRUE(roster.is_subscribed(id, news));
  for (const auto& [ch, mode] : roster.memberships_of(id)) {
    if (ch == work) {
      EXPECT_EQ(mode, channel::SubscribeMode::plain());
    }
  }

  // Heard on a newer session of the same process (this node's new handshake proved its
  // static key): it gets them back.
  roster.remove_peer(id);
  set_up();
  liveness::handle_peer_failure(h, failure_of(*a, *b));
  pair(*a, *b);
  EXPECT_TRUE(liveness::restore_recovered_peer(h, recovery(failure_of(*a, *b))));
  EXPECT_EQ(roster.channels_for_peer_count(id), 2u);

  // Heard on another process's session (another static key), or on the old session once the
  // new one is in place: nothing comes back, and nothing is held any more.
  roster.remove_peer(id);
  set_up();
  const auto before_restart = failure_of(*a, *b);
  liveness::handle_peer_failure(h, before_restart);
  pair(*a, *b);
  node_access::peers(*a).peers()->write(id, [&](auto& m) { m.at(id).static_key[0] ^= 1; });
  EXPECT_FALSE(liveness::restore_recovered_peer(h, recovery(failure_of(*a, *b))));
  EXPECT_FALSE(liveness::restore_recovered_peer(h, recovery(before_restart)));
  EXPECT_EQ(roster.channels_for_peer_count(id), 0u);
  EXPECT_EQ(node_access::liveness(*a).failed_peer_holds()->size(), 0u);

  // The detector heard the peer again while the failure was being handled (its recovery found
  // nothing held yet): the failure gives everything back itself, the stream mark included.
  pair(*a, *b);
  set_up();
  auto raced = h;
  raced.recovered_since = [](std::uint64_t, std::uint64_t) { return true; };
  liveness::handle_peer_failure(raced, failure_of(*a, *b));
  EXPECT_EQ(roster.channels_for_peer_count(id), 2u);
  EXPECT_TRUE(bound());
  EXPECT_FALSE(node_access::peers(*a).session_of(id)->peer_failed());
  EXPECT_EQ(node_access::liveness(*a).failed_peer_holds()->size(), 0u);
}

TEST(PeerFailureGenerations, GrowAndResetPastTheirBoundWithoutMissingAFailure) {
  liveness::PeerFailureGenerations g;
  EXPECT_EQ(g.current(5), 0u);
  EXPECT_EQ(g.record_failure(5), 1u);
  EXPECT_EQ(g.record_failure(5), 2u);
  for (std::uint64_t n = 100; g.size() < liveness::PeerFailureGenerations::kResetAt; ++n) (void)g.record_failure(n);
  const std::uint64_t before = g.current(5);
  const std::uint64_t next = g.record_failure(1);
  EXPECT_EQ(g.size(), 1u);
  EXPECT_EQ(g.reset_floor(), next - 1);
  EXPECT_NE(g.current(5), before) << "a reader from before the reset sees a change";
}

// ---- route withdrawal floods ----

TEST_F(Liveness, AFailedPeerIsWithdrawnAcrossTheMeshOncePerSecond) {
  // b - a - c - d: a loses b; c has no other way to b and withdraws it towards d.
  auto a = make();
  auto b = make();
  auto c = make();
  auto d = make();
  pair(*a, *b);
  pair(*a, *c);
  pair(*c, *d);
  Recorder at_b;
  Recorder at_c;
  Recorder at_d;
  ASSERT_TRUE(node_access::intake(*b).set_handler(intake::SUBPROTOCOL_ROUTE_WITHDRAWAL, at_b.handler()));
  ASSERT_TRUE(node_access::intake(*d).set_handler(intake::SUBPROTOCOL_ROUTE_WITHDRAWAL, at_d.handler()));
  auto record_c = at_c.handler();
  MeshNode* cn = c.get();
  ASSERT_TRUE(node_access::intake(*c).set_handler(
      intake::SUBPROTOCOL_ROUTE_WITHDRAWAL, [record_c, cn](const intake::DispatchCtx& ctx, const intake::SessionPayload& p) {
        record_c(ctx, p);
        const auto frames = transport::EventFrame::read_events(p.plaintext, p.packet.header.event_count);
        const auto dest = core::load_le<std::uint64_t>(frames.front().view().data());
        auto in = liveness::withdrawal_repair_inputs(node_access::liveness_uses(*cn));
        if (!liveness::claim_intake_withdrawal_flood(*in.floods_in_flight)) return;
        (void)liveness::spawner(node_access::liveness_uses(*cn)).spawn(liveness::repair_or_flood_withdrawal(in, dest, p.sender, p.packet.source));
      }));
  for (auto* n : {a.get(), b.get(), c.get(), d.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);

  const auto h = liveness::failure_handles(node_access::liveness_uses(*a));
  liveness::handle_peer_failure(h, failure_of(*a, *b));
  ASSERT_TRUE(eventually([&] { return at_d.count() == 1; }));
  EXPECT_EQ(withdrawal_of(at_c.seen().front()), (std::pair{b->node_id(), std::uint64_t{0}}));
  EXPECT_EQ(at_c.seen().front().sender, a->node_id());
  EXPECT_EQ(withdrawal_of(at_d.seen().front()), (std::pair{b->node_id(), std::uint64_t{0}}));
  EXPECT_EQ(at_d.seen().front().sender, c->node_id());
  EXPECT_TRUE(eventually([&] { return node_access::liveness(*c).withdrawal_floods_in_flight() == 0; }));

  // The same failure again within the second floods nothing and takes no sequence number.
  liveness::handle_peer_failure(h, failure_of(*a, *b));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(at_c.count(), 1u);
  EXPECT_EQ(at_b.count(), 0u) << "the failed peer is not told";
  EXPECT_EQ(node_access::announce(*a).withdrawal_seq()->load(), 1u);
  for (auto* n : {a.get(), b.get(), c.get(), d.get()}) shutdown(*n);
}

TEST_F(Liveness, AFloodWithoutRecipientsTakesNoSequenceNumber) {
  auto a = make();
  auto b = make();
  pair(*a, *b);
  rt::block_on(runtime, liveness::run_route_withdrawal_flood(liveness::withdrawal_inputs(node_access::liveness_uses(*a)), b->node_id(), {}));
  EXPECT_EQ(node_access::announce(*a).withdrawal_seq()->load(), 0u);
}

TEST(PromotableDirectHop, OnlyTheDestinationsOwnHealthyAddressAndNotTheWithdrawingOne) {
  core::ShardedMap<transport::SocketAddress, std::uint64_t, transport::SocketAddressHash> addr_to_node;
  auto clock = std::make_shared<transport::ManualClock>();
  auto detector = transport::FailureDetector::with_config({}, clock);
  const auto own = *transport::SocketAddress::parse("127.0.0.1:2001");
  const auto other = *transport::SocketAddress::parse("127.0.0.1:2002");
  addr_to_node.write(own, [&](auto& m) { m[own] = 5; });
  addr_to_node.write(other, [&](auto& m) { m[other] = 6; });
  EXPECT_TRUE(liveness::promotable_direct_hop(addr_to_node, *detector, 5, own, other)) << "never seen: healthy";
  EXPECT_FALSE(liveness::promotable_direct_hop(addr_to_node, *detector, 5, own, own)) << "the withdrawing address";
  EXPECT_FALSE(liveness::promotable_direct_hop(addr_to_node, *detector, 5, other, own)) << "another node's";
  detector->heartbeat_for_incarnation(5, own, 1);
  clock->advance(detector->config().heartbeat_timeout * 2 + 1ns);
  detector->check_timeouts();
  EXPECT_FALSE(liveness::promotable_direct_hop(addr_to_node, *detector, 5, own, other)) << "suspect";
}

// ---- retransmission and stream control ----

TEST(ControlChunks, FramesFillPacketsUpToThePayloadLimitAndAreNeverSplit) {
  struct Case {
    const char* name;
    std::size_t count;
    std::size_t size;
    std::vector<std::size_t> packets;
  };
  const Case cases[] = {
      {"no frames send nothing", 0, 24, {}},
      {"300 resend requests", 300, 24, {289, 11}},
      {"675 resets fit one packet", 675, 8, {675}},
      {"the 676th opens another", 676, 8, {675, 1}},
      {"29 largest range frames", 30, 272, {29, 1}},
      {"a frame above the limit still goes alone", 2, 9000, {1, 1}},
  };
  for (const auto& c : cases) {
    const std::vector<Bytes> frames(c.count, Bytes(c.size));
    EXPECT_EQ(liveness::control_chunk_sizes(frames), c.packets) << c.name;
  }
}

// Each kind of control packet counts in its own pair, and the node's stats read them in their
// places.
TEST(StreamControlCounters, EachKindCountsItsOwnPacketsAndFrames) {
  using F = channels::ControlFamily;
  using S = channels::StreamControlStats;
  struct Case {
    F family;
    S expected;
  };
  const Case cases[] = {
      {F::kGrants, S{.grant_packets_sent = 2, .grant_frames_sent = 5}},
      {F::kNacks, S{.nack_packets_sent = 2, .nack_frames_sent = 5}},
      {F::kResets, S{.reset_packets_sent = 2, .reset_frames_sent = 5}},
      {F::kAckRanges, S{.ack_range_packets_sent = 2, .ack_range_frames_sent = 5}},
  };
  for (const auto& c : cases) {
    channels::StreamControlCounters counters;
    counters.count_sent(c.family, 3);
    counters.count_sent(c.family, 2);
    EXPECT_EQ(counters.snapshot(), c.expected) << static_cast<int>(c.family);
  }
  channels::StreamControlCounters counters;
  counters.count_retransmitted();
  counters.count_retransmitted();
  EXPECT_EQ(counters.snapshot(), S{.retransmitted_packets = 2});
}

TEST(AckRangeAnswers, ComeFromAFiveSecondCacheAndOnlyForKnownSessions) {
  intake::PeerTables tables;
  auto fold = fold::CapabilityFoldHandle::create();
  liveness::AckRangeCache cache;
  tables.session_to_node()->write(44, [](auto& m) { m[44] = 4; });
  const auto t0 = std::chrono::steady_clock::time_point(100s);
  EXPECT_FALSE(liveness::peer_supports_ack_ranges(cache, tables, *fold, 99, t0));
  EXPECT_EQ(cache.size(), 0u) << "an unknown session caches nothing";

  cache.write(4, [&](auto& m) { m[4] = {true, t0}; });
  EXPECT_TRUE(liveness::peer_supports_ack_ranges(cache, tables, *fold, 44, t0 + 4900ms));
  // Five seconds on the answer is asked of the fold again: no announcement, no ranges.
  EXPECT_FALSE(liveness::peer_supports_ack_ranges(cache, tables, *fold, 44, t0 + 5s));
  EXPECT_EQ(cache.read(4, [](const auto* e) { return e->second; }), t0 + 5s);
}

TEST_F(Liveness, AnUnacknowledgedPacketIsResentThenItsStreamIsReset) {
  auto a = make();
  // b takes the packet and never acknowledges it, but is heard from: its heartbeats come often,
  // so a's resends meet a path that carries.
  auto talkative = testing::loopback_config();
  talkative.heartbeat_interval = 100ms;
  auto b = make(std::move(talkative));
  pair(*a, *b);
  Recorder events;
  Recorder resets;
  ASSERT_TRUE(node_access::intake(*b).set_handler(intake::SUBPROTOCOL_EVENTS, events.handler()));
  ASSERT_TRUE(node_access::intake(*b).set_handler(intake::SUBPROTOCOL_STREAM_RESET, resets.handler()));
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  ASSERT_EQ(start(*b), StartOutcome::kStarted);

  const auto session = node_access::peers(*a).session_of(b->node_id());
  (void)session->open_stream_full(99, true, 1, 65536);
  auto payload = std::make_shared<const Bytes>(Bytes{7, 7, 7});
  auto descriptor = std::make_shared<transport::RetransmitDescriptor>();
  descriptor->events = {ByteView(*payload)};
  descriptor->owner = payload;
  descriptor->stream_id = 99;
  descriptor->flags = 0x01;
  ASSERT_TRUE(session->find_stream(99)->with_reliability([&](auto& m) { return m.on_send(descriptor); }));

  // Resent with doubling time-outs, and given up once it was held for kGiveUpAfter (5 s).
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually([&] { return resets.count() == 1; }, 15000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - sent, transport::ReliableStream::kGiveUpAfter - 50ms);
  const std::uint64_t retransmitted = a->stats().stream_control.retransmitted_packets;
  EXPECT_GE(retransmitted, transport::ReliableStream::kMaxRetransmissions);
  EXPECT_LE(retransmitted, 7u) << "50 ms doubled up to 2 s: about 6 resends in 5 s";
  EXPECT_EQ(events.count(), retransmitted);
  EXPECT_EQ(events.seen().front().frames, std::vector<Bytes>{*payload});
  // b's handshake showed it takes events in pieces: the reset says the stream goes on at 1.
  const std::vector<Bytes> reset_frames{Bytes{99, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}};
  EXPECT_EQ(resets.seen().front().frames, reset_frames);
  // The sender counts the reset once its send returns, which may be after b has it.
  EXPECT_TRUE(eventually([&] { return a->stats().stream_control.reset_frames_sent == 1u; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(resets.count(), 1u) << "a stream that gave up is reset once";
  shutdown(*a);
  shutdown(*b);
}

// Ranges go only to a peer known to take them: one whose handshake showed it takes events in
// pieces (every node of this build) or that announced them; any other gets the resend
// request alone.
TEST_F(Liveness, AGapOnAReceivedStreamAsksForItsPacketsWithRangesOnlyForAPeerThatTakesThem) {
  for (const bool mark : {false, true}) {
    SCOPED_TRACE(mark ? "a peer with the pieces mark" : "a peer without it");
    auto a = make();
    auto b = make();
    testing::link_nodes(*a, *b, mark);
    Recorder nacks;
    Recorder ranges;
    ASSERT_TRUE(node_access::intake(*a).set_handler(intake::SUBPROTOCOL_STREAM_NACK, nacks.handler()));
    ASSERT_TRUE(node_access::intake(*a).set_handler(intake::SUBPROTOCOL_STREAM_ACK_RANGES, ranges.handler()));
    ASSERT_EQ(start(*a), StartOutcome::kStarted);
    ASSERT_EQ(start(*b), StartOutcome::kStarted);

    const auto session = node_access::peers(*b).session_of(a->node_id());
    (void)session->open_stream_full(5, true, 1, 65536);
    auto stream = session->find_stream(5);
    (void)stream->accept_received(0, 10);
    (void)stream->accept_received(2, 10);
    ASSERT_TRUE(eventually([&] { return nacks.count() >= 1; }));
    const auto frame = nacks.seen().front().frames.front();
    ASSERT_EQ(frame.size(), 24u);
    EXPECT_EQ(core::load_le<std::uint64_t>(frame.data()), 5u);
    EXPECT_EQ(core::load_le<std::uint64_t>(frame.data() + 8), 1u) << "the first missing sequence";
    if (mark) {
      ASSERT_TRUE(eventually([&] { return ranges.count() >= 1; }));
      const auto got = transport::StreamAckRanges::decode(ByteView(ranges.seen().front().frames.front()));
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, (transport::StreamAckRanges{5, 1, {{2, 3}}}));
    } else {
      std::this_thread::sleep_for(100ms);  // four looks at the gap
      EXPECT_EQ(ranges.count(), 0u);
    }
    shutdown(*a);
    shutdown(*b);
  }
}

}  // namespace
}  // namespace vyx::mesh::node

// ---- exact expiry ----

namespace vyx::mesh::node {
namespace {

TEST(ExactExpiry, TheDelayRunsToTheFirstNanosecondOfTheDeadlineSecond) {
  struct Case {
    const char* name;
    std::uint64_t deadline;
    liveness::UnixTime now;
    Duration delay;
  };
  const Case cases[] = {
      {"a second already begun", 10, {10, 1}, Duration::zero()},
      {"exactly at the second", 10, {10, 0}, Duration::zero()},
      {"in the past", 9, {10, 5}, Duration::zero()},
      {"whole seconds ahead", 12, {10, 0}, 2s},
      {"within the second before", 11, {10, 700'000'000}, 300ms},
      {"several seconds and a fraction", 13, {10, 250'000'000}, 2750ms},
  };
  for (const auto& c : cases) EXPECT_EQ(liveness::delay_until_second(c.deadline, c.now), c.delay) << c.name;
}

// A scoped state stand-in: one deadline, removed by a sweep that reaches it.
struct FakeExpiries {
  std::mutex mutex;
  std::optional<std::uint64_t> deadline;
  std::uint64_t revision = 0;
  std::vector<std::pair<std::uint64_t, liveness::UnixTime>> sweeps;  // (now given, wall clock then)

  std::shared_ptr<const discovery::ScopedExpirySource> source() {
    discovery::ScopedExpirySource s;
    s.next_expiry_unix_secs = [this] {
      std::lock_guard lock(mutex);
      return deadline;
    };
    s.sweep_expired = [this](std::uint64_t now) {
      std::lock_guard lock(mutex);
      sweeps.emplace_back(now, liveness::UnixTime::now());
      const std::uint64_t before = revision;
      if (deadline && *deadline <= now) {
        deadline.reset();
        ++revision;
      }
      return std::pair{before, revision};
    };
    return std::make_shared<const discovery::ScopedExpirySource>(std::move(s));
  }
  std::size_t sweep_count() {
    std::lock_guard lock(mutex);
    return sweeps.size();
  }
};

TEST(ExactExpiry, ARecordGoesAtItsSecondAndAnEarlierOneWakesTheTimer) {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 1, .thread_name = "expiry-test"});
  FakeExpiries state;
  auto publication = std::make_shared<discovery::ScopedMutationPublication>();
  const auto start = liveness::UnixTime::now();
  {
    std::lock_guard lock(state.mutex);
    state.deadline = start.secs + 1;
  }
  rt::TaskGroup group(runtime.handle());
  auto timer = group.spawn(liveness::exact_expiry_timer(publication, publication->subscribe(), state.source(),
                                                        group.signal()));
  ASSERT_TRUE(testing::eventually([&] { return state.sweep_count() == 1; }, 3000ms));
  {
    std::lock_guard lock(state.mutex);
    const auto& [given, at] = state.sweeps.front();
    EXPECT_EQ(given, start.secs + 1);
    EXPECT_GE(at.secs, start.secs + 1) << "not before the second begins";
    EXPECT_LT(at.secs * 1'000'000'000ull + at.nanos, (start.secs + 1) * 1'000'000'000ull + 300'000'000ull)
        << "and not a sweep period later";
  }
  // The sweep is recorded before the timer publishes its revision.
  EXPECT_TRUE(testing::eventually([&] { return publication->revision() == 1u; }));

  // Nothing registered: the timer waits for a change; a record already due is swept at once.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(state.sweep_count(), 1u);
  {
    std::lock_guard lock(state.mutex);
    state.deadline = start.secs;
  }
  {
    std::lock_guard lock(publication->lock());
    publication->publish_if_changed(1, 7);
  }
  ASSERT_TRUE(testing::eventually([&] { return state.sweep_count() == 2; }));
  EXPECT_TRUE(testing::eventually([&] { return publication->revision() == 2u; })) << publication->revision();

  // A sweep that removes nothing publishes nothing.
  liveness::sweep_and_publish(*publication, *state.source(), start.secs);
  EXPECT_EQ(publication->revision(), 2u);
  group.stop();
  EXPECT_TRUE(rt::block_on(runtime, timer.result()).has_value());
}

}  // namespace
}  // namespace vyx::mesh::node

namespace vyx::mesh::node {
namespace {

TEST(StaleRoutes, GoSlotBySlotOnceStrictlyOlderThanTheAge) {
  auto clock = std::make_shared<transport::ManualClock>();
  transport::RoutingTable table(1, clock);
  const auto a = *transport::SocketAddress::parse("127.0.0.1:3001");
  const auto b = *transport::SocketAddress::parse("127.0.0.1:3002");
  table.add_route(10, a);
  table.add_route(20, a);
  clock->advance(30s);
  table.add_authenticated_route(20, b, 5);
  table.add_route(30, b);
  clock->advance(60s);
  const auto before = table.observe(20)->generation;
  clock->advance(1ns);
  EXPECT_EQ(table.expire_stale_routes(90s), 1u);
  EXPECT_FALSE(table.lookup(10)) << "its only candidate went";
  EXPECT_EQ(table.lookup(20), b) << "it keeps its fresher candidate";
  EXPECT_NE(table.observe(20)->generation, before);
  EXPECT_EQ(table.destination_count(), 2u);
  clock->advance(-1ns);
  EXPECT_EQ(table.expire_stale_routes(60s), 0u) << "30 is 60 s old, not more";
  EXPECT_EQ(table.lookup(30), b);
}

// A node re-announces every 150 s and routes age out after 90 s: a route learned from its
// relayed announcement died for a minute of every cycle, and every routed packet to it through
// a node beyond the pingwaves' reach was dropped. Each tick refreshes exactly the routes learned
// from an announcement the fold still holds, through the peer that relayed it.
TEST(StaleRoutes, ARouteLearnedFromAnAnnouncementLivesAsLongAsTheAnnouncement) {
  auto clock = std::make_shared<transport::ManualClock>();
  transport::RoutingTable table(1, clock);
  table.set_max_route_age(90s);
  const auto hop = *transport::SocketAddress::parse("127.0.0.1:4001");
  const auto other = *transport::SocketAddress::parse("127.0.0.1:4002");
  constexpr std::uint64_t kHop = 7, kOther = 8;
  constexpr std::uint16_t kMetric = announce::kLearnedRouteMetric;
  struct Case {
    std::uint64_t dest;
    bool announced;
    std::uint64_t learned_from;
    std::uint16_t metric;
    bool lives;
    const char* what;
  };
  const Case cases[] = {
      {100, true, kHop, kMetric, true, "announced, learned from the announcement: refreshed"},
      {101, false, kHop, kMetric, false, "its announcement left the fold: ages out"},
      {102, true, kHop, 1, false, "a route of another metric (a pingwave's): left to its own refresh"},
      {103, true, kOther, kMetric, false, "learned through a node that is no longer a peer"},
  };
  for (const auto& c : cases) {
    table.add_authenticated_route_with_metric(c.dest, c.learned_from == kHop ? hop : other, c.learned_from, c.metric);
  }
  auto announced = [&](std::uint64_t dest) {
    for (const auto& c : cases) {
      if (c.dest == dest) return c.announced;
    }
    return false;
  };
  const std::vector<std::pair<std::uint64_t, transport::SocketAddress>> peers{{kHop, hop}};
  for (int tick = 0; tick < 30; ++tick) {
    clock->advance(5s);
    (void)liveness::refresh_announced_routes(table, peers, kMetric, announced);
  }
  for (const auto& c : cases) EXPECT_EQ(table.lookup(c.dest).has_value(), c.lives) << c.what;
  EXPECT_EQ(liveness::refresh_announced_routes(table, peers, kMetric, {}), 0u) << "no fold, nothing refreshed";
}

// A node judges its peers silent only while it has been there to hear them: a heartbeat loop
// that wakes late (the process was stopped) holds every judgement until the intake has read
// its socket since the node could not run, or a heartbeat period after the resume.
TEST(OwnPresence, HoldsSilenceFromALateWakeUntilTheSocketIsReadOrAPeriodPassed) {
  using namespace std::chrono_literals;
  using Clock = liveness::OwnPresence::Clock;
  const auto t0 = Clock::now();
  struct Case {
    const char* name;
    std::chrono::nanoseconds period;
    std::optional<std::chrono::milliseconds> woke;  // after t0; none: not yet
    std::optional<std::chrono::milliseconds> read;  // after t0; none: never
    std::chrono::milliseconds at;
    std::optional<std::chrono::milliseconds> held_until;
  };
  const Case cases[] = {
      {"woke on time", 5s, 5'000ms, std::nullopt, 5'100ms, std::nullopt},
      {"woke late within the tolerance", 5s, 5'400ms, std::nullopt, 5'450ms, std::nullopt},
      {"wake overdue: a period on from now", 5s, std::nullopt, std::nullopt, 20'000ms, 25'000ms},
      {"woke late, nothing read since", 5s, 20'000ms, 1'000ms, 20'100ms, 25'000ms},
      {"woke late, a period after the resume", 5s, 20'000ms, 1'000ms, 25'000ms, std::nullopt},
      {"woke late, read before the late wake but after the stop", 5s, 20'000ms, 19'990ms, 20'100ms, std::nullopt},
      {"woke late, read just after the wake", 5s, 20'000ms, 20'050ms, 20'100ms, std::nullopt},
      {"no heartbeats: never held", 0s, std::nullopt, std::nullopt, 60'000ms, std::nullopt},
  };
  for (const Case& c : cases) {
    liveness::OwnPresence presence(c.period);
    presence.going_to_sleep(t0);
    if (c.read) presence.read_all(t0 + *c.read);
    if (c.woke) {  // and, its tick done, sleeps again
      presence.woke(t0 + *c.woke);
      presence.going_to_sleep(t0 + *c.woke);
    }
    const auto held = presence.held_until(t0 + c.at);
    ASSERT_EQ(held.has_value(), c.held_until.has_value()) << c.name;
    if (held) EXPECT_EQ(*held, t0 + *c.held_until) << c.name;
  }
}

}  // namespace
}  // namespace vyx::mesh::node
