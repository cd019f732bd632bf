// Sensing between nodes on loopback, with the sensing flag set on each node: registrations
// sent hop by hop over real sealed packets, the provider's signed beats coming back along the
// branches, relays forwarding them, refusals, the rendezvous leader, and what is dropped and
// counted on the receive path.
#include <gtest/gtest.h>

#include <thread>
#include <sodium.h>

#include "mesh/capability/capability_set.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/sensing/node_sensing.h"
#include "support/node_access.h"
#include "unit/node/node_fixture.h"
#include "unit/node/node_link.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using sensing::DownstreamId;
using sensing::MonoTime;
using sensing::ProviderInterestKey;
using sensing::ReadinessState;
using sensing::WireDuration;

// Splits n milliseconds into whole seconds and leftover nanoseconds, so the second part stays
// below one second: 1500 gives {1, 500000000} and 200 gives {0, 200000000}.
constexpr WireDuration wire_ms(std::uint64_t n) { return {n / 1000, static_cast<std::uint32_t>((n % 1000) * 1'000'000)}; }

// Answers Ready to every predicate with one fixed window. The window comes back as status_window
// in the consumer's view, so a test can tell that the provider's own outcome travelled with the
// beats.
class ReadyFor : public sensing::ReadinessEvaluator {
 public:
  explicit ReadyFor(WireDuration window) : window_(window) {}
  std::optional<sensing::ReadinessOutcome> evaluate(const sensing::CompiledPredicate&) override {
    return sensing::ReadinessOutcome{sensing::ReadinessOutcome::Kind::Ready, window_};
  }

 private:
  WireDuration window_;
};

// Nodes are created by node(), linked by the test and only then started with up(). Frames are sent
// without waiting for their effect, so tests poll the counters, rows and views of the receiving
// node with eventually().
class Sensing : public testing::NodeTest {
 protected:
  // A started node with sensing on; a provider when given an incarnation. The root is the
  // fleet's common audience.
  std::shared_ptr<MeshNode> node(const Key32& root, std::optional<std::uint64_t> incarnation = std::nullopt,
                                 identity::EntityKeypair id = identity::EntityKeypair::generate(),
                                 Duration minimum = 50ms) {
    auto c = testing::loopback_config();
    c.sensing_enabled = true;
    c.sensing_incarnation = incarnation;
    c.sensing_owner_root = root;
    // The provider's floor for beat intervals: a registration asking for 100 ms against a floor of
    // 500 ms is refused.
    c.sensing_beat_interval = minimum;
    // Expired rows are removed at a heartbeat, so a short period keeps the expiry test quick.
    c.heartbeat_interval = 100ms;
    // With this and the collection interval at kForever, no timer puts back or removes a publisher
    // during a test; the leader test relies on that when it takes the provider out of the fold by
    // hand.
    c.capability_reannounce_interval = kForever;
    c.capability_gc_interval = kForever;
    auto n = create(std::move(c), std::move(id));
    EXPECT_TRUE(n.has_value());
    // The fixture shares ownership, so TearDown reaches the node even when a failed ASSERT leaves
    // the test early.
    nodes.push_back(*n);
    return *n;
  }
  void up(MeshNode& n) { EXPECT_EQ(start(n), StartOutcome::kStarted); }
  void TearDown() override {
    // A node that a test has already shut down, like the leader that goes away, is shut down here
    // a second time.
    for (auto& n : nodes) shutdown(*n);
  }

  // What a consumer sends the leader for `s`: its registration, beats every `interval`, the
  // consumer and the audience named.
  static sensing::SensingInterestFrame consumer_registration(const sensing::InterestSpec& s, WireDuration interval,
                                                             const Key32& root, std::uint64_t consumer) {
    // Built as a provider registration first, so that the digests and constraint bytes come from
    // the same code the other tests use. The provider id 0 is only a filler: it is not among the
    // fields copied below. The lease is always 5 s.
    const auto reg = std::get<sensing::ProviderRegistration>(
        sensing::SensingInterestFrame::provider_registration(s, 0, interval, wire_ms(5000)).v);
    return {sensing::ConsumerRegistration{reg.capability, reg.constraints_bytes, reg.constraints_digest, reg.duration_a,
                                          reg.duration_b, reg.selector, reg.result_mode, reg.interest_digest,
                                          reg.interval, reg.lease, root, consumer}};
  }

