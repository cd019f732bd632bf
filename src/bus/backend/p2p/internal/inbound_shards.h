#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bus/adapter/adapter.h"
#include "bus/event.h"
#include "bus/backend/p2p/internal/transport.h"
#include "transport/header.h"

namespace vyx::bus::backend::p2p {

// The received events of the point-to-point adapter, one queue per inbound shard. Every event
// gets an id "P:I" from its shard's own packet counter P (the I-th event of the P-th packet the
// shard received) and an insertion time strictly increasing within the shard, so ids and
// times grow in queue order whatever stream the packet came on. Reading does not consume: a
// poll returns events after its cursor and releases only what that cursor has passed (the
// consumer has seen it), so events the bus's poll merger fetched but did not hand out are read
// again by the next poll. Writers (the receive workers) and any number of polls, each shard
// behind its own mutex.
//
// The memory held is bounded: every held packet counts as the buffer it keeps
// (kHeldPacketBytes), and writers ask has_room() before they store. Writers check and store in
// two steps, so the total may pass the limit by one packet per concurrent writer.
//
// A stored packet's plaintext is copied into a buffer of the shards' own: the receive buffer
// goes back to the socket's reader at once. The buffers come from slabs of kSlabBuffers,
// mapped with their pages already present (a fault per fresh page cost the receiving thread
// more than opening the packet), and a buffer a poll releases serves a later packet. The
// slabs stay until the shards are dropped: the memory kept is the most that was ever held at
// once (bounded, like what is held, by the limit), rounded up to a slab.
class InboundShards {
 public:
  static constexpr std::size_t kHeldPacketBytes = MAX_PACKET_SIZE;
  static constexpr std::size_t kSlabBuffers = 128;

  explicit InboundShards(std::uint16_t num_shards,
                         std::uint64_t max_held_bytes = std::numeric_limits<std::uint64_t>::max());

  std::uint16_t num_shards() const noexcept { return static_cast<std::uint16_t>(shards_.size()); }

  // Whether one more packet may be stored.
  bool has_room() const noexcept { return held_bytes() + kHeldPacketBytes <= max_held_bytes_; }
  std::uint64_t held_bytes() const noexcept { return held_bytes_.load(std::memory_order_acquire); }

  // Appends the events of one delivered packet's plaintext (framed as the packet header's
  // `event_count` events; complete ones only, as EventFrame::read_events reads them), in
  // packet order. They stay in the packet's buffer until a poll copies them out. Returns how
  // many events were stored.
  std::size_t deliver(std::uint16_t shard, SharedBytes plaintext, std::uint16_t event_count);

  // Up to `limit` events after `cursor` (from the front without one). A cursor in the pair
  // form releases every event up to it first; any other cursor is compared as text and
  // releases nothing. next_id is the last returned id; has_more tells whether events remain
  // after the returned ones. The events are written into `buffer`, emptied first: a caller may
  // hand back the vector of an earlier poll to have its memory used again.
  bus::ShardPollResult poll(std::uint16_t shard, const std::optional<std::string>& cursor, std::uint64_t limit,
                            std::vector<bus::StoredEvent> buffer = {});

  // Events of the shard not yet released; read without the shard's lock.
  std::size_t pending(std::uint16_t shard) const;

 private:
  // One received packet's events. Immutable once queued, so polls copy events out of it
  // without holding the shard's lock.
  struct Packet {
    std::uint64_t number = 0;
    std::uint64_t first_ts = 0;  // event i has first_ts + i
    SharedBytes plaintext;
    std::size_t count = 0;
  };
  using SharedPacket = std::shared_ptr<const Packet>;
  struct Shard {
    mutable std::mutex mutex;
    std::deque<SharedPacket> packets;
    std::size_t front_released = 0;  // events of the front packet a cursor has passed
    // Changed under the mutex, read without it: a poll of a shard with nothing held returns
    // at once, so that a consumer polling in a loop does not contend with the receiving thread
    // for the lock.
    std::atomic<std::size_t> pending{0};
    std::uint64_t next_packet = 0;
    std::uint64_t last_ts = 0;
  };
  // Packet buffers (kHeldPacketBytes each) carved from slabs; shared with the buffers'
  // deleters, which may run after the shards are gone.
  struct BufferPool {
    BufferPool() = default;
    BufferPool(const BufferPool&) = delete;
    BufferPool& operator=(const BufferPool&) = delete;
    ~BufferPool();
    std::uint8_t* take();
    void give(std::uint8_t* p) noexcept;
    std::mutex mutex;
    std::vector<std::uint8_t*> free;
    std::vector<std::pair<void*, bool>> slabs;  // each slab, and whether it is a mapping
  };
  SharedBytes copy_to_buffer(ByteView plaintext);

  std::vector<std::unique_ptr<Shard>> shards_;
  std::shared_ptr<BufferPool> buffers_;
  std::uint64_t max_held_bytes_;
  std::atomic<std::uint64_t> held_bytes_{0};
};

}  // namespace vyx::bus::backend::p2p
