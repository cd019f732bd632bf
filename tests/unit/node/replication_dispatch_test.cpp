/*
 * Checks how replication messages are laid out in bytes and how they travel between two nodes. The
 * wire tests encode messages, read fields back at fixed offsets and feed damaged copies to the
 * decoder. The dispatch tests start two linked nodes, send from one and look at what the other
 * hands to its inbound router, a recorder that keeps messages in arrival order. Sends finish
 * before delivery does, so those tests poll the recorder rather than read it straight after a
 * send. The last test moves a large answer over the replication stream and then compares the
 * sender's window with what the receiver would accept.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "core/endian.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/channel_intake.h"
#include "mesh/node/internal/transfer/transfer.h"
#include "mesh/node/replication.h"
#include "support/node_access.h"
#include "transport/reliable_stream.h"
#include "unit/node/node_fixture.h"
#include "unit/node/node_link.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using namespace transfer::replication;
using testing::eventually;

// The id is derived from the name, so a separate call with the same name gives an id that compares
// equal to the one a message carried.
ChannelId channel_named(std::string_view name) { return ChannelId::from_name(name); }

// The event's hash is likewise taken from an event built again from the same text, which lets the
// tests compare hashes without keeping the event they sent.
bus::RawEvent raw_event(std::string_view text) { return bus::RawEvent::from_text(text); }

// What a router was handed, in order.
class ReplicationRecorder final : public ReplicationInboundRouter {
 public:
  // Accepts whatever it gets: the error side would hand the message back to the caller, and this
  // recorder never uses it.
  std::expected<void, Inbound> try_route(const ChannelId& channel, Inbound message) override {
    std::lock_guard lock(mu_);
    seen_.emplace_back(channel, std::move(message));
    return {};
  }
  // Returns a copy made under the lock, so a test can poll and index the result while further
  // messages are still being recorded.
  std::vector<std::pair<ChannelId, Inbound>> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<ChannelId, Inbound>> seen_;
};

TEST(ReplicationWire, EachKindHasItsExactLayout) {
  const auto ch = channel_named("orders");
  // Two tag bytes, the kind and the channel id open each frame. The id fills bytes 3 to 34, so the
  // fields that differ by kind start at offset 35. It indexes without a bounds check, so callers
  // assert the frame's size first.
  auto frame_ok = [&](const Bytes& b, std::uint8_t kind) {
    return b[0] == 0x00 && b[1] == 0x0E && b[2] == kind && std::equal(ch.bytes.begin(), ch.bytes.end(), b.begin() + 3);
  };

  const auto hb = encode(ReplicationHeartbeat{ch, 0x1122334455667788ull, 3, 42});
  // 35 bytes of head, 8 for the next sequence, 1 for the role and 8 for the send time make 52. The
  // size check is an ASSERT because the reads below would run past a shorter buffer.
  ASSERT_EQ(hb.size(), 52u);
  EXPECT_TRUE(frame_ok(hb, 0x22));
  EXPECT_EQ(core::load_le<std::uint64_t>(hb.data() + 35), 0x1122334455667788ull);
  EXPECT_EQ(hb[43], 3);
  EXPECT_EQ(core::load_le<std::uint64_t>(hb.data() + 44), 42u);

  const auto req = encode(SyncRequest{ch, 7, 0xAABBCCDD, 99, 1});
  ASSERT_EQ(req.size(), 56u);
  EXPECT_TRUE(frame_ok(req, 0x20));
  EXPECT_EQ(core::load_le<std::uint64_t>(req.data() + 35), 7u);
  EXPECT_EQ(core::load_le<std::uint32_t>(req.data() + 43), 0xAABBCCDDu);
  EXPECT_EQ(core::load_le<std::uint64_t>(req.data() + 47), 99u);
  EXPECT_EQ(req[55], 1);

  const auto empty = encode(SyncResponse{ch, 5, 1, 99, {}});
  // Three 8-byte fields follow the head, ending at 59, and a 4-byte event count ends at 63. With
  // no events the frame stops there and the count is zero.
  ASSERT_EQ(empty.size(), 63u);
  EXPECT_TRUE(frame_ok(empty, 0x21));
  EXPECT_EQ(core::load_le<std::uint32_t>(empty.data() + 59), 0u);

  const auto events = encode(SyncResponse{ch, 5, 1, 99, {raw_event("ab"), raw_event("")}});
  // Each event costs an 8-byte hash, a 4-byte length and its bytes. "ab" takes 14 and the empty
  // event still takes 12, so the frame is 63 + 14 + 12 = 89 bytes.
  ASSERT_EQ(events.size(), 63u + 12 + 2 + 12);
  EXPECT_EQ(core::load_le<std::uint32_t>(events.data() + 59), 2u);
  EXPECT_EQ(core::load_le<std::uint64_t>(events.data() + 63), raw_event("ab").hash);
  EXPECT_EQ(core::load_le<std::uint32_t>(events.data() + 71), 2u);
  EXPECT_EQ(events[75], 'a');

  const auto nack = encode(SyncNack{ch, 7, 2, 3, 99, "gone"});
  // The fixed part ends at 62, after the 2-byte message length at offset 60; "gone" adds 4.
  ASSERT_EQ(nack.size(), 66u);
  EXPECT_TRUE(frame_ok(nack, 0x23));
  EXPECT_EQ(nack[43], 2);
  EXPECT_EQ(core::load_le<std::uint64_t>(nack.data() + 44), 3u);
  EXPECT_EQ(core::load_le<std::uint64_t>(nack.data() + 52), 99u);
  EXPECT_EQ(core::load_le<std::uint16_t>(nack.data() + 60), 4u);
}

TEST(ReplicationWire, LongNackMessagesAreCutOnACharacterBoundary) {
  struct Case {
    const char* name;
    std::string message;
    std::size_t carried;
  };
  // The length field is 16 bits wide, so at most 65,535 message bytes fit. With 65,534 ASCII bytes
  // and a two-byte character the total is 65,536; keeping one byte of the character would break
  // the UTF-8, so the whole character goes and 65,534 remain. The four-byte case falls back to
  // 65,533 in the same way.
  const Case cases[] = {
      {"70,000 ASCII bytes", std::string(70000, 'x'), 65535},
      {"exactly the limit", std::string(65535, 'x'), 65535},
      {"a two-byte character across the limit", std::string(65534, 'x') + "\xC3\xA9", 65534},
      {"a four-byte character across the limit", std::string(65533, 'x') + "\xF0\x9F\x98\x80", 65533},
  };
  for (const auto& c : cases) {
    const auto b = encode(SyncNack{channel_named("c"), 1, 2, 0, 0, c.message});
    EXPECT_EQ(b.size(), 62 + c.carried) << c.name;
    EXPECT_EQ(core::load_le<std::uint16_t>(b.data() + 60), c.carried) << c.name;
    // Decoding refuses text that is not UTF-8, so a cut inside a character would make the receiver
    // lose the whole nack, not just its last character.
    auto back = decode(b);
    ASSERT_TRUE(back) << c.name << ": the cut text is still UTF-8";
    EXPECT_EQ(std::get<SyncNack>(*back).message, c.message.substr(0, c.carried)) << c.name;
  }
}

TEST(ReplicationWire, IntakeDecodesWhatWasWrittenAndDropsWhatIsMalformed) {
  const auto ch = channel_named("orders");
  auto hb = encode(ReplicationHeartbeat{ch, 9, 3, 42});
  auto req = encode(SyncRequest{ch, 7, 100, 99, 2});
  auto resp = encode(SyncResponse{ch, 5, 1, 99, {raw_event("ab"), raw_event("cde")}});
  auto nack = encode(SyncNack{ch, 7, 4, 3, 99, "mismatch"});

  // Round trips.
  EXPECT_EQ(std::get<ReplicationHeartbeat>(*decode(hb)).next_seq, 9u);
  EXPECT_EQ(std::get<SyncRequest>(*decode(req)).bandwidth_class, 2);
  const auto r = std::get<SyncResponse>(*decode(resp));
  ASSERT_EQ(r.events.size(), 2u);
  EXPECT_EQ(r.events[1].bytes.view().size(), 3u);
  EXPECT_EQ(r.events[1].hash, raw_event("cde").hash);
  EXPECT_EQ(std::get<SyncNack>(*decode(nack)).message, "mismatch");

  // A 55-byte request and one with an unknown class byte ask in the foreground.
  const Bytes req55(req.begin(), req.end() - 1);
  EXPECT_EQ(std::get<SyncRequest>(*decode(req55)).bandwidth_class, 0);
  auto req7 = req;
  req7[55] = 7;
  EXPECT_EQ(std::get<SyncRequest>(*decode(req7)).bandwidth_class, 0);

  // The helpers take the frame by value and return the changed copy, so the valid originals can be
  // reused for each case.
  auto with = [](Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
  };
  auto cut = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
  // Rewrites the announced event count and leaves the events alone, so the count and the bytes
  // present disagree.
  auto count = [](Bytes b, std::uint32_t n) {
    core::store_le(b.data() + 59, n);
    return b;
  };
  auto nack_len = [](Bytes b, std::uint16_t n) {
    core::store_le(b.data() + 60, n);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each row but the first is a valid frame with a small, named damage. The nack text "mismatch"
  // has 8 bytes, so a length of 9 overruns by one, and 0xFF never occurs in UTF-8. The count of
  // 2^32-1 must fail by running out of bytes, not by reserving room for that many events.
  const Case dropped[] = {
      {"two bytes", Bytes{0x00, 0x0E}},
      {"another kind", with(hb, 2, 0x24)},
      {"another subprotocol tag", with(hb, 1, 0x0F)},
      {"heartbeat of 51 bytes", cut(hb, 51)},
      {"heartbeat role 4", with(hb, 43, 4)},
      {"request of 54 bytes", cut(req, 54)},
      {"response head cut short", cut(resp, 62)},
      {"response announcing a third event", count(resp, 3)},
      {"response announcing 2^32-1 events", count(resp, 0xFFFFFFFF)},
      {"response event running past the end", cut(resp, resp.size() - 1)},
      {"nack reason 0", with(nack, 43, 0)},
      {"nack reason 5 even when short", with(cut(nack, 62), 43, 5)},
      {"nack message longer than the bytes", nack_len(nack, 9)},
      {"nack message not UTF-8", with(nack, 62, 0xFF)},
  };
  for (const auto& c : dropped) EXPECT_FALSE(decode(c.bytes)) << c.name;

  // Extra bytes after a response's last event are ignored.
  auto longer = resp;
  longer.push_back(0xEE);
  EXPECT_TRUE(decode(longer));
}

// Both times are far longer than the waits of 50 to 100 ms below, so an idle session does not
// expire while a test is waiting.
MeshNodeConfig replication_config() {
  auto c = testing::loopback_config();
  c.heartbeat_interval = 60s;
  c.session_timeout = 120s;
  return c;
}

// Two linked, running nodes: a sends and b receives. The recorder is not installed by the fixture,
// so each test chooses when b gets a router.
class ReplicationDispatch : public testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> a = make(replication_config());
  std::shared_ptr<MeshNode> b = make(replication_config());
  std::shared_ptr<ReplicationRecorder> router = std::make_shared<ReplicationRecorder>();

  void SetUp() override {
    testing::link_nodes(*a, *b);
    ASSERT_EQ(start(*a), StartOutcome::kStarted);
    ASSERT_EQ(start(*b), StartOutcome::kStarted);
  }
  void TearDown() override {
    shutdown(*a);
    shutdown(*b);
  }
  // Drives the awaitable to its end on the calling thread. A true result speaks for the send
  // alone; the peer's router may not have seen the message yet.
  SendResult run(rt::awaitable<SendResult> op) { return rt::block_on(runtime, std::move(op)); }
};

TEST_F(ReplicationDispatch, EveryKindReachesThePeersRouterWithTheSender) {
  b->set_replication_inbound_router(router);
  const auto ch = channel_named("orders");
  // The sends go through the dispatcher interface, so this also shows that a node can be used
  // where only that interface is known.
  ReplicationDispatcher& d = *a;
  ASSERT_TRUE(run(d.send_heartbeat(b->node_id(), ReplicationHeartbeat{ch, 9, 1, 42})));
  ASSERT_TRUE(run(d.send_sync_request(b->node_id(), SyncRequest{ch, 7, 100, 99, 1})));
  ASSERT_TRUE(run(d.send_sync_response(b->node_id(), SyncResponse{ch, 5, 1, 99, {raw_event("ab")}})));
  ASSERT_TRUE(run(d.send_sync_nack(b->node_id(), SyncNack{ch, 7, 1, 0, 99, ""})));
  ASSERT_TRUE(eventually([&] { return router->seen().size() == 4; }));
  const auto seen = router->seen();
  for (const auto& [channel, inbound] : seen) {
    EXPECT_EQ(channel, ch);
    EXPECT_EQ(inbound.from, a->node_id());
  }
  // The indexes rely on arrival in send order. A different order would make std::get throw, since
  // each slot is read as one particular kind.
  EXPECT_EQ(std::get<ReplicationHeartbeat>(seen[0].second.message).sent_at_ms, 42u);
  EXPECT_EQ(std::get<SyncRequest>(seen[1].second.message).request_id, 99u);
  EXPECT_EQ(std::get<SyncResponse>(seen[2].second.message).events.at(0).hash, raw_event("ab").hash);
  EXPECT_EQ(std::get<SyncNack>(seen[3].second.message).reason, 1);
}

TEST_F(ReplicationDispatch, NothingIsSentBeforeTheComputationRunsOrToAnUnknownNode) {
  b->set_replication_inbound_router(router);
  const auto ch = channel_named("orders");
  {
    // The awaitable is destroyed at the end of this block without being run. Had the call sent
    // anything at once, sequence 1 would turn up in the recorder.
    auto never_run = a->send_heartbeat(b->node_id(), ReplicationHeartbeat{ch, 1, 0, 0});
  }
  // No node has the id 42, which the error text prints in hex as 0x2a.
  auto unknown = run(a->send_heartbeat(42, ReplicationHeartbeat{ch, 1, 0, 0}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(bus::message(unknown.error()), "connection error: replication: peer 0x2a unknown");
  // A message that follows arrives alone.
  ASSERT_TRUE(run(a->send_heartbeat(b->node_id(), ReplicationHeartbeat{ch, 2, 0, 0})));
  ASSERT_TRUE(eventually([&] { return !router->seen().empty(); }));
  // A stray message could still be on its way when the first one is seen, so the count is checked
  // again after a pause.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(router->seen().size(), 1u);
  EXPECT_EQ(std::get<ReplicationHeartbeat>(router->seen()[0].second.message).next_seq, 2u);
}

TEST_F(ReplicationDispatch, TheLastRouterSetTakesTheMessagesAndNoneIgnoresThem) {
  auto first = std::make_shared<ReplicationRecorder>();
  b->set_replication_inbound_router(first);
  b->set_replication_inbound_router(router);
  const auto ch = channel_named("orders");
  ASSERT_TRUE(run(a->send_heartbeat(b->node_id(), ReplicationHeartbeat{ch, 1, 0, 0})));
  ASSERT_TRUE(eventually([&] { return router->seen().size() == 1; }));
  EXPECT_TRUE(first->seen().empty());

  b->set_replication_inbound_router(nullptr);
  EXPECT_FALSE(node_access::hooks(*b).replication_router());
  // The router belongs to the receiving side, so the send still succeeds when the peer has none.
  ASSERT_TRUE(run(a->send_heartbeat(b->node_id(), ReplicationHeartbeat{ch, 2, 0, 0})));
  // Absence cannot be polled for; the test waits long enough for a delivery and then checks that
  // the count has not moved from 1.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(router->seen().size(), 1u);

  // The greedy observer's slot is replaced and emptied the same way.
  struct Observer final : hooks::GreedyObserver {
    // Left empty because the test compares pointers in the slot and does not deliver events.
    void observe_event(std::uint16_t, std::uint64_t, const capability::CapabilitySet&, ByteView) override {}
  };
  auto o = std::make_shared<Observer>();
  b->set_greedy_observer(o);
  EXPECT_EQ(node_access::hooks(*b).greedy_observer(), o);
  b->set_greedy_observer(nullptr);
  EXPECT_FALSE(node_access::hooks(*b).greedy_observer());
}

// A follower asks its leader for catch-up and the answer comes back in pieces on the replication
// stream, which the leader sends up to its window ahead of what the follower acknowledged.
class ReplicationAnswerStream : public testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> leader = make(replication_config());
  std::shared_ptr<MeshNode> follower = make(replication_config());
  std::shared_ptr<ReplicationRecorder> router = std::make_shared<ReplicationRecorder>();

  void SetUp() override {
    testing::link_nodes(*leader, *follower, /*pieces=*/true);
    ASSERT_EQ(start(*leader), StartOutcome::kStarted);
    ASSERT_EQ(start(*follower), StartOutcome::kStarted);
  }
  void TearDown() override {
    shutdown(*leader);
    shutdown(*follower);
  }
  SendResult run(rt::awaitable<SendResult> op) { return rt::block_on(runtime, std::move(op)); }
  // Looks up the replication stream that one node holds in its session with the other. Each end
  // has its own state, so swapping the arguments gives the other side. Returns null when there is
  // no session.
  static std::shared_ptr<transport::StreamState> answer_stream(const MeshNode& at, const MeshNode& peer) {
    auto session = node_access::peers(at).session_of(peer.node_id());
    return session ? session->find_stream(intake::kReplicationStreamId) : nullptr;
  }
};

