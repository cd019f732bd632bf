// Per peer, the recent authentication failures of its requests and, past a threshold, a period
// in which intake ignores that peer's authenticated requests. Channel membership and org-scoped
// sensing registration ask before handling a request, count a failed check and clear the peer
// on a passed one; handshakes are not throttled.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/sharded_map.h"
#include "mesh/node/config.h"

namespace vyx::mesh::node::intake {

using MonoTime = std::chrono::steady_clock::time_point;

struct AuthFailureState {
  std::optional<MonoTime> window_start;
  std::optional<MonoTime> throttled_until;
  std::uint16_t failures = 0;  // in the current window, saturating
};

using AuthFailures = core::ShardedMap<std::uint64_t, AuthFailureState, std::hash<std::uint64_t>>;

struct AuthThrottleSettings {
  std::uint16_t threshold = 16;  // 65535 switches the throttle off
  Duration window = std::chrono::seconds(60);
  Duration duration = std::chrono::seconds(30);

  static AuthThrottleSettings of(const MeshNodeConfig& config) noexcept {
    return {config.auth_failure_threshold, config.auth_failure_window, config.auth_throttle_duration};
  }
};

inline constexpr std::uint16_t kAuthThrottleOff = 65535;

// Whether the peer is throttled at `now`. A period found over resets the peer's entry (which
// stays, empty).
bool is_auth_throttled(AuthFailures& table, std::uint64_t peer, std::uint16_t threshold,
                       MonoTime now = std::chrono::steady_clock::now());
// Counts one failure: a window older than the setting starts over at this failure; reaching
// the threshold throttles the peer until now + duration, and every further failure in the
// same window moves that end forward. The end saturates at the clock's last instant.
void record_auth_failure(AuthFailures& table, std::uint64_t peer, const AuthThrottleSettings& settings,
                         MonoTime now = std::chrono::steady_clock::now());
// A passed check forgets the peer.
void clear_auth_failures(AuthFailures& table, std::uint64_t peer);

}  // namespace vyx::mesh::node::intake
