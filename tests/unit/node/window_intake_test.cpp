#include <gtest/gtest.h>

#include <thread>

#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/window_intake.h"
#include "support/node_access.h"
#include "transport/stream_ack_ranges.h"
#include "transport/stream_control.h"
#include "unit/node/intake_link.h"
#include "unit/node/node_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using intake::IntakePacket;
using testing::le64;
using testing::PeerLink;

class WindowIntake : public testing::NodeTest {
 protected:
  void SetUp() override {
    node = make();
    ctx = std::make_unique<intake::WindowIntakeCtx>(intake::window_intake_ctx(node_access::intake_uses(*node)));
  }
  template <void (*H)(const intake::WindowIntakeCtx&, const IntakePacket&)>
  auto handler() {
    return [this](const IntakePacket& p) { H(*ctx, p); };
  }
  // Records a sent reliable packet of `stream` with `sequence` and one event.
  static void store_sent(transport::VyxSession& s, std::uint64_t stream, std::uint64_t sequence, Bytes event) {
    auto st = s.get_or_create_stream_for_packet(stream, true);
    auto owner = std::make_shared<Bytes>(std::move(event));
    auto d = std::make_shared<transport::RetransmitDescriptor>();
    d->events = {ByteView(*owner)};
    d->owner = owner;
    d->sequence = sequence;
    d->stream_id = stream;
    d->flags = transport::kFlagReliable;
    ASSERT_TRUE(st->with_reliability([&](transport::ReliabilityMode& m) { return m.on_send(d); }));
  }

  std::shared_ptr<MeshNode> node;
  std::unique_ptr<intake::WindowIntakeCtx> ctx;
};

TEST_F(WindowIntake, GrantsOfTheWrongSizeOrForClosedStreamsAreIgnored) {
  PeerLink peer(runtime, *node, 7);
  auto stream = peer.node_side->get_or_create_stream(3);
  auto grant = [](std::uint64_t id, std::size_t size) {
    const auto a = transport::StreamGrant{id, 0, 0}.encode();
    Bytes f(a.begin(), a.end());
    f.resize(size, 0);
    return f;
  };
  constexpr auto H = &intake::handle_stream_grant;
  peer.deliver(handler<H>(), transport::SUBPROTOCOL_STREAM_GRANT, {grant(3, 23), grant(3, 25), grant(3, 24), grant(99, 24)},
               transport::CONTROL_STREAM_ID);
  EXPECT_EQ(stream->credit_grants_received(), 1u);
  peer.node_side->close_stream(3);
  auto again = peer.node_side->get_or_create_stream(3);
  peer.deliver(handler<H>(), transport::SUBPROTOCOL_STREAM_GRANT, {grant(3, 24)}, transport::CONTROL_STREAM_ID);
  EXPECT_EQ(again->credit_grants_received(), 0u);  // quarantined while the tombstone lives
}

// A node that answered a routed handshake showed the initiator no mark. An initiator that
// showed it takes the grant telling the reach is told that this node takes it too: its short
// grants are answered with the notice (a grant of the longer form naming the control stream),
// again after the gap should the first have been lost, until a grant of its own tells its reach.
// A peer that showed no reach mark, or was answered with the marks, is sent nothing new.
TEST_F(WindowIntake, APeerOwedTheReachNoticeIsSentItAtItsShortGrantsUntilItTellsItsReach) {
  struct Case {
    const char* name;
    testing::LinkMarks marks;
    bool owed;
  };
  const auto short_grant = transport::StreamGrant{3, 100, 1}.encode();
  const auto long_grant = transport::StreamGrant{3, 200, 2, 128}.encode();
  constexpr auto H = &intake::handle_stream_grant;
  std::uint64_t id = 30;
  for (const Case c : {Case{"the reach mark, answered with none", {true, true, true}, true},
                       Case{"the reach mark, answered with the marks", {true, true, false}, false},
                       Case{"the pieces mark alone", {true, false, true}, false},
                       Case{"no mark", {false, false, true}, false}}) {
    SCOPED_TRACE(c.name);
    ++id;
    PeerLink peer(runtime, *node, id, static_cast<std::uint8_t>(id), 0, c.marks);
    peer.node_side->get_or_create_stream(3);
    auto notices = [&] {
      std::size_t n = 0;
      while (auto r = peer.receive(30ms)) {
        EXPECT_EQ(r->header.subprotocol_id, transport::SUBPROTOCOL_STREAM_GRANT);
        EXPECT_EQ(r->header.stream_id, transport::CONTROL_STREAM_ID);
        EXPECT_EQ(r->events.size(), 1u);
        for (const auto& e : r->events) {
          EXPECT_EQ(transport::StreamGrant::decode(e), (transport::StreamGrant{transport::CONTROL_STREAM_ID, 0, 0, 0}));
        }
        ++n;
      }
      return n;
    };
    peer.deliver(handler<H>(), transport::SUBPROTOCOL_STREAM_GRANT, {short_grant, short_grant}, transport::CONTROL_STREAM_ID);
    peer.deliver(handler<H>(), transport::SUBPROTOCOL_STREAM_GRANT, {short_grant}, transport::CONTROL_STREAM_ID);
    EXPECT_EQ(notices(), c.owed ? 1u : 0u) << "one for the grants of a moment";
    std::this_thread::sleep_for(transport::VyxSession::kReachNoticeGap);
    peer.deliver(handler<H>(), transport::SUBPROTOCOL_STREAM_GRANT, {short_grant}, transport::CONTROL_STREAM_ID);
    EXPECT_EQ(notices(), c.owed ? 1u : 0u) << "again after the gap";
    EXPECT_EQ(peer.node_side->peer_takes_reach(), c.marks.peer_takes_reach && c.marks.peer_takes_pieces);
    peer.deliver(handler<H>(), transport::SUBPROTOCOL_STREAM_GRANT, {long_grant}, transport::CONTROL_STREAM_ID);
    EXPECT_TRUE(peer.node_side->peer_takes_reach()) << "a peer that tells its reach takes the grant that does";
    std::this_thread::sleep_for(4 * transport::VyxSession::kReachNoticeGap);
    peer.deliver(handler<H>(), transport::SUBPROTOCOL_STREAM_GRANT, {short_grant}, transport::CONTROL_STREAM_ID);
    EXPECT_EQ(notices(), 0u) << "nothing once the peer told its reach";
  }
}

