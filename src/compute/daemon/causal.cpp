#include "compute/daemon/causal.h"

#include <time.h>

#include <chrono>
#include <cstring>
#include <limits>

#include "core/endian.h"
#include "crypto/xxh3.h"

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

// XXH3-64 of a link's 32 bytes followed by a payload. Small inputs hash from the stack.
std::uint64_t link_hash(const CausalLink& l, ByteView payload) noexcept {
  constexpr std::size_t kStackInput = 512;
  const std::size_t n = CausalLink::kSize + payload.size();
  std::array<std::uint8_t, kStackInput> stack;
  Bytes heap;
  std::uint8_t* input = stack.data();
  if (n > kStackInput) {
    heap.resize(n);
    input = heap.data();
  }
  const auto link = l.to_bytes();
  std::memcpy(input, link.data(), link.size());
  if (!payload.empty()) std::memcpy(input + CausalLink::kSize, payload.data(), payload.size());
  return crypto::xxh3_64(ByteView(input, n));
}

}  // namespace

std::uint64_t parent_hash_of(const ChainHead& head) noexcept {
  if (head.next_parent_hash) return *head.next_parent_hash;
  return link_hash(head.link, head.payload.view());
}

std::expected<CausalEvent, DaemonError> advance_chain(ChainHead& head, std::uint64_t horizon, SharedBytes payload) {
  if (head.link.sequence == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(DaemonError::process_failed("causal sequence overflow"));
  }
  const CausalLink next{head.origin_hash, horizon, head.link.sequence + 1, parent_hash_of(head)};
  head.link = next;
  head.next_parent_hash = link_hash(next, payload.view());
  head.payload = SharedBytes{};
  return CausalEvent{std::move(payload), next, current_timestamp()};
}

std::uint64_t current_timestamp() noexcept {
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
  if (cache.valid && now - cache.taken_ns < 1'000'000) return cache.value;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  cache = {now, ns < 0 ? 0 : static_cast<std::uint64_t>(ns), true};
  return cache.value;
}

}  // namespace vyx::compute::daemon
