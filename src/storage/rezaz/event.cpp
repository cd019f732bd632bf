/*
 * Cuts payload hashes to 28-bit checksums and moves owned bytes into shared buffers.
 */
#include "storage/rezaz/event.h"

#include "crypto/xxh3.h"

namespace vyx::rezaz {

std::uint32_t payload_checksum(ByteView payload) noexcept {
  return static_cast<std::uint32_t>(crypto::xxh3_64(payload)) & kChecksumMask;
}

Payload::Payload(Bytes bytes) {
  // Taken first, since the move below empties `bytes`.
  len_ = bytes.size();
  buf_ = std::make_shared<const Bytes>(std::move(bytes));
}

}  // namespace vyx::rezaz
