// Multi-producer, single-consumer channels, bounded or unbounded, usable from tasks and from
// plain threads alike.
#pragma once

#include "core/rt/error.h"
#include "core/rt/join_handle.h"
#include "core/rt/wait.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

namespace vyx::rt {

template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {

template <class T>
class ChannelState final : public WaitOwner {
 public:
  explicit ChannelState(std::size_t cap) noexcept : capacity(cap) {}

  struct RecvWaiter : Waiter {
    std::optional<T> value;  // empty when woken by close, or for side items (`for_side`)
    bool for_side = false;
  };
  struct SendWaiter : Waiter {
    std::optional<T> value;  // moved into the queue when admitted; still here when refused
    bool admitted = false;
  };

  // Requires `mutex`, room in the queue or a waiting receiver. A waiting receiver takes the
  // oldest item: items queued without a wake (try_send_quiet) come before `v`.
  void deliver_locked(T&& v) {
    if (Waiter* w = receivers.pop_front()) {
      auto* r = static_cast<RecvWaiter*>(w);
      if (queue.empty()) {
        r->value.emplace(std::move(v));
      } else {
        r->value.emplace(std::move(queue.front()));
        queue.pop_front();
        queue.push_back(std::move(v));
      }
      wake(*w);
    } else {
      queue.push_back(std::move(v));
    }
  }

  // Items held, queued or kept aside, against the capacity.
  std::size_t held() const noexcept { return queue.size() + side; }

  // Requires `mutex`: Sent, or the refusal. Queues without waking a waiting receiver until
  // the channel holds `wake_at` items.
  std::optional<Error> try_send_quiet_locked(T& v, std::size_t wake_at) {
    if (closed) return Error::Closed;
    if (!senders_waiting.empty() || held() >= capacity) return Error::Full;
    queue.push_back(std::move(v));
    if (held() >= wake_at) {
      if (Waiter* w = receivers.pop_front()) {
        static_cast<RecvWaiter*>(w)->value.emplace(std::move(queue.front()));
        queue.pop_front();
        wake(*w);
      }
    }
    return std::nullopt;
  }

  // Requires `mutex`: Sent (after `store` ran), or the refusal, as try_send_quiet_locked. A
  // waiting receiver woken at `wake_at` receives no value but `for_side`.
  template <class F>
  std::optional<Error> try_send_side_locked(std::size_t wake_at, F& store) {
    if (closed) return Error::Closed;
    if (!senders_waiting.empty() || held() >= capacity) return Error::Full;
    store();
    ++side;
    if (held() >= wake_at) {
      if (Waiter* w = receivers.pop_front()) {
        static_cast<RecvWaiter*>(w)->for_side = true;
        wake(*w);
      }
    }
    return std::nullopt;
  }

  // Requires `mutex`; after one item left the queue, the longest-blocked sender takes its place.
  void admit_sender_locked() {
    if (Waiter* w = senders_waiting.pop_front()) {
      auto* s = static_cast<SendWaiter*>(w);
      queue.push_back(std::move(*s->value));
      s->value.reset();
      s->admitted = true;
      wake(*w);
    }
  }

  // Requires `mutex`. Blocked senders get their values back; a waiting receiver (the queue is
  // empty, or it would not wait) learns that nothing more will come.
  void close_locked() {
    closed = true;
    senders_waiting.wake_all();
    receivers.wake_all();
  }

  // Requires `mutex`: Sent, or the refusal.
  std::optional<Error> try_send_locked(T& v) {
    if (closed) return Error::Closed;
    if (!senders_waiting.empty() || (held() >= capacity && receivers.empty())) return Error::Full;
    deliver_locked(std::move(v));
    return std::nullopt;
  }

  // Requires `mutex`: an item, or why there is none.
  std::expected<T, Error> try_recv_locked() {
    if (!queue.empty()) {
      T v = std::move(queue.front());
      queue.pop_front();
      admit_sender_locked();
      return v;
    }
    return std::unexpected(closed ? Error::Closed : Error::Empty);
  }

  std::deque<T> queue;
  std::size_t side = 0;  // items the channel's owner keeps outside `queue` (try_send_side)
  const std::size_t capacity;
  std::size_t senders = 1;
  bool closed = false;
  WaitList receivers;
  WaitList senders_waiting;
};

// One attempt of a send that may wait. `link` decides whether `w` must be queued.
template <class T>
struct SendAttempt {
  ChannelState<T>& st;
  typename ChannelState<T>::SendWaiter& w;
  T& value;
  std::optional<Error> refused;  // set when the attempt finished without sending

  // True while the sender must wait; links the waiter when `link`.
  bool operator()(bool link) {
    std::lock_guard lock(st.mutex);
    auto r = st.try_send_locked(value);
    if (!r) return false;
    if (*r == Error::Closed) {
      refused = Error::Closed;
      return false;
    }
    if (link) {
      w.value.emplace(std::move(value));
      st.senders_waiting.push_back(w);
    }
    return true;
  }

  // After a wait: the outcome of a waiter that was linked.
  std::expected<void, SendError<T>> settle(bool linked) {
    if (!linked) {
      if (refused) return std::unexpected(SendError<T>{*refused, std::move(value)});
      return {};
    }
    if (w.admitted) return {};
    return std::unexpected(SendError<T>{Error::Closed, std::move(*w.value)});
  }
};

template <class T>
awaitable<std::expected<void, SendError<T>>> channel_send(std::shared_ptr<ChannelState<T>> st, T value) {
  if (stop_may_be_undelivered()) co_await deliver_stop_here();
  typename ChannelState<T>::SendWaiter w;
  SendAttempt<T> attempt{*st, w, value, std::nullopt};
  if (!attempt(false)) co_return attempt.settle(false);
  bool linked = false;
  auto link = [&] { return linked = attempt(true); };
  co_await park(*st, w, link);
  co_return attempt.settle(linked);
}

template <class T>
struct RecvAttempt {
  ChannelState<T>& st;
  typename ChannelState<T>::RecvWaiter& w;
  std::optional<T> out;

  bool operator()(bool link) {
    std::lock_guard lock(st.mutex);
    auto r = st.try_recv_locked();
    if (r) {
      out.emplace(std::move(*r));
      return false;
    }
    if (r.error() == Error::Closed) return false;
    if (link) st.receivers.push_back(w);
    return true;
  }

  std::optional<T> settle() {
    if (out) return std::move(out);
    return std::move(w.value);
  }
};

template <class T>
awaitable<std::optional<T>> channel_recv(std::shared_ptr<ChannelState<T>> st) {
  if (stop_may_be_undelivered()) co_await deliver_stop_here();
  typename ChannelState<T>::RecvWaiter w;
  RecvAttempt<T> attempt{*st, w, std::nullopt};
  if (!attempt(false)) co_return attempt.settle();
  auto link = [&] { return attempt(true); };
  co_await park(*st, w, link);
  co_return attempt.settle();
}

template <class T>
awaitable<std::expected<std::optional<T>, TimedOut>> channel_recv_until(std::shared_ptr<ChannelState<T>> st,
                                                                      std::chrono::steady_clock::time_point deadline) {
  if (stop_may_be_undelivered()) co_await deliver_stop_here();
  typename ChannelState<T>::RecvWaiter w;
  RecvAttempt<T> attempt{*st, w, std::nullopt};
  if (!attempt(false)) co_return attempt.settle();
  if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(TimedOut{});
  auto link = [&] { return attempt(true); };
  if (co_await park_until(*st, w, link, deadline)) co_return std::unexpected(TimedOut{});
  co_return attempt.settle();
}

}  // namespace detail

// The sending side; copies share the channel. The channel closes when the last sender is
// destroyed, when any sender calls close(), or when the receiver closes or is destroyed.
// Items already queued stay receivable after the senders close.
template <class T>
class Sender {
 public:
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mutex);
      ++st_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    if (--st_->senders == 0) st_->close_locked();
  }

  // Waits for room in a bounded channel. Refused with the value when the channel is closed
  // (also while waiting). Senders that wait are admitted in the order they arrived.
  awaitable<std::expected<void, SendError<T>>> send(T value) const {
    return detail::channel_send(st_, std::move(value));
  }

  // Never waits: refused with `Full` or `Closed`, handing the value back.
  std::expected<void, SendError<T>> try_send(T value) const {
    std::lock_guard lock(st_->mutex);
    if (auto r = st_->try_send_locked(value)) return std::unexpected(SendError<T>{*r, std::move(value)});
    return {};
  }

  // As try_send, but a receiver already waiting is woken only once `wake_at` items are
  // queued (at most the capacity, or it is never woken this way): until then an item waits for
  // the receiver's next wake (another send, its deadline, a close). For items that may wait and
  // come in bursts: the receiver is woken once per `wake_at` of them instead of once each.
  // Refused with `Full` whenever the channel holds `capacity` items (queued or kept aside).
  std::expected<void, SendError<T>> try_send_quiet(T value, std::size_t wake_at) const {
    std::lock_guard lock(st_->mutex);
    if (auto r = st_->try_send_quiet_locked(value, wake_at)) return std::unexpected(SendError<T>{*r, std::move(value)});
    return {};
  }

  // Room for one item that the caller keeps outside the queue, in storage shared with the
  // receiver and guarded by the channel's lock: `store()` runs under that lock once the item is
  // admitted, and the receiver takes such items with take_side. They count against the
  // capacity and wake a waiting receiver as try_send_quiet does, but that receiver gets no
  // value: its receive returns nothing while the channel is still open. Refused with `Full` or
  // `Closed` (without calling `store`). For items cheaper to keep in a batch of their own than
  // one by one in the queue.
  template <class F>
  std::optional<Error> try_send_side(std::size_t wake_at, F&& store) const {
    std::lock_guard lock(st_->mutex);
    return st_->try_send_side_locked(wake_at, store);
  }

  // For plain threads: blocks while a bounded channel is full.
  std::expected<void, SendError<T>> blocking_send(T value) const {
    typename detail::ChannelState<T>::SendWaiter w;
    detail::SendAttempt<T> attempt{*st_, w, value, std::nullopt};
    if (!attempt(false)) return attempt.settle(false);
    bool linked = false;
    auto link = [&] { return linked = attempt(true); };
    detail::park_blocking(w, link);
    return attempt.settle(linked);
  }

  void close() const {
    std::lock_guard lock(st_->mutex);
    st_->close_locked();
  }
  bool is_closed() const {
    std::lock_guard lock(st_->mutex);
    return st_->closed;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) noexcept : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// The receiving side; one owner. Destroying it closes the channel and drops what is queued.
