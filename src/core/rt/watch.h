// A single slot holding the latest value, with a version counter and change notification.
#pragma once

#include "core/rt/error.h"
#include "core/rt/join_handle.h"
#include "core/rt/wait.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <utility>

namespace vyx::rt {

template <class T>
class WatchSender;
template <class T>
class WatchReceiver;

namespace detail {

template <class T>
class WatchState final : public WaitOwner {
 public:
  explicit WatchState(T initial) : value(std::move(initial)) {}
  T value;
  std::uint64_t version = 0;  // bumped by every send
  bool sender_alive = true;
  WaitList waiters;
};

template <class T>
awaitable<std::expected<void, Error>> watch_changed(std::shared_ptr<WatchState<T>> st, std::uint64_t& seen) {
  if (stop_may_be_undelivered()) co_await deliver_stop_here();
  Waiter w;
  // True while the receiver must wait; on false `result` holds the outcome.
  std::expected<void, Error> result;
  auto attempt = [&](bool link) {
    std::lock_guard lock(st->mutex);
    if (st->version != seen) {
      seen = st->version;
      result = {};
      return false;
    }
    if (!st->sender_alive) {
      result = std::unexpected(Error::Closed);
      return false;
    }
    if (link) st->waiters.push_back(w);
    return true;
  };
  if (!attempt(false)) co_return result;
  for (;;) {
    bool parked = false;
    auto link = [&] { return parked = attempt(true); };
    co_await park(*st, w, link);
    if (!parked || !attempt(false)) co_return result;
  }
}

}  // namespace detail

// Publishes values. Receivers always see the latest one; intermediate values may be skipped.
// Destroying the sender makes waiting receivers see `Error::Closed` (the last value stays
// readable). Values are copied out under a lock: T should be cheap to copy (or a shared_ptr).
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& o) noexcept {
    WatchSender old(std::move(*this));
    st_ = std::move(o.st_);
    return *this;
  }
  ~WatchSender() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    st_->sender_alive = false;
    st_->waiters.wake_all();
  }

  void send(T value) const {
    send_modify([&](T& v) { v = std::move(value); });
  }
  // Changes the value in place under the lock; `fn` must not touch this channel.
  template <class F>
  void send_modify(F&& fn) const {
    std::lock_guard lock(st_->mutex);
    std::forward<F>(fn)(st_->value);
    ++st_->version;
    st_->waiters.wake_all();
  }

  T borrow() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(st_->mutex);
    return st_->version;
  }
  // A receiver that has seen the current value.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_, version()); }

 private:
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) noexcept : st_(std::move(st)) {}
  std::shared_ptr<detail::WatchState<T>> st_;
};

// Reads the latest value and waits for newer ones. Copies keep their own seen version. One
// receiver object is used by one task at a time and must outlive its `changed()` wait.
template <class T>
class WatchReceiver {
 public:
  // Completes once a value newer than the last seen one exists (marking it seen), or with
  // `Error::Closed` when the sender is gone and nothing newer is left.
  awaitable<std::expected<void, Error>> changed() { return detail::watch_changed(st_, seen_); }

  bool has_changed() const {
    std::lock_guard lock(st_->mutex);
    return st_->version != seen_;
  }
  T borrow() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }
  T borrow_and_update() {
    std::lock_guard lock(st_->mutex);
    seen_ = st_->version;
    return st_->value;
  }
  std::uint64_t seen_version() const noexcept { return seen_; }
  // The sender is gone: no value newer than the current one can come.
  bool sender_gone() const {
    std::lock_guard lock(st_->mutex);
    return !st_->sender_alive;
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen) noexcept
      : st_(std::move(st)), seen_(seen) {}
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_;
};

// The initial value counts as seen by the first receiver.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

}  // namespace vyx::rt
