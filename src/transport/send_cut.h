// The owner's end of a message in pieces that may be stopped part-way: once cut, no further
// piece of the message is handed to its stream. What left before the cut stays on the stream
// (resent until acknowledged, as any packet); the receiver holds those pieces until its
// assembly time-out and never takes them for part of another message (each message has an id
// of its own). A cut that comes once the last piece has left changes nothing.
#pragma once

#include "core/rt/notify.h"

#include <atomic>
#include <string_view>

namespace vyx::transport {

// The capability tag of a node whose reply streams drop the first pieces of a message no longer
// wanted (its call given up) instead of holding what follows behind them: only such a peer is
// sent a message cut short. Toward any other a message, once begun, goes whole.
inline constexpr std::string_view kCutMessagesTag = "vyx.transport.cut_messages@1";

// Thread-safe; the sends of the message wait for it, the owner cuts it.
class SendCut {
 public:
  // Also wakes a send of the message waiting (for its turn on the stream, for credit or room),
  // which then ends at once rather than at the end of its wait.
  void cut() {
    cut_.store(true, std::memory_order_release);
    made_.notify_waiters();
    made_.notify_one();  // for a wait that begins between its look at is_cut() and its sleep
  }
  bool is_cut() const noexcept { return cut_.load(std::memory_order_acquire); }
  // Completes once cut (at once when it is): raced with a send's wait.
  rt::awaitable<void> made() const {
    if (is_cut()) co_return;
    co_await made_.notified();
  }

 private:
  std::atomic<bool> cut_{false};
  mutable rt::Notify made_;
};

}  // namespace vyx::transport
