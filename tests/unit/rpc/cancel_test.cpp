#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/rt/block_on.h"
#include "mesh/rpc/cancel.h"
#include "rpc_test_util.h"

namespace vyx::mesh::rpc {
namespace {

using namespace testing;
using namespace std::chrono_literals;

TEST(CancellationToken, WakesEveryWaiterAndStaysCancelled) {
  auto rt = make_runtime();
  RpcCancellationToken token;
  auto a = rt.spawn(token.cancelled());
  auto b = rt.spawn(token.cancelled());
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(a.is_finished());
  token.cancel();
  a.join();
  b.join();
  EXPECT_TRUE(token.is_cancelled());
  rt::block_on(rt, token.cancelled());  // at once when already cancelled
}

// Hooks run once, on the thread that cancels, and at once when given to a cancelled token; a
// copy of the token names the same hooks.
TEST(CancellationToken, HooksRunOnceOnTheCancellingThread) {
  RpcCancellationToken token;
  std::vector<std::thread::id> ran;
  token.on_cancel([&] { ran.push_back(std::this_thread::get_id()); });
  RpcCancellationToken copy = token;
  copy.on_cancel([&] { ran.push_back(std::this_thread::get_id()); });
  EXPECT_TRUE(ran.empty());
  std::thread::id canceller;
  std::thread([&] {
    canceller = std::this_thread::get_id();
    token.cancel();
    copy.cancel();
  }).join();
  EXPECT_EQ(ran, (std::vector<std::thread::id>{canceller, canceller}));
  copy.on_cancel([&] { ran.push_back(std::this_thread::get_id()); });
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[2], std::this_thread::get_id());
  token.cancel();
  EXPECT_EQ(ran.size(), 3u);
}

TEST(CancelRegistry, ACancelBeforeRegistrationIsSeenOnRegistration) {
  auto rt = make_runtime();
  CancelRegistry reg;
  reg.cancel(7);
  const auto first = reg.cancelled_at(7);
  ASSERT_TRUE(first);
  reg.cancel(7);
  EXPECT_EQ(reg.cancelled_at(7), first);  // the first instant stays
  auto n = reg.register_notify(7);
  auto r = rt::block_on(rt, rt::timeout(1s, n->notified()));
  EXPECT_TRUE(r);
  reg.release(7);
  EXPECT_EQ(reg.size(), 0u);
}

TEST(CancelRegistry, TokenZeroNeverFiresAndSharesOneNotifier) {
  CancelRegistry reg;
  EXPECT_EQ(reg.register_notify(0), reg.register_notify(0));
  EXPECT_EQ(reg.register_notify(0), never_firing_notify());
  reg.cancel(0);
  EXPECT_EQ(reg.size(), 0u);
}

TEST(CancelRegistry, UnclaimedCancelsAreForgottenAfterTwoMinutesClaimedOnesStay) {
  CancelRegistry reg;
  reg.cancel(1);
  reg.cancel(2);
  auto held = reg.register_notify(2);
  const auto now = std::chrono::steady_clock::now();
  reg.collect_at(now + 119s);
  EXPECT_EQ(reg.size(), 2u);
  reg.collect_at(now + 241s);
  EXPECT_EQ(reg.size(), 1u);
  EXPECT_FALSE(reg.cancelled_at(1));
  reg.release(2);
  EXPECT_EQ(reg.size(), 0u);
}

TEST(CancelRegistry, AFiredTokenEndsAStreamingCallAndIsReleased) {
  auto rt = make_runtime();
  rt::TaskGroup tasks(rt.handle());
  auto reg = std::make_shared<CancelRegistry>();
  auto pending = std::make_shared<RpcClientPending>();
  auto items = pending->register_streaming(9, 0);
  auto disarm = arm_stream_cancel(tasks.ref(), reg, 44, pending, 9);
  reg->cancel(44);
  EXPECT_TRUE(eventually([&] { return !pending->contains(9); }));
  EXPECT_TRUE(eventually([&] { return reg->size() == 0; }));
  // The reader learns that its stream was cut off, not that it ended.
  auto cut = rt::block_on(rt, items.recv());
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->kind, StreamItem::Kind::Withdrawn);

  // Disarmed first: the token is released and the call stays.
  auto items2 = pending->register_streaming(10, 0);
  auto disarm2 = arm_stream_cancel(tasks.ref(), reg, 45, pending, 10);
  disarm2.disarm();
  EXPECT_TRUE(eventually([&] { return reg->size() == 0; }));
  EXPECT_TRUE(pending->contains(10));

  // The group's stop ends a watcher whose token never fired: the token goes, the call stays.
  auto items3 = pending->register_streaming(11, 0);
  auto disarm3 = arm_stream_cancel(tasks.ref(), reg, 46, pending, 11);
  tasks.stop();
  EXPECT_TRUE(tasks.join_blocking(std::chrono::seconds(2)));
  EXPECT_EQ(reg->size(), 0u);
  EXPECT_TRUE(pending->contains(11));
}

}  // namespace
}  // namespace vyx::mesh::rpc
