/*
 * Routes each event by its hash to one shard of a fixed table and stores it there under the
 * backpressure mode, while counters record what could not be routed, what was dispatched and what
 * was settled. A push goes from the hash to a shard id, from the id to a table position, and then
 * into the claim and publish steps of that shard. The table is built before the manager exists and
 * its layout never changes afterwards, so look-ups need no lock. JSON values take the same path
 * once they are written as text with sorted keys.
 */
#include "bus/shard/manager.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "bus/hash.h"
#include "core/abort.h"
#include "core/clock.h"
#include "core/endian.h"
#include "core/json_writer.h"

namespace vyx::bus {

namespace {

// Works because a boost::json object keeps its members in insertion order: inserting them sorted
// makes the writer emit them sorted. Only pointers are sorted, so no value is copied before its
// recursive call. Array elements keep their order, since it is part of the value, but objects
// inside them are sorted too.
boost::json::value sorted_copy(const boost::json::value& v) {
  if (v.is_object()) {
    const auto& obj = v.get_object();
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(obj.size());
    for (const auto& kv : obj) members.push_back(&kv);
    std::sort(members.begin(), members.end(),
              [](auto* a, auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
    boost::json::object out;
    out.reserve(members.size());
    for (auto* kv : members) out.emplace(kv->key(), sorted_copy(kv->value()));
    return out;
  }
  if (v.is_array()) {
    boost::json::array out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) out.push_back(sorted_copy(e));
    return out;
  }
  return v;
}

// Scales the hash to [0, n) by taking the high half of a 128-bit product, so the hash's top bits
// decide. With n = 4 and a hash of 3 * 2^62, the product is 3 * 2^64 and the result 3. The product
// needs the 128-bit type: in 64 bits its high half would be lost.
std::uint16_t pick(std::uint64_t n, std::uint64_t hash) noexcept {
  return static_cast<std::uint16_t>((static_cast<unsigned __int128>(n) * hash) >> 64);
}

}  // namespace

ShardManager::ShardManager(std::uint16_t num_shards, std::uint64_t ring_capacity,
                           BackpressureMode mode)
    : ShardManager(num_shards, ring_capacity, mode, nullptr, build_table(num_shards, ring_capacity)) {}

ShardManager::ShardManager(std::uint16_t num_shards, std::uint64_t ring_capacity,
                           BackpressureMode mode, std::shared_ptr<ShardMapper> mapper,
                           std::unique_ptr<ShardTable> table)
    : mode_(mode),
      table_(std::move(table)),
      capacity_(ring_capacity),
      mapper_(std::move(mapper)),
      num_shards_(num_shards) {
  // A single id away from its own position turns this off for good, and mapped_position then goes
  // through the map.
  for (const auto& [id, pos] : table_->positions) identity_positions_ &= (id == pos);
}

std::unique_ptr<ShardTable> ShardManager::build_table(std::uint16_t num_shards,
                                                      std::uint64_t capacity) {
  auto table = std::make_unique<ShardTable>();
  table->shards.reserve(num_shards);
  table->counters.reserve(num_shards);
  for (std::uint32_t id = 0; id < num_shards; ++id) {
    auto shard = std::make_shared<LockedShard>(static_cast<std::uint16_t>(id), capacity);
    // The table's counters are the shard's own, shared with it.
    table->counters.push_back(std::shared_ptr<ShardCounters>(shard, &shard->shard.counters()));
    // Comes after the counters' entry, which still needs the pointer moved away here.
    table->shards.push_back(std::move(shard));
    table->positions.emplace(static_cast<std::uint16_t>(id), id);
  }
  return table;
}

std::expected<std::shared_ptr<ShardManager>, ScalingError> ShardManager::with_mapper(
    std::uint16_t num_shards, std::uint64_t ring_capacity, BackpressureMode mode,
    ScalingPolicy policy) {
  // The policy is the caller's copy, widened before it is validated: with min_shards 4, max_shards
  // 2 and num_shards 8, max_shards becomes 4 and then 8. The shards built below thus never exceed
  // the policy's maximum.
  policy.max_shards = std::max(policy.max_shards, policy.min_shards);
  policy.max_shards = std::max(policy.max_shards, num_shards);
  if (auto r = policy.validate(); !r) {
    return std::unexpected(ScalingError{ScalingErrc::kInvalidPolicy, message(r.error())});
  }
  std::vector<MappedShard> mapped;
  mapped.reserve(num_shards);
  for (std::uint32_t id = 0; id < num_shards; ++id) {
    mapped.push_back(MappedShard{static_cast<std::uint16_t>(id), true, 0.0});
  }
  auto mapper = std::make_shared<ShardMapper>(policy, std::move(mapped));
  for (std::uint32_t id = 0; id < num_shards; ++id) {
    if (!mapper->has_shard(static_cast<std::uint16_t>(id))) {
      return std::unexpected(ScalingError{ScalingErrc::kShardCreationFailed,
                                          "no metrics collector for shard " + std::to_string(id)});
    }
  }
  auto table = build_table(num_shards, ring_capacity);
  return std::shared_ptr<ShardManager>(
      new ShardManager(num_shards, ring_capacity, mode, std::move(mapper), std::move(table)));
}

std::uint16_t ShardManager::select_shard_by_hash(std::uint64_t hash) const noexcept {
  // With no shards the answer is still id 0, which position_of turns down because the table is
  // empty. The 65535 below is turned down likewise: num_shards is at most 65535, so the highest id
  // built is 65534.
  if (!mapper_) return num_shards_ == 0 ? std::uint16_t{0} : pick(num_shards_, hash);
  const auto& ids = mapper_->selection().shard_ids;
  if (ids.empty()) return 65535;
  return ids[pick(ids.size(), hash)];
}

// Without a mapper any id comes back unchecked, so a caller must compare the result with the
// table's length before indexing.
std::optional<std::size_t> ShardManager::mapped_position(std::uint16_t shard_id) const noexcept {
  if (!mapper_) return shard_id;
  if (identity_positions_) {
    if (shard_id < table_->shards.size()) return shard_id;
    return std::nullopt;  // an identity map holds exactly the ids below its size
  }
  auto it = table_->positions.find(shard_id);
  if (it == table_->positions.end()) return std::nullopt;
  return it->second;
}

std::optional<std::size_t> ShardManager::position_of(std::uint16_t shard_id) const noexcept {
  auto pos = mapped_position(shard_id);
  if (!pos || *pos >= table_->shards.size()) return std::nullopt;
  return pos;
}

// The pointer returned is borrowed from the table and must not outlive the manager.
std::expected<std::pair<std::uint16_t, LockedShard*>, IngestionError> ShardManager::route(
    std::uint64_t hash) {
  const auto id = select_shard_by_hash(hash);
  const auto pos = position_of(id);
  if (!pos) {
    add_unroutable(1);
    return std::unexpected(IngestionError(IngestionErrc::kUnroutable));
  }
  return std::pair{id, table_->shards[*pos].get()};
}

// Each round tries to claim a place without the lock. The bytes are moved only after a claim
// succeeds, so a failed round still has them for the next one.
std::expected<IngestResult, IngestionError> ShardManager::push_into(BackpressureMode mode, LockedShard& locked,
                                                                    std::uint16_t shard_id, SharedBytes bytes,
                                                                    std::uint32_t* evictions, std::uint64_t clock) {
  using Kind = BackpressureMode::Kind;
  auto& shard = locked.shard;
  std::uint32_t evicted = 0;
  for (;;) {
    const auto c = shard.claim(clock);
    if (c.stored) [[likely]] {
      // The drain is notified only when publish asks for it, which spares the other pushes the
      // wake-up.
      if (shard.publish(c, std::move(bytes))) locked.drain_wake.notify_one();
      if (evictions) *evictions = evicted;
      return IngestResult{shard_id, c.ts};
    }
    if (mode.kind != Kind::kDropOldest) {
      shard.count_refused();
      if (evictions) *evictions = 0;
      return std::unexpected(IngestionError(mode.kind == Kind::kSample ? IngestionErrc::kSampled
                                                                        : IngestionErrc::kBufferFull));
    }
    // The try that found the ring full consumed a timestamp; the eviction, not the try, is the
    // one drop counted, and the stored event gets a later timestamp.
    // Pushes that find room go on meanwhile, so fullness is looked at afresh after each wait.
    std::unique_lock lock(locked.mutex);
    // Leaves the loop after one eviction, or once a pop has made room, and the lock is released
    // before the next claim. That claim competes with other pushes: if one of them takes the freed
    // place, this push comes back here and may evict a second event, giving evicted = 2.
    while (shard.full()) {
      if (!shard.pop_in_progress()) {
        shard.evict_oldest();
        ++evicted;
        break;
      }
      locked.wait_for_pop(lock);
    }
  }
}

std::expected<IngestResult, IngestionError> ShardManager::push(RawEvent ev, bool* evicted, std::uint32_t* evictions) {
  auto routed = route(ev.hash);
  if (!routed) {
    if (evicted) *evicted = false;
    if (evictions) *evictions = 0;
    return std::unexpected(routed.error());
  }
  auto [id, locked] = *routed;
  // Counted locally so that *evicted can be set even when the caller passes no evictions.
  std::uint32_t n = 0;
  auto r = push_into(mode_, *locked, id, std::move(ev.bytes), &n);
  if (evicted) *evicted = n > 0;
  if (evictions) *evictions = n;
  return r;
}

std::expected<std::string, std::string> write_sorted_json(const boost::json::value& value) {
  auto text = core::json::write_compact(sorted_copy(value));
  if (!text) return std::unexpected(std::string(core::json::message(text.error())));
  return std::move(*text);
}

// A value that cannot be written returns before any shard is chosen: no counter moves and *evicted
// is not written.
std::expected<IngestResult, IngestionError> ShardManager::ingest(const boost::json::value& event, bool* evicted) {
  auto text = write_sorted_json(event);
  if (!text) return std::unexpected(IngestionError(IngestionErrc::kSerialization, text.error()));
  return push(RawEvent::from_text(*text), evicted);
}

std::vector<std::uint16_t> ShardManager::shard_ids() const {
  std::vector<std::uint16_t> ids;
  ids.reserve(table_->positions.size());
  for (const auto& [id, pos] : table_->positions) ids.push_back(id);
  // The map has no order of its own, so the sort makes the result repeatable.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Looks at the shards one after another, so the answer describes a single moment only while no
// pushes are running.
bool ShardManager::all_shards_empty() const {
  for (const auto& s : table_->shards) {
    if (!s->shard.empty()) return false;
  }
  return true;
}

// An id without a position is ignored; the length check covers the unchecked ids mapped_position
// returns without a mapper.
void ShardManager::record_batch_dispatch(std::uint16_t shard_id) noexcept {
  const auto pos = mapped_position(shard_id);
  if (pos && *pos < table_->counters.size()) {
    table_->counters[*pos]->batches_dispatched.fetch_add(1, std::memory_order_relaxed);
  }
}

void ShardManager::record_settled(std::uint16_t shard_id, std::uint64_t n) noexcept {
  const auto pos = mapped_position(shard_id);
  if (pos && *pos < table_->counters.size()) {
    // Release, unlike the dispatch count above: a thread that reads this total with acquire also
    // sees what was written before the events were settled.
    table_->counters[*pos]->events_settled.fetch_add(n, std::memory_order_release);
  }
}

std::uint64_t batch_process_nonce() {
  static std::once_flag once;
  static std::uint64_t nonce = 0;
  std::call_once(once, [] {
    // Zeroed because the clock's digits may not fill the second half, and the hash covers all 64
    // bytes.
    std::uint8_t buf[64] = {};
    auto put = [&](std::size_t off, std::uint64_t v) { core::store_le<std::uint64_t>(buf + off, v); };
    int stack_marker = 0;
    put(0, core::unix_ns());
    put(8, static_cast<std::uint64_t>(::getpid()));
    put(16, reinterpret_cast<std::uintptr_t>(&stack_marker));
    put(24, thread_id_hash());
    const auto mono = std::to_string(core::mono_ns());
    std::memcpy(buf + 32, mono.data(), std::min<std::size_t>(mono.size(), 32));
    const auto h = xxh3_64(ByteView(buf, sizeof buf));
    // Keeps 0 out of the result, as a batch worker would stamp a nonce of 0 as 1 anyway.
    nonce = h == 0 ? 1 : h;
  });
  return nonce;
}

}  // namespace vyx::bus
