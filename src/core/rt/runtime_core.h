// The machinery behind Runtime and Handle. Only the runtime's own source files include this.
#pragma once

#include "core/rt/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

namespace vyx::rt::detail {

enum class ThreadRole : std::uint8_t { None, Worker, Blocking, Entered };

struct ThreadMark {
  RuntimeCore* core = nullptr;
  ThreadRole role = ThreadRole::None;
};

// Work that threads waking in bursts (WakesInBursts) hand to a runtime whose workers they are
// not. A plain post from such a thread signals an idle worker's condition variable, and a thread
// that signals many in a row (a receive thread waking the sends its grants gave credit to) waits
// in each signal until the workers it woke before are scheduled. Here a post is a push under a
// short lock, and only the first since the last drain writes to an eventfd that the runtime's
// reactor watches: the worker that takes the readiness runs the whole inbox, in order, and what
// it starts goes on its own queue, from where the workers wake one another as the queue needs.
// Closed at shutdown; from then on posts go straight to the io_context again.
class RemoteInbox {
 public:
  explicit RemoteInbox(boost::asio::io_context& io) : fd_(io) {}
  ~RemoteInbox();
  RemoteInbox(const RemoteInbox&) = delete;
  RemoteInbox& operator=(const RemoteInbox&) = delete;

  // Opens the eventfd and starts watching it; false when it could not (posts then go straight).
  bool open();
  // Queues `job` for a worker; false (and `job` untouched) when the inbox is not open.
  bool push(std::move_only_function<void()>& job);
  // Hands what is queued to the io_context and stops watching; later pushes return false.
  void close();

 private:
  void arm();
  void drain(const boost::system::error_code& ec);

  boost::asio::posix::stream_descriptor fd_;
  int raw_fd_ = -1;
  std::uint64_t count_ = 0;  // the eventfd's counter, read by the watch
  std::mutex mutex_;
  std::vector<std::move_only_function<void()>> jobs_;
  std::vector<std::move_only_function<void()>> running_;  // touched only by the drain
  bool signalled_ = false;  // the eventfd was written since the last drain took the jobs
  bool open_ = false;
};

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
 public:
  explicit RuntimeCore(RuntimeOptions options);
  ~RuntimeCore();

  // Starts the worker threads; on failure returns the system's reason.
  std::optional<std::string> start(std::size_t workers);

  void launch(std::shared_ptr<TaskCore> task, awaitable<void> body);
  void run_here(std::shared_ptr<TaskCore> task, awaitable<void> body);
  void submit(std::shared_ptr<TaskCore> task, std::move_only_function<void()> job);
  // Takes a blocking job that has not started back out of the queue, finishing it as cancelled.
  void withdraw(TaskCore& task);
  void shutdown(ShutdownMode mode);
  bool stopping() const;
  // True when a post from the calling thread goes through the inbox: a thread that wakes in
  // bursts (WakesInBursts) and is not one of this runtime's workers.
  bool posts_through_inbox() const noexcept;
  // Queues `job` (which posts or defers to this runtime's executor) in the inbox, for a worker
  // to run; runs it at once when the inbox is closed.
  void post_through_inbox(std::move_only_function<void()> job);
  // True in a child process that fork() made after this runtime was created: the runtime's
  // threads did not come along, and its sockets and sessions are the parent's.
  bool forked_away() const noexcept;

  const RuntimeOptions options;
  boost::asio::io_context io;

 private:
  struct Job {
    std::shared_ptr<TaskCore> task;
    std::move_only_function<void()> run;
  };

  void worker_main(std::size_t index);
  void blocking_main(std::list<std::thread>::iterator self);
  // Joins blocking threads that retired after their keep-alive; they have left the pool.
  void join_retired(std::unique_lock<std::mutex>& lock);
  void task_ended(TaskCore& task);

  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  RemoteInbox inbox_{io};

  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a task ended, a blocking job ended, a thread exited
  std::condition_variable pool_;     // the blocking queue gained a job, or stopping began
  bool stopping_ = false;
  const std::uint64_t fork_generation_;
  std::unordered_set<TaskCore*> tasks_;
  std::deque<Job> queue_;
  std::size_t workers_alive_ = 0;
  std::size_t workers_running_ = 0;  // named, marked and about to run the io_context
  std::size_t blocking_alive_ = 0;
  std::size_t blocking_idle_ = 0;  // waiting for a job, the spinning thread included
  std::size_t blocking_busy_ = 0;
  // One idle blocking thread at a time may look for its next job without sleeping for a short
  // while (it counts among the idle ones meanwhile); it watches `queued_` for a job.
  bool blocking_spinning_ = false;
  std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without mutex_
  // Touched only by start() and shutdown().
  std::vector<std::thread> workers_;
  // Guarded by mutex_. A blocking thread that retires moves its own handle to the retired list,
  // to be joined by the next submit() or by shutdown().
  std::list<std::thread> blocking_threads_;
  std::vector<std::thread> blocking_retired_;
};

// The runtime whose worker the calling thread is, if it is one.
RuntimeCore* current_worker_core() noexcept;

}  // namespace vyx::rt::detail
