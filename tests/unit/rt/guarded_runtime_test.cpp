#include <gtest/gtest.h>

#include "core/rt/block_on.h"
#include "core/rt/guarded_runtime.h"
#include "core/rt/notify.h"
#include "core/rt/time.h"
#include "rt_test_util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace vyx::rt {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::since;
using testing::thread_names;

std::shared_ptr<GuardedRuntime> make_guarded(std::string name) {
  RuntimeOptions o;
  o.worker_threads = 2;
  o.thread_name = std::move(name);
  return GuardedRuntime::create(std::move(o)).value();
}

// The last reference dropped by a task on the runtime's own worker: the release must return
// at once (it cannot join the thread it runs on), and the threads still end by themselves.
TEST(GuardedRuntime, ReleasedOnItsOwnWorkerNeitherBlocksNorLeaksThreads) {
  auto guarded = make_guarded("vyx-gw");
  // A copy: the releaser drops the runtime, and with it the handle handle() refers to, while
  // this thread may still be inside spawn.
  const Handle handle = guarded->handle();
  Notify never;
  auto parked = handle.spawn([](Notify& n) -> awaitable<void> { co_await n.notified(); }(never));
  std::atomic<bool> released{false};
  std::atomic<long> release_ms{-1};
  auto releaser = handle.spawn(
      [](std::shared_ptr<GuardedRuntime> g, std::atomic<bool>& released, std::atomic<long>& ms) -> awaitable<void> {
        co_await yield_now();
        const auto t0 = std::chrono::steady_clock::now();
        g.reset();
        ms = since(t0).count();
        released = true;
      }(std::move(guarded), released, release_ms));
  ASSERT_TRUE(eventually([&] { return released.load(); }, 2s));
  EXPECT_LT(release_ms, 100);
  EXPECT_EQ(parked.join_result().error().kind, Error::Cancelled);  // shutdown reached it
  EXPECT_TRUE(releaser.join_result().has_value());
  EXPECT_TRUE(eventually([] { return thread_names("vyx-gw").empty(); }));
}

TEST(GuardedRuntime, ReleasedOnABlockingThreadDoesNotWaitForItself) {
  auto guarded = make_guarded("vyx-gb");
  auto handle = guarded->handle();
  std::atomic<bool> released{false};
  auto job = handle.spawn_blocking([g = std::move(guarded), &released]() mutable {
    g.reset();
    released = true;
  });
  EXPECT_TRUE(job.join_result().has_value());
  EXPECT_TRUE(released);
  EXPECT_TRUE(eventually([] { return thread_names("vyx-gb").empty(); }));
}

TEST(GuardedRuntime, ReleasedOnAPlainThreadWaitsForTheThreads) {
  auto guarded = make_guarded("vyx-gp");
  const auto handle = guarded->handle();
  EXPECT_EQ(block_on(handle, []() -> awaitable<int> { co_return 1; }()), 1);
  auto parked = handle.spawn([]() -> awaitable<void> { co_await sleep(1h); }());
  EXPECT_EQ(thread_names("vyx-gp").size(), 2u);
  guarded.reset();
  EXPECT_TRUE(thread_names("vyx-gp").empty());  // joined before reset() returned
  EXPECT_TRUE(parked.is_finished());
}

// Releases handed to threads of their own for one test.
struct ReleasedElsewhere {
  ReleasedElsewhere() { GuardedRuntime::release_elsewhere(true); }
  ~ReleasedElsewhere() { GuardedRuntime::release_elsewhere(false); }
};

// A runtime whose blocking job sleeps `ms` once started; `done` is set when it returns.
std::shared_ptr<GuardedRuntime> busy_for(std::string name, std::chrono::milliseconds ms, std::atomic<bool>& done) {
  auto guarded = make_guarded(std::move(name));
  std::atomic<bool> started{false};
  auto job = guarded->handle().spawn_blocking([ms, &started, &done] {
    started = true;
    std::this_thread::sleep_for(ms);
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return started.load(); }));
  return guarded;
}

TEST(GuardedRuntime, ReleasedElsewhereReturnsAtOnceWhileItsShutdownStillWaits) {
  ReleasedElsewhere elsewhere;
  std::atomic<bool> done{false};
  auto guarded = busy_for("vyx-ge", 400ms, done);
  const auto t0 = std::chrono::steady_clock::now();
  guarded.reset();
  EXPECT_LT(since(t0).count(), 100);
  EXPECT_FALSE(done);
  EXPECT_FALSE(GuardedRuntime::settle_released(0ms));
  EXPECT_TRUE(eventually([] { return thread_names("vyx-release").size() == 1; }));
  ASSERT_TRUE(GuardedRuntime::settle_released(3s));
  EXPECT_TRUE(done);  // the shutdown waited for the job
  EXPECT_TRUE(thread_names("vyx-ge").empty());
  EXPECT_TRUE(eventually([] { return thread_names("vyx-release").empty(); }));
}

// A child made by fork() while its parent's shutdown runs elsewhere has none of it to wait for,
// and a runtime of the parent that it releases is left as it is, at once, with no thread started
// for it (the child makes no threads here: the sanitizers' allocator may be locked in it).
TEST(GuardedRuntime, AForkedChildWaitsForNoneOfItsParentsReleases) {
  ReleasedElsewhere elsewhere;
  std::atomic<bool> done{false};
  auto busy = busy_for("vyx-gf", 1s, done);
  auto idle = make_guarded("vyx-gi");
  busy.reset();
  const pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = GuardedRuntime::settle_released(0ms);
    const auto t0 = std::chrono::steady_clock::now();
    idle.reset();
    ok = ok && since(t0).count() < 100 && GuardedRuntime::settle_released(0ms);
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(done);
  idle.reset();
  EXPECT_TRUE(GuardedRuntime::settle_released(3s));
  EXPECT_TRUE(done);
}

TEST(InterfaceRuntime, IsBuiltOnceForConcurrentFirstCallers) {
  std::vector<std::thread> callers;
  std::vector<const detail::RuntimeCore*> seen(8);
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&seen, i] { seen[i] = interface_runtime().core().get(); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(std::set<const detail::RuntimeCore*>(seen.begin(), seen.end()).size(), 1u);
  EXPECT_EQ(block_on(interface_runtime(), []() -> awaitable<int> { co_return 5; }()), 5);
  EXPECT_FALSE(interface_runtime().is_shutting_down());
}

}  // namespace
}  // namespace vyx::rt
