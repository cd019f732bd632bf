// Call frames of a reliable stream held behind a message in pieces that never completes: they go
// on to their handler at the wait's bound, on its timer, though no further packet arrives; and
// at once, with no further packet either, once what they wait behind is withdrawn (the head
// dropped here, or the gap or the call given up by the sender's reset).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "mesh/node/internal/rpc/rpc_tables.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/rpc/pending.h"
#include "support/node_access.h"
#include "transport/pieces.h"
#include "transport/session.h"
#include "transport/stream_control.h"
#include "unit/node/node_fixture.h"
#include "unit/node/node_link.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;

class HeldFrames : public testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> a = make();
  std::shared_ptr<MeshNode> b = make();
  void SetUp() override {
    testing::link_nodes(*a, *b, true);
    ASSERT_EQ(start(*a), StartOutcome::kStarted);
    ASSERT_EQ(start(*b), StartOutcome::kStarted);
  }
  void TearDown() override {
    shutdown(*a);
    shutdown(*b);
  }
  // One reliable packet of `events` on `stream` from a to b, under the channel hint `hint`;
  // `skip` sequence numbers are taken first and never sent.
  void send(std::uint64_t stream_id, std::uint16_t hint, const std::vector<Bytes>& events, std::uint8_t flags,
            int skip = 0) {
    auto session = node_access::peers(*a).session_of(b->node_id());
    auto stream = session->get_or_create_stream(stream_id);
    for (int i = 0; i < skip; ++i) (void)stream->take_tx_seq();
    std::vector<ByteView> views(events.begin(), events.end());
    auto builder = session->builder_pool().get();
    builder->channel_hint = hint;
    const auto p = builder->build_subprotocol(stream_id, stream->take_tx_seq(), views,
                                              static_cast<std::uint8_t>(transport::kFlagReliable | flags),
                                              transport::SUBPROTOCOL_EVENTS);
    (void)node_access::transport(*a).socket().try_send_to(p.view(), b->local_address());
  }
  // a's reset of `stream_id`, telling b the stream goes on at `resume_at` (what lies below it
  // given up).
  void send_reset(std::uint64_t stream_id, std::uint64_t resume_at) {
    auto session = node_access::peers(*a).session_of(b->node_id());
    const Bytes reset = transport::StreamReset{stream_id, resume_at}.encode();
    const std::vector<ByteView> views{reset};
    auto builder = session->builder_pool().get();
    const auto p = builder->build_subprotocol(transport::CONTROL_STREAM_ID, session->next_control_seq(), views, 0,
                                              transport::SUBPROTOCOL_STREAM_RESET);
    (void)node_access::transport(*a).socket().try_send_to(p.view(), b->local_address());
  }
  // Counts b's frames of 3 bytes under `hint`, for the channel `channel_hash`; a message in
  // pieces for it is wanted while `wanted` says so.
  void count_frames(std::uint16_t hint, std::uint64_t channel_hash, std::atomic<int>& frames,
                    std::function<bool()> wanted = {}) {
    rpc_tables::InboundRegistration r;
    r.handler_id = 1;
    r.channel_hash = channel_hash;
    r.handler = std::make_shared<const rpc_tables::InboundHandler>([&frames](const rpc::RpcInboundEvent& e) {
      if (e.payload.size() == 3) ++frames;
    });
    if (wanted) r.wants = std::make_shared<const rpc_tables::WantsMessage>([wanted](ByteView) { return wanted(); });
    node_access::rpc(*b).inbound_handlers()->write(hint, [&](auto& m) { m[hint].push_back(r); });
  }
  // The pieces of a call frame of 20 000 bytes targeting `channel_hash`.
  static std::vector<transport::SharedBytes> call_in_pieces(std::uint64_t channel_hash) {
    Bytes message(20'000, 7);
    message[0] = 0x10;
    core::store_le<std::uint64_t>(message.data() + 24, channel_hash);
    auto pieces = transport::cut_into_pieces(message, 1);
    EXPECT_GE(pieces.size(), 2u);
    return pieces;
  }
  static Bytes bytes_of(const transport::SharedBytes& b) { return Bytes(b.view().begin(), b.view().end()); }
};

