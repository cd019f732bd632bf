#include "core/rt/runtime_core.h"

#include "core/rt/block_on.h"
#include "core/rt/spin.h"
#include "core/rt/thread_role.h"
#include "core/rt/wait.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detail/reactor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace vyx::rt {
namespace asio = boost::asio;

namespace detail {
namespace {

// A thread that drives a task of its own (run_here) looks for the task's next completion
// without sleeping for a short while before it sleeps, when it has a spinning place: the
// answer such a task waits for (a reply, a credit grant) usually comes from another thread
// within that time.
constexpr auto kDriveSpin = std::chrono::microseconds(200);
// Only a thread that is the process's one driver spins, except on few processors: where
// several wait at once (many callers of one client), their answers come as fast as the threads
// that produce them can run, and a caller spinning with pauses would only take a processor
// from those. On few processors a spin yields at each step (spin_step), handing the processor
// to a thread woken there, and every driver spins: eight callers on four processors that slept
// for each answer spent about a third of their time going to sleep and being woken.
std::atomic<int> g_drivers{0};

// Whether this driver may spin for its task's next completion.
bool driver_may_spin() noexcept {
  return few_processors() || g_drivers.load(std::memory_order_acquire) == 1;
}
// The drives on this thread's stack (a task run here may run another).
thread_local int tl_drives = 0;

// Counts the fork() calls that made this process, as seen from the child: a runtime created at
// another count belongs to a parent process. Only the forking thread goes on in the child: the
// count of drivers keeps its own drives alone, as one that kept the parent's other drivers would
// keep the child's one driver from ever spinning (a child of a parent busy calling waited for a
// wake-up at each of its calls).
std::atomic<std::uint64_t> g_fork_generation{0};
void note_fork_in_child() noexcept {
  g_fork_generation.fetch_add(1, std::memory_order_relaxed);
  g_drivers.store(tl_drives, std::memory_order_relaxed);
  // The parent's undelivered stops are its tasks', none of which runs here.
  detail::undelivered_stops.store(0, std::memory_order_relaxed);
}
[[maybe_unused]] const int g_fork_hook = pthread_atfork(nullptr, nullptr, note_fork_in_child);

constexpr const char* kForkedAway =
    "this runtime belongs to the process that created it, not to a child made by fork(): objects made "
    "before the fork cannot be used in the child (make new ones there)";

// Ends `task` with the refusal of a forked child.
void refuse_forked(TaskCore& task) {
  task.finish_with_exception(std::make_exception_ptr(std::runtime_error(kForkedAway)));
}

// How long a driver that found every spinning place taken tries again for one.
constexpr auto kPlaceWait = std::chrono::microseconds(50);

// How long the pool's spinning thread looks for its next job before it sleeps: a lone caller's
// next request comes about one round trip after the last answer left.
constexpr auto kBlockingSpin = std::chrono::microseconds(150);

// Runs `io` until it is out of work, as io.run() does.
void drive_spinning_first(asio::io_context& io) {
  using SpinClock = std::chrono::steady_clock;
  g_drivers.fetch_add(1, std::memory_order_acq_rel);
  ++tl_drives;
  struct Leave {
    ~Leave() {
      --tl_drives;
      g_drivers.fetch_sub(1, std::memory_order_acq_rel);
    }
  } leave;
  for (;;) {
    (void)io.poll();
    if (io.stopped()) return;
    bool ran = false;
    std::optional<SpinPlace> place;
    if (driver_may_spin()) {
      // The places may all be taken for a moment (the blocking thread that will run this
      // task's request looks for it while holding one): the driver tries again, yielding and
      // looking for its completion, for a short while before it gives up its spin.
      const auto give_up = SpinClock::now() + kPlaceWait;
      bool contested = false;
      for (place.emplace(); !*place && !ran && !contested && SpinClock::now() < give_up; place.emplace()) {
        place.reset();
        contested = !spin_yield();
        ran = io.poll() > 0;
      }
      if (io.stopped()) return;
    }
    if (!ran && place && *place && driver_may_spin()) {
      // Each poll and each look at stopped() takes the context's mutex, which the thread that
      // brings the completion needs for its post: taken back to back, every few hundred
      // nanoseconds, it made that thread (a node's receive thread) sleep on it about once in
      // fourteen calls of a lone caller. The spin polls every other step (a step's pause is
      // some 400 ns here) and looks at stopped() every eighth.
      const auto until = SpinClock::now() + kDriveSpin;
      for (unsigned step = 0; !ran && SpinClock::now() < until; ++step) {
        if (step % 2 == 0) ran = io.poll() > 0;
        if (ran || (step % 8 == 7 && io.stopped())) break;
        if (!spin_step()) break;
      }
    }
    if (io.stopped()) return;
    if (!ran) (void)io.run_one();
  }
}

// The private contexts of tasks run here, kept for reuse and never destroyed. A thread other
// than the driver can hold a context's last piece of tracked work (a worker that handed a
// completion over drops its copy of the handler's executor afterwards); dropping it stops the
// context from that thread, which may still be inside the context when the driver, seeing no
// work left, returns. A context destroyed then would be used after it was freed, so none ever
// is: there are only as many as tasks were ever run here at once, and at most as many again
// whose reactor has been started (below).
//
// A context whose task made a timer or a socket has its reactor started for good: every poll
// of it is then an epoll_wait, its driver sleeps in epoll_wait, and a completion posted from
// another thread wakes it through epoll_ctl rather than a condition variable. A driver spins
// by polling, so a lone caller handed such a context made some 36 epoll_wait calls a call,
// and the reply-channel subscribe of a client's first call (under a time-out) starts the
// reactor of the context of whichever thread calls first. Such contexts are kept apart and
// handed out only while more of them lie idle than were ever in use at once, so a process
// whose tasks run here all make timers still reuses its contexts, and others run on plain
// ones. (Measured against the contexts in use at the moment, the few that a node's setup
// started went back into use whenever eight callers were briefly fewer in their calls.)
class PrivateContexts {
 public:
  std::unique_ptr<asio::io_context> take() {
    {
      std::lock_guard lock(mutex_);
      peak_ = std::max(peak_, ++in_use_);
      if (!free_.empty()) return pop(free_);
      if (started_.size() > peak_) return pop(started_);
    }
    return std::make_unique<asio::io_context>();
  }
  void give_back(std::unique_ptr<asio::io_context> io) {
    const bool started = asio::has_service<asio::detail::reactor>(*io);
    std::lock_guard lock(mutex_);
    --in_use_;
    (started ? started_ : free_).push_back(std::move(io));
  }