  // A consumer, a leader installed by hand and a provider of "gpu" whose key is the fleet's
  // root (so the one qualified candidate), linked in a line, up, the provider in the leader's fold.
  struct LedLine {
    // The provider's public key, used as the audience by all three nodes.
    Key32 root;
    std::shared_ptr<MeshNode> c, l, p;
    // The leader's context, shared by the installed leader and by tests that call the leader
    // functions directly.
    std::shared_ptr<const sensing::SensingCtx> ctx;
  };
  // Returns a value, so ASSERT macros cannot be used in here; failures are recorded with EXPECT
  // and each caller checks HasFailure() before it uses the line.
  LedLine led_line() {
    auto provider_id = identity::EntityKeypair::generate();
    LedLine t;
    // Read before the key pair is moved into the provider below; the consumer and the leader need
    // the root earlier than that.
    t.root = provider_id.entity_id().bytes();
    t.c = node(t.root);
    t.l = node(t.root);
    t.p = node(t.root, 5, std::move(provider_id));
    testing::link_nodes(*t.c, *t.l);
    testing::link_nodes(*t.l, *t.p);
    // The context and the leader are in place before any node starts, so no frame or announcement
    // can reach a started leader node that has no leader role yet.
    t.ctx = std::make_shared<const sensing::SensingCtx>(sensing::sensing_ctx(node_access::sensing_uses(*t.l)));
    node_access::sensing(*t.l).install_leader(
        std::make_shared<sensing::NodeSensingLeader>(sensing::SensingLeader({}, 3), t.ctx));
    for (auto* n : {t.c.get(), t.l.get(), t.p.get()}) up(*n);
    // The evaluator is set before the announcement makes the provider a candidate, so its first
    // beat for a resolved interest can already be Ready.
    ready(*t.p, wire_ms(1500));
    EXPECT_TRUE(rt::block_on(runtime, t.p->announce_capabilities(capability::CapabilitySet{}.add_tag("gpu"))));
    // block_on covers only the provider's side of the announcement. Without this wait a consumer's
    // registration could reach the leader while its fold still has no candidate for "gpu".
    EXPECT_TRUE(testing::eventually([&] { return !sensing::sensing_candidate_snapshot(*t.ctx, {"gpu"}).empty(); }));
    return t;
  }

