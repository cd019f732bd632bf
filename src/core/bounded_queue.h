#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <utility>

namespace vyx::core {

// The system's bounded multi-producer multi-consumer FIFO, without locks (Vyukov's array
// queue, counting turns): each cell carries a sequence number telling producers and consumers
// whose turn it is, so a push and a pop each cost one compare-and-swap on their own counter.
// Any capacity above 0 works, 1 included. A full queue refuses the push and leaves the value
// with the caller.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity), cells_(new Cell[capacity]) {
    for (std::size_t i = 0; i < capacity; ++i) cells_[i].sequence.store(0, std::memory_order_relaxed);
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;
  ~BoundedQueue() {
    while (try_pop()) {
    }
  }

  // False when the queue is full; `value` is then left as it was.
  bool try_push(T& value) {
    std::size_t pos = enqueue_pos_.load(std::memory_order_relaxed);
    Cell* cell;
    std::size_t turn;
    for (;;) {
      cell = &cells_[pos % capacity_];
      turn = empty_turn(pos);
      const std::size_t seq = cell->sequence.load(std::memory_order_acquire);
      const auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(turn);
      if (dif == 0) {
        if (enqueue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return false;  // the cell still holds the value of the previous lap
      } else {
        pos = enqueue_pos_.load(std::memory_order_relaxed);
      }
    }
    new (cell->storage) T(std::move(value));
    cell->sequence.store(turn + 1, std::memory_order_release);
    return true;
  }

  std::optional<T> try_pop() {
    std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    Cell* cell;
    std::size_t turn;
    for (;;) {
      cell = &cells_[pos % capacity_];
      turn = empty_turn(pos) + 1;
      const std::size_t seq = cell->sequence.load(std::memory_order_acquire);
      const auto dif = static_cast<std::intptr_t>(seq) - static_cast<std::intptr_t>(turn);
      if (dif == 0) {
        if (dequeue_pos_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
      } else if (dif < 0) {
        return std::nullopt;  // nothing pushed into this cell on this lap yet
      } else {
        pos = dequeue_pos_.load(std::memory_order_relaxed);
      }
    }
    T* slot = std::launder(reinterpret_cast<T*>(cell->storage));
    std::optional<T> out(std::move(*slot));
    slot->~T();
    cell->sequence.store(turn + 1, std::memory_order_release);
    return out;
  }

  // Calls f with the oldest value, when there is one, and tells whether there was. Only for a
  // queue with one consumer at a time: no pop may run alongside, while pushes may.
  template <class F>
  bool peek_front(F&& f) const {
    const std::size_t pos = dequeue_pos_.load(std::memory_order_relaxed);
    const Cell& cell = cells_[pos % capacity_];
    if (cell.sequence.load(std::memory_order_acquire) != empty_turn(pos) + 1) return false;
    f(*std::launder(reinterpret_cast<const T*>(cell.storage)));
    return true;
  }

  // A moment's estimate; exact only while nobody pushes or pops.
  bool empty_approx() const noexcept {
    return enqueue_pos_.load(std::memory_order_acquire) == dequeue_pos_.load(std::memory_order_acquire);
  }
  // How many values are in the queue; as exact as empty_approx.
  std::size_t size_approx() const noexcept {
    const std::size_t out = dequeue_pos_.load(std::memory_order_acquire);
    const std::size_t in = enqueue_pos_.load(std::memory_order_acquire);
    return in > out ? in - out : 0;
  }
  std::size_t capacity() const noexcept { return capacity_; }

 private:
  struct Cell {
    std::atomic<std::size_t> sequence;
    alignas(T) unsigned char storage[sizeof(T)];
  };
  // A cell's sequence on lap L (position / capacity) is 2L while it waits for its push and
  // 2L + 1 while it holds the value; the pop makes it 2(L + 1). Two states per lap keep a full
  // cell apart from an empty one even when one cell is the whole queue.
  std::size_t empty_turn(std::size_t pos) const noexcept { return 2 * (pos / capacity_); }

  const std::size_t capacity_;
  std::unique_ptr<Cell[]> cells_;
  alignas(64) std::atomic<std::size_t> enqueue_pos_{0};
  alignas(64) std::atomic<std::size_t> dequeue_pos_{0};
};

}  // namespace vyx::core
