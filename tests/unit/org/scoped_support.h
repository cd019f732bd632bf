#pragma once

// Small values shared by the tests of scoped announcements, the relay gate, the ingest checks
// and the scoped store.

#include <cstdint>

#include "mesh/org/ids.h"

namespace vyx::mesh::org::testing {

inline constexpr std::uint64_t kScopedNow = 1'700'000'000;

inline Bytes32 filled(std::uint8_t b) {
  Bytes32 v;
  v.fill(b);
  return v;
}

}  // namespace vyx::mesh::org::testing
