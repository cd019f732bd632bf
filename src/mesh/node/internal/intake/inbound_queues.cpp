#include "mesh/node/internal/intake/inbound_queues.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <mutex>
#include <vector>

#include "core/endian.h"
#include "transport/header.h"

namespace vyx::mesh::node::intake {

namespace {

constexpr std::size_t kSegmentSlots = 128;
// A poll moves events out in runs of at most this many, so that the receive path never waits
// long for the lock behind a large poll.
constexpr std::size_t kPollRun = 256;
// A packet's frames of at least this many bytes stay in the buffer they arrived in; smaller
// ones are copied, so that no entry keeps more than twice its bytes alive.
constexpr std::size_t kKeepBufferFrom = transport::MAX_PAYLOAD_SIZE / 2;
constexpr std::size_t kFrameLengthSize = 4;

// Either one event, or events of one packet still in their frames: a packet's records are
// made when they are polled, on the poller's thread, which then also frees them. Made on the
// receive thread, each record cost an allocation there and a free on the other thread, the
// most expensive way through the allocator.
struct Entry {
  core::StoredEvent event;        // the event, when count == 0
  transport::SharedBytes frames;  // else the packet's frames not taken yet, and nothing after them
  std::uint64_t sequence = 0;
  std::uint16_t first = 0;  // the index in its packet of the first frame in `frames`
  std::uint16_t count = 0;
  std::optional<HeldCredit> credit;  // goes with the packet's last event

  std::uint64_t events() const noexcept { return count == 0 ? 1 : count; }
  std::uint64_t bytes() const noexcept { return count == 0 ? event.raw.size() : frames.size(); }
};

struct Segment {
  std::array<Entry, kSegmentSlots> slots;
  std::size_t head = 0;  // the next slot to take
  std::size_t tail = 0;  // the next slot to fill
  std::unique_ptr<Segment> next;
};

// Where the complete frames among the first `limit` of `frames` end, and how many there are.
struct FrameRun {
  std::size_t end = 0;
  std::uint16_t count = 0;
};

FrameRun complete_frames(ByteView frames, std::size_t limit) {
  FrameRun run;
  const std::size_t size = frames.size();
  while (run.count < limit && size - run.end >= kFrameLengthSize) {
    const std::uint32_t len = core::load_le<std::uint32_t>(frames.data() + run.end);
    if (size - run.end - kFrameLengthSize < len) break;
    run.end += kFrameLengthSize + len;
    ++run.count;
  }
  return run;
}

// The record of a packet's event: id "sequence:index", the packet's sequence as insertion time.
void fill_record(core::StoredEvent& e, std::uint64_t sequence, std::uint16_t index, ByteView bytes,
                 std::uint16_t shard) {
  char id[48];
  char* const index_at = std::to_chars(id, id + 20, sequence).ptr + 1;  // 20 digits hold any u64
  index_at[-1] = ':';
  e.id.assign(id, std::to_chars(index_at, id + sizeof id, index).ptr);
  e.raw.assign(bytes.begin(), bytes.end());
  e.insertion_ts = sequence;
  e.shard_id = shard;
}

void append_records(std::vector<core::StoredEvent>& out, Entry&& entry, std::uint16_t shard) {
  if (entry.count == 0) {
    out.push_back(std::move(entry.event));
    return;
  }
  const std::uint8_t* const p = entry.frames.data();
  std::size_t pos = 0;
  for (std::uint16_t i = 0; i < entry.count; ++i) {
    const std::uint32_t len = core::load_le<std::uint32_t>(p + pos);
    pos += kFrameLengthSize;
    fill_record(out.emplace_back(), entry.sequence, static_cast<std::uint16_t>(entry.first + i), ByteView(p + pos, len), shard);
    pos += len;
  }
}

}  // namespace

// A list of fixed segments of entries under one lock: queueing allocates nothing while a spare
// segment is at hand (an emptied one is kept), where a node per event cost an allocation and a
// free on the other thread. `size` counts events, and is what the capacity bounds; `bytes`
// counts their bytes (the frames of the packets held whole, with their length prefixes).
struct InboundQueues::ShardQueue {
  std::mutex mutex;
  std::unique_ptr<Segment> first;  // the oldest events
  Segment* last = nullptr;         // where new events go
  std::unique_ptr<Segment> spare;
  std::uint64_t size = 0;
  std::uint64_t bytes = 0;

  void push(Entry&& e) {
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
    size += e.events();
    bytes += e.bytes();
    last->slots[last->tail++] = std::move(e);
  }