 private:
  using Contexts = std::vector<std::unique_ptr<asio::io_context>>;
  static std::unique_ptr<asio::io_context> pop(Contexts& from) {
    auto io = std::move(from.back());
    from.pop_back();
    return io;
  }

  std::mutex mutex_;
  Contexts free_;     // reactor never started
  Contexts started_;  // reactor started by a timer or a socket of an earlier task
  std::size_t in_use_ = 0;
  std::size_t peak_ = 0;  // the most contexts ever in use at once
};

// The pool of this process. A child made by fork() starts a pool of its own: the contexts of
// the parent's pool came along in the child's memory, but their epoll instances and wake-up
// descriptors are the kernel's, shared with the parent, which goes on running them, so a
// wake-up meant for a task run here in one process could be taken by the other and the task
// would wait for ever (a node made in such a child hung at times in its constructor). The
// parent's pool, whose lock a parent thread may have held at the fork, is left as it is.
PrivateContexts& private_contexts() {
  static PerProcess<PrivateContexts> pools;
  return pools.get();
}

// After the grace period has expired, how long stopped workers get to return from their
// current handler before they are left to finish on their own.
constexpr std::chrono::milliseconds kStopMargin{250};

thread_local ThreadMark tl_mark;

void set_thread_name(std::string name) {
  // Linux keeps 15 bytes and refuses longer names outright.
  if (name.size() > 15) name.resize(15);
  pthread_setname_np(pthread_self(), name.c_str());
}


}  // namespace

RuntimeCore* current_worker_core() noexcept { return tl_mark.role == ThreadRole::Worker ? tl_mark.core : nullptr; }

RemoteInbox::~RemoteInbox() = default;

bool RemoteInbox::open() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return false;
  boost::system::error_code ec;
  fd_.assign(fd, ec);
  if (ec) {
    ::close(fd);
    return false;
  }
  raw_fd_ = fd;
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  arm();
  return true;
}

