#include "mesh/node/internal/intake/handshake_guard.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vyx::mesh::node::intake {

HandshakeGuard::Host HandshakeGuard::host_of(const transport::SocketAddress& a) noexcept {
  Host h;
  if (a.is_v4()) {
    h.lo = a.as_v4().sin_addr.s_addr;
  } else if (a.is_v6()) {
    std::memcpy(&h.hi, a.as_v6().sin6_addr.s6_addr, 8);
    std::memcpy(&h.lo, a.as_v6().sin6_addr.s6_addr + 8, 8);
    h.hi ^= 1;  // apart from the IPv4 hosts
  }
  return h;
}

void HandshakeGuard::refill(Bucket& b, double rate, double burst, Clock::time_point now) noexcept {
  if (b.tokens < 0) {
    b = {burst, now};
    return;
  }
  if (now > b.at) {
    b.tokens = std::min(burst, b.tokens + std::chrono::duration<double>(now - b.at).count() * rate);
    b.at = now;
  }
}

void HandshakeGuard::forget_full_hosts(Clock::time_point now) {
  for (auto it = hosts_.begin(); it != hosts_.end();) {
    refill(it->second, settings_.host_rate, settings_.host_burst, now);
    it = it->second.tokens >= settings_.host_burst ? hosts_.erase(it) : std::next(it);
  }
  // Every host is busy: they all start over, the node's bucket still bounds them.
  if (hosts_.size() >= settings_.hosts) hosts_.clear();
}

bool HandshakeGuard::admit(const transport::SocketAddress& from, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  refill(node_, settings_.node_rate, settings_.node_burst, now);
  if (node_.tokens < 1) return false;
  const Host key = host_of(from);
  auto it = hosts_.find(key);
  if (it == hosts_.end()) {
    if (hosts_.size() >= settings_.hosts) forget_full_hosts(now);
    it = hosts_.emplace(key, Bucket{-1, {}}).first;
  }
  refill(it->second, settings_.host_rate, settings_.host_burst, now);
  if (it->second.tokens < 1) return false;
  it->second.tokens -= 1;
  node_.tokens -= 1;
  return true;
}

void HandshakeGuard::keep_answer(std::uint32_t src_id, ByteView first, const transport::SocketAddress& from,
                                 KeptAnswer answer, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (settings_.unheard == 0) return;
  if (kept_.size() >= settings_.unheard && !kept_.contains(src_id)) {
    std::erase_if(kept_, [&](const auto& kv) { return now - kv.second.at > kAnswerKept; });
    if (kept_.size() >= settings_.unheard) {
      kept_.erase(std::min_element(kept_.begin(), kept_.end(), [](const auto& a, const auto& b) {
        return a.second.at < b.second.at;
      }));
    }
  }
  kept_.insert_or_assign(src_id, Kept{Bytes(first.begin(), first.end()), from, std::move(answer), now, now, 0});
}

std::optional<KeptAnswer> HandshakeGuard::kept_answer(std::uint32_t src_id, ByteView first,
                                                      const transport::SocketAddress& from, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = kept_.find(src_id);
  if (it == kept_.end() || now - it->second.at > kAnswerKept) return std::nullopt;
  Kept& k = it->second;
  if (k.first.size() != first.size() || !std::equal(k.first.begin(), k.first.end(), first.begin())) return std::nullopt;
  if (!(k.from == from) || k.again >= kAnswersAgain || now - k.last < kAnswerSpacing) return std::nullopt;
  ++k.again;
  k.last = now;
  return k.answer;
}

}  // namespace vyx::mesh::node::intake
