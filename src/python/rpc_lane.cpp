#include "python/rpc_lane.h"

#include <condition_variable>
#include <thread>
#include <vector>

#include "core/rt/per_process.h"
#include "mesh/rpc/handler.h"
#include "python/rpc.h"

namespace vyx::python::rpc {

namespace {

// The lanes with requests waiting behind a running handler, and the thread that looks at each
// when its handler's stall comes. It sleeps without a time limit while there are none, else
// until the earliest stall; a lane is handed to it once until it has been looked at with
// nothing waiting, so a busy lane costs it about one wake-up per stall.
class LaneLookout {
 public:
  // The lookout of this process. A child made by fork() has one of its own, with a thread of
  // its own: the parent's thread is not there, so a handler that ran long in the child held
  // the requests behind it back (and one that waited for such a request waited for good).
  // Never destroyed: lanes may still hand themselves over while the process exits.
  static LaneLookout& get() {
    static rt::PerProcess<LaneLookout> lookouts;
    return lookouts.get();
  }

  void watch(std::weak_ptr<HandlerLane> lane) {
    bool wake = false;
    {
      std::lock_guard lock(mu_);
      lanes_.push_back(std::move(lane));
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
      wake = waiting_;
    }
    // The new lane may come due before the time the lookout waits for.
    if (wake) cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (lanes_.empty()) {
        waiting_ = true;
        cv_.wait(lock, [&] { return !lanes_.empty(); });
        waiting_ = false;
      }
      std::vector<std::weak_ptr<HandlerLane>> seen;
      seen.swap(lanes_);
      lock.unlock();
      std::optional<std::chrono::steady_clock::time_point> next;
      std::vector<std::weak_ptr<HandlerLane>> kept;
      for (auto& weak : seen) {
        auto lane = weak.lock();
        if (!lane) continue;
        if (auto due = lane->look()) {
          kept.push_back(std::move(weak));
          if (!next || *due < *next) next = due;
        }
      }
      lock.lock();
      // Lanes watched while it looked are looked at before it waits.
      const bool added = !lanes_.empty();
      for (auto& weak : kept) lanes_.push_back(std::move(weak));
      if (added || !next) continue;
      waiting_ = true;
      cv_.wait_until(lock, *next);
      waiting_ = false;
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::weak_ptr<HandlerLane>> lanes_;
  bool started_ = false;
  bool waiting_ = false;
};

}  // namespace

void HandlerLane::submit(const rt::Handle& rt, std::unique_ptr<LaneItem> item) {
  std::unique_lock lock(mu_);
  if (!rt_) rt_.emplace(rt);
  if (since_ && Clock::now() - *since_ >= kLaneStall) {
    // The running handler is taking long: this request does not wait for it.
    lock.unlock();
    item->run_alone(rt);
    return;
  }
  queue_.push_back(std::move(item));
  if (since_) watch_locked();
  if (draining_) return;
  draining_ = true;
  // The previous job has ended (the lane was idle): its handle goes.
  job_ = rt.spawn_blocking([self = shared_from_this()] { self->drain(); });
}

std::optional<std::chrono::steady_clock::time_point> HandlerLane::look() {
  std::deque<std::unique_ptr<LaneItem>> moved;
  std::optional<rt::Handle> rt;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty() || !since_) {
      watched_ = false;
      return std::nullopt;
    }
    const auto due = *since_ + kLaneStall;
    if (Clock::now() < due) return due;
    moved.swap(queue_);
    rt = rt_;
    watched_ = false;
  }
  for (auto& item : moved) item->run_alone(*rt);
  return std::nullopt;
}

void HandlerLane::watch_locked() {
  if (watched_) return;
  watched_ = true;
  LaneLookout::get().watch(weak_from_this());
}

void HandlerLane::drain() {
  // A handler may call back into a node and wait there, as on any blocking thread.
  BlockingAllowed allowed;
  std::vector<std::unique_ptr<LaneItem>> ran;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        draining_ = false;
        return;
      }
    }
    const bool live = with_gil([&] {
      const auto until = Clock::now() + kLaneBatchTime;
      for (;;) {
        std::unique_ptr<LaneItem> item;
        {
          std::lock_guard lock(mu_);
          if (queue_.empty()) break;
          item = std::move(queue_.front());
          queue_.pop_front();
          since_ = Clock::now();
          if (!queue_.empty()) watch_locked();
        }
        item->run(true);
        {
          std::lock_guard lock(mu_);
          since_.reset();
        }
        ran.push_back(std::move(item));
        if (Clock::now() >= until) break;
      }
    });
    if (!live) {
      std::lock_guard lock(mu_);
      for (auto& item : queue_) {
        item->run(false);
        ran.push_back(std::move(item));
      }
      queue_.clear();
    }
    {
      // The answers of the run share packets where they go the same way.
      mesh::rpc::EarlyReplyBatch together;
      for (auto& item : ran) item->answer();
    }
    ran.clear();
  }
}

}  // namespace vyx::python::rpc