void RemoteInbox::arm() {
  fd_.async_read_some(asio::buffer(&count_, sizeof count_),
                      [this](const boost::system::error_code& ec, std::size_t) { drain(ec); });
}

bool RemoteInbox::push(std::move_only_function<void()>& job) {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return false;
    jobs_.push_back(std::move(job));
    first = !std::exchange(signalled_, true);
  }
  if (first) {
    const std::uint64_t one = 1;
    // Only a full counter (2^64 - 2 writes unread) refuses a write, and then a read is due anyway.
    (void)!::write(raw_fd_, &one, sizeof one);
  }
  return true;
}

void RemoteInbox::drain(const boost::system::error_code& ec) {
  if (ec) return;  // closed with the runtime's io_context
  {
    std::lock_guard lock(mutex_);
    running_.swap(jobs_);
    signalled_ = false;
  }
  for (auto& job : running_) {
    // A job that throws (no memory for its post) loses only itself: the watch must go on.
    try {
      job();
    } catch (...) {
    }
  }
  running_.clear();
  {
    std::lock_guard lock(mutex_);
    if (!open_) return;
  }
  arm();
}

void RemoteInbox::close() {
  std::lock_guard lock(mutex_);
  if (!open_) return;
  open_ = false;
  // Posted under the lock, so that a job pushed later (which now posts by itself) comes after.
  for (auto& job : jobs_) job();
  jobs_.clear();
  // Ends the watch: its drain finds the inbox closed and does not watch again, so the
  // io_context can run out of work.
  const std::uint64_t one = 1;
  (void)!::write(raw_fd_, &one, sizeof one);
}

bool RuntimeCore::posts_through_inbox() const noexcept {
  return tl_wakes_in_bursts && current_worker_core() != this && !forked_away();
}

void RuntimeCore::post_through_inbox(std::move_only_function<void()> job) {
  if (!inbox_.push(job)) job();
}

RuntimeCore::RuntimeCore(RuntimeOptions opts)
    : options(std::move(opts)), fork_generation_(g_fork_generation.load(std::memory_order_relaxed)) {}

bool RuntimeCore::forked_away() const noexcept {
  return g_fork_generation.load(std::memory_order_relaxed) != fork_generation_;
}

RuntimeCore::~RuntimeCore() {
  // Reached only when every thread has let go of the core; the ones not joined were left to
  // end on their own (possibly this very thread).
  auto release = [](std::thread& t) {
    if (t.joinable()) t.detach();
  };
  for (auto& t : workers_) release(t);
  for (auto& t : blocking_threads_) release(t);
  for (auto& t : blocking_retired_) release(t);
}

std::optional<std::string> RuntimeCore::start(std::size_t workers) {
  work_.emplace(io.get_executor());
  // Without an eventfd, posts from other threads go straight to the io_context.
  (void)inbox_.open();
  workers_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) {
    {
      std::lock_guard lock(mutex_);
      ++workers_alive_;
    }
    try {
      workers_.emplace_back([self = shared_from_this(), i] { self->worker_main(i); });
    } catch (const std::system_error& e) {
      std::lock_guard lock(mutex_);
      --workers_alive_;
      return std::string(e.what());
    }
  }
  // Callers get a runtime whose threads exist, with their names, from the first moment.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return workers_running_ == workers; });
  return std::nullopt;
}

void RuntimeCore::worker_main(std::size_t index) {
  set_thread_name(options.number_threads ? options.thread_name + "-" + std::to_string(index)
                                         : options.thread_name);
  tl_mark = {this, ThreadRole::Worker};
  {
    std::lock_guard lock(mutex_);
    ++workers_running_;
  }
  changed_.notify_all();
  for (;;) {
    try {
      io.run();
      break;
    } catch (...) {
      // A completion handler threw (task bodies cannot: their exceptions are captured); the
      // other tasks on this thread still need it.
    }
  }
  tl_mark = {};
  {
    std::lock_guard lock(mutex_);
    --workers_alive_;
  }
  changed_.notify_all();
}

