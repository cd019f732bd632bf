// One reading of the wall clock and the monotonic clock taken together, so that an expiry in
// wall-clock Unix nanoseconds can be turned into a monotonic deadline. One sample serves every
// step of one admission.
#pragma once

#include <cstdint>

#include "mesh/org/admission_replay.h"

namespace vyx::mesh::org {

struct ClockSample {
  std::uint64_t wall_ns = 0;  // Unix nanoseconds; 0 before the epoch, saturating at the top
  MonoInstant monotonic;

  // Reads the wall clock first, then the monotonic clock.
  static ClockSample now() noexcept;

  // monotonic + (wall_deadline_ns - wall_ns, floored at 0), saturating at the latest instant.
  MonoInstant monotonic_deadline_for(std::uint64_t wall_deadline_ns) const noexcept;
};

}  // namespace vyx::mesh::org
