#include "mesh/node/internal/streams/credit_line.h"

#include <list>
#include <mutex>
#include <unordered_map>

#include "core/rt/notify.h"
#include "core/rt/per_process.h"
#include "core/rt/time.h"

namespace vyx::mesh::node::streams {

struct CreditWaiter {
  rt::Notify turn;  // notified once this waiter is first in line
  std::list<std::shared_ptr<CreditWaiter>>::iterator at;
};

class CreditLine {
 public:
  explicit CreditLine(std::shared_ptr<transport::StreamState> stream) : stream(std::move(stream)) {}
  // Kept while the line lives, so that its key (the stream's address) names no other stream.
  const std::shared_ptr<transport::StreamState> stream;
  std::list<std::shared_ptr<CreditWaiter>> waiters;
};

namespace {

// Every line of the process and its waiters, under one lock: held only to join, leave or look
// at the head, never across a wait. One for each process (a child made by fork() while a
// parent thread held the lock gets a lock of its own), never destroyed (runtime threads may
// leave a line while the process exits).
struct Lines {
  std::mutex mutex;
  std::unordered_map<const transport::StreamState*, std::shared_ptr<CreditLine>> by_stream;
  std::size_t places = 0;
};

Lines& lines() {
  static rt::PerProcess<Lines> all;
  return all.get();
}

}  // namespace

CreditPlace::CreditPlace(const std::shared_ptr<transport::StreamState>& stream) {
  if (!stream) return;
  auto waiter = std::make_shared<CreditWaiter>();
  bool first = false;
  {
    Lines& all = lines();
    std::lock_guard lock(all.mutex);
    auto& line = all.by_stream[stream.get()];
    if (!line) line = std::make_shared<CreditLine>(stream);
    line->waiters.push_back(waiter);
    waiter->at = std::prev(line->waiters.end());
    first = line->waiters.size() == 1;
    ++all.places;
    line_ = line;
  }
  waiter_ = std::move(waiter);
  if (first) waiter_->turn.notify_one();
}

CreditPlace::~CreditPlace() { leave(); }

CreditPlace::CreditPlace(CreditPlace&& other) noexcept
    : line_(std::move(other.line_)), waiter_(std::move(other.waiter_)) {}

CreditPlace& CreditPlace::operator=(CreditPlace&& other) noexcept {
  if (this != &other) {
    leave();
    line_ = std::move(other.line_);
    waiter_ = std::move(other.waiter_);
  }
  return *this;
}

void CreditPlace::leave() noexcept {
  if (!line_ || !waiter_) return;
  std::shared_ptr<CreditWaiter> next;
  {
    Lines& all = lines();
    std::lock_guard lock(all.mutex);
    const bool was_first = line_->waiters.begin() == waiter_->at;
    line_->waiters.erase(waiter_->at);
    --all.places;
    if (line_->waiters.empty()) {
      all.by_stream.erase(line_->stream.get());
    } else if (was_first) {
      next = line_->waiters.front();
    }
  }
  line_.reset();
  waiter_.reset();
  if (next) next->turn.notify_one();
}

bool CreditPlace::of(const transport::StreamState* stream) const noexcept {
  return line_ && line_->stream.get() == stream;
}

bool CreditPlace::first() const {
  if (!line_ || !waiter_) return true;
  std::lock_guard lock(lines().mutex);
  return line_->waiters.begin() == waiter_->at;
}

rt::awaitable<bool> CreditPlace::turn(std::chrono::steady_clock::time_point until) const {
  if (!waiter_) co_return true;
  const std::shared_ptr<CreditWaiter> waiter = waiter_;
  bool first_now = first();
  // The loop leaves by break only (g++ 12 miscompiles a co_return inside a loop of waits).
  while (!first_now) {
    if (until == std::chrono::steady_clock::time_point::max()) {
      co_await waiter->turn.notified();
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) break;
      (void)co_await rt::timeout(until - now, waiter->turn.notified());
    }
    first_now = first();
  }
  co_return first_now;
}

std::size_t CreditPlace::waiting() {
  std::lock_guard lock(lines().mutex);
  return lines().places;
}

}  // namespace vyx::mesh::node::streams
