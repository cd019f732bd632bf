#include "mesh/node/intake/inbound_queues.h"

#include <algorithm>
#include <array>
#include <mutex>

namespace vyx::mesh::node::intake {

namespace {

constexpr std::size_t kSegmentSlots = 128;
// A poll moves events out in runs of at most this many, so that the receive path never waits
// long for the lock behind a large poll.
constexpr std::size_t kPollRun = 256;

struct Segment {
  std::array<core::StoredEvent, kSegmentSlots> slots;
  std::size_t head = 0;  // the next slot to take
  std::size_t tail = 0;  // the next slot to fill
  std::unique_ptr<Segment> next;
};

}  // namespace

// A list of fixed segments of events under one lock: queueing allocates nothing while a spare
// segment is at hand (an emptied one is kept), where a node per event cost an allocation and a
// free on the other thread. `size` is what the capacity bounds.
struct InboundQueues::ShardQueue {
  std::mutex mutex;
  std::unique_ptr<Segment> first;  // the oldest events
  Segment* last = nullptr;         // where new events go
  std::unique_ptr<Segment> spare;
  std::uint64_t size = 0;

  void push(core::StoredEvent&& e) {
    if (!last || last->tail == kSegmentSlots) {
      std::unique_ptr<Segment> s = spare ? std::move(spare) : std::make_unique<Segment>();
      s->head = s->tail = 0;
      Segment* raw = s.get();
      if (last) {
        last->next = std::move(s);
      } else {
        first = std::move(s);
      }
      last = raw;
    }
    last->slots[last->tail++] = std::move(e);
    ++size;
  }

  core::StoredEvent pop() {
    core::StoredEvent e = std::move(first->slots[first->head++]);
    --size;
    if (first->head == kSegmentSlots) {
      std::unique_ptr<Segment> done = std::move(first);
      first = std::move(done->next);
      if (!first) last = nullptr;
      if (!spare) spare = std::move(done);
    } else if (size == 0) {
      first->head = first->tail = 0;
    }
    return e;
  }
};

InboundQueues::InboundQueues(std::uint16_t num_shards, std::uint64_t capacity_per_shard)
    : num_shards_(num_shards), capacity_(capacity_per_shard) {}

InboundQueues::~InboundQueues() = default;

std::uint16_t InboundQueues::shard_for(std::uint64_t stream_id) const noexcept {
  if (num_shards_ == 0) return 0;
  return static_cast<std::uint16_t>(stream_id % num_shards_);
}

std::shared_ptr<InboundQueues::ShardQueue> InboundQueues::find(std::uint16_t shard) const {
  return queues_.read(shard, [](const std::shared_ptr<ShardQueue>* q) { return q ? *q : nullptr; });
}

std::shared_ptr<InboundQueues::ShardQueue> InboundQueues::find_or_create(std::uint16_t shard) {
  if (auto q = find(shard)) return q;
  return queues_.write(shard, [&](Map::Map& m) {
    auto& slot = m[shard];
    if (!slot) slot = std::make_shared<ShardQueue>();
    return slot;
  });
}

bool InboundQueues::push(std::uint64_t stream_id, core::StoredEvent event) {
  const std::uint16_t shard = shard_for(stream_id);
  auto q = find_or_create(shard);
  event.shard_id = shard;
  {
    std::lock_guard lock(q->mutex);
    if (q->size >= capacity_) {
      dropped_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    q->push(std::move(event));
  }
  enqueued_.fetch_add(1, std::memory_order_relaxed);
  held_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

std::size_t InboundQueues::push_all(std::uint64_t stream_id, std::span<core::StoredEvent> events) {
  if (events.empty()) return 0;
  const std::uint16_t shard = shard_for(stream_id);
  auto q = find_or_create(shard);
  std::size_t queued = 0;
  {
    std::lock_guard lock(q->mutex);
    for (core::StoredEvent& e : events) {
      if (q->size >= capacity_) break;
      e.shard_id = shard;
      q->push(std::move(e));
      ++queued;
    }
  }
  if (queued < events.size()) dropped_.fetch_add(events.size() - queued, std::memory_order_relaxed);
  enqueued_.fetch_add(queued, std::memory_order_relaxed);
  held_.fetch_add(queued, std::memory_order_relaxed);
  return queued;
}

bus::ShardPollResult InboundQueues::poll(std::uint16_t shard, std::uint64_t limit) {
  bus::ShardPollResult out;
  auto q = find(shard);
  if (!q) return out;
  if (limit > 0) out.events.reserve(static_cast<std::size_t>(std::min(limit, kMaxReserve)));
  for (;;) {
    std::lock_guard lock(q->mutex);
    const std::uint64_t want = limit - out.events.size();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>({want, q->size, kPollRun}));
    for (std::size_t i = 0; i < n; ++i) out.events.push_back(q->pop());
    held_.fetch_sub(n, std::memory_order_relaxed);
    if (n < kPollRun || out.events.size() == limit) {
      out.has_more = q->size > 0;
      break;
    }
  }
  if (!out.events.empty()) out.next_id = out.events.back().id;
  return out;
}

InboundQueueStats InboundQueues::stats() const noexcept {
  return {enqueued_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
          held_.load(std::memory_order_relaxed)};
}

}  // namespace vyx::mesh::node::intake
