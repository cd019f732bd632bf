#include "crypto/detail.h"

#include "core/random.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace vyx::crypto::detail {

void ensure_sodium() noexcept {
  static const bool ready = [] {
    if (sodium_init() < 0) {
      std::fputs("FATAL: libsodium initialisation failed; aborting\n", stderr);
      std::abort();
    }
    return true;
  }();
  (void)ready;
}

void os_random(std::span<std::uint8_t> out, const char* who) noexcept {
  core::fill_random_or_abort(out, who, "aborting");
}

}  // namespace vyx::crypto::detail