  // Takes the oldest entry whole when it holds at most `most` events, else its first `most`.
  Entry take(std::uint64_t most) {
    Entry& head = first->slots[first->head];
    if (head.events() > most) {
      const FrameRun run = complete_frames(head.frames.view(), most);
      Entry part;
      part.frames = head.frames.slice(0, run.end);
      part.sequence = head.sequence;
      part.first = head.first;
      part.count = run.count;  // the credit stays with the rest
      head.frames = head.frames.slice(run.end, head.frames.size() - run.end);
      head.first = static_cast<std::uint16_t>(head.first + run.count);
      head.count = static_cast<std::uint16_t>(head.count - run.count);
      size -= run.count;
      bytes -= std::min<std::uint64_t>(bytes, run.end);
      return part;
    }
    Entry e = std::move(head);
    head = Entry{};  // a moved-from entry would keep its packet's buffer alive in the slot
    size -= e.events();
    bytes -= std::min(bytes, e.bytes());
    if (++first->head == kSegmentSlots) {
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

InboundQueues::InboundQueues(std::uint16_t num_shards, std::uint64_t capacity_per_shard,
                             std::uint64_t max_bytes_per_shard)
    : num_shards_(num_shards), capacity_(capacity_per_shard), max_bytes_(max_bytes_per_shard) {}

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
    q->push(Entry{.event = std::move(event)});
  }
  enqueued_.fetch_add(1, std::memory_order_relaxed);
  held_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

namespace {
// Held packets stop at four times the capacity, and never below 65,536 events, so that a small
// queue still holds a full window of small events.
constexpr std::uint64_t kHeldBoundFactor = 4;
constexpr std::uint64_t kHeldBoundFloor = 65'536;
std::uint64_t held_bound(std::uint64_t capacity) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t scaled = capacity > kMax / kHeldBoundFactor ? kMax : capacity * kHeldBoundFactor;
  return std::max(scaled, kHeldBoundFloor);
}
std::uint64_t held_bound_bytes(std::uint64_t max_bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return max_bytes > kMax / kHeldBoundFactor ? kMax : max_bytes * kHeldBoundFactor;
}
}  // namespace

std::size_t InboundQueues::push_packet(std::uint64_t stream_id, std::uint64_t sequence,
                                       const transport::SharedBytes& frames, std::uint16_t event_count,
                                       std::optional<HeldCredit> credit, bool* credit_now) {
  if (credit_now) *credit_now = false;
  const FrameRun all = complete_frames(frames.view(), event_count);
  if (all.count == 0) return 0;
  const std::uint16_t shard = shard_for(stream_id);
  Entry entry;
  entry.sequence = sequence;
  if (all.count == 1) {
    // One event: its record now costs no more than a copy of its frame would.
    fill_record(entry.event, sequence, 0, frames.view().subspan(kFrameLengthSize, all.end - kFrameLengthSize), shard);
  } else {
    entry.frames = all.end >= kKeepBufferFrom ? frames.slice(0, all.end)
                                              : transport::SharedBytes::copy_of(frames.view().first(all.end));
    entry.count = all.count;
  }
  const bool held = credit.has_value();
  entry.credit = std::move(credit);
  auto q = find_or_create(shard);
  std::uint64_t queued = 0;
  {
    std::lock_guard lock(q->mutex);
    // A reliable stream's window bounds what it holds here; a sender that ignores its window
    // still meets a bound, a few times the queue's capacity, past which its events are dropped
    // and counted like any other (their credit then goes back at once).
    const std::uint64_t bound = held ? held_bound(capacity_) : capacity_;
    const std::uint64_t byte_bound = held ? held_bound_bytes(max_bytes_) : max_bytes_;
    const std::uint64_t room = q->bytes + entry.bytes() > byte_bound ? 0 : bound - std::min(bound, q->size);
    if (held && credit_now && q->size + entry.events() <= std::min(kFreeFlowEvents, capacity_ / 4) &&
        q->bytes + entry.bytes() <= kFreeFlowBytes) {
      entry.credit.reset();
      *credit_now = true;
    }
    if (room >= entry.events()) {
      queued = entry.events();
      q->push(std::move(entry));
    } else if (room > 0) {  // several events, some of which fit
      const FrameRun fits = complete_frames(entry.frames.view(), room);
      entry.frames.truncate(fits.end);
      entry.count = fits.count;
      queued = fits.count;
      q->push(std::move(entry));
    }
  }
  if (queued < all.count) dropped_.fetch_add(all.count - queued, std::memory_order_relaxed);
  enqueued_.fetch_add(queued, std::memory_order_relaxed);
  held_.fetch_add(queued, std::memory_order_relaxed);
  return static_cast<std::size_t>(queued);
}

bus::ShardPollResult InboundQueues::poll(std::uint16_t shard, std::uint64_t limit, std::vector<HeldCredit>* released) {
  bus::ShardPollResult out;
  auto q = find(shard);
  if (!q) return out;
  if (limit > 0) out.events.reserve(static_cast<std::size_t>(std::min(limit, kMaxReserve)));
  std::vector<Entry> taken;
  std::uint64_t got = 0;
  for (;;) {
    std::uint64_t run = 0;
    bool done = false;
    {
      std::lock_guard lock(q->mutex);
      const std::uint64_t want = std::min<std::uint64_t>({limit - got, q->size, kPollRun});
      while (run < want) {
        taken.push_back(q->take(want - run));
        run += taken.back().events();
      }
      held_.fetch_sub(run, std::memory_order_relaxed);
      got += run;
      done = run < kPollRun || got == limit;
      if (done) out.has_more = q->size > 0;
    }
    // The records are made outside the lock: the receive path queues meanwhile.
    for (Entry& e : taken) {
      if (e.credit && released) released->push_back(std::move(*e.credit));
      append_records(out.events, std::move(e), shard);
    }
    taken.clear();
    if (done) break;
  }
  if (!out.events.empty()) out.next_id = out.events.back().id;
  return out;
}

InboundQueueStats InboundQueues::stats() const noexcept {
  return {enqueued_.load(std::memory_order_relaxed), dropped_.load(std::memory_order_relaxed),
          held_.load(std::memory_order_relaxed)};
}

}  // namespace vyx::mesh::node::intake
