/*
 * Keeps calls ordered by deadline and drives one timer from the earliest. Threads change the
 * ordered set under the mutex, while the timer is touched through work posted to the strand.
 * Arming and expiry follow each other there: a firing removes the calls that are due and sets the
 * timer for the next. Handlers hold the table weakly, so a pending wait doesn't keep it alive.
 */
#include "mesh/node/internal/rpc/client_deadlines.h"

#include <boost/asio/post.hpp>

#include <optional>
#include <vector>

namespace vyx::mesh::node::rpc_client {

CallDeadlines::CallDeadlines(const boost::asio::any_io_executor& ex, std::shared_ptr<rpc::RpcClientPending> pending)
    : strand_(boost::asio::make_strand(ex)), timer_(strand_), pending_(std::move(pending)) {}

void CallDeadlines::enter(Clock::time_point deadline, std::uint64_t call_id) {
  bool rearm = false;
  {
    std::lock_guard lock(mu_);
    entries_.emplace(deadline, call_id);
    // Recording the new time before the post spares later callers a second one: with 50 armed, a
    // deadline of 30 posts, and a following 40 does not.
    if (deadline < armed_at_) {
      armed_at_ = deadline;
      rearm = true;
    }
  }
  if (rearm) {
    boost::asio::post(strand_, [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->arm_on_strand();
    });
  }
}

void CallDeadlines::leave(Clock::time_point deadline, std::uint64_t call_id) {
  // The timer stays armed: firing for a call that left, it only re-arms for the next one.
  std::lock_guard lock(mu_);
  // Erasing does nothing if expiry has already taken the entry. The call id in the key keeps calls
  // with equal deadlines apart.
  entries_.erase({deadline, call_id});
}

rt::awaitable<void> CallDeadlines::disarm_at_stop(std::weak_ptr<CallDeadlines> table, rt::StopSignal stop) {
  // Run however the wait ends: a cancelled task leaves it by unwinding.
  struct Disarm {
    std::weak_ptr<CallDeadlines> table;
    ~Disarm() {
      auto self = table.lock();
      if (!self) return;
      boost::asio::post(self->strand_, [weak = std::move(table)] {
        if (auto held = weak.lock()) held->arm_on_strand();
      });
    }
  } disarm{std::move(table)};
  co_await stop.stopped();
}

std::size_t CallDeadlines::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void CallDeadlines::arm_on_strand() {
  std::optional<Clock::time_point> earliest;
  {
    std::lock_guard lock(mu_);
    if (!entries_.empty()) earliest = entries_.begin()->first;
    // With no calls left this becomes the maximum, so the next deadline entered compares as
    // earlier and arms the timer again.
    armed_at_ = earliest.value_or(Clock::time_point::max());
  }
  if (!earliest) {
    timer_.cancel();
    return;
  }
  // Setting a new expiry cancels the outstanding wait, whose handler then gets an error and
  // returns.
  timer_.expires_at(*earliest);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // re-armed or cancelled meanwhile
    if (auto self = weak.lock()) self->expire_on_strand();
  });
}

void CallDeadlines::expire_on_strand() {
  std::vector<std::uint64_t> expired;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    auto it = entries_.begin();
    // The set is sorted, so the scan stops at the first future deadline: at time 100, entries at
    // 90 and 100 go and 130 stays to be armed next.
    while (it != entries_.end() && it->first <= now) {
      expired.push_back(it->second);
      it = entries_.erase(it);
    }
  }
  // Taken outside the lock: dropping an entry's response sender wakes its call.
  for (const std::uint64_t id : expired) (void)pending_->remove(id);
  arm_on_strand();
}

}  // namespace vyx::mesh::node::rpc_client