TEST_F(HeldFrames, FramesBehindAMessageThatStoppedGoOnAtTheBoundWithoutAnotherPacket) {
  constexpr std::uint16_t kHint = 0x4321;
  constexpr std::uint64_t kStream = 0x77;
  std::atomic<int> frames{0};
  rpc_tables::InboundRegistration r;
  r.handler_id = 1;
  r.channel_hash = 0xabcd0000'00004321;
  r.handler = std::make_shared<const rpc_tables::InboundHandler>([&](const rpc::RpcInboundEvent& e) {
    if (e.payload.size() == 3) ++frames;
  });
  node_access::rpc(*b).inbound_handlers()->write(kHint, [&](auto& m) { m[kHint].push_back(r); });

  // The head of a message of two pieces, whose second piece never comes, then a frame behind it.
  const Bytes message(20'000, 7);
  const auto pieces = transport::cut_into_pieces(message, 1);
  ASSERT_GE(pieces.size(), 2u);
  send(kStream, kHint, {Bytes(pieces[0].view().begin(), pieces[0].view().end())}, transport::kFlagPiece);
  send(kStream, kHint, {Bytes{1, 2, 3}}, 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(frames.load(), 0) << "the frame waits for the message ahead of it";
  // The wait's bound is 8 s from the head's arrival; nothing more is sent.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(testing::eventually([&] { return frames.load() == 1; }, 10'000ms))
      << "the frame stays held until another packet comes";
  const auto waited = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(waited, 7s);
}

// A head dropped here (its call withdrawn at the peer's verdict, or given up by its caller) or
// the sender's reset past what a frame waits for (a gap it gave up, or the one piece a head
// waited for, its call broken by the reset): the frame goes on at once, though no further packet
// comes. The tree before held it until the bound, 8 s on.
TEST_F(HeldFrames, FramesBehindWhatWasWithdrawnGoOnAtOnceWithoutAnotherPacket) {
  constexpr std::uint16_t kHint = 0x4321;
  constexpr std::uint64_t kChannel = 0xabcd0000'00004321;
  constexpr std::uint64_t kCall = 0x5151;
  const auto pending = node_access::rpc(*b).pending();
  std::atomic<int> frames{0};
  count_frames(kHint, kChannel, frames, [pending] { return pending->contains(kCall); });
  (void)pending->register_unary(kCall, a->node_id(), 0);
  const auto pieces = call_in_pieces(kChannel);
  struct Case {
    const char* name;
    std::uint64_t stream;
    std::function<void(std::uint64_t)> hold;      // what makes the frame wait
    std::function<void(std::uint64_t)> withdraw;  // what ends the wait
  };
  const Case cases[] = {
      {"a head dropped at the peer's verdict", 0x71,
       [&](std::uint64_t s) {
         send(s, kHint, {bytes_of(pieces[0])}, transport::kFlagPiece);
         send(s, kHint, {Bytes{1, 2, 3}}, 0);
       },
       [&](std::uint64_t s) { streams::drop_waiting_messages(node_access::peers(*b), a->node_id(), 0, {s}); }},
      {"a gap given up", 0x72, [&](std::uint64_t s) { send(s, kHint, {Bytes{1, 2, 3}}, 0, 1); },
       [&](std::uint64_t s) { send_reset(s, 1); }},
      {"the piece a head waited for given up, its call broken", 0x73,
       [&](std::uint64_t s) {
         (void)pending->register_unary(kCall, a->node_id(), s);
         send(s, kHint, {bytes_of(pieces[0])}, transport::kFlagPiece);
         send(s, kHint, {Bytes{1, 2, 3}}, 0, 1);
       },
       [&](std::uint64_t s) { send_reset(s, 2); }},
      {"the call a head answers given up here", 0x74,
       [&](std::uint64_t s) {
         (void)pending->register_unary(kCall, a->node_id(), s);
         send(s, kHint, {bytes_of(pieces[0])}, transport::kFlagPiece);
         send(s, kHint, {Bytes{1, 2, 3}}, 0);
       },
       [&](std::uint64_t) { EXPECT_TRUE(pending->remove(kCall)); }},
  };
  for (const auto& c : cases) {
    frames = 0;
    c.hold(c.stream);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(frames.load(), 0) << c.name << ": the frame waits";
    const auto t0 = std::chrono::steady_clock::now();
    c.withdraw(c.stream);
    EXPECT_TRUE(testing::eventually([&] { return frames.load() == 1; }, 10'000ms)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << c.name << ": the frame went on at the bound only";
  }
}

}  // namespace
}  // namespace vyx::mesh::node
