// The per-peer serialisation of session changes: 64 mutexes guarding no data; a peer's stripe
// is its node id modulo 64. Installation, the registration of a direct attempt's address and
// the eviction of a failed peer hold the peer's stripe while they change its session tables;
// those that also hold the session-routing lock take that lock first.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

namespace vyx::mesh::node::liveness {

class PeerTransitions {
 public:
  static constexpr std::size_t kStripes = 64;
  std::mutex& stripe(std::uint64_t node_id) noexcept { return stripes_[node_id % kStripes]; }

 private:
  std::array<std::mutex, kStripes> stripes_;
};

}  // namespace vyx::mesh::node::liveness
