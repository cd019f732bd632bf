/*
 * Builds, seals and recycles the packets of a session. PacketBuilder carves each packet from a
 * shared block: reserve_packet offers space at the cursor, lay_out writes header and framed events
 * there, the cipher seals them, and split advances the cursor and hands the bytes out. Sealing can
 * also be put off: unsealed() returns an UnsealedPacket, stamp_run numbers it if it has no counter
 * yet, and seal() finishes it. ThreadLocalPool keeps builders in a per-thread cache backed by a
 * shared queue, and ThreadLocalPooledBuilder returns a borrowed one when it ends.
 */
#include "transport/builder.h"

#include <boost/unordered/unordered_flat_map.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <vector>

#include "core/abort.h"
#include "core/bounded_queue.h"
#include "core/endian.h"

namespace vyx::transport {

namespace {

// Ids are handed out by increment and not reused when a pool dies, so an entry left in some
// thread's cache cannot be mistaken for one of a newer pool.
std::atomic<std::uint64_t> next_pool_id{0};

}  // namespace

// ---------------------------------------------------------------------------------------------
// PacketBuilder

PacketBuilder::PacketBuilder(std::span<const std::uint8_t, 32> key) : PacketBuilder(key, 0, make_packet_counter()) {}

PacketBuilder::PacketBuilder(std::span<const std::uint8_t, 32> key, std::uint64_t session_id,
                             SharedPacketCounter counter)
    : cipher_(std::make_unique<PacketCipher>(key, session_id, std::move(counter))), session_id_(session_id) {}

// Keyed once: a session's pool makes dozens of builders whenever a session is set up.
std::unique_ptr<PacketBuilder> PacketBuilder::with_shared_counter(std::span<const std::uint8_t, 32> key,
                                                                  std::uint64_t session_id, std::uint64_t origin,
                                                                  SharedPacketCounter counter) {
  auto b = std::make_unique<PacketBuilder>(key, session_id, std::move(counter));
  b->origin_hash = origin;
  return b;
}

// The old cipher is destroyed here, and an UnsealedPacket points at it without owning it, so
// packets still to be sealed must be sealed before this call. The block, hint, origin and route
// prefix are left as they were.
void PacketBuilder::rekey(std::span<const std::uint8_t, 32> key, std::uint64_t session_id,
                          SharedPacketCounter counter) {
  cipher_ = std::make_unique<PacketCipher>(key, session_id, std::move(counter));
  session_id_ = session_id;
}

// The cursor does not move here, only in split(): a second reservation made before a split returns
// the same space again.
std::span<std::uint8_t> PacketBuilder::reserve_packet(std::size_t packet_size) {
  if (block_ && block_capacity_ - cursor_ >= packet_size) {
    return {block_.get() + cursor_, packet_size};
  }
  // A use count of 1 means that only this builder holds the block, so no other thread can add a
  // share behind its back. The fence orders the readers' last accesses before the bytes are
  // overwritten.
  if (block_ && block_.use_count() == 1 && block_capacity_ >= packet_size) {
    // Every packet split from this block has been released: its readers are done with it.
    std::atomic_thread_fence(std::memory_order_acquire);
    cursor_ = 0;
  } else {
    // A block still held by packets in flight when it fills (a run of packets built before
    // any is sent, a send queue) makes the next one twice as large, up to kMaxBlockPackets
    // full packets: such a builder then allocates once a run, not once every few packets.
    // A builder whose packets are done with before it fills keeps the one block of a packet.
    const std::size_t grown =
        block_ ? std::min(2 * block_capacity_, kMaxBlockPackets * MAX_PACKET_SIZE) : MAX_PACKET_SIZE;
    // Block sizes run 1, 2, 4, then 8 full packets and stay there. A single packet larger than
    // that still gets a block of its own size.
    block_capacity_ = std::max(grown, packet_size);
    block_ = std::make_shared_for_overwrite<std::uint8_t[]>(block_capacity_);
    cursor_ = 0;
  }
  return {block_.get() + cursor_, packet_size};
}

// The returned bytes share ownership of the block, which raises the use count that reserve_packet
// tests before it rewinds.
SharedBytes PacketBuilder::split(std::size_t size) {
  SharedBytes out(block_, cursor_, size);
  cursor_ += size;
  return out;
}

// Relies on the cursor standing where reserve_packet left it, so nothing may be reserved and split
// in between. `packet_size` counts header, payload and tag, but not the prefix.
SharedBytes PacketBuilder::seal_reserved(std::size_t packet_size, std::size_t prefix) {
  cipher_->seal_packet({block_.get() + cursor_ + prefix, packet_size});
  return split(prefix + packet_size);
}

// No room for a tag is reserved and the cipher is not touched: the message goes out as given,
// behind the header.
SharedBytes PacketBuilder::build_handshake(ByteView message) {
  const std::size_t total = HEADER_SIZE + message.size();
  auto packet = reserve_packet(total);
  VyxHeader h;
  h.flags = kFlagHandshake;
  h.payload_len = static_cast<std::uint16_t>(message.size());
  h.encode(packet.first<HEADER_SIZE>());
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!message.empty()) std::memcpy(packet.data() + HEADER_SIZE, message.data(), message.size());
  return split(total);
}