// The notice, on the initiator's side: its sender takes the grant that tells the reach, which
// goes to it from then on; it names no stream, and none is made or granted.
TEST_F(WindowIntake, TheReachNoticeShowsThePeerTakesTheLongerGrantAndGrantsNothing) {
  PeerLink peer(runtime, *node, 7);
  auto stream = peer.node_side->get_or_create_stream(3);
  ASSERT_FALSE(peer.node_side->peer_takes_reach());
  const auto notice = transport::StreamGrant{transport::CONTROL_STREAM_ID, 0, 0, 0}.encode();
  peer.deliver(handler<&intake::handle_stream_grant>(), transport::SUBPROTOCOL_STREAM_GRANT, {notice},
               transport::CONTROL_STREAM_ID);
  EXPECT_TRUE(peer.node_side->peer_takes_reach());
  EXPECT_EQ(peer.node_side->stream_count(), 1u);
  EXPECT_EQ(stream->credit_grants_received(), 0u);
  EXPECT_FALSE(peer.receive(100ms)) << "nothing sent back";
}

TEST_F(WindowIntake, OneResendRequestPacketResendsThroughOneTaskToTheRequestsSource) {
  PeerLink peer(runtime, *node, 7);
  store_sent(*peer.node_side, 10, 0, {0xA0});
  store_sent(*peer.node_side, 11, 0, {0xB0});
  auto nack = [](std::uint64_t stream) {
    const auto a = transport::StreamNack{stream, {0, 0}}.encode();
    return Bytes(a.begin(), a.end());
  };
  constexpr auto H = &intake::handle_stream_nack;
  peer.deliver(handler<H>(), transport::SUBPROTOCOL_STREAM_NACK, {nack(10), Bytes(23, 0), nack(11), nack(12)},
               transport::CONTROL_STREAM_ID);
  std::vector<std::pair<std::uint64_t, Bytes>> got;
  while (auto r = peer.receive(300ms)) got.emplace_back(r->header.stream_id, r->events.at(0));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (std::pair<std::uint64_t, Bytes>{10, {0xA0}}));
  EXPECT_EQ(got[1], (std::pair<std::uint64_t, Bytes>{11, {0xB0}}));
  EXPECT_TRUE(testing::eventually([&] { return ctx->stream_counters->snapshot().retransmitted_packets == 2; }));
}