// On a lossy path the leader's packets past a gap in what the follower took in keep coming up
// to the leader's window. A follower that takes in fewer leaves them unacknowledged, to be
// resent, and when the leader resends one as a marker at a later number (its path shrank), the
// marker is refused as well: the answer stalled for its pieces' give-up time, half a minute,
// and the leader shipped it again and again.
TEST_F(ReplicationAnswerStream, TheFollowerTakesInTheAnswerAsFarPastAGapAsTheLeaderSends) {
  follower->set_replication_inbound_router(router);
  const auto ch = channel_named("orders");
  // The leader has no router set here, so the test plays the answering side itself and repeats
  // request id 7 in the response.
  ASSERT_TRUE(run(follower->send_sync_request(leader->node_id(), SyncRequest{ch, 0, 262'144, 7, 0})));
  const std::string big(300 * 1024, 'x');
  ASSERT_TRUE(run(leader->send_sync_response(follower->node_id(), SyncResponse{ch, 0, 0, 7, {raw_event(big)}})));
  ASSERT_TRUE(eventually([&] { return router->seen().size() == 1; }));
  const auto answer = std::get<SyncResponse>(router->seen().at(0).second.message);
  ASSERT_EQ(answer.events.size(), 1u);
  EXPECT_EQ(answer.events[0].bytes.size(), big.size());

  auto sent_on = answer_stream(*leader, *follower);
  auto taken_on = answer_stream(*follower, *leader);
  ASSERT_TRUE(sent_on && taken_on);
  // The cast is to a reference, so a stream in another reliability mode throws here instead of
  // yielding a meaningless window.
  const std::uint64_t leader_window = sent_on->with_reliability([](transport::ReliabilityMode& m) {
    return dynamic_cast<transport::ReliableStream&>(m).window();
  });
  // A gap at the follower's next expected packet, and the leader's furthest packet past it.
  const bool taken = taken_on->with_reliability([&](transport::ReliabilityMode& m) {
    // The window counts from the missing packet itself, hence the minus one. With packet 10
    // missing and a window of 4, the leader may have 10 to 13 in flight, so the follower must be
    // willing to take 13.
    return m.would_receive(m.rx_ack_seq() + leader_window - 1);
  });
  EXPECT_TRUE(taken) << "leader window " << leader_window << " packets";
}

}  // namespace
}  // namespace vyx::mesh::node
