// One value, sent once, received once.
#pragma once

#include "core/rt/error.h"
#include "core/rt/join_handle.h"
#include "core/rt/wait.h"

#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace vyx::rt {

template <class T>
class OneshotSender;
template <class T>
class OneshotReceiver;

namespace detail {

template <class T>
class OneshotState final : public WaitOwner {
 public:
  // Requires `mutex`.
  std::expected<T, Error> try_take_locked() {
    if (value) {
      T v = std::move(*value);
      value.reset();
      sender_done = true;
      return v;
    }
    return std::unexpected(sender_done ? Error::Closed : Error::Empty);
  }

  std::optional<T> value;
  bool sender_done = false;  // sent, or dropped without sending
  bool receiver_closed = false;
  WaitList waiters;
};

template <class T>
struct OneshotAttempt {
  OneshotState<T>& st;
  Waiter& w;
  std::optional<std::expected<T, Error>> out;

  bool operator()(bool link) {
    std::lock_guard lock(st.mutex);
    auto r = st.try_take_locked();
    if (r || r.error() == Error::Closed) {
      out.emplace(std::move(r));
      return false;
    }
    if (link) st.waiters.push_back(w);
    return true;
  }

  std::expected<T, Error> settle() {
    if (out) return std::move(*out);
    std::lock_guard lock(st.mutex);
    return st.try_take_locked();  // woken: the value is there, or the sender is gone
  }
};

template <class T>
awaitable<std::expected<T, Error>> oneshot_recv(std::shared_ptr<OneshotState<T>> st) {
  if (stop_may_be_undelivered()) co_await deliver_stop_here();
  Waiter w;
  OneshotAttempt<T> attempt{*st, w, std::nullopt};
  if (!attempt(false)) co_return attempt.settle();
  auto link = [&] { return attempt(true); };
  co_await park(*st, w, link);
  co_return attempt.settle();
}

}  // namespace detail

// Sends the one value. Destroying it unsent makes the receiver see `Error::Closed`.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    OneshotSender old(std::move(*this));
    st_ = std::move(o.st_);
    return *this;
  }
  ~OneshotSender() { finish(); }

  // Refused, with the value, when the receiver is gone or closed, or the value was sent already.
  std::expected<void, SendError<T>> send(T value) {
    if (!st_) return std::unexpected(SendError<T>{Error::Closed, std::move(value)});
    {
      std::lock_guard lock(st_->mutex);
      if (st_->receiver_closed) return std::unexpected(SendError<T>{Error::Closed, std::move(value)});
      st_->value.emplace(std::move(value));
      st_->sender_done = true;
      st_->waiters.wake_all();
    }
    st_.reset();
    return {};
  }

  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->receiver_closed;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) noexcept : st_(std::move(st)) {}
  void finish() {
    if (!st_) return;
    std::lock_guard lock(st_->mutex);
    st_->sender_done = true;
    st_->waiters.wake_all();
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

// Receives the one value; `Error::Closed` when the sender went away without sending (or the
// value was already taken). Destroying it makes later sends fail.
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& o) noexcept {
    OneshotReceiver old(std::move(*this));
    st_ = std::move(o.st_);
    return *this;
  }
  ~OneshotReceiver() {
    if (st_) close();
  }

  awaitable<std::expected<T, Error>> recv() const { return detail::oneshot_recv(st_); }

  // Never waits: `Empty` while the sender may still send.
  std::expected<T, Error> try_recv() const {
    std::lock_guard lock(st_->mutex);
    return st_->try_take_locked();
  }

  // For plain threads.
  std::expected<T, Error> blocking_recv() const {
    detail::Waiter w;
    detail::OneshotAttempt<T> attempt{*st_, w, std::nullopt};
    if (!attempt(false)) return attempt.settle();
    auto link = [&] { return attempt(true); };
    detail::park_blocking(w, link);
    return attempt.settle();
  }

  // Refuses the send from now on; a value sent before stays receivable.
  void close() const {
    std::lock_guard lock(st_->mutex);
    st_->receiver_closed = true;
  }

 private:
  template <class U>
  friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) noexcept : st_(std::move(st)) {}
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace vyx::rt
