// How one target is picked out of a candidate list: the policy a service-addressed call names
// (select_target in queries.h applies it).
#pragma once

#include <cstdint>

namespace vyx::mesh::node::discovery {

struct TargetPolicy {
  enum class Kind : std::uint8_t { RoundRobin = 0, Random = 1, KeyHash = 2, LowestLatency = 3 };
  Kind kind = Kind::RoundRobin;
  std::uint64_t key = 0;  // KeyHash only

  static TargetPolicy round_robin() { return {}; }
  static TargetPolicy random() { return {Kind::Random, 0}; }
  static TargetPolicy key_hash(std::uint64_t k) { return {Kind::KeyHash, k}; }
  static TargetPolicy lowest_latency() { return {Kind::LowestLatency, 0}; }
};

}  // namespace vyx::mesh::node::discovery