  // The interest digest is computed from the spec and is part of every row and view key, so a test
  // has to build its key from the same spec it sends.
  static sensing::InterestSpec spec(const Key32& audience, std::string capability = "gpu") {
    sensing::InterestSpec s{.capability = {std::move(capability)}};
    s.constraints.entries = {{"region", "eu"}};
    s.audience = audience;
    return s;
  }
  // A failed encoding returns from this helper only: the failure is recorded, nothing is sent, and
  // the test goes on until one of its own waits fails.
  static void send(MeshNode& from, std::uint64_t to, const sensing::SensingInterestFrame& frame) {
    const auto bytes = sensing::encode_interest_frame(frame);
    ASSERT_TRUE(bytes);
    sensing::spawn_sensing_frame_send(sensing::sensing_ctx(node_access::sensing_uses(from)), to, sensing::kInterestStream,
                                      sensing::kInterestSubprotocol, *bytes);
  }
  // Takes stream, subprotocol and bytes as given. This lets a test send a malformed frame, or hand
  // a relay a frame that names another node as provider.
  static void send_raw(MeshNode& from, std::uint64_t to, std::uint64_t stream, std::uint16_t subprotocol, ByteView b) {
    sensing::spawn_sensing_frame_send(sensing::sensing_ctx(node_access::sensing_uses(from)), to, stream, subprotocol, b);
  }
  // A local consumer on `at` waiting for the provider's beats of `s`; it knows the provider's
  // identity.
  static void expect_beats(MeshNode& at, const sensing::InterestSpec& s, const MeshNode& provider) {
    // The identity is stored before the expectation is registered, so no expected beat can come in
    // from a provider whose key is still unknown.
    node_access::peers(at).peer_entity_ids()->write(provider.node_id(),
                                      [&](auto& m) { m[provider.node_id()] = provider.keys().identity->entity_id(); });
    // The time given lies an hour ahead, well past the end of a test.
    node_access::sensing(at).expect_beats({s.capability, s.interest_digest()},
                              {provider.keys().identity->entity_id().bytes(), std::chrono::steady_clock::now() + 1h});
  }
  static std::optional<sensing::ConsumerView> consumer_view(MeshNode& at, const ProviderInterestKey& key) {
    return node_access::sensing(at).consumer_view(key);
  }
  static bool has_row(MeshNode& at, const ProviderInterestKey& key, const DownstreamId& branch) {
    return node_access::sensing(at).downstream_entry(key, branch).has_value();
  }
  // When the branch's lease ends; a registration of the branch again moves it later.
  static std::optional<MonoTime> expiry(MeshNode& at, const ProviderInterestKey& key, const DownstreamId& branch) {
    const auto entry = node_access::sensing(at).downstream_entry(key, branch);
    // An absent row gives nullopt, which compares less than any time.
    return entry ? std::optional(entry->expires_at) : std::nullopt;
  }
  // The beat a consumer holds once its view reads Ready, and the view, read together: a
  // consumer here holds no branch of its own, so its node's every heartbeat forgets what it
  // observed until the next beat comes.
  static std::optional<sensing::ReadinessAttestation> ready_beat(MeshNode& at, const ProviderInterestKey& key,
                                                                 sensing::ConsumerView* view = nullptr) {
    std::optional<sensing::ReadinessAttestation> beat;
    const bool seen = testing::eventually([&] {
      const auto v = consumer_view(at, key);
      // Overwritten at each poll, so the beat returned was read in the same poll as the Ready view
      // and not kept from an earlier one.
      beat = latest(at, key);
      // Written on every poll that finds a view, so after a timeout the caller's view may hold a
      // status other than Ready; it counts only when a beat is returned.
      if (v && view) *view = *v;
      return v && v->status == ReadinessState::Ready && beat;
    });
    // The last poll may have left a beat that came without a Ready view; a timeout discards it.
    return seen ? beat : std::nullopt;
  }
  static std::size_t live_streams(MeshNode& at) {
    return node_access::sensing(at).emitter_live_streams();
  }
  static std::optional<sensing::ReadinessAttestation> latest(MeshNode& at, const ProviderInterestKey& key) {
    return node_access::sensing(at).latest_attestation(key);
  }
  static const sensing::SensingCounters& counters(MeshNode& n) { return node_access::sensing(n).counters(); }
  // Covers "gpu", the default capability of spec(). A provider without an evaluator still beats,
  // but its consumers read Unavailable.
  static void ready(MeshNode& provider, WireDuration window) {
    node_access::sensing(provider).set_evaluator({"gpu"}, std::make_shared<ReadyFor>(window));
  }

  std::vector<std::shared_ptr<MeshNode>> nodes;
};

