// Call frames of a reliable stream held behind a message in pieces that never completes: they go
// on to their handler at the wait's bound, on its timer, though no further packet arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "mesh/node/internal/rpc/rpc_tables.h"
#include "support/node_access.h"
#include "transport/pieces.h"
#include "transport/session.h"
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
  // One reliable packet of `events` on `stream` from a to b, under the channel hint `hint`.
  void send(std::uint64_t stream_id, std::uint16_t hint, const std::vector<Bytes>& events, std::uint8_t flags) {
    auto session = node_access::peers(*a).session_of(b->node_id());
    auto stream = session->get_or_create_stream(stream_id);
    std::vector<ByteView> views(events.begin(), events.end());
    auto builder = session->builder_pool().get();
    builder->channel_hint = hint;
    const auto p = builder->build_subprotocol(stream_id, stream->take_tx_seq(), views,
                                              static_cast<std::uint8_t>(transport::kFlagReliable | flags),
                                              transport::SUBPROTOCOL_EVENTS);
    (void)node_access::transport(*a).socket().try_send_to(p.view(), b->local_address());
  }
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

}  // namespace
}  // namespace vyx::mesh::node
