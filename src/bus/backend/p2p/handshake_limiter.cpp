/*
 * Counts handshakes per source in a fixed window that restarts with the first datagram after it
 * has run out.
 */
#include "bus/backend/p2p/internal/handshake_limiter.h"

#include <cstring>
#include <limits>

#include "core/sharded_map.h"

namespace vyx::bus::backend::p2p {

bool HandshakeLimiter::admit(const SocketAddress& source, MonoInstant now) {
  if (now - last_cleanup_ >= kWindow || sources_.size() >= kMaxSources) {
    // An entry this old would restart its window anyway, so erasing it changes no verdict.
    std::erase_if(sources_, [&](const auto& kv) { return now - kv.second.window_start >= 2 * kWindow; });
    last_cleanup_ = now;
  }
  auto [it, inserted] = sources_.try_emplace(source, Entry{0, now});
  Entry& e = it->second;
  if (now - e.window_start > kWindow) {
    e.count = 0;
    e.window_start = now;
  }
  // Stops at the maximum, since wrapping to 0 would admit the source again within its window.
  if (e.count != std::numeric_limits<std::uint32_t>::max()) ++e.count;
  return e.count <= kMaxPerWindow;
}

}  // namespace vyx::bus::backend::p2p
