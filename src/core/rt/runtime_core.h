// The machinery behind Runtime and Handle. Only the runtime's own source files include this.
#pragma once

#include "core/rt/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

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

}  // namespace vyx::rt::detail
