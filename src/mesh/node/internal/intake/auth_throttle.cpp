/*
 * Updates each peer's failure count and throttle end inside a single table write, so concurrent
 * failures of one peer are all counted. A successful check erases the entry, while an expired
 * throttle resets it in place.
 */
#include "mesh/node/internal/intake/auth_throttle.h"

namespace vyx::mesh::node::intake {

namespace {

// Compares with the room left before adding, because the sum itself could overflow.
MonoTime saturating_add(MonoTime t, Duration d) noexcept {
  const auto room = MonoTime::max() - t;
  if (d >= room) return MonoTime::max();
  return t + std::chrono::duration_cast<MonoTime::duration>(d);
}

}  // namespace

bool is_auth_throttled(AuthFailures& table, std::uint64_t peer, std::uint16_t threshold, MonoTime now) {
  if (threshold == kAuthThrottleOff) return false;
  const bool any = table.read(peer, [](const AuthFailureState* s) { return s && s->throttled_until; });
  if (!any) return false;
  // The read above spares unthrottled peers the write; the state is checked again here because it
  // may have changed in between.
  return table.write(peer, [&](AuthFailures::Map& m) {
    auto it = m.find(peer);
    if (it == m.end() || !it->second.throttled_until) return false;
    if (now < *it->second.throttled_until) return true;
    it->second = AuthFailureState{};
    return false;
  });
}

void record_auth_failure(AuthFailures& table, std::uint64_t peer, const AuthThrottleSettings& settings, MonoTime now) {
  if (settings.threshold == kAuthThrottleOff) return;
  table.write(peer, [&](AuthFailures::Map& m) {
    AuthFailureState& s = m[peer];
    // A zero or negative window restarts at every failure, keeping the count at 1.
    const bool expired = !s.window_start || (now > *s.window_start && now - *s.window_start >= settings.window) ||
                         (settings.window.count() <= 0);
    if (expired) {
      s.window_start = now;
      s.failures = 0;
    }
    if (s.failures < kAuthThrottleOff) ++s.failures;
    if (s.failures >= settings.threshold) s.throttled_until = saturating_add(now, settings.duration);
  });
}

void clear_auth_failures(AuthFailures& table, std::uint64_t peer) { (void)table.erase(peer); }

}  // namespace vyx::mesh::node::intake
