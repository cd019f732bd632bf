#include <gtest/gtest.h>

#include "core/rt/block_on.h"
#include "core/rt/channel.h"
#include "rt_test_util.h"

namespace channel_batch_cases {

using namespace vyx::rt;
using namespace vyx::rt::testing;

TEST(ChannelBatch, QuietSendsWakeAWaitingReceiverOnlyAtTheirBatchAndKeepTheOrder) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<int>(4);
  std::atomic<bool> waiting{false};
  auto first = rt.spawn([](Receiver<int>& r, std::atomic<bool>& w) -> awaitable<std::optional<int>> {
    w = true;
    co_return co_await r.recv();
  }(rx, waiting));
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  std::this_thread::sleep_for(20ms);  // parked in recv
  ASSERT_TRUE(tx.try_send_quiet(1, 3));
  ASSERT_TRUE(tx.try_send_quiet(2, 3));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(first.is_finished());
  ASSERT_TRUE(tx.try_send_quiet(3, 3));  // the batch is complete: the oldest item goes out
  EXPECT_EQ(first.join(), 1);

  // A plain send to a waiting receiver behind quiet items hands over the oldest one.
  auto second = rt.spawn([](Receiver<int>& r) -> awaitable<std::optional<int>> {
    (void)r.try_recv();
    (void)r.try_recv();
    co_return co_await r.recv();
  }(rx));
  ASSERT_TRUE(eventually([&] { return !second.is_finished(); }));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.try_send_quiet(4, 100));
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(second.join(), 4);
  EXPECT_EQ(rx.try_recv(), 5);
}

TEST(ChannelBatch, AQuietSendIsRefusedAtCapacityAndOnAClosedChannel) {
  auto [tx, rx] = channel<int>(2);
  ASSERT_TRUE(tx.try_send_quiet(1, 8));
  ASSERT_TRUE(tx.try_send_quiet(2, 8));
  EXPECT_EQ(tx.try_send_quiet(3, 8).error().reason, Error::Full);
  rx.close();
  EXPECT_EQ(tx.try_send_quiet(4, 8).error().reason, Error::Closed);
}

TEST(ChannelBatch, ManyAtOnceTakesAtMostTheBatchAndLetsWaitingSendersIn) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<int>(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(i));
  auto blocked = rt.spawn([](Sender<int> s) -> awaitable<bool> { co_return (co_await s.send(4)).has_value(); }(tx));
  std::deque<int> out;
  EXPECT_EQ(rx.try_recv_many(out, 2), 2u);
  EXPECT_TRUE(blocked.join());
  EXPECT_EQ(rx.try_recv_many(out, 10), 2u);
  EXPECT_EQ(out, (std::deque<int>{1, 2, 3, 4}));
  EXPECT_EQ(rx.try_recv_many(out, 10).error(), Error::Empty);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.try_recv_many(out, 10).error(), Error::Closed);
}

// Items kept aside: counted with the queue against one capacity, stored by the caller under
// the channel's lock, taken in one go.
TEST(ChannelBatch, SideItemsShareTheCapacityWithTheQueue) {
  auto [tx, rx] = channel<int>(3);
  std::vector<int> side;
  const auto keep = [&](int v) { return tx.try_send_side(100, [&] { side.push_back(v); }); };
  EXPECT_FALSE(keep(1));
  ASSERT_TRUE(tx.try_send(2));
  EXPECT_FALSE(keep(3));
  // Full whichever way the next item comes; a refused side item is not stored.
  EXPECT_EQ(keep(4), Error::Full);
  EXPECT_EQ(tx.try_send(5).error().reason, Error::Full);
  EXPECT_EQ(tx.try_send_quiet(6, 100).error().reason, Error::Full);
  EXPECT_EQ(side, (std::vector<int>{1, 3}));

  std::vector<int> taken;
  EXPECT_EQ(rx.take_side([&] { taken.swap(side); }), 2u);
  EXPECT_EQ(taken, (std::vector<int>{1, 3}));
  EXPECT_EQ(rx.take_side([&] { ADD_FAILURE() << "nothing kept aside"; }), 0u);
  EXPECT_FALSE(keep(7));
  EXPECT_FALSE(keep(8));
  EXPECT_EQ(keep(9), Error::Full);

  EXPECT_FALSE(rx.is_closed_and_drained());
  rx.close();
  EXPECT_EQ(keep(10), Error::Closed);
  EXPECT_EQ(side, (std::vector<int>{7, 8}));
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_FALSE(rx.is_closed_and_drained());  // two items still aside
  EXPECT_EQ(rx.take_side([&] { side.clear(); }), 2u);
  EXPECT_TRUE(rx.is_closed_and_drained());
}

TEST(ChannelBatch, SideItemsWakeAWaitingReceiverWithoutAValueAndLetBlockedSendersIn) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<int>(2);
  std::vector<int> side;
  std::atomic<bool> waiting{false};
  auto woken = rt.spawn([](Receiver<int>& r, std::atomic<bool>& w) -> awaitable<std::optional<int>> {
    w = true;
    co_return co_await r.recv();
  }(rx, waiting));
  ASSERT_TRUE(eventually([&] { return waiting.load(); }));
  std::this_thread::sleep_for(20ms);  // parked in recv
  ASSERT_FALSE(tx.try_send_side(2, [&] { side.push_back(1); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woken.is_finished());  // below the wake mark
  ASSERT_FALSE(tx.try_send_side(2, [&] { side.push_back(2); }));
  EXPECT_EQ(woken.join(), std::nullopt);  // woken, with nothing in the queue
  EXPECT_FALSE(rx.is_closed_and_drained());

  // The channel is full with two items aside: a sender waits until they are taken.
  auto blocked = rt.spawn([](Sender<int> s) -> awaitable<bool> { co_return (co_await s.send(3)).has_value(); }(tx));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(blocked.is_finished());
  EXPECT_EQ(rx.take_side([&] { side.clear(); }), 2u);
  EXPECT_TRUE(blocked.join());
  EXPECT_EQ(rx.try_recv(), 3);
}

}  // namespace channel_batch_cases