TEST_F(Sensing, AProviderAnswersARegistrationWithSignedBeatsThatConfirmTheConsumersView) {
  const Key32 root{42};
  auto a = node(root);
  auto p = node(root, 9);
  testing::link_nodes(*a, *p);
  up(*a);
  up(*p);
  ready(*p, wire_ms(2000));
  const auto s = spec(root);
  const ProviderInterestKey key{s.capability, s.interest_digest(), p->node_id()};
  // Done before the registration goes out, so that the first beat already finds a consumer waiting
  // for it.
  expect_beats(*a, s, *p);

  send(*a, p->node_id(), sensing::SensingInterestFrame::provider_registration(s, p->node_id(), wire_ms(200), wire_ms(5000)));
  // The provider files the row under the neighbour that sent the frame, here the consumer itself.
  ASSERT_TRUE(testing::eventually([&] { return has_row(*p, key, DownstreamId::peer(a->node_id())); }));
  sensing::ConsumerView view;
  const auto beat = ready_beat(*a, key, &view);
  ASSERT_TRUE(beat);
  EXPECT_EQ(view.status_window, wire_ms(2000));
  EXPECT_EQ(live_streams(*p), 1u);

  // The beat the consumer holds is the provider's own, signed over its transcript digest.
  EXPECT_EQ(beat->body.origin, p->node_id());
  EXPECT_EQ(beat->body.incarnation, 9u);
  // 200 ms were asked for, so the beat states 100 ms, which is still above the 50 ms minimum that
  // node() sets by default.
  EXPECT_EQ(beat->body.interval, wire_ms(100)) << "half the interval asked";
  const auto digest = beat->transcript_digest();
  const auto entity = p->keys().identity->entity_id().bytes();
  // The signed message is the digest, not the encoded body, and the entity id is the Ed25519
  // public key. libsodium returns 0 for a valid signature and -1 otherwise.
  EXPECT_EQ(crypto_sign_verify_detached(beat->signature.data(), digest.data(), digest.size(), entity.data()), 0);
  // A lower bound only, because the provider goes on beating while the test reads.
  EXPECT_GE(counters(*p).emitted_attestation.load(), 1u);
  EXPECT_EQ(counters(*a).rejected_frame.load(), 0u);

  // A deregistration ends the row, and the provider stops its stream.
  send(*a, p->node_id(), {sensing::Deregistration{s.interest_digest(), p->node_id()}});
  ASSERT_TRUE(testing::eventually([&] { return !has_row(*p, key, DownstreamId::peer(a->node_id())); }));
  EXPECT_TRUE(testing::eventually([&] { return live_streams(*p) == 0; }));
}

TEST_F(Sensing, ARegistrationNobodyRenewsExpiresAtTheProvidersHeartbeatAndItsStreamRetires) {
  const Key32 root{42};
  auto a = node(root);
  auto p = node(root, 2);
  testing::link_nodes(*a, *p);
  up(*a);
  up(*p);
  const auto s = spec(root);
  const ProviderInterestKey key{s.capability, s.interest_digest(), p->node_id()};
  // Sent once with a lease of 300 ms. With a heartbeat every 100 ms the row should go at about 300
  // to 400 ms, so the 1500 ms limits below leave room for a slow machine.
  send(*a, p->node_id(), sensing::SensingInterestFrame::provider_registration(s, p->node_id(), wire_ms(100), wire_ms(300)));
  ASSERT_TRUE(testing::eventually([&] { return live_streams(*p) == 1; }));
  // Taken once the stream is live, so the later comparison needs at least one more beat before the
  // stream retires.
  const auto emitted = counters(*p).emitted_attestation.load();
  EXPECT_TRUE(testing::eventually([&] { return live_streams(*p) == 0; }, 1500ms));
  // The row goes at the same heartbeat, which may finish its other steps a moment later.
  EXPECT_TRUE(testing::eventually([&] { return !has_row(*p, key, DownstreamId::peer(a->node_id())); }, 1500ms));
  EXPECT_GT(counters(*p).emitted_attestation.load(), emitted) << "it beat while it lived";
  const auto after = counters(*p).emitted_attestation.load();
  // Spans two of the 100 ms intervals asked for, so a stream still running would move the counter.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(counters(*p).emitted_attestation.load(), after) << "and not after";
}

