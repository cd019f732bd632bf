#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <utility>

#include "mesh/channel/membership.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/channel_intake.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/inbound_queues.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/liveness/liveness.h"
#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/streams/grant_drainer.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/node/membership_requests.h"
#include "mesh/rpc/call_objects.h"
#include "mesh/rpc/error.h"
#include "support/node_access.h"
#include "transport/stream_control.h"
#include "unit/node/intake_link.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using channel::AckReason;
using intake::IntakePacket;
using testing::le64;
using testing::PeerLink;

class ChannelIntake : public testing::NodeTest {
 protected:
  void SetUp() override {
    node = make();
    ctx = std::make_unique<intake::ChannelIntakeCtx>(intake::channel_intake_ctx(node_access::intake_uses(*node)));
  }
  auto events_handler() {
    return [this](const IntakePacket& p) { intake::handle_channel_events(*ctx, p); };
  }
  auto membership_handler() {
    return [this](const IntakePacket& p) { intake::handle_channel_membership(*ctx, p); };
  }
  std::vector<core::StoredEvent> drain(std::uint64_t stream_id) {
    return poll(*node, node_access::inbound(*node).shard_for(stream_id), 100).events;
  }
  static Bytes subscribe(std::string_view name, std::uint64_t nonce, std::optional<std::string> group = {}) {
    channel::Subscribe s{*channel::ChannelName::create(name), nonce, std::nullopt, std::move(group)};
    return *channel::encode(s);
  }
  // The ack the peer received, or nothing.
  std::optional<channel::Ack> ack(PeerLink& link) {
    auto r = link.receive(300ms);
    if (!r || r->events.size() != 1) return std::nullopt;
    EXPECT_EQ(r->header.subprotocol_id, channel::SUBPROTOCOL_CHANNEL_MEMBERSHIP);
    auto m = channel::decode(r->events[0]);
    if (!m || !std::holds_alternative<channel::Ack>(*m)) return std::nullopt;
    return std::get<channel::Ack>(*m);
  }

  std::shared_ptr<MeshNode> node;
  std::unique_ptr<intake::ChannelIntakeCtx> ctx;
};

TEST_F(ChannelIntake, BusEventsAreNamedBySequenceAndIndexAndARetransmissionIsAnsweredNotDelivered) {
  PeerLink peer(runtime, *node, 7);
  const std::uint64_t stream = 5;
  peer.deliver(events_handler(), 0x0000, {{1}, {2, 2}, {3, 3, 3}}, stream, 0, transport::kFlagReliable);
  auto got = drain(stream);
  ASSERT_EQ(got.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].id, fmt::format("0:{}", i));
    EXPECT_EQ(got[i].insertion_ts, 0u);
    EXPECT_EQ(got[i].raw, Bytes(i + 1, static_cast<std::uint8_t>(i + 1)));
  }
  auto take_grants = [&] { return ctx->pending_grants->take_due(std::chrono::steady_clock::time_point::max()); };
  auto first = take_grants();
  ASSERT_EQ(first.size(), 1u);
  const auto grant = first.begin()->second;
  EXPECT_GT(grant.consumed, 0u);
  EXPECT_EQ(grant.acknowledged, 1u);

  // The grant went out and was lost; the sender resends the packet (same sequence, fresh
  // packet counter). Mended: it was delivered a second time; then: dropped without a word, so
  // a sender whose last grant was lost never saw its window free again.
  peer.deliver(events_handler(), 0x0000, {{1}, {2, 2}, {3, 3, 3}}, stream, 0, transport::kFlagReliable);
  EXPECT_TRUE(drain(stream).empty());
  auto again = take_grants();
  ASSERT_EQ(again.size(), 1u) << "a retransmission queues the grant again";
  EXPECT_EQ(again.begin()->second.consumed, grant.consumed) << "and adds no credit";
  EXPECT_EQ(again.begin()->second.acknowledged, 1u);

  // Unflagged packets are never resent, so they are not held to the stream's order.
  peer.deliver(events_handler(), 0x0000, {{4}}, stream, 3);
  EXPECT_EQ(drain(stream).size(), 1u);
}

