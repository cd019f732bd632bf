#include "core/rt/task_group.h"

#include <atomic>

#include "core/rt/race.h"
#include "core/rt/wait.h"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <condition_variable>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vyx::rt {
namespace asio = boost::asio;

namespace detail {

class GroupState final : public WaitOwner {
 public:
  GroupState() = default;
  explicit GroupState(std::shared_ptr<GroupState> up) : parent(std::move(up)) {}

  // Fixed at construction: the group this one is a child of (none for a group of its own).
  const std::shared_ptr<GroupState> parent;
  // Written under `mutex`; read without it by StopSignal::stop_requested.
  std::atomic<bool> stopping{false};
  // The members that have not ended, by their task, for cancel(): this group's own and those
  // of its children.
  std::unordered_map<const TaskCore*, std::weak_ptr<TaskCore>> members;
  // The children, for stop() to reach (expired ones are pruned as children are added).
  std::vector<std::weak_ptr<GroupState>> children;
  // Woken once, by stop(): stopped() waits and the interrupt hooks of until_stopped().
  WaitList stop_waiters;
  // Woken when the last member ends.
  WaitList idle_waiters;
};

namespace {

void leave(GroupState& group, const TaskCore* key) {
  std::lock_guard lock(group.mutex);
  group.members.erase(key);
  if (group.members.empty()) group.idle_waiters.wake_all();
}

// Stops `group` and every group below it; each is locked on its own, never two at once.
void stop_tree(const std::shared_ptr<GroupState>& group) {
  std::vector<std::weak_ptr<GroupState>> children;
  {
    std::lock_guard lock(group->mutex);
    if (!group->stopping) {
      group->stopping = true;
      group->stop_waiters.wake_all();
    }
    children = group->children;
  }
  for (const auto& weak : children) {
    if (auto child = weak.lock()) stop_tree(child);
  }
}

// Removes `key` from `leaf` and every group above it, holding all their locks, taken from the
// top down (the only place that holds two at once): `up` is how far above `leaf` the lock
// taken at this level is.
void leave_chain(GroupState& leaf, std::size_t up, const TaskCore* key) {
  GroupState* level = &leaf;
  for (std::size_t i = 0; i < up; ++i) level = level->parent.get();
  std::lock_guard lock(level->mutex);
  if (up > 0) {
    leave_chain(leaf, up - 1, key);
    return;
  }
  for (GroupState* g = &leaf; g != nullptr; g = g->parent.get()) {
    g->members.erase(key);
    if (g->members.empty()) g->idle_waiters.wake_all();
  }
}

}  // namespace

GroupSeat::~GroupSeat() {
  if (!group_) return;
  // The member leaves its group and those above at once: no join anywhere sees it gone from
  // one while another still counts it.
  std::size_t depth = 0;
  for (GroupState* g = group_->parent.get(); g != nullptr; g = g->parent.get()) ++depth;
  leave_chain(*group_, depth, key_);
}

GroupSeat take_seat(const std::shared_ptr<GroupState>& group, const std::shared_ptr<TaskCore>& task) {
  // From the group up, one lock at a time: a stop anywhere on the way refuses the member, and
  // the groups already entered see it leave again.
  const TaskCore* key = task.get();
  for (GroupState* g = group.get(); g != nullptr; g = g->parent.get()) {
    bool refused = false;
    {
      std::lock_guard lock(g->mutex);
      refused = g->stopping;
      if (!refused) g->members.emplace(key, task);
    }
    if (refused) {
      for (GroupState* entered = group.get(); entered != g; entered = entered->parent.get()) leave(*entered, key);
      return {};
    }
  }
  return GroupSeat(group, key);
}

awaitable<void> wait_stopped(std::shared_ptr<GroupState> group) {
  Waiter w;
  auto link = [&] {
    std::lock_guard lock(group->mutex);
    if (group->stopping) return false;
    group->stop_waiters.push_back(w);
    return true;
  };
  co_await park(*group, w, link);
}

awaitable<bool> run_until_stopped(std::shared_ptr<GroupState> group, awaitable<void> inner) {
  {
    std::lock_guard lock(group->mutex);
    if (group->stopping) co_return true;
  }
  auto race = std::make_shared<Race>(co_await asio::this_coro::executor);
  race->start(std::move(inner));
  // The hook sits in the group's stop list while the inner operation runs; stop() completes
  // it by interrupting the race.
  Waiter hook;
  hook.resume = [weak = std::weak_ptr<Race>(race)] {
    if (auto r = weak.lock()) r->interrupt();
  };
  bool stopped_already = false;
  {
    std::lock_guard lock(group->mutex);
    stopped_already = group->stopping;
    if (!stopped_already) group->stop_waiters.push_back(hook);
  }
  if (stopped_already) race->interrupt();
  const bool interrupted = co_await race->finish();
  {
    std::lock_guard lock(group->mutex);
    WaitList::erase_any(hook);
  }
  co_return interrupted;
}

awaitable<bool> sleep_unless_stopped(std::shared_ptr<GroupState> group, Clock::duration d) {
  // A timer of the caller's own strand, which a stop cancels through a hook in the group's stop
  // list: an expiry resumes the caller straight from the timer, as a plain sleep does, with no
  // second operation racing it. The hook only posts to the strand, where the timer lives; it
  // finds the sleep gone once the caller has moved on.
  struct Sleep {
    Sleep(const asio::any_io_executor& ex, Clock::duration d) : timer(ex, d) {}
    asio::steady_timer timer;
    bool stopped = false;
  };
  if (stop_may_be_undelivered()) co_await deliver_stop_here();
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  const auto sleep = std::make_shared<Sleep>(ex, d);
  Waiter hook;
  hook.resume = [ex, weak = std::weak_ptr<Sleep>(sleep)] {
    asio::post(ex, [weak] {
      if (const auto s = weak.lock()) {
        s->stopped = true;
        s->timer.cancel();
      }
    });
  };
  {
    std::lock_guard lock(group->mutex);
    if (group->stopping) co_return false;
    group->stop_waiters.push_back(hook);
  }
  struct Unlink {
    GroupState& group;
    Waiter& hook;
    ~Unlink() {
      std::lock_guard lock(group.mutex);
      WaitList::erase_any(hook);
    }
  } unlink{*group, hook};
  boost::system::error_code ec;
  co_await sleep->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_return true;
  if (sleep->stopped) co_return false;
  throw boost::system::system_error(ec);  // the caller was cancelled
}

}  // namespace detail

