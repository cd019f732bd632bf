// The record behind a VyxBusHandle, shared by the bus functions.
#pragma once

#include <expected>
#include <string>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <cstring>
#include <string_view>

#include "bus/event_bus.h"
#include "core/rt/per_process.h"
#include "core/rt/runtime.h"
#include "ffi/common.h"
#include "ffi/gate.h"
#include "vyx/vyx.h"

// One heap block aligned to 128 bytes, never returned to the allocator. The bus and its
// runtime live in it from vyx_init until the tear-down of vyx_shutdown; after that the block
// is a shell whose flags refuse every call.
struct alignas(128) VyxBusHandle {
  std::unique_ptr<vyx::bus::EventBus> bus;
  std::optional<vyx::rt::Runtime> runtime;
  vyx::ffi::CallGate gate;                     // in-flight count and `closing`
  std::atomic<std::uint8_t> shutdown_started{0};  // claimed by the one call that tears down
  vyx::ffi::DoneSignal shutdown_complete;         // set when that tear-down has finished
  vyx::ffi::ShellLink shell;
  std::uint64_t forks = vyx::rt::fork_generation();  // of the process that made the handle
};

namespace vyx::ffi {

inline constexpr std::uintptr_t kBusHandleAlignment = 128;

// What a blocking bus call writes before the process ends when it is made from inside an
// asynchronous runtime: the runtime cannot be blocked there, and no failure may cross the C
// boundary.
inline constexpr std::string_view kBlockedInRuntimeLine =
    "vyx: a blocking bus call was made from inside an asynchronous runtime; aborting";

// NULL and misaligned handles are refused before anything is read through them.
inline bool well_formed(const VyxBusHandle* h) noexcept {
  return h != nullptr && reinterpret_cast<std::uintptr_t>(h) % kBusHandleAlignment == 0;
}

// False, with vyx_last_error saying why, in a child made by fork() after the handle was made:
// the bus's workers, connection and runtime stay the parent's, and none of them runs in the
// child, so nothing there would ever drain what the child ingests.
inline bool in_own_process(const VyxBusHandle* h) noexcept {
  if (rt::fork_generation() == h->forks) return true;
  set_last_error("this bus handle belongs to the process that made it, not to a child made by fork(): a handle "
                 "made before the fork cannot be used in the child");
  return false;
}

// The entry of the handle rule: counts the call in unless the handle is closing or being torn
// down (or was made by the parent of a forked child). On true the caller must leave the gate
// on every way out (BusHold).
inline bool enter(VyxBusHandle* h) noexcept {
  if (!in_own_process(h)) return false;
  if (!h->gate.enter()) return false;
  if (h->shutdown_started.load(std::memory_order_seq_cst) != 0) {
    h->gate.leave();
    return false;
  }
  return true;
}

// A call counted in; leaves the gate when it goes out of scope.
struct BusHold {
  explicit BusHold(VyxBusHandle* handle) noexcept : h(handle) {}
  ~BusHold() { h->gate.leave(); }
  BusHold(const BusHold&) = delete;
  BusHold& operator=(const BusHold&) = delete;
  VyxBusHandle* h;
};


// A count or length as a result code; VYX_ERR_TOO_LARGE when it does not fit.
inline std::int32_t count_result(std::uint64_t n) noexcept {
  return n > static_cast<std::uint64_t>(INT32_MAX) ? VYX_ERR_TOO_LARGE : static_cast<std::int32_t>(n);
}

// Copies `text` and a NUL into out when it fits below capacity and returns its length
// (written also when too large for the result); VYX_ERR_BUFFER_TOO_SMALL and nothing written
// when it does not fit.
inline std::int32_t write_out(std::string_view text, char* out, std::size_t capacity) {
  if (text.size() >= capacity) return VYX_ERR_BUFFER_TOO_SMALL;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return count_result(text.size());
}

// The configuration document of vyx_init as a bus configuration, or why it is refused (the
// text vyx_last_error gives).
std::expected<bus::EventBusConfig, std::string> parse_init_config(const char* config_json);

}  // namespace vyx::ffi
