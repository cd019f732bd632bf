#include "compute/daemon/causal.h"

#include <time.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "core/endian.h"
#include "crypto/xxh3.h"

// The chain hashes a link and a payload once per output: the hash is compiled in here, so the
// short inputs most outputs make take no call through the library.
#define XXH_INLINE_ALL
#include <xxhash.h>

namespace vyx::compute::daemon {

std::array<std::uint8_t, CausalLink::kSize> CausalLink::to_bytes() const noexcept {
  std::array<std::uint8_t, kSize> out{};
  core::store_le(out.data(), origin_hash);
  core::store_le(out.data() + 8, horizon_encoded);
  core::store_le(out.data() + 16, sequence);
  core::store_le(out.data() + 24, parent_hash);
  return out;
}

CausalLink CausalLink::from_bytes(const std::uint8_t* p) noexcept {
  return {core::load_le<std::uint64_t>(p), core::load_le<std::uint64_t>(p + 8), core::load_le<std::uint64_t>(p + 16),
          core::load_le<std::uint64_t>(p + 24)};
}

std::uint64_t bloom_bits(std::uint64_t origin) noexcept {
  std::uint8_t le[8];
  core::store_le(le, origin);
  const std::uint64_t h = crypto::xxh3_64(ByteView(le, 8));
  const std::uint64_t h2 = (h >> 32) | 1;
  return (1ULL << (h % 64)) | (1ULL << ((h + h2) % 64)) | (1ULL << ((h + 2 * h2) % 64));
}

void ObservedHorizon::observe(std::uint64_t origin, std::uint64_t sequence) {
  if (origin == last_origin_ && sequence <= last_sequence_ && last_size_ == seen.size() && last_size_ != 0) return;
  auto [it, added] = seen.try_emplace(origin, 0);
  if (added && bloom_origins_ + 1 == seen.size()) {
    bloom_ |= bloom_bits(origin);
    bloom_origins_ = seen.size();
  }
  auto& entry = it->second;
  if (sequence > entry) {
    entry = sequence;
    if (advances != std::numeric_limits<std::uint64_t>::max()) ++advances;
  }
  last_origin_ = origin;
  last_sequence_ = entry;
  last_size_ = seen.size();
}

std::uint64_t ObservedHorizon::encode() const noexcept {
  if (bloom_origins_ != seen.size()) {
    bloom_ = 0;
    for (const auto& [origin, _] : seen) bloom_ |= bloom_bits(origin);
    bloom_origins_ = seen.size();
  }
  return bloom_;
}

namespace {

// current_timestamp, compiled into the chain's own steps: every chained output takes one.
[[gnu::always_inline]] inline std::uint64_t stamp() noexcept {
  struct Cache {
    std::int64_t taken_ns = 0;
    std::uint64_t value = 0;
    bool valid = false;
  };
  thread_local Cache cache;
  // The coarse monotonic clock is read without a hardware counter: a few nanoseconds where the
  // precise one costs tens on every chained output. It only decides when to refresh.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  const std::int64_t now = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  if (cache.valid && now - cache.taken_ns < 1'000'000) [[likely]] return cache.value;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  cache = {now, ns < 0 ? 0 : static_cast<std::uint64_t>(ns), true};
  return cache.value;
}

// XXH3-64 of a link's 32 bytes followed by a payload. Small inputs are hashed in one call over
// a copy on the stack; larger ones are streamed (the same hash) so the payload is not copied.
std::uint64_t link_hash(std::uint64_t origin, std::uint64_t horizon, std::uint64_t sequence, std::uint64_t parent,
                        ByteView payload) noexcept {
  constexpr std::size_t kStackInput = 256;
  std::uint8_t input[kStackInput];
  core::store_le(input, origin);
  core::store_le(input + 8, horizon);
  core::store_le(input + 16, sequence);
  core::store_le(input + 24, parent);
  const std::size_t n = CausalLink::kSize + payload.size();
  if (n <= kStackInput) {
    if (!payload.empty()) std::memcpy(input + CausalLink::kSize, payload.data(), payload.size());
    return XXH3_64bits(input, n);
  }
  XXH3_state_t state;
  XXH3_64bits_reset(&state);
  XXH3_64bits_update(&state, input, CausalLink::kSize);
  XXH3_64bits_update(&state, payload.data(), payload.size());
  return XXH3_64bits_digest(&state);
}

std::uint64_t link_hash(const CausalLink& l, ByteView payload) noexcept {
  return link_hash(l.origin_hash, l.horizon_encoded, l.sequence, l.parent_hash, payload);
}

}  // namespace

std::uint64_t parent_hash_of(const ChainHead& head) noexcept {
  if (head.next_parent_hash) return *head.next_parent_hash;
  return link_hash(head.link, head.payload.view());
}

bool append_chained(ChainHead& head, std::uint64_t horizon, SharedBytes&& payload, std::vector<CausalEvent>& out) {
  const std::uint64_t sequence = head.link.sequence;
  if (sequence == std::numeric_limits<std::uint64_t>::max()) return false;
  const std::uint64_t origin = head.origin_hash;
  const std::uint64_t parent = parent_hash_of(head);
  // Field by field: the head is read back by the next output's hash.
  head.link.origin_hash = origin;
  head.link.horizon_encoded = horizon;
  head.link.sequence = sequence + 1;
  head.link.parent_hash = parent;
  head.next_parent_hash = link_hash(origin, horizon, sequence + 1, parent, payload.view());
  if (!head.payload.empty()) head.payload = SharedBytes{};
  CausalEvent& e = out.emplace_back();
  e.payload = std::move(payload);
  e.link.origin_hash = origin;
  e.link.horizon_encoded = horizon;
  e.link.sequence = sequence + 1;
  e.link.parent_hash = parent;
  e.received_at = stamp();
  return true;
}

std::uint64_t current_timestamp() noexcept { return stamp(); }

}  // namespace vyx::compute::daemon
