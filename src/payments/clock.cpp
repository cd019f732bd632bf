/*
 * Reads wall time through core::unix_ns() and keeps no state.
 */
#include "payments/clock.h"

#include "core/clock.h"

namespace vyx::payments {

std::uint64_t SystemClock::now_ns() const { return core::unix_ns(); }

}  // namespace vyx::payments
