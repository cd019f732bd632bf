/*
 * Runs the fold query and registry clients against a scripted server that holds queued replies and
 * records each request. A test queues a reply, runs the client's coroutine to its end, and then
 * checks both the decoded result and the recorded call. The query client is also driven with a
 * hand-moved clock to pin down how long cached answers live. For both clients the tests keep
 * transport failures, errors sent by the server and undecodable replies apart.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/hex.h"
#include "core/rt/block_on.h"
#include "core/rt/runtime.h"
#include "mesh/fold/query_client.h"
#include "mesh/fold/registry_client.h"

namespace {

using namespace std::chrono_literals;
using namespace vyx;
using namespace vyx::mesh::fold;

// Dereferenced unchecked, so the text must be valid hex.
Bytes hex(std::string_view t) { return *core::from_hex(t); }

// An in-test server: answers each call with the next scripted reply and records the request.
struct ScriptedNode final : RpcCaller {
  struct Call {
    std::uint64_t target;
    std::string service;
    Bytes body;
    CallOptions options;
  };
  std::mutex mu;
  std::deque<std::expected<RpcReply, RpcError>> replies;
  std::vector<Call> calls;

  // Replies are queued without taking the lock, so queue them between calls to run() and not while
  // a call is under way.
  void answer(Bytes body) { replies.push_back(RpcReply{{}, std::move(body)}); }
  void fail(RpcError e) { replies.push_back(std::unexpected(std::move(e))); }

  // The arguments are taken by value, so the coroutine owns them even if it starts after the
  // caller's expression has ended.
  rt::awaitable<std::expected<RpcReply, RpcError>> call(std::uint64_t target, std::string service,
                                                        Bytes body, CallOptions options) override {
    std::lock_guard lock(mu);
    calls.push_back({target, std::move(service), std::move(body), options});
    // Each call needs a reply queued beforehand, since front() on an empty deque is undefined.
    // Queue nothing only where the answer must come from the cache.
    auto r = std::move(replies.front());
    replies.pop_front();
    co_return r;
  }
};

struct ClientTest : ::testing::Test {
  rt::Runtime runtime = *rt::Runtime::create({.worker_threads = 1});
  std::shared_ptr<ScriptedNode> node = std::make_shared<ScriptedNode>();
  template <class T>
  T run(rt::awaitable<T> op) {
    // Blocks the test thread until the operation ends, so the recorded calls can be read right
    // afterwards.
    return rt::block_on(runtime, std::move(op));
  }
};

struct ManualClock {
  // The time is shared, so a function handed to a client sees later advances, and advance() can be
  // const.
  std::shared_ptr<RpcClock::time_point> now = std::make_shared<RpcClock::time_point>(RpcClock::now());
  FoldQueryClient::ClockFn fn() const {
    return [n = now] { return *n; };
  }
  void advance(RpcClock::duration d) const { *now += d; }
};

using FoldQueryTest = ClientTest;

TEST_F(FoldQueryTest, RequestBytesAndReplies) {
  EXPECT_EQ((FoldQueryRequest{1, FoldQueryMode::QueryLatest}.encode()), hex("0100"));
  // The kind is a varint: 300 is 2 * 128 + 44, so the low part goes out as 44 + 128 = `ac`,
  // followed by `02`. The mode takes the last byte.
  EXPECT_EQ((FoldQueryRequest{300, FoldQueryMode::SummarizeNow}.encode()), hex("ac0201"));

  FoldQueryClient client(node);
  node->answer(hex("0001000105010367707503" "ffff"));  // one summary, trailing bytes ignored
  auto r = run(client.query_summarize_now(9, 1));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0], (SummaryAnnouncement{0, 1, 5, {{"gpu", 3}}}));
  EXPECT_EQ(node->calls[0].service, "fold.query");
  EXPECT_EQ(node->calls[0].target, 9u);
  EXPECT_EQ(node->calls[0].body, hex("0101"));

  struct Case {
    Bytes reply;
    FoldQueryClient::Result expected;
  };
  // An error sent by the server is a well-formed reply and arrives as FoldQueryRpcError with its
  // details, for example 42 for the byte `2a`.
  const Case cases[] = {
      {hex("0000"), std::vector<SummaryAnnouncement>{}},
      {hex("01002a"), std::unexpected(FoldQueryClientError{FoldQueryRpcError{FoldQueryRpcError::UnknownKind{42}}})},
      {hex("010002"), std::unexpected(FoldQueryClientError{FoldQueryRpcError{FoldQueryRpcError::UnknownKind{2}}})},
      {hex("010103626164"),
       std::unexpected(FoldQueryClientError{FoldQueryRpcError{FoldQueryRpcError::DecodeFailed{"bad"}}})},
  };
  for (const auto& c : cases) {
    node->answer(c.reply);
    EXPECT_EQ(run(client.query_summarize_now(1, 1)), c.expected) << core::to_hex(c.reply);
  }
  // These can't be decoded: the empty reply, for one, and the last, which is the good reply from
  // above cut off inside the name. They must come back as codec errors, not as an empty list.
  for (const char* bad : {"02", "0102", "", "0001", "000100010501036770"}) {
    node->answer(hex(bad));
    auto e = run(client.query_summarize_now(1, 1));
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_TRUE(e.error().is_codec()) << bad;
  }
  node->fail({RpcError::Kind::Timeout, "deadline"});
  auto t = run(client.query_summarize_now(1, 1));
  ASSERT_FALSE(t.has_value());
  // The transport error is passed on with its kind, so a caller can still tell a timeout from
  // other failures.
  EXPECT_EQ(std::get<RpcError>(t.error().error).kind, RpcError::Kind::Timeout);
}

TEST_F(FoldQueryTest, CacheLifetime) {
  ManualClock clock;
  FoldQueryClient client(node, clock.fn());
  const Bytes one = hex("0001000105010367707503");
  node->answer(one);
  ASSERT_TRUE(run(client.query_latest(7, 1)).has_value());
  EXPECT_EQ(node->calls[0].body, hex("0100"));
  // The deadline is counted from the injected clock, which stands still here, so it can be
  // compared exactly.
  EXPECT_EQ(node->calls[0].options.deadline, *clock.now + 3s);
  clock.advance(4900ms);
  // No reply is queued for this query, so it must not reach the server.
  EXPECT_TRUE(run(client.query_latest(7, 1)).has_value());
  EXPECT_EQ(node->calls.size(), 1u);  // served from the cache

  // Summarize-now goes to the wire and leaves the cached answer as it was.
  node->answer(hex("0000"));
  EXPECT_TRUE(run(client.query_summarize_now(7, 1))->empty());
  EXPECT_EQ(run(client.query_latest(7, 1))->size(), 1u);
  EXPECT_EQ(node->calls.size(), 2u);

  clock.advance(100ms);  // exactly 5 s old: stale
  node->fail({RpcError::Kind::NoRoute, ""});
  // The failure is returned even though an old answer is still stored; a stale entry is not used
  // as a fallback.
  EXPECT_FALSE(run(client.query_latest(7, 1)).has_value());
  EXPECT_EQ(client.cache_size(), 1u);  // the stale entry stays after a failure

  node->answer(one);
  EXPECT_TRUE(run(client.query_latest(8, 3)).has_value());
  EXPECT_EQ(client.cache_size(), 1u);  // storing swept the stale entry of (7, 1)

  node->answer(one);
  EXPECT_TRUE(run(client.query_latest(8, 4)).has_value());
  node->answer(one);
  EXPECT_TRUE(run(client.query_latest(9, 4)).has_value());
  // The clock hasn't moved since the last three answers, so nothing is stale. Both entries of
  // target 8 go, whatever their kind, and the one for target 9 stays.
  client.invalidate_target(8);
  EXPECT_EQ(client.cache_size(), 1u);
  client.invalidate_cache();
  EXPECT_EQ(client.cache_size(), 0u);

  // A lifetime of zero turns the cache off: both identical queries go to the wire, so two replies
  // are queued, and nothing is stored.
  client.with_ttl(0s);
  const auto calls = node->calls.size();
  node->answer(one);
  node->answer(one);
  run(client.query_latest(1, 1));
  run(client.query_latest(1, 1));
  EXPECT_EQ(node->calls.size(), calls + 2);
  EXPECT_EQ(client.cache_size(), 0u);
}

using RegistryTest = ClientTest;

TEST_F(RegistryTest, RequestBytes) {
  EXPECT_EQ((RegistryRequest{RegistryRequest::List{}}.encode()), hex("00"));
  EXPECT_EQ((RegistryRequest{RegistryRequest::Spawn{"t", "g", 3}}.encode()), hex("0101740167" "03"));
  EXPECT_EQ((RegistryRequest{RegistryRequest::Unregister{"g"}}.encode()), hex("020167"));
  // Empty strings are still sent, as a zero length each. The replica count is one raw byte, `ff`
  // for 255, where a varint would take two.
  EXPECT_EQ((RegistryRequest{RegistryRequest::Spawn{"", "", 255}}.encode()), hex("010000ff"));
  // Each byte gives two digits, so 1 becomes `01` and the text has 16 characters.
  EXPECT_EQ((SeedFingerprint{{1, 2, 10, 255, 0, 0, 0, 127}}.to_hex()), "01020aff0000007f");
}

TEST_F(RegistryTest, RepliesSortedByOperation) {
  RegistryClient client(node);
  node->answer(hex("0000"));
  EXPECT_EQ(run(client.list(5)), std::vector<RegistryGroupSummary>{});
  EXPECT_EQ(node->calls.back().service, "aggregator.registry");
  // The last byte tells whether the group existed. False is a normal answer, not an error.
  node->answer(hex("0201"));
  EXPECT_EQ(run(client.unregister(5, "g")), true);
  node->answer(hex("0200"));
  EXPECT_EQ(run(client.unregister(5, "g")), false);

  // A group "g" with one replica: generation 0, healthy, no diagnostic, placed on node 5.
  const Bytes group = hex("0167" "0000000000000000" "00" "0101" "01" "00" "01" "00" "0105");
  Bytes spawned = hex("01");
  spawned.insert(spawned.end(), group.begin(), group.end());
  node->answer(spawned);
  // The request names `other` but the reply describes `g`; the client doesn't compare the two.
  auto g = run(client.spawn(5, "t", "other", 1));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->name, "g");  // returned as it arrived
  EXPECT_EQ(g->replicas[0].placement_node_id, std::optional<std::uint64_t>(5));

  node->answer(spawned);
  // The reply decodes well but answers another operation. That counts as a codec error, and its
  // text shows the whole reply, as a log would need it.
  auto wrong = run(client.unregister(5, "g"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(std::get<RegistryClientError::Codec>(wrong.error().error).text,
            "unexpected response for Unregister: Spawned(RegistryGroupSummary { name: \"g\", "
            "group_seed_fingerprint: SeedFingerprint([0, 0, 0, 0, 0, 0, 0, 0]), source_subnet: "
            "SubnetId(0), fold_kinds: [1], replicas: [RegistryReplicaSummary { generation: 0, "
            "healthy: true, diagnostic: None, placement_node_id: Some(5) }] })");
  node->answer(hex("0201"));
  EXPECT_EQ(std::get<RegistryClientError::Codec>(run(client.list(5)).error().error).text,
            "unexpected response for List: Unregistered { existed: true }");

  node->answer(hex("0404"));
  EXPECT_EQ(run(client.spawn(5, "t", "g", 1)).error(),
            (RegistryClientError{RegistryRpcError{RegistryRpcError::Kind::SpawnNotSupported, {}}}));
  // This error carries the name in conflict, while the one before it has no text.
  node->answer(hex("040201" "67"));
  EXPECT_EQ(run(client.spawn(5, "t", "g", 1)).error(),
            (RegistryClientError{RegistryRpcError{RegistryRpcError::Kind::DuplicateGroupName, "g"}}));
  // Index 1 is the codec alternative. A reply that can't be decoded and one that belongs to
  // another operation both end there; the denied call below gives index 0, the transport error.
  for (const char* bad : {"0409", "05", "0202", "01016700", "030167000000"}) {
    node->answer(hex(bad));
    auto e = run(client.spawn(5, "t", "g", 1));
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().error.index(), 1u) << bad;
  }
  node->fail({RpcError::Kind::CapabilityDenied, ""});
  EXPECT_EQ(run(client.list(5)).error().error.index(), 0u);
}

}  // namespace