// `plain_build` picks the wording: true from build() and unsealed(), false from
// build_subprotocol().
void PacketBuilder::fault_too_many_events(std::size_t count, bool plain_build) const {
  if (plain_build) {
    core::abort_with_line(fmt::format("PacketBuilder::build called with {} events; MAX_EVENTS_PER_PACKET is {}. "
                               "The batching layer must split before calling build().",
                               count, MAX_EVENTS_PER_PACKET));
  }
  core::abort_with_line(fmt::format("PacketBuilder::build_subprotocol called with {} events; MAX_EVENTS_PER_PACKET is {}",
                             count, MAX_EVENTS_PER_PACKET));
}

namespace {

// An event body at least this long is worth sealing from where it lies (with `refer`): shorter
// ones are copied, as the extra pieces of the seal would cost more than their copy.
constexpr std::size_t kReferFrom = 2048;

// Writes the packet of `events` (after the route prefix, when there is one) into the builder's
// reserved space, ready to seal: its sealed part. With `refer`, the bodies of long events are
// left out (their place is written when the packet is sealed) and noted there.
std::span<std::uint8_t> lay_out(PacketBuilder& b, std::uint64_t stream_id, std::uint64_t sequence,
                                std::span<const ByteView> events, std::uint8_t flags, std::uint16_t subprotocol_id,
                                std::size_t framed, UnsealedPacket* refer = nullptr) {
  const std::size_t total = HEADER_SIZE + framed + TAG_SIZE;
  const std::size_t prefix = b.route_prefix ? ROUTE_PREFIX_SIZE : 0;
  // Prefix and packet are reserved as one piece, so a single split hands both out contiguously.
  auto reserved = b.reserve_packet(prefix + total);
  if (prefix != 0) std::memcpy(reserved.data(), b.route_prefix->data(), prefix);
  // From here on everything is relative to the header, which keeps the prefix out of the seal and
  // out of the recorded offsets.
  auto packet = reserved.subspan(prefix);
  VyxHeader h;
  h.flags = flags;
  h.subprotocol_id = subprotocol_id;
  h.channel_hint = b.channel_hint;
  h.session_id = b.session_id();
  h.stream_id = stream_id;
  h.sequence = sequence;
  h.origin_hash = b.origin_hash;
  h.payload_len = static_cast<std::uint16_t>(framed);
  h.event_count = static_cast<std::uint16_t>(events.size());
  h.encode(packet.first<HEADER_SIZE>());
  std::uint8_t* p = packet.data() + HEADER_SIZE;
  for (const ByteView& e : events) {
    core::store_le<std::uint32_t>(p, static_cast<std::uint32_t>(e.size()));
    p += 4;
    // Once kReferenced bodies are noted, a further long event is copied like a short one.
    if (refer && e.size() >= kReferFrom && refer->referenced_count < UnsealedPacket::kReferenced) {
      // The offset counts from the start of the payload, after the header. For events of 100 and
      // 3000 bytes the second body is noted at 4 + 100 + 4 = 108.
      const auto offset = static_cast<std::size_t>(p - (packet.data() + HEADER_SIZE));
      refer->referenced[refer->referenced_count++] = {e.data(), offset, e.size()};
    } else if (!e.empty()) {
      std::memcpy(p, e.data(), e.size());
    }
    // Advances over a body that was left out too, so its gap stays open for the seal to fill and
    // the next length lands in the right place.
    p += e.size();
  }
  return packet;
}

// Each event costs a 4-byte length plus its body, so events of 100 and 3000 bytes give 104 + 3004
// = 3108, and an empty event still takes 4. The length check keeps the cast to u32 in lay_out
// lossless.
std::size_t framed_size(std::span<const ByteView> events) {
  std::size_t framed = 0;
  for (const ByteView& e : events) {
    if (e.size() > std::numeric_limits<std::uint32_t>::max()) {
      core::abort_with_line("event length exceeds u32::MAX — cannot encode in 4-byte length prefix");
    }
    framed += 4 + e.size();
  }
  return framed;
}

}  // namespace

