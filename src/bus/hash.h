#pragma once

#include <cstdint>

#include "core/bytes.h"

// The few hashes the bus computes, over the crypto layer.
namespace vyx::bus {

// XXH3-64 with seed 0: the shard-picking hash of an event's bytes.
std::uint64_t xxh3_64(ByteView bytes) noexcept;

// SipHash-1-3 with both keys zero.
std::uint64_t siphash13_zero_keys(ByteView bytes) noexcept;

// SipHash-1-3 (zero keys) of the calling thread's numeric id as 8 little-endian bytes,
// computed once per thread.
std::uint64_t thread_id_hash() noexcept;

}  // namespace vyx::bus
