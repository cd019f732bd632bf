#include <gtest/gtest.h>

#include <thread>

#include "core/endian.h"
#include "core/rt/block_on.h"
#include "mesh/identity/entity_keypair.h"
#include "mesh/rpc/admission.h"
#include "mesh/rpc/grants.h"
#include "mesh/rpc/precheck.h"
#include "mesh/rpc/reply.h"
#include "mesh/rpc/request.h"
#include "rpc_test_util.h"
#include "support/rpc_unary_loop.h"

namespace vyx::mesh::rpc {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using vyx::testing::MemoryMesh;

// Records every send; peers listed in `sessions` are reachable.
class RecordingNode final : public RpcNode {
 public:
  struct Sent {
    bool direct;  // to one peer, else a channel publish
    std::uint64_t peer;
    std::uint64_t channel_hash;
    Bytes frame;
    bool immediate = false;  // sent on the calling thread, without a wait
    std::size_t packet = 0;  // sends of one packet share the number
    SendCutRef cut = {};     // kept as a send under way keeps it
  };
  bool immediate = false;
  std::set<std::uint64_t> sessions;
  std::map<std::uint64_t, std::uint64_t> origins;  // peer node -> origin hash
  std::mutex mu;
  std::vector<Sent> sent;

  std::uint64_t node_id() const override { return 1; }
  std::uint64_t origin_hash() const override { return 0x5E; }
  std::optional<std::uint64_t> peer_origin(std::uint64_t n) const override {
    auto it = origins.find(n);
    if (it == origins.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::uint64_t> node_for_origin(std::uint64_t o) const override {
    for (auto& [n, origin] : origins) {
      if (origin == o) return n;
    }
    return std::nullopt;
  }
  rt::awaitable<std::expected<PeerSend, bus::AdapterError>> try_publish_to_peer(std::uint64_t peer, std::uint64_t ch,
                                                                                std::uint64_t, SharedBytes frame,
                                                                                bool, SendCutRef cut) override {
    if (!sessions.contains(peer)) co_return PeerSend::NoSession;
    std::lock_guard lock(mu);
    sent.push_back({true, peer, ch, Bytes(frame.view().begin(), frame.view().end()), false, 0, std::move(cut)});
    co_return PeerSend::Sent;
  }
  // Every send lets go of its cut: they are over.
  void finish_sends() {
    std::lock_guard lock(mu);
    for (auto& s : sent) s.cut.reset();
  }
  // With `immediate`, direct sends are made on the calling thread as well.
  std::optional<std::expected<PeerSend, bus::AdapterError>> try_publish_to_peer_now(std::uint64_t peer,
                                                                                   std::uint64_t ch, std::uint64_t,
                                                                                   ByteView frame, bool,
                                                                                   const LetGo&) override {
    if (!immediate) return std::nullopt;
    if (!sessions.contains(peer)) return PeerSend::NoSession;
    std::lock_guard lock(mu);
    sent.push_back({true, peer, ch, Bytes(frame.begin(), frame.end()), true, ++packets});
    return PeerSend::Sent;
  }
  // Several frames in one packet, unless `frames_refused` says what the attempt ends with.
  std::optional<std::expected<PeerSend, bus::AdapterError>> frames_refused;
  std::optional<std::expected<PeerSend, bus::AdapterError>> try_publish_frames_now(std::uint64_t peer, std::uint64_t ch,
                                                                                  std::uint64_t,
                                                                                  std::span<const ByteView> frames,
                                                                                  bool, const LetGo&) override {
    if (!immediate) return std::nullopt;
    if (frames_refused) return *frames_refused;
    if (!sessions.contains(peer)) return PeerSend::NoSession;
    std::lock_guard lock(mu);
    ++packets;
    for (const ByteView f : frames) sent.push_back({true, peer, ch, Bytes(f.begin(), f.end()), true, packets});
    return PeerSend::Sent;
  }
  std::size_t packets = 0;
  // With `immediate`, a run of frames on a channel leaves in one packet on the calling thread.
  bool publish_frames_now(const channel::ChannelId& ch, std::span<const ByteView> frames,
                          const SendCutRef& cut) override {
    if (!immediate) return false;
    std::lock_guard lock(mu);
    ++packets;
    for (const ByteView f : frames) sent.push_back({false, 0, ch.hash(), Bytes(f.begin(), f.end()), true, packets, cut});
    return true;
  }
  // Without `room`, a send to a peer waits (polling) until it is given.
  std::atomic<bool> room{true};
  bool has_room(std::uint64_t, std::uint64_t) const override { return room.load(); }
  // The peer's grants of credit, as a test gives them.
  std::atomic<std::uint64_t> grants{0};
  std::uint64_t credit_progress(std::uint64_t, std::uint64_t) const override { return grants.load(); }
  rt::awaitable<void> wait_for_credit(std::uint64_t, std::uint64_t, bool, std::chrono::milliseconds) override {
    co_await rt::sleep(1ms);
  }
  rt::awaitable<std::expected<void, bus::AdapterError>> publish(const channel::ChannelId& ch, Bytes frame,
                                                                SendCutRef cut) override {
    std::lock_guard lock(mu);
    sent.push_back({false, 0, ch.hash(), std::move(frame), false, 0, std::move(cut)});
    co_return std::expected<void, bus::AdapterError>{};
  }
  std::vector<Sent> taken() {
    std::lock_guard lock(mu);
    return sent;
  }
};

// What a reply case sent: nothing when `direct` is empty, else one frame with the reply
// channel's route word, straight to the peer or on the channel as `direct` says.
void expect_reply_sent(const std::vector<RecordingNode::Sent>& sent, std::optional<bool> direct,
                       const ReplyChannel& reply, const char* name) {
  if (!direct) {
    EXPECT_TRUE(sent.empty()) << name;
    return;
  }
  ASSERT_EQ(sent.size(), 1u) << name;
  EXPECT_EQ(sent[0].direct, *direct) << name;
  EXPECT_EQ(sent[0].channel_hash, reply.hash) << name;
  EXPECT_EQ(core::load_le<std::uint64_t>(sent[0].frame.data() + off::kRoute), reply.hash) << name;
}

TEST(ReplyPath, DestinationFallbacks) {
  auto rt = make_runtime();
  auto reply = make_reply_channel("echo", 0x1f).value();
  struct Case {
    const char* name;
    std::optional<std::uint64_t> destination;
    bool session;
    bool direct_only;
    std::optional<bool> direct;  // nullopt: nothing sent
  };
  const std::vector<Case> cases = {
      {"known destination with a session", 7, true, false, true},
      {"known destination without a session falls back to the channel", 7, false, false, false},
      {"protected: no session, nothing", 7, false, true, std::nullopt},
      {"no destination: the node known for the origin", std::nullopt, true, false, true},
      {"no destination, direct only: nothing", std::nullopt, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    auto node = std::make_shared<RecordingNode>();
    node->origins[7] = 0x1f;
    if (c.session) node->sessions.insert(7);
    auto r = rt::block_on(rt, publish_response_to_caller(*node, c.destination, reply,
                                                         build_response_frame(0x5E, 9, RpcResponsePayload{}), 0x1f,
                                                         c.direct_only));
    EXPECT_TRUE(r) << c.name;
    expect_reply_sent(node->taken(), c.direct, reply, c.name);
  }
}

// What the node sent once it sent `count` frames (the sends that wait run in tasks of their
// own), or after 5 s.
std::vector<RecordingNode::Sent> sends_once(RecordingNode& node, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (node.taken().size() < count && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return node.taken();
}

// A response answered from a blocking thread leaves on that thread when the node can send it
// without waiting, and otherwise on the waiting path (from a task); either way to the same
// place as a queued one.
TEST(ReplyPath, ResponsesFromABlockingThreadTakeTheSameRoutesWithOrWithoutAWait) {
  auto rt = make_runtime();
  const std::uint64_t origin = 0x1f, call_id = 9;
  auto reply = make_reply_channel("echo", origin).value();
  struct Case {
    const char* name;
    bool immediate;  // the node sends without waiting
    bool destination_known;
    bool session;
    bool direct_only;
    std::optional<bool> direct;  // nullopt: nothing sent
  };
  const std::vector<Case> cases = {
      {"immediate, known destination", true, true, true, false, true},
      {"immediate, no session: the channel, on the waiting path", true, true, false, false, false},
      {"immediate, protected, no session: nothing", true, true, false, true, std::nullopt},
      {"immediate, the node known for the origin", true, false, true, false, true},
      {"waiting only, known destination", false, true, true, false, true},
      {"waiting only, no session: the channel", false, true, false, false, false},
  };
  for (const Case& c : cases) {
    auto node = std::make_shared<RecordingNode>();
    node->immediate = c.immediate;
    node->origins[7] = origin;
    if (c.session) node->sessions.insert(7);
    UnaryReplyPath path(node, "echo", c.direct_only);
    if (c.destination_known) path.destinations().insert(CallKey{7, origin, call_id}, 7);
    auto answered = rt.spawn_blocking([&] { path.publish_response_now(7, origin, call_id, RpcResponsePayload{}); });
    ASSERT_TRUE(answered.join_result()) << c.name;
    auto sent = sends_once(*node, c.direct ? 1 : 0);
    expect_reply_sent(sent, c.direct, reply, c.name);
    if (!c.direct || sent.size() != 1) continue;
    EXPECT_EQ(sent[0].immediate, c.immediate && *c.direct) << c.name;
    EXPECT_EQ(read_envelope(ByteView(sent[0].frame))->call_id, call_id) << c.name;
  }
}

// A burst of answers larger than the job queue, queued before the publisher runs and while it
// runs: every one leaves, once, in the order it was queued.
TEST(ReplyPath, ABurstBeyondTheJobQueueWaitsForThePublisherInOrder) {
  auto rt = make_runtime();
  auto node = std::make_shared<RecordingNode>();
  node->origins[7] = 0x1f;
  node->sessions.insert(7);
  UnaryReplyPath path(node, "echo");
  const std::uint64_t before = 3 * kResponseJobCapacity, total = 2 * before;
  for (std::uint64_t id = 0; id < before; ++id) path.queue_response(7, 0x1f, id, RpcResponsePayload{});
  auto publisher = path.spawn_publisher(rt.handle(), false);
  for (std::uint64_t id = before; id < total; ++id) path.queue_response(7, 0x1f, id, RpcResponsePayload{});
  path.close();
  ASSERT_TRUE(publisher.join_result());
  auto sent = node->taken();
  ASSERT_EQ(sent.size(), total);
  for (std::uint64_t id = 0; id < total; ++id) {
    ASSERT_EQ(read_envelope(ByteView(sent[id].frame))->call_id, id);
  }
  // Closed: nothing more is taken.
  EXPECT_FALSE(path.queue_job(RpcResponseJob{7, make_reply_channel("echo", 0x1f).value(), {}, 0x1f, 1}));
}

// An answer that may go in pieces carries a cut while its send is under way: a CANCEL of its
// call ends it, a CANCEL of another call does not, and one that comes once the send is over
// changes nothing. A CANCEL that comes just before the answer is handed over (the call ended
// between its table and its reply) cuts it as it is handed over: nothing of it leaves.
TEST(ReplyPath, ACancelOfAnAnsweredCallCutsItsAnswerInPiecesAndNoOther) {
  auto rt = make_runtime();
  auto node = std::make_shared<RecordingNode>();
  const std::uint64_t origin = 0x1f;
  node->origins[7] = origin;
  node->sessions.insert(7);
  UnaryReplyPath path(node, "big");
  auto publisher = path.spawn_publisher(rt.handle(), false);
  // Past what one packet of the narrowest path carries (the node's sessions here take it whole).
  RpcResponsePayload big, small;
  big.body = SharedBytes::adopt(Bytes(4000, 0x42));
  small.body = SharedBytes::adopt(Bytes(64, 0x42));
  const CallKey a{7, origin, 1}, b{7, origin, 2}, c{7, origin, 3}, early{7, origin, 4};
  path.cut_answer(early);
  path.queue_response(a.node, a.origin, a.call_id, big);
  path.queue_response(b.node, b.origin, b.call_id, big);
  path.queue_response(c.node, c.origin, c.call_id, small);
  path.queue_response(early.node, early.origin, early.call_id, big);
  path.close();
  ASSERT_TRUE(publisher.join_result());
  auto sent = node->taken();
  ASSERT_EQ(sent.size(), 3u) << "the answer cancelled before it was handed over never left";
  for (std::uint64_t i = 0; i < 3; ++i) ASSERT_EQ(read_envelope(ByteView(sent[i].frame))->call_id, i + 1);
  ASSERT_TRUE(sent[0].cut && sent[1].cut);
  EXPECT_FALSE(sent[2].cut) << "an answer of one packet goes whole";
  EXPECT_EQ(path.cuts().entered(), 2u);

  path.cut_answer(a);
  EXPECT_TRUE(sent[0].cut->is_cut());
  EXPECT_FALSE(sent[1].cut->is_cut()) << "another call's answer goes on";
  sent.clear();
  node->finish_sends();
  EXPECT_EQ(path.cuts().entered(), 0u) << "an answer's entry goes with its send";
  path.cut_answer(b);  // its last piece has left
  EXPECT_EQ(path.cuts().entered(), 0u);
}

// An answer in pieces to a caller whose node this one does not know goes on the caller's reply
// channel, carrying its cut there as well, from the publisher as from the thread that gave it:
// the call's CANCEL ends it.
TEST(ReplyPath, AnAnswerOnTheReplyChannelIsCutByItsCallsCancel) {
  auto rt = make_runtime();
  RpcResponsePayload big;
  big.body = SharedBytes::adopt(Bytes(4000, 0x42));
  const CallKey key{7, 0x2f, 1};
  for (const bool now : {false, true}) {
    SCOPED_TRACE(now ? "given on the calling thread" : "queued for the publisher");
    auto node = std::make_shared<RecordingNode>();
    node->immediate = now;
    UnaryReplyPath path(node, "big");
    auto publisher = path.spawn_publisher(rt.handle(), false);
    if (now) {
      path.publish_response_now(key.node, key.origin, key.call_id, big);
    } else {
      path.queue_response(key.node, key.origin, key.call_id, big);
    }
    path.close();
    ASSERT_TRUE(publisher.join_result());
    auto sent = node->taken();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_FALSE(sent[0].direct) << "no node is known for the caller's origin";
    EXPECT_EQ(sent[0].immediate, now);
    ASSERT_TRUE(sent[0].cut);
    path.cut_answer(key);
    EXPECT_TRUE(sent[0].cut->is_cut());
  }
}

// Early answers given while a batch is open leave as it closes, in the order given: a run of
// answers to one caller shares packets (as many as fit one), an answer that goes elsewhere
// breaks the run, and a run the node cannot send together leaves one answer at a time.
TEST(ReplyPath, AnswersHeldByABatchShareAPacketPerRunToOneCaller) {
  auto rt = make_runtime();
  // Two callers' origins, on nodes 7 and 8, and one whose node is not known (reached over its
  // reply channel).
  const std::uint64_t a = 0x1f, b = 0x2f, u = 0x3f;
  const Bytes big(3000, 0x41);
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, std::size_t>> answers;  // origin, body bytes
    std::optional<std::expected<PeerSend, bus::AdapterError>> frames_refused;
    bool batched = true;
    std::vector<std::size_t> packets;  // the packet of each answer, counted from 1
  };
  const std::vector<Case> cases = {
      {"one run", {{a, 0}, {a, 0}, {a, 0}}, std::nullopt, true, {1, 1, 1}},
      {"another caller breaks the run", {{a, 0}, {a, 0}, {b, 0}, {a, 0}}, std::nullopt, true, {1, 1, 2, 3}},
      {"a run beyond one packet", {{a, 3000}, {a, 3000}, {a, 3000}, {a, 3000}}, std::nullopt, true, {1, 1, 2, 2}},
      {"a run held back by the window goes one by one", {{a, 0}, {a, 0}}, PeerSend::Backpressured, true, {1, 2}},
      {"no batch: one packet each", {{a, 0}, {a, 0}}, std::nullopt, false, {1, 2}},
      {"a run over the reply channel shares a packet too", {{u, 0}, {u, 0}, {u, 0}, {a, 0}}, std::nullopt, true,
       {1, 1, 1, 2}},
  };
  auto node_of = [&](std::uint64_t origin) -> std::uint64_t { return origin == a ? 7 : origin == b ? 8 : 0; };
  for (const Case& c : cases) {
    auto node = std::make_shared<RecordingNode>();
    node->immediate = true;
    node->origins = {{7, a}, {8, b}};
    node->sessions = {7, 8};
    node->frames_refused = c.frames_refused;
    auto path = std::make_shared<UnaryReplyPath>(node, "echo");
    auto answered = rt.spawn_blocking([&] {
      std::optional<EarlyReplyBatch> batch;
      if (c.batched) batch.emplace();
      std::uint64_t id = 0;
      for (const auto& [origin, size] : c.answers) {
        RpcResponsePayload response;
        response.body = transport::SharedBytes::copy_of(ByteView(big.data(), size));
        UnaryReplyPath::publish_early(path, origin == u ? 9 : node_of(origin), origin, ++id, response);
      }
      // Held until the batch closes.
      if (c.batched) {
        EXPECT_TRUE(node->taken().empty()) << c.name;
      }
    });
    ASSERT_TRUE(answered.join_result()) << c.name;
    auto sent = node->taken();
    ASSERT_EQ(sent.size(), c.answers.size()) << c.name;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(read_envelope(ByteView(sent[i].frame))->call_id, i + 1) << c.name;
      EXPECT_EQ(sent[i].peer, node_of(c.answers[i].first)) << c.name;
      EXPECT_EQ(sent[i].direct, c.answers[i].first != u) << c.name;
      EXPECT_EQ(sent[i].packet, c.packets[i]) << c.name << " answer " << i;
    }
  }
}

// An answer that has to wait for room on its stream waits in a task: the thread that gave it
// (and the handler place it holds) goes on at once, up to kAnswersWaitingInTasks such answers
// of one service; past them the thread waits for room itself. Every answer leaves once room comes.
TEST(ReplyPath, AnswersWaitingForRoomFreeTheirThreadUpToABound) {
  auto rt = make_runtime();
  auto node = std::make_shared<RecordingNode>();
  node->immediate = true;
  node->origins[7] = 0x1f;
  node->sessions.insert(7);
  node->room = false;
  rt::TaskGroup waits(rt.handle());
  auto path = std::make_shared<UnaryReplyPath>(node, "echo", false, waits.ref());
  std::atomic<std::uint64_t> given{0};
  auto bounded = rt.spawn_blocking([&] {
    for (std::uint64_t i = 0; i < kAnswersWaitingInTasks; ++i) {
      path->publish_response_now(7, 0x1f, i, RpcResponsePayload{});
      ++given;
    }
  });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (given < kAnswersWaitingInTasks && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(given.load(), kAnswersWaitingInTasks);
  EXPECT_TRUE(node->taken().empty());
  EXPECT_EQ(waits.size(), kAnswersWaitingInTasks);  // the owner's group holds them, for its join
  if (given < kAnswersWaitingInTasks) node->room = true;  // lets a thread that waits end
  ASSERT_TRUE(bounded.join_result());
  node->room = false;
  const std::uint64_t id = kAnswersWaitingInTasks;
  std::atomic<bool> returned{false};
  auto past = rt.spawn_blocking([&] {
    path->publish_response_now(7, 0x1f, id, RpcResponsePayload{});
    returned = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(returned.load());  // waits on its thread for room
  node->room = true;
  ASSERT_TRUE(past.join_result());
  auto sent = sends_once(*node, kAnswersWaitingInTasks + 1);
  ASSERT_EQ(sent.size(), kAnswersWaitingInTasks + 1);
  std::set<std::uint64_t> ids;
  for (const auto& s : sent) ids.insert(read_envelope(ByteView(s.frame))->call_id);
  EXPECT_EQ(ids.size(), kAnswersWaitingInTasks + 1);
  // The tasks gave their places back: the next answer that must wait leaves its thread again.
  node->room = false;
  auto again = rt.spawn_blocking([&] { path->publish_response_now(7, 0x1f, id + 1, RpcResponsePayload{}); });
  ASSERT_TRUE(again.join_result());
  node->room = true;
  EXPECT_EQ(sends_once(*node, kAnswersWaitingInTasks + 2).size(), kAnswersWaitingInTasks + 2);
}

// A send without room waits while the peer keeps granting credit on the stream, past the
// 10 s it waits without a grant, and gives up that long after the last grant: a stream that
// moves is waited on (a frame queued behind others), one that stopped is not waited on for good.
TEST(CreditWait, ASendWaitsWhileThePeerGrantsAndGivesUpTenSecondsAfterTheLastGrant) {
  auto rt = make_runtime();
  struct Waiting {
    std::shared_ptr<RecordingNode> node = std::make_shared<RecordingNode>();
    std::expected<PeerSend, bus::AdapterError> outcome = PeerSend::NoSession;
    std::chrono::steady_clock::duration took{};
  };
  Waiting moving, stopped;
  const auto t0 = std::chrono::steady_clock::now();
  auto wait = [&](Waiting& w) {
    w.node->sessions.insert(7);
    w.node->room = false;
    return std::thread([&] {
      w.outcome = rt::block_on(rt, publish_to_peer_with_credit(*w.node, 7, 0x99, 3, SharedBytes::copy_of(Bytes{1}),
                                                               kNoSendBound));
      w.took = std::chrono::steady_clock::now() - t0;
    });
  };
  auto a = wait(moving);
  auto b = wait(stopped);
  while (std::chrono::steady_clock::now() - t0 < kCreditStallLimit + 2s) {
    ++moving.node->grants;
    std::this_thread::sleep_for(200ms);
  }
  moving.node->room = true;
  a.join();
  b.join();
  ASSERT_TRUE(moving.outcome);
  EXPECT_EQ(*moving.outcome, PeerSend::Sent);
  EXPECT_GE(moving.took, kCreditStallLimit + 2s);
  ASSERT_TRUE(stopped.outcome);
  EXPECT_EQ(*stopped.outcome, PeerSend::Backpressured);
  EXPECT_GE(stopped.took, kCreditStallLimit);
  EXPECT_LT(stopped.took, kCreditStallLimit + 2s);
  EXPECT_TRUE(stopped.node->taken().empty());
}

TEST(ReplyPath, ReplyChannelCacheEvictsTheLeastRecentlyUsed) {
  BoundedLru<int, int> lru(3);
  lru.insert(1, 10);
  lru.insert(2, 20);
  lru.insert(3, 30);
  EXPECT_EQ(lru.get(1), 10);  // now the most recent
  lru.insert(4, 40);
  EXPECT_FALSE(lru.get(2));
  EXPECT_EQ(lru.get(1), 10);
  EXPECT_EQ(lru.size(), 3u);
  EXPECT_FALSE(make_reply_channel("Bad Name", 1));
}

TEST(RequestFrame, OutOfBoundsRequestsAreRefusedBeforeTheyAreEncoded) {
  // Encoded unchecked, a 70000-byte value wraps in its u16 length and the server reads the
  // rest of the value as headers and body of its own choosing.
  RpcRequestPayload req = request("real body");
  Bytes value(70000 - 65536, 'v');
  const std::string smuggled = "\x01\x05" "admin" "\x01\x00" "1";
  value.insert(value.end(), smuggled.begin(), smuggled.end());
  value.resize(70000, 'v');
  req.headers = {{"h", value}};
  auto frame = encode_request_frame(1, 2, 3, req);
  ASSERT_FALSE(frame);
  EXPECT_EQ(message(frame.error()), "codec (Encode): length 70000 exceeds limit 4096 for header value");
  RpcRequestPayload ok = request();
  EXPECT_TRUE(encode_request_frame(1, 2, 3, ok));
}

// A frame past one packet travels in pieces: the body may fill the codec's 4 MiB, and a byte
// more is refused with the codec's own text.
TEST(RequestFrame, ABodyFillsTheCodecLimitAndNoMore) {
  RpcRequestPayload req = request("");
  req.body = shared_text(std::string(kMaxBody, 'b'));
  auto full = encode_request_frame(1, 2, 3, req);
  ASSERT_TRUE(full);
  EXPECT_LE(full->size(), kMaxFrameBytes);
  req.body = shared_text(std::string(kMaxBody + 1, 'b'));
  auto over = encode_request_frame(1, 2, 3, req);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind, RpcError::Kind::Codec);
  EXPECT_EQ(message(over.error()),
            "codec (Encode): length " + std::to_string(kMaxBody + 1) + " exceeds limit 4194304 for body");
}

struct FakeIndex final : CapabilityGateIndex {
  std::vector<PublishedCapability> entries;
  std::set<std::uint64_t> members;  // callers inside the allowed subnets or groups
  std::vector<PublishedCapability> published_by(std::uint64_t) const override { return entries; }
  std::vector<bool> may_execute_batch(std::span<const std::uint64_t> c, std::string_view,
                                      std::uint64_t caller) const override {
    return std::vector<bool>(c.size(), members.contains(caller));
  }
};

TEST(Precheck, CalleeCapabilityGate) {
  struct Case {
    const char* name;
    std::vector<PublishedCapability> entries;
    std::uint64_t caller;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"no entries", {}, 5, false},
      {"tag missing", {{{"vrpc:other"}, {}, false, false}}, 5, false},
      {"open service", {{{"vrpc:echo"}, {}, false, false}}, 5, true},
      {"listed caller", {{{"vrpc:echo"}, {5}, false, false}}, 5, true},
      {"unlisted caller", {{{"vrpc:echo"}, {6}, false, false}}, 5, false},
      {"allowed nodes from another entry", {{{"vrpc:echo"}, {}, false, false}, {{"x"}, {6}, false, false}}, 5, false},
      // Restricted only by subnets or groups: membership decides, not a blanket refusal.
      {"subnet member", {{{"vrpc:echo"}, {}, true, false}}, 7, true},
      {"group outsider", {{{"vrpc:echo"}, {}, false, true}}, 5, false},
  };
  for (const Case& c : cases) {
    FakeIndex index;
    index.entries = c.entries;
    index.members = {7};
    EXPECT_EQ(callee_capability_allows(index, 1, "vrpc:echo", c.caller), c.allowed) << c.name;
  }
}

RpcInboundEvent inbound(SharedBytes frame, std::uint64_t packet_origin, std::uint64_t from) {
  return RpcInboundEvent{std::move(frame), 0xAB, packet_origin, from};
}

TEST(Precheck, OriginCheckAndAdmissionHeaderRemoval) {
  RecordingNode node;
  node.origins[7] = 0x11;
  FakeIndex index;
  index.entries = {{{"vrpc:echo"}, {}, false, false}};
  AuthenticatedDestinations cache;
  ServiceMetricsAtomic metrics;
  auto run = [&](const RpcInboundEvent& ev) {
    return bridge_preflight(node, index, cache, ev, "echo", "vrpc:echo", &metrics);
  };
  RpcRequestPayload other = request();
  other.service = "other";
  EXPECT_TRUE(std::holds_alternative<PreflightDrop>(run(inbound(request_frame(0x11, 1, other), 0x11, 7))));
  EXPECT_EQ(metrics.origin_mismatches.load(), 0u);
  EXPECT_TRUE(std::holds_alternative<PreflightDrop>(run(inbound(request_frame(0x12, 1, request()), 0x11, 7))));
  EXPECT_EQ(metrics.origin_mismatches.load(), 1u);

  RpcRequestPayload with_proof = request("vyx-org-admission in the body", 0,
                                         {{"vyx-org-admission", bytes_of("p")}, {"keep", bytes_of("k")}});
  auto out = run(inbound(request_frame(0x11, 2, with_proof), 0x11, 7));
  ASSERT_TRUE(std::holds_alternative<PreflightDispatch>(out));
  const SharedBytes& f = std::get<PreflightDispatch>(out).event.payload;
  auto decoded = RpcRequestPayload::decode(f.slice(32, f.size() - 32)).value();
  ASSERT_EQ(decoded.headers.size(), 1u);
  EXPECT_EQ(decoded.headers[0].name, "keep");
  EXPECT_EQ(cache.get(CallKey{7, 0x11, 2}), 7u);  // the caller is the connected node itself

  RpcRequestPayload body_only = request("vyx-org-admission");
  auto frame = request_frame(0x11, 3, body_only);
  auto same = run(inbound(frame, 0x11, 7));
  EXPECT_TRUE(std::get<PreflightDispatch>(same).event.payload.data() == frame.data());

  index.entries = {{{"vrpc:echo"}, {9}, false, false}};
  auto denied = run(inbound(request_frame(0x11, 4, request()), 0x11, 7));
  ASSERT_TRUE(std::holds_alternative<PreflightDenied>(denied));
  EXPECT_EQ(std::get<PreflightDenied>(denied).call_id, 4u);
  EXPECT_EQ(as_text(capability_denial("echo").body.view()), "callee-side capability-auth gate denied vrpc:echo");
}

TEST(Precheck, RelayedFlowControlledRequestsAreRefused) {
  RecordingNode node;
  node.origins[7] = 0x11;
  ServiceMetricsAtomic metrics;
  const Headers window = {{"vrpc-request-window-initial", bytes_of("4")}};
  EXPECT_FALSE(reject_relayed_flow_controlled_request(node, &metrics, inbound(request_frame(0x11, 1, request("", 0x12, window)), 0x11, 7)));
  EXPECT_TRUE(reject_relayed_flow_controlled_request(node, &metrics, inbound(request_frame(0x22, 1, request("", 0x12, window)), 0x22, 7)));
  EXPECT_FALSE(reject_relayed_flow_controlled_request(node, &metrics, inbound(request_frame(0x22, 1, request("", 0x12)), 0x22, 7)));
  EXPECT_EQ(metrics.relayed_flow_control_rejections.load(), 1u);
}

TEST(GrantEmitter, MergesPerCallSaturatesAndRoutesByDestination) {
  auto rt = make_runtime();
  auto node = std::make_shared<RecordingNode>();
  node->sessions = {7};
  {
    // The task cannot run while the test thread holds the runtime's only view of the grants:
    // queue everything before yielding.
    auto emit = build_request_grant_emitter(rt.handle(), node, "echo");
    emit(7, 0x11, 100, 1);
    emit(7, 0x11, 100, 1);
    emit(7, 0x11, 100, 1);
    emit(7, 0x11, 200, 4294967295u);
    emit(7, 0x11, 200, 5);
    emit(8, 0x11, 300, 1);  // known node without a session: dropped
    emit(0, 0x33, 400, 2);  // unknown node: the reply channel
  }
  ASSERT_TRUE(eventually([&] { return node->taken().size() >= 3; }));
  std::this_thread::sleep_for(20ms);
  std::map<std::uint64_t, std::uint32_t> credits;
  for (const auto& s : node->taken()) {
    ASSERT_EQ(s.frame.size(), 44u);
    const std::uint64_t call = core::load_le<std::uint64_t>(s.frame.data() + off::kCallId);
    credits[call] += read_request_grant(s.frame).value();
    EXPECT_EQ(s.direct, call != 400) << call;
  }
  // Merging is per batch: the three 1-credit grants may arrive in one or more frames.
  EXPECT_EQ(credits[100], 3u);
  EXPECT_EQ(credits[200], 4294967295u);
  EXPECT_FALSE(credits.contains(300));
  EXPECT_EQ(credits[400], 2u);
}

struct FakeGate final : OrgAdmissionGate {
  bool caller_known = true;
  bool locked_out = false;
  std::optional<AdmissionDenied> refuse;
  int failures = 0;
  std::optional<identity::EntityId> resolve_direct_caller(std::uint64_t, std::uint64_t) const override {
    if (!caller_known) return std::nullopt;
    return identity::EntityKeypair::generate().entity_id();
  }
  bool has_local_capability(std::string_view) const override { return true; }
  std::expected<crypto::Digest256, RpcCodecError> org_request_digest(const RpcRequestPayload&) const override {
    return crypto::Digest256{};
  }
  std::expected<ProviderState, AdmissionDenied> check_provider(std::uint64_t) const override { return nullptr; }
  bool may_attempt(std::uint64_t, std::uint64_t) override { return !locked_out; }
  void on_failure(std::uint64_t, std::uint64_t) override { ++failures; }
  std::expected<OrgAdmissionRecord, AdmissionDenied> verify(const AdmissionContext& ctx,
                                                            std::span<const Bytes> proofs) override {
    if (refuse) return std::unexpected(*refuse);
    if (proofs.size() != 1) return std::unexpected(proofs.empty() ? AdmissionDenied::MissingHeader : AdmissionDenied::MultipleHeaders);
    if (!ctx.plain_unary) return std::unexpected(AdmissionDenied::StreamingUnsupported);
    OrgAdmissionRecord rec;
    rec.expires_at_ns = 99;
    return rec;
  }
};

struct ProtectedFixture {
  rt::Runtime runtime = make_runtime();
  std::shared_ptr<RecordingNode> node = std::make_shared<RecordingNode>();
  std::shared_ptr<UnaryReplyPath> replies = std::make_shared<UnaryReplyPath>(node, "vault");
  FakeGate gate;
  ServiceMetricsAtomic metrics;
  std::mutex seen_mu;
  std::vector<RpcContext> seen;
  GuardedUnaryFold fold{{}, RpcServerFold(runtime.handle(),
                                          std::make_shared<FnHandler>([this](RpcContext ctx) -> rt::awaitable<HandlerResult<RpcResponsePayload>> {
                                            {
                                              std::lock_guard lock(seen_mu);
                                              seen.push_back(ctx);
                                            }
                                            co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, shared_text("secret")};
                                          }),
                                          unary_responder(replies))};
  rt::JoinHandle<void> publisher = replies->spawn_publisher(runtime.handle(), true);
  ProtectedFixture() {
    node->sessions = {7};
    node->origins[7] = 0x11;
  }
  ~ProtectedFixture() { runtime.shutdown(); }
  static RpcRequestPayload vault(RpcRequestPayload r) {
    r.service = "vault";
    return r;
  }
  void apply(SharedBytes frame, std::uint64_t packet_origin = 0x11) {
    auto entered = runtime.enter();
    admit_and_dispatch_protected(*node, gate, *replies, RpcInboundEvent{std::move(frame), 0xAB, packet_origin, 7},
                                 "vault", "vrpc:vault", &metrics, fold);
  }
  // The status and body of the last reply sent.
  std::pair<std::uint16_t, Bytes> last_reply() {
    if (!eventually([&] { return !node->taken().empty(); })) {
      ADD_FAILURE() << "no reply";
      return {};
    }
    auto sent = node->taken().back();
    EXPECT_TRUE(sent.direct);
    auto r = RpcResponsePayload::decode(shared_copy(ByteView(sent.frame).subspan(32))).value();
    return {r.status.code(), Bytes(r.body.view().begin(), r.body.view().end())};
  }
};

TEST(ProtectedAdmission, RefusalsAnswerWithTheCoarseReason) {
  struct Case {
    const char* name;
    std::function<void(ProtectedFixture&)> setup;
    Headers headers;
    std::uint16_t flags;
    std::uint8_t reason;
    int failures;
  };
  const Headers one = {{"vyx-org-admission", bytes_of("proof")}};
  const std::vector<Case> cases = {
      {"no header", [](auto&) {}, {}, 0, 0, 1},
      {"two headers", [](auto&) {}, {one[0], one[0]}, 0, 0, 1},
      {"streaming request", [](auto&) {}, one, 0x02, 1, 1},
      {"caller not proven", [](auto& f) { f.gate.caller_known = false; }, one, 0, 0, 0},
      {"authority moved: not the caller's failure",
       [](auto& f) { f.gate.refuse = AdmissionDenied::AuthorityChanged; }, one, 0, 2, 0},
      {"replay capacity", [](auto& f) { f.gate.refuse = AdmissionDenied::ReplayCapacity; }, one, 0, 2, 1},
      {"locked out", [](auto& f) { f.gate.locked_out = true; }, one, 0, 2, 0},
  };
  for (const Case& c : cases) {
    ProtectedFixture f;
    c.setup(f);
    f.apply(request_frame(0x11, 5, ProtectedFixture::vault(request("x", c.flags, c.headers))));
    auto [status, body] = f.last_reply();
    EXPECT_EQ(status, 9) << c.name;
    EXPECT_EQ(body, Bytes{c.reason}) << c.name;
    EXPECT_EQ(f.gate.failures, c.failures) << c.name;
    EXPECT_TRUE(f.seen.empty()) << c.name;
    EXPECT_EQ(f.metrics.capability_denied_total.load(), std::string(c.name) == "locked out" ? 1u : 0u) << c.name;
  }
}

TEST(ProtectedAdmission, AnAdmittedCallReachesTheHandlerWithItsRecordAndWithoutTheProof) {
  ProtectedFixture f;
  f.apply(request_frame(
      0x11, 5, ProtectedFixture::vault(request("x", 0, {{"vyx-org-admission", bytes_of("proof")}, {"k", bytes_of("v")}}))));
  auto [status, body] = f.last_reply();
  EXPECT_EQ(status, 0);
  ASSERT_EQ(f.seen.size(), 1u);
  ASSERT_TRUE(f.seen[0].admission);
  EXPECT_EQ(f.seen[0].admission->expires_at_ns, 99u);
  ASSERT_EQ(f.seen[0].request.headers.size(), 1u);
  EXPECT_EQ(f.seen[0].request.headers[0].name, "k");
  // A relayed request (packet origin differs from the frame's) is dropped by the origin check.
  f.apply(request_frame(0x22, 6, ProtectedFixture::vault(request())), 0x11);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(f.node->taken().size(), 1u);
  EXPECT_EQ(f.metrics.origin_mismatches.load(), 1u);
}

TEST(CapabilityDenial, GoesToTheCallersNodeOnly) {
  auto rt = make_runtime();
  auto node = std::make_shared<RecordingNode>();
  node->sessions = {7};
  node->origins[7] = 0x11;
  rt::block_on(rt, emit_capability_denial(*node, "echo", 0x99, 5, 7));
  auto sent = node->taken();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].direct);
  EXPECT_EQ(sent[0].channel_hash, channel::channel_hash("echo.replies.0000000000000011"));
  auto r = RpcResponsePayload::decode(shared_copy(ByteView(sent[0].frame).subspan(32))).value();
  EXPECT_EQ(r.status.code(), 8);
  EXPECT_EQ(text_of(r.body), "callee-side capability-auth gate denied vrpc:echo");
  node->sessions.clear();
  rt::block_on(rt, emit_capability_denial(*node, "echo", 0x99, 6, 7));
  EXPECT_EQ(node->taken().size(), 1u);  // no session: dropped, never published on the channel
}

TEST(UnaryLoop, CallAndAnswerAcrossTwoNodes) {
  auto rt = make_runtime();
  auto mesh = MemoryMesh::create();
  auto server_node = mesh->add_node(1, 0xA1);
  auto client_node = mesh->add_node(2, 0xB2);
  mesh->connect(1, 2);
  auto service = vyx::testing::serve_unary(
      *mesh, server_node, rt.handle(), "echo",
      std::make_shared<FnHandler>([](RpcContext ctx) -> rt::awaitable<HandlerResult<RpcResponsePayload>> {
        co_return RpcResponsePayload{RpcStatus::Fixed::Ok, {}, ctx.request.body};
      }));
  vyx::testing::UnaryCaller caller(*mesh, client_node, "echo", 1);
  for (int i = 0; i < 20; ++i) {
    auto r = rt::block_on(rt, caller.call(request("hello " + std::to_string(i))));
    ASSERT_TRUE(r) << message(r.error());
    EXPECT_EQ(text_of(r->body), "hello " + std::to_string(i));
  }
  EXPECT_EQ(caller.pending().size(), 0u);
  // Without a session the reply cannot come back and the call times out.
  mesh->disconnect(1, 2);
  auto r = rt::block_on(rt, caller.call(request("x"), 50ms));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RpcError::Kind::Transport);
}

}  // namespace
}  // namespace vyx::mesh::rpc