// The events are read straight from the packet: complete frames only, in order, as the frame
// reader takes them, so a packet cut short inside its last frame delivers the ones before it.
TEST_F(ChannelIntake, ACutShortLastFrameIsLeftOutAndTheCompleteOnesDelivered) {
  PeerLink peer(runtime, *node, 7);
  const std::uint64_t stream = 9;
  const auto whole = testing::framed({{1, 1}, {2, 2, 2}, {3, 3, 3, 3}});
  // The third frame loses its last two bytes.
  const transport::SharedBytes plain = whole.slice(0, whole.size() - 2);
  const auto h = peer.header(0x0000, stream, 0, 3);
  intake::handle_channel_events(*ctx, IntakePacket{h, plain, peer.node_side, peer.id(), peer.address()});
  auto got = drain(stream);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].raw, (Bytes{1, 1}));
  EXPECT_EQ(got[1].raw, (Bytes{2, 2, 2}));
  EXPECT_EQ(got[1].id, "0:1");
}

// The receive thread's flush: the queued grants of every stream of a peer leave at once, from
// the calling thread, in one packet, and each stream counts its grant sent.
TEST_F(ChannelIntake, GrantsFlushedAtOnceLeaveInOnePacketAndAreCounted) {
  PeerLink peer(runtime, *node, 7);
  peer.deliver(events_handler(), 0x0000, {{1}, {2, 2}}, 11, 0);
  peer.deliver(events_handler(), 0x0000, {{3}}, 12, 0);
  const auto in = streams::grant_drainer_inputs(node_access::streams_uses(*node));
  ASSERT_TRUE(streams::stream_grants_pending(in));
  const auto packets_before = in.stats->snapshot().grant_packets_sent;
  streams::flush_stream_grants_now(in, node_access::channels(*node).tasks().ref());
  EXPECT_FALSE(streams::stream_grants_pending(in));
  EXPECT_EQ(in.stats->snapshot().grant_packets_sent, packets_before + 1);
  for (const std::uint64_t id : {11u, 12u}) {
    auto s = peer.node_side->find_stream(id);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->credit_grants_sent(), 1u) << "stream " << id;
  }
  auto r = peer.receive();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header.subprotocol_id, transport::SUBPROTOCOL_STREAM_GRANT);
  EXPECT_EQ(r->header.stream_id, transport::CONTROL_STREAM_ID);
  ASSERT_EQ(r->events.size(), 2u);
  std::vector<std::uint64_t> granted;
  for (const auto& f : r->events) {
    ASSERT_EQ(f.size(), 24u);
    granted.push_back(core::load_le<std::uint64_t>(f.data()));
    EXPECT_GT(core::load_le<std::uint64_t>(f.data() + 8), 0u) << "a received byte total";
  }
  std::sort(granted.begin(), granted.end());
  EXPECT_EQ(granted, (std::vector<std::uint64_t>{11, 12}));
  // Nothing queued: a second flush sends nothing.
  streams::flush_stream_grants_now(in, node_access::channels(*node).tasks().ref());
  EXPECT_FALSE(peer.receive(100ms));
}

// Over a path whose round trip is long beside a wait of 2 ms, a stream's grant waits that long
// or for a few more of its packets, so that a slow line handing packets over one at a time does not
// carry a grant back for each; on a short round trip, or none known, it leaves with its batch.
TEST_F(ChannelIntake, OverALongRoundTripAGrantWaitsBrieflyForMorePacketsOfItsStream) {
  using Clock = std::chrono::steady_clock;
  auto due_at = [&](Clock::time_point t) { return ctx->pending_grants->take_due(t).size(); };
  PeerLink far(runtime, *node, 7);
  far.deliver(events_handler(), 0x0000, {{1}}, 21, 0);
  EXPECT_EQ(due_at(Clock::now()), 1u) << "no round trip known yet";

  far.node_side->round_trip_estimate().sample(40ms, Clock::now());
  // Asked as of a moment before the packets came, a grant is due only by their count: a slow
  // machine taking more than the 2 ms over them does not make it due by time.
  const auto before_first = Clock::now();
  far.deliver(events_handler(), 0x0000, {{2}}, 21, 1);
  EXPECT_EQ(due_at(before_first), 0u);
  EXPECT_TRUE(ctx->pending_grants->any_waiting());
  EXPECT_EQ(due_at(Clock::now() + 2ms), 1u) << "due 2 ms after it was queued";
  const std::uint64_t packets = channels::ChannelState::StreamGrants::kGrantAfterPackets;
  const auto before_run = Clock::now();
  for (std::uint64_t seq = 2; seq < packets + 1; ++seq) far.deliver(events_handler(), 0x0000, {{3}}, 21, seq);
  EXPECT_EQ(due_at(before_run), 0u);
  far.deliver(events_handler(), 0x0000, {{4}}, 21, packets + 1);
  EXPECT_EQ(due_at(before_run), 1u) << "due at the last packet it waits for";

  PeerLink near(runtime, *node, 8);
  near.node_side->round_trip_estimate().sample(1ms, Clock::now());
  near.deliver(events_handler(), 0x0000, {{5}}, 22, 0);
  EXPECT_EQ(due_at(Clock::now()), 1u) << "a LAN's round trip";
  EXPECT_FALSE(ctx->pending_grants->any_waiting());
}

