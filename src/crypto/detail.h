#pragma once

// Internal to the crypto component: process-wide setup the wrappers share.

#include <cstdint>
#include <span>

namespace vyx::crypto::detail {

// Fills `out` from the operating system's random source; a failure prints
// "FATAL: <who> getrandom failure (<reason>); aborting" and aborts, because a key drawn from
// anything else must not exist.
void os_random(std::span<std::uint8_t> out, const char* who) noexcept;

}  // namespace vyx::crypto::detail