void RuntimeCore::blocking_main(std::list<std::thread>::iterator self) {
  set_thread_name(options.thread_name + "-blk");
  tl_mark = {this, ThreadRole::Blocking};
  std::unique_lock lock(mutex_);
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      queued_.store(queue_.size(), std::memory_order_relaxed);
      ++blocking_busy_;
      lock.unlock();
      job.run();  // captures the job's own exceptions
      job = {};
      lock.lock();
      if (--blocking_busy_ == 0 && stopping_) changed_.notify_all();
      continue;
    }
    if (stopping_) break;
    if (!blocking_spinning_) {
      if (SpinPlace place; place) {
        // The spinning thread: it takes the next job without a wake-up when one comes soon,
        // as the next request of a lone caller does. Only one thread of the pool spins, so a
        // busy pool gives its processors to the threads that make the jobs.
        blocking_spinning_ = true;
        ++blocking_idle_;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + kBlockingSpin;
        // Yielding, as the receive threads do: the request it waits for comes from a thread
        // that a wake-up may have put on this processor. On processors contested by other
        // processes' threads it sleeps instead.
        while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until &&
               spin_yield()) {
        }
        lock.lock();
        --blocking_idle_;
        blocking_spinning_ = false;
        if (!queue_.empty() || stopping_) continue;
      }
    }
    ++blocking_idle_;
    const bool woken =
        pool_.wait_for(lock, options.blocking_keep_alive, [&] { return !queue_.empty() || stopping_; });
    --blocking_idle_;
    if (!woken) break;
  }
  --blocking_alive_;
  blocking_retired_.push_back(std::move(*self));
  blocking_threads_.erase(self);
  lock.unlock();
  changed_.notify_all();
  tl_mark = {};
}

void RuntimeCore::join_retired(std::unique_lock<std::mutex>& lock) {
  if (blocking_retired_.empty()) return;
  auto retired = std::move(blocking_retired_);
  blocking_retired_.clear();
  lock.unlock();
  for (auto& t : retired) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    else if (t.joinable()) t.detach();
  }
  lock.lock();
}

void RuntimeCore::launch(std::shared_ptr<TaskCore> task, awaitable<void> body) {
  // Nothing runs in a forked child: no worker would run it, and it would speak on the parent's
  // sockets with the parent's session state. Checked before the mutex, which a thread of the
  // parent may have held at the fork.
  if (forked_away()) return refuse_forked(*task);
  bool accepted = false;
  // Work of the io_context from the task's registration until its start is queued: a shutdown
  // that begins meanwhile lets the workers return once the io_context runs out of work, and a
  // start queued after they returned would never run (nor end the task), holding the shutdown
  // for its whole grace and the task's joiners for good. Taken while the runtime's own work
  // still keeps the workers running.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> until_queued;
  {
    std::lock_guard lock(mutex_);
    accepted = !stopping_;
    if (accepted) {
      tasks_.insert(task.get());
      until_queued.emplace(io.get_executor());
    }
  }
  if (!accepted) {
    task->finish_unstarted();
    return;
  }
  // The strand hands its turns to the io_context as continuations: a handler that a worker of
  // this runtime makes ready (a woken waiter, a timer, the next turn of a strand) runs next on
  // that worker instead of waking an idle one for each step. Work arriving from other threads
  // still wakes one idle worker, and a worker with a backlog wakes another.
  auto strand = asio::make_strand(asio::prefer(io.get_executor(), asio::execution::relationship.continuation));
  {
    std::lock_guard lock(task->mutex);
    task->core_ = shared_from_this();
    task->strand_ = strand;
    task->launched_ = true;
  }
  // co_spawn itself runs on the strand, so its installation of the cancellation handler is
  // ordered with the emissions request_cancel() posts there.
  struct PendingStart {
    std::shared_ptr<TaskCore> task;
    awaitable<void> body;
    bool started = false;
    // A start dropped unrun (the io_context was stopped first) still ends the task.
    ~PendingStart() {
      if (!started) task->finish_unstarted();
    }
  };
  auto pending = std::make_unique<PendingStart>(task, std::move(body));
  // Spawned from a worker, the task starts on that worker once the spawner yields; spawned from
  // a thread that wakes in bursts, it goes through the inbox.
  auto start = [pending = std::move(pending), strand]() mutable {
    pending->started = true;
    auto task = pending->task;
    auto done = [task, strand](std::exception_ptr) {
      // Runs on the strand inside the coroutine's last step; the spawn-side handler is retired
      // on a later turn of the strand, once the coroutine is gone.
      {
        std::lock_guard lock(task->mutex);
        task->retiring_ = true;
      }
      asio::defer(strand, [task] {
        std::shared_ptr<RuntimeCore> core;
        {
          std::lock_guard lock(task->mutex);
          task->signal_.slot().clear();
          task->strand_ = {};
          core = std::move(task->core_);
        }
        core->task_ended(*task);
      });
    };
    asio::co_spawn(strand, std::move(pending->body),
                   asio::bind_cancellation_slot(task->signal_.slot(), std::move(done)));
  };
  if (!posts_through_inbox()) {
    asio::defer(strand, std::move(start));
    return;
  }
  post_through_inbox([strand, start = std::move(start)]() mutable { asio::defer(strand, std::move(start)); });
}