// A grant that falls due takes the waiting grants of its session along (they travel in the
// same packet); a pressing one never waits, and other sessions' grants keep waiting.
TEST(StreamGrants, AGrantDueTakesItsSessionsWaitingGrantsAlong) {
  using Clock = std::chrono::steady_clock;
  channels::ChannelState::StreamGrants grants;
  grants.queue(1, 10, 100, 1, false, false, 2ms);
  const auto t = Clock::now();
  grants.queue(1, 11, 100, 1, false, false, 50ms);
  grants.queue(2, 12, 100, 1, false, false, 50ms);
  grants.queue(3, 13, 100, 1, false, true, 50ms);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
  for (const auto& [key, g] : grants.take_due(t + 2ms)) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 10}, {1, 11}, {3, 13}}));
  ASSERT_TRUE(grants.next_due());
  EXPECT_GE(*grants.next_due(), t + 50ms);
  EXPECT_EQ(grants.take_due(t + 2ms).size(), 0u);
  EXPECT_EQ(grants.take_due(t + 100ms).size(), 1u);
  EXPECT_FALSE(grants.next_due());
}

// The receive thread's flushes (take_due with `hold`) hold back a grant queued `may_hold` for
// kHoldFor or kHoldPackets packets of its stream; a pressing total or a grant that may not be
// held (a resend answered) ends the hold, a due grant takes its session's held ones along, and
// a flush that does not hold takes them all.
TEST(StreamGrants, AHeldGrantStaysUntilItsTimeOrPacketsAndNoLonger) {
  using Clock = std::chrono::steady_clock;
  using Grants = channels::ChannelState::StreamGrants;
  using Keys = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  auto keys_of = [](const Grants::Pending& taken) {
    Keys keys;
    for (const auto& [key, g] : taken) keys.push_back(key);
    return keys;
  };
  Grants grants;
  grants.queue(1, 10, 100, 1, false, false, {}, true);
  const auto queued = Clock::now();
  EXPECT_TRUE(grants.any_held());
  EXPECT_TRUE(grants.take_due(queued, true).empty());
  EXPECT_FALSE(grants.held_due(queued));
  EXPECT_TRUE(grants.held_due(queued + Grants::kHoldFor));
  EXPECT_EQ(keys_of(grants.take_due(queued + Grants::kHoldFor, true)), (Keys{{1, 10}}));
  EXPECT_FALSE(grants.any_held());

  // Each case starts with a grant held on stream 20 of session 2, another on stream 30 of
  // session 3, and queues once more as the case says; `due`: what a flush that holds takes.
  struct Case {
    const char* what;
    std::function<void(Grants&)> then;
    Keys due;
  };
  const std::vector<Case> cases = {
      {"nothing more", [](Grants&) {}, {}},
      {"the packets it waits for",
       [](Grants& g) {
         for (std::uint32_t i = 1; i < Grants::kHoldPackets; ++i) g.queue(2, 20, 100 + i, 1 + i, false, false, {}, true);
       },
       {{2, 20}}},
      {"a pressing total", [](Grants& g) { g.queue(2, 20, 9000, 2, false, true, {}, true); }, {{2, 20}}},
      {"a resend answered", [](Grants& g) { g.queue(2, 20, 100, 1, false); }, {{2, 20}}},
      {"another stream's due grant", [](Grants& g) { g.queue(2, 21, 100, 1, false); }, {{2, 20}, {2, 21}}},
  };
  for (const auto& c : cases) {
    Grants g;
    g.queue(2, 20, 100, 1, false, false, {}, true);
    g.queue(3, 30, 100, 1, false, false, {}, true);
    c.then(g);
    EXPECT_EQ(keys_of(g.take_due(Clock::now(), true)), c.due) << c.what;
    EXPECT_TRUE(g.any_held()) << c.what << ": session 3's grant is still held";
    const Keys left = c.due.empty() ? Keys{{2, 20}, {3, 30}} : Keys{{3, 30}};
    EXPECT_EQ(keys_of(g.take_due(Clock::now())), left) << c.what << ": a flush that does not hold";
    EXPECT_FALSE(g.any_held()) << c.what;
  }
}

