// A peer that completed its handshake with the node under test (so that everything it sends is
// sealed, counted and taken in) and then sends well-formed frames with hostile content. Each
// family's table is sent by the hostile peer A over its real session with B; afterwards B must
// be up, exchange events with an honest peer C both ways, hold no more than its bounds, and have
// handed its bus nothing A did not honestly send.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "core/endian.h"
#include "mesh/capability/withdrawal_gate.h"
#include "mesh/channel/config_registry.h"
#include "mesh/channel/membership.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/session_packet.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "transport/pieces.h"
#include "transport/stream_ack_ranges.h"
#include "transport/stream_control.h"
#include "unit/node/intake_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using channels::ChannelPublisher;
using transport::SharedBytes;

constexpr std::uint64_t kStreamCap = 256;

MeshNodeConfig config() {
  auto c = testing::loopback_config();
  c.heartbeat_interval = 200ms;
  c.session_timeout = 30s;
  c.session_stream_limit = kStreamCap;
  return c;
}

channel::ChannelId channel_id(std::string_view name) { return channel::ChannelId(*channel::ChannelName::create(name)); }

Bytes piece(std::uint32_t id, std::uint32_t total, std::uint32_t offset, std::size_t n, std::uint8_t fill = 0xAB) {
  Bytes out(transport::PIECE_HEADER_SIZE + n, fill);
  core::store_le<std::uint32_t>(out.data() + transport::piece_offset::kMessageId, id);
  core::store_le<std::uint32_t>(out.data() + transport::piece_offset::kTotalLen, total);
  core::store_le<std::uint32_t>(out.data() + transport::piece_offset::kOffset, offset);
  return out;
}

// One packet the hostile peer seals: its subprotocol, stream, flags and events.
struct Frame {
  std::uint16_t subprotocol = intake::SUBPROTOCOL_EVENTS;
  std::uint64_t stream = 0;
  std::uint8_t flags = 0;
  std::vector<Bytes> events;
};

Frame piece_frame(std::uint64_t stream, Bytes p) {
  return Frame{intake::SUBPROTOCOL_EVENTS, stream, transport::kFlagPiece, {std::move(p)}};
}

class HostilePeer : public testing::IntakeTest {
 protected:
  std::shared_ptr<MeshNode> a = make(config());  // hostile
  std::shared_ptr<MeshNode> b = make(config());  // under test
  std::shared_ptr<MeshNode> c = make(config());  // honest
  const channel::ChannelId news = channel_id("news");
  int round = 0;