bool StopSignal::stop_requested() const { return st_->stopping.load(std::memory_order_acquire); }

TaskGroup::TaskGroup(Handle runtime) : runtime_(std::move(runtime)), st_(std::make_shared<detail::GroupState>()) {}

TaskGroup::TaskGroup(Handle runtime, std::shared_ptr<detail::GroupState> st) noexcept
    : runtime_(std::move(runtime)), st_(std::move(st)) {}

TaskGroup::~TaskGroup() {
  if (st_) stop();
}

TaskGroup TaskGroup::child() const {
  auto st = std::make_shared<detail::GroupState>(st_);
  bool stopped = false;
  {
    std::lock_guard lock(st_->mutex);
    std::erase_if(st_->children, [](const std::weak_ptr<detail::GroupState>& c) { return c.expired(); });
    st_->children.push_back(st);
    stopped = st_->stopping;
  }
  // A child of a stopped group is born stopped.
  if (stopped) detail::stop_tree(st);
  return TaskGroup(runtime_, std::move(st));
}

void TaskGroup::stop() { detail::stop_tree(st_); }

bool TaskGroup::stop_requested() const { return signal().stop_requested(); }

namespace {

awaitable<void> wait_idle(std::shared_ptr<detail::GroupState> group) {
  detail::Waiter w;
  auto link = [&] {
    std::lock_guard lock(group->mutex);
    if (group->members.empty()) return false;
    group->idle_waiters.push_back(w);
    return true;
  };
  co_await detail::park(*group, w, link);
}

}  // namespace

awaitable<bool> TaskGroup::join(Duration deadline) const {
  auto r = co_await timeout(deadline, wait_idle(st_));
  co_return r.has_value();
}

bool TaskGroup::join_blocking(Duration deadline) const {
  struct Signal {
    std::mutex m;
    std::condition_variable cv;
    bool woken = false;
  };
  auto signal = std::make_shared<Signal>();
  detail::Waiter w;
  w.resume = [signal] {
    std::lock_guard lock(signal->m);
    signal->woken = true;
    signal->cv.notify_one();
  };
  {
    std::lock_guard lock(st_->mutex);
    if (st_->members.empty()) return true;
    st_->idle_waiters.push_back(w);
  }
  std::unique_lock lock(signal->m);
  if (signal->cv.wait_for(lock, deadline, [&] { return signal->woken; })) return true;
  lock.unlock();
  std::lock_guard group_lock(st_->mutex);
  // Still linked: nobody will wake it. Unlinked: the last member ended just now and its
  // waker has already run (it runs under the group's lock).
  return !detail::WaitList::erase_any(w);
}

void TaskGroup::cancel() const {
  std::vector<std::shared_ptr<detail::TaskCore>> live;
  {
    std::lock_guard lock(st_->mutex);
    live.reserve(st_->members.size());
    for (const auto& [id, weak] : st_->members) {
      if (auto t = weak.lock()) live.push_back(std::move(t));
    }
  }
  for (auto& t : live) t->request_cancel();
}

std::size_t TaskGroup::size() const {
  std::lock_guard lock(st_->mutex);
  return st_->members.size();
}

}  // namespace vyx::rt
