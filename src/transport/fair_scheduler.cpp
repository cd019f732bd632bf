#include "transport/fair_scheduler.h"

#include <limits>

#include "core/abort.h"

namespace vyx::transport {

namespace {

std::uint64_t budget_of(std::uint64_t quantum, std::uint64_t weight) {
  std::uint64_t b;
  if (__builtin_mul_overflow(quantum, std::max<std::uint64_t>(weight, 1), &b)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return b;
}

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

std::shared_ptr<FairScheduler::StreamQueue> FairScheduler::find_or_add(const ScheduledStream& key) {
  if (auto q = find(key)) return q;
  bool created = false;
  auto q = streams_.write(key, [&](Map::Map& m) {
    auto it = m.find(key);
    if (it == m.end()) {
      it = m.emplace(key, std::make_shared<StreamQueue>(queue_capacity_, 1)).first;
      created = true;
    }
    return it->second;
  });
  if (created) note_stream_set_changed();
  return q;
}

bool FairScheduler::enqueue(QueuedPacket packet) {
  return enqueue_run(std::span<QueuedPacket>(&packet, 1)) == 1;  // the newest packet is the one dropped
}

std::size_t FairScheduler::enqueue_run(std::span<QueuedPacket> run) {
  if (run.empty()) return 0;
  auto q = find_or_add(ScheduledStream{run.front().peer, run.front().stream_id});
  // Counted before they are visible: a dequeue racing with the pushes never takes the count
  // below what is queued.
  total_queued_.fetch_add(run.size(), std::memory_order_acq_rel);
  std::size_t taken = 0;
  while (taken < run.size() && q->queue.try_push(run[taken])) ++taken;
  if (taken < run.size()) total_queued_.fetch_sub(run.size() - taken, std::memory_order_acq_rel);
  if (taken == 0) return 0;
  notify_.notify_one();
  return taken;
}

void FairScheduler::register_weight(std::uint64_t stream_id, std::uint8_t weight, std::uint64_t peer) {
  const std::uint64_t w = std::max<std::uint8_t>(weight, 1);
  const ScheduledStream key{peer, stream_id};
  const bool created = streams_.write(key, [&](Map::Map& m) {
    auto it = m.find(key);
    if (it != m.end()) {
      it->second->weight.store(w, std::memory_order_relaxed);
      return false;
    }
    m.emplace(key, std::make_shared<StreamQueue>(queue_capacity_, w));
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
  while (removed->queue.try_pop()) ++dropped;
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

rt::awaitable<void> FairScheduler::wait_for_room(std::uint64_t stream_id, std::uint64_t peer) {
  auto q = find(ScheduledStream{peer, stream_id});
  if (!q) co_return;
  // Wanted before the look: a pop after it raises the signal (its stored permit ends the wait).
  q->room_wanted.store(true, std::memory_order_seq_cst);
  if (q->queue.size_approx() < q->queue.capacity()) co_return;
  co_await q->room.notified();
}

std::optional<QueuedPacket> FairScheduler::pop_from(StreamQueue& q) {
  auto p = q.queue.try_pop();
  if (!p) return std::nullopt;
  if (q.room_wanted.load(std::memory_order_seq_cst) && q.room_wanted.exchange(false, std::memory_order_seq_cst)) {
    q.room.notify_waiters();
    q.room.notify_one();
  }
  q.sent_this_round.fetch_add(1, std::memory_order_relaxed);
  total_queued_.fetch_sub(1, std::memory_order_acq_rel);
  cursor_.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void FairScheduler::sweep() {
  bool removed = false;
  streams_.for_each_shard_mut([&](Map::Map& m) {
    // Held by the map alone: no enqueue is between its look-up and its push.
    const auto n = boost::unordered::erase_if(
        m, [](const auto& kv) { return kv.second.use_count() == 1 && kv.second->queue.empty_approx(); });
    removed = removed || n > 0;
  });
  if (removed) note_stream_set_changed();
}

std::optional<QueuedPacket> FairScheduler::dequeue() {
  if (dequeue_calls_.fetch_add(1, std::memory_order_relaxed) % kSweepEvery == kSweepEvery - 1) sweep();

  const Snapshot list = active_streams_.load(std::memory_order_acquire);
  if (list->empty()) return std::nullopt;
  const std::size_t n = list->size();
  std::size_t start = cursor_.load(std::memory_order_relaxed) % n;
  for (std::size_t i = 0; i < n; ++i) {
    auto q = find((*list)[(start + i) % n]);
    if (!q) continue;
    if (q->sent_this_round.load(std::memory_order_relaxed) >= budget_of(quantum_, q->weight.load())) continue;
    if (auto p = pop_from(*q)) return p;
  }

  // Every backlogged stream spent its budget: a new round begins.
  const Snapshot again = active_streams_.load(std::memory_order_acquire);
  bool backlog = false;
  std::vector<std::shared_ptr<StreamQueue>> queues;
  queues.reserve(again->size());
  for (const ScheduledStream& id : *again) {
    auto q = find(id);
    if (q) {
      q->sent_this_round.store(0, std::memory_order_relaxed);
      backlog = backlog || !q->queue.empty_approx();
    }
    queues.push_back(std::move(q));
  }
  if (!backlog || queues.empty()) return std::nullopt;
  start = cursor_.load(std::memory_order_relaxed) % queues.size();
  for (std::size_t i = 0; i < queues.size(); ++i) {
    auto& q = queues[(start + i) % queues.size()];
    if (!q) continue;
    if (auto p = pop_from(*q)) return p;
  }
  return std::nullopt;
}

}  // namespace vyx::transport