  void SetUp() override {
    for (auto* n : {b.get(), c.get()}) {
      auto registry = std::make_shared<channel::ChannelConfigRegistry>();
      registry->insert(channel::ChannelConfig(news));
      n->set_channel_configs(registry);
    }
    pair(*a, *b);  // a real handshake each, B accepting
    pair(*c, *b);
    for (auto* n : {a.get(), b.get(), c.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
    admit(*c, *b);
    admit(*b, *c);
  }
  void TearDown() override {
    for (auto* n : {a.get(), b.get(), c.get()}) shutdown(*n);
  }

  // `publisher`'s side of `sub`'s subscription to "news".
  void admit(MeshNode& publisher, const MeshNode& sub) {
    node_access::channels(publisher).auth_guard()->allow_channel(sub.node_id(), news.name());
    node_access::channels(publisher).roster()->add_with_mode(news, sub.node_id(), {});
  }

  std::shared_ptr<transport::VyxSession> a_at_b() const { return node_access::peers(*b).session_of(a->node_id()); }

  // Seals each frame on A's session with B and sends it to B, in order.
  void send(const std::vector<Frame>& frames) { send_from(*a, frames); }
  void send_from(MeshNode& from, const std::vector<Frame>& frames) {
    // The sender's end of the session B holds for it: its current one, or the one it staged
    // (a responder stages a new session of a peer it has a record of until it is proved).
    auto session = node_access::peers(from).session_of(b->node_id());
    const auto at_b = node_access::peers(*b).session_of(from.node_id());
    ASSERT_TRUE(at_b);
    if (!session || session->session_id() != at_b->session_id()) {
      session = node_access::peers(from).staged()->read(
          b->node_id(), [](const intake::PeerInfo* p) { return p ? p->session : nullptr; });
    }
    ASSERT_TRUE(session);
    ASSERT_EQ(session->session_id(), at_b->session_id());
    for (const auto& f : frames) {
      std::vector<ByteView> views(f.events.begin(), f.events.end());
      auto packet = intake::build_session_packet(*session, f.stream, f.subprotocol, views, f.flags);
      // The test's socket may be momentarily full; the node is not the one waiting.
      for (int tries = 0; tries < 1000; ++tries) {
        if (node_access::transport(from).socket().try_send_to(packet.view(), b->local_address())) break;
        std::this_thread::sleep_for(1ms);
      }
    }
  }

  // Every event B's bus holds now, as text.
  std::vector<std::string> drained(MeshNode& n) {
    std::vector<std::string> out;
    for (std::uint16_t shard = 0; shard < n.config().num_shards; ++shard) {
      for (auto& e : poll(n, shard, 10'000).events) out.emplace_back(e.raw.begin(), e.raw.end());
    }
    return out;
  }

  // C publishes to B and B to C, each once: both arrive within `limit`, and B's bus holds nothing
  // else.
  void honest_exchange_and_nothing_else(std::chrono::milliseconds limit = 5000ms) {
    ++round;
    const std::string to_b = "honest to b " + std::to_string(round);
    const std::string to_c = "honest to c " + std::to_string(round);
    auto sent = c->publish_now(ChannelPublisher{news, {}}, SharedBytes::copy_of(as_bytes(to_b)));
    ASSERT_TRUE(sent.has_value() && *sent) << "C's publish to B";
    sent = b->publish_now(ChannelPublisher{news, {}}, SharedBytes::copy_of(as_bytes(to_c)));
    ASSERT_TRUE(sent.has_value() && *sent) << "B's publish to C";
    std::vector<std::string> on_b, on_c;
    EXPECT_TRUE(testing::eventually([&] {
      for (auto& e : drained(*b)) on_b.push_back(std::move(e));
      for (auto& e : drained(*c)) on_c.push_back(std::move(e));
      return !on_b.empty() && !on_c.empty();
    }, limit));
    std::this_thread::sleep_for(50ms);
    for (auto& e : drained(*b)) on_b.push_back(std::move(e));
    EXPECT_EQ(on_b, std::vector<std::string>{to_b});
    EXPECT_EQ(on_c, std::vector<std::string>{to_c});
  }
};

// Pieces whose message id, whole length or offset lie, overlap with other bytes, or never finish.
// None reaches the bus but the messages A sends whole, once, whatever comes after them; a spoiled
// message is let go at once, and what a message that never finishes holds is its buffer and its
// pieces' entries.
TEST_F(HostilePeer, PiecesThatLieOverlapOrNeverFinishDeliverNothing) {
  constexpr std::uint32_t kTotal = 20'000;
  // What a message left waiting with `pieces` pieces holds: charged from its first piece for
  // the entries of the three pieces of 8,000 bytes it takes, and for any more it has.
  const auto waiting = [&](std::size_t pieces) {
    return kTotal + 4 + std::max<std::size_t>(pieces, 3) * transport::PieceAssembly::kPieceBookkeeping;
  };
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::size_t delivered;  // whole events on B's bus
    std::size_t held;       // bytes B's gathering holds afterwards
  };
  std::vector<Case> cases;
  cases.push_back({"a whole length that changes between pieces",
                   {piece_frame(0, piece(1, kTotal, 0, 8000)), piece_frame(0, piece(1, kTotal + 1, 8000, 8000)),
                    piece_frame(0, piece(1, kTotal, 8000, 8000)), piece_frame(0, piece(1, kTotal, 16000, 4000))},
                   0, waiting(2)});  // the pieces after the spoiling one start the message over
  cases.push_back({"an overlap with other bytes, then the rest",
                   {piece_frame(0, piece(2, kTotal, 0, 8000)), piece_frame(0, piece(2, kTotal, 7999, 8000, 0xCD)),
                    piece_frame(0, piece(2, kTotal, 8000, 8000)), piece_frame(0, piece(2, kTotal, 16000, 4000))},
                   0, waiting(2)});
  // Overlaps with the same bytes are what a held piece resent cut smaller brings: the message
  // is whole once its gaps are filled.
  cases.push_back({"overlaps with the same bytes",
                   {piece_frame(0, piece(10, kTotal, 0, 8000, 'w')), piece_frame(0, piece(10, kTotal, 4000, 8000, 'w')),
                    piece_frame(0, piece(10, kTotal, 8000, 8000, 'w')), piece_frame(0, piece(10, kTotal, 16000, 4000, 'w'))},
                   1, 0});
  cases.push_back({"data past the whole length",
                   {piece_frame(0, piece(3, kTotal, 0, 8000)), piece_frame(0, piece(3, kTotal, 12'001, 8000))}, 0,
                   waiting(1)});  // the first piece is left waiting
  cases.push_back({"a message that fits one packet, in pieces",
                   {piece_frame(0, piece(4, 1000, 0, 600)), piece_frame(0, piece(4, 1000, 600, 400))}, 0, 0});
  cases.push_back({"a message past the largest", {piece_frame(0, piece(5, transport::MAX_MESSAGE_SIZE + 1, 0, 8000))},
                   0, 0});
  cases.push_back({"empty pieces", {piece_frame(0, piece(6, kTotal, 0, 0)), piece_frame(0, piece(6, kTotal, 0, 0))},
                   0, 0});
  cases.push_back({"two pieces in one packet",
                   {Frame{intake::SUBPROTOCOL_EVENTS, 0, transport::kFlagPiece,
                          {piece(7, kTotal, 0, 8000), piece(7, kTotal, 8000, 8000)}}},
                   0, 0});
  cases.push_back({"a message whole, then all its pieces again, then a piece under its id",
                   {piece_frame(0, piece(8, kTotal, 0, 8000, 'w')), piece_frame(0, piece(8, kTotal, 8000, 8000, 'w')),
                    piece_frame(0, piece(8, kTotal, 16000, 4000, 'w')), piece_frame(0, piece(8, kTotal, 0, 8000, 'x')),
                    piece_frame(0, piece(8, kTotal, 8000, 8000, 'x')), piece_frame(0, piece(8, kTotal, 16000, 4000, 'x'))},
                   1, 0});
  std::vector<Frame> heads;  // the first pieces of many messages, never the rest
  for (std::uint32_t id = 100; id < 164; ++id) heads.push_back(piece_frame(0, piece(id, kTotal, 0, 8000)));
  cases.push_back({"the heads of many messages", heads, 0, 64 * waiting(1)});
  std::vector<Frame> tiny;  // one-byte pieces, each leaving a gap
  for (std::uint32_t at = 0; at < 4000; at += 2) tiny.push_back(piece_frame(0, piece(9, kTotal, at, 1)));
  cases.push_back({"one-byte pieces", tiny, 0, waiting(2000)});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = b->stats().pieces;
    send(c.frames);
    std::vector<std::string> got;
    testing::eventually([&] {
      for (auto& e : drained(*b)) got.push_back(std::move(e));
      return b->stats().pieces.bytes_held == before.bytes_held + c.held && got.size() >= c.delivered;
    }, 3000ms);
    std::this_thread::sleep_for(30ms);
    for (auto& e : drained(*b)) got.push_back(std::move(e));
    EXPECT_EQ(b->stats().pieces.bytes_held, before.bytes_held + c.held);
    ASSERT_EQ(got.size(), c.delivered);
    for (const auto& e : got) EXPECT_EQ(e, std::string(kTotal, 'w'));
    honest_exchange_and_nothing_else();
  }
  EXPECT_LE(b->stats().pieces.bytes_held, std::size_t{32} << 20);
}

// Fire-and-forget messages that never finish hold at most half of the node's room for messages
// in pieces, whichever peers sent them: a reliable message of another peer still finds room.
// Before, one peer's unfinished fire-and-forget messages could take all of it (the bound of one
// session's is larger than a small node's), and every peer's reliable messages waited until
// those timed out (30 s).
TEST_F(HostilePeer, UnfinishedFireAndForgetMessagesLeaveReliableOnesRoomInTheNode) {
  auto& room = *node_access::transport(*b).piece_budget();
  room.max_bytes = std::size_t{8} << 20;
  constexpr std::uint32_t kTotal = 1u << 20;
  const std::size_t each = transport::PieceAssembly::charge_for(kTotal, 8000);
  std::vector<Frame> heads;
  for (std::uint32_t id = 500; id < 516; ++id) heads.push_back(piece_frame(0, piece(id, kTotal, 0, 8000)));
  send(heads);
  const std::size_t unreliable = room.max_unreliable_bytes() / each * each;
  EXPECT_TRUE(testing::eventually([&] { return b->stats().pieces.refused >= 16 - unreliable / each; }, 3000ms));
  EXPECT_EQ(b->stats().pieces.bytes_held, unreliable);
  send_from(*c, {Frame{intake::SUBPROTOCOL_EVENTS, 9, transport::kFlagPiece | transport::kFlagReliable,
                       {piece(1, kTotal, 0, 8000)}}});
  EXPECT_TRUE(testing::eventually([&] { return b->stats().pieces.bytes_held == unreliable + each; }, 3000ms))
      << "the reliable message's first piece was refused";
}

// A peer that opens a stream for every packet it sends holds no more of the node's streams
// than the node's cap, even within one sweep of idle streams, and the node keeps its pace
// with the honest peer meanwhile: the packets cost it a few times what as many on one stream do.
TEST_F(HostilePeer, AStreamForEveryPacketStaysWithinTheCap) {
  constexpr std::uint64_t kPackets = 20'000;
  // The same count of packets on one stream, sealed, sent and taken in alike, then the honest
  // exchange: what this machine takes for them now, loaded or not.
  std::vector<Frame> one_stream(kPackets, Frame{intake::SUBPROTOCOL_EVENTS, 999'999, 0, {}});
  const auto baseline_started = std::chrono::steady_clock::now();
  send(one_stream);
  honest_exchange_and_nothing_else();
  const auto baseline = std::chrono::steady_clock::now() - baseline_started;

  // C's publish to B leaves after A's flood and waits behind it in B's socket: it arrives once B
  // has taken in what A sent before it, at the pace B takes in packets of new streams. On two
  // processors under the sanitizers that is some 3 times what the one stream's packets take, and
  // some 2 to 9 s beside another such program: the bound is ten times the baseline (at least
  // 5 s), for the exchange as for the whole, so that a publish lost or an honest session left
  // waiting past what this machine's pace accounts for still fails.
  const auto bound = std::max<std::chrono::nanoseconds>(5s, 10 * baseline);
  std::vector<Frame> frames;
  for (std::uint64_t s = 0; s < kPackets; ++s) frames.push_back(Frame{intake::SUBPROTOCOL_EVENTS, 1'000'000 + s, 0, {}});
  const auto started = std::chrono::steady_clock::now();
  send(frames);
  std::size_t most = 0;
  testing::eventually([&] {
    most = std::max(most, a_at_b()->stream_count());
    return false;
  }, 300ms);
  EXPECT_LE(most, 2 * kStreamCap);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(started + bound - std::chrono::steady_clock::now());
  honest_exchange_and_nothing_else(std::max<std::chrono::milliseconds>(left, 100ms));
  const auto took = std::chrono::steady_clock::now() - started;
  RecordProperty("one_stream_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(baseline).count()));
  RecordProperty("a_stream_each_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_LT(took, bound) << "one stream's packets took "
                         << std::chrono::duration_cast<std::chrono::milliseconds>(baseline).count() << " ms";
  EXPECT_TRUE(testing::eventually([&] { return a_at_b()->stream_count() <= kStreamCap; }, 2000ms))
      << a_at_b()->stream_count();
}

// Grants, resend requests, resets and acknowledgements that are absurd: for streams never
// opened, of the largest values, repeated, and for packets never sent. The node's own stream
// toward the peer keeps working, and no stream is made for any of them but the resuming reset's.
TEST_F(HostilePeer, AbsurdWindowControlLeavesTheNodeWorking) {
  using transport::SeqRange;
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  const auto grant = [](std::uint64_t stream, std::uint64_t consumed, std::uint64_t ack) {
    const auto e = transport::StreamGrant{stream, consumed, ack}.encode();
    return Bytes(e.begin(), e.end());
  };
  const auto nack = [](std::uint64_t stream, std::uint64_t base, std::uint64_t mask) {
    const auto e = transport::StreamNack{stream, {base, mask}}.encode();
    return Bytes(e.begin(), e.end());
  };
  const auto reset = [](std::uint64_t stream, std::optional<std::uint64_t> at) {
    return transport::StreamReset{stream, at}.encode();
  };
  const auto acks = [](std::uint64_t stream, std::uint64_t cumulative, std::vector<SeqRange> ranges) {
    return transport::StreamAckRanges::encode(stream, cumulative, ranges);
  };
  // B's own stream toward A: what B's publishes to A take (from here on A is sent what C is).
  admit(*b, *a);
  const channels::PublishConfig reliable{true, channels::OnFailure::kBestEffort, 32};
  auto to_a = b->publish_now(ChannelPublisher{news, reliable}, SharedBytes::copy_of(as_bytes(std::string("first"))));
  ASSERT_TRUE(to_a.has_value() && *to_a);
  ASSERT_TRUE(testing::eventually([&] { return drained(*a).size() == 1; }));
  ASSERT_TRUE(testing::eventually([&] { return drained(*c).size() == 1; }));
  std::vector<std::uint64_t> b_streams;
  a_at_b()->for_each_stream([&](std::uint64_t id, const auto&) { b_streams.push_back(id); });

  struct Case {
    const char* name;
    std::uint16_t subprotocol;
    std::vector<Bytes> events;
  };
  std::vector<Case> cases = {
      {"grants for streams never opened", intake::SUBPROTOCOL_STREAM_GRANT,
       {grant(77, kMax, kMax), grant(78, 1, 0), grant(kMax, kMax, kMax)}},
      {"resend requests for packets never sent", intake::SUBPROTOCOL_STREAM_NACK,
       {nack(77, 0, kMax), nack(kMax, kMax, kMax), nack(79, kMax - 1, 1)}},
      {"acknowledgements for packets never sent", intake::SUBPROTOCOL_STREAM_ACK_RANGES,
       {acks(77, kMax, {{kMax - 2, kMax - 1}}), acks(80, 5, {{7, 9}, {1, 3}})}},
      {"resets for streams never opened", intake::SUBPROTOCOL_STREAM_RESET,
       {reset(81, std::nullopt), reset(82, kMax), reset(83, 0)}},
  };
  for (const std::uint64_t s : b_streams) {
    cases.push_back({"grants of the largest totals, repeated, on the node's own stream", intake::SUBPROTOCOL_STREAM_GRANT,
                     {grant(s, kMax, kMax), grant(s, kMax, kMax), grant(s, 0, 0), grant(s, kMax / 2, 3)}});
    cases.push_back({"resend requests far past what the node sent, on its own stream", intake::SUBPROTOCOL_STREAM_NACK,
                     {nack(s, kMax, kMax), nack(s, 1u << 20, kMax), nack(s, 0, kMax)}});
    cases.push_back({"acknowledgements past what the node sent, on its own stream", intake::SUBPROTOCOL_STREAM_ACK_RANGES,
                     {acks(s, kMax, {{0, 1}}), acks(s, 1000, {{kMax - 1, kMax}})}});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int repeat = 0; repeat < 3; ++repeat) send({Frame{c.subprotocol, c.subprotocol, 0, c.events}});
    honest_exchange_and_nothing_else();
    std::size_t made = 0;
    a_at_b()->for_each_stream([&](std::uint64_t id, const auto&) {
      if (id >= 77 && id <= 81) ++made;
      if (id == kMax) ++made;
    });
    EXPECT_EQ(made, 0u);
  }
  // B still sends A what it publishes, on the stream the hostile frames named.
  to_a = b->publish_now(ChannelPublisher{news, reliable}, SharedBytes::copy_of(as_bytes(std::string("second"))));
  ASSERT_TRUE(to_a.has_value() && *to_a) << message((*to_a).error());
  EXPECT_EQ((*to_a)->delivered, 2u);
  std::vector<std::string> on_a;
  EXPECT_TRUE(testing::eventually([&] {
    for (auto& e : drained(*a)) on_a.push_back(std::move(e));
    return !on_a.empty() && on_a.back() == "second";
  }));
}

// Membership requests for channels the node does not serve, leaves of channels never joined,
// answers to requests never made, and joins past the per-peer limit: refused or ignored, the
// roster holds only what the node admitted, within its limit.
TEST_F(HostilePeer, MembershipFramesForChannelsThatDoNotExist) {
  std::vector<Bytes> frames;
  std::uint64_t nonce = 1;
  const auto encode = [](const channel::MembershipMsg& m) { return *channel::encode(m); };
  for (int i = 0; i < 200; ++i) {
    const auto name = *channel::ChannelName::create("nowhere-" + std::to_string(i));
    frames.push_back(encode(channel::Subscribe{name, nonce++, std::nullopt, std::nullopt}));
    frames.push_back(encode(channel::Unsubscribe{name, nonce++}));
    frames.push_back(encode(channel::Ack{nonce++, true, std::nullopt}));
  }
  for (int i = 0; i < 3; ++i) frames.push_back(encode(channel::Subscribe{*channel::ChannelName::create("news"), 1'000'000, std::nullopt, std::nullopt}));
  std::vector<Frame> packets;
  for (std::size_t at = 0; at < frames.size(); at += 20) {
    Frame f{intake::SUBPROTOCOL_CHANNEL_MEMBERSHIP, intake::SUBPROTOCOL_CHANNEL_MEMBERSHIP, 0, {}};
    for (std::size_t i = at; i < std::min(frames.size(), at + 20); ++i) f.events.push_back(frames[i]);
    packets.push_back(std::move(f));
  }
  send(packets);
  honest_exchange_and_nothing_else();
  auto roster = node_access::channels(*b).roster();
  EXPECT_EQ(roster->channels_for_peer_count(a->node_id()), 1u);  // "news", which B serves
  EXPECT_TRUE(roster->is_subscribed(a->node_id(), news));
  EXPECT_LE(node_access::channels(*b).membership_answers()->size(), 2000u);
}

// Route withdrawals from A: for B itself, for A, for C (whose route at B is C's own direct one,
// not through A) and for twenty thousand destinations B never heard of, each sent twice. B keeps
// its route to C, remembers no more pairs than its gate's bound, and goes on with C as before.
TEST_F(HostilePeer, WithdrawalsOfRoutesThePeerNeverCarried) {
  const auto withdrawal = [](std::uint64_t destination, std::uint64_t sequence) {
    Bytes out(16);
    core::store_le(out.data(), destination);
    core::store_le(out.data() + 8, sequence);
    return out;
  };
  const auto table = node_access::transport(*b).routing_table();
  ASSERT_TRUE(table->observe(c->node_id()).has_value());
  std::vector<Frame> frames;
  for (int repeat = 0; repeat < 2; ++repeat) {
    Frame named{intake::SUBPROTOCOL_ROUTE_WITHDRAWAL, intake::SUBPROTOCOL_ROUTE_WITHDRAWAL, 0,
                {withdrawal(b->node_id(), 1), withdrawal(a->node_id(), 1), withdrawal(c->node_id(), ~std::uint64_t{0})}};
    frames.push_back(named);
    for (std::uint64_t d = 0; d < 20'000; d += 200) {
      Frame f{intake::SUBPROTOCOL_ROUTE_WITHDRAWAL, intake::SUBPROTOCOL_ROUTE_WITHDRAWAL, 0, {}};
      for (std::uint64_t i = d; i < d + 200; ++i) f.events.push_back(withdrawal(0x7700'0000'0000 + i, 1));
      frames.push_back(std::move(f));
    }
  }
  send(frames);
  honest_exchange_and_nothing_else();
  EXPECT_TRUE(table->observe(c->node_id()).has_value());
  const std::size_t remembered = node_access::announce(*b).withdrawal_gate()->size();
  EXPECT_GE(remembered, capability::WithdrawalSeqGate::kRetained);  // they were taken in, and trimmed
  EXPECT_LE(remembered, capability::WithdrawalSeqGate::kHighWater);
}

// A peer that has B make session after session with it (a started node takes no first message
// but the routed kind, so here B is the one that connects, to a peer that accepts), each session
// left with messages in pieces that never finish: each new session replaces the last, whose
// gathering goes with it, so B holds one session's worth for the peer, and its descriptors and
// threads stay as they were.
TEST_F(HostilePeer, ManySessionsFromOnePeerHoldOneSessionsWorth) {
  constexpr std::uint32_t kTotal = 1 << 20;
  // Each message charged from its first piece for the entries of the pieces of 8,000 bytes it takes.
  const std::size_t one_session =
      8 * (std::size_t{kTotal} + 4 + (kTotal + 7'999) / 8'000 * transport::PieceAssembly::kPieceBookkeeping);
  auto h = make(config());  // never started: it only accepts and sends
  const std::size_t held_before = b->stats().pieces.bytes_held;
  const std::size_t fds = testing::fd_count();
  const std::size_t threads = testing::thread_count();
  std::uint64_t last_session = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    pair(*b, *h);
    auto session = node_access::peers(*b).session_of(h->node_id());
    ASSERT_TRUE(session);
    EXPECT_NE(session->session_id(), last_session);
    last_session = session->session_id();
    std::vector<Frame> heads;
    for (std::uint32_t id = 0; id < 8; ++id) heads.push_back(piece_frame(0, piece(id, kTotal, 0, 8000)));
    send_from(*h, heads);
    ASSERT_TRUE(testing::eventually([&] { return b->stats().pieces.bytes_held >= held_before + one_session; }));
    EXPECT_LE(b->stats().pieces.bytes_held, held_before + one_session);
  }
  honest_exchange_and_nothing_else();
  EXPECT_EQ(node_access::peers(*b).peers()->size(), 3u);  // A, C and H
  EXPECT_LE(testing::fd_count(), fds + 2);
  EXPECT_LE(testing::thread_count(), threads + 2);
  shutdown(*h);
}

}  // namespace
}  // namespace vyx::mesh::node
