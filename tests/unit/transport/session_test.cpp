#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "core/endian.h"
#include "transport/mono_clock.h"
#include "transport/pieces.h"
#include "transport/route_hop.h"
#include "transport/session.h"

namespace vyx::transport {
namespace {

using namespace std::chrono_literals;

crypto::SecretKey key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k;
  k.fill(fill);
  return crypto::SecretKey(k);
}

// The two ends of one session: each side's send keys are the other's receive keys.
SessionKeys keys_for(bool initiator) {
  SessionKeys k;
  k.session_id = 0x1122334455667788;
  k.tx_key = key(initiator ? 1 : 2);
  k.rx_key = key(initiator ? 2 : 1);
  k.route_hop_tx_key = key(initiator ? 3 : 4);
  k.route_hop_rx_key = key(initiator ? 4 : 3);
  return k;
}

const SocketAddress kPeer = SocketAddress::v4(0x7f000001, 9000);

class Sessions : public ::testing::Test {
 protected:
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<VyxSession> a = *VyxSession::create(keys_for(true), kPeer, 4, false, clock);
  std::shared_ptr<VyxSession> b = *VyxSession::create(keys_for(false), kPeer, 4, false, clock);

  static ParsedPacket parse(const SharedBytes& datagram) {
    return *ParsedPacket::parse(SharedBytes::copy_of(datagram.view()), kPeer);
  }
};

TEST_F(Sessions, PoolSizeZeroIsRefused) {
  EXPECT_FALSE(VyxSession::create(keys_for(true), kPeer, 0, false).has_value());
}

TEST_F(Sessions, ExplicitStreamsTakeEpochsInOrderAndReopeningChangesNothing) {
  const std::uint64_t first = a->open_stream_full(10, true, 3, 1000);
  EXPECT_GT(first, 0u);
  EXPECT_EQ(a->open_stream_full(11, false, 1, 0), first + 1);
  EXPECT_EQ(a->open_stream_full(12, false, 0, 100), first + 2);
  EXPECT_EQ(a->open_stream_full(10, false, 9, 5), first);
  // Another session (say one that replaced this when its peer started again under the same
  // identity) gives the same stream id an epoch of its own: a handle of this one names nothing there.
  EXPECT_GT(b->open_stream_full(10, true, 3, 1000), first + 2);
  auto s = a->find_stream(10);
  EXPECT_TRUE(s->reliable());
  EXPECT_EQ(s->tx_window(), 1000u);
  EXPECT_EQ(s->fairness_weight(), 3);
  EXPECT_EQ(a->find_stream(12)->fairness_weight(), 1) << "weight 0 becomes 1";
  auto implicit = a->get_or_create_stream(20);
  EXPECT_EQ(implicit->epoch(), 0u);
  EXPECT_EQ(implicit->tx_window(), StreamState::kDefaultWindowBytes);
  EXPECT_FALSE(implicit->reliable());
  EXPECT_TRUE(a->get_or_create_stream_for_packet(21, true)->reliable());
}

TEST_F(Sessions, TransmitCreditIsTakenReturnedAndGranted) {
  const std::uint64_t epoch = a->open_stream_full(1, false, 1, 1000);
  auto got = a->try_acquire_tx_credit_inner(1, epoch, 1000);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sequence, 0u);
  EXPECT_EQ(a->try_acquire_tx_credit_inner(1, epoch, 1).error(), TxCreditRefusal::kBackpressure);
  auto s = a->find_stream(1);
  EXPECT_EQ(s->backpressure_events(), 1u);
  EXPECT_EQ(a->try_acquire_tx_credit_inner(1, epoch + 1, 1).error(), TxCreditRefusal::kStreamGone);
  EXPECT_EQ(a->try_acquire_tx_credit_inner(99, std::nullopt, 1).error(), TxCreditRefusal::kStreamGone);

  got->guard = TxSlotGuard();  // dropping an armed guard returns its credit
  EXPECT_EQ(s->tx_credit_remaining(), 1000u);
  EXPECT_EQ(s->tx_bytes_consumed(), 0u);

