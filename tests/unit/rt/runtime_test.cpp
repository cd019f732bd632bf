#include <gtest/gtest.h>

#include "core/rt/block_on.h"
#include "core/rt/channel.h"
#include "core/rt/mutex.h"
#include "core/rt/notify.h"
#include "core/rt/oneshot.h"
#include "core/rt/per_process.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/rt/time.h"
#include "core/rt/watch.h"
#include "rt_test_util.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vyx::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::holds_in_forked_child;
using testing::make_runtime;
using testing::since;
using testing::thread_names;

std::string current_thread_name() {
  char buf[16] = {};
  pthread_getname_np(pthread_self(), buf, sizeof buf);
  return buf;
}

// Counts a loop as having observed shutdown when its frame unwinds.
struct ExitMark {
  std::atomic<int>& exits;
  ~ExitMark() { ++exits; }
};

TEST(Runtime, TaskValuesExceptionsAndSingleTake) {
  auto rt = make_runtime(2);
  EXPECT_EQ(block_on(rt, []() -> awaitable<int> { co_return 41 + 1; }()), 42);

  auto failing = rt.spawn([]() -> awaitable<int> {
    co_await yield_now();
    throw std::runtime_error("boom");
  }());
  auto r = failing.join_result();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::TaskFailed);
  EXPECT_THROW(std::rethrow_exception(r.error().exception), std::runtime_error);
  EXPECT_EQ(failing.join_result().error().kind, Error::ResultTaken);

  // A task awaiting another gets its value; exceptions cross the await as themselves.
  auto outer = rt.spawn([](Handle h) -> awaitable<std::string> {
    auto inner = h.spawn([]() -> awaitable<std::string> { co_return "inner"; }());
    auto bad = h.spawn([]() -> awaitable<void> {
      throw std::logic_error("bad");
      co_return;
    }());
    std::string got = co_await inner.wait();
    try {
      co_await bad.wait();
    } catch (const std::logic_error&) {
      got += "+caught";
    }
    co_return got;
  }(rt.handle()));
  EXPECT_EQ(outer.join(), "inner+caught");
  EXPECT_TRUE(outer.is_finished());
}

TEST(Runtime, ContextMarkerOnWorkersBlockingThreadsAndEnteredScopes) {
  auto rt = make_runtime(1, "vyx-ctx");
  EXPECT_FALSE(in_runtime_context());
  EXPECT_FALSE(Runtime::current().has_value());

  auto same_runtime = [&](const std::optional<Handle>& h) { return h && h->core() == rt.handle().core(); };
  EXPECT_TRUE(same_runtime(block_on(rt, []() -> awaitable<std::optional<Handle>> { co_return Runtime::current(); }())));
  EXPECT_TRUE(same_runtime(rt.spawn_blocking([] { return Runtime::current(); }).join()));
  {
    auto entered = rt.enter();
    EXPECT_TRUE(in_runtime_context());
    EXPECT_TRUE(same_runtime(Runtime::current()));
  }
  EXPECT_FALSE(in_runtime_context());
}

TEST(Runtime, WorkerAndBlockingThreadsCarryTheirNames) {
  auto rt = make_runtime(3, "vyx-nm");
  EXPECT_EQ(thread_names("vyx-nm"), (std::multiset<std::string>{"vyx-nm-0", "vyx-nm-1", "vyx-nm-2"}));
  EXPECT_TRUE(block_on(rt, []() -> awaitable<std::string> { co_return current_thread_name(); }()).starts_with("vyx-nm-"));
  EXPECT_EQ(rt.spawn_blocking(current_thread_name).join(), "vyx-nm-blk");

  RuntimeOptions same;
  same.worker_threads = 2;
  same.thread_name = "vyx-py-async";
  same.number_threads = false;
  auto py = Runtime::create(same).value();
  EXPECT_EQ(thread_names("vyx-py-async"), (std::multiset<std::string>{"vyx-py-async", "vyx-py-async"}));

  // Names longer than the system keeps are cut, not refused.
  RuntimeOptions longer;
  longer.worker_threads = 1;
  longer.thread_name = "vyx-a-very-long-runtime-name";
  auto lr = Runtime::create(longer).value();
  EXPECT_EQ(thread_names("vyx-a-very-long"), (std::multiset<std::string>{"vyx-a-very-long"}));
}

