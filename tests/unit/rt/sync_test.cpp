/*
 * Exercises the runtime's channels, oneshot, watch, notify, semaphore and mutex by their outcomes,
 * from coroutines as well as plain threads. The usual path is to build a runtime, spawn a
 * coroutine that waits, sleep briefly so that it can park, then act from the test thread and read
 * the outcome through the join handle. One end of a channel is dropped by moving it into a local
 * whose braces close at once. Coroutine lambdas take their data as parameters, not captures,
 * because the coroutine frame keeps parameters while captures die with the temporary lambda.
 */
#include <gtest/gtest.h>

#include "core/rt/block_on.h"
#include "core/rt/channel.h"
#include "core/rt/mutex.h"
#include "core/rt/notify.h"
#include "core/rt/oneshot.h"
#include "core/rt/semaphore.h"
#include "core/rt/time.h"
#include "core/rt/watch.h"
#include "rt_test_util.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace vyx::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::make_runtime;

TEST(Channel, BoundedSendWaitsForRoomAndCloseHandsValuesBack) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<std::string>(2);
  ASSERT_TRUE(tx.try_send("a").has_value());
  ASSERT_TRUE(tx.try_send("b").has_value());
  // "a" and "b" fill both slots, so this send fails without waiting, and the error carries the
  // string back so that the caller does not lose it.
  auto full = tx.try_send("c");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().reason, Error::Full);
  EXPECT_EQ(full.error().value, "c");

  // Sender and string are taken by value, so the coroutine frame owns both while the send is
  // parked and the test keeps its own tx.
  auto send = [](Sender<std::string> tx, std::string v) -> awaitable<std::expected<void, SendError<std::string>>> {
    co_return co_await tx.send(std::move(v));
  };
  auto c = rt.spawn(send(tx, "c"));
  std::this_thread::sleep_for(20ms);
  // A task that has not started yet also counts as unfinished, so a slow machine cannot make this
  // check fail.
  EXPECT_FALSE(c.is_finished());  // backpressure: no room
  EXPECT_EQ(rx.try_recv().value(), "a");
  EXPECT_TRUE(c.join().has_value());  // admitted into the freed slot, behind "b"
  EXPECT_EQ(rx.size(), 2u);

  auto d = rt.spawn(send(tx, "d"));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(d.is_finished());
  // With "b" and "c" in the two slots, "d" has no room; close has to end its wait and return the
  // string, or the join below would hang.
  rx.close();
  auto refused = d.join();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().reason, Error::Closed);
  EXPECT_EQ(refused.error().value, "d");
  EXPECT_EQ(tx.try_send("e").error().reason, Error::Closed);

  // What was queued before the close is still delivered, in order, then the end.
  auto drained = block_on(rt, [](Receiver<std::string>& rx) -> awaitable<std::vector<std::string>> {
    // Borrowing rx by reference works here because block_on returns only once this coroutine has
    // produced its result.
    std::vector<std::string> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }(rx));
  EXPECT_EQ(drained, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(rx.try_recv().error(), Error::Closed);
}

TEST(Channel, LastSenderGoneEndsTheReceiverAfterDraining) {
  auto rt = make_runtime(1);
  auto [tx, rx] = unbounded_channel<int>();
  auto consumer = rt.spawn([](Receiver<int> rx) -> awaitable<int> {
    // The loop ends on the first empty receive, which needs both a drained queue and no sender
    // left, so n counts every value sent.
    int n = 0;
    while (co_await rx.recv()) ++n;
    co_return n;
  }(std::move(rx)));
  {
    // tx2 dies at the end of this block while tx lives on, so dropping one of two senders must not
    // end the channel.
    auto tx2 = tx;
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(tx2.try_send(i).has_value());  // never Full
  }
  EXPECT_FALSE(consumer.is_finished());  // one sender is still alive
  { auto gone = std::move(tx); }
  EXPECT_EQ(consumer.join(), 1000);
}