void RuntimeCore::run_here(std::shared_ptr<TaskCore> task, awaitable<void> body) {
  if (forked_away()) return refuse_forked(*task);
  bool accepted = false;
  {
    std::lock_guard lock(mutex_);
    accepted = !stopping_;
    if (accepted) tasks_.insert(task.get());
  }
  if (!accepted) {
    task->finish_unstarted();
    return;
  }
  // A private io_context that only this thread runs: a strand of its own. Everything the task
  // waits for counts as work of it (a parked waiter holds tracked work, as a timer or a socket
  // wait does), so the context runs out of work only once the task and every operation it
  // started are over. A context is taken from the pool and goes back to it afterwards.
  auto owned = private_contexts().take();
  asio::io_context& io = *owned;
  io.restart();
  const asio::any_io_executor ex = io.get_executor();
  {
    std::lock_guard lock(task->mutex);
    task->core_ = shared_from_this();
    task->strand_ = ex;
    task->launched_ = true;
  }
  bool retired = false;
  auto done = [task, ex, &retired](std::exception_ptr) {
    // As for a launched task: no cancellation is posted once retiring is marked, and the one
    // posted before runs ahead of the retirement below.
    {
      std::lock_guard lock(task->mutex);
      task->retiring_ = true;
    }
    asio::defer(ex, [task, &retired] {
      std::shared_ptr<RuntimeCore> core;
      {
        std::lock_guard lock(task->mutex);
        task->signal_.slot().clear();
        task->strand_ = {};
        core = std::move(task->core_);
      }
      core->task_ended(*task);
      retired = true;
    });
  };
  auto entered = Handle(shared_from_this()).enter();
  asio::co_spawn(ex, std::move(body), asio::bind_cancellation_slot(task->signal_.slot(), std::move(done)));
  for (;;) {
    try {
      drive_spinning_first(io);
    } catch (...) {
      // As on a worker: a completion handler threw; the task still needs the context.
      continue;
    }
    if (retired) break;
    // Stopped before the task was over: the late stop of a thread that let go of this context's
    // last work during its previous use. The task's own work is still there.
    io.restart();
  }
  private_contexts().give_back(std::move(owned));
}

void RuntimeCore::task_ended(TaskCore& task) {
  std::lock_guard lock(mutex_);
  tasks_.erase(&task);
  if (tasks_.empty() && stopping_) changed_.notify_all();
}