TEST_F(Sensing, ARelayCarriesTheRowOnAndForwardsTheBeatsAndALostNeighbourIsDeregistered) {
  const Key32 root{42};
  auto c = node(root);
  auto r = node(root);
  auto p = node(root, 3);
  testing::link_nodes(*c, *r);
  testing::link_nodes(*r, *p);
  for (auto* n : {c.get(), r.get(), p.get()}) up(*n);
  ready(*p, wire_ms(1000));
  const auto s = spec(root);
  const ProviderInterestKey key{s.capability, s.interest_digest(), p->node_id()};
  expect_beats(*c, s, *p);

  // Addressed to the provider, given to the relay: the relay holds the consumer's branch and
  // registers itself with the provider.
  const auto frame = sensing::SensingInterestFrame::provider_registration(s, p->node_id(), wire_ms(300), wire_ms(5000));
  // Encoded once and sent twice, so the renewal is byte for byte the first registration.
  const auto bytes = sensing::encode_interest_frame(frame);
  const auto consumer = DownstreamId::peer(c->node_id());
  send_raw(*c, r->node_id(), sensing::kInterestStream, sensing::kInterestSubprotocol, *bytes);
  std::optional<MonoTime> first;
  // The predicate stores the expiry it saw, which gives the renewal below something to be compared
  // with.
  ASSERT_TRUE(testing::eventually([&] { return (first = expiry(*r, key, consumer)).has_value(); }));
  // The same registration again renews the branch. The relay must have read it before the
  // failure below: read after it, it registers the consumer again, as from a neighbour heard anew.
  send_raw(*c, r->node_id(), sensing::kInterestStream, sensing::kInterestSubprotocol, *bytes);
  // If the row were missing, expiry() would give nullopt, which is never greater than a time, so
  // this passes only for a row that is present with a later end.
  ASSERT_TRUE(testing::eventually([&] { return expiry(*r, key, consumer) > first; }));
  // The provider knows the relay as its downstream, not the consumer behind it.
  ASSERT_TRUE(testing::eventually([&] { return has_row(*p, key, DownstreamId::peer(r->node_id())); }));
  const auto relayed = ready_beat(*c, key);
  ASSERT_TRUE(relayed);
  EXPECT_GE(counters(*r).forwarded_attestation.load(), 1u);
  EXPECT_EQ(relayed->body.origin, p->node_id()) << "relays sign nothing";

  // The relay loses the consumer: its row goes, and the provider is told.
  sensing::sensing_peer_failed(sensing::sensing_ctx(node_access::sensing_uses(*r)), c->node_id(), std::chrono::steady_clock::now());
  // Read without waiting, because the call above removes the row before it returns. The provider
  // learns of it through a frame, so its side is polled.
  EXPECT_FALSE(has_row(*r, key, consumer));
  EXPECT_TRUE(testing::eventually([&] { return !has_row(*p, key, DownstreamId::peer(r->node_id())); }));
  EXPECT_TRUE(testing::eventually([&] { return live_streams(*p) == 0; }));
  EXPECT_FALSE(latest(*r, key)) << "the relay's forwarding state is reclaimed";
}

TEST_F(Sensing, AnIntervalBelowTheProvidersMinimumIsRefusedBackAlongTheBranch) {
  const Key32 root{42};
  auto c = node(root);
  auto r = node(root);
  // The floor of 500 ms lies above the 100 ms asked for below, so the provider has to refuse.
  auto p = node(root, 3, identity::EntityKeypair::generate(), 500ms);
  testing::link_nodes(*c, *r);
  testing::link_nodes(*r, *p);
  for (auto* n : {c.get(), r.get(), p.get()}) up(*n);
  const auto s = spec(root);
  const ProviderInterestKey key{s.capability, s.interest_digest(), p->node_id()};
  expect_beats(*c, s, *p);
  const auto frame = sensing::SensingInterestFrame::provider_registration(s, p->node_id(), wire_ms(100), wire_ms(5000));
  send_raw(*c, r->node_id(), sensing::kInterestStream, sensing::kInterestSubprotocol,
           *sensing::encode_interest_frame(frame));

  // The refusal reaches the relay, which drops the branch and passes the refusal on.
  ASSERT_TRUE(testing::eventually([&] { return node_access::sensing(*c).held_refusal(key).has_value(); }));
  const auto refusal = *node_access::sensing(*c).held_refusal(key);
  EXPECT_EQ(refusal.body.reason.kind, sensing::StatusReason::Kind::Refused);
  EXPECT_EQ(refusal.body.interval, wire_ms(500)) << "the provider's floor";
  // No wait is needed as long as the relay drops the branch before it passes the refusal on; this
  // check depends on that order.
  EXPECT_FALSE(has_row(*r, key, DownstreamId::peer(c->node_id())));
  // Exactly one, since one registration was sent and a refusal opens no stream that could repeat
  // it.
  EXPECT_EQ(counters(*p).origin_refusal.load(), 1u);
  EXPECT_EQ(live_streams(*p), 0u);
}

