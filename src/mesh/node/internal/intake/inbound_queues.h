// The events the node's receive path took in for the bus, waiting for the bus to poll them:
// one queue per shard, created on first use, each bounded. An event that finds its queue full
// is dropped and counted; polling removes what it returns. The events of a reliable stream are
// never dropped: their packets' credit waits with them and goes back to their sender only as a
// poll takes them, so each such stream holds at most its window here.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "bus/adapter/adapter.h"
#include "core/sharded_map.h"
#include "core/stored_event.h"
#include "mesh/node/inbound_queue_stats.h"
#include "transport/shared_bytes.h"

namespace vyx::transport {
class StreamState;
}

namespace vyx::mesh::node::intake {

// The credit of a packet whose events wait in a queue: `bytes` of the stream's window, given
// back to its sender once a poll has taken the packet's last event.
struct HeldCredit {
  std::shared_ptr<transport::StreamState> stream;
  std::uint64_t session_id = 0;
  std::uint64_t stream_id = 0;
  std::uint64_t bytes = 0;
};

// Thread-safe: any number of producers and pollers at once. Every event goes to exactly one
// poller, in first-in first-out order within its shard.
class InboundQueues {
 public:
  // A poll reserves room for at most this many events up front.
  static constexpr std::uint64_t kMaxReserve = 1000;

  // The most bytes of events one shard's queue holds: past it a packet's events are dropped and
  // counted as for a full queue (a held packet's, past four times it), however few they are.
  // Counted in events alone, a queue of events in pieces (up to 8 MiB each) could be made to hold
  // 65,536 of them.
  static constexpr std::uint64_t kDefaultMaxShardBytes = 256ull << 20;

  InboundQueues(std::uint16_t num_shards, std::uint64_t capacity_per_shard,
                std::uint64_t max_bytes_per_shard = kDefaultMaxShardBytes);
  ~InboundQueues();
  InboundQueues(const InboundQueues&) = delete;
  InboundQueues& operator=(const InboundQueues&) = delete;

  // The shard of a stream: stream id modulo the shard count (0 when the count is 0).
  std::uint16_t shard_for(std::uint64_t stream_id) const noexcept;
  // Queues the event on its stream's shard (its shard_id is set to that shard). False, and
  // counted as dropped, when that queue already holds capacity_per_shard events.
  bool push(std::uint64_t stream_id, core::StoredEvent event);
  // The complete frames among the first `event_count` of an opened packet (each a 4-byte
  // little-endian length and its bytes), as one entry: the poll that takes them makes their
  // records, on the poller's thread, with the id "sequence:index" and `sequence` as their
  // insertion time. The entry keeps `frames`' buffer while it is at least half a packet's
  // payload and copies smaller ones, so that a queue of small packets never holds a receive
  // buffer each. Frames that find the queue full are dropped and counted; returns how many
  // events were queued. A packet that comes with its `credit` is queued whole while its shard
  // holds less than four times its capacity (and at least 65,536 events): its sender's window
  // already bounds it, and the larger bound holds only a sender that overruns its window.
  // While its shard holds few events (kFreeFlowEvents, at most a quarter of the capacity, and
  // kFreeFlowBytes of them) the consumer keeps up, and the packet's credit need not wait for
  // it: it is not kept with the packet, and `credit_now` is set, for the caller to give it back
  // at once. A sender then waits for no poll, whose cadence would otherwise hold its stream to
  // one window per poll. (The bytes matter for events in pieces: the last piece's packet is
  // all the credit such an event holds, so a count alone let a consumer that stopped polling
  // be sent thousands of them.)
  std::size_t push_packet(std::uint64_t stream_id, std::uint64_t sequence, const transport::SharedBytes& frames,
                          std::uint16_t event_count, std::optional<HeldCredit> credit = std::nullopt,
                          bool* credit_now = nullptr);
  static constexpr std::uint64_t kFreeFlowEvents = 8192;
  static constexpr std::uint64_t kFreeFlowBytes = 8ull << 20;
  // Removes up to `limit` of the shard's oldest events. next_id is the last one's id; has_more
  // tells whether events are left. A shard never used gives an empty page. The credit of the
  // packets whose last event this poll took is added to `released`, when given.
  bus::ShardPollResult poll(std::uint16_t shard, std::uint64_t limit, std::vector<HeldCredit>* released = nullptr);

  InboundQueueStats stats() const noexcept;
  std::uint64_t capacity_per_shard() const noexcept { return capacity_; }

 private:
  struct ShardQueue;
  using Map = core::ShardedMap<std::uint16_t, std::shared_ptr<ShardQueue>, std::hash<std::uint16_t>>;

  std::shared_ptr<ShardQueue> find(std::uint16_t shard) const;
  std::shared_ptr<ShardQueue> find_or_create(std::uint16_t shard);

  std::uint16_t num_shards_;
  std::uint64_t capacity_;
  std::uint64_t max_bytes_;
  Map queues_;
  std::atomic<std::uint64_t> enqueued_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> held_{0};
};

}  // namespace vyx::mesh::node::intake
