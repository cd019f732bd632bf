#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "transport/address.h"
#include "transport/mono_clock.h"
#include "bus/backend/p2p/internal/transport.h"

namespace vyx::bus::backend::p2p {

using vyx::transport::SocketAddressHash;

// The responder's per-source limit on handshake messages: at most 5 per source address in a
// 1-second window reach the Noise code, so that a flood from one address cannot keep the
// responder busy with key agreements. Entries idle for two windows are forgotten at the next
// cleanup (once per window, or whenever 4096 sources are tracked). Not thread-safe: the
// owner keeps it behind a short mutex.
class HandshakeLimiter {
 public:
  static constexpr std::chrono::seconds kWindow{1};
  static constexpr std::size_t kMaxSources = 4096;
  static constexpr std::uint32_t kMaxPerWindow = 5;

  explicit HandshakeLimiter(MonoInstant now) : last_cleanup_(now) {}

  // Counts one handshake datagram from `source`; true while it is within the limit.
  bool admit(const SocketAddress& source, MonoInstant now);
  std::size_t tracked_sources() const noexcept { return sources_.size(); }

 private:
  struct Entry {
    std::uint32_t count = 0;
    MonoInstant window_start;
  };
  MonoInstant last_cleanup_;
  std::unordered_map<SocketAddress, Entry, SocketAddressHash> sources_;
};

}  // namespace vyx::bus::backend::p2p