// Producers on worker threads and plain threads, all into one small channel: every item
// arrives exactly once.
TEST(Channel, ManyProducersAcrossThreadsLoseNothing) {
  auto rt = make_runtime(4);
  // 8000 items pass through 8 slots, so producers can meet a full queue and have to wait for room.
  auto [tx, rx] = channel<int>(8);
  constexpr int kPerProducer = 2000;
  std::vector<JoinHandle<void>> tasks;
  for (int p = 0; p < 3; ++p) {
    tasks.push_back(rt.spawn([](Sender<int> tx, int base) -> awaitable<void> {
      for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE((co_await tx.send(base + i)).has_value());
    }(tx, p * kPerProducer)));
  }
  // The init-capture gives the thread its own sender, which goes away with the closure when the
  // thread ends.
  std::thread plain([tx = tx] {
    for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(tx.blocking_send(3 * kPerProducer + i).has_value());
  });
  { auto gone = std::move(tx); }
  // The test's own tx has to be gone before this loop: blocking_recv comes back empty only after
  // the last sender is dropped, so a kept one would block it forever.
  std::vector<int> seen;
  while (auto v = rx.blocking_recv()) seen.push_back(*v);
  // Joining before the drain would deadlock, with producers waiting on 8 full slots and nobody
  // receiving.
  plain.join();
  for (auto& t : tasks) t.join();
  // Asserted before the loop below, which indexes seen up to 7999.
  ASSERT_EQ(seen.size(), 4u * kPerProducer);
  std::sort(seen.begin(), seen.end());
  // The bases are 0, 2000, 4000 and, for the plain thread, 6000, so the sorted values must equal
  // their indexes; a duplicate or a gap breaks the match.
  for (int i = 0; i < 4 * kPerProducer; ++i) ASSERT_EQ(seen[i], i);
}