template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    Receiver old(std::move(*this));
    st_ = std::move(o.st_);
    return *this;
  }
  ~Receiver() {
    if (!st_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(st_->mutex);
      st_->close_locked();
      dropped.swap(st_->queue);
    }
  }

  // The next item; nullopt once the channel is closed and drained.
  awaitable<std::optional<T>> recv() const { return detail::channel_recv(st_); }

  // The same, waiting at most until `deadline`: TimedOut when nothing came by then (an item
  // sent at that moment stays queued for the next receive). One wait with its own timer, not a
  // race of two tasks as rt::timeout around recv() would be.
  awaitable<std::expected<std::optional<T>, TimedOut>> recv_until(std::chrono::steady_clock::time_point deadline) const {
    return detail::channel_recv_until(st_, deadline);
  }

  // Never waits: `Empty`, or `Closed` once closed and drained.
  std::expected<T, Error> try_recv() const {
    std::lock_guard lock(st_->mutex);
    return st_->try_recv_locked();
  }

  // Never waits: moves up to `max` queued items, oldest first, to the back of `out` under one
  // lock and returns how many; `Empty`, or `Closed` once closed and drained, when there are
  // none. For a receiver that works through bursts: one lock for the batch, not one per item.
  std::expected<std::size_t, Error> try_recv_many(std::deque<T>& out, std::size_t max) const {
    std::lock_guard lock(st_->mutex);
    if (st_->queue.empty()) return std::unexpected(st_->closed ? Error::Closed : Error::Empty);
    const std::size_t n = std::min(max, st_->queue.size());
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(std::move(st_->queue.front()));
      st_->queue.pop_front();
      st_->admit_sender_locked();
    }
    return n;
  }

  // Never waits: runs `take()` under the channel's lock to move the items kept aside out of
  // their storage, frees their room (letting waiting senders in) and returns how many there
  // were.
  template <class F>
  std::size_t take_side(F&& take) const {
    std::lock_guard lock(st_->mutex);
    const std::size_t n = st_->side;
    if (n == 0) return 0;
    take();
    st_->side = 0;
    while (!st_->senders_waiting.empty() && st_->queue.size() < st_->capacity) st_->admit_sender_locked();
    return n;
  }

  // Closed, and nothing queued or kept aside.
  bool is_closed_and_drained() const {
    std::lock_guard lock(st_->mutex);
    return st_->closed && st_->queue.empty() && st_->side == 0;
  }

  // For plain threads: blocks until an item arrives or the channel is closed and drained.
  std::optional<T> blocking_recv() const {
    typename detail::ChannelState<T>::RecvWaiter w;
    detail::RecvAttempt<T> attempt{*st_, w, std::nullopt};
    if (!attempt(false)) return attempt.settle();
    auto link = [&] { return attempt(true); };
    detail::park_blocking(w, link);
    return attempt.settle();
  }

  // Refuses further sends (waiting senders get their values back); queued items stay.
  void close() const {
    std::lock_guard lock(st_->mutex);
    st_->close_locked();
  }

  std::size_t size() const {
    std::lock_guard lock(st_->mutex);
    return st_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(std::size_t);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> unbounded_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) noexcept : st_(std::move(st)) {}
  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A channel that holds at most `capacity` items (a capacity of 0 is taken as 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel whose sends never wait; memory is the only bound.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>(std::numeric_limits<std::size_t>::max());
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace vyx::rt