void RuntimeCore::submit(std::shared_ptr<TaskCore> task, std::move_only_function<void()> job) {
  if (forked_away()) return refuse_forked(*task);
  std::unique_lock lock(mutex_);
  if (stopping_) {
    lock.unlock();
    task->finish_unstarted();
    return;
  }
  task->pool_ = weak_from_this();
  queue_.push_back(Job{task, std::move(job)});
  queued_.store(queue_.size(), std::memory_order_release);
  // Every idle thread already woken takes one queued job; start a thread only for the rest.
  if (blocking_idle_ >= queue_.size()) {
    // The spinning thread takes the first job by itself; a sleeping one is woken for the others.
    const bool wake = queue_.size() > (blocking_spinning_ ? 1u : 0u);
    // Woken once the lock is released: a thread woken while it is held would only wait for it.
    lock.unlock();
    if (wake) pool_.notify_one();
    return;
  }
  if (blocking_alive_ >= std::max<std::size_t>(1, options.max_blocking_threads)) return;
  ++blocking_alive_;
  auto slot = blocking_threads_.emplace(blocking_threads_.end());
  try {
    // The new thread touches `slot` only when it retires, under mutex_, after this assignment.
    *slot = std::thread([self = shared_from_this(), slot] { self->blocking_main(slot); });
  } catch (const std::system_error& e) {
    blocking_threads_.erase(slot);
    --blocking_alive_;
    if (blocking_alive_ > 0) return;  // a running thread will get to the job
    // No thread will ever run it: fail the job rather than leave its joiners waiting forever.
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Job& j) { return j.task == task; });
    Job orphan = std::move(*it);
    queue_.erase(it);
    queued_.store(queue_.size(), std::memory_order_relaxed);
    lock.unlock();
    orphan.task->finish_with_exception(std::make_exception_ptr(e));
    return;
  }
  join_retired(lock);
}

void RuntimeCore::withdraw(TaskCore& task) {
  std::unique_lock lock(mutex_);
  auto it = std::find_if(queue_.begin(), queue_.end(), [&](const Job& j) { return j.task.get() == &task; });
  if (it == queue_.end()) return;  // running or done: a blocking job cannot be interrupted
  Job job = std::move(*it);
  queue_.erase(it);
  queued_.store(queue_.size(), std::memory_order_relaxed);
  lock.unlock();
  job.task->finish_unstarted();
}

bool RuntimeCore::stopping() const {
  if (forked_away()) return true;
  std::lock_guard lock(mutex_);
  return stopping_;
}

void RuntimeCore::shutdown(ShutdownMode mode) {
  if (forked_away()) {
    // The parent's threads are not here to join or stop, and its reactor is shared with the
    // parent: the child leaves the whole runtime as it is, to go with the process.
    static auto* const kept = new std::vector<std::shared_ptr<RuntimeCore>>();
    kept->push_back(shared_from_this());
    return;
  }
  std::vector<std::shared_ptr<TaskCore>> live;
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    live.reserve(tasks_.size());
    // Registered tasks are alive: their completion handler holds them until task_ended().
    for (TaskCore* t : tasks_) live.push_back(t->shared_from_this());
    dropped.swap(queue_);
    queued_.store(0, std::memory_order_relaxed);
  }
  pool_.notify_all();
  inbox_.close();
  for (auto& t : live) t->request_cancel();
  for (auto& j : dropped) j.task->finish_unstarted();
  live.clear();
  dropped.clear();
  // From here the workers return from run() once the cancelled tasks have unwound.
  work_.reset();

  const bool on_own_thread = tl_mark.core == this &&
                             (tl_mark.role == ThreadRole::Worker || tl_mark.role == ThreadRole::Blocking);
  if (mode == ShutdownMode::Detach || on_own_thread) {
    for (auto& w : workers_) {
      if (w.joinable()) w.detach();
    }
    std::lock_guard lock(mutex_);
    for (auto& t : blocking_threads_) {
      if (t.joinable()) t.detach();
    }
    for (auto& t : blocking_retired_) {
      if (t.joinable()) t.detach();
    }
    return;
  }

  const auto deadline = std::chrono::steady_clock::now() + options.shutdown_grace;
  std::unique_lock lock(mutex_);
  const bool drained = changed_.wait_until(lock, deadline, [&] { return tasks_.empty() && blocking_busy_ == 0; });
  if (!drained) io.stop();
  auto exited = [&] { return workers_alive_ == 0 && blocking_alive_ == 0; };
  bool all_exited = changed_.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now()) + kStopMargin, exited);
  if (!all_exited) {
    io.stop();
    all_exited = changed_.wait_for(lock, kStopMargin, exited);
  }
  if (!all_exited) {
    // Threads stuck in a handler or a blocking job keep their reference to the core, so
    // leaving them is safe. A blocking thread's handle stays in its list, where it retires.
    for (auto& t : blocking_threads_) {
      if (t.joinable()) t.detach();
    }
    lock.unlock();
    for (auto& t : workers_) {
      if (t.joinable()) t.detach();
    }
    return;
  }
  // Every blocking thread has retired into blocking_retired_.
  std::vector<std::thread> retired = std::move(blocking_retired_);
  blocking_retired_.clear();
  lock.unlock();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  for (auto& t : retired) {
    if (t.joinable()) t.join();
  }
}

