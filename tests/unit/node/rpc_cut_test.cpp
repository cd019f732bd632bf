// Answers in pieces that their owner cuts short part-way, as the RPC reply path sends them: on a
// caller's reply channel (the server knows no node for the caller), toward a caller that
// announces it drops a message no longer wanted and toward one that does not (a node of an
// older release); the room a cut message keeps; and the cut's wake of a send that waits.
#include <gtest/gtest.h>

#include "mesh/node/internal/channels/channels.h"
#include "mesh/node/internal/channels/publish.h"
#include "mesh/node/internal/intake/peers.h"
#include "transport/pieces.h"
#include "transport/send_cut.h"
#include "transport/session.h"
#include "unit/node/lossy_relay.h"
#include "unit/node/rpc_client_fixture.h"
#include "unit/node/traversal_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using Published = std::expected<void, bus::AdapterError>;

constexpr std::size_t kAnswerBytes = 1 << 20;

class CutSends : public testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> server = make(testing::rpc_node_config());
  std::shared_ptr<MeshNode> caller = make(testing::rpc_node_config());
  const channel::ChannelId reply = channel::ChannelId(*channel::ChannelName::create("answers"));
  const std::uint64_t stream_id = channels::publish_stream_id(reply.hash());
  std::optional<testing::LossyRelay> relay;
  std::shared_ptr<rpc::RpcNode> port;

  void SetUp() override {
    testing::link_nodes(*caller, *server, true);
    for (auto* n : {server.get(), caller.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
    relay.emplace(runtime, *server, *caller, 0);
    // The server's side of the caller's subscription to its reply channel.
    node_access::channels(*server).auth_guard()->allow_channel(caller->node_id(), reply.name());
    node_access::channels(*server).roster()->add_with_mode(reply, caller->node_id(), {});
    port = testing::rpc_port_of(server);
  }
  void TearDown() override {
    relay.reset();
    for (auto* n : {server.get(), caller.get()}) shutdown(*n);
  }

  // What the caller announced to the server: it takes pieces, and, unless it is of an older
  // release, drops the first pieces of a message no longer wanted.
  void caller_announces(bool takes_cuts) {
    std::vector<std::string> tags{std::string(transport::kPiecesTag)};
    if (takes_cuts) tags.emplace_back(transport::kCutMessagesTag);
    testing::announce_into(*server, caller->node_id(), std::move(tags));
  }
  // The caller's acknowledgements and grants are lost from now on (or arrive again): sends to
  // it stop once the stream's window is full.
  void hold_acknowledgements(bool held) {
    relay->drop_from_b_if(held ? std::function<bool(ByteView)>([](ByteView) { return true; }) : nullptr);
  }
  std::shared_ptr<transport::VyxSession> session() const {
    return node_access::peers(*server).session_of(caller->node_id());
  }
  std::uint64_t sent_on_stream() const {
    auto stream = session()->find_stream(stream_id);
    return stream ? stream->tx_seq() : 0;
  }
  // Returns once the sends to the caller stopped for want of acknowledgements.
  void wait_until_stalled() {
    std::uint64_t seen = 0;
    ASSERT_TRUE(testing::eventually([&] {
      const std::uint64_t now = sent_on_stream();
      const bool still = now != 0 && now == seen;
      seen = now;
      if (!still) std::this_thread::sleep_for(50ms);
      return still;
    }, 5s));
  }
  rt::JoinHandle<Published> publish(rpc::SendCutRef cut) {
    return runtime.handle().spawn(port->publish(reply, Bytes(kAnswerBytes, 0x5a), std::move(cut)));
  }
  // The publish made on a thread of the runtime that gives the answer: what has credit leaves
  // from there, the rest from a task of the node's.
  void publish_now(const rpc::SendCutRef& cut) {
    const Bytes answer(kAnswerBytes, 0x5a);
    auto settled = runtime.handle().spawn_blocking([&] { return port->publish_now(reply, answer, cut); });
    ASSERT_TRUE(settled.join());
  }
  std::vector<std::string> received_whole() {
    std::vector<std::string> out;
    for (std::uint16_t shard = 0; shard < caller->config().num_shards; ++shard) {
      for (auto& e : poll(*caller, shard, 100).events) {
        if (e.raw.size() == kAnswerBytes) out.emplace_back(e.raw.begin(), e.raw.end());
      }
    }
    return out;
  }
};

// Cut once some of its pieces have left (the window full, the caller's acknowledgements held
// back), from the waiting publish or from the one made on the thread that gives the answer:
// toward a caller that announces it, no further piece leaves, and the message's room among what
// the caller holds unfinished stays taken once the caller has acknowledged all that left (its
// pieces stay held there until its assembly gives up on them). Toward a caller that does not,
// the answer goes on and arrives whole.
TEST_F(CutSends, AnAnswerOnTheReplyChannelStopsPartWayOnlyTowardACallerThatAnnouncesIt) {
  struct Case {
    const char* name;
    bool takes_cuts;
    bool now;
  };
  const Case cases[] = {{"a caller that drops what it no longer wants", true, false},
                        {"the same, the publish made on the calling thread", true, true},
                        {"an older caller", false, false},
                        {"an older caller, the publish made on the calling thread", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    caller_announces(c.takes_cuts);
    const std::uint64_t before = sent_on_stream();
    const std::size_t room_before = session()->piece_send_budget().held();
    hold_acknowledgements(true);
    auto cut = std::make_shared<transport::SendCut>();
    std::optional<rt::JoinHandle<Published>> sending;
    if (c.now) {
      publish_now(cut);
    } else {
      sending.emplace(publish(cut));
    }
    wait_until_stalled();
    const std::uint64_t at_cut = sent_on_stream();
    ASSERT_GT(at_cut, before) << "some pieces left before the cut";
    cut->cut();
    hold_acknowledgements(false);
    if (sending) {
      ASSERT_TRUE(testing::eventually([&] { return sending->is_finished(); }, 10s));
      auto published = sending->join();
      EXPECT_EQ(published.has_value(), !c.takes_cuts) << (published ? "" : bus::message(published.error()));
    }
    if (c.takes_cuts) {
      auto stream = session()->find_stream(stream_id);
      ASSERT_TRUE(testing::eventually([&] {
        return stream->with_reliability([&](transport::ReliabilityMode& m) { return m.peer_cumulative() >= at_cut; });
      }, 5s));
      EXPECT_EQ(sent_on_stream(), at_cut) << "no piece left after the cut";
      EXPECT_GE(session()->piece_send_budget().held(), room_before + kAnswerBytes)
          << "the cut message's room is held on";
      EXPECT_TRUE(received_whole().empty());
    } else {
      std::vector<std::string> got;
      ASSERT_TRUE(testing::eventually([&] {
        for (auto& e : received_whole()) got.push_back(std::move(e));
        return !got.empty();
      }, 5s)) << "the older caller gets the whole answer";
      EXPECT_EQ(got.front(), std::string(kAnswerBytes, 0x5a));
      EXPECT_GT(sent_on_stream(), at_cut);
    }
  }
}

// A cut wakes the send it ends: one waiting for its turn behind another answer in pieces, and
// one waiting for credit, stop while the caller still grants nothing, not at the end of the wait.
TEST_F(CutSends, ACutEndsTheWaitOfItsSendAtOnce) {
  caller_announces(true);
  hold_acknowledgements(true);
  auto ahead_cut = std::make_shared<transport::SendCut>();
  auto ahead = publish(ahead_cut);
  wait_until_stalled();
  auto behind_cut = std::make_shared<transport::SendCut>();
  auto behind = publish(behind_cut);
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(behind.is_finished()) << "it waits for its turn on the stream";
  // Long enough that the stalled send asks for credit at its longest interval.
  std::this_thread::sleep_for(1500ms);
  struct Case {
    const char* name;
    transport::SendCut& cut;
    rt::JoinHandle<Published>& send;
  };
  for (const Case c : {Case{"waiting for its turn", *behind_cut, behind}, Case{"waiting for credit", *ahead_cut, ahead}}) {
    const auto cut_at = std::chrono::steady_clock::now();
    c.cut.cut();
    ASSERT_TRUE(testing::eventually([&] { return c.send.is_finished(); }, 2s)) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - cut_at, 100ms) << c.name;
    EXPECT_FALSE(c.send.join().has_value()) << c.name;
  }
  hold_acknowledgements(false);
}

}  // namespace
}  // namespace vyx::mesh::node