// A receive with a deadline: an item that comes in time ends the wait at once, none ends it at
// the deadline, an item sent after that stays queued, and a close ends it with nothing.
TEST(Channel, ReceiveUntilADeadline) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<int>(4);
  using Clock = std::chrono::steady_clock;
  // The result has two layers: a failed expected means the deadline passed, while a good expected
  // holding an empty optional means the channel closed. The duration beside it is the time spent
  // waiting.
  auto recv_for = [](const Receiver<int>& rx, Clock::duration d) -> awaitable<std::pair<std::expected<std::optional<int>, TimedOut>, Clock::duration>> {
    // One start time serves both the deadline and the measurement, so any delay before the
    // coroutine starts running is not counted.
    const auto t0 = Clock::now();
    auto got = co_await rx.recv_until(t0 + d);
    co_return std::pair{std::move(got), Clock::now() - t0};
  };

  ASSERT_TRUE(tx.try_send(1).has_value());
  auto [queued, took] = block_on(rt, recv_for(rx, 0ms));  // queued: no wait, even past the deadline
  ASSERT_TRUE(queued);
  EXPECT_EQ(**queued, 1);

  auto [none, waited] = block_on(rt, recv_for(rx, 30ms));
  EXPECT_FALSE(none);
  EXPECT_GE(waited, 30ms);
  EXPECT_LT(waited, 2s);

  auto pending = rt.spawn(recv_for(rx, 10s));
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(tx.try_send(2).has_value());
  auto [sent, after] = pending.join();
  ASSERT_TRUE(sent);
  EXPECT_EQ(**sent, 2);
  // Half of the 10 s deadline, so the item and not the timer must have ended the wait; the margin
  // is for loaded machines.
  EXPECT_LT(after, 5s);

  // Deadlines that pass while items keep coming lose none of them.
  std::thread producer([tx = tx] {
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(tx.blocking_send(100 + i).has_value());
      // A 300 microsecond pause after every eighth item, against a 50 microsecond deadline, lets
      // some waits expire on an empty queue while others race with an arriving item.
      if (i % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  auto drained = block_on(rt, [](const Receiver<int>& rx) -> awaitable<std::vector<int>> {
    std::vector<int> got;
    // Counts items, not attempts: a timeout just leads to another try. An item lost to an expiring
    // deadline would keep this loop from ending.
    while (got.size() < 200) {
      auto r = co_await rx.recv_until(Clock::now() + std::chrono::microseconds(50));
      if (r && *r) got.push_back(**r);
    }
    co_return got;
  }(rx));
  producer.join();
  ASSERT_EQ(drained.size(), 200u);
  // One producer and one receiver keep the order, so position i holds 100 + i, up to 299 at the
  // end.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(drained[i], 100 + i);

  auto closing = rt.spawn(recv_for(rx, 10s));
  std::this_thread::sleep_for(20ms);
  rx.close();
  auto [closed, _] = closing.join();
  // The close arrives as a success without a value, not as TimedOut, so the outer layer is checked
  // before the inner one.
  ASSERT_TRUE(closed);
  EXPECT_FALSE(*closed);
}

// Cancelling a task that waits with a deadline ends the wait at once, before the deadline.
TEST(Channel, ACancelledReceiveUntilEndsBeforeItsDeadline) {
  auto rt = make_runtime(2);
  // tx stays in scope for the whole test, so the wait cannot end because the channel closed.
  auto [tx, rx] = channel<int>(1);
  auto waiting = rt.spawn([](Receiver<int> rx) -> awaitable<void> {
    (void)co_await rx.recv_until(std::chrono::steady_clock::now() + 10s);
  }(std::move(rx)));
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  waiting.cancel();
  auto r = waiting.join_result();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Error::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}

TEST(Oneshot, DeliversOnceAndReportsADroppedSender) {
  auto rt = make_runtime(2);
  {
    // A move-only payload shows that the value travels from send to recv by move, since a copy
    // would not compile.
    auto [tx, rx] = oneshot<std::unique_ptr<int>>();
    auto waiter = rt.spawn([](OneshotReceiver<std::unique_ptr<int>> rx) -> awaitable<int> {
      auto v = co_await rx.recv();
      // The first dereference opens the expected, the second the unique_ptr; -1 marks a failed
      // receive, which cannot be mistaken for the 5 sent below.
      co_return v ? **v : -1;
    }(std::move(rx)));
    std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(tx.send(std::make_unique<int>(5)).has_value());
    EXPECT_EQ(waiter.join(), 5);
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto waiter = rt.spawn([](OneshotReceiver<int> rx) -> awaitable<std::expected<int, Error>> {
      co_return co_await rx.recv();
    }(std::move(rx)));
    std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(waiter.is_finished());
    { auto dropped = std::move(tx); }
    EXPECT_EQ(waiter.join().error(), Error::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    // Empty says that a value may still come, unlike the Closed reported further down once the
    // value has been taken.
    EXPECT_EQ(rx.try_recv().error(), Error::Empty);
    { auto dropped = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send(9);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, 9);  // handed back
  }
  {
    auto [tx, rx] = oneshot<int>();
    ASSERT_TRUE(tx.send(3).has_value());
    EXPECT_EQ(rx.blocking_recv().value(), 3);
    EXPECT_EQ(rx.try_recv().error(), Error::Closed);  // taken once
  }
}

TEST(Watch, ReceiversSeeTheLatestValueAndTheSendersEnd) {
  auto rt = make_runtime(2);
  auto [tx, rx] = watch<int>(0);
  // The initial value counts as seen, so a new receiver has nothing to wait for until the first
  // send.
  EXPECT_FALSE(rx.has_changed());
  for (int v = 1; v <= 3; ++v) tx.send(v);
  EXPECT_EQ(tx.version(), 3u);
  EXPECT_TRUE(rx.has_changed());
  // One changed() covers all three sends: it returns at once and marks version 3 as seen, which is
  // why has_changed is false below.
  EXPECT_TRUE(block_on(rt, [](WatchReceiver<int>& rx) -> awaitable<std::expected<void, Error>> {
                co_return co_await rx.changed();
              }(rx)).has_value());
  EXPECT_EQ(rx.borrow(), 3);  // intermediate values skipped
  EXPECT_EQ(rx.seen_version(), 3u);
  EXPECT_FALSE(rx.has_changed());

  // A parked changed() wakes on the next send; a subscriber starts from the current value.
  auto late = tx.subscribe();
  // The task gets a copy of rx that carries the seen mark at version 3, so changed() parks instead
  // of returning at once.
  auto waiter = rt.spawn([](WatchReceiver<int> rx) -> awaitable<int> {
    (void)co_await rx.changed();
    co_return rx.borrow_and_update();
  }(rx));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(waiter.is_finished());
  tx.send_modify([](int& v) { v += 10; });
  EXPECT_EQ(waiter.join(), 13);
  // Each receiver keeps its own mark, so the update made by the waiter's copy does not hide the
  // change from late.
  EXPECT_TRUE(late.has_changed());

  // The test's rx has not seen 13, so its copy has to take that value first; otherwise changed()
  // would return for it instead of waiting for the sender to go.
  auto closed = rt.spawn([](WatchReceiver<int> rx) -> awaitable<std::expected<void, Error>> {
    (void)rx.borrow_and_update();
    co_return co_await rx.changed();
  }(rx));
  std::this_thread::sleep_for(10ms);
  { auto gone = std::move(tx); }
  EXPECT_EQ(closed.join().error(), Error::Closed);
  EXPECT_EQ(rx.borrow(), 13);
}

TEST(Notify, StoresOnePermitAndNotifyWaitersWakesAllWithoutStoring) {
  auto rt = make_runtime(2);
  Notify n;
  // Yields true if a permit or wake arrives within 30 ms and false on timeout, so it doubles as a
  // probe for a stored permit, which it uses up.
  auto wait_briefly = [](Notify& n) -> awaitable<bool> {
    co_return (co_await timeout(30ms, n.notified())).has_value();
  };
  n.notify_one();
  n.notify_one();  // permits do not add up
  EXPECT_TRUE(block_on(rt, wait_briefly(n)));
  EXPECT_FALSE(block_on(rt, wait_briefly(n)));

  std::atomic<int> woken{0};
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(rt.spawn([](Notify& n, std::atomic<int>& woken) -> awaitable<void> {
      co_await n.notified();
      ++woken;
    }(n, woken)));
  }
  // This wait matters more than the others: notify_waiters stores nothing, so a task that parks
  // after it would never wake and its join would hang.
  std::this_thread::sleep_for(20ms);
  n.notify_waiters();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken, 3);
  EXPECT_FALSE(block_on(rt, wait_briefly(n)));  // nothing stored

  // notify_one wakes exactly one of several waiters.
  auto a = rt.spawn([](Notify& n) -> awaitable<void> { co_await n.notified(); }(n));
  auto b = rt.spawn([](Notify& n) -> awaitable<void> { co_await n.notified(); }(n));
  std::this_thread::sleep_for(20ms);
  n.notify_one();
  ASSERT_TRUE(eventually([&] { return a.is_finished() || b.is_finished(); }));
  // Gives a wrongly woken second waiter time to finish, so that the check below can catch it.
  std::this_thread::sleep_for(20ms);
  EXPECT_NE(a.is_finished(), b.is_finished());
  // Releases whichever waiter is left, so that both joins return.
  n.notify_one();
  a.join();
  b.join();
}

// The three wakes end differently: a's is taken and run by hand, b's is made at once because
// take() has ended the gathering, and c's is made when the second gatherer is destroyed.
TEST(GatheredWakes, HoldAPlainThreadsWakesUntilRunAndMakeWhatIsLeftWhenTheyEnd) {
  auto rt = make_runtime(2);
  Notify a, b, c;
  auto waiter = [](Notify& n) -> awaitable<void> { co_await n.notified(); };
  auto wa = rt.spawn(waiter(a));
  auto wb = rt.spawn(waiter(b));
  auto wc = rt.spawn(waiter(c));
  std::this_thread::sleep_for(20ms);  // all three parked

  // Declared outside the block so that a's wake outlives the gatherer it was taken from.
  GatheredWakes::Wakes taken;
  {
    GatheredWakes gathered;
    a.notify_one();
    EXPECT_FALSE(gathered.empty());
    taken = gathered.take();
    b.notify_one();  // after take: made at once
    ASSERT_TRUE(eventually([&] { return wb.is_finished(); }));
    GatheredWakes more;
    c.notify_one();
  }  // `more` ends with c's wake still held: made then
  ASSERT_TRUE(eventually([&] { return wc.is_finished(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(wa.is_finished());  // held until run
  GatheredWakes::run(taken);
  EXPECT_TRUE(taken.empty());
  wa.join();

  a.notify_one();  // no gathering now: a permit, as ever
  EXPECT_TRUE(block_on(rt, [](Notify& n) -> awaitable<bool> {
    co_return (co_await timeout(30ms, n.notified())).has_value();
  }(a)));
}

TEST(Semaphore, LimitsConcurrency) {
  auto rt = make_runtime(4);
  Semaphore sem(2);
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(rt.spawn([](Semaphore& sem, std::atomic<int>& active, std::atomic<int>& peak) -> awaitable<void> {
      auto permit = co_await sem.acquire();
      int now = ++active;
      int seen = peak.load();
      // Raises peak to now unless another task has stored as much already. A failed exchange
      // reloads seen, so the loop stops once peak is at least now.
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      // Keeps the permit across a suspension so that holders overlap; without it the tasks might
      // run one by one and peak stay at 1.
      co_await sleep(5ms);
      --active;
    }(sem, active, peak)));
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(peak, 2);
  EXPECT_EQ(sem.available_permits(), 2u);
}

TEST(Semaphore, ACancelledHeadWaiterLetsTheOnesBehindThrough) {
  auto rt = make_runtime(2);
  Semaphore sem(2);
  auto held = sem.try_acquire(2);
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(sem.try_acquire().has_value());
  auto big = rt.spawn([](Semaphore& s) -> awaitable<void> { auto p = co_await s.acquire(2); }(sem));
  // Lets big queue first, since the test depends on small standing behind it.
  std::this_thread::sleep_for(10ms);
  auto small = rt.spawn([](Semaphore& s) -> awaitable<std::size_t> { co_return (co_await s.acquire(1)).count(); }(sem));
  std::this_thread::sleep_for(10ms);
  { auto one = std::move(*held); one.forget(); held.reset(); }  // frees nothing: forgotten
  // Both original permits are forgotten, so this is the only one: enough for small's 1 but not for
  // big's 2.
  sem.add_permits(1);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(small.is_finished());  // in arrival order: the head needs 2
  big.cancel();
  EXPECT_EQ(big.join_result().error().kind, Error::Cancelled);
  // No permit is added after the cancel, so small gets through only if removing the head passes
  // the free one on.
  EXPECT_EQ(small.join(), 1u);
}

TEST(Mutex, SerialisesCriticalSectionsAcrossSuspensions) {
  auto rt = make_runtime(4);
  Mutex mu;
  int counter = 0;  // guarded by mu only
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<JoinHandle<void>> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.push_back(rt.spawn([](Mutex& mu, int& counter, std::atomic<int>& inside,
                                std::atomic<int>& overlaps) -> awaitable<void> {
      for (int i = 0; i < 50; ++i) {
        auto guard = co_await mu.lock();
        if (++inside != 1) ++overlaps;
        // Read and write are split around the yield, so two tasks inside together would lose an
        // update and leave the total below 400.
        int v = counter;
        co_await yield_now();  // another task runs here, but cannot enter
        counter = v + 1;
        // Runs before guard is released at the end of the iteration; otherwise the next holder
        // could count 2 and report a false overlap.
        --inside;
      }
    }(mu, counter, inside, overlaps)));
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(counter, 400);
  EXPECT_EQ(overlaps, 0);
  auto g = mu.try_lock();
  EXPECT_TRUE(g.has_value());
  // g still holds the lock, so a second try fails even on the same thread.
  EXPECT_FALSE(mu.try_lock().has_value());
}

}  // namespace
}  // namespace vyx::rt