void launch(const std::shared_ptr<RuntimeCore>& core, std::shared_ptr<TaskCore> task, awaitable<void> body) {
  core->launch(std::move(task), std::move(body));
}

void run_here(const std::shared_ptr<RuntimeCore>& core, std::shared_ptr<TaskCore> task, awaitable<void> body) {
  core->run_here(std::move(task), std::move(body));
}

void submit_blocking(const std::shared_ptr<RuntimeCore>& core, std::shared_ptr<TaskCore> task,
                     std::move_only_function<void()> job) {
  core->submit(std::move(task), std::move(job));
}

}  // namespace detail

std::uint64_t fork_generation() noexcept { return detail::g_fork_generation.load(std::memory_order_relaxed); }

template JoinHandle<void> Handle::spawn<void>(awaitable<void> task) const;

asio::any_io_executor Handle::executor() const { return core_->io.get_executor(); }

bool Handle::is_shutting_down() const { return core_->stopping(); }

EnterGuard Handle::enter() const { return EnterGuard(core_); }

EnterGuard::EnterGuard(std::shared_ptr<detail::RuntimeCore> core)
    : core_(std::move(core)),
      previous_(detail::tl_mark.core),
      previous_role_(static_cast<std::uint8_t>(detail::tl_mark.role)) {
  detail::tl_mark = {core_.get(), detail::ThreadRole::Entered};
}

EnterGuard::~EnterGuard() { detail::tl_mark = {previous_, static_cast<detail::ThreadRole>(previous_role_)}; }

std::expected<Runtime, RuntimeError> Runtime::create(RuntimeOptions options) {
  const std::size_t workers = options.worker_threads ? options.worker_threads : static_cast<std::size_t>(usable_processors());
  auto core = std::make_shared<detail::RuntimeCore>(std::move(options));
  if (auto failure = core->start(workers)) {
    core->shutdown(ShutdownMode::Wait);
    return std::unexpected(RuntimeError{Error::ThreadStart, std::move(*failure)});
  }
  return Runtime(std::move(core));
}

Runtime& Runtime::operator=(Runtime&& other) noexcept {
  if (this != &other) {
    shutdown();
    handle_ = std::move(other.handle_);
  }
  return *this;
}

Runtime::~Runtime() { shutdown(); }

EnterGuard Runtime::enter() const { return handle_.enter(); }

void Runtime::shutdown(ShutdownMode mode) {
  if (handle_.core()) handle_.core()->shutdown(mode);
}

std::optional<Handle> Runtime::current() {
  if (!detail::tl_mark.core) return std::nullopt;
  return Handle(detail::tl_mark.core->shared_from_this());
}

bool in_runtime_context() noexcept { return detail::tl_mark.core != nullptr; }

bool on_blocking_thread() noexcept { return detail::tl_mark.role == detail::ThreadRole::Blocking; }

bool on_worker_thread() noexcept { return detail::tl_mark.role == detail::ThreadRole::Worker; }

awaitable<void> stop_point() {
  // A stop delivered already was seen by the co_await of this call.
  if (detail::stop_may_be_undelivered()) co_await detail::deliver_stop_here();
}

awaitable<void> yield_now() {
  if (detail::stop_may_be_undelivered()) co_await detail::deliver_stop_here();
  auto ex = co_await asio::this_coro::executor;
  co_await asio::post(ex, asio::use_awaitable);
}

}  // namespace vyx::rt
