/*
 * Wipes through libsodium; an empty span returns without a library call.
 */
#include "crypto/secret.h"

#include <sodium.h>

namespace vyx::crypto {

void secure_wipe(std::span<std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}


}  // namespace vyx::crypto
