#include "bus/backend/p2p/internal/inbound_shards.h"

#include <sys/mman.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/clock.h"
#include "bus/backend/p2p/internal/event_id.h"
#include "core/endian.h"

namespace vyx::bus::backend::p2p {

namespace {

// Calls f(event) for the complete events of a framed payload, at most `limit` of them (a u32
// little-endian length, then that many bytes, each); returns how many there were.
template <class F>
std::size_t walk(ByteView payload, std::size_t limit, F&& f) {
  std::size_t pos = 0, n = 0;
  while (n < limit && payload.size() - pos >= 4) {
    const std::uint32_t len = core::load_le<std::uint32_t>(payload.data() + pos);
    pos += 4;
    if (payload.size() - pos < len) break;
    f(payload.subspan(pos, len));
    pos += len;
    ++n;
  }
  return n;
}

bus::StoredEvent stored(std::uint64_t packet, std::size_t index, std::uint64_t ts, std::uint16_t shard,
                        ByteView raw) {
  bus::StoredEvent ev;
  char id[42];
  char* end = std::to_chars(id, id + 20, packet).ptr;
  *end++ = ':';
  end = std::to_chars(end, id + sizeof id, index).ptr;
  ev.id.assign(id, end);
  ev.raw.assign(raw.begin(), raw.end());
  ev.insertion_ts = ts;
  ev.shard_id = shard;
  return ev;
}

}  // namespace

InboundShards::InboundShards(std::uint16_t num_shards, std::uint64_t max_held_bytes)
    : buffers_(std::make_shared<BufferPool>()), max_held_bytes_(max_held_bytes) {
  shards_.reserve(num_shards);
  for (std::uint16_t i = 0; i < num_shards; ++i) shards_.push_back(std::make_unique<Shard>());
}

namespace {
constexpr std::size_t kSlabBytes = InboundShards::kSlabBuffers * InboundShards::kHeldPacketBytes;
}  // namespace

InboundShards::BufferPool::~BufferPool() {
  for (auto [slab, mapped] : slabs) {
    if (mapped) {
      ::munmap(slab, kSlabBytes);
    } else {
      delete[] static_cast<std::uint8_t*>(slab);
    }
  }
}

std::uint8_t* InboundShards::BufferPool::take() {
  std::lock_guard lock(mutex);
  if (free.empty()) {
    void* slab = ::mmap(nullptr, kSlabBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    const bool mapped = slab != MAP_FAILED;
    if (!mapped) slab = new std::uint8_t[kSlabBytes];  // faulted in as it is written
    free.reserve(free.size() + kSlabBuffers);
    slabs.emplace_back(slab, mapped);
    auto* base = static_cast<std::uint8_t*>(slab);
    for (std::size_t i = kSlabBuffers; i-- > 0;) free.push_back(base + i * kHeldPacketBytes);
  }
  std::uint8_t* p = free.back();
  free.pop_back();
  return p;
}

void InboundShards::BufferPool::give(std::uint8_t* p) noexcept {
  std::lock_guard lock(mutex);
  free.push_back(p);  // room reserved when its slab was added
}

SharedBytes InboundShards::copy_to_buffer(ByteView plaintext) {
  std::uint8_t* p = buffers_->take();
  SharedBytes::Block block(p, [pool = buffers_](std::uint8_t* q) { pool->give(q); });
  std::memcpy(p, plaintext.data(), plaintext.size());
  return SharedBytes(std::move(block), 0, plaintext.size());
}

std::size_t InboundShards::deliver(std::uint16_t shard_id, SharedBytes plaintext, std::uint16_t event_count) {
  if (shard_id >= shards_.size()) return 0;
  const std::size_t n = walk(plaintext.view(), event_count, [](ByteView) {});
  if (n == 0) return 0;
  Shard& s = *shards_[shard_id];
  auto p = std::make_shared<Packet>();
  // A plaintext of a packet always fits; anything larger keeps its own buffer.
  p->plaintext = plaintext.size() <= kHeldPacketBytes ? copy_to_buffer(plaintext.view()) : std::move(plaintext);
  p->count = n;
  const std::uint64_t now = core::current_timestamp();
  std::lock_guard lock(s.mutex);
  p->number = s.next_packet++;
  p->first_ts = std::max(s.last_ts + 1, now);
  s.last_ts = p->first_ts + n - 1;
  s.pending.fetch_add(n, std::memory_order_release);
  s.packets.push_back(std::move(p));
  held_bytes_.fetch_add(kHeldPacketBytes, std::memory_order_acq_rel);
  return n;
}

bus::ShardPollResult InboundShards::poll(std::uint16_t shard_id, const std::optional<std::string>& cursor,
                                         std::uint64_t limit, std::vector<bus::StoredEvent> buffer) {
  bus::ShardPollResult out;
  out.events = std::move(buffer);
  out.events.clear();
  if (shard_id >= shards_.size()) return out;
  Shard& s = *shards_[shard_id];
  // Nothing held: nothing to release, nothing after any cursor.
  if (s.pending.load(std::memory_order_acquire) == 0) return out;
  const auto pair = cursor ? event_id_gt::parse_id(*cursor) : std::nullopt;
  const bool by_text = cursor && !pair;
  // The cursor's packet and event, read once (the optional's fields, read under the branches
  // below, made g++ warn of a read before the check).
  const std::uint64_t cursor_packet = pair ? pair->first : 0;
  const std::uint64_t cursor_event = pair ? pair->second : 0;

  // Under the lock only the bookkeeping: which packets, from which event on. The list is the
  // thread's own, kept between polls; it is emptied on the way out so that it holds no packet.
  thread_local std::vector<std::pair<SharedPacket, std::size_t>> picked;
  struct Empty {
    std::vector<std::pair<SharedPacket, std::size_t>>& list;
    ~Empty() { list.clear(); }
  } empty_picked{picked};
  picked.clear();
  std::uint64_t taken = 0;
  {
    std::lock_guard lock(s.mutex);
    if (pair) {
      while (!s.packets.empty()) {
        const Packet& front = *s.packets.front();
        if (front.number > cursor_packet) break;
        // Events 0..B of packet A are passed (B may be the largest u64: every event).
        const std::size_t passed = front.number < cursor_packet || cursor_event >= front.count
                                       ? front.count
                                       : static_cast<std::size_t>(cursor_event + 1);
        if (passed <= s.front_released) break;
        if (passed == front.count) {
          s.pending.fetch_sub(front.count - s.front_released, std::memory_order_relaxed);
          s.front_released = 0;
          s.packets.pop_front();
          held_bytes_.fetch_sub(kHeldPacketBytes, std::memory_order_acq_rel);
          continue;
        }
        s.pending.fetch_sub(passed - s.front_released, std::memory_order_relaxed);
        s.front_released = passed;
        break;
      }
    }
    std::size_t k = 0;
    for (; k < s.packets.size(); ++k) {
      if (!by_text && taken >= limit) break;
      const std::size_t from = k == 0 ? s.front_released : 0;
      picked.emplace_back(s.packets[k], from);
      taken += s.packets[k]->count - from;
    }
    out.has_more = k < s.packets.size();
  }
  out.events.reserve(static_cast<std::size_t>(std::min(taken, limit)));

  for (const auto& [packet, from] : picked) {
    std::size_t i = 0;
    bool full = false;
    walk(packet->plaintext.view(), packet->count, [&](ByteView raw) {
      const std::size_t index = i++;
      if (full || index < from) return;
      if (out.events.size() >= limit) {
        full = true;
        out.has_more = true;
        return;
      }
      auto ev = stored(packet->number, index, packet->first_ts + index, shard_id, raw);
      if (by_text && !event_id_gt::greater(ev.id, *cursor)) return;
      out.events.push_back(std::move(ev));
    });
    if (full) break;
  }
  if (!out.events.empty()) out.next_id = out.events.back().id;
  return out;
}

std::size_t InboundShards::pending(std::uint16_t shard_id) const {
  if (shard_id >= shards_.size()) return 0;
  return shards_[shard_id]->pending.load(std::memory_order_acquire);
}

}  // namespace vyx::bus::backend::p2p