  auto sent = a->try_acquire_tx_credit_inner(1, std::nullopt, 600);
  sent->guard.disarm();
  EXPECT_EQ(s->tx_credit_remaining(), 400u);
  a->apply_credit_grant(1, 5000, 0);  // more than was ever sent: only 600 counts
  EXPECT_EQ(s->tx_credit_remaining(), 1000u);
  EXPECT_EQ(s->granted_watermark(), 600u);
  a->apply_credit_grant(1, 600, 0);
  EXPECT_EQ(s->tx_credit_remaining(), 1000u) << "an old total grants nothing";
  EXPECT_EQ(s->credit_grants_received(), 2u);
}

TEST_F(Sessions, AGuardOutlivingItsStreamLeavesTheNewStreamAlone) {
  const std::uint64_t first = a->open_stream_full(1, false, 1, 1000);
  auto got = a->try_acquire_tx_credit_inner(1, std::nullopt, 300);
  a->close_stream(1);
  a->open_stream_full(1, false, 1, 1000);
  got->guard = TxSlotGuard();
  EXPECT_EQ(a->find_stream(1)->tx_credit_remaining(), 1000u);
  EXPECT_EQ(a->find_stream(1)->epoch(), first + 1);
}

TEST_F(Sessions, ClosedStreamsAreQuarantinedForTwoSeconds) {
  a->open_stream_full(1, false, 1, 1000);
  a->close_stream(1);
  a->close_stream(2);  // absent: no tombstone
  EXPECT_FALSE(a->is_grant_quarantined(2));
  clock->advance(1900ms);
  EXPECT_TRUE(a->is_grant_quarantined(1));
  a->open_stream_full(1, false, 1, 1000);
  a->apply_credit_grant(1, 10, 0);
  EXPECT_EQ(a->find_stream(1)->credit_grants_received(), 0u) << "a late grant cannot reach the new stream";
  clock->advance(100ms);
  EXPECT_FALSE(a->is_grant_quarantined(1));
}

TEST_F(Sessions, GivingUpTheHeldPacketsFreesThemAndLeavesTheStreamsToResume) {
  const std::uint64_t epoch = a->open_stream_full(1, true, 1, 1000);
  a->get_or_create_stream(2);  // holds nothing
  std::weak_ptr<RetransmitDescriptor> first;
  for (std::uint64_t seq : {0, 1}) {
    auto held = std::make_shared<RetransmitDescriptor>();
    held->stream_id = 1;
    held->sequence = seq;
    if (seq == 0) first = held;
    a->find_stream(1)->with_reliability([&](ReliabilityMode& m) { ASSERT_TRUE(m.on_send(std::move(held))); });
  }

  EXPECT_EQ(a->give_up_held_packets(), 2u);
  // The latest packet stays only as the stream's credit probe.
  EXPECT_TRUE(first.expired()) << "nothing keeps the packet for a resend";
  ASSERT_TRUE(a->find_stream(1));
  EXPECT_EQ(a->find_stream(1)->epoch(), epoch) << "the stream stays, with its numbering";
  a->find_stream(1)->with_reliability([](ReliabilityMode& m) {
    EXPECT_FALSE(m.has_pending());
    EXPECT_TRUE(m.take_failed()) << "the peer is to be told where the stream goes on";
    EXPECT_EQ(m.resume()->sequence, 2u);
  });
  EXPECT_EQ(a->give_up_held_packets(), 0u);
}

TEST_F(Sessions, EvictionRemovesIdleThenLeastRecentlyActiveStreams) {
  for (std::uint64_t id : {1, 2, 3}) a->get_or_create_stream(id)->set_last_activity_ns(1000 + id);
  a->evict_idle_streams(std::chrono::nanoseconds::max(), 2);
  EXPECT_EQ(a->stream_count(), 2u);
  EXPECT_FALSE(a->find_stream(1));
  EXPECT_TRUE(a->is_grant_quarantined(1));
  a->get_or_create_stream(4);  // active now
  a->evict_idle_streams(1s, 100);
  EXPECT_EQ(a->stream_count(), 1u) << "streams 2 and 3 were idle since 1970";
  clock->advance(2s);
  a->evict_idle_streams(1s, 100);
  EXPECT_FALSE(a->is_grant_quarantined(2)) << "old tombstones are purged";
}

