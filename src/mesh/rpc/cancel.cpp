/*
 * Carries a cancellation from whoever asks for it to the code that must stop. A token is one
 * shared flag with two ways to hear of it: a watch channel for coroutines and a list of hooks for
 * code without a task. The registry maps a caller's number to a notifier and remembers a cancel
 * that comes before its call. The watcher that arm_stream_cancel starts joins the two: it waits on
 * the notifier, then fires a token, drops the pending entry and has the server told. The rest
 * sends the CANCEL frame itself.
 */
#include "mesh/rpc/cancel.h"

#include "core/rt/time.h"
#include "mesh/rpc/frame.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <vector>

namespace vyx::mesh::rpc {

struct RpcCancellationToken::State {
  rt::WatchSender<bool> tx = rt::watch(false).first;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> by_shutdown{false};  // set before `cancelled`
  std::mutex hooks_mu;
  std::vector<std::function<void()>> hooks;  // under hooks_mu; emptied by the first cancel
};

RpcCancellationToken::RpcCancellationToken() : st_(std::make_shared<State>()) {}

// Hooks run after the lock is released, so a hook may itself call on_cancel without a deadlock. A
// second cancel finds the list empty and runs no hook again.
void RpcCancellationToken::cancel() const {
  st_->cancelled.store(true, std::memory_order_release);
  st_->tx.send(true);
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(st_->hooks_mu);
    hooks.swap(st_->hooks);
  }
  for (auto& hook : hooks) hook();
}

void RpcCancellationToken::on_cancel(std::function<void()> hook) const {
  {
    std::lock_guard lock(st_->hooks_mu);
    // Read under the lock that cancel() takes after setting the flag: a hook either is seen
    // there or sees the flag here.
    if (!st_->cancelled.load(std::memory_order_acquire)) {
      st_->hooks.push_back(std::move(hook));
      return;
    }
  }
  hook();
}

void RpcCancellationToken::cancel_for_shutdown() const {
  // Stored first, so that whoever sees the token cancelled by this call also sees the reason.
  st_->by_shutdown.store(true, std::memory_order_release);
  cancel();
}

bool RpcCancellationToken::is_cancelled() const noexcept { return st_->cancelled.load(std::memory_order_acquire); }

bool RpcCancellationToken::cancelled_by_shutdown() const noexcept {
  return st_->by_shutdown.load(std::memory_order_acquire);
}

rt::awaitable<void> RpcCancellationToken::cancelled() const {
  // The coroutine holds the state itself, so the wait stays valid if the token object goes away
  // meanwhile.
  auto st = st_;
  auto rx = st->tx.subscribe();  // registered before the flag is read
  while (!rx.borrow()) {
    if (!co_await rx.changed()) co_return;
  }
}

namespace {
std::atomic<std::uint64_t> g_next_cancel_token{1};

constexpr auto kCollectEvery = std::chrono::seconds(1);
constexpr auto kForgetAfter = std::chrono::seconds(120);
}  // namespace

std::uint64_t next_cancel_token() { return g_next_cancel_token.fetch_add(1, std::memory_order_relaxed); }

std::shared_ptr<rt::Notify> never_firing_notify() {
  // Never destroyed: runtime threads may still wait on it while the process exits.
  static const auto* never = new std::shared_ptr<rt::Notify>(std::make_shared<rt::Notify>());
  return *never;
}

CancelRegistry::CancelRegistry() : last_gc_(Clock::now()) {}

// Needs mu_ held. No timer drives it: register_notify, cancel and collect_at call it, and it scans
// at most once a second. An entry cancelled at 0 s that no call registered survives a scan at 119
// s and is erased by one at 120 s.
void CancelRegistry::maybe_gc_locked(Clock::time_point now) {
  if (now < last_gc_ || now - last_gc_ < kCollectEvery) return;
  last_gc_ = now;
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    return !e.notifier && e.cancelled_at && now - *e.cancelled_at >= kForgetAfter;
  });
}

std::shared_ptr<rt::Notify> CancelRegistry::register_notify(std::uint64_t token) {
  if (token == 0) return never_firing_notify();
  std::shared_ptr<rt::Notify> n;
  bool was_cancelled;
  {
    std::lock_guard lock(mu_);
    maybe_gc_locked(Clock::now());
    Entry& e = entries_[token];
    if (!e.notifier) e.notifier = std::make_shared<rt::Notify>();
    n = e.notifier;
    // Only the time is cleared. The cancelled flag stays, so a cancel that came first still wakes
    // this call below.
    e.cancelled_at.reset();
    // Read under the lock so that no cancel is lost: an earlier one shows in the flag, a later one
    // finds the notifier in the entry.
    was_cancelled = e.cancelled;
  }
  if (was_cancelled) n->notify_one();
  return n;
}

void CancelRegistry::cancel(std::uint64_t token) {
  if (token == 0) return;
  std::shared_ptr<rt::Notify> n;
  {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    maybe_gc_locked(now);
    // Creates the entry when no call has registered yet, which is how an early cancel is kept.
    // Repeats do not extend its life: after cancels at 0 s and 100 s it still falls due at 120 s.
    Entry& e = entries_[token];
    e.cancelled = true;
    if (!e.cancelled_at) e.cancelled_at = now;
    n = e.notifier;
  }
  if (n) n->notify_one();
}