TEST_F(Sensing, TheLeaderResolvesAConsumersInterestToADeclaringProviderAndRelaysItsBeats) {
  auto [root, c, l, p, ctx] = led_line();
  if (HasFailure()) return;
  const auto s = spec(root);
  // The key names the provider although the consumer's registration does not: the leader has to
  // arrive at this node by itself, and it is the only qualified candidate.
  const ProviderInterestKey key{s.capability, s.interest_digest(), p->node_id()};
  expect_beats(*c, s, *p);
  send(*c, l->node_id(), consumer_registration(s, wire_ms(400), root, c->node_id()));

  // The leader registers upstream in its own name, so the provider's row is for the leader and not
  // for the consumer.
  ASSERT_TRUE(testing::eventually([&] { return has_row(*p, key, DownstreamId::peer(l->node_id())); }));
  // At the leader the upstream row hangs on the leader branch, a branch id apart from those of
  // peers.
  EXPECT_TRUE(has_row(*l, key, DownstreamId::leader()));
  ASSERT_TRUE(testing::eventually([&] {
    const auto v = consumer_view(*c, key);
    return v && v->status == ReadinessState::Ready;
  }));
  EXPECT_EQ(counters(*l).leader.load(), 1u);
  EXPECT_EQ(counters(*l).leader_providers_assigned.load(), 1u);
  const auto interests = [&] { return node_access::sensing(*l).leader_interest_count(); };
  // The result says whether reconciling changed anything: false here, and true below once the
  // provider has left the fold.
  EXPECT_FALSE(sensing::reconcile_sensing_leader_fold_one(*ctx, {"gpu"}, std::chrono::steady_clock::now()))
      << "the same fold resolves to the same provider";
  // An ASSERT, because the later drop to 0 would prove nothing if no interest were held now.
  ASSERT_EQ(interests(), 1u);
  // A node without branches at the leader leaves it as it is.
  sensing::remove_sensing_leader_consumer(*ctx, 999, std::chrono::steady_clock::now());
  EXPECT_TRUE(has_row(*l, key, DownstreamId::leader()));

  // The provider leaves the fold: the interest has no provider left and is withdrawn upstream.
  node_access::announce(*l).capability_fold()->remove_publisher(p->node_id());
  EXPECT_TRUE(sensing::reconcile_sensing_leader_fold_one(*ctx, {"gpu"}, std::chrono::steady_clock::now()));
  EXPECT_EQ(interests(), 0u);
  EXPECT_FALSE(has_row(*l, key, DownstreamId::leader()));
  // The withdrawal has to travel to the provider, so this is polled, while the leader's own state
  // above is read directly.
  EXPECT_TRUE(testing::eventually([&] { return !has_row(*p, key, DownstreamId::peer(l->node_id())); }));
}

TEST_F(Sensing, AConsumerWhoseLeaderGoesAwayLeavesReadyWithinTheSessionTimeOut) {
  auto [root, c, l, p, ctx] = led_line();
  if (HasFailure()) return;
  const auto s = spec(root);
  const ProviderInterestKey key{s.capability, s.interest_digest(), p->node_id()};
  expect_beats(*c, s, *p);
  send(*c, l->node_id(), consumer_registration(s, wire_ms(200), root, c->node_id()));
  ASSERT_TRUE(ready_beat(*c, key));
  // A second of beats at 200 ms, each reaching the consumer once.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(counters(*c).duplicate_beat.load(), 0u);

  // The leader shuts down.
  const auto gone = std::chrono::steady_clock::now();
  // The three nodes form a line, so the provider stays up but no path is left for its beats to
  // reach the consumer.
  shutdown(*l);
  const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(c->config().session_timeout);
  ASSERT_TRUE(testing::eventually([&] {
    const auto v = consumer_view(*c, key);
    // A missing view counts as having left Ready too, since the consumer's heartbeat can forget
    // what it observed.
    return !v || v->status != ReadinessState::Ready;
  }, timeout + 3s)) << "the consumer still reads Ready from a leader gone";
  // The clock was started before the shutdown, so the time the shutdown takes counts here, while
  // the wait above allows its full limit after it.
  EXPECT_LT(std::chrono::steady_clock::now() - gone, timeout + 3s);
}

