#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <system_error>

namespace vyx::core {

// Fills out from the operating system's random source: getrandom(2), retried when a signal
// interrupts it and continued after short reads; /dev/urandom where the kernel lacks the
// system call. Any other failure is returned, never papered over.
std::expected<void, std::error_code> fill_random(std::span<std::uint8_t> out) noexcept;

// For key material, nonces and ids that must never be weak: on failure prints exactly
// "FATAL: <what> getrandom failure (<error text>); <why>\n" to standard error and aborts.
// For example what = "EntityKeypair::generate", why = "aborting to avoid weak ed25519 secret".
void fill_random_or_abort(std::span<std::uint8_t> out, std::string_view what,
                          std::string_view why) noexcept;

// A uniformly random 64-bit number; failure aborts as fill_random_or_abort does.
std::uint64_t random_u64(std::string_view what, std::string_view why) noexcept;

namespace test_hooks {
// Replaces the getrandom system call (same contract: bytes written or -1 with errno set) for
// tests that need it to fail; nullptr restores the real call. Returns the previous override.
using GetrandomFn = ssize_t (*)(void* buf, std::size_t len, unsigned flags);
GetrandomFn set_getrandom_override(GetrandomFn fn) noexcept;
}  // namespace test_hooks

}  // namespace vyx::core
