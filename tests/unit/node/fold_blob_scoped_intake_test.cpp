#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "core/rt/notify.h"
#include "mesh/node/internal/announce/announce.h"
#include "mesh/node/internal/announce/cycle.h"
#include "mesh/node/internal/hooks/storage_hooks.h"
#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/fold_blob_intake.h"
#include "mesh/node/internal/intake/peers.h"
#include "mesh/node/internal/intake/scoped_intake.h"
#include "support/node_access.h"
#include "unit/node/intake_link.h"
#include "unit/node/node_fixture.h"
#include "unit/org/org_keys.h"
#include "unit/org/scoped_support.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using intake::IntakePacket;
using testing::eventually;
using testing::PeerLink;

class FoldBlobIntake : public testing::NodeTest {
 protected:
  void SetUp() override {
    node = make();
    ctx = std::make_unique<intake::FoldBlobIntakeCtx>(intake::fold_blob_intake_ctx(node_access::intake_uses(*node)));
  }
  std::shared_ptr<MeshNode> node;
  std::unique_ptr<intake::FoldBlobIntakeCtx> ctx;
};

struct RecordingRouter final : fold::FoldChannelRouter {
  std::vector<std::pair<identity::EntityId, std::size_t>> routed;
  std::expected<fold::ApplyOutcome, fold::RouteError> try_route(const identity::EntityId& peer, ByteView frame) override {
    routed.emplace_back(peer, frame.size());
    return fold::ApplyOutcome::Inserted;
  }
  std::vector<fold::FoldStats> stats() const override { return {}; }
};

TEST_F(FoldBlobIntake, FoldFramesNeedARouterAndTheSendersBoundEntity) {
  PeerLink peer(runtime, *node, 7);
  auto deliver = [&] {
    peer.deliver([&](const IntakePacket& p) { intake::handle_fold(*ctx, p); }, intake::SUBPROTOCOL_FOLD,
                 {Bytes{1, 2}, Bytes{3}});
  };
  auto router = std::make_shared<RecordingRouter>();
  node_access::announce(*node).set_fold_router(nullptr);
  deliver();
  node_access::announce(*node).set_fold_router(router);
  deliver();  // no bound entity yet
  EXPECT_TRUE(router->routed.empty());
  const auto entity = identity::EntityKeypair::generate().entity_id();
  node_access::peers(*node).peer_entity_ids()->write(7, [&](auto& m) { m[7] = entity; });
  deliver();
  ASSERT_EQ(router->routed.size(), 2u);
  EXPECT_EQ(router->routed[0], (std::pair{entity, std::size_t{2}}));
}

// Answers block until released, so that the tasks in flight can be counted.
struct GatedEngine final : hooks::BlobTransferEngine {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> started;  // (requester, stream)
  std::shared_ptr<rt::Notify> release = std::make_shared<rt::Notify>();
  std::atomic<bool> alive{true};
  std::atomic<int> done{0};
  void on_data(std::uint64_t, std::uint64_t, std::span<const transport::SharedBytes>) override {}
  bool node_alive() const override { return alive; }
  rt::awaitable<void> on_request(std::uint64_t requester, std::uint64_t stream, std::array<std::uint8_t, 32>) override {
    {
      std::lock_guard lock(mu);
      started.emplace_back(requester, stream);
    }
    auto r = release;
    co_await r->notified();
    done.fetch_add(1);
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return started.size();
  }
  void finish_failed(std::uint64_t, std::string) override {}
};

Bytes request(std::uint8_t fill = 9) {
  Bytes f(33, fill);
  f[0] = 0x00;
  return f;
}

constexpr std::uint64_t kStream = 0x2000000000000042ull;

