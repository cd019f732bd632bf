/*
 * Shares one sender among per-stream packet queues in rounds, each stream being allowed quantum
 * times weight packets a round. Enqueuing finds or creates the stream's queue, counts the packets
 * and wakes a consumer; dequeuing walks a snapshot of the stream list from a moving cursor and
 * takes one packet per step. Before a packet leaves, take may pick another queue of the same peer
 * whose head has a much lower counter, which keeps a session's counters roughly in order on the
 * wire. Each change to the stream set raises a generation number, by which snapshots, passes and
 * order groups notice that they are stale. Idle queues are swept from the dequeue path.
 */
#include "transport/fair_scheduler.h"

#include <limits>
#include <thread>

#include "core/abort.h"
#include "core/endian.h"
#include "transport/header.h"

namespace vyx::transport {

namespace {

// The packets a stream may send in one round: quantum 4 and weight 3 give 12, and weight 0 counts
// as 1. An overflowing product becomes the maximum, since a wrapped one could be tiny or 0 and
// starve the heaviest streams.
std::uint64_t budget_of(std::uint64_t quantum, std::uint64_t weight) {
  std::uint64_t b;
  if (__builtin_mul_overflow(quantum, std::max<std::uint64_t>(weight, 1), &b)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return b;
}

// Reads the session and counter a sealed mesh datagram carries in its header.
void note_counter(QueuedPacket& p) {
  const ByteView v = p.data.view();
  // A packet that leaves by one of these returns is not marked as counted here; at the head of a
  // queue, an uncounted packet takes no part in the ordering by counter.
  if (v.size() < HEADER_SIZE) return;
  const std::uint8_t* b = v.data();
  if (core::load_le<std::uint16_t>(b + header_offset::kMagic) != HEADER_MAGIC) return;
  if ((b[header_offset::kFlags] & kFlagHandshake) != 0) return;
  p.session_id = core::load_le<std::uint64_t>(b + header_offset::kSessionId);
  p.counter = core::load_le<std::uint64_t>(b + header_offset::kPacketCounter);
  p.counted = true;
}

// Holds a queue's consuming side: pops and looks at the head never run side by side.
class Consuming {
 public:
  // Spins until the flag is free, so the guarded section must stay short. It is not recursive: a
  // second guard on the same flag in one thread would wait forever.
  explicit Consuming(std::atomic<bool>& flag) : flag_(flag) {
    while (flag_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  ~Consuming() { flag_.store(false, std::memory_order_release); }
  Consuming(const Consuming&) = delete;
  Consuming& operator=(const Consuming&) = delete;

 private:
  std::atomic<bool>& flag_;
};

// Counters are compared only between heads of the same session.
struct Head {
  std::uint64_t session = 0;
  std::uint64_t counter = 0;
};

}  // namespace

FairScheduler::FairScheduler(std::uint64_t quantum, std::uint64_t queue_capacity)
    : active_streams_(std::make_shared<const std::vector<ScheduledStream>>()),
      quantum_(quantum),
      queue_capacity_(queue_capacity) {
  if (queue_capacity == 0) {
    core::bug("FairScheduler queue capacity must be non-zero");
  }
}

std::shared_ptr<FairScheduler::StreamQueue> FairScheduler::find(const ScheduledStream& key) const {
  return streams_.read(key, [](const std::shared_ptr<StreamQueue>* q) {
    return q ? *q : std::shared_ptr<StreamQueue>();
  });
}

// The weight is used only when the queue is created; an existing one keeps its weight until
// register_weight changes it.
std::shared_ptr<FairScheduler::StreamQueue> FairScheduler::find_or_add(const ScheduledStream& key, std::uint8_t weight) {
  if (auto q = find(key)) return q;
  bool created = false;
  auto q = streams_.write(key, [&](Map::Map& m) {
    // Looked up again under write access, as another thread may have added the stream since the
    // find above.
    auto it = m.find(key);
    if (it == m.end()) {
      it = m.emplace(key, std::make_shared<StreamQueue>(queue_capacity_, std::max<std::uint8_t>(weight, 1), key.peer)).first;
      mark_used(*it->second);
      created = true;
    }
    return it->second;
  });
  // Called after the write has ended, because the rebuild visits the shards of this same map.
  if (created) note_stream_set_changed();
  return q;
}

bool FairScheduler::enqueue(QueuedPacket packet) {
  return enqueue_run(std::span<QueuedPacket>(&packet, 1)) == 1;  // the newest packet is the one dropped
}

std::size_t FairScheduler::enqueue_run(std::span<QueuedPacket> run) {
  if (run.empty()) return 0;
  // The whole run goes to the queue of its first packet, so all its packets must share that peer
  // and stream. Holding the pointer also keeps sweep from erasing the queue before the pushes.
  auto q = find_or_add(ScheduledStream{run.front().peer, run.front().stream_id}, run.front().weight);
  mark_used(*q);
  // Counted before they are visible: a dequeue racing with the pushes never takes the count
  // below what is queued.
  total_queued_.fetch_add(run.size(), std::memory_order_acq_rel);
  std::size_t taken = 0;
  while (taken < run.size()) {
    note_counter(run[taken]);
    // The first refusal ends the run, so no later packet overtakes it. With 5 packets and room for
    // 3, the total rises by 5, falls by 2 and the call returns 3.
    if (!q->queue.try_push(run[taken])) break;
    ++taken;
  }
  if (taken < run.size()) total_queued_.fetch_sub(run.size() - taken, std::memory_order_acq_rel);
  if (taken == 0) return 0;
  // One signal stands for the whole run, so a woken consumer has to dequeue until nothing is left,
  // not one packet per signal.
  notify_.notify_one();
  return taken;
}

// May come before the stream's first packet: the queue is then created empty, with its weight in
// place.
void FairScheduler::register_weight(std::uint64_t stream_id, std::uint8_t weight, std::uint64_t peer) {
  const std::uint64_t w = std::max<std::uint8_t>(weight, 1);
  const ScheduledStream key{peer, stream_id};
  const bool created = streams_.write(key, [&](Map::Map& m) {
    auto it = m.find(key);
    if (it != m.end()) {
      it->second->weight.store(w, std::memory_order_relaxed);
      mark_used(*it->second);
      return false;
    }
    mark_used(*m.emplace(key, std::make_shared<StreamQueue>(queue_capacity_, w, peer)).first->second);
    return true;
  });
  if (created) note_stream_set_changed();
}

bool FairScheduler::remove_stream(std::uint64_t stream_id, std::uint64_t peer) {
  const ScheduledStream key{peer, stream_id};
  std::shared_ptr<StreamQueue> removed = streams_.write(key, [&](Map::Map& m) {
    auto it = m.find(key);
    if (it == m.end()) return std::shared_ptr<StreamQueue>();
    auto q = std::move(it->second);
    m.erase(it);
    return q;
  });
  if (!removed) return false;
  note_stream_set_changed();
  // The packets left behind are no longer counted; a racing pop takes at most what it found.
  std::uint64_t dropped = 0;
  {
    const Consuming hold(removed->consuming);
    while (removed->queue.try_pop()) ++dropped;
  }
  if (dropped) total_queued_.fetch_sub(dropped, std::memory_order_acq_rel);
  // A sender waiting for room in it looks again, and finds its stream gone.
  removed->room.notify_waiters();
  removed->room.notify_one();
  return true;
}

std::optional<std::uint64_t> FairScheduler::weight_of(std::uint64_t stream_id, std::uint64_t peer) const {
  auto q = find(ScheduledStream{peer, stream_id});
  return q ? std::optional<std::uint64_t>(q->weight.load()) : std::nullopt;
}

// To be called after the map has changed, as the new snapshot is copied from the map.
void FairScheduler::note_stream_set_changed() {
  generation_.fetch_add(1, std::memory_order_acq_rel);
  for (;;) {
    const std::uint64_t g = generation_.load(std::memory_order_acquire);
    auto ids = std::make_shared<std::vector<ScheduledStream>>();
    streams_.for_each_shard([&](const Map::Map& m) {
      for (const auto& [id, q] : m) ids->push_back(id);
    });
    active_streams_.store(std::move(ids), std::memory_order_release);
    // A change that raced with this rebuild rebuilds again, so the last snapshot is current.
    if (generation_.load(std::memory_order_acquire) == g) return;
  }
}

rt::awaitable<void> FairScheduler::wait() { return notify_.notified(); }

// Returns at once for an unknown stream. Its end promises no room, since another sender may fill
// the place first; the caller tries its push again.
rt::awaitable<void> FairScheduler::wait_for_room(std::uint64_t stream_id, std::uint64_t peer) {
  auto q = find(ScheduledStream{peer, stream_id});
  if (!q) co_return;
  // Wanted before the look: a pop after it raises the signal (its stored permit ends the wait).
  q->room_wanted.store(true, std::memory_order_seq_cst);
  if (q->queue.size_approx() < q->queue.capacity()) co_return;
  co_await q->room.notified();
}

std::optional<QueuedPacket> FairScheduler::pop_from(StreamQueue& q) {
  std::optional<QueuedPacket> p;
  {
    const Consuming hold(q.consuming);
    p = q.queue.try_pop();
  }
  if (!p) return std::nullopt;
  // The plain load spares most pops a write to the shared flag, and the exchange lets just one of
  // several racing pops raise the signal.
  if (q.room_wanted.load(std::memory_order_seq_cst) && q.room_wanted.exchange(false, std::memory_order_seq_cst)) {
    // The first call reaches senders already waiting; the second leaves a permit for one that has
    // found the queue full but not yet begun to wait.
    q.room.notify_waiters();
    q.room.notify_one();
  }
  // Charged to the queue the packet came from, also when take chose it for its order. Moving the
  // cursor below makes the next search start one stream further on.
  q.sent_this_round.fetch_add(1, std::memory_order_relaxed);
  total_queued_.fetch_sub(1, std::memory_order_acq_rel);
  cursor_.fetch_add(1, std::memory_order_relaxed);
  return p;
}

namespace {

std::optional<Head> head_of(const core::BoundedQueue<QueuedPacket>& queue, std::atomic<bool>& consuming) {
  std::optional<Head> h;
  const Consuming hold(consuming);
  queue.peek_front([&](const QueuedPacket& p) {
    if (p.counted) h = Head{p.session_id, p.counter};
  });
  return h;
}

}  // namespace

// The generation is read before the map, so a change during the rebuild leaves the stored number
// behind and the next call rebuilds again. The groups have no lock here, so dequeues must not run
// side by side.
void FairScheduler::refresh_groups() {
  const std::uint64_t g = generation_.load(std::memory_order_acquire);
  if (g == groups_generation_) return;
  groups_generation_ = g;
  // From the map, which a change reaches before it counts a generation.
  boost::unordered_flat_map<std::uint64_t, OrderGroup> fresh;
  streams_.for_each_shard([&](const Map::Map& m) {
    for (const auto& [id, q] : m) fresh[id.peer].queues.push_back(q);
  });
  // What was known of a session's oldest head stays a lower bound across the change.
  for (auto& [peer, group] : fresh) {
    if (auto it = groups_.find(peer); it != groups_.end()) {
      group.session = it->second.session;
      group.oldest = it->second.oldest;
      group.known = it->second.known;
    }
  }
  groups_ = std::move(fresh);
}

std::shared_ptr<FairScheduler::StreamQueue> FairScheduler::oldest_if_far_behind(const std::shared_ptr<StreamQueue>& q) {
  const auto head = head_of(q->queue, q->consuming);
  if (!head) return nullptr;
  refresh_groups();
  const auto it = groups_.find(q->peer);
  // With a single queue for the peer there is no other head to fall behind.
  if (it == groups_.end() || it->second.queues.size() < 2) return nullptr;
  OrderGroup& group = it->second;
  // Spares reading every head of the peer. While later packets of a session carry higher counters,
  // the remembered oldest is at or below the real one, so a gap within the slack against it is
  // within the slack against the real one too. With 100 remembered, a head up to 100 + kOrderSlack
  // passes here, and the next higher one causes a scan.
  if (group.known && group.session == head->session &&
      (head->counter <= group.oldest || head->counter - group.oldest <= kOrderSlack)) {
    return nullptr;
  }
  std::shared_ptr<StreamQueue> oldest;
  // Starts at this head's own counter and only goes down, so the subtraction at the end cannot
  // wrap.
  std::uint64_t lowest = head->counter;
  for (const auto& other : group.queues) {
    if (other == q) continue;
    const auto h = head_of(other->queue, other->consuming);
    if (h && h->session == head->session && h->counter < lowest) {
      lowest = h->counter;
      oldest = other;
    }
  }
  group.session = head->session;
  group.oldest = lowest;
  group.known = true;
  return head->counter - lowest > kOrderSlack ? oldest : nullptr;
}

// The older queue is used even if its budget for the round is spent. If it was emptied since its
// head was read, the packet comes from `q` after all.
std::optional<QueuedPacket> FairScheduler::take(const std::shared_ptr<StreamQueue>& q) {
  if (const auto older = oldest_if_far_behind(q)) {
    if (auto p = pop_from(*older)) {
      taken_for_order_.fetch_add(1, std::memory_order_relaxed);
      return p;
    }
  }
  return pop_from(*q);
}

// A swept stream loses its registered weight with its queue; if it returns, its weight is that of
// its first new packet or of a new register_weight.
void FairScheduler::sweep() {
  const std::uint64_t this_sweep = sweeps_.fetch_add(1, std::memory_order_relaxed) + 1;
  bool removed = false;
  streams_.for_each_shard_mut([&](Map::Map& m) {
    // Held by the map alone: no enqueue is between its look-up and its push.
    const auto n = boost::unordered::erase_if(m, [&](const auto& kv) {
      const bool idle = this_sweep - kv.second->used_at_sweep.load(std::memory_order_relaxed) >= kIdleSweeps;
      return idle && kv.second.use_count() == 1 && kv.second->queue.empty_approx();
    });
    removed = removed || n > 0;
  });
  if (removed) note_stream_set_changed();
}

void FairScheduler::begin_pass(Pass& pass) const {
  // The generation first: a change after it is seen at the next look, never missed.
  pass.generation = generation_.load(std::memory_order_acquire);
  pass.list = active_streams_.load(std::memory_order_acquire);
  pass.queues.assign(pass.list->size(), nullptr);
  pass.looked.assign(pass.list->size(), false);
}

// Looks each stream up at most once per pass, and only when the walk reaches it. `looked` tells a
// stream that is gone (null) from one not yet looked up. The reference points into the pass and is
// invalid once begin_pass refills it.
const std::shared_ptr<FairScheduler::StreamQueue>& FairScheduler::queue_at(Pass& pass, std::size_t i) const {
  if (!pass.looked[i]) {
    pass.queues[i] = find((*pass.list)[i]);
    pass.looked[i] = true;
  }
  return pass.queues[i];
}

std::optional<QueuedPacket> FairScheduler::dequeue() {
  Pass pass;
  begin_pass(pass);
  return next(pass);
}

// Appends to `out` without clearing it. All packets share one pass, so queues already looked up
// are reused while the stream set stays the same.
std::size_t FairScheduler::dequeue_run(std::vector<QueuedPacket>& out, std::size_t max) {
  Pass pass;
  begin_pass(pass);
  std::size_t taken = 0;
  for (; taken < max; ++taken) {
    auto p = next(pass);
    if (!p) break;
    out.push_back(std::move(*p));
  }
  return taken;
}

std::optional<QueuedPacket> FairScheduler::next(Pass& pass) {
  // fetch_add gives the count before this call, so the calls numbered kSweepEvery, twice that and
  // so on do the sweep. Calls that find nothing count as well.
  if (dequeue_calls_.fetch_add(1, std::memory_order_relaxed) % kSweepEvery == kSweepEvery - 1) {
    // The sweep forgets only queues nobody holds: the pass and the groups let go of theirs
    // first (the groups are rebuilt at their next look).
    pass.queues.clear();
    // Only the queue lists are emptied; each group's session and oldest counter stay, for
    // refresh_groups to carry over.
    for (auto& [peer, group] : groups_) group.queues.clear();
    groups_generation_ = ~std::uint64_t{0};
    sweep();
    begin_pass(pass);
  } else if (generation_.load(std::memory_order_acquire) != pass.generation) {
    begin_pass(pass);
  }

  const std::size_t n = pass.list->size();
  if (n == 0) return std::nullopt;
  // With 3 streams and the cursor at 7, the walk visits 1, 2, 0.
  std::size_t start = cursor_.load(std::memory_order_relaxed) % n;
  for (std::size_t i = 0; i < n; ++i) {
    const auto& q = queue_at(pass, (start + i) % n);
    if (!q) continue;
    // With quantum 2 and weights 1 and 3, two streams that stay backlogged send 2 and 6 packets in
    // a round.
    if (q->sent_this_round.load(std::memory_order_relaxed) >= budget_of(quantum_, q->weight.load())) continue;
    if (auto p = take(q)) return p;
  }

  // Every backlogged stream spent its budget: a new round begins, over the streams as they are now.
  begin_pass(pass);
  const std::size_t m = pass.list->size();
  bool backlog = false;
  for (std::size_t i = 0; i < m; ++i) {
    if (const auto& q = queue_at(pass, i)) {
      // Reset for empty streams too. Budget left unused is not saved up, so a stream that was
      // quiet cannot burst beyond its share later.
      q->sent_this_round.store(0, std::memory_order_relaxed);
      backlog = backlog || !q->queue.empty_approx();
    }
  }
  if (!backlog || m == 0) return std::nullopt;
  start = cursor_.load(std::memory_order_relaxed) % m;
  // Budgets were just cleared, so this walk does not check them. It can still find nothing if a
  // queue seen with packets was emptied meanwhile, for instance by remove_stream.
  for (std::size_t i = 0; i < m; ++i) {
    const auto& q = queue_at(pass, (start + i) % m);
    if (!q) continue;
    if (auto p = take(q)) return p;
  }
  return std::nullopt;
}

}  // namespace vyx::transport
