#include "bus/backend/p2p/internal/handshake_limiter.h"

#include <cstring>
#include <limits>

#include "core/sharded_map.h"

namespace vyx::bus::backend::p2p {

std::size_t SocketAddressHash::operator()(const SocketAddress& a) const noexcept {
  std::uint64_t h = a.port();
  if (a.is_v4()) {
    h = (h << 32) ^ a.as_v4().sin_addr.s_addr;
  } else if (a.is_v6()) {
    const auto& v6 = a.as_v6();
    std::uint64_t words[2];
    std::memcpy(words, v6.sin6_addr.s6_addr, 16);
    h ^= core::mix_hash(words[0]) ^ (core::mix_hash(words[1]) * 3);
    h ^= (std::uint64_t{v6.sin6_flowinfo} << 32) ^ v6.sin6_scope_id;
  }
  return static_cast<std::size_t>(core::mix_hash(h));
}

bool HandshakeLimiter::admit(const SocketAddress& source, MonoInstant now) {
  if (now - last_cleanup_ >= kWindow || sources_.size() >= kMaxSources) {
    std::erase_if(sources_, [&](const auto& kv) { return now - kv.second.window_start >= 2 * kWindow; });
    last_cleanup_ = now;
  }
  auto [it, inserted] = sources_.try_emplace(source, Entry{0, now});
  Entry& e = it->second;
  if (now - e.window_start > kWindow) {
    e.count = 0;
    e.window_start = now;
  }
  if (e.count != std::numeric_limits<std::uint32_t>::max()) ++e.count;
  return e.count <= kMaxPerWindow;
}

}  // namespace vyx::bus::backend::p2p
