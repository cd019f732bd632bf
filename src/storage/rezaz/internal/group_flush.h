#pragma once

// Flushes several files to stable storage at once. A journalling file system commits the
// metadata of every file whose flush is waiting when its commit starts in that one commit, so
// three files flushed together cost about one commit where three flushed one after another
// cost three. The first file is flushed on the calling thread and each further one on a helper
// thread of its own, all started at the same moment: a helper that has just flushed spins
// briefly for the next round (durable points tend to come back to back) before it sleeps, since
// a helper that starts its flush a wake-up late finds the commit gone and costs one of its own.
// The helpers start with the first flush and end with the object.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace vyx::rezaz::detail {

class GroupFlush {
 public:
  // Flushes up to `files` files per call on separate threads (further ones one after another).
  explicit GroupFlush(std::size_t files)
      : files_(files), fds_(std::make_unique<std::atomic<int>[]>(files)), errors_(files, 0) {}
  ~GroupFlush();
  GroupFlush(const GroupFlush&) = delete;
  GroupFlush& operator=(const GroupFlush&) = delete;

  // Flushes every file (fdatasync) and returns when every flush has ended; `errors[i]` is the
  // errno of the flush of `fds[i]`, 0 on success. One call at a time.
  void run(std::span<const int> fds, std::span<int> errors);

 private:
  void helper(std::size_t slot);
  // Starts the helpers once; false when none could be started.
  bool start_helpers();

  const std::size_t files_;
  // The round's descriptors (-1: no file for that helper) and results, published by `round_`
  // and `pending_`.
  std::unique_ptr<std::atomic<int>[]> fds_;
  std::vector<int> errors_;
  std::atomic<std::uint64_t> round_{0};
  std::atomic<std::size_t> pending_{0};
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable work_;
  std::condition_variable done_;
  std::vector<std::thread> helpers_;
  bool started_ = false;
};

}  // namespace vyx::rezaz::detail
