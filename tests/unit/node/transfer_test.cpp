#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "core/rt/time.h"
#include "crypto/blake3.h"
#include "mesh/node/config.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/session_packet.h"
#include "mesh/node/internal/sends/sends.h"
#include "mesh/node/internal/streams/streams.h"
#include "mesh/node/internal/transfer/transfer.h"
#include "mesh/node/internal/transport/transport_state.h"
#include "support/node_access.h"
#include "transport/reliable_stream.h"
#include "unit/node/node_fixture.h"
#include "unit/node/node_link.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using transfer::FetchLimits;
using transfer::FetchResult;
using transport::SharedBytes;

blob::Hash32 chunk_hash_of(const Bytes& b) { return crypto::blake3(b); }

Bytes chunk_bytes(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

// A node's store of chunks, in memory.
class MemoryChunks final : public transfer::ChunkSource {
 public:
  blob::Hash32 add(Bytes b) {
    const auto h = chunk_hash_of(b);
    std::lock_guard lock(mu_);
    chunks_[h] = std::move(b);
    return h;
  }
  rt::awaitable<blob::BlobResult<Bytes>> fetch_chunk(const blob::Hash32& hash) override {
    std::lock_guard lock(mu_);
    auto it = chunks_.find(hash);
    if (it == chunks_.end()) co_return std::unexpected(blob::BlobError::not_found("mesh://" + blob::hex32(hash)));
    co_return it->second;
  }

 private:
  std::mutex mu_;
  std::map<blob::Hash32, Bytes> chunks_;
};

std::string error_text(const FetchResult& r) { return r ? "(delivered)" : r.error().message(); }

MeshNodeConfig transfer_config() {
  auto c = testing::loopback_config();
  c.heartbeat_interval = 60s;
  c.session_timeout = 120s;
  return c;
}

// Three started nodes: `a` fetches; `b` and `c` are linked to it and may hold chunks.
class Transfers : public testing::NodeTest {
 protected:
  std::shared_ptr<MeshNode> a = make(transfer_config());
  std::shared_ptr<MeshNode> b = make(transfer_config());
  std::shared_ptr<MeshNode> c = make(transfer_config());
  std::shared_ptr<MemoryChunks> b_chunks = std::make_shared<MemoryChunks>();
  std::shared_ptr<transfer::BlobTransferEngine> a_engine;

  void SetUp() override {
    testing::link_nodes(*a, *b);
    testing::link_nodes(*a, *c);
    for (auto* n : {a.get(), b.get(), c.get()}) ASSERT_EQ(start(*n), StartOutcome::kStarted);
    a_engine = a->serve_blob_transfer(std::make_shared<MemoryChunks>());
  }
  void TearDown() override {
    for (auto* n : {a.get(), b.get(), c.get()}) shutdown(*n);
  }

  FetchResult fetch(MeshNode& from, const blob::Hash32& h, FetchLimits limits = {}) {
    return rt::block_on(runtime, transfer::fetch_chunk(node_access::transfer_uses(*a), from.node_id(), h, limits));
  }
  // The id the next pull of this process from b will use.
  std::uint64_t next_stream_id() const {
    return transfer::pull_stream_id(transfer::next_transfer_stream_id() + 1, a->node_id(), b->node_id());
  }
};

TEST_F(Transfers, ChunksOfEverySliceShapeTravelBetweenNodesAndLeaveNothingBehind) {
  b->serve_blob_transfer(b_chunks);
  // Empty, one byte, exactly one slice, one slice and a byte, many slices.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{8000}, std::size_t{8001}, std::size_t{300000}}) {
    const Bytes data = chunk_bytes(size, static_cast<std::uint8_t>(size));
    const auto h = b_chunks->add(data);
    const std::uint64_t id = next_stream_id();
    auto got = fetch(*b, h);
    ASSERT_TRUE(got) << size << ": " << error_text(got);
    EXPECT_EQ(Bytes(got->view().begin(), got->view().end()), data) << size;
    EXPECT_EQ(a_engine->pending_count(), 0u) << size;
    EXPECT_TRUE(eventually([&] { return !a->stream_stats(b->node_id(), id); }, 5s))
        << size << ": the receive stream is closed";
    EXPECT_TRUE(eventually([&] { return !b->stream_stats(a->node_id(), id); }, 5s)) << size << ": holder closes too";
  }
}

// The holder resends a packet of a pull the fetcher has already closed (its time-out ran out
// before the last acknowledgement arrived): the fetcher acknowledges it and has the holder close
// its side, without opening the stream again, so the holder stops at once instead of resending
// until it gives the packet up.
TEST_F(Transfers, AResendAfterThePullClosedIsAnsweredAndOpensNothing) {
  const std::uint64_t id = next_stream_id() + 1000;
  const auto at_a = node_access::peers(*a).session_of(b->node_id());
  (void)at_a->open_stream_full(id, true, 1, 65536);
  ASSERT_TRUE(a->close_stream(b->node_id(), id));

  const auto at_b = node_access::peers(*b).session_of(a->node_id());
  (void)at_b->open_stream_full(id, true, 1, 65536);
  auto payload = std::make_shared<const Bytes>(Bytes{1, 2, 3});
  auto late = std::make_shared<transport::RetransmitDescriptor>();
  late->events = {ByteView(*payload)};
  late->owner = payload;
  late->stream_id = id;
  late->sequence = 5;  // a stream opened again from it could not acknowledge it cumulatively
  late->flags = transport::kFlagReliable;
  const auto stream = at_b->find_stream(id);
  ASSERT_TRUE(stream->with_reliability([&](auto& m) { return m.on_send(late); }));
  // The resend loop sends it at its time-out; the answer ends the holder's stream, or empties
  // its list when the acknowledgement comes first.
  EXPECT_TRUE(eventually([&] {
    return !at_b->find_stream(id) || !stream->with_reliability([](auto& m) { return m.has_pending(); });
  }, 3s));
  EXPECT_FALSE(a->stream_stats(b->node_id(), id)) << "no stream was opened for it";
}

TEST_F(Transfers, ConcurrentPullsOfOneChunkUseTheirOwnStreamsAndBothSucceed) {
  b->serve_blob_transfer(b_chunks);
  const Bytes data = chunk_bytes(50000);
  const auto h = b_chunks->add(data);
  auto first = runtime.spawn(transfer::fetch_chunk(node_access::transfer_uses(*a), b->node_id(), h));
  auto second = runtime.spawn(transfer::fetch_chunk(node_access::transfer_uses(*a), b->node_id(), h));
  for (auto* j : {&first, &second}) {
    auto r = rt::block_on(runtime, j->result());
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r) << error_text(*r);
    EXPECT_EQ((*r)->size(), data.size());
  }
}