// Mended: every chunk request started a task of its own, without any bound per peer; then a
// request past the bound was dropped, and its pull waited out the requester's resend delay.
TEST_F(FoldBlobIntake, ChunkRequestsRunBoundedPerPeerAndTheRestWaitTheirTurn) {
  auto engine = std::make_shared<GatedEngine>();
  node_access::hooks(*node).set_blob_transfer(engine);
  PeerLink peer(runtime, *node, 7);
  PeerLink other(runtime, *node, 8, 11);
  auto deliver = [&](PeerLink& from, std::vector<Bytes> frames, std::uint64_t stream = kStream) {
    from.deliver([&](const IntakePacket& p) { intake::handle_blob_transfer(*ctx, p); }, intake::SUBPROTOCOL_BLOB_TRANSFER,
                 frames, stream);
  };
  Bytes other_variant = request();
  other_variant[0] = 0x01;
  Bytes short_hash = request();
  short_hash.pop_back();
  deliver(peer, {other_variant, short_hash, request()});
  ASSERT_TRUE(eventually([&] { return engine->count() == 1; }));
  EXPECT_EQ(engine->started[0], (std::pair<std::uint64_t, std::uint64_t>{7, kStream}));

  // 16 answers run; the next requests wait, a request again on a stream already waiting is
  // not kept twice, and past the queue's room requests are dropped.
  const std::size_t extra = intake::kMaxBlobRequestsPerPeer - 1 + intake::kMaxQueuedBlobRequestsPerPeer;
  for (std::uint64_t i = 1; i <= extra + 10; ++i) deliver(peer, {request()}, kStream + i);
  ASSERT_TRUE(eventually([&] { return engine->count() == intake::kMaxBlobRequestsPerPeer; }));
  EXPECT_EQ(ctx->blob_requests->running(7), intake::kMaxBlobRequestsPerPeer);
  EXPECT_EQ(ctx->blob_requests->queued(7), intake::kMaxQueuedBlobRequestsPerPeer);
  deliver(other, {request()});  // another peer has its own allowance
  ASSERT_TRUE(eventually([&] { return engine->count() == intake::kMaxBlobRequestsPerPeer + 1; }));

  // As answers end, the waiting requests are answered, each once.
  const std::size_t total = 1 + extra + 1;
  for (int i = 0; i < 4000 && engine->done.load() < static_cast<int>(total); ++i) {
    engine->release->notify_waiters();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(engine->done.load(), static_cast<int>(total));
  EXPECT_TRUE(eventually([&] { return ctx->blob_requests->running(7) == 0 && ctx->blob_requests->queued(7) == 0; }));
  std::vector<std::uint64_t> streams_of_7;
  for (const auto& [requester, stream] : engine->started) {
    if (requester == 7) streams_of_7.push_back(stream);
  }
  std::sort(streams_of_7.begin(), streams_of_7.end());
  ASSERT_EQ(streams_of_7.size(), 1 + extra);
  for (std::size_t i = 0; i < streams_of_7.size(); ++i) EXPECT_EQ(streams_of_7[i], kStream + i) << i;

  engine->alive = false;  // the engine's node is going away: nothing more starts
  deliver(peer, {request()});
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(engine->count(), total);
  engine->alive = true;
}

// A request that finds the peer's answers all running waits, and one sent again while it waits
// (the requester's resend) is not answered twice.
TEST_F(FoldBlobIntake, ARequestSentAgainWhileItWaitsIsAnsweredOnce) {
  auto engine = std::make_shared<GatedEngine>();
  node_access::hooks(*node).set_blob_transfer(engine);
  PeerLink peer(runtime, *node, 7);
  for (std::uint64_t i = 0; i < intake::kMaxBlobRequestsPerPeer + 1; ++i) {
    const std::uint64_t stream = 0x2000000000000100ull + i;
    peer.deliver([&](const IntakePacket& p) { intake::handle_blob_transfer(*ctx, p); }, intake::SUBPROTOCOL_BLOB_TRANSFER,
                 {request()}, stream);
  }
  ASSERT_TRUE(eventually([&] { return ctx->blob_requests->queued(7) == 1; }));
  peer.deliver([&](const IntakePacket& p) { intake::handle_blob_transfer(*ctx, p); }, intake::SUBPROTOCOL_BLOB_TRANSFER,
               {request()}, 0x2000000000000100ull + intake::kMaxBlobRequestsPerPeer);
  EXPECT_EQ(ctx->blob_requests->queued(7), 1u);
  const int total = static_cast<int>(intake::kMaxBlobRequestsPerPeer) + 1;
  for (int i = 0; i < 2000 && engine->done.load() < total; ++i) {
    engine->release->notify_waiters();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(engine->done.load(), total);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(engine->count(), static_cast<std::size_t>(total));
}

// Mended: a request that waited for its turn was answered by the engine installed when the
// answer task it waited for began; after serve_blob_transfer put in another store, that was the
// old store's engine, which said NotFound for chunks the new store held.
TEST_F(FoldBlobIntake, AWaitingRequestIsAnsweredByTheEngineInstalledWhenItsTurnComes) {
  auto before = std::make_shared<GatedEngine>();
  node_access::hooks(*node).set_blob_transfer(before);
  PeerLink peer(runtime, *node, 7);
  auto deliver = [&](std::uint64_t stream) {
    peer.deliver([&](const IntakePacket& p) { intake::handle_blob_transfer(*ctx, p); }, intake::SUBPROTOCOL_BLOB_TRANSFER,
                 {request()}, stream);
  };
  for (std::uint64_t i = 0; i < intake::kMaxBlobRequestsPerPeer; ++i) deliver(0x2000000000000200ull + i);
  ASSERT_TRUE(eventually([&] { return before->count() == intake::kMaxBlobRequestsPerPeer; }));
  auto after = std::make_shared<GatedEngine>();
  node_access::hooks(*node).set_blob_transfer(after);
  const std::uint64_t waiting = 0x2000000000000300ull;
  deliver(waiting);
  ASSERT_EQ(ctx->blob_requests->queued(7), 1u);
  for (int i = 0; i < 2000 && after->count() == 0; ++i) {
    before->release->notify_waiters();
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(after->count(), 1u);
  EXPECT_EQ(after->started[0], (std::pair<std::uint64_t, std::uint64_t>{7, waiting}));
  EXPECT_EQ(before->count(), intake::kMaxBlobRequestsPerPeer);
  for (int i = 0; i < 2000 && after->done.load() == 0; ++i) {
    after->release->notify_waiters();
    std::this_thread::sleep_for(1ms);
  }
}

// Mended: a request that waited for its turn while its requester's session was replaced (the
// requester started again under its identity) was answered over the new session, on a stream id
// the new process numbers afresh: the reply reached another pull of it, or took the place of
// that pull's own request, which the holder then dropped as a repeat.
TEST_F(FoldBlobIntake, ARequestThatWaitedIsDroppedOnceItsRequestersSessionIsReplaced) {
  auto engine = std::make_shared<GatedEngine>();
  node_access::hooks(*node).set_blob_transfer(engine);
  PeerLink first(runtime, *node, 7);
  auto deliver = [&](PeerLink& over, std::uint64_t stream) {
    over.deliver([&](const IntakePacket& p) { intake::handle_blob_transfer(*ctx, p); }, intake::SUBPROTOCOL_BLOB_TRANSFER,
                 {request()}, stream);
  };
  for (std::uint64_t i = 0; i <= intake::kMaxBlobRequestsPerPeer; ++i) deliver(first, 0x2000000000000400ull + i);
  ASSERT_TRUE(eventually([&] { return ctx->blob_requests->queued(7) == 1; }));
  PeerLink again(runtime, *node, 7, 21, 0x5E55A6A1ull);
  for (int i = 0; i < 2000 && engine->done.load() < static_cast<int>(intake::kMaxBlobRequestsPerPeer); ++i) {
    engine->release->notify_waiters();
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_TRUE(eventually([&] { return ctx->blob_requests->running(7) == 0 && ctx->blob_requests->queued(7) == 0; }));
  EXPECT_EQ(engine->count(), intake::kMaxBlobRequestsPerPeer);
  // The new session's requests are answered as usual.
  deliver(again, 0x2000000000000400ull + intake::kMaxBlobRequestsPerPeer);
  ASSERT_TRUE(eventually([&] { return engine->count() == intake::kMaxBlobRequestsPerPeer + 1; }));
  for (int i = 0; i < 2000 && engine->done.load() <= static_cast<int>(intake::kMaxBlobRequestsPerPeer); ++i) {
    engine->release->notify_waiters();
    std::this_thread::sleep_for(1ms);
  }
}

class ScopedIntake : public testing::NodeTest {
 protected:
  void SetUp() override {
    node = make();
    ctx = std::make_unique<intake::ScopedIntakeCtx>(intake::scoped_intake_ctx(node_access::intake_uses(*node)));
    ctx->now_secs = [] { return org::testing::kScopedNow; };
  }
  void deliver(PeerLink& from, const Bytes& frame) {
    from.deliver([&](const IntakePacket& p) { intake::handle_scoped_announcement(*ctx, p); },
                 intake::SUBPROTOCOL_SCOPED_ANNOUNCEMENT, {frame}, intake::SUBPROTOCOL_SCOPED_ANNOUNCEMENT);
  }
  std::vector<int> relayed_hops(PeerLink& to) {
    std::vector<int> hops;
    while (auto r = to.receive(150ms)) hops.push_back(r->events.at(0).at(1));
    return hops;
  }
  std::shared_ptr<MeshNode> node;
  std::unique_ptr<intake::ScopedIntakeCtx> ctx;
};

struct ScopedProvider {
  identity::EntityKeypair org_key = org::testing::key_of(0x11);
  identity::EntityKeypair key;
  org::OrgMembershipCert cert;
  explicit ScopedProvider(std::uint8_t seed)
      : key(org::testing::key_of(seed)),
        cert(org::testing::signed_cert(org_key, key.entity_id(), org::testing::kScopedNow - 100,
                                       org::testing::kScopedNow + 86'400)) {}
  Bytes frame(std::uint8_t hop) const {
    using org::testing::filled;
    auto ann = org::ScopedCapabilityAnnouncement::build_sealed(key, org::testing::org_of(org_key), cert, filled(5),
                                                               filled(6), filled(4), 1, org::testing::kScopedNow + 600,
                                                               Bytes{1, 2, 3});
    return org::wrap_scoped_frame(hop, ann.value().to_wire());
  }
};

// Mended: every refusal of the ingest gave the relay entry back, so each further copy of an
// announcement refused for what it is was relayed again.
TEST_F(ScopedIntake, OnlyALocalRefusalGivesTheRelayEntryBack) {
  PeerLink a(runtime, *node, 7);
  PeerLink b(runtime, *node, 8, 11);
  PeerLink c(runtime, *node, 9, 21);
  const ScopedProvider p(0x33);
  int ingested = 0;
  bool local = false;
  ctx->ingest = [&](const org::ScopedCapabilityAnnouncement&, std::uint64_t) {
    ++ingested;
    return local;
  };
  // The hop counts each of a, b and c was relayed since the last look.
  auto relays = [&] { return std::vector<std::vector<int>>{relayed_hops(a), relayed_hops(b), relayed_hops(c)}; };
  using Hops = std::vector<std::vector<int>>;
  deliver(a, p.frame(3));
  EXPECT_EQ(ingested, 1);
  EXPECT_EQ(relays(), (Hops{{}, {4}, {4}}));  // never back to its sender

  // Refused for what it is: later copies are neither ingested nor relayed again.
  deliver(b, p.frame(3));
  EXPECT_EQ(ingested, 1);
  EXPECT_EQ(relays(), (Hops{{}, {}, {}}));
  // A shorter path is relayed again but not ingested again.
  deliver(b, p.frame(1));
  EXPECT_EQ(ingested, 1);
  EXPECT_EQ(relays(), (Hops{{2}, {}, {2}}));

  const ScopedProvider q(0x44);
  local = true;
  deliver(a, q.frame(2));
  EXPECT_EQ(ingested, 2);
  EXPECT_EQ(relays(), (Hops{{}, {3}, {3}}));
  local = false;
  deliver(b, q.frame(2));  // taken again after the local refusal
  EXPECT_EQ(ingested, 3);
  EXPECT_EQ(relays(), (Hops{{3}, {}, {3}}));

  // A copy at hop 15 is ingested when new but relayed no further.
  const ScopedProvider r(0x55);
  deliver(a, r.frame(15));
  EXPECT_EQ(ingested, 4);
  EXPECT_EQ(relays(), (Hops{{}, {}, {}}));
}

// The relay skips the suppressed addresses; every other peer but the sender gets the copy.
TEST_F(ScopedIntake, TheRelaySkipsSuppressedAddresses) {
  PeerLink a(runtime, *node, 7);
  PeerLink b(runtime, *node, 8, 11);
  PeerLink c(runtime, *node, 9, 21);
  node_access::peers(*node).suppressed_addresses()->write(c.address(), [&](auto& m) { m[c.address()] = true; });
  deliver(a, ScopedProvider(0x66).frame(3));
  EXPECT_EQ(relayed_hops(b), std::vector<int>{4});
  EXPECT_TRUE(relayed_hops(c).empty());
  EXPECT_TRUE(relayed_hops(a).empty());
}

}  // namespace
}  // namespace vyx::mesh::node