// A stream whose packets leave through the router's scheduler (a holder's replies) has its
// resends join its queue, behind the packets queued before them: sent straight to the socket
// under newer counters, they would push the peer's replay window past those. A full queue
// leaves the rest to the socket, and a stream without a queue resends straight away.
TEST_F(WindowIntake, AResendOfAScheduledStreamJoinsItsQueueBehindThePacketsQueuedBefore) {
  auto scheduler = node_access::transport(*node).router()->scheduler();
  ASSERT_TRUE(scheduler);
  PeerLink peer(runtime, *node, 7);
  for (std::uint64_t s = 0; s < 3; ++s) store_sent(*peer.node_side, 10, s, {static_cast<std::uint8_t>(0xA0 + s)});
  store_sent(*peer.node_side, 11, 0, {0xB0});
  scheduler->register_weight(10, 1, peer.id());
  // What the stream queued before the request, sealed under the session's earlier counters.
  auto builder = peer.node_side->builder_pool().get();
  const Bytes earlier{0xEE};
  const std::array<ByteView, 1> events{ByteView(earlier)};
  ASSERT_TRUE(scheduler->enqueue(
      transport::QueuedPacket{peer.address(), builder.build(10, 3, events, transport::kFlagReliable), 10, peer.id(), nullptr}));
  auto nack = [](std::uint64_t stream, std::uint64_t mask) {
    const auto a = transport::StreamNack{stream, {0, mask}}.encode();
    return Bytes(a.begin(), a.end());
  };
  peer.deliver(handler<&intake::handle_stream_nack>(), transport::SUBPROTOCOL_STREAM_NACK, {nack(10, 0b11), nack(11, 0)},
               transport::CONTROL_STREAM_ID);
  // The router is not running: only the stream without a queue resent.
  auto direct = peer.receive(300ms);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->header.stream_id, 11u);
  EXPECT_FALSE(peer.receive(100ms)) << "a resend of the scheduled stream went around its queue";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> order;  // (sequence, counter)
  while (auto q = scheduler->dequeue()) {
    EXPECT_EQ(q->stream_id, 10u);
    auto parsed = transport::ParsedPacket::parse(q->data, peer.address());
    ASSERT_TRUE(parsed);
    order.emplace_back(parsed->header.sequence, parsed->header.packet_counter);
  }
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0].first, 3u) << "the packet queued first leaves first";
  for (std::size_t i = 1; i < order.size(); ++i) {
    EXPECT_EQ(order[i].first, i - 1);
    EXPECT_GT(order[i].second, order[i - 1].second) << "counters leave in their order";
  }
  EXPECT_TRUE(testing::eventually([&] { return ctx->stream_counters->snapshot().retransmitted_packets == 4; }));
}

TEST_F(WindowIntake, AResetFailsABlobTransferAndClosesTheStreamEvenWhenQuarantined) {
  struct Engine final : hooks::BlobTransferEngine {
    std::vector<std::pair<std::uint64_t, std::string>> failed;
    void on_data(std::uint64_t, std::uint64_t, std::span<const transport::SharedBytes>) override {}
    bool node_alive() const override { return true; }
    rt::awaitable<void> on_request(std::uint64_t, std::uint64_t, std::array<std::uint8_t, 32>) override { co_return; }
    void finish_failed(std::uint64_t s, std::string r) override { failed.emplace_back(s, std::move(r)); }
  };
  auto engine = std::make_shared<Engine>();
  node_access::hooks(*node).set_blob_transfer(engine);
  PeerLink peer(runtime, *node, 7);
  const std::uint64_t blob = 0x2000000000000001ull;
  peer.node_side->get_or_create_stream(blob);
  peer.node_side->get_or_create_stream(5);
  constexpr auto H = &intake::handle_stream_reset;
  peer.deliver(handler<H>(), transport::SUBPROTOCOL_STREAM_RESET, {le64(blob), Bytes(7, 0), le64(777)},
               transport::CONTROL_STREAM_ID);
  ASSERT_EQ(engine->failed.size(), 1u);
  EXPECT_EQ(engine->failed[0], (std::pair<std::uint64_t, std::string>{blob, std::string(intake::kHolderResetReason)}));
  EXPECT_FALSE(peer.node_side->find_stream(blob));
  peer.node_side->close_stream(5);
  peer.node_side->get_or_create_stream(5);
  ASSERT_TRUE(peer.node_side->is_grant_quarantined(5));
  peer.deliver(handler<H>(), transport::SUBPROTOCOL_STREAM_RESET, {le64(5)}, transport::CONTROL_STREAM_ID);
  EXPECT_FALSE(peer.node_side->find_stream(5));
}

TEST_F(WindowIntake, AcknowledgementRangesReachTheStreamOnlyWhenValid) {
  PeerLink peer(runtime, *node, 7);
  for (std::uint64_t s = 0; s < 4; ++s) store_sent(*peer.node_side, 20, s, {static_cast<std::uint8_t>(s)});
  auto stream = peer.node_side->find_stream(20);
  auto pending = [&] { return stream->with_reliability([](transport::ReliabilityMode& m) { return m.has_pending(); }); };
  constexpr auto H = &intake::handle_stream_ack_ranges;
  const transport::SeqRange wrong_order[] = {{1, 2}, {3, 4}};
  peer.deliver(handler<H>(), transport::SUBPROTOCOL_STREAM_ACK_RANGES,
               {transport::StreamAckRanges::encode(20, 0, wrong_order)}, transport::CONTROL_STREAM_ID);
  EXPECT_TRUE(pending());
  const transport::SeqRange ranges[] = {{1, 4}};
  peer.deliver(handler<H>(), transport::SUBPROTOCOL_STREAM_ACK_RANGES, {transport::StreamAckRanges::encode(20, 0, ranges)},
               transport::CONTROL_STREAM_ID);
  // Only sequence 0 is left unacknowledged: a resend request for everything returns just it.
  auto left = stream->with_reliability([](transport::ReliabilityMode& m) { return m.on_nack(0, ~0ull); });
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]->sequence, 0u);
}

}  // namespace
}  // namespace vyx::mesh::node
