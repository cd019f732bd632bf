/*
 * Runs libsodium's initialisation once, through a function-local static, and ends the process on
 * failure.
 */
#include "crypto/sodium.h"

#include <sodium.h>

#include "core/abort.h"

namespace vyx::crypto {

void ensure_sodium() noexcept {
  static const bool ready = [] {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0) core::fatal("libsodium initialisation failed; aborting");
    return true;
  }();
  (void)ready;
}

}  // namespace vyx::crypto
