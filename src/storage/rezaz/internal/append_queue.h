#pragma once

// Appends written together. Each single append of a persistent log writes three files (its
// payload, its index record, its timestamp), and a write costs about the same whatever its
// size, so appends that come while another one is being written wait here and are then written
// together: one write per file for all of them.
//
// One caller at a time writes (the writer). A caller that finds no writer becomes it and
// writes its own append at once, alone: a lone appender never queues nor waits. Callers that
// come while a writer is busy queue and wait, each on a word of its own (QueueNode::wait).
// When the writer's own append is done, it writes everything queued meanwhile as one group,
// wakes those callers, and hands the writer's part to the first caller that queued while that
// group was written, which writes itself and the rest as one group and goes on the same way.
// So each caller writes at most two groups before it returns, and queued callers are written
// in the order they came.
//
// Each caller returns only once its own append has been written (or refused): `alone` and
// `group` leave every item's result in the item before the queue wakes its caller. `group`
// must not throw; an exception from `alone` reaches its caller, and the queue goes on without
// it.

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "storage/rezaz/internal/wake_word.h"

namespace vyx::rezaz::detail {

// The queue's part of an item: where its caller waits.
class QueueNode {
 public:
  enum State : std::uint32_t { kWaiting = WakeWord::kWaiting, kDone, kWrite };

  // Wakes the caller with `s`; the caller may leave (and its item go) from then on.
  void wake(State s) noexcept { word_.wake(s); }
  // A queued caller waits for one group's writes (three writes, some 10-20 us), about half
  // of what a sleeping thread's wake-up costs on a virtual machine: so it first spins for a
  // little longer than a group takes. Callers that a sync's flush served come back together
  // and queue behind one another here, and each wake-up saved brings the next flush closer
  // (8 writers on one log: 60-65 us from one flush's end to the next one's start, 85-100
  // without the spin).
  State wait() noexcept { return static_cast<State>(word_.wait(std::chrono::microseconds(30))); }

 private:
  WakeWord word_;
};

template <std::derived_from<QueueNode> Item>
class AppendQueue {
 public:
  // Returns once `item` has been written: by `alone(item)` on this thread when no writer was
  // busy, or as one of a `group(std::span<Item* const>)` run by whichever caller writes.
  template <class Alone, class Group>
  void run(Item& item, Alone&& alone, Group&& group);

  // Test hooks: while held, every caller queues; release hands the queue to its first caller,
  // which writes them all as one group. Hold only while no writer is busy.
  void hold_for_test() {
    std::lock_guard lock(mu_);
    writing_ = true;
  }
  std::size_t queued_for_test() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }
  void release_for_test() { hand_over(); }

 private:
  // Moves the queued callers into `batch_` (the writer's own, so that groups reuse it).
  void take_queue();
  // Ends this caller's turn as writer: the first queued caller becomes the writer, or nobody.
  void hand_over();
  template <class Group>
  void write_batch(Group& group, Item* self);

  std::mutex mu_;
  // Guarded by mu_.
  bool writing_ = false;
  std::vector<Item*> queue_;
  // Used only by the writer.
  std::vector<Item*> batch_;
};

template <std::derived_from<QueueNode> Item>
void AppendQueue<Item>::take_queue() {
  std::lock_guard lock(mu_);
  batch_.insert(batch_.end(), queue_.begin(), queue_.end());
  queue_.clear();
}

template <std::derived_from<QueueNode> Item>
void AppendQueue<Item>::hand_over() {
  Item* next = nullptr;
  {
    std::lock_guard lock(mu_);
    if (queue_.empty()) {
      writing_ = false;
    } else {
      next = queue_.front();
      queue_.erase(queue_.begin());
    }
  }
  if (next != nullptr) next->wake(QueueNode::kWrite);
}

template <std::derived_from<QueueNode> Item>
template <class Group>
void AppendQueue<Item>::write_batch(Group& group, Item* self) {
  group(std::span<Item* const>(batch_));
  for (Item* i : batch_) {
    if (i != self) i->wake(QueueNode::kDone);
  }
  batch_.clear();
}

template <std::derived_from<QueueNode> Item>
template <class Alone, class Group>
void AppendQueue<Item>::run(Item& item, Alone&& alone, Group&& group) {
  std::unique_lock lock(mu_);
  if (writing_) {
    queue_.push_back(&item);
    lock.unlock();
    if (item.wait() == QueueNode::kDone) return;
    // Handed the writer's part: this caller and those queued behind it, as one group.
    batch_.push_back(&item);
    take_queue();
    write_batch(group, &item);
  } else {
    writing_ = true;
    lock.unlock();
    struct Turn {
      AppendQueue* q;
      ~Turn() {
        if (q != nullptr) q->hand_over();
      }
    } turn{this};
    alone(item);
    turn.q = nullptr;
  }
  take_queue();
  if (!batch_.empty()) write_batch(group, nullptr);
  hand_over();
}

}  // namespace vyx::rezaz::detail