TEST_F(Transfers, RefusalsFailAtOnceWithTheirTextsAndWithdrawThePull) {
  const auto missing = chunk_hash_of(Bytes{9, 9, 9});
  const auto t0 = std::chrono::steady_clock::now();

  // The holder lacks the chunk: it answers NotFound, the fetch does not wait out its limit.
  b->serve_blob_transfer(b_chunks);
  auto not_there = fetch(*b, missing);
  EXPECT_EQ(error_text(not_there), "blob not found: transfer: holder NotFound");

  // No session with the node id: nothing is sent and no registration stays.
  auto unknown = rt::block_on(runtime, transfer::fetch_chunk(node_access::transfer_uses(*a), 0xabc, missing));
  EXPECT_EQ(error_text(unknown),
            "blob backend error: blob transfer: send request failed: connection error: transfer control: no session "
            "for 0xabc");
  EXPECT_EQ(a_engine->pending_count(), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The control send itself names the cause: no session.
  auto control = rt::block_on(
      runtime, a->send_transfer_control(0xabc, 1, transfer::TransferControl{transfer::TransferControl::Request{missing}}));
  ASSERT_FALSE(control);
  EXPECT_EQ(control.error(), NodeError::no_session("transfer control: no session for 0xabc"));

  // A node without an engine can pull nothing.
  auto bare = rt::block_on(runtime, transfer::fetch_chunk(node_access::transfer_uses(*c), a->node_id(), missing));
  EXPECT_EQ(error_text(bare), "blob backend error: blob transfer: engine not installed (serve_blob_transfer?)");
}

TEST_F(Transfers, APeerThatNeverAnswersTimesOutAndLeavesNoRegistrationOrStream) {
  // b has no engine, so it drops the request.
  const Bytes data = chunk_bytes(10);
  const auto h = chunk_hash_of(data);
  const std::uint64_t id = next_stream_id();
  auto got = fetch(*b, h, FetchLimits{300ms, 300ms});
  EXPECT_EQ(error_text(got), "blob not found: blob transfer: timed out fetching mesh://" + MeshNode::blob_hex(h));
  EXPECT_EQ(a_engine->pending_count(), 0u);
  EXPECT_FALSE(a->stream_stats(b->node_id(), id));
}

TEST_F(Transfers, DiscoveryMovesPastSilentPeersAndAbandonedAttemptsLeaveNothing) {
  auto c_chunks = std::make_shared<MemoryChunks>();
  c->serve_blob_transfer(c_chunks);
  const Bytes data = chunk_bytes(20000);
  const auto h = c_chunks->add(data);
  // The per-peer limit is shorter than the reply wait, so a silent b is abandoned by it.
  const FetchLimits limits{5s, 300ms};

  auto found = rt::block_on(runtime, transfer::fetch_chunk_discovered(node_access::transfer_uses(*a), h, limits));
  ASSERT_TRUE(found) << error_text(found);
  EXPECT_EQ(found->size(), data.size());
  EXPECT_EQ(a_engine->pending_count(), 0u);

  const auto nowhere = chunk_hash_of(Bytes{1});
  auto none = rt::block_on(runtime, transfer::fetch_chunk_discovered(node_access::transfer_uses(*a), nowhere, limits));
  // The failure names the last peer asked and why it did not serve: the silent b, or c lacking it.
  const std::string served_by_none = "blob not found: blob transfer: no connected peer served mesh://" +
                                     MeshNode::blob_hex(nowhere) + " (last asked ";
  const std::set<std::string> reasons{
      served_by_none + sends::hex_id(b->node_id()) + ": blob not found: blob transfer: timed out fetching mesh://" +
          MeshNode::blob_hex(nowhere) + ")",
      served_by_none + sends::hex_id(c->node_id()) + ": blob not found: transfer: holder NotFound)"};
  EXPECT_TRUE(reasons.contains(error_text(none))) << error_text(none);
  EXPECT_EQ(a_engine->pending_count(), 0u) << "the attempt the per-peer limit cut off withdrew its pull";

  auto lonely = make(transfer_config());
  lonely->serve_blob_transfer(std::make_shared<MemoryChunks>());
  auto alone = rt::block_on(runtime, transfer::fetch_chunk_discovered(node_access::transfer_uses(*lonely), nowhere, limits));
  EXPECT_EQ(error_text(alone),
            "blob not found: blob transfer: no connected peers to discover mesh://" + MeshNode::blob_hex(nowhere));
}

// Requests as a peer could shape them: only a well-formed one on a transfer stream id makes the
// holder open (and answer on) that stream.
TEST_F(Transfers, HoldersAnswerOnlyWellFormedRequestsOnTransferStreams) {
  b->serve_blob_transfer(b_chunks);
  const auto h = b_chunks->add(chunk_bytes(100));
  auto session = node_access::peers(*a).session_of(b->node_id());
  ASSERT_TRUE(session);
  auto request = [&](std::uint64_t stream, const Bytes& event) {
    const std::array<ByteView, 1> events{ByteView(event)};
    auto p = intake::build_session_packet(*session, stream, transfer::kTransferSubprotocol, events, 1);
    (void)node_access::transport(*a).socket().try_send_to(p.view(), b->local_address());
  };
  const Bytes good = transfer::encode(transfer::TransferControl{transfer::TransferControl::Request{h}});
  const Bytes short_hash(good.begin(), good.end() - 1);
  Bytes other_variant = good;
  other_variant[0] = 1;

  struct Case {
    const char* name;
    std::uint64_t stream;
    Bytes event;
  };
  const std::uint64_t base = transfer::transfer_stream_id(0x7000);
  const Case refused[] = {
      {"a channel stream id", 0x0001'0000'0000'1234ull, good},
      {"a subprotocol stream id", 0x0A00, good},
      {"bit 48 set beside bit 61", base | (1ull << 48), good},
      {"hash cut short", base + 1, short_hash},
      {"another variant", base + 2, other_variant},
      {"empty event", base + 3, Bytes{}},
  };
  for (const auto& c : refused) request(c.stream, c.event);
  request(base + 4, good);
  // The holder's answer opens the stream on the requester's side, where nothing closes it (the
  // holder's own closes as soon as the answer is acknowledged).
  ASSERT_TRUE(eventually([&] { return a->stream_stats(b->node_id(), base + 4).has_value(); }, 3s));
  for (const auto& c : refused) EXPECT_FALSE(b->stream_stats(a->node_id(), c.stream)) << c.name;
}

// A store whose reads wait until released, counting them; its chunks are those of `inner`, or
// three bytes without it.
class GatedChunks final : public transfer::ChunkSource {
 public:
  explicit GatedChunks(std::shared_ptr<MemoryChunks> from = nullptr) : inner(std::move(from)) {}
  std::shared_ptr<MemoryChunks> inner;
  std::atomic<int> reads{0};
  std::atomic<bool> open{false};
  rt::awaitable<blob::BlobResult<Bytes>> fetch_chunk(const blob::Hash32& hash) override {
    ++reads;
    while (!open) co_await rt::sleep(1ms);
    if (inner) co_return co_await inner->fetch_chunk(hash);
    co_return Bytes{1, 2, 3};
  }
};

// The holder may have a whole window of its packets past the fetcher's cumulative point, and
// the fetcher takes everything within its own window ahead of that point. With the fetcher's
// window the smaller, the packets past it that arrived while an earlier one was late were
// dropped on arrival: a clean link lost a window's tail and paid for it in time-outs.
TEST_F(Transfers, TheFetcherTakesEveryPacketTheHolderMayHaveInFlight) {
  auto gate = std::make_shared<GatedChunks>(b_chunks);
  b->serve_blob_transfer(gate);
  const Bytes data = chunk_bytes(2 << 20);
  const auto h = b_chunks->add(data);
  const std::uint64_t id = next_stream_id();
  auto pull = runtime.spawn(transfer::fetch_chunk(node_access::transfer_uses(*a), b->node_id(), h));
  const auto at_a = node_access::peers(*a).session_of(b->node_id());
  const auto at_b = node_access::peers(*b).session_of(a->node_id());
  ASSERT_TRUE(eventually([&] { return at_a->find_stream(id) && at_b->find_stream(id); }, 5s));
  const auto window_of = [](transport::StreamState& s) {
    return s.with_reliability([](transport::ReliabilityMode& m) {
      return dynamic_cast<transport::ReliableStream&>(m).window();
    });
  };
  const std::uint64_t holder_window = window_of(*at_b->find_stream(id));
  const auto fetcher = at_a->find_stream(id);
  EXPECT_GE(window_of(*fetcher), holder_window);
  // The farthest packet the holder may send while the fetcher still waits for its first.
  EXPECT_TRUE(fetcher->with_reliability(
      [&](transport::ReliabilityMode& m) { return m.would_receive(m.rx_ack_seq() + holder_window - 1); }));
  gate->open = true;
  auto got = rt::block_on(runtime, pull.result());
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << error_text(*got);
  EXPECT_EQ(Bytes((*got)->view().begin(), (*got)->view().end()), data);
}

// A fetch that gives a pull up (cut short by a failed fetch, or left for another holder) leaves
// its holder serving it: the holder is told to stop by the first packet that comes after the
// close, rather than sending until the fetcher's credit runs out and then waiting for more
// (about 12 s, the slot of the fetcher's next request held all the while).
TEST_F(Transfers, AHolderServingAPullItsFetcherGaveUpStopsAtOnce) {
  auto gate = std::make_shared<GatedChunks>(b_chunks);
  b->serve_blob_transfer(gate);
  const Bytes data = chunk_bytes(8 << 20);
  const auto h = b_chunks->add(data);
  const std::uint64_t id = next_stream_id();
  auto pull = runtime.spawn(transfer::fetch_chunk(node_access::transfer_uses(*a), b->node_id(), h));
  const auto at_a = node_access::peers(*a).session_of(b->node_id());
  const auto at_b = node_access::peers(*b).session_of(a->node_id());
  ASSERT_TRUE(eventually([&] { return at_a->find_stream(id) && at_b->find_stream(id); }, 5s));
  pull.cancel();
  (void)rt::block_on(runtime, pull.result());
  ASSERT_FALSE(at_a->find_stream(id));
  gate->open = true;
  EXPECT_TRUE(eventually([&] { return !at_b->find_stream(id); }, 1500ms)) << "the holder still serves";
  EXPECT_FALSE(at_a->find_stream(id)) << "the fetcher took the data in again";
  // The holder answers the next request at once.
  auto next = fetch(*b, h);
  ASSERT_TRUE(next) << error_text(next);
  EXPECT_EQ(next->size(), data.size());
}

// A holder shut down mid-answer resets its pulls' streams as its last packets, and closes them
// at its end too: its answer, waiting for credit or acknowledgements the fetcher will no longer
// send, ends there rather than holding the shutdown until its tasks are cut short (2 s).
TEST_F(Transfers, AHolderShutDownMidAnswerEndsItsAnswerAtOnce) {
  b->serve_blob_transfer(b_chunks);
  const Bytes data = chunk_bytes(transfer::kMaxChunkSize);
  const auto h = b_chunks->add(data);
  const std::uint64_t id = next_stream_id();
  auto pull = runtime.spawn(transfer::fetch_chunk(node_access::transfer_uses(*a), b->node_id(), h));
  ASSERT_TRUE(eventually([&] { return a_engine->packets_taken(id) > 0; }, 5s));
  const auto t0 = std::chrono::steady_clock::now();
  shutdown(*b);
  const auto took = std::chrono::steady_clock::now() - t0;
  auto got = rt::block_on(runtime, pull.result());
  ASSERT_TRUE(got);
  if (*got) GTEST_SKIP() << "the answer was done before the shutdown";
  EXPECT_NE(error_text(*got).find("holder reset stream"), std::string::npos) << error_text(*got);
  EXPECT_LT(took, 1s);
}

TEST_F(Transfers, ARequestRepeatedOnAStreamBeingServedIsDropped) {
  auto gated = std::make_shared<GatedChunks>();
  auto engine = b->serve_blob_transfer(gated);
  const std::uint64_t id = transfer::transfer_stream_id(0x7100);
  const blob::Hash32 h{};
  auto first = runtime.spawn(engine->on_request(a->node_id(), id, h));
  ASSERT_TRUE(eventually([&] { return gated->reads == 1; }));
  auto again = runtime.spawn(engine->on_request(a->node_id(), id, h));
  ASSERT_TRUE(rt::block_on(runtime, again.result())) << "the repeat ends at once";
  EXPECT_EQ(gated->reads, 1);
  // Another stream of the same peer is served beside it.
  auto other = runtime.spawn(engine->on_request(a->node_id(), id + 1, h));
  ASSERT_TRUE(eventually([&] { return gated->reads == 2; }));
  gated->open = true;
  EXPECT_TRUE(rt::block_on(runtime, first.result()));
  EXPECT_TRUE(rt::block_on(runtime, other.result()));
}

// A request is one datagram; one that is lost (here: the holder had no engine yet and dropped
// it, and its first repeat too) goes again until the header arrives, instead of costing the
// whole reply wait. Mended: the first repeat went 200 ms after the request, which on a fast path
// is more than the whole pull takes.
TEST_F(Transfers, ALostRequestIsSentAgainUntilTheHolderAnswers) {
  const Bytes data = chunk_bytes(30000);
  const auto h = b_chunks->add(data);
  const auto t0 = std::chrono::steady_clock::now();
  auto pull = runtime.spawn(transfer::fetch_chunk(node_access::transfer_uses(*a), b->node_id(), h, FetchLimits{10s, 10s}));
  std::this_thread::sleep_for(60ms);
  b->serve_blob_transfer(b_chunks);
  auto r = rt::block_on(runtime, pull.result());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << error_text(*r);
  EXPECT_EQ((*r)->size(), data.size());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 180ms) << "answered at the second repeat, 75 ms after the request";
}

TEST_F(Transfers, ARequestRepeatedAfterItsServingEndedIsDroppedToo) {
  auto gated = std::make_shared<GatedChunks>();
  gated->open = true;
  auto engine = b->serve_blob_transfer(gated);
  const std::uint64_t id = transfer::transfer_stream_id(0x7200);
  ASSERT_TRUE(rt::block_on(runtime, runtime.spawn(engine->on_request(a->node_id(), id, blob::Hash32{})).result()));
  EXPECT_EQ(gated->reads, 1);
  ASSERT_TRUE(rt::block_on(runtime, runtime.spawn(engine->on_request(a->node_id(), id, blob::Hash32{})).result()));
  EXPECT_EQ(gated->reads, 1) << "a late resend is not served again";
}

// Mended: the engines of a node each kept their own record of the requests served, so a resend
// that reached the engine put in while the first still served its request (or just after) was
// served again, from the other store: a second header on the pull's stream, whose bytes the
// pull took for chunk data ("holder sent more than total_len").
TEST_F(Transfers, ARequestRepeatedAfterTheStoreWasReplacedIsNotServedAgain) {
  auto gated = std::make_shared<GatedChunks>();
  auto first = b->serve_blob_transfer(gated);
  const std::uint64_t id = transfer::transfer_stream_id(0x7300);
  const blob::Hash32 h{};
  auto serving = runtime.spawn(first->on_request(a->node_id(), id, h));
  ASSERT_TRUE(eventually([&] { return gated->reads == 1; }));
  auto replaced = std::make_shared<GatedChunks>();
  replaced->open = true;
  auto second = b->serve_blob_transfer(replaced);
  ASSERT_TRUE(rt::block_on(runtime, runtime.spawn(second->on_request(a->node_id(), id, h)).result()));
  EXPECT_EQ(replaced->reads, 0) << "a repeat while the first engine serves it";
  gated->open = true;
  ASSERT_TRUE(rt::block_on(runtime, serving.result()));
  ASSERT_TRUE(rt::block_on(runtime, runtime.spawn(second->on_request(a->node_id(), id, h)).result()));
  EXPECT_EQ(replaced->reads, 0) << "a repeat after the first engine served it";
  ASSERT_TRUE(rt::block_on(runtime, runtime.spawn(second->on_request(a->node_id(), id + 1, h)).result()));
  EXPECT_EQ(replaced->reads, 1) << "another stream is the new store's to serve";
}

// The reply of a pull started before the replacement arrives after it, at the new engine.
TEST_F(Transfers, ASecondEngineReplacesTheFirstWhileAFetchKeepsTheOneItStartedWith) {
  auto gated = std::make_shared<GatedChunks>();
  b->serve_blob_transfer(gated);
  auto first = a_engine;
  auto pull = runtime.spawn(transfer::fetch_chunk(node_access::transfer_uses(*a), b->node_id(), chunk_hash_of(Bytes{1, 2, 3})));
  ASSERT_TRUE(eventually([&] { return gated->reads == 1; }));
  auto second = a->serve_blob_transfer(std::make_shared<MemoryChunks>());
  EXPECT_EQ(node_access::hooks(*a).blob_transfer(), second);
  EXPECT_EQ(first->pending_count(), 1u);
  gated->open = true;
  auto r = rt::block_on(runtime, pull.result());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << error_text(*r);
  EXPECT_EQ((*r)->size(), 3u);
  EXPECT_EQ(first->pending_count(), 0u);
}

// Mended: each engine reached only the one it replaced, so once that one was gone (nothing held
// it) the pulls of an engine before it lost their replies: a fetch across two replacements waited
// out its time-out.
TEST_F(Transfers, AFetchKeepsItsEngineAcrossTwoReplacements) {
  auto gated = std::make_shared<GatedChunks>();
  b->serve_blob_transfer(gated);
  auto first = a_engine;
  auto pull = runtime.spawn(transfer::fetch_chunk(node_access::transfer_uses(*a), b->node_id(),
                                                  chunk_hash_of(Bytes{1, 2, 3}), FetchLimits{3s, 3s}));
  ASSERT_TRUE(eventually([&] { return gated->reads == 1; }));
  std::weak_ptr<transfer::BlobTransferEngine> between = a->serve_blob_transfer(std::make_shared<MemoryChunks>());
  a->serve_blob_transfer(std::make_shared<MemoryChunks>());
  ASSERT_TRUE(between.expired());
  gated->open = true;
  auto r = rt::block_on(runtime, pull.result());
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << error_text(*r);
  EXPECT_EQ((*r)->size(), 3u);
  EXPECT_EQ(first->pending_count(), 0u);
}

// ---- reassembly, fed straight into an engine ----

// One reply packet as intake hands it over.
struct Packet {
  std::uint64_t sender;
  std::uint64_t sequence;
  std::vector<Bytes> events;
};

std::vector<SharedBytes> shared(const std::vector<Bytes>& events) {
  std::vector<SharedBytes> out;
  for (const auto& e : events) out.push_back(SharedBytes::copy_of(e));
  return out;
}

Bytes found(std::uint64_t total) { return transfer::encode(transfer::TransferHeader{total}); }

// A whole reply from holder 5 on `id`, in order: the header announcing `data`, then its slices.
void send_whole_reply(transfer::BlobTransferEngine& engine, std::uint64_t id, const Bytes& data) {
  auto header = shared({found(data.size())});
  engine.on_peer_data(5, id, 0, header);
  std::uint64_t seq = 1;
  for (std::size_t at = 0; at < data.size(); at += transfer::kReplySliceSize, ++seq) {
    const std::size_t n = std::min(transfer::kReplySliceSize, data.size() - at);
    auto slice = shared({Bytes(data.begin() + at, data.begin() + at + n)});
    engine.on_peer_data(5, id, seq, slice);
  }
}

TEST(TransferReassembly, ReplyPacketsAreOrderedCheckedAndEndThePullOnce) {
  constexpr std::uint64_t kHolder = 5;
  const Bytes data = chunk_bytes(10);
  const Bytes head(data.begin(), data.begin() + 4);
  const Bytes tail(data.begin() + 4, data.end());
  const Bytes not_found = transfer::encode(transfer::TransferHeader{});
  struct Case {
    const char* name;
    std::vector<Packet> packets;
    blob::Hash32 expected_hash;
    std::optional<std::string> outcome;  // absent: still pending; "" delivered
  };
  const auto h = chunk_hash_of(data);
  // The header, then the tail `ahead` sequences past the next expected one, then the head and
  // empty packets up to the tail: the tail completes the chunk only if it was held.
  auto gap = [&](std::uint64_t ahead) {
    std::vector<Packet> out{{kHolder, 0, {found(10)}}, {kHolder, 1 + ahead, {tail}}, {kHolder, 1, {head}}};
    for (std::uint64_t s = 2; s <= ahead; ++s) out.push_back({kHolder, s, {}});
    return out;
  };
  const Case cases[] = {
      {"in order", {{kHolder, 0, {found(10)}}, {kHolder, 1, {head}}, {kHolder, 2, {tail}}}, h, ""},
      {"header and data in one packet", {{kHolder, 0, {found(10), head, tail}}}, h, ""},
      {"data ahead of the header is held", {{kHolder, 2, {tail}}, {kHolder, 1, {head}}, {kHolder, 0, {found(10)}}}, h, ""},
      {"a duplicate is taken once", {{kHolder, 0, {found(10)}}, {kHolder, 1, {head}}, {kHolder, 1, {head}}, {kHolder, 2, {tail}}}, h, ""},
      {"1023 ahead is held", gap(1023), h, ""},
      {"1024 ahead is dropped", gap(1024), h, std::nullopt},
      {"data from another node is dropped", {{kHolder + 1, 0, {found(10), data}}}, h, std::nullopt},
      {"an empty chunk completes at once", {{kHolder, 0, {found(0)}}}, chunk_hash_of({}), ""},
      {"NotFound", {{kHolder, 0, {not_found}}}, h, "blob not found: transfer: holder NotFound"},
      {"more than announced", {{kHolder, 0, {found(3), head}}}, h, "blob backend error: transfer: holder sent more than total_len"},
      {"over the cap", {{kHolder, 0, {found(transfer::kMaxChunkSize + 1)}}}, h,
       "blob backend error: transfer: a chunk of 16777217 bytes exceeds the 16777216-byte limit of one chunk"},
      {"empty header", {{kHolder, 0, {Bytes{}}}}, h, "blob backend error: transfer: bad header: unexpected end of input"},
      {"unknown variant", {{kHolder, 0, {Bytes{2}}}}, h, "blob backend error: transfer: bad header: invalid enum variant 2"},
      {"length cut short", {{kHolder, 0, {Bytes{0, 0x80}}}}, h, "blob backend error: transfer: bad header: unexpected end of input"},
      {"wrong bytes", {{kHolder, 0, {found(10), chunk_bytes(10, 2)}}}, h, "hash"},
  };
  // Each case also with a sink for the bytes as they come (and the size the requester
  // expects): the result is the same, and the sink had the reply's bytes in order, each once
  // (all of them, for a reply that completed).
  for (const bool with_sink : {false, true})
  for (const auto& c : cases) {
    auto engine = std::make_shared<transfer::BlobTransferEngine>(std::weak_ptr<const transfer::TransferUses>{}, nullptr);
    auto [tx, rx] = rt::oneshot<FetchResult>();
    Bytes sunk;
    auto sink = std::make_shared<const std::function<void(std::uint64_t, SharedBytes, bool)>>(
        [&](std::uint64_t at, SharedBytes bytes, bool) {
          EXPECT_EQ(at, sunk.size()) << c.name;
          sunk.insert(sunk.end(), bytes.view().begin(), bytes.view().end());
        });
    engine->register_pending(transfer::transfer_stream_id(1), kHolder, c.expected_hash, std::move(tx),
                             with_sink ? 10 : 0, with_sink ? sink : nullptr);
    for (const auto& p : c.packets) {
      auto frames = shared(p.events);
      engine->on_peer_data(p.sender, transfer::transfer_stream_id(1), p.sequence, frames);
    }
    auto got = rx.try_recv();
    if (!c.outcome) {
      EXPECT_FALSE(got) << c.name;
      EXPECT_EQ(engine->pending_count(), 1u) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(engine->pending_count(), 0u) << c.name;
    if (c.outcome->empty()) {
      ASSERT_TRUE(*got) << c.name << ": " << error_text(*got);
      const Bytes delivered((*got)->view().begin(), (*got)->view().end());
      EXPECT_EQ(chunk_hash_of(delivered), c.expected_hash) << c.name;
      if (with_sink) {
        EXPECT_EQ(sunk, delivered) << c.name;
      }
    } else if (*c.outcome == "hash") {
      ASSERT_FALSE(*got) << c.name;
      EXPECT_EQ(got->error().kind, blob::BlobErrorKind::HashMismatch) << c.name;
    } else {
      EXPECT_EQ(error_text(*got), *c.outcome) << c.name;
    }
    // Whatever comes after the end is dropped.
    auto late = shared({found(10)});
    engine->on_peer_data(kHolder, transfer::transfer_stream_id(1), 0, late);
    EXPECT_EQ(engine->pending_count(), 0u) << c.name;
  }
}

// A slice the holder cut after sending it (the path shrank): its head piece at its own
// sequence, its last piece at a later one, after the next slice. It is read in its place.
TEST(TransferReassembly, ASliceInPiecesIsReadAtItsHeadsPlace) {
  const Bytes data = chunk_bytes(10);
  const Bytes first(data.begin(), data.begin() + 4);
  const Bytes second(data.begin() + 4, data.end());
  const std::uint64_t id = transfer::transfer_stream_id(1);
  auto engine = std::make_shared<transfer::BlobTransferEngine>(std::weak_ptr<const transfer::TransferUses>{}, nullptr);
  auto [tx, rx] = rt::oneshot<FetchResult>();
  engine->register_pending(id, 5, chunk_hash_of(data), std::move(tx));
  auto header = shared({found(10)});
  engine->on_peer_data(5, id, 0, header);
  engine->on_peer_data(5, id, 1, {}, transport::PiecePlace{true, std::nullopt});  // the head of `first`
  auto later = shared({second});
  engine->on_peer_data(5, id, 2, later);
  EXPECT_FALSE(rx.try_recv()) << "the next slice waits for the one in pieces";
  auto completed = shared({first});
  engine->on_peer_data(5, id, 3, completed, transport::PiecePlace{false, 1});
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << error_text(*got);
  EXPECT_EQ(chunk_hash_of(Bytes((*got)->view().begin(), (*got)->view().end())), chunk_hash_of(data));
}

TEST(TransferReassembly, OnlyThePullsHolderCanResetIt) {
  auto engine = std::make_shared<transfer::BlobTransferEngine>(std::weak_ptr<const transfer::TransferUses>{}, nullptr);
  auto [tx, rx] = rt::oneshot<FetchResult>();
  const std::uint64_t id = transfer::transfer_stream_id(1);
  engine->register_pending(id, 5, chunk_hash_of(Bytes{1}), std::move(tx));
  engine->finish_failed_from(6, id, "transfer: holder reset stream (retransmit exhausted)");
  EXPECT_FALSE(rx.try_recv());
  EXPECT_EQ(engine->pending_count(), 1u);
  engine->finish_failed_from(5, id, "transfer: holder reset stream (retransmit exhausted)");
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(error_text(*got), "blob backend error: transfer: holder reset stream (retransmit exhausted)");
  EXPECT_EQ(engine->pending_count(), 0u);
}

// A pull that knows the size it expects has its block ready before the reply comes. Replies of
// that size, a shorter and a longer one arrive whole and equal, in order or not, with a sink
// or without, into a place its caller hands over or not; one past what its header announced
// still fails. A reply within the expected size lands in the caller's place, its result a view
// of it; a longer one goes elsewhere and leaves the place as it was; and no place is kept.
TEST(TransferReassembly, APullExpectingItsSizeTakesAReplyOfAnyLengthInAnyOrder) {
  constexpr std::uint64_t kExpected = 300'000;
  struct Case {
    const char* name;
    std::size_t size;
    bool shuffled;
  };
  const Case cases[] = {
      {"as expected, in order", kExpected, false}, {"as expected, out of order", kExpected, true},
      {"shorter, out of order", kExpected - 12'345, true}, {"longer, in order", kExpected + 20'000, false},
      {"longer, out of order", kExpected + 20'000, true}};
  const std::uint64_t id = transfer::transfer_stream_id(1);
  for (const bool with_sink : {false, true})
  for (const bool with_place : {false, true})
  for (const auto& c : cases) {
    const Bytes data = chunk_bytes(c.size, 3);
    // The place sits inside memory of the caller's, between bytes nothing may touch.
    constexpr std::size_t kMargin = 32;
    auto memory = std::make_shared<std::vector<std::uint8_t>>(kExpected + 2 * kMargin, std::uint8_t{0xEE});
    const SharedBytes::Block place = with_place ? SharedBytes::Block(memory, memory->data() + kMargin) : nullptr;
    std::vector<Packet> packets{{5, 0, {found(c.size)}}};
    for (std::size_t at = 0; at < c.size; at += transfer::kReplySliceSize) {
      const std::size_t n = std::min(transfer::kReplySliceSize, c.size - at);
      packets.push_back({5, packets.size(), {Bytes(data.begin() + at, data.begin() + at + n)}});
    }
    // Pairs swapped, and the header after its first data packet: some held, some taken in turn.
    if (c.shuffled) {
      for (std::size_t i = 0; i + 1 < packets.size(); i += 3) std::swap(packets[i], packets[i + 1]);
    }
    auto engine = std::make_shared<transfer::BlobTransferEngine>(std::weak_ptr<const transfer::TransferUses>{}, nullptr);
    auto [tx, rx] = rt::oneshot<FetchResult>();
    Bytes sunk;
    auto sink = std::make_shared<const std::function<void(std::uint64_t, SharedBytes, bool)>>(
        [&](std::uint64_t at, SharedBytes bytes, bool) {
          EXPECT_EQ(at, sunk.size()) << c.name;
          sunk.insert(sunk.end(), bytes.view().begin(), bytes.view().end());
        });
    engine->register_pending(id, 5, chunk_hash_of(data), std::move(tx), kExpected, with_sink ? sink : nullptr, place);
    for (const auto& p : packets) {
      auto frames = shared(p.events);
      engine->on_peer_data(p.sender, id, p.sequence, frames);
    }
    auto got = rx.try_recv();
    ASSERT_TRUE(got) << c.name;
    ASSERT_TRUE(*got) << c.name << ": " << error_text(*got);
    EXPECT_TRUE(Bytes((*got)->view().begin(), (*got)->view().end()) == data) << c.name;
    // A reply longer than expected goes past the sink, as before: only the result has it.
    if (with_sink && c.size <= kExpected) {
      EXPECT_TRUE(sunk == data) << c.name;
    }
    if (with_place) {
      const bool in_place = c.size <= kExpected;
      EXPECT_EQ((*got)->data() == place.get(), in_place) << c.name;
      const auto untouched = [&](std::size_t from, std::size_t to) {
        return std::all_of(memory->begin() + from, memory->begin() + to, [](std::uint8_t b) { return b == 0xEE; });
      };
      EXPECT_TRUE(untouched(0, kMargin)) << c.name << ": nothing before the place";
      EXPECT_TRUE(untouched(kMargin + (in_place ? c.size : 0), memory->size())) << c.name << ": nothing past the reply";
      *got = FetchResult{};
      EXPECT_EQ(engine->kept_blocks().kept_bytes(), 0u) << c.name << ": a caller's place is not kept";
    }
    EXPECT_EQ(engine->pending_count(), 0u) << c.name;
  }
  auto engine = std::make_shared<transfer::BlobTransferEngine>(std::weak_ptr<const transfer::TransferUses>{}, nullptr);
  auto [tx, rx] = rt::oneshot<FetchResult>();
  const Bytes data = chunk_bytes(kExpected, 3);
  engine->register_pending(id, 5, chunk_hash_of(data), std::move(tx), kExpected);
  auto packet = shared({found(kExpected - 1), data});
  engine->on_peer_data(5, id, 0, packet);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(error_text(*got), "blob backend error: transfer: holder sent more than total_len");
}

// The receive thread's helpers open a reply packet straight into its pull's block, at the place
// the pull foretold for it: such a packet is taken where it lies. A wrong guess (here a packet
// before it that claimed to be shorter than it was, and did not open) puts a payload where
// another belongs: one in its turn moves to where the pull is, one ahead of its turn is held
// apart, so that the packet that fills the gap does not overwrite it.
TEST(TransferReassembly, PacketsOpenedAtTheirForetoldPlacesAreTakenThereAndAWrongGuessCorruptsNothing) {
  // A block is taken from kPreparedBlockFrom bytes up; the cases differ in the first four slices.
  constexpr std::size_t kSlice = transfer::kReplySliceSize;
  constexpr std::uint64_t kSize = (transfer::kPreparedBlockFrom / kSlice + 1) * kSlice;
  const std::uint64_t id = transfer::transfer_stream_id(1);
  const Bytes data = chunk_bytes(kSize, 7);
  // One step: the sequence (slice k + 1), and where its payload was opened: the block's offset
  // it was foretold, or its own buffer (-1).
  struct Step {
    std::uint64_t sequence;
    std::int64_t placed_at;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  constexpr std::int64_t kOwn = -1;
  const Case cases[] = {
      {"every packet at its place", {{1, 0}, {2, kSlice}, {3, 2 * kSlice}, {4, 3 * kSlice}}},
      {"the first in its own buffer, then at their places", {{1, kOwn}, {2, kSlice}, {3, 2 * kSlice}, {4, 3 * kSlice}}},
      {"in its turn, foretold past a packet that claimed to be longer",
       {{1, kOwn}, {2, kSlice + kSlice / 2}, {3, 2 * kSlice + kSlice / 2}, {4, kOwn}}},
      {"ahead of its turn, foretold across the packet that fills the gap",
       {{2, kSlice / 2}, {3, kSlice / 2 + kSlice}, {1, kOwn}, {4, kOwn}}},
  };
  for (const auto& c : cases) {
    auto memory = std::make_shared<std::vector<std::uint8_t>>(kSize, std::uint8_t{0xEE});
    const SharedBytes::Block place(memory, memory->data());
    auto engine = std::make_shared<transfer::BlobTransferEngine>(std::weak_ptr<const transfer::TransferUses>{}, nullptr);
    auto [tx, rx] = rt::oneshot<FetchResult>();
    engine->register_pending(id, 5, chunk_hash_of(data), std::move(tx), kSize, nullptr, place);
    EXPECT_FALSE(engine->foretell(5, id, 1)) << c.name << ": nothing is foretold before the header";
    auto header = shared({found(kSize)});
    engine->on_peer_data(5, id, 0, header);
    EXPECT_FALSE(engine->foretell(6, id, 1)) << c.name << ": nor for another sender";
    const auto places = engine->foretell(5, id, 1);
    ASSERT_TRUE(places) << c.name;
    EXPECT_EQ(places->block.get(), place.get()) << c.name;
    EXPECT_EQ(places->filled, 0u) << c.name;
    EXPECT_EQ(places->next_sequence, 1u) << c.name;
    EXPECT_EQ(places->total, kSize) << c.name;
    std::vector<Step> steps = c.steps;
    for (std::uint64_t seq = steps.size() + 1; seq <= kSize / kSlice; ++seq) steps.push_back({seq, kOwn});
    for (const auto& step : steps) {
      const std::size_t from = (step.sequence - 1) * kSlice;
      const ByteView slice(data.data() + from, kSlice);
      std::vector<SharedBytes> frames;
      if (step.placed_at == kOwn) {
        frames.push_back(SharedBytes::copy_of(slice));
      } else {
        std::memcpy(place.get() + step.placed_at, slice.data(), slice.size());
        frames.emplace_back(places->block, static_cast<std::size_t>(step.placed_at), slice.size());
      }
      engine->on_peer_data(5, id, step.sequence, frames);
      if (step.sequence == 2 && c.steps.front().sequence == 2) {
        EXPECT_FALSE(engine->foretell(5, id, 2)) << c.name << ": nothing is foretold while a packet is held";
      }
    }
    auto got = rx.try_recv();
    ASSERT_TRUE(got) << c.name;
    ASSERT_TRUE(*got) << c.name << ": " << error_text(*got);
    EXPECT_EQ((*got)->data(), place.get()) << c.name;
    EXPECT_TRUE(Bytes((*got)->view().begin(), (*got)->view().end()) == data) << c.name;
  }
}

TEST(TransferReassembly, AChunkOfExactlyTheCapIsAccepted) {
  const Bytes data = chunk_bytes(transfer::kMaxChunkSize);
  auto engine = std::make_shared<transfer::BlobTransferEngine>(std::weak_ptr<const transfer::TransferUses>{}, nullptr);
  auto [tx, rx] = rt::oneshot<FetchResult>();
  // The bytes go to a sink as they come, in windows of at least kArrivalWindowBytes but the last.
  std::vector<SharedBytes> windows;
  auto sink = std::make_shared<const std::function<void(std::uint64_t, SharedBytes, bool)>>(
      [&](std::uint64_t, SharedBytes bytes, bool) { windows.push_back(std::move(bytes)); });
  engine->register_pending(transfer::transfer_stream_id(1), 5, chunk_hash_of(data), std::move(tx), data.size(), sink);
  send_whole_reply(*engine, transfer::transfer_stream_id(1), data);
  auto got = rx.try_recv();
  ASSERT_TRUE(got);
  ASSERT_TRUE(*got) << error_text(*got);
  EXPECT_EQ((*got)->size(), data.size());
  Bytes sunk;
  for (std::size_t i = 0; i < windows.size(); ++i) {
    if (i + 1 < windows.size()) {
      EXPECT_GE(windows[i].size(), transfer::kArrivalWindowBytes) << i;
    }
    sunk.insert(sunk.end(), windows[i].view().begin(), windows[i].view().end());
  }
  EXPECT_TRUE(sunk == data);
}

// A pull's block, once its bytes are let go, serves the next pull of that size: the second
// pull, of a shorter reply into the block the first filled, gets its own bytes alone. Blocks
// are kept up to their bound, the rest freed; one still referenced stays out of the keep.
TEST(TransferReassembly, APullsBlockServesTheNextPullOfItsSizeWithOnlyItsOwnBytes) {
  constexpr std::uint64_t kExpected = 300'000;
  const std::uint64_t id = transfer::transfer_stream_id(1);
  auto engine = std::make_shared<transfer::BlobTransferEngine>(std::weak_ptr<const transfer::TransferUses>{}, nullptr);
  auto pull = [&](const Bytes& data) -> SharedBytes {
    auto [tx, rx] = rt::oneshot<FetchResult>();
    engine->register_pending(id, 5, chunk_hash_of(data), std::move(tx), kExpected);
    send_whole_reply(*engine, id, data);
    auto got = rx.try_recv();
    EXPECT_TRUE(got && *got) << (got ? error_text(*got) : "no result");
    return got && *got ? **got : SharedBytes{};
  };
  const Bytes first = chunk_bytes(kExpected, 1);
  SharedBytes got = pull(first);
  EXPECT_TRUE(got.view().size() == first.size() && std::ranges::equal(got.view(), first));
  const std::uint8_t* first_block = got.data();
  EXPECT_EQ(engine->kept_blocks().kept_bytes(), 0u) << "a block still referenced is not kept";
  got = {};
  EXPECT_EQ(engine->kept_blocks().kept_bytes(), kExpected);
  const Bytes second = chunk_bytes(kExpected - 12'345, 2);
  got = pull(second);
  EXPECT_EQ(got.data(), first_block) << "the kept block serves the next pull of its size";
  EXPECT_EQ(got.size(), second.size());
  EXPECT_TRUE(std::ranges::equal(got.view(), second));
  got = {};

  auto keeper = std::make_shared<transfer::KeptBlocks>();
  constexpr std::size_t kBlock = std::size_t{4} << 20;
  std::vector<SharedBytes::Block> out;
  for (std::size_t i = 0; i <= transfer::KeptBlocks::kKeepBytes / kBlock; ++i) {
    bool fresh = false;
    out.push_back(keeper->take(kBlock, fresh));
    EXPECT_TRUE(fresh);
  }
  out.clear();
  EXPECT_EQ(keeper->kept_bytes(), transfer::KeptBlocks::kKeepBytes);
  bool fresh = true;
  auto again = keeper->take(kBlock, fresh);
  EXPECT_FALSE(fresh);
  auto other = keeper->take(kBlock / 2, fresh);
  EXPECT_TRUE(fresh) << "only a block of the size asked for is taken again";
}

// A large reply's block is hashed on the blocking pool while it fills. However the filling is
// reported (at the end only, every check's worth, in uneven steps), the waiter gets the bytes
// once they match or the mismatch; a pull that ends otherwise hands on its failure, or, dropped,
// leaves its waiter's channel closed; and nothing reported after the end changes the outcome.
TEST(BlockChecks, TheWaiterGetsTheCheckedBytesOrHowThePullEndedOnce) {
  auto runtime = *rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2, .thread_name = "check-test"});
  constexpr std::uint64_t kEvery = transfer::BlockCheck::kCheckEvery;
  const Bytes data = chunk_bytes(3 * kEvery + 12'345, 4);
  struct Case {
    const char* name;
    std::vector<std::uint64_t> steps;  // what filled() is told, in turn
    bool right_hash;
    std::optional<std::string> fails_with;  // abandoned with this failure after the steps
    bool dropped;                           // abandoned without a result after the steps
    const char* outcome;                    // "" the bytes, "hash", "closed", or the failure's text
  };
  const Case cases[] = {
      {"told only at the end", {}, true, std::nullopt, false, ""},
      {"told every check's worth", {kEvery, 2 * kEvery, 3 * kEvery}, true, std::nullopt, false, ""},
      {"told in uneven steps", {1, 70'000, kEvery + 5, data.size()}, true, std::nullopt, false, ""},
      {"wrong bytes", {kEvery, 2 * kEvery}, false, std::nullopt, false, "hash"},
      {"failed part-way", {kEvery, 2 * kEvery}, true, "transfer: a slice in pieces never completed", false,
       "blob backend error: transfer: a slice in pieces never completed"},
      {"dropped part-way", {kEvery}, true, std::nullopt, true, "closed"},
  };
  for (const auto& c : cases) {
    auto block = std::make_shared_for_overwrite<std::uint8_t[]>(data.size());
    std::memcpy(block.get(), data.data(), data.size());
    auto [tx, rx] = rt::oneshot<FetchResult>();
    const blob::Hash32 hash = c.right_hash ? chunk_hash_of(data) : chunk_hash_of(Bytes{1});
    auto check = std::make_shared<transfer::BlockCheck>(block, hash, std::move(tx), runtime.handle());
    for (const std::uint64_t step : c.steps) check->filled(step);
    if (c.fails_with) {
      check->abandon(FetchResult(std::unexpected(blob::BlobError::backend(*c.fails_with))));
    } else if (c.dropped) {
      check->abandon(std::nullopt);
    } else {
      check->complete(data.size());
    }
    // After the end: neither reaches the waiter.
    check->complete(data.size());
    check->abandon(FetchResult(std::unexpected(blob::BlobError::backend("late"))));
    check.reset();
    auto got = rt::block_on(runtime, rx.recv());
    if (std::string_view(c.outcome) == "closed") {
      EXPECT_FALSE(got) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    if (std::string_view(c.outcome).empty()) {
      ASSERT_TRUE(*got) << c.name << ": " << error_text(*got);
      EXPECT_TRUE(Bytes((*got)->view().begin(), (*got)->view().end()) == data) << c.name;
    } else if (std::string_view(c.outcome) == "hash") {
      ASSERT_FALSE(*got) << c.name;
      EXPECT_EQ(got->error().kind, blob::BlobErrorKind::HashMismatch) << c.name;
    } else {
      EXPECT_EQ(error_text(*got), c.outcome) << c.name;
    }
  }
}

TEST(TransferNames, StreamIdsHashTextsAndMessagesHaveTheirFixedForms) {
  EXPECT_EQ(transfer::transfer_stream_id(1), 0x2000000000000001ull);
  EXPECT_EQ(transfer::transfer_stream_id(2), 0x2000000000000002ull);
  EXPECT_EQ(transfer::transfer_stream_id((1ull << 48) + 5), 0x2000000000000005ull) << "the counter wraps at 48 bits";
  const std::uint64_t drawn = transfer::next_transfer_stream_id();
  EXPECT_EQ(transfer::next_transfer_stream_id(), transfer::transfer_stream_id((drawn & transfer::kTransferCounterMask) + 1));

  blob::Hash32 zeros{};
  EXPECT_EQ(MeshNode::blob_hex(zeros), std::string(64, '0'));
  blob::Hash32 counting;
  for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
  const auto text = MeshNode::blob_hex(counting);
  EXPECT_EQ(text.substr(0, 6), "000102");
  EXPECT_EQ(text.substr(58), "1d1e1f");

  const auto request = transfer::encode(transfer::TransferControl{transfer::TransferControl::Request{counting}});
  ASSERT_EQ(request.size(), 33u);
  EXPECT_EQ(request[0], 0);
  EXPECT_EQ(request[32], 0x1f);
  EXPECT_EQ(transfer::encode(transfer::TransferHeader{}), Bytes{1});
  EXPECT_EQ(found(300), (Bytes{0, 0xAC, 0x02}));
}

}  // namespace
}  // namespace vyx::mesh::node
