#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/bounded_queue.h"
#include "core/rt/notify.h"
#include "core/sharded_map.h"
#include "transport/address.h"
#include "transport/departure.h"
#include "transport/shared_bytes.h"

namespace vyx::transport {

// One sealed datagram waiting to be sent.
struct QueuedPacket {
  SocketAddress dest;
  SharedBytes data;
  std::uint64_t stream_id = 0;
  // The node the packet's stream leads to: streams of different peers with one id are apart.
  std::uint64_t peer = 0;
  // Marked once the datagram was handed to the socket (none: nobody asks when it left).
  std::shared_ptr<DepartureMark> departure;
  // The stream's weight, which a queue made for the packet takes (0 counts as 1): a stream's
  // queue forgotten while idle comes back at the weight it was opened with.
  std::uint8_t weight = 0;
  // Read from the datagram's mesh header when it is queued: the session and the packet counter
  // it was sealed with (`counted` false for a datagram without one).
  std::uint64_t session_id = 0;
  std::uint64_t counter = 0;
  bool counted = false;
};

// A scheduled stream: the peer it leads to and its id on that peer's session.
struct ScheduledStream {
  std::uint64_t peer = 0;
  std::uint64_t stream_id = 0;
  friend bool operator==(const ScheduledStream&, const ScheduledStream&) = default;
};
struct ScheduledStreamHash {
  std::size_t operator()(const ScheduledStream& k) const noexcept {
    return static_cast<std::size_t>(core::mix_hash(k.stream_id ^ core::mix_hash(k.peer)));
  }
};

// Per-stream bounded packet queues drained in weighted round-robin, so that one busy stream
// cannot starve the others: in each round a stream may send quantum x weight packets, and the
// scan's start position rotates by one per packet. Any number of producers enqueue; one
// router task dequeues. No lock is held while pushing or popping. Streams are keyed by (peer,
// stream id), so streams of different peers with the same id have queues and weights of their
// own; the owner of a stream removes its queue when it closes the stream.
//
// The packets of one session are sealed with counters from one sequence on their senders'
// threads, and the peer's replay window takes only the newest counter it saw and the 1,023
// below it. Round-robin over the session's streams alone would send a packet sealed early at
// the back of a deep queue after many sealed later on other streams, beyond that window. So
// among the queues of one peer, a queue whose head is more than kOrderSlack counters newer
// than the oldest head of the same session gives way to the queue holding that oldest head.
// Fairness between peers is unchanged, and so is each stream's order.
class FairScheduler {
 public:
  static constexpr std::uint64_t kDefaultQuantum = 16;
  static constexpr std::uint64_t kDefaultQueueCapacity = 1024;
  // How far ahead of its session's oldest queued packet a packet may leave, in counters.
  static constexpr std::uint64_t kOrderSlack = 256;
  // Every this many dequeues, the empty queues that took no packet over the last kIdleSweeps
  // sweeps are forgotten.
  static constexpr std::uint64_t kSweepEvery = 1024;
  static constexpr std::uint64_t kIdleSweeps = 16;

  // A capacity of 0 is a caller fault and aborts.
  explicit FairScheduler(std::uint64_t quantum = kDefaultQuantum, std::uint64_t queue_capacity = kDefaultQueueCapacity);

  // False when the stream's queue is full: the packet is discarded (callers treat it as
  // backpressure). A stream first seen here gets the packet's weight.
  bool enqueue(QueuedPacket packet);
  // Queues the packets of one stream (each with the same peer and stream id) in order, up to
  // what its queue has room for, with one wake-up of the dequeuing task: the number taken, a
  // prefix of `run`. The packets taken are moved from; the rest are left as they were.
  std::size_t enqueue_run(std::span<QueuedPacket> run);
  std::optional<QueuedPacket> dequeue();
  // Up to `max` packets appended to `out` in the order that as many dequeue() calls would take
  // them: the number taken. The list of streams is read and each queue looked up once for the
  // run (again when the streams change meanwhile), not once a packet.
  std::size_t dequeue_run(std::vector<QueuedPacket>& out, std::size_t max);
  // Waits until the stream's queue, full when a sender found it so, has room again: ends at the
  // first dequeue from it after the call (at once when it has room, or no queue). A sender
  // refused by a full queue waits here instead of trying again at once: on a runtime whose
  // workers all run such senders, the router that makes the room would never get its turn.
  rt::awaitable<void> wait_for_room(std::uint64_t stream_id, std::uint64_t peer = 0);
  // Sets a stream's weight (0 counts as 1), creating its queue when absent.
  void register_weight(std::uint64_t stream_id, std::uint8_t weight, std::uint64_t peer = 0);
  // Forgets a closed stream's queue with the packets still in it; false when there was none.
  bool remove_stream(std::uint64_t stream_id, std::uint64_t peer = 0);
  // Rebuilds the snapshot of stream ids after streams were added or removed.
  void note_stream_set_changed();
  // Waits for the next accepted enqueue (one stored permit: a notification given while
  // nobody waits is kept for the next waiter).
  rt::awaitable<void> wait();
  // Ends the wait (or lets the next one end at once) without a packet: the dequeuing task's
  // owner wants it to look at its stop flag.
  void wake() noexcept { notify_.notify_one(); }

