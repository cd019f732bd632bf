#pragma once

// Group commit: the durable points of many callers served by few flushes. Writers count each
// write once its bytes have reached the files; a caller of `commit` needs a flush that started
// after every write counted before its call. One caller at a time runs the flush (the leader);
// callers that come while it runs wait, and when it ends it wakes those it covered and hands
// the lead to one of those it did not, whose flush then covers every one of them. So each
// commit still returns only after a flush that covers its caller's writes, and a burst of
// concurrent callers costs two flushes where it cost one per caller.
//
// Callers that a flush served tend to come straight back with their next write, and while they
// write, the callers it left waiting would start the next flush without them: the callers would
// split into two groups taking turns, each flush serving half of them. So a leader first
// gathers: it waits for the callers the previous flush served to come back (and for those that
// flush left waiting), but no longer than half that flush's length (at most 2 ms), and only
// right after it. A lone caller, who is all the previous flush served, never waits. Each
// waiting caller waits on a word of its own and is woken alone, so that a flush's end does not
// send every waiting thread after one mutex.
//
// A waiting caller first spins by yields (on a spinning place, rt::SpinPlace, so that a flusher
// or leader sharing its processor runs) for about as long as the
// flushes it may wait for take, twice the last one's length (at most 1 ms), and only then
// sleeps. While a flush runs the processors have nothing else to do for its callers, and a
// caller that sleeps through it costs the round a wake-up at its end: with 8 writers on two
// processors the last of them came back 66 us after a flush ended when they slept, and the
// wake-ups lay on that path one after another. A gathering leader spins the same way (within
// its gathering's bound) and is not woken by the last caller to come: it sees it come.
//
// A flush covers the writes counted when it starts (their bytes are in the files by then). A
// failed flush fails every commit it covered and advances nothing, so the next commit flushes
// again. The count starts one write ahead of the flushes: the first commit always flushes,
// covering whatever the files held when they were opened.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/rt/spin.h"
#include "storage/rezaz/error.h"
#include "storage/rezaz/internal/wake_word.h"

namespace vyx::rezaz::detail {

class GroupCommit {
 public:
  // Counts one write whose bytes have reached the files.
  void written() noexcept { written_.fetch_add(1, std::memory_order_acq_rel); }

  // Returns once a flush that covers every write counted before this call has ended, with
  // that flush's result; at once when one has already succeeded. `flush` (returning
  // RezazResult<void>) runs on the calling thread when it leads, never two at once.
  template <class Flush>
  RezazResult<void> commit(Flush&& flush);

  // Flushes that have run (succeeded or not), for tests and figures.
  std::uint64_t flushes() const noexcept { return flushes_.load(std::memory_order_acquire); }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::microseconds kMaxSpin{1000};
  enum State : std::uint32_t { kWaiting = WakeWord::kWaiting, kDone, kLead };

  struct Waiter {
    explicit Waiter(std::uint64_t t) : target(t) {}
    // Wakes the waiter with `s`; the waiter may leave (and its object go) from then on.
    void wake(State s) noexcept { word.wake(s); }
    // Spins by yields: a flush's length of pauses would hold the processor from a flusher or a
    // gathering leader that shares it.
    State wait(std::chrono::microseconds spin) noexcept { return static_cast<State>(word.wait(spin, true)); }

    const std::uint64_t target;  // the writes its caller needs covered
    WakeWord word;
    std::optional<RezazError> error;  // set before the wake-up
  };

  // Waits (mu_ held) for the callers the last flush served, or left waiting, to be here.
  void gather(std::unique_lock<std::mutex>& lock);

  std::atomic<std::uint64_t> written_{1};
  std::atomic<std::uint64_t> flushes_{0};
  std::mutex mu_;
  std::condition_variable gathered_;
  // Guarded by mu_.
  bool leading_ = false;
  std::uint64_t durable_ = 0;  // writes covered by a flush that succeeded
  std::vector<Waiter*> waiting_;  // the leader not among them
  // Of the last flush: the callers it served, those it left waiting, how long it took and
  // when it ended.
  std::size_t served_ = 0;
  std::size_t left_ = 0;
  Clock::duration took_{};
  Clock::time_point ended_{};
  // While a leader gathers: how many callers (itself included) it waits for, and whether they
  // are all here (set under mu_, read by the spinning leader without it).
  std::size_t awaited_ = 0;
  std::atomic<bool> gathered_all_{false};
};

inline void GroupCommit::gather(std::unique_lock<std::mutex>& lock) {
  const std::size_t expected = served_ + left_;
  constexpr Clock::duration kMaxGather = std::chrono::milliseconds(2);
  const auto until = ended_ + std::min(took_ / 2, kMaxGather);
  if (waiting_.size() + 1 >= expected || Clock::now() >= until) return;
  awaited_ = expected;
  gathered_all_.store(false, std::memory_order_relaxed);
  lock.unlock();
  {
    rt::SpinPlace place;
    if (place) {
      while (!gathered_all_.load(std::memory_order_acquire) && Clock::now() < until && rt::spin_yield()) {
      }
    }
  }
  lock.lock();
  gathered_.wait_until(lock, until, [&] { return waiting_.size() + 1 >= expected; });
  awaited_ = 0;
}

template <class Flush>
RezazResult<void> GroupCommit::commit(Flush&& flush) {
  Waiter me(written_.load(std::memory_order_acquire));
  std::unique_lock lock(mu_);
  if (durable_ >= me.target) return {};
  if (leading_) {
    waiting_.push_back(&me);
    if (awaited_ != 0 && waiting_.size() + 1 == awaited_) {
      gathered_all_.store(true, std::memory_order_release);
      gathered_.notify_one();
    }
    const auto spin = std::min(std::chrono::duration_cast<std::chrono::microseconds>(2 * took_), kMaxSpin);
    lock.unlock();
    if (me.wait(spin) == kDone) {
      if (me.error) return std::unexpected(std::move(*me.error));
      return {};
    }
    lock.lock();  // handed the lead
  } else {
    leading_ = true;
  }

  gather(lock);
  // Read after this caller's own target, so the flush always covers its leader.
  const std::uint64_t covers = written_.load(std::memory_order_acquire);
  lock.unlock();
  const auto started = Clock::now();
  RezazResult<void> r = flush();
  const auto ended = Clock::now();
  flushes_.fetch_add(1, std::memory_order_acq_rel);

  std::vector<Waiter*> served;
  Waiter* next = nullptr;
  lock.lock();
  if (r && covers > durable_) durable_ = covers;
  std::erase_if(waiting_, [&](Waiter* w) {
    if (w->target > covers) return false;
    served.push_back(w);
    return true;
  });
  served_ = served.size() + 1;
  left_ = waiting_.size();
  took_ = ended - started;
  ended_ = ended;
  if (waiting_.empty()) {
    leading_ = false;
  } else {
    next = waiting_.front();
    waiting_.erase(waiting_.begin());
  }
  lock.unlock();
  for (Waiter* w : served) {
    if (!r) w->error = r.error();
    w->wake(kDone);
  }
  if (next != nullptr) next->wake(kLead);
  return r;
}

}  // namespace vyx::rezaz::detail
