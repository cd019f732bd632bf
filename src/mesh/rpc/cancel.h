// Ending calls early. On the serving side every running call holds an RpcCancellationToken
// that its state machine fires when the caller's CANCEL arrives. On the calling side a
// caller names a call's cancellation by a u64 token (0: none) and the node's CancelRegistry
// wakes the call that waits on it, also when the cancel came first; call objects that go
// away unfinished tell the server with a CANCEL frame.
#pragma once

#include "core/rt/notify.h"
#include "core/rt/runtime.h"
#include "core/rt/task_group.h"
#include "core/rt/watch.h"
#include "mesh/rpc/node.h"
#include "mesh/rpc/pending.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace vyx::mesh::rpc {

// Shared by reference: copies name the same token. It moves from not cancelled to cancelled
// once and never back.
class RpcCancellationToken {
 public:
  RpcCancellationToken();

  // Sets the flag, then wakes every waiter and runs the hooks given to on_cancel.
  void cancel() const;
  // The same for the server's shutdown, which answers the call itself ("server shut down
  // during handler execution"): the handler can tell that its caller hears it delivered nothing.
  void cancel_for_shutdown() const;
  bool is_cancelled() const noexcept;
  bool cancelled_by_shutdown() const noexcept;
  // Completes once the token is cancelled; at once when it already is.
  rt::awaitable<void> cancelled() const;
  // Runs `hook` once, when the token is cancelled, on the cancelling thread (at once, here,
  // when it already is): for work that answers without a task of its own. The cancelling
  // thread may hold a state machine's locks: a hook only hands its work on, and never waits.
  void on_cancel(std::function<void()> hook) const;
  bool same_token(const RpcCancellationToken& o) const noexcept { return st_ == o.st_; }

 private:
  struct State;
  std::shared_ptr<State> st_;
};

// Fresh caller-side cancel tokens: a process-wide counter starting at 1.
std::uint64_t next_cancel_token();

// The notifier that stands in for token 0 and never fires; the same one every time.
std::shared_ptr<rt::Notify> never_firing_notify();

// One per node. Entries cancelled before any call registered live until a collection finds
// them 120 s old; entries with a notifier live until release. Thread-safe, short locks only;
// notifiers are woken outside the lock.
class CancelRegistry {
 public:
  using Clock = std::chrono::steady_clock;
  CancelRegistry();

  // The token's notifier (one pending wake-up when the token was already cancelled).
  std::shared_ptr<rt::Notify> register_notify(std::uint64_t token);
  void release(std::uint64_t token);
  void cancel(std::uint64_t token);

  std::size_t size() const;
  std::optional<Clock::time_point> cancelled_at(std::uint64_t token) const;
  // For tests: run a collection as if `now` were the time.
  void collect_at(Clock::time_point now);

 private:
  struct Entry {
    std::optional<Clock::time_point> cancelled_at;
    std::shared_ptr<rt::Notify> notifier;
    bool cancelled = false;
  };
  void maybe_gc_locked(Clock::time_point now);

  mutable std::mutex mu_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  Clock::time_point last_gc_;
};

// Stops a streaming call's watcher: destroy it or call disarm() when the stream is done.
// fired() is cancelled once the watcher saw the caller's token fire, before it withdrew the
// call, so the call objects can tell a cancelled call from one that lost its entry otherwise.
class StreamDisarm {
 public:
  StreamDisarm() = default;
  StreamDisarm(rt::OneshotSender<bool> tx, RpcCancellationToken fired) : tx_(std::move(tx)), fired_(std::move(fired)) {}
  void disarm() {
    if (tx_) (void)tx_->send(true);
    tx_.reset();
  }
  const RpcCancellationToken& fired() const noexcept { return fired_; }

 private:
  std::optional<rt::OneshotSender<bool>> tx_;
  RpcCancellationToken fired_;
};

// Without a token nothing runs. With one, a watcher task in `tasks` waits for the token: when it
// fires, the handle's fired() token is cancelled, the call's pending entry is removed (its
// response stream ends), `tell_server` runs (when given: a call already at its server sends
// its CANCEL there and then) and the token is released; when the handle is disarmed first, the
// token is only released. A group stopped before the token fired ends the watcher: the token
// is released and the call left alone.
StreamDisarm arm_stream_cancel(const rt::TaskGroupRef& tasks, std::shared_ptr<CancelRegistry> registry,
                               std::optional<std::uint64_t> token, std::shared_ptr<RpcClientPending> pending,
                               std::uint64_t call_id, std::function<void()> tell_server = {});

// Sends the 32-byte CANCEL frame of call `call_id`, made by `origin`, to `target` on the request
// channel whose hash is `request_route`, waiting at most `stall` for the stream's credit and
// room. A failed send is not reported: the server then runs the call on.
rt::awaitable<void> publish_cancel(std::shared_ptr<RpcNode> node, std::uint64_t target, std::uint64_t request_route,
                                   std::uint64_t origin, std::uint64_t call_id,
                                   std::chrono::milliseconds stall = kCreditStallLimit);

// Withdraws at its server a call that the pending table held when it closed (a shutdown's):
// once its REQUEST has left, when it was still on its way, sends its CANCEL and waits until the
// server's node has acknowledged everything sent on that request stream, so that the stream's
// resends carry a CANCEL (or a piece of the REQUEST before it) lost on the way. Gives up at
// `until`, sending nothing more; nothing is sent for a REQUEST that did not leave by then.
rt::awaitable<void> withdraw_open_call(std::shared_ptr<RpcNode> node, RpcClientPending::OpenCall call,
                                       std::uint64_t origin, std::chrono::steady_clock::time_point until);

// publish_cancel on the request channel named `request_channel`, in the background, as a task
// of `tasks` (the calling node's), from any thread; once the group is stopped nothing is sent.
void spawn_cancel_publish(const rt::TaskGroupRef& tasks, std::shared_ptr<RpcNode> node, std::uint64_t target,
                          std::string request_channel, std::uint64_t origin, std::uint64_t call_id);

}  // namespace vyx::mesh::rpc