void CancelRegistry::release(std::uint64_t token) {
  if (token == 0) return;
  // Declared before the lock, so it is destroyed after the mutex is released.
  std::shared_ptr<rt::Notify> dropped;
  std::lock_guard lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return;
  dropped = std::move(it->second.notifier);
  entries_.erase(it);
}

std::size_t CancelRegistry::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

std::optional<CancelRegistry::Clock::time_point> CancelRegistry::cancelled_at(std::uint64_t token) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(token);
  if (it == entries_.end()) return std::nullopt;
  return it->second.cancelled_at;
}

void CancelRegistry::collect_at(Clock::time_point now) {
  std::lock_guard lock(mu_);
  maybe_gc_locked(now);
}

namespace {

rt::awaitable<bool> token_fired(std::shared_ptr<rt::Notify> n) {
  co_await n->notified();
  co_return true;
}

// Takes the receiver by reference, so the watcher's frame must hold it until the race is over. The
// received value is ignored: a sender destroyed without sending counts as done too.
rt::awaitable<bool> stream_done(rt::OneshotReceiver<bool>& rx) {
  (void)co_await rx.recv();
  co_return false;
}

rt::awaitable<void> stream_cancel_watcher(rt::StopSignal stop, rt::OneshotReceiver<bool> done, std::uint64_t call_id,
                                          std::uint64_t token,
                                          std::shared_ptr<rt::Notify> notifier,
                                          std::shared_ptr<RpcClientPending> pending,
                                          std::shared_ptr<CancelRegistry> registry, RpcCancellationToken fired,
                                          std::function<void()> tell_server) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Index 0 means the token fired, 1 that the stream was done, and an empty result that the group
  // stopped first. In the last two cases only the release below runs.
  auto which = co_await stop.until_stopped(token_fired(notifier) || stream_done(done));
  if (which && which->index() == 0) {
    fired.cancel();
    pending->remove(call_id);
    if (tell_server) tell_server();
  }
  registry->release(token);
}

}  // namespace

rt::awaitable<void> publish_cancel(std::shared_ptr<RpcNode> node, std::uint64_t target, std::uint64_t request_route,
                                   std::uint64_t origin, std::uint64_t call_id, std::chrono::milliseconds stall) {
  auto op = publish_to_peer(*node, target, request_route, channel_stream_id(request_route),
                            build_cancel_frame(origin, call_id, request_route), stall);
  (void)co_await std::move(op);
}

rt::awaitable<void> withdraw_open_call(std::shared_ptr<RpcNode> node, RpcClientPending::OpenCall call,
                                       std::uint64_t origin, std::chrono::steady_clock::time_point until) {
  using Clock = std::chrono::steady_clock;
  // The three waits below share one limit: with 500 ms left and 200 ms spent until the REQUEST
  // leaves, the CANCEL gets at most 300 ms. The clamp keeps a passed limit from giving a negative
  // wait.
  const auto remaining = [until] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::max(Clock::duration::zero(), until - Clock::now()));
  };
  std::uint64_t route = call.request_route;
  if (call.left) {
    auto leaving = rt::timeout(remaining(), call.left->recv());
    auto left_on = co_await std::move(leaving);
    // Two layers are checked, the timed wait's result and the receive's own. Unless both hold a
    // value, the route stays as the call recorded it.
    if (left_on && *left_on) route = **left_on;
  }
  if (route == 0) co_return;
  auto cancel = publish_cancel(node, call.node, route, origin, call.call_id, remaining());
  co_await std::move(cancel);
  auto acknowledged = node->wait_acknowledged(call.node, channel_stream_id(route), remaining());
  co_await std::move(acknowledged);
}

StreamDisarm arm_stream_cancel(const rt::TaskGroupRef& tasks, std::shared_ptr<CancelRegistry> registry,
                               std::optional<std::uint64_t> token, std::shared_ptr<RpcClientPending> pending,
                               std::uint64_t call_id, std::function<void()> tell_server) {
  // Registered before the watcher is spawned, so a cancel between the two finds the notifier and
  // leaves its wake-up there.
  auto notifier = registry->register_notify(token.value_or(0));
  auto [tx, rx] = rt::oneshot<bool>();
  RpcCancellationToken fired;
  if (!token || *token == 0) return StreamDisarm(std::move(tx), std::move(fired));
  // The watcher gets a copy of fired and the handle the original. Both share one state, which is
  // how the handle sees the watcher's cancel.
  tasks.spawn(stream_cancel_watcher(tasks.signal(), std::move(rx), call_id, *token, std::move(notifier),
                                    std::move(pending), std::move(registry), fired, std::move(tell_server)));
  return StreamDisarm(std::move(tx), std::move(fired));
}

void spawn_cancel_publish(const rt::TaskGroupRef& tasks, std::shared_ptr<RpcNode> node, std::uint64_t target,
                          std::string request_channel, std::uint64_t origin, std::uint64_t call_id) {
  tasks.spawn(publish_cancel(std::move(node), target, channel::channel_hash(request_channel), origin, call_id));
}

}  // namespace vyx::mesh::rpc
