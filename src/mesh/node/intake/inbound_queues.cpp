#include "mesh/node/intake/inbound_queues.h"

#include <boost/lockfree/queue.hpp>

#include <algorithm>

namespace vyx::mesh::node::intake {

// The lock-free queue holds owned pointers; `size` bounds it, counted before the push so that
// concurrent producers cannot overshoot the capacity together.
struct InboundQueues::ShardQueue {
  boost::lockfree::queue<core::StoredEvent*> queue{64};
  std::atomic<std::uint64_t> size{0};

  ~ShardQueue() {
    core::StoredEvent* e = nullptr;
    while (queue.pop(e)) delete e;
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
  if (q->size.fetch_add(1, std::memory_order_acq_rel) >= capacity_) {
    q->size.fetch_sub(1, std::memory_order_acq_rel);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  event.shard_id = shard;
  q->queue.push(new core::StoredEvent(std::move(event)));
  enqueued_.fetch_add(1, std::memory_order_relaxed);
  held_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

bus::ShardPollResult InboundQueues::poll(std::uint16_t shard, std::uint64_t limit) {
  bus::ShardPollResult out;
  auto q = find(shard);
  if (!q) return out;
  if (limit > 0) out.events.reserve(static_cast<std::size_t>(std::min(limit, kMaxReserve)));
  for (std::uint64_t i = 0; i < limit; ++i) {
    core::StoredEvent* e = nullptr;
    if (!q->queue.pop(e)) break;
    q->size.fetch_sub(1, std::memory_order_acq_rel);
    held_.fetch_sub(1, std::memory_order_relaxed);
    std::unique_ptr<core::StoredEvent> owned(e);
    out.next_id = owned->id;
    out.events.push_back(std::move(*owned));
  }
  // A producer counts its event before pushing it, so `size` may run ahead of what a pop can
  // see yet; either way more is on its way to this shard.
  out.has_more = q->size.load(std::memory_order_acquire) > 0;
  return out;
}

InboundQueueStats InboundQueues::stats() const noexcept {
  return {enqueued_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
          held_.load(std::memory_order_relaxed)};
}

}  // namespace vyx::mesh::node::intake