// A large frame whose pieces stop coming part-way: the session's sweep (the node's heartbeat runs
// it) lets the message go once its last piece is older than the time-out, and the node's room
// for messages in pieces, which the message held, takes another session's message again.
TEST_F(Sessions, TheSweepLetsGoOfAMessageWhosePiecesStoppedComingAndItsRoomComesBack) {
  constexpr std::size_t kTotal = 20'000;
  auto budget = std::make_shared<PieceBudget>();
  budget->max_bytes = PieceAssembly::charge_for(kTotal);  // one such message at a time, node-wide
  const Bytes event(kTotal, 0x5a);
  const auto first_of = [&](std::uint32_t id) { return cut_into_pieces(event, id, 8000); };
  const auto stalled = first_of(1);
  ASSERT_EQ(stalled.size(), 3u);
  PieceAssembly& here = a->pieces(budget);
  PieceAssembly& there = b->pieces(budget);
  EXPECT_EQ(here.add(1, stalled[0].view(), clock->now()).outcome, PieceAssembly::Outcome::kIncomplete);
  clock->advance(20s);
  EXPECT_EQ(here.add(1, stalled[1].view(), clock->now()).outcome, PieceAssembly::Outcome::kIncomplete);
  // Its last piece never comes: another session's message has no room meanwhile.
  EXPECT_EQ(there.add(1, first_of(2)[0].view(), clock->now()).outcome, PieceAssembly::Outcome::kNoRoom);

  clock->advance(29s);  // within the time-out of the latest piece
  a->evict_idle_streams(std::chrono::nanoseconds::max(), 100);
  EXPECT_EQ(here.messages_held(), 1u);
  EXPECT_EQ(budget->held.load(), PieceAssembly::charge_for(kTotal, 8000));

  clock->advance(2s);
  a->evict_idle_streams(std::chrono::nanoseconds::max(), 100);
  EXPECT_EQ(here.messages_held(), 0u);
  EXPECT_EQ(here.bytes_held(), 0u);
  EXPECT_EQ(budget->held.load(), 0u);
  EXPECT_EQ(budget->timed_out.load(), 1u);
  const auto waiting = first_of(2);
  EXPECT_EQ(there.add(1, waiting[0].view(), clock->now()).outcome, PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(there.add(1, waiting[1].view(), clock->now()).outcome, PieceAssembly::Outcome::kIncomplete);
  EXPECT_EQ(there.add(1, waiting[2].view(), clock->now()).outcome, PieceAssembly::Outcome::kComplete);
  EXPECT_EQ(budget->held.load(), 0u);
}

// Streams the peer names in its packets: past an eighth over the cap, the least recently active
// go at once, down to the cap (the stream just made stays); the sweep of many streams over the
// cap finds the ones to drop in one walk, not one walk each.
TEST_F(Sessions, StreamsThePeerNamesStayNearTheCap) {
  for (std::uint64_t id = 1; id <= 8; ++id) a->get_or_create_stream_for_packet(id, false, 8)->set_last_activity_ns(id);
  a->get_or_create_stream_for_packet(9, false, 8)->set_last_activity_ns(9);  // one over: within the slack
  EXPECT_EQ(a->stream_count(), 9u);
  a->get_or_create_stream_for_packet(10, false, 8);  // active now
  EXPECT_EQ(a->stream_count(), 8u);
  for (std::uint64_t id : {1, 2}) EXPECT_FALSE(a->find_stream(id)) << id;
  for (std::uint64_t id : {3, 9, 10}) EXPECT_TRUE(a->find_stream(id)) << id;
  EXPECT_TRUE(a->is_grant_quarantined(1));
  a->get_or_create_stream_for_packet(3, false, 8);  // an existing stream is only found
  EXPECT_EQ(a->stream_count(), 8u);

  constexpr std::uint64_t kMany = 60'000;
  for (std::uint64_t id = 100; id < 100 + kMany; ++id) a->get_or_create_stream(id)->set_last_activity_ns(id);
  const auto started = std::chrono::steady_clock::now();
  a->evict_idle_streams(std::chrono::nanoseconds::max(), 16);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(a->stream_count(), 16u);
  EXPECT_TRUE(a->find_stream(10));  // the most recently active of all, then the latest 15 made
  for (std::uint64_t id = 100 + kMany - 15; id < 100 + kMany; ++id) EXPECT_TRUE(a->find_stream(id)) << id;
}

TEST_F(Sessions, HeartbeatLayoutAndVerification) {
  const SharedBytes hb = a->build_heartbeat();
  ASSERT_EQ(hb.size(), 84u);
  const std::uint8_t* p = hb.data();
  EXPECT_EQ(core::load_le<std::uint16_t>(p), 0x5659);
  EXPECT_EQ(p[2], 1);
  EXPECT_EQ(p[3], 0x20);
  EXPECT_EQ(core::load_le<std::uint32_t>(p + 12), a->nonce_prefix());
  EXPECT_EQ(core::load_le<std::uint64_t>(p + 24), a->session_id());
  for (std::size_t i : {4, 5, 6, 7, 8, 9, 10, 11, 32, 40, 48, 56, 64, 67}) EXPECT_EQ(p[i], 0) << i;
  const std::uint64_t counter = core::load_le<std::uint64_t>(p + 16);
  EXPECT_EQ(core::load_le<std::uint64_t>(a->build_heartbeat().data() + 16), counter + 1) << "the session's shared counter";

  b->set_last_activity_ns(1);
  auto bad_tag = Bytes(hb.view().begin(), hb.view().end());
  bad_tag[80] ^= 1;
  EXPECT_FALSE(b->verify_and_touch_heartbeat(parse(SharedBytes::copy_of(bad_tag))));
  for (std::size_t size : {15, 17}) {
    ParsedPacket wrong = parse(hb);
    Bytes body(wrong.payload.view().begin(), wrong.payload.view().end());
    body.resize(size);
    wrong.payload = SharedBytes::copy_of(body);
    EXPECT_FALSE(b->verify_and_touch_heartbeat(wrong)) << size << "-byte payload";
  }
  EXPECT_EQ(b->last_activity_ns(), 1u) << "nothing refreshed by refused heartbeats";
  EXPECT_TRUE(b->verify_and_touch_heartbeat(parse(hb)));
  EXPECT_GT(b->last_activity_ns(), 1u);
  b->set_last_activity_ns(1);
  EXPECT_FALSE(b->verify_and_touch_heartbeat(parse(hb))) << "replayed";
  EXPECT_EQ(b->last_activity_ns(), 1u);
}

TEST_F(Sessions, ReceivingCountsBytesForTheNextGrant) {
  auto s = b->get_or_create_stream_for_packet(5, true);
  auto d = s->accept_received(0, 700);
  EXPECT_TRUE(d.deliver);
  EXPECT_EQ(d.grant_consumed, 700u);
  EXPECT_FALSE(s->accept_received(0, 700).deliver) << "duplicate";
  d = s->accept_received(1, 300);
  EXPECT_EQ(d.grant_consumed, 1000u);
  EXPECT_EQ(s->rx_seq(), 1u);
  EXPECT_EQ(s->rx_credit_limit(), StreamState::kDefaultWindowBytes + 1000u);
}

TEST_F(Sessions, AGrantPressesOnceAQuarterWindowWasConsumedSinceTheLastBuilt) {
  auto s = b->get_or_create_stream_for_packet(6, true);
  const std::uint64_t quarter = StreamState::kDefaultWindowBytes / 4;
  EXPECT_FALSE(s->grant_pressing(quarter - 1));
  EXPECT_TRUE(s->grant_pressing(quarter));
  s->note_grant_built(quarter + 10);
  EXPECT_FALSE(s->grant_pressing(2 * quarter)) << "counted from the last grant built";
  EXPECT_TRUE(s->grant_pressing(2 * quarter + 10));
  s->note_grant_built(5);
  EXPECT_TRUE(s->grant_pressing(2 * quarter + 10)) << "an older total does not move the mark back";
  auto unbounded = StreamState::new_full_with_epoch(true, 1, 0, 0);
  EXPECT_FALSE(unbounded->grant_pressing(1u << 30)) << "no receive window, no credit to wait for";
}

// A protected-hop frame as the peer's forwarding side builds it.
Bytes hop_frame(std::uint64_t session_id, std::uint64_t seq, ByteView payload) {
  Bytes f(36 + payload.size() + 16, 0);
  f[0] = 'H';
  f[1] = 'R';
  core::store_le<std::uint64_t>(f.data() + 2, session_id);
  core::store_le<std::uint64_t>(f.data() + 10, seq);
  f[18] = 'R';
  f[19] = 'T';
  f[20] = 16;    // ttl
  f[22] = 0xF3;  // flags: upper bits are cleared on the way out
  core::store_le<std::uint32_t>(f.data() + 24, 0xAABBCCDD);
  core::store_le<std::uint64_t>(f.data() + 28, 77);
  std::copy(payload.begin(), payload.end(), f.begin() + 36);
  const auto tag = route_hop::compute_tag(key(3).view(), session_id, seq,
                                          std::span<const std::uint8_t, 18>(f.data() + 18, 18), payload);
  std::copy(tag.begin(), tag.end(), f.end() - 16);
  return f;
}

TEST_F(Sessions, RouteHopFramesAreAuthenticatedAndReplayChecked) {
  const Bytes payload = {1, 2, 3};
  auto open = [&](std::uint64_t seq) { return b->open_route_hop(hop_frame(a->session_id(), seq, payload)); };
  const Bytes frame = hop_frame(a->session_id(), 1000, payload);  // the result's views point into it
  auto first = b->open_route_hop(frame);
  ASSERT_TRUE(first);
  EXPECT_EQ(Bytes(first->payload.begin(), first->payload.end()), payload);
  EXPECT_EQ(first->destination, 77u);
  EXPECT_EQ(first->source_id, 0xAABBCCDDu);
  EXPECT_EQ(first->routing_bytes, (std::array<std::uint8_t, 4>{16, 0, 0x03, 0}));
  EXPECT_EQ(open(1000).error(), RouteHopError::kReplay);
  EXPECT_EQ(open(871).error(), RouteHopError::kReplay) << "129 below: too old";
  EXPECT_TRUE(open(872));
  EXPECT_EQ(open(872).error(), RouteHopError::kReplay);

  auto tampered = hop_frame(a->session_id(), 2000, payload);
  tampered[20] = 15;
  EXPECT_EQ(b->open_route_hop(tampered).error(), RouteHopError::kBadTag);
  auto no_rt = hop_frame(a->session_id(), 2000, payload);
  no_rt[19] = 'X';
  EXPECT_EQ(b->open_route_hop(no_rt).error(), RouteHopError::kMissingRoutingHeader);
  auto no_hr = hop_frame(a->session_id(), 2000, payload);
  no_hr[0] = 'X';
  EXPECT_EQ(b->open_route_hop(no_hr).error(), RouteHopError::kWrongMagic);
  EXPECT_EQ(b->open_route_hop(ByteView(no_hr).first(51)).error(), RouteHopError::kWrongMagic);
}

TEST_F(Sessions, RouteHopWindowShifts) {
  // A shift of exactly 128 keeps only the old highest (seen); 129 clears the window, leaving
  // it too old. Either way 1000 is refused and 1001 is still accepted once.
  for (const std::uint64_t next : {1128, 1129}) {
    auto s = *VyxSession::create(keys_for(false), kPeer, 1, false, clock);
    auto open = [&](std::uint64_t seq) { return s->open_route_hop(hop_frame(a->session_id(), seq, {})); };
    ASSERT_TRUE(open(1000));
    ASSERT_TRUE(open(next));
    EXPECT_EQ(open(1000).error(), RouteHopError::kReplay) << next;
    EXPECT_TRUE(open(1001)) << next;
    EXPECT_FALSE(open(1001)) << next;
    EXPECT_FALSE(open(999)) << next;
  }
}


// The estimate is the least sample of the latest two windows that had samples: a queue's wait
// in some samples does not raise it, and a path that became slower shows within two windows.
TEST(SessionRoundTrip, TheLeastSampleOfTheLatestTwoWindows) {
  SessionRoundTrip rtt;
  EXPECT_FALSE(rtt.estimate());
  const MonoInstant t0 = ManualClock().now();
  const auto w = SessionRoundTrip::kWindow;
  struct Step {
    std::chrono::nanoseconds at;
    std::chrono::milliseconds sample;
    std::chrono::milliseconds estimate;
  };
  for (const Step& s : {
           Step{0s, 30ms, 30ms},
           Step{1s, 50ms, 30ms},           // a sample behind a full queue
           Step{2s, 20ms, 20ms},
           Step{w + 1s, 60ms, 20ms},       // the path became slower: the window before still counts
           Step{2 * w + 2s, 70ms, 60ms},   // two windows on, it no longer does
           Step{10 * w, 80ms, 70ms},       // after windows without samples, the last that had some
       }) {
    rtt.sample(s.sample, t0 + s.at);
    EXPECT_EQ(rtt.estimate(), std::chrono::nanoseconds(s.estimate)) << "sample at " << s.at.count() << " ns";
  }
}

// What a session's streams exchange measures its round trip, nothing added on the wire: the
// first packet back on a stream this side opened (a fetcher's request and its data), data that
// came past the limit a grant raised (a receiver that only takes in), and a reliable sender's
// acknowledgements.
TEST_F(Sessions, TheRoundTripComesFromWhatTheStreamsExchange) {
  EXPECT_FALSE(a->round_trip());
  auto pull = a->get_or_create_stream(10);
  (void)pull->take_tx_seq();
  clock->advance(90ms);
  (void)pull->accept_received(0, 1200);
  EXPECT_EQ(a->round_trip(), std::chrono::nanoseconds(90ms));

  // A stream the peer opened measures nothing when this side answers on it.
  auto served = a->get_or_create_stream(11);
  (void)served->accept_received(0, 100);
  (void)served->take_tx_seq();
  clock->advance(1ms);
  (void)served->accept_received(1, 100);
  EXPECT_EQ(a->round_trip(), std::chrono::nanoseconds(90ms));

  // The pull's grant of its first 1,200 bytes lets the sender send up to 1,200 + the window;
  // the packet that goes past that came after a later grant reached the sender.
  const std::uint64_t limit = 1200 + pull->rx_window();
  pull->note_grant_built(1200);
  clock->advance(40ms);
  std::uint64_t total = 1200;
  std::uint64_t seq = 1;
  while (total + 1200 <= limit) {
    (void)pull->accept_received(seq++, 1200);
    total += 1200;
  }
  EXPECT_EQ(a->round_trip(), std::chrono::nanoseconds(90ms)) << "nothing past the limit yet";
  (void)pull->accept_received(seq, 1200);
  EXPECT_EQ(a->round_trip(), std::chrono::nanoseconds(40ms));

  (void)a->open_stream_full(12, true, 1, 65536);
  auto sent = a->find_stream(12);
  auto d = std::make_shared<RetransmitDescriptor>();
  d->stream_id = 12;
  d->flags = kFlagReliable;
  ASSERT_TRUE(sent->with_reliability([&](ReliabilityMode& m) { return m.on_send(d); }));
  clock->advance(25ms);
  sent->with_reliability([](ReliabilityMode& m) { m.on_ack(1); });
  EXPECT_EQ(a->round_trip(), std::chrono::nanoseconds(25ms));
  EXPECT_FALSE(b->round_trip()) << "each session has its own";
}

}  // namespace
}  // namespace vyx::transport