// Each case parks a task in one kind of wait; cancel() must interrupt it with
// operation_aborted and leave the primitive usable.
TEST(Runtime, CancelInterruptsSleepAndChannelWaits) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<int>(1);
  TaskGroup group(rt.handle());
  struct Case {
    const char* name;
    std::function<awaitable<void>()> wait;
  };
  const std::vector<Case> cases = {
      {"sleep", [] { return sleep(1h); }},
      {"a task group's sleep", [&group] {
         return [](StopSignal s) -> awaitable<void> { (void)co_await s.sleep(1h); }(group.signal());
       }},
      {"channel recv", [&rx] {
         return [](Receiver<int>& rx) -> awaitable<void> { (void)co_await rx.recv(); }(rx);
       }},
      {"bounded send on a full channel", [&tx] {
         return [](Sender<int>& tx) -> awaitable<void> {
           (void)tx.try_send(1);
           (void)co_await tx.send(2);
         }(tx);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> parked{false};
    std::atomic<bool> aborted{false};
    auto h = rt.spawn([](std::function<awaitable<void>()> wait, std::atomic<bool>& parked,
                         std::atomic<bool>& aborted) -> awaitable<void> {
      parked = true;
      try {
        co_await wait();
      } catch (const boost::system::system_error& e) {
        aborted = e.code() == boost::asio::error::operation_aborted;
        throw;
      }
    }(c.wait, parked, aborted));
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
    std::this_thread::sleep_for(10ms);  // let it reach the wait
    EXPECT_FALSE(h.is_finished());
    const auto t0 = std::chrono::steady_clock::now();
    h.cancel();
    auto r = h.join_result();
    EXPECT_LT(since(t0), 1s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Error::Cancelled);
    EXPECT_TRUE(aborted);
  }
  // The cancelled sender's value never entered the channel, and the cancelled receiver took
  // nothing: exactly the one value sent with try_send is there.
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.try_recv().error(), Error::Empty);
  ASSERT_TRUE(tx.try_send(3).has_value());
  EXPECT_EQ(block_on(rt, [](Receiver<int>& rx) -> awaitable<std::optional<int>> { co_return co_await rx.recv(); }(rx)), 3);
  // The cancelled sleeper left the group's stop list: the stop finds no trace of it, and the
  // group was not stopped by the cancel.
  EXPECT_TRUE(block_on(rt, group.sleep(1ms)));
  group.stop();
  EXPECT_FALSE(block_on(rt, group.sleep(1h)));
}

// Runs `wait` in a task that is cancelled while it runs (between two of its waits, not
// suspended), then lets it go on to `wait`: that wait must end with operation_aborted and the
// task go no further.
void expect_next_wait_ends_on_a_stop_that_came_while_running(Runtime& rt, const std::function<awaitable<void>()>& wait) {
  std::promise<void> started, go;
  std::atomic<bool> aborted{false}, went_on{false};
  auto h = rt.spawn([](std::function<awaitable<void>()> wait, std::promise<void>& started, std::shared_future<void> go,
                       std::atomic<bool>& aborted, std::atomic<bool>& went_on) -> awaitable<void> {
    started.set_value();
    go.wait();  // running, not suspended, while the test cancels
    try {
      co_await wait();
    } catch (const boost::system::system_error& e) {
      aborted = e.code() == boost::asio::error::operation_aborted;
      throw;
    }
    went_on = true;
    co_await sleep(1h);
  }(wait, started, go.get_future().share(), aborted, went_on));
  started.get_future().wait();
  h.cancel();
  go.set_value();
  ASSERT_TRUE(eventually([&] { return h.is_finished(); }, 2s));
  EXPECT_TRUE(aborted);
  EXPECT_FALSE(went_on);
  auto r = h.join_result();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, Error::Cancelled);
}

struct WaitCase {
  const char* name;
  std::function<awaitable<void>()> wait;
};

// A wait until a copy of `fd` turns readable.
awaitable<void> wait_readable(int fd) {
  boost::asio::posix::stream_descriptor d(co_await boost::asio::this_coro::executor, ::dup(fd));
  co_await d.async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable);
}

