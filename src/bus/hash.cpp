/*
 * Forwards to the crypto layer; the thread hash costs one system call per thread, at first use.
 */
#include "bus/hash.h"

#include <sys/syscall.h>
#include <unistd.h>

#include "core/endian.h"
#include "crypto/siphash.h"
#include "crypto/xxh3.h"

namespace vyx::bus {

std::uint64_t xxh3_64(ByteView bytes) noexcept { return crypto::xxh3_64(bytes); }

std::uint64_t siphash13_zero_keys(ByteView bytes) noexcept { return crypto::siphash13(0, 0, bytes); }

std::uint64_t thread_id_hash() noexcept {
  thread_local const std::uint64_t hash = [] {
    const auto tid = static_cast<std::uint64_t>(::syscall(SYS_gettid));
    std::uint8_t le[8];
    // Id 258 becomes 02 01 and six zeros, whatever the host's byte order.
    core::store_le<std::uint64_t>(le, tid);
    return crypto::siphash13(0, 0, ByteView(le, sizeof le));
  }();
  return hash;
}

}  // namespace vyx::bus