TEST_F(Sensing, ALeadersConsumerThatFailsTakesTheLeadersUpstreamBranchWithIt) {
  const Key32 root{42};
  auto c = node(root);
  auto l = node(root, 8);  // the leader provides too: its own emitter serves the interest
  testing::link_nodes(*c, *l);
  // Built and installed before the nodes start, as in led_line(), but here the leader is also the
  // provider and there is no third node.
  auto ctx = std::make_shared<const sensing::SensingCtx>(sensing::sensing_ctx(node_access::sensing_uses(*l)));
  node_access::sensing(*l).install_leader(std::make_shared<sensing::NodeSensingLeader>(sensing::SensingLeader({}, 3), ctx));
  up(*c);
  up(*l);
  const auto s = spec(root);
  // Node(l) names the provider without any check.
  auto named = s;
  // Set before the digest is taken, so that the key and the registration come from the same spec.
  named.selector.v = sensing::ProviderSelector::Node{l->node_id()};
  const ProviderInterestKey key{named.capability, named.interest_digest(), l->node_id()};
  expect_beats(*c, named, *l);
  send(*c, l->node_id(), consumer_registration(named, wire_ms(400), root, c->node_id()));
  // The stream runs in the leader's own emitter.
  ASSERT_TRUE(testing::eventually([&] { return live_streams(*l) == 1; }));
  std::optional<sensing::ConsumerView> view;
  // The view is kept from the poll that found it, because a heartbeat of the consumer may forget
  // it before the status is read.
  ASSERT_TRUE(testing::eventually([&] { return (view = consumer_view(*c, key)).has_value(); }))
      << "the leader's own beats reach the consumer through its relay";
  EXPECT_EQ(view->status, ReadinessState::Unavailable) << "no evaluator";

  sensing::sensing_peer_failed(*ctx, c->node_id(), std::chrono::steady_clock::now());
  // The failure call does its whole chain before it returns: the consumer goes, the interest left
  // without consumers goes, the leader branch goes and the stream stops. None of these checks
  // waits.
  EXPECT_FALSE(has_row(*l, key, DownstreamId::leader()));
  EXPECT_EQ(live_streams(*l), 0u) << "the emitter's stream retires with its last branch";
  EXPECT_EQ(node_access::sensing(*l).leader_interest_count(), 0u);
}