// Waits that park: the stop reaches the task once it is suspended in them.
TEST(Runtime, CancelWhileRunningEndsTheNextWait) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<int>(4);
  auto [wtx, wrx] = watch<int>(0);
  Notify notify;
  int quiet[2];  // nothing is ever written: its read end never turns readable
  ASSERT_EQ(::pipe(quiet), 0);
  const std::vector<WaitCase> cases = {
      {"sleep", [] { return sleep(1h); }},
      {"channel recv", [&rx] { return [](Receiver<int>& rx) -> awaitable<void> { (void)co_await rx.recv(); }(rx); }},
      {"watch changed", [&wrx] { return [](WatchReceiver<int>& w) -> awaitable<void> { (void)co_await w.changed(); }(wrx); }},
      {"notified", [&notify] { return notify.notified(); }},
      {"descriptor wait", [fd = quiet[0]] { return wait_readable(fd); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_next_wait_ends_on_a_stop_that_came_while_running(rt, c.wait);
  }
  rt.shutdown();
  ::close(quiet[0]);
  ::close(quiet[1]);
}

// The runtime's waits that need not park (what they wait for is there already): the stop
// reaches the task's coroutine on its strand only after the step that is running, yet the wait
// still ends on it, and a wait that would have taken something (an item, a permit, the lock)
// leaves it in place. (An operation of Asio's own that completes at once, such as a wait on a
// descriptor that is readable already, may complete ahead of the stop's delivery: the wait after
// it ends.)
TEST(Runtime, CancelWhileRunningEndsEvenAWaitThatIsReadyAtOnce) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<int>(4);
  auto [wtx, wrx] = watch<int>(0);
  Notify notify;
  Mutex mutex;
  const std::vector<WaitCase> cases = {
      {"yield", [] { return yield_now(); }},
      {"channel recv with an item queued",
       [&tx, &rx] {
         return [](Sender<int>& tx, Receiver<int>& rx) -> awaitable<void> {
           (void)tx.try_send(7);
           (void)co_await rx.recv();
         }(tx, rx);
       }},
      {"channel recv with an item queued, under a deadline",
       [&tx, &rx] {
         return [](Sender<int>& tx, Receiver<int>& rx) -> awaitable<void> {
           (void)tx.try_send(8);
           (void)co_await timeout(1h, rx.recv());
         }(tx, rx);
       }},
      {"watch changed with a change unseen",
       [&wtx, &wrx] {
         return [](WatchSender<int>& tx, WatchReceiver<int>& w) -> awaitable<void> {
           tx.send(1);
           (void)co_await w.changed();
         }(wtx, wrx);
       }},
      {"notified with a permit stored",
       [&notify] {
         notify.notify_one();
         return notify.notified();
       }},
      {"a free mutex", [&mutex] { return [](Mutex& m) -> awaitable<void> { (void)co_await m.lock(); }(mutex); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_next_wait_ends_on_a_stop_that_came_while_running(rt, c.wait);
  }
  // Nothing was taken by the waits that ended.
  EXPECT_EQ(rx.try_recv().value(), 7);
  EXPECT_EQ(rx.try_recv().value(), 8);
  EXPECT_TRUE(mutex.try_lock().has_value());
  rt.shutdown();
}

// Around the stop of one task: a task that waits for its cleanup after resetting its
// cancellation state gets those waits, ready or parked; and another task's waits, running
// while that stop is still queued behind the stopped task's step, are not ended by it.
TEST(Runtime, AStopEndsOnlyItsOwnTasksWaitsAndOnlyOnce) {
  auto rt = make_runtime(2);
  auto [tx, rx] = channel<int>(4);
  std::promise<void> started, go;
  std::atomic<bool> aborted{false};
  auto stopped = rt.spawn([](Receiver<int>& rx, std::promise<void>& started, std::shared_future<void> go,
                             std::atomic<bool>& aborted) -> awaitable<int> {
    started.set_value();
    go.wait();
    try {
      (void)co_await rx.recv();
    } catch (const boost::system::system_error&) {
      aborted = true;
    }
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await yield_now();
    const int first = (co_await rx.recv()).value();   // queued
    const int second = (co_await rx.recv()).value();  // sent once this one parks
    co_return first + second;
  }(rx, started, go.get_future().share(), aborted));
  ASSERT_TRUE(tx.try_send(1).has_value());
  started.get_future().wait();
  stopped.cancel();
  // The stopped task holds one worker in its step; the other runs a task full of waits that
  // are ready at once.
  auto [otx, orx] = channel<int>(1);
  auto other = rt.spawn([](Sender<int>& tx, Receiver<int>& rx) -> awaitable<int> {
    int sum = 0;
    for (int i = 0; i < 100; ++i) {
      (void)tx.try_send(i);
      sum += (co_await rx.recv()).value();
      co_await yield_now();
    }
    co_return sum;
  }(otx, orx));
  EXPECT_EQ(other.join(), 4950);
  go.set_value();
  ASSERT_TRUE(eventually([&] { return aborted.load(); }));
  std::this_thread::sleep_for(20ms);  // let it park in its second receive
  ASSERT_TRUE(tx.try_send(2).has_value());
  EXPECT_EQ(stopped.join(), 3);
  rt.shutdown();
}

// A wait that a waker ends just before a stop reaches it returns normally; the stop point after
// it ends the task there, and without a stop it lets the task go on.
TEST(Runtime, AStopPointEndsATaskWhoseWaitAWakerEndedFirst) {
  auto rt = make_runtime(2);
  for (const bool stop : {true, false}) {
    SCOPED_TRACE(stop ? "stopped" : "not stopped");
    auto [tx, rx] = channel<int>(1);
    std::atomic<bool> parked{false}, went_on{false}, asked{false};
    std::atomic<int> got{0};
    auto h = rt.spawn([](Receiver<int>& rx, std::atomic<bool>& parked, std::atomic<int>& got, std::atomic<bool>& asked,
                         std::atomic<bool>& went_on) -> awaitable<void> {
      parked = true;
      got = (co_await rx.recv()).value();
      // The stop is asked by now however soon the receive came back: a slow machine may run
      // the resumed task to its stop point before the test thread gets to the cancel.
      while (!asked.load()) std::this_thread::yield();
      co_await stop_point();
      went_on = true;
    }(rx, parked, got, asked, went_on));
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
    std::this_thread::sleep_for(10ms);  // let it park in the receive
    ASSERT_TRUE(tx.try_send(5).has_value());  // its resumption is queued on the task's strand first
    if (stop) h.cancel();
    asked = true;
    auto r = h.join_result();
    EXPECT_EQ(got.load(), 5);
    EXPECT_EQ(went_on.load(), !stop);
    ASSERT_EQ(r.has_value(), !stop);
    if (stop) {
      EXPECT_EQ(r.error().kind, Error::Cancelled);
    }
  }
}

TEST(Runtime, CancelBeforeStartMeansTheBodyNeverRuns) {
  auto rt = make_runtime(1);
  // Occupy the only worker so the next task cannot start before it is cancelled.
  std::atomic<bool> release{false};
  auto blocker = rt.spawn([](std::atomic<bool>& release) -> awaitable<void> {
    while (!release) std::this_thread::sleep_for(1ms);
    co_return;
  }(release));
  std::atomic<bool> ran{false};
  auto h = rt.spawn([](std::atomic<bool>& ran) -> awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  h.cancel();
  release = true;
  EXPECT_EQ(h.join_result().error().kind, Error::Cancelled);
  EXPECT_FALSE(ran);
  blocker.join();
}

TEST(Runtime, ShutdownWakesEveryLoopPromptly) {
  auto rt = make_runtime(2, "vyx-sd");
  auto [tx, rx] = channel<int>(4);
  Notify notify;
  std::atomic<int> started{0};
  std::atomic<int> exits{0};
  std::vector<JoinHandle<void>> loops;
  loops.push_back(rt.spawn([](Receiver<int> rx, std::atomic<int>& started, std::atomic<int>& exits) -> awaitable<void> {
    ExitMark mark{exits};
    ++started;
    while (co_await rx.recv()) {
    }
  }(std::move(rx), started, exits)));
  loops.push_back(rt.spawn([](Notify& n, std::atomic<int>& started, std::atomic<int>& exits) -> awaitable<void> {
    ExitMark mark{exits};
    ++started;
    for (;;) co_await n.notified();
  }(notify, started, exits)));
  loops.push_back(rt.spawn([](std::atomic<int>& started, std::atomic<int>& exits) -> awaitable<void> {
    ExitMark mark{exits};
    ++started;
    for (;;) co_await sleep(1h);
  }(started, exits)));
  loops.push_back(rt.spawn([](std::atomic<int>& started, std::atomic<int>& exits) -> awaitable<void> {
    ExitMark mark{exits};
    Interval every(1ms);
    ++started;
    for (;;) co_await every.tick();
  }(started, exits)));
  auto blocking = rt.spawn_blocking([&started] {
    ++started;
    std::this_thread::sleep_for(30ms);
  });
  ASSERT_TRUE(eventually([&] { return started == 5; }));

  const auto t0 = std::chrono::steady_clock::now();
  rt.shutdown();
  EXPECT_LT(since(t0), 1s);  // the grace is 5 s: nothing waited for it
  EXPECT_EQ(exits, 4);
  for (auto& h : loops) EXPECT_EQ(h.join_result().error().kind, Error::Cancelled);
  EXPECT_TRUE(blocking.join_result().has_value());  // a running blocking job is let finish
  EXPECT_TRUE(thread_names("vyx-sd").empty());      // joined

  // Once stopped, new work is refused without running.
  std::atomic<bool> ran{false};
  auto late = rt.spawn([](std::atomic<bool>& ran) -> awaitable<void> {
    ran = true;
    co_return;
  }(ran));
  EXPECT_EQ(late.join_result().error().kind, Error::Cancelled);
  EXPECT_EQ(rt.spawn_blocking([] { return 1; }).join_result().error().kind, Error::Cancelled);
  EXPECT_FALSE(ran);
  EXPECT_TRUE(rt.handle().is_shutting_down());
}

// Counts the steps of a task that ran on another thread than the step before.
struct StepThreads {
  std::atomic<int> switches{0};
  std::atomic<std::thread::id> last{};
  void note() {
    if (last.exchange(std::this_thread::get_id()) != std::this_thread::get_id()) ++switches;
  }
};

awaitable<void> echo_plus_one(Receiver<int> in, Sender<int> out, StepThreads& steps) {
  while (auto v = co_await in.recv()) {
    steps.note();
    (void)out.try_send(*v + 1);
  }
}

awaitable<int> bounce(int rounds, Sender<int> out, Receiver<int> in, StepThreads& steps) {
  int v = 0;
  for (int i = 0; i < rounds; ++i) {
    (void)out.try_send(v);
    auto got = co_await in.recv();
    steps.note();
    v = *got;
  }
  co_return v;
}

// Two tasks handing a value back and forth on four idle workers: the worker that wakes a
// waiter runs it next, so nearly every hand-off stays on one thread instead of waking an idle
// worker for each step.
TEST(Runtime, AHandOffBetweenTasksStaysOnTheWakingWorker) {
  auto rt = make_runtime(4);
  constexpr int kRounds = 2000;
  auto [to_b, b_in] = unbounded_channel<int>();
  auto [to_a, a_in] = unbounded_channel<int>();
  StepThreads steps;
  auto b = rt.spawn(echo_plus_one(std::move(b_in), std::move(to_a), steps));
  auto a = rt.spawn(bounce(kRounds, std::move(to_b), std::move(a_in), steps));
  EXPECT_EQ(a.join(), kRounds);
  b.join();  // its channel closed with the other task
  // Posting every wake-up put most of the 4,000 steps on another worker than the one before.
  EXPECT_LT(steps.switches.load(), kRounds / 10) << "steps that moved to another worker";
}

// Several plain threads spawn tasks and wake them at once, half of them marked as waking in
// bursts (their posts go through the runtime's inbox) and half not: no spawn or wake is lost,
// and while the runtime shuts down under them every task still ends and the shutdown returns
// long before its grace.
TEST(Runtime, PlainThreadsSpawnsAndWakesAreNeverLostNorHoldUpShutdown) {
  RuntimeOptions o;
  o.worker_threads = 4;
  o.thread_name = "vyx-plain";
  o.shutdown_grace = 20s;
  auto rt = std::move(Runtime::create(std::move(o)).value());
  constexpr int kThreads = 4;
  constexpr int kRounds = 400;
  auto waiter = [](std::shared_ptr<Notify> n, std::atomic<int>& woken) -> awaitable<void> {
    co_await n->notified();
    ++woken;
  };
  std::atomic<int> woken{0};
  auto rounds = [&](std::atomic<bool>* until, bool bursts) {
    std::optional<WakesInBursts> marked;
    if (bursts) marked.emplace();
    std::vector<JoinHandle<void>> handles;
    for (int i = 0; until ? !until->load() : i < kRounds; ++i) {
      std::vector<std::shared_ptr<Notify>> notes;
      for (int k = 0; k < 8; ++k) {
        notes.push_back(std::make_shared<Notify>());
        handles.push_back(rt.spawn(waiter(notes.back(), woken)));
      }
      for (auto& n : notes) n->notify_one();
      if (!until) {
        for (auto& h : handles) h.join();
        handles.clear();
      }
    }
    return handles;
  };
  std::vector<std::thread> plain;
  for (int t = 0; t < kThreads; ++t) plain.emplace_back([&, t] { (void)rounds(nullptr, t % 2 == 0); });
  for (auto& t : plain) t.join();
  plain.clear();
  EXPECT_EQ(woken.load(), kThreads * kRounds * 8);

  std::atomic<bool> stop{false};
  std::vector<std::vector<JoinHandle<void>>> left(kThreads);
  for (int t = 0; t < kThreads; ++t) plain.emplace_back([&, t] { left[t] = rounds(&stop, t % 2 == 0); });
  std::this_thread::sleep_for(20ms);
  const auto t0 = std::chrono::steady_clock::now();
  std::thread closer([&] { rt.shutdown(); });
  std::this_thread::sleep_for(5ms);
  stop = true;
  for (auto& t : plain) t.join();
  closer.join();
  EXPECT_LT(since(t0), 3s);
  for (auto& handles : left) {
    for (auto& h : handles) EXPECT_TRUE(eventually([&] { return h.is_finished(); }, 1s));
  }
}

TEST(Runtime, JoinHandlesOutliveTheirRuntime) {
  JoinHandle<int> done;
  JoinHandle<void> parked;
  {
    auto rt = make_runtime(1);
    done = rt.spawn([]() -> awaitable<int> { co_return 7; }());
    parked = rt.spawn([]() -> awaitable<void> { co_await sleep(1h); }());
    EXPECT_EQ(done.join_result().value(), 7);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(parked.is_finished());
  parked.cancel();  // harmless after the end
  EXPECT_EQ(parked.join_result().error().kind, Error::Cancelled);
}

TEST(Runtime, BlockingPoolIsBoundedAndDropsCancelledQueuedJobs) {
  RuntimeOptions o;
  o.worker_threads = 1;
  o.max_blocking_threads = 2;
  auto rt = Runtime::create(o).value();
  std::atomic<int> active{0};
  std::atomic<int> peak{0};
  std::vector<JoinHandle<int>> jobs;
  for (int i = 0; i < 6; ++i) {
    jobs.push_back(rt.spawn_blocking([&, i] {
      int now = ++active;
      int seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(15ms);
      --active;
      return i;
    }));
  }
  std::atomic<bool> ran{false};
  auto queued = rt.spawn_blocking([&] { ran = true; });
  queued.cancel();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(jobs[i].join(), i);
  EXPECT_EQ(queued.join_result().error().kind, Error::Cancelled);
  EXPECT_FALSE(ran);
  EXPECT_EQ(peak, 2);

  // Awaitable from a task too, with exceptions captured.
  auto r = block_on(rt, [](Handle h) -> awaitable<std::expected<int, JoinError>> {
    co_return co_await h.spawn_blocking([]() -> int { throw std::runtime_error("io"); }).result();
  }(rt.handle()));
  EXPECT_EQ(r.error().kind, Error::TaskFailed);
}

// Jobs submitted one after another, right after the previous one ended (its thread not asleep
// yet), after it went to sleep, or two at once: each runs, none waits for a wake-up that never
// comes (the wake-up is given after the pool's lock is released).
TEST(Runtime, BlockingJobsThatFollowEachOtherAreAllTaken) {
  RuntimeOptions o;
  o.worker_threads = 1;
  o.max_blocking_threads = 4;
  auto rt = Runtime::create(o).value();
  auto finished_soon = [](const auto& job) {
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!job.is_finished() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(50us);
    return job.is_finished();
  };
  const std::chrono::microseconds gaps[] = {0us, 100us, 300us, 2ms};
  for (const auto gap : gaps) {
    for (int i = 0; i < 200; ++i) {
      auto one = rt.spawn_blocking([i] { return i; });
      ASSERT_TRUE(finished_soon(one)) << "gap " << gap.count() << " us, job " << i;
      EXPECT_EQ(one.join(), i);
      auto a = rt.spawn_blocking([] { return 1; });
      auto b = rt.spawn_blocking([] { return 2; });
      ASSERT_TRUE(finished_soon(a) && finished_soon(b)) << "gap " << gap.count() << " us, pair " << i;
      EXPECT_EQ(a.join() + b.join(), 3);
      if (gap.count() != 0) std::this_thread::sleep_for(gap);
    }
  }
}

// Jobs that can only finish together each get a thread at once, whether the pool's idle
// thread is still looking for work without sleeping when they come (no gap, a short gap) or
// asleep (a long gap): the looking thread takes one job, and a sleeping or a new thread each
// of the others.
TEST(Runtime, BlockingJobsThatWaitForEachOtherRunAtOnce) {
  RuntimeOptions o;
  o.worker_threads = 1;
  o.max_blocking_threads = 4;
  auto rt = Runtime::create(o).value();
  constexpr int kTogether = 3;
  const std::chrono::microseconds gaps[] = {0us, 50us, 400us, 3ms};
  for (const auto gap : gaps) {
    for (int round = 0; round < 40; ++round) {
      std::atomic<int> arrived{0};
      auto meet = [&arrived] {
        ++arrived;
        const auto give_up = std::chrono::steady_clock::now() + 5s;
        while (arrived.load() < kTogether && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
        return arrived.load() == kTogether;
      };
      std::vector<JoinHandle<bool>> jobs;
      for (int i = 0; i < kTogether; ++i) jobs.push_back(rt.spawn_blocking(meet));
      for (auto& job : jobs) ASSERT_TRUE(job.join()) << "gap " << gap.count() << " us, round " << round;
      std::this_thread::sleep_for(gap);
    }
  }
}

// block_on ends the process from every kind of runtime context, with the caller's line.
TEST(BlockOnDeathTest, AbortsWithTheFatalLineInsideAnyRuntimeContext) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto nested = [](const Handle& h, std::string_view line) {
    block_on(h, []() -> awaitable<void> { co_return; }(), line);
  };
  EXPECT_DEATH(
      {
        auto rt = make_runtime(1);
        rt.spawn([](Handle h, decltype(nested) nested) -> awaitable<void> {
            nested(h, kBlockOnFatalLine);
            co_return;
          }(rt.handle(), nested))
            .join();
      },
      "FATAL: block_on called from inside a runtime context; aborting to avoid a deadlock\n");
  EXPECT_DEATH(
      {
        auto rt = make_runtime(1);
        rt.spawn_blocking([&] { nested(rt.handle(), "FATAL: from a blocking thread"); }).join();
      },
      "FATAL: from a blocking thread\n");
  EXPECT_DEATH(
      {
        auto rt = make_runtime(1);
        auto other = make_runtime(1);
        auto entered = rt.enter();
        nested(other.handle(), "FATAL: from an entered scope");
      },
      "FATAL: from an entered scope\n");
  // An empty line ends the process silently.
  EXPECT_DEATH(
      {
        auto rt = make_runtime(1);
        auto entered = rt.enter();
        nested(rt.handle(), "");
      },
      "^$");
}


// Every blocking form hands back a value that can only be moved, and rethrows what an
// operation with a value threw, with no value left behind.
TEST(BlockOn, EachFormReturnsMoveOnlyValuesAndRethrowsFromValuedOperations) {
  auto rt = make_runtime(2);
  using Form = std::function<std::unique_ptr<int>(awaitable<std::unique_ptr<int>>)>;
  const std::pair<const char*, Form> forms[] = {
      {"block_on", [&](auto op) { return block_on(rt.handle(), std::move(op)); }},
      {"block_on_here", [&](auto op) { return block_on_here(rt.handle(), std::move(op)); }},
      {"run_here", [&](auto op) { return run_here(rt.handle(), std::move(op)); }},
  };
  for (const auto& [name, form] : forms) {
    SCOPED_TRACE(name);
    auto v = form([]() -> awaitable<std::unique_ptr<int>> { co_return std::make_unique<int>(5); }());
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, 5);
    EXPECT_THROW(form([]() -> awaitable<std::unique_ptr<int>> {
                   throw std::runtime_error("boom");
                   co_return nullptr;
                 }()),
                 std::runtime_error);
    EXPECT_FALSE(in_runtime_context());
  }
}

// A task run here: its value and exception come back to the caller, it runs on the calling
// thread inside the runtime's context, and whatever resumes it (a wake from a worker, a
// timer, a deadline) resumes it there.
TEST(RunHere, RunsOnTheCallingThreadAndResumesThereFromOtherThreads) {
  auto rt = make_runtime(2);
  const auto caller = std::this_thread::get_id();
  EXPECT_EQ(run_here(rt.handle(), []() -> awaitable<int> { co_return 7; }()), 7);
  EXPECT_THROW(run_here(rt.handle(), []() -> awaitable<void> {
                 throw std::runtime_error("boom");
                 co_return;
               }()),
               std::runtime_error);
  EXPECT_FALSE(in_runtime_context());

  // Woken by a worker, then by a timer, then cut short by a deadline: every step on this thread.
  auto [tx, rx] = oneshot<int>();
  auto sender = rt.spawn([](OneshotSender<int> tx) -> awaitable<void> {
    co_await sleep(5ms);
    (void)tx.send(41);
  }(std::move(tx)));
  auto steps = run_here(rt.handle(), [](OneshotReceiver<int> rx, std::thread::id caller) -> awaitable<std::vector<bool>> {
    std::vector<bool> here;
    here.push_back(in_runtime_context() && std::this_thread::get_id() == caller);
    auto got = co_await rx.recv();
    here.push_back(got && *got == 41 && std::this_thread::get_id() == caller);
    co_await sleep(1ms);
    here.push_back(std::this_thread::get_id() == caller);
    auto timed = co_await timeout(5ms, sleep(1h));
    here.push_back(!timed && std::this_thread::get_id() == caller);
    co_return here;
  }(std::move(rx), caller));
  EXPECT_EQ(steps, (std::vector<bool>{true, true, true, true}));
  sender.join();
}

// Many short waits on wakes from workers: no wake-up is lost (each wait is bounded, so a lost
// one shows as a failure rather than a hang).
TEST(RunHere, NoWakeIsLostUnderManyCrossThreadHandOffs) {
  auto rt = make_runtime(3);
  for (int i = 0; i < 3000; ++i) {
    auto [tx, rx] = oneshot<int>();
    (void)rt.spawn([](OneshotSender<int> tx, int i) -> awaitable<void> {
      (void)tx.send(i);
      co_return;
    }(std::move(tx), i));
    auto got = run_here(rt.handle(), [](OneshotReceiver<int> rx) -> awaitable<std::optional<int>> {
      auto r = co_await timeout(5s, rx.recv());
      if (!r || !*r) co_return std::nullopt;
      co_return **r;
    }(std::move(rx)));
    ASSERT_EQ(got, std::optional<int>(i)) << "iteration " << i;
  }
}

// A task run here that awaits work done on the workers: the worker hands the completion over
// and only then lets go of its copy of the handler, so the last hold on the calling thread's
// context may go on a worker after the task is over. The context outlives it (under the
// sanitizers a context gone first shows as a use after free).
TEST(RunHere, CompletionsHandedOverByWorkersNeverOutliveTheContext) {
  auto rt = make_runtime(3);
  const auto ex = rt.executor();
  for (int i = 0; i < 3000; ++i) {
    const int got = run_here(rt.handle(), [](boost::asio::any_io_executor ex, int i) -> awaitable<int> {
      using Op = decltype(boost::asio::co_spawn(ex, std::declval<awaitable<int>>(), boost::asio::deferred));
      std::vector<Op> ops;
      for (int k = 0; k < 4; ++k) {
        ops.push_back(boost::asio::co_spawn(boost::asio::make_strand(ex), [](int v) -> awaitable<int> { co_return v; }(i + k),
                                            boost::asio::deferred));
      }
      auto [order, errors, values] = co_await boost::asio::experimental::make_parallel_group(std::move(ops))
                                         .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
      (void)order;
      (void)errors;
      co_return values[0];
    }(ex, i));
    ASSERT_EQ(got, i);
  }
}

// A task run here that made a timer leaves its context's reactor started: every poll of that
// context is then a system call. The next task run here gets a context without one, and tasks
// that all make timers still reuse their contexts rather than making new ones for ever. Checked
// in a child, whose pool of contexts is its own and empty.
TEST(RunHere, AContextWhoseReactorWasStartedGoesToTheNextTaskOnlyWhenNoOtherIsIdle) {
  struct Seen {
    const boost::asio::io_context* context = nullptr;
    bool reactor_started = false;
  };
  const auto check = [] {
    auto rt = make_runtime(2);
    // The context the task ran in, and whether its reactor was started before the task made
    // its timer.
    auto run_one = [&](bool make_timer) {
      return run_here(rt.handle(), [](bool make_timer) -> awaitable<Seen> {
        const auto ex = co_await boost::asio::this_coro::executor;
        auto& io = ex.target<boost::asio::io_context::executor_type>()->context();
        const Seen seen{&io, boost::asio::has_service<boost::asio::detail::reactor>(io)};
        if (make_timer) (void)co_await timeout(1s, []() -> awaitable<void> { co_return; }());
        co_return seen;
      }(make_timer));
    };
    const Seen timed = run_one(true);
    const Seen next = run_one(false);
    if (next.reactor_started || next.context == timed.context) {
      std::fprintf(stderr, "a plain task was given the context whose reactor a timer started\n");
      return false;
    }
    // Tasks that all make timers take turns on the started contexts.
    std::set<const boost::asio::io_context*> contexts;
    for (int i = 0; i < 16; ++i) contexts.insert(run_one(true).context);
    if (contexts.size() > 2) {
      std::fprintf(stderr, "16 tasks one after another used %zu contexts\n", contexts.size());
      return false;
    }
    return true;
  };
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) ::_exit(check() ? 0 : 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The runtime's shutdown cancels a task run here like a spawned one, and a stopped runtime
// refuses to run one.
TEST(RunHere, ShutdownCancelsItAndAStoppedRuntimeRefusesIt) {
  auto rt = make_runtime(2);
  const Handle h = rt.handle();
  std::atomic<bool> parked{false};
  std::thread stopper([&] {
    ASSERT_TRUE(eventually([&] { return parked.load(); }));
    std::this_thread::sleep_for(10ms);
    rt.shutdown();
  });
  const auto t0 = std::chrono::steady_clock::now();
  try {
    run_here(h, [](std::atomic<bool>& parked) -> awaitable<void> {
      parked = true;
      co_await sleep(1h);
    }(parked));
    ADD_FAILURE() << "the wait was not cut short";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_LT(since(t0), 3s);
  stopper.join();
  std::atomic<bool> ran{false};
  EXPECT_THROW(run_here(h, [](std::atomic<bool>& ran) -> awaitable<void> {
                 ran = true;
                 co_return;
               }(ran)),
               boost::system::system_error);
  EXPECT_FALSE(ran);
}


// A child made by fork() has none of the runtime's threads and shares its sockets: every way of
// running work on the parent's runtime refuses at once, and dropping it neither joins nor
// blocks. The parent's runtime goes on working.
TEST(Runtime, AForkedChildIsRefusedTheParentsRuntime) {
  auto rt = make_runtime(2);
  const Handle h = rt.handle();
  EXPECT_EQ(block_on(h, []() -> awaitable<int> { co_return 1; }()), 1);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int failures = 0;
    auto refused = [&](auto&& run) {
      try {
        run();
      } catch (const std::runtime_error& e) {
        if (std::string_view(e.what()).find("fork()") != std::string_view::npos) return;
      } catch (...) {
      }
      ++failures;
    };
    refused([&] { (void)block_on(h, []() -> awaitable<int> { co_return 2; }()); });
    refused([&] { run_here(h, []() -> awaitable<void> { co_return; }()); });
    refused([&] { h.spawn_blocking([] { return 3; }).join(); });
    if (!h.is_shutting_down()) ++failures;
    rt.shutdown();
    _exit(failures);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(block_on(h, []() -> awaitable<int> { co_return 4; }()), 4);
}

// A child forked while the parent's threads cancel tasks (each cancel lists its stop until the
// task's strand delivers it) cancels tasks of its own: none of the parent's stops or their lock
// comes along to hold the child's.
TEST(Runtime, AForkedChildCancelsItsOwnTasksWhileTheParentCancelsOthers) {
#if defined(VYX_SANITIZED)
  GTEST_SKIP() << "the address sanitizer's allocator keeps the lock a parent thread held at the fork";
#endif
  auto rt = make_runtime(2);
  std::atomic<bool> done{false};
  // Many stops listed at once keep the list's lock taken for longer.
  auto cancel_many = [&] {
    while (!done.load()) {
      std::vector<JoinHandle<void>> tasks;
      for (int i = 0; i < 1000; ++i) tasks.push_back(rt.spawn([]() -> awaitable<void> { co_await sleep(1h); }()));
      for (auto& h : tasks) h.cancel();
      for (auto& h : tasks) (void)h.join_result();
    }
  };
  std::thread canceller(cancel_many), second(cancel_many);
  int hung = 0;
  for (int i = 0; i < 400; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(5);  // a child that waits for good dies of it
      auto own = make_runtime(1);
      auto h = own.spawn([]() -> awaitable<void> { co_await sleep(1h); }());
      h.cancel();
      const auto r = h.join_result();
      ::_exit(!r.has_value() && r.error().kind == Error::Cancelled ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++hung;
  }
  done = true;
  canceller.join();
  second.join();
  EXPECT_EQ(hung, 0);
}

// One value per process: a lock that a parent thread holds across the fork stays held in the
// child, which gets a value of its own instead; the parent keeps its own.
TEST(Runtime, AForkedChildHasAValueOfItsOwnPerProcess) {
  static PerProcess<std::mutex> locks;
  std::mutex& parents = locks.get();
  EXPECT_TRUE(holds_in_forked_child(
      [](const std::function<void()>& wait) {
        std::lock_guard lock(locks.get());
        wait();
      },
      [&] {
        std::mutex& childs = locks.get();
        return &childs != &parents && &locks.get() == &childs && childs.try_lock();
      }));
  EXPECT_EQ(&locks.get(), &parents);
}

}  // namespace
}  // namespace vyx::rt