  std::uint64_t total_queued() const noexcept { return total_queued_.load(std::memory_order_acquire); }
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  std::size_t stream_count() const { return streams_.size(); }
  std::optional<std::uint64_t> weight_of(std::uint64_t stream_id, std::uint64_t peer = 0) const;
  // Packets taken ahead of their stream's turn, to keep their session's counter order.
  std::uint64_t taken_for_order() const noexcept { return taken_for_order_.load(std::memory_order_relaxed); }

 private:
  struct StreamQueue {
    StreamQueue(std::uint64_t capacity, std::uint64_t w, std::uint64_t p) : queue(capacity), weight(w), peer(p) {}
    core::BoundedQueue<QueuedPacket> queue;
    std::atomic<std::uint64_t> sent_this_round{0};
    std::atomic<std::uint64_t> weight;
    // Senders wait on `room` while `room_wanted`: the next pop raises it.
    std::atomic<bool> room_wanted{false};
    rt::Notify room;
    const std::uint64_t peer;
    // Held by whoever pops or looks at the head: the dequeuing task, or a close draining it.
    std::atomic<bool> consuming{false};
    // The sweep count at the queue's last enqueue (or its making): a stream that waits for
    // credit between its runs keeps its queue instead of having it made again (1,024 cells)
    // after every sweep.
    std::atomic<std::uint64_t> used_at_sweep{0};
  };
  // The queues of one peer's streams and the oldest counter last seen at the head of one of
  // them (of `session`): newer heads only follow, so it stays a lower bound until looked at
  // again. Only the dequeuing task uses these; their queues stay held until it sees the next
  // change of the streams (a sweep lets go of them first).
  struct OrderGroup {
    std::vector<std::shared_ptr<StreamQueue>> queues;
    std::uint64_t session = 0;
    std::uint64_t oldest = 0;
    bool known = false;
  };
  using Map = core::ShardedMap<ScheduledStream, std::shared_ptr<StreamQueue>, ScheduledStreamHash>;
  using Snapshot = std::shared_ptr<const std::vector<ScheduledStream>>;
  // What one run of dequeues knows of the streams: the list it read, at which generation, and
  // the queues of the list looked up so far (a null one was not found).
  struct Pass {
    Snapshot list;
    std::uint64_t generation = 0;
    std::vector<std::shared_ptr<StreamQueue>> queues;
    std::vector<bool> looked;
  };

  std::shared_ptr<StreamQueue> find(const ScheduledStream& key) const;
  std::shared_ptr<StreamQueue> find_or_add(const ScheduledStream& key, std::uint8_t weight);
  std::optional<QueuedPacket> pop_from(StreamQueue& q);
  // Pops from `q`, or from the queue of the same session whose head is far older.
  std::optional<QueuedPacket> take(const std::shared_ptr<StreamQueue>& q);
  // The queue `q` gives way to, if any (none while its head is within the slack).
  std::shared_ptr<StreamQueue> oldest_if_far_behind(const std::shared_ptr<StreamQueue>& q);
  void refresh_groups();
  // Records that `q` took a packet (or was made) at the current sweep; written only when it
  // changes, as every enqueue calls it.
  void mark_used(StreamQueue& q) const noexcept {
    const std::uint64_t now = sweeps_.load(std::memory_order_relaxed);
    if (q.used_at_sweep.load(std::memory_order_relaxed) != now) q.used_at_sweep.store(now, std::memory_order_relaxed);
  }
  void sweep();
  // Reads the list of streams afresh into `pass`.
  void begin_pass(Pass& pass) const;
  const std::shared_ptr<StreamQueue>& queue_at(Pass& pass, std::size_t i) const;
  // One dequeue, with what `pass` knows.
  std::optional<QueuedPacket> next(Pass& pass);

  rt::Notify notify_;
  std::atomic<Snapshot> active_streams_;
  std::atomic<std::uint64_t> generation_{0};
  std::uint64_t quantum_;
  std::uint64_t queue_capacity_;
  std::atomic<std::uint64_t> cursor_{0};
  std::atomic<std::uint64_t> dequeue_calls_{0};
  std::atomic<std::uint64_t> total_queued_{0};
  std::atomic<std::uint64_t> taken_for_order_{0};
  std::atomic<std::uint64_t> sweeps_{0};
  Map streams_;
  boost::unordered_flat_map<std::uint64_t, OrderGroup> groups_;
  std::uint64_t groups_generation_ = ~std::uint64_t{0};
};

}  // namespace vyx::transport