SharedBytes PacketBuilder::build_subprotocol(std::uint64_t stream_id, std::uint64_t sequence,
                                             std::span<const ByteView> events, std::uint8_t flags,
                                             std::uint16_t subprotocol_id) {
  if (events.size() > MAX_EVENTS_PER_PACKET) fault_too_many_events(events.size(), false);
  const std::size_t framed = framed_size(events);
  const auto packet = lay_out(*this, stream_id, sequence, events, flags, subprotocol_id, framed);
  // The prefix size must match what lay_out reserved. Both derive it from route_prefix, which does
  // not change between the two calls.
  return seal_reserved(packet.size(), route_prefix ? ROUTE_PREFIX_SIZE : 0);
}

UnsealedPacket PacketBuilder::build_unsealed(std::uint64_t stream_id, std::uint64_t sequence,
                                             std::span<const ByteView> events, std::uint8_t flags) {
  return unsealed(stream_id, sequence, events, flags, false);
}

UnsealedPacket PacketBuilder::build_unsealed_over(std::uint64_t stream_id, std::uint64_t sequence,
                                                  std::span<const ByteView> events, std::uint8_t flags) {
  return unsealed(stream_id, sequence, events, flags, true);
}

UnsealedPacket PacketBuilder::build_unstamped_over(std::uint64_t stream_id, std::uint64_t sequence,
                                                   std::span<const ByteView> events, std::uint8_t flags) {
  return unsealed(stream_id, sequence, events, flags, true, false);
}

// Common path of the three unsealed builds: `refer` leaves long bodies where they are, and without
// `stamp` the counter stays 0 until stamp_run sets it.
UnsealedPacket PacketBuilder::unsealed(std::uint64_t stream_id, std::uint64_t sequence,
                                       std::span<const ByteView> events, std::uint8_t flags, bool refer,
                                       bool stamp) {
  if (events.size() > MAX_EVENTS_PER_PACKET) fault_too_many_events(events.size(), true);
  UnsealedPacket out;
  const auto packet = lay_out(*this, stream_id, sequence, events, flags, SUBPROTOCOL_EVENTS, framed_size(events),
                              refer ? &out : nullptr);
  const std::size_t prefix = route_prefix ? ROUTE_PREFIX_SIZE : 0;
  if (stamp) out.counter = cipher_->stamp(packet);
  // Splitting before the seal moves the cursor on, so the next packet can be laid out while this
  // one waits. `out.packet` keeps the block alive for the view in `out.bytes`.
  out.packet = split(prefix + packet.size());
  out.bytes = packet;
  // Borrowed from the builder, so the builder must neither be rekeyed nor destroyed before seal()
  // has returned.
  out.cipher = cipher_.get();
  return out;
}

namespace {
std::atomic<RunStampedHook> run_stamped_hook{nullptr};
}  // namespace

void set_run_stamped_hook(RunStampedHook hook) noexcept { run_stamped_hook.store(hook, std::memory_order_release); }

