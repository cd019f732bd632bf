#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <mutex>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "mesh/node/internal/intake/dispatch.h"
#include "mesh/node/internal/intake/peers.h"
#include "support/node_access.h"
#include "unit/node/intake_fixture.h"

namespace vyx::mesh::node {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::loopback_config;
using testing::Recorder;

class Intake : public testing::IntakeTest {};

TEST_F(Intake, TwoNodesConnectOnLoopbackAndAPayloadReachesItsHandler) {
  auto a = make();
  auto b = make();
  pair(*a, *b);
  Recorder got;
  ASSERT_TRUE(node_access::intake(*b).set_handler(intake::SUBPROTOCOL_FOLD, got.handler()));
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  ASSERT_EQ(start(*b), StartOutcome::kStarted);

  // Each side knows the other as a direct peer with one session.
  const auto sa = node_access::peers(*a).session_of(b->node_id());
  const auto sb = node_access::peers(*b).session_of(a->node_id());
  ASSERT_TRUE(sa && sb);
  EXPECT_EQ(sa->session_id(), sb->session_id());

  const auto p = packet(*a, *b, intake::SUBPROTOCOL_FOLD, {Bytes{1, 2, 3}, Bytes{4}});
  send(*a, *b, p);
  ASSERT_TRUE(eventually([&] { return got.count() == 1; }));
  const auto r = got.seen().front();
  EXPECT_EQ(r.sender, a->node_id());
  EXPECT_EQ(r.session_id, sb->session_id());
  EXPECT_EQ(r.frames, (std::vector<Bytes>{{1, 2, 3}, {4}}));
  EXPECT_FALSE(r.staged);
  shutdown(*a);
  shutdown(*b);
}

// A started node opens and dispatches each datagram on its socket's receive thread, in the
// order the datagrams arrived, inside the node's runtime context: what a handler spawns runs
// on the node's runtime as it would from a worker.
TEST_F(Intake, HandlersRunOnTheReceiveThreadInArrivalOrderInsideTheRuntime) {
  auto a = make();
  auto b = make();
  pair(*a, *b);
  constexpr int kPackets = 40;
  std::mutex mu;
  std::vector<int> order;
  std::set<std::string> threads;
  std::atomic<int> outside_runtime{0};
  std::atomic<int> spawned_ran{0};
  ASSERT_TRUE(node_access::intake(*b).set_handler(intake::SUBPROTOCOL_FOLD, [&](const intake::DispatchCtx&,
                                                                     const intake::SessionPayload& p) {
    const auto frames = transport::EventFrame::read_events(p.plaintext, p.packet.header.event_count);
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    auto current = rt::Runtime::current();
    if (!current) {
      outside_runtime.fetch_add(1);
    } else {
      (void)current->spawn([](std::atomic<int>& ran) -> rt::awaitable<void> {
        ran.fetch_add(1);
        co_return;
      }(spawned_ran));
    }
    std::lock_guard lock(mu);
    order.push_back(frames.empty() || frames[0].size() == 0 ? -1 : frames[0].data()[0]);
    threads.insert(name);
  }));
  ASSERT_EQ(start(*a), StartOutcome::kStarted);
  ASSERT_EQ(start(*b), StartOutcome::kStarted);

  for (int i = 0; i < kPackets; ++i) send(*a, *b, packet(*a, *b, intake::SUBPROTOCOL_FOLD, {Bytes{static_cast<std::uint8_t>(i)}}));
  // A handler's spawned task may run before the handler records its packet: wait for both.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return spawned_ran.load() + outside_runtime.load() == kPackets && order.size() == kPackets;
  }));
  {
    std::lock_guard lock(mu);
    std::vector<int> expected(kPackets);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(threads, (std::set<std::string>{"vyx-batch-recv"}));
  }
  EXPECT_EQ(outside_runtime.load(), 0);
  shutdown(*a);
  shutdown(*b);
}

}  // namespace
}  // namespace vyx::mesh::node
