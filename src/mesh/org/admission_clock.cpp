/*
 * Pairs a wall-clock reading with a monotonic one and carries wall-clock expiries over to the
 * monotonic clock.
 */
#include "mesh/org/admission_clock.h"

#include "core/clock.h"

namespace vyx::mesh::org {

ClockSample ClockSample::now() noexcept {
  const std::uint64_t wall = core::unix_ns();
  return {wall, std::chrono::steady_clock::now()};
}

MonoInstant ClockSample::monotonic_deadline_for(std::uint64_t wall_deadline_ns) const noexcept {
  const std::uint64_t ahead = wall_deadline_ns > wall_ns ? wall_deadline_ns - wall_ns : 0;
  const auto room = (MonoInstant::max() - monotonic).count();
  // Adding only when the sum fits avoids signed overflow, and it keeps ahead within int64 for the
  // cast.
  if (room < 0 || ahead >= static_cast<std::uint64_t>(room)) return MonoInstant::max();
  return monotonic + std::chrono::nanoseconds(static_cast<std::int64_t>(ahead));
}

}  // namespace vyx::mesh::org