TEST_F(Sensing, BadFramesOnTheReceivePathAreDroppedAndCounted) {
  const Key32 root{42};
  auto a = node(root);
  auto p = node(root, 1);
  testing::link_nodes(*a, *p);
  up(*a);
  up(*p);
  const auto s = spec(root);
  // Starts from a valid registration and edits the fields before encoding, so each case is wrong
  // in the edited field alone.
  auto registration = [&](auto&& edit) {
    auto frame = sensing::SensingInterestFrame::provider_registration(s, p->node_id(), wire_ms(200), wire_ms(5000));
    edit(std::get<sensing::ProviderRegistration>(frame.v));
    return *sensing::encode_interest_frame(frame);
  };
  const Bytes garbage{0x09, 0x01};
  // One byte over the limit, 4097 in all.
  const Bytes oversize(sensing::kMaxSensingFrame + 1, 0);
  struct Case {
    const char* name;
    Bytes bytes;
    std::uint64_t stream;
    std::uint16_t subprotocol;
    // This and the next two are what the single case adds to each counter, not totals.
    std::uint64_t rejected;
    std::uint64_t invalid;
    std::uint64_t scope;
  };
  // Unparsable constraints count as invalid and not as rejected; a foreign audience counts as both
  // rejected and a scope mismatch.
  const Case cases[] = {
      {"an unknown variant", garbage, sensing::kInterestStream, sensing::kInterestSubprotocol, 1, 0, 0},
      {"over 4096 bytes", oversize, sensing::kInterestStream, sensing::kInterestSubprotocol, 1, 0, 0},
      {"an attestation that does not decode", garbage, sensing::kAttestationStream, sensing::kAttestationSubprotocol, 1, 0, 0},
      {"an attestation on another stream", garbage, 7, sensing::kAttestationSubprotocol, 1, 0, 0},
      {"constraints that do not parse", registration([](auto& r) { r.constraints_bytes = {0, 0, 0, 0, 0}; }),
       sensing::kInterestStream, sensing::kInterestSubprotocol, 0, 1, 0},
      {"another interest digest", registration([](auto& r) { r.interest_digest[0] ^= 1; }), sensing::kInterestStream,
       sensing::kInterestSubprotocol, 1, 0, 0},
      {"another audience than the root",
       *sensing::encode_interest_frame(
           sensing::SensingInterestFrame::provider_registration(spec(Key32{43}), p->node_id(), wire_ms(200), wire_ms(5000))),
       sensing::kInterestStream, sensing::kInterestSubprotocol, 1, 0, 1},
  };
  // The node's counters are never reset, so the expected values are running sums; after the seven
  // cases they stand at 6 rejected, 1 invalid and 1 scope mismatch.
  std::uint64_t rejected = 0;
  std::uint64_t invalid = 0;
  std::uint64_t scope = 0;
  for (const auto& c : cases) {
    rejected += c.rejected;
    invalid += c.invalid;
    scope += c.scope;
    send_raw(*a, p->node_id(), c.stream, c.subprotocol, c.bytes);
    EXPECT_TRUE(testing::eventually([&] {
      // Exact equality on all three at once: a frame counted twice or under the wrong counter
      // never matches, and the wait runs out. Waiting in each round also keeps a single test frame
      // in flight.
      return counters(*p).rejected_frame.load() == rejected && counters(*p).invalid_frame.load() == invalid &&
             counters(*p).scope_mismatch.load() == scope;
    })) << c.name << ": rejected " << counters(*p).rejected_frame.load() << " invalid "
        << counters(*p).invalid_frame.load() << " scope " << counters(*p).scope_mismatch.load();
  }
  EXPECT_EQ(node_access::sensing(*p).interest_row_count(), 0u);
}

TEST_F(Sensing, WithTheFlagOffSensingFramesAreIgnored) {
  const Key32 root{42};
  auto a = node(root);
  auto cfg = testing::loopback_config();
  // The same root that the registration names, so a wrong audience cannot be the reason why no row
  // appears.
  cfg.sensing_owner_root = root;
  // Created directly because node() would turn sensing on; it is added to nodes by hand so that
  // TearDown shuts it down.
  auto off = *create(std::move(cfg));
  nodes.push_back(off);
  testing::link_nodes(*a, *off);
  up(*a);
  up(*off);
  const auto s = spec(root);
  send(*a, off->node_id(), sensing::SensingInterestFrame::provider_registration(s, off->node_id(), wire_ms(200), wire_ms(5000)));
  send_raw(*a, off->node_id(), sensing::kInterestStream, sensing::kInterestSubprotocol, Bytes{0x09});
  // Nothing happening cannot be polled for, so the frames get a fixed time to arrive before the
  // counters are read.
  std::this_thread::sleep_for(200ms);
  // The lone 0x09 byte would count as rejected on a node with sensing on; here it must not be
  // counted at all.
  EXPECT_EQ(counters(*off).rejected_frame.load(), 0u);
  EXPECT_EQ(node_access::sensing(*off).interest_row_count(), 0u);
}

}  // namespace
}  // namespace vyx::mesh::node