// Splits the run into stretches of neighbours with the same cipher and takes counters once a
// stretch. For ciphers A A B it takes 2 from A and 1 from B; if A's first is 40, its packets get
// 40 and 41. A cipher that comes back later in the run starts a new stretch.
void stamp_run(std::span<UnsealedPacket> run) noexcept {
  for (std::size_t i = 0; i < run.size();) {
    const PacketCipher* cipher = run[i].cipher;
    std::size_t n = 1;
    while (i + n < run.size() && run[i + n].cipher == cipher) ++n;
    const std::uint64_t first = cipher->take_counters(n);
    for (std::size_t k = 0; k < n; ++k) {
      UnsealedPacket& p = run[i + k];
      p.counter = first + k;
      cipher->stamp_with(p.bytes, p.counter);
    }
    i += n;
  }
  // Called once for the whole run, not per stretch, and for an empty run too. The acquire pairs
  // with the release store in set_run_stamped_hook.
  if (auto hook = run_stamped_hook.load(std::memory_order_acquire)) hook(run);
}

void UnsealedPacket::seal() const noexcept {
  if (referenced_count == 0) {
    cipher->seal_stamped(bytes, counter);
    return;
  }
  // The payload in its order: what was laid out in the packet, in place, between the bodies
  // sealed from where they lie.
  std::array<AeadPiece, 2 * kReferenced + 1> pieces;
  std::size_t n = 0;
  const std::uint8_t* payload = bytes.data() + HEADER_SIZE;
  const std::size_t payload_size = bytes.size() - HEADER_SIZE - TAG_SIZE;
  // Payload bytes covered by pieces so far. With events of 100 and 3000 bytes the pieces are 108
  // bytes from the packet (both lengths and the first body) and 3000 from the source; that reaches
  // 3108, so no tail follows.
  std::size_t at = 0;
  for (std::size_t i = 0; i < referenced_count; ++i) {
    const Referenced& r = referenced[i];
    if (r.offset > at) pieces[n++] = {payload + at, r.offset - at};
    pieces[n++] = {r.source, r.size};
    at = r.offset + r.size;
  }
  if (payload_size > at) pieces[n++] = {payload + at, payload_size - at};
  cipher->seal_stamped(bytes, counter, std::span<const AeadPiece>(pieces.data(), n));
}

SharedBytes PacketBuilder::build(std::uint64_t stream_id, std::uint64_t sequence, std::span<const ByteView> events,
                                 std::uint8_t flags) {
  // Checked here as well so that the abort message names build(); the check in build_subprotocol
  // would report the other name.
  if (events.size() > MAX_EVENTS_PER_PACKET) fault_too_many_events(events.size(), true);
  return build_subprotocol(stream_id, sequence, events, flags, SUBPROTOCOL_EVENTS);
}

SharedBytes PacketBuilder::build_again(const RetransmitDescriptor& d) {
  // lay_out reads hint and origin from the builder's fields, so they are swapped for this one
  // build and put back afterwards.
  const std::uint16_t hint = channel_hint;
  const std::uint64_t origin = origin_hash;
  channel_hint = d.channel_hint;
  origin_hash = d.origin_hash.value_or(origin);
  SharedBytes packet = build(d.stream_id, d.sequence, d.events, d.flags);
  channel_hint = hint;
  origin_hash = origin;
  return packet;
}

std::string_view message(PoolError e) noexcept {
  switch (e) {
    case PoolError::kZeroCapacity: return "capacity must be non-zero";
  }
  return "pool error";
}

// ---------------------------------------------------------------------------------------------
// Per-thread caches

