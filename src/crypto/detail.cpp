/*
 * Forwards to the core random fill, adding the fatal message's closing word.
 */
#include "crypto/detail.h"

#include "core/random.h"

namespace vyx::crypto::detail {

void os_random(std::span<std::uint8_t> out, const char* who) noexcept {
  core::fill_random_or_abort(out, who, "aborting");
}

}  // namespace vyx::crypto::detail
