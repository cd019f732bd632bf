#pragma once

// The bounded change broadcast of an adapter: after every folded event the fold sends its seq.
// Each subscription reads in order; one that falls more than kCapacity notices behind loses
// the oldest and continues with the next it can read. Closing ends every subscription once it
// has read what is left; `stop` closes it for a fold that ended on its own (no close), which
// folds nothing more, and keeps how far it got for the subscriptions to say.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/rt/watch.h"

namespace vyx::zuzove::detail {

class ChangeBroadcast : public std::enable_shared_from_this<ChangeBroadcast> {
 public:
  static constexpr std::size_t kCapacity = 64;

  ChangeBroadcast() : bell_(rt::watch<std::uint64_t>(0).first) {}

  void send(std::uint64_t seq) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      ring_[total_ % kCapacity] = seq;
      ++total_;
    }
    bell_.send_modify([](std::uint64_t& v) { ++v; });
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    bell_.send_modify([](std::uint64_t& v) { ++v; });
  }
  // Closes it as a fold that stopped after folding through `folded_through` (none: nothing);
  // a broadcast already closed stays as it was.
  void stop(std::optional<std::uint64_t> folded_through) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
      stopped_ = true;
      folded_through_ = folded_through;
    }
    bell_.send_modify([](std::uint64_t& v) { ++v; });
  }

  class Subscription {
   public:
    // The next notice, or nullopt once the broadcast is closed and nothing is left.
    rt::awaitable<std::optional<std::uint64_t>> next() {
      for (;;) {
        (void)rx_.borrow_and_update();
        if (auto v = poll()) co_return *v;
        if (ended_) co_return std::nullopt;
        if (!co_await rx_.changed()) co_return std::nullopt;
      }
    }
    // A notice if one is queued; sets ended() once closed and drained.
    std::optional<std::uint64_t> poll() {
      std::lock_guard lock(b_->mu_);
      if (pos_ < b_->total_) {
        if (b_->total_ - pos_ > kCapacity) pos_ = b_->total_ - kCapacity;
        return b_->ring_[pos_++ % kCapacity];
      }
      if (b_->closed_) ended_ = true;
      return std::nullopt;
    }
    bool ended() const noexcept { return ended_; }
    // Once ended: whether the fold stopped on its own, and how far it had folded then.
    std::optional<std::optional<std::uint64_t>> stopped() const {
      std::lock_guard lock(b_->mu_);
      if (!b_->stopped_) return std::nullopt;
      return b_->folded_through_;
    }

   private:
    friend class ChangeBroadcast;
    Subscription(std::shared_ptr<ChangeBroadcast> b, std::uint64_t pos)
        : b_(std::move(b)), rx_(b_->bell_.subscribe()), pos_(pos) {}
    std::shared_ptr<ChangeBroadcast> b_;
    rt::WatchReceiver<std::uint64_t> rx_;
    std::uint64_t pos_;
    bool ended_ = false;
  };

  // Receives the notices sent from now on.
  Subscription subscribe() {
    std::lock_guard lock(mu_);
    return Subscription(shared_from_this(), total_);
  }

 private:
  std::mutex mu_;
  std::array<std::uint64_t, kCapacity> ring_{};
  std::uint64_t total_ = 0;
  bool closed_ = false;
  bool stopped_ = false;
  std::optional<std::uint64_t> folded_through_;
  rt::WatchSender<std::uint64_t> bell_;
};

}  // namespace vyx::zuzove::detail