namespace {

// One pool's builders on one thread. `liveness` watches the pool without keeping it alive, and
// expires when the pool is destroyed.
struct LocalEntry {
  std::weak_ptr<int> liveness;
  std::vector<std::unique_ptr<PacketBuilder>> builders;
};

struct LocalCache {
  boost::unordered_flat_map<std::uint64_t, LocalEntry> pools;
  std::uint32_t reap_counter = 0;
  ~LocalCache();
};

// Trivially destructible, so it stays readable while the thread's other thread-locals are being
// destroyed: a pool operation from a destructor running after the cache is gone sees it set.
thread_local bool local_cache_gone = false;
thread_local LocalCache local_cache;

// The body runs before `pools` is destroyed, so the flag is already set while the cached builders
// are being released.
LocalCache::~LocalCache() { local_cache_gone = true; }

LocalCache* this_thread_cache() { return local_cache_gone ? nullptr : &local_cache; }

// Counts one pool operation; every kSweepEvery-th releases the builders of pools that are gone.
void count_and_sweep(LocalCache& cache) {
  // Must run before a caller takes a reference into `pools`, since erasing could invalidate it.
  // The interval divides 2^32, so the wrap of the counter does not disturb the rhythm.
  if (++cache.reap_counter % ThreadLocalPool::kSweepEvery != 0) return;
  boost::unordered::erase_if(cache.pools, [](const auto& kv) { return kv.second.liveness.expired(); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ThreadLocalPool

struct ThreadLocalPool::Shared {
  // Its cells are allocated up front, so a push never allocates.
  explicit Shared(std::size_t capacity) : queue(capacity) {}
  // The raw pointers are owned by the queue while they are in it: pop_shared wraps them again, and
  // the pool's destructor deletes what is left.
  core::BoundedQueue<PacketBuilder*> queue;
};

ThreadLocalPool::ThreadLocalPool(std::span<const std::uint8_t, 32> key, std::uint64_t session_id,
                                 std::size_t capacity, SharedPacketCounter counter)
    : key_(key),
      pool_id_(next_pool_id.fetch_add(1)),
      session_id_(session_id),
      capacity_(capacity),
      counter_(std::move(counter)),
      liveness_(std::make_shared<int>(0)),
      shared_(std::make_unique<Shared>(capacity)) {}

std::expected<std::unique_ptr<ThreadLocalPool>, PoolError> ThreadLocalPool::create(
    std::span<const std::uint8_t, 32> send_key, std::uint64_t session_id, std::size_t capacity,
    SharedPacketCounter counter) {
  if (capacity == 0) return std::unexpected(PoolError::kZeroCapacity);
  // A caller may pass a null counter explicitly, which the default argument does not cover.
  if (!counter) counter = make_packet_counter();
  std::unique_ptr<ThreadLocalPool> pool(new ThreadLocalPool(send_key, session_id, capacity, std::move(counter)));
  for (std::size_t i = 0; i < capacity; ++i) {
    auto b = pool->make_builder();
    pool->push_shared(b);
  }
  return pool;
}

std::expected<std::unique_ptr<ThreadLocalPool>, PoolError> ThreadLocalPool::create_on_demand(
    std::span<const std::uint8_t, 32> send_key, std::uint64_t session_id, std::size_t capacity) {
  if (capacity == 0) return std::unexpected(PoolError::kZeroCapacity);
  return std::unique_ptr<ThreadLocalPool>(new ThreadLocalPool(send_key, session_id, capacity, make_packet_counter()));
}

ThreadLocalPool::~ThreadLocalPool() {
  // Expires the entries in other threads' caches, which this thread cannot reach; their own sweeps
  // then drop them.
  liveness_.reset();
  while (auto b = shared_->queue.try_pop()) delete *b;
  // This thread's cache of the pool is released now rather than at the next sweep.
  if (LocalCache* cache = this_thread_cache()) cache->pools.erase(pool_id_);
}

std::unique_ptr<PacketBuilder> ThreadLocalPool::make_builder() const {
  return PacketBuilder::with_shared_counter(key_.view(), session_id_, default_origin_, counter_);
}

// Runs on every acquire and release. The one on acquire matters for builders queued or cached
// before set_route_prefix was called, which would otherwise go out without the prefix.
void ThreadLocalPool::prepare(PacketBuilder& builder) const {
  if (builder.session_id() != session_id_) builder.rekey(key_.view(), session_id_, counter_);
  builder.origin_hash = default_origin_;
  builder.route_prefix = route_prefix_;
}

void ThreadLocalPool::set_route_prefix(std::span<const std::uint8_t, ROUTE_PREFIX_SIZE> prefix) {
  route_prefix_.emplace();
  std::copy(prefix.begin(), prefix.end(), route_prefix_->begin());
}

bool ThreadLocalPool::push_shared(std::unique_ptr<PacketBuilder>& builder) {
  PacketBuilder* b = builder.get();
  // Ownership is given up only after the push succeeds, so on failure the caller still holds the
  // builder. Another thread may already have popped it by the time release() runs, so `b` must not
  // be touched after this.
  if (!shared_->queue.try_push(b)) return false;
  (void)builder.release();
  return true;
}

std::unique_ptr<PacketBuilder> ThreadLocalPool::pop_shared() {
  auto b = shared_->queue.try_pop();
  if (!b) return nullptr;
  return std::unique_ptr<PacketBuilder>(*b);
}

std::unique_ptr<PacketBuilder> ThreadLocalPool::acquire() {
  std::unique_ptr<PacketBuilder> builder;
  if (LocalCache* cache = this_thread_cache()) {
    count_and_sweep(*cache);
    auto [it, inserted] = cache->pools.try_emplace(pool_id_);
    LocalEntry& entry = it->second;
    if (inserted) entry.liveness = liveness_;
    if (entry.builders.empty()) {
      // Refills in one go to spare later takes the shared queue. With 20 builders queued, 8 move
      // over, one is lent, 7 stay cached and 12 remain queued.
      for (std::size_t i = 0; i < kRefillBatch; ++i) {
        auto b = pop_shared();
        if (!b) break;
        entry.builders.push_back(std::move(b));
      }
    }
    if (!entry.builders.empty()) {
      builder = std::move(entry.builders.back());
      entry.builders.pop_back();
    }
  } else {
    // The thread is exiting and its cache is gone: serve from the shared queue.
    builder = pop_shared();
  }
  // An empty pool neither blocks nor fails: it makes another builder, even beyond `capacity`.
  if (!builder) builder = make_builder();
  prepare(*builder);
  return builder;
}

ThreadLocalPooledBuilder ThreadLocalPool::get() { return ThreadLocalPooledBuilder(*this, acquire()); }

void ThreadLocalPool::release(std::unique_ptr<PacketBuilder> builder) {
  if (!builder) return;
  prepare(*builder);
  LocalCache* cache = this_thread_cache();
  if (cache == nullptr) return;  // the thread is exiting: the builder is released
  count_and_sweep(*cache);
  auto [it, inserted] = cache->pools.try_emplace(pool_id_);
  LocalEntry& entry = it->second;
  if (inserted) entry.liveness = liveness_;
  // With 16 builders cached, the next one returned goes to the shared queue, where other threads
  // can take it.
  if (entry.builders.size() < kLocalCacheLimit) {
    entry.builders.push_back(std::move(builder));
    return;
  }
  push_shared(builder);  // a full queue leaves the builder with us, and it is released
}

std::size_t ThreadLocalPool::shared_len() const noexcept {
  return shared_->queue.size_approx();
}

std::size_t ThreadLocalPool::local_len() const {
  LocalCache* cache = this_thread_cache();
  if (cache == nullptr) return 0;
  // Looks up without inserting, so asking for the length leaves no entry behind.
  auto it = cache->pools.find(pool_id_);
  return it == cache->pools.end() ? 0 : it->second.builders.size();
}

// ---------------------------------------------------------------------------------------------
// ThreadLocalPooledBuilder

ThreadLocalPooledBuilder& ThreadLocalPooledBuilder::operator=(ThreadLocalPooledBuilder&& other) noexcept {
  if (this != &other) {
    // The builder already held goes back to its own pool first, before pool_ is overwritten with
    // the other loan's.
    if (builder_) pool_->release(std::move(builder_));
    pool_ = other.pool_;
    builder_ = std::move(other.builder_);
  }
  return *this;
}

ThreadLocalPooledBuilder::~ThreadLocalPooledBuilder() {
  // A loan that was moved from holds no builder, so each builder is returned just once.
  if (builder_) pool_->release(std::move(builder_));
}

}  // namespace vyx::transport
