#pragma once

namespace vyx::crypto {

// Initialises libsodium once (CPU feature selection, random source). Cheap after the first call,
// safe from any thread. A library that cannot initialise leaves no safe way on, so that aborts
// with "FATAL: libsodium initialisation failed; aborting".
void ensure_sodium() noexcept;

}  // namespace vyx::crypto