// A packet taken in queues a grant the receive thread may hold back; a resend of a packet the
// stream has already, whose sender lacks the acknowledgement, queues one that goes at once.
TEST_F(ChannelIntake, TheGrantOfAPacketTakenInMayBeHeldAndThatOfAResendMayNot) {
  using Clock = std::chrono::steady_clock;
  PeerLink peer(runtime, *node, 7);
  // Asked as of a moment before the packet came, so a slow machine cannot pass the hold's end
  // between the two.
  const auto before = Clock::now();
  peer.deliver(events_handler(), 0x0000, {{1}}, 31, 0, transport::kFlagReliable);
  EXPECT_TRUE(ctx->pending_grants->any_held());
  EXPECT_TRUE(ctx->pending_grants->take_due(before, true).empty());
  peer.deliver(events_handler(), 0x0000, {{1}}, 31, 0, transport::kFlagReliable);
  EXPECT_FALSE(ctx->pending_grants->any_held());
  EXPECT_EQ(ctx->pending_grants->take_due(Clock::now(), true).size(), 1u);
}

TEST_F(ChannelIntake, VrpcFramesGoToTheRegistrationTheyNameOrToAllWhenUntargeted) {
  PeerLink peer(runtime, *node, 7);
  const std::uint16_t hint = 0x4242;
  std::vector<std::pair<int, rpc::RpcInboundEvent>> seen;
  auto reg = [&](int which, std::uint64_t channel) {
    return rpc_tables::InboundRegistration{
        static_cast<std::uint64_t>(which), channel,
        std::make_shared<const rpc_tables::InboundHandler>(
            [&seen, which](const rpc::RpcInboundEvent& e) { seen.emplace_back(which, e); })};
  };
  ctx->rpc_inbound->write(hint, [&](auto& m) { m[hint] = {reg(1, 0xA1), reg(2, 0xB2)}; });

  auto targeted = [](std::uint64_t channel, std::size_t size) {
    Bytes f(size, 0);
    f[0] = 0x11;
    if (size >= 32) core::store_le(f.data() + 24, channel);
    return f;
  };
  const Bytes untargeted{0x01, 2, 3};
  peer.deliver(events_handler(), 0x0000, {untargeted, targeted(0xA1, 40), targeted(0xA1, 30), targeted(0xCC, 40)}, 1,
               0, 0, hint, 0x0F0F);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].first, 1);
  EXPECT_EQ(seen[1].first, 2);
  EXPECT_EQ(seen[1].second.channel_hash, 0xB2u);
  EXPECT_EQ(seen[2].first, 1);
  EXPECT_EQ(seen[2].second.payload.size(), 40u);
  EXPECT_EQ(seen[2].second.origin_hash, 0x0F0Fu);
  EXPECT_EQ(seen[2].second.from_node, 7u);
  // Frames of a hint with registrations never reach the bus.
  EXPECT_TRUE(drain(1).empty());
}

