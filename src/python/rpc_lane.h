// The lane of a Python unary service: its requests queue for one blocking-pool job at a time,
// which runs them one after another under a single hold of the interpreter lock and sends their
// answers once it has let go of the lock. Beside a job of its own for every request, each woken
// on the pool and taking the lock by itself, a run of requests that arrive together costs one
// pool job and one take of the lock.
//
// A handler that runs long does not hold the others back: once the one running has taken
// `kLaneStall`, the requests waiting behind it and every request that comes meanwhile run as
// jobs of their own on the pool, as they would without the lane. A process-wide lookout
// thread, asleep while no lane has requests waiting behind a running handler, moves them there
// when the stall comes.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "core/rt/runtime.h"

namespace vyx::python::rpc {

// How long a lane runs one handler before the requests behind it go to jobs of their own.
inline constexpr auto kLaneStall = std::chrono::milliseconds(1);
// How long a lane holds the interpreter lock for one run of requests before it lets go of it,
// sends the answers ready so far and takes it again for the rest.
inline constexpr auto kLaneBatchTime = std::chrono::microseconds(200);

// One request of a lane.
class LaneItem {
 public:
  virtual ~LaneItem() = default;
  // The handler's work, with the interpreter lock held (`live` false: the interpreter is
  // finalising and nothing of Python may run; the item keeps that outcome instead).
  virtual void run(bool live) = 0;
  // Sends the outcome run kept, with the interpreter lock released.
  virtual void answer() = 0;
  // Runs the request as a blocking job of its own on `rt` instead (run and answer there).
  virtual void run_alone(const rt::Handle& rt) = 0;
};

class HandlerLane : public std::enable_shared_from_this<HandlerLane> {
 public:
  // Queues `item` for the lane's job on `rt`'s blocking pool, starting that job when none is
  // running; while the running handler is past its stall the item runs alone instead.
  void submit(const rt::Handle& rt, std::unique_ptr<LaneItem> item);

  // Called by the lookout: moves the waiting items to jobs of their own when the running
  // handler has taken its stall, and tells when to look again (nullopt: nothing waits).
  std::optional<std::chrono::steady_clock::time_point> look();

 private:
  using Clock = std::chrono::steady_clock;
  void drain();
  // Hands the lane to the lookout while items wait behind a running handler; under mu_.
  void watch_locked();

  std::mutex mu_;
  std::deque<std::unique_ptr<LaneItem>> queue_;
  std::optional<rt::Handle> rt_;
  bool draining_ = false;                   // the lane's job is submitted or running
  std::optional<Clock::time_point> since_;  // when the handler running now began
  bool watched_ = false;                    // among the lookout's lanes
  std::optional<rt::JoinHandle<void>> job_;  // the lane's latest job
};

}  // namespace vyx::python::rpc