struct RecordingEngine final : hooks::BlobTransferEngine {
  std::vector<std::pair<std::uint64_t, std::size_t>> data;
  std::vector<std::pair<std::uint64_t, std::string>> failed;
  void on_data(std::uint64_t stream_id, std::uint64_t, std::span<const transport::SharedBytes> frames) override {
    data.emplace_back(stream_id, frames.size());
  }
  bool node_alive() const override { return true; }
  rt::awaitable<void> on_request(std::uint64_t, std::uint64_t, std::array<std::uint8_t, 32>) override { co_return; }
  void finish_failed(std::uint64_t stream_id, std::string reason) override { failed.emplace_back(stream_id, reason); }
};

TEST_F(ChannelIntake, BlobDataStreamsGoToTheEngineAndOtherIdsToTheBus) {
  PeerLink peer(runtime, *node, 7);
  auto engine = std::make_shared<RecordingEngine>();
  node_access::hooks(*node).set_blob_transfer(engine);
  const std::uint64_t blob = 0x2000000000000004ull;
  const std::uint64_t not_blob = blob | (1ull << 48);
  peer.deliver(events_handler(), 0x0000, {{1}, {2}}, blob);
  peer.deliver(events_handler(), 0x0000, {{1}}, not_blob);
  ASSERT_EQ(engine->data.size(), 1u);
  EXPECT_EQ(engine->data[0], (std::pair<std::uint64_t, std::size_t>{blob, 2}));
  // Both ids fall on one shard: the one event there is the non-blob stream's.
  ASSERT_EQ(node_access::inbound(*node).shard_for(blob), node_access::inbound(*node).shard_for(not_blob));
  EXPECT_EQ(drain(not_blob).size(), 1u);
}

TEST_F(ChannelIntake, WithoutConfigurationsSubscriptionsFollowTheHostsPolicy) {
  PeerLink peer(runtime, *node, 7);
  // Every case asks under the same nonce, each to be decided anew: no memory of answers given.
  ctx->membership_answers.reset();
  struct Case {
    bool permissive;
    std::uint8_t policy;
    bool admitted;
    bool fallback;
  };
  for (const Case c : {Case{false, 0, false, false}, Case{true, 1, true, false}, Case{true, 2, false, false},
                       Case{true, 0, true, true}}) {
    ctx->permissive_channels = c.permissive;
    ctx->unconfigured_channel_policy = c.policy;
    peer.deliver(membership_handler(), 0x0A00, {subscribe("news", 11)});
    auto a = ack(peer);
    ASSERT_TRUE(a) << c.permissive << int(c.policy);
    EXPECT_EQ(a->nonce, 11u);
    EXPECT_EQ(a->accepted, c.admitted);
    EXPECT_EQ(a->reason, c.admitted ? std::nullopt : std::optional(AckReason::Unauthorized));
    EXPECT_EQ(ctx->permissive_fallback_used->load(), c.fallback);
    const channel::ChannelId id(*channel::ChannelName::create("news"));
    EXPECT_EQ(ctx->roster->is_subscribed(7, id), c.admitted);
    ctx->roster->remove(id, 7);
  }
}

TEST_F(ChannelIntake, OwnerBoundPrefixesAdmitOnlyTheSendersOwnOriginSuffix) {
  PeerLink peer(runtime, *node, 7);
  const auto entity = identity::EntityKeypair::generate().entity_id();
  node_access::peers(*node).peer_entity_ids()->write(7, [&](auto& m) { m[7] = entity; });
  ctx->configs.registry = std::make_shared<channel::ChannelConfigRegistry>();
  ASSERT_TRUE(ctx->configs.registry->install_rpc_service_defaults("svc"));
  const std::string own = "svc.replies." + identity::origin_hash_hex(identity::origin_hash_of(entity));
  peer.deliver(membership_handler(), 0x0A00, {subscribe(own, 1), subscribe("svc.replies.0000000000000001", 2),
                                              subscribe("other", 3)});
  std::vector<channel::Ack> acks;
  while (auto a = ack(peer)) acks.push_back(*a);
  ASSERT_EQ(acks.size(), 3u);
  std::sort(acks.begin(), acks.end(), [](auto& x, auto& y) { return x.nonce < y.nonce; });
  EXPECT_TRUE(acks[0].accepted);
  EXPECT_EQ(acks[1].reason, AckReason::Unauthorized);
  EXPECT_EQ(acks[2].reason, AckReason::UnknownChannel);
}

TEST_F(ChannelIntake, ChannelLimitThrottleAndMalformedRequests) {
  PeerLink peer(runtime, *node, 7);
  ctx->permissive_channels = true;
  ctx->max_channels_per_peer = 2;
  auto one = [&](Bytes frame) {
    peer.deliver(membership_handler(), 0x0A00, {frame});
    return ack(peer);
  };
  EXPECT_TRUE(one(subscribe("a", 1))->accepted);
  EXPECT_TRUE(one(subscribe("b", 2))->accepted);
  EXPECT_EQ(one(subscribe("c", 3))->reason, AckReason::TooManyChannels);
  EXPECT_TRUE(one(subscribe("a", 4))->accepted);  // held already: not counted

  // A token length of 10 with 9 token bytes does not decode: no answer at all.
  Bytes bad = subscribe("a", 5);
  bad.push_back(10);
  bad.push_back(0);
  bad.insert(bad.end(), 9, 0xEE);
  EXPECT_FALSE(one(bad));

  // A throttled peer is refused before its channel is looked up.
  ctx->throttle.threshold = 2;
  intake::record_auth_failure(*ctx->auth_failures, 7, ctx->throttle);
  intake::record_auth_failure(*ctx->auth_failures, 7, ctx->throttle);
  ctx->configs.registry = std::make_shared<channel::ChannelConfigRegistry>();
  EXPECT_EQ(one(subscribe("unknown", 6))->reason, AckReason::RateLimited);

  // Unsubscribing is always answered with acceptance and drops the membership.
  channel::Unsubscribe un{*channel::ChannelName::create("a"), 7};
  auto a = one(*channel::encode(un));
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->accepted);
  EXPECT_FALSE(ctx->roster->is_subscribed(7, channel::ChannelId(*channel::ChannelName::create("a"))));
}

// Refusals for channels not configured here do not feed the authentication throttle; failed
// authorisations do.
TEST_F(ChannelIntake, OnlyFailedAuthorisationsCountTowardsTheThrottle) {
  PeerLink peer(runtime, *node, 7);
  auto one = [&](Bytes frame) {
    peer.deliver(membership_handler(), 0x0A00, {frame});
    return ack(peer);
  };
  ctx->throttle.threshold = 2;
  ctx->configs.registry = std::make_shared<channel::ChannelConfigRegistry>();
  for (std::uint64_t n = 1; n <= 4; ++n) EXPECT_EQ(one(subscribe("unknown", n))->reason, AckReason::UnknownChannel) << n;
  ctx->configs.registry.reset();  // no configuration and not permissive: every request is unauthorised
  EXPECT_EQ(one(subscribe("a", 5))->reason, AckReason::Unauthorized);
  EXPECT_EQ(one(subscribe("a", 6))->reason, AckReason::Unauthorized);
  EXPECT_EQ(one(subscribe("a", 7))->reason, AckReason::RateLimited);
}

TEST_F(ChannelIntake, AnAckCompletesOnlyTheRequestOfThePeerItWentTo) {
  PeerLink peer(runtime, *node, 7);
  PeerLink other(runtime, *node, 8, 11);
  auto [tx, rx] = rt::oneshot<channels::MembershipAck>();
  ctx->membership_acks->write(99, [&](auto& m) { m.emplace(99, std::pair{std::uint64_t{7}, std::move(tx)}); });
  const Bytes ack_frame = *channel::encode(channel::Ack{99, false, AckReason::TooManyChannels});
  other.deliver(membership_handler(), 0x0A00, {ack_frame});
  EXPECT_TRUE(ctx->membership_acks->contains(99));
  peer.deliver(membership_handler(), 0x0A00, {ack_frame});
  EXPECT_FALSE(ctx->membership_acks->contains(99));
  auto got = rt::block_on(runtime, rx.recv());
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->admitted);
  EXPECT_EQ(got->reason, static_cast<std::uint8_t>(AckReason::TooManyChannels));
  // Acks are never answered.
  EXPECT_FALSE(other.receive(100ms));
}

}  // namespace
}  // namespace vyx::mesh::node
