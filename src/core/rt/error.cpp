/*
 * Each error maps to a fixed string literal, so the returned view stays valid for the whole
 * program and nothing is allocated.
 */
#include "core/rt/error.h"

namespace vyx::rt {

std::string_view message(Error e) noexcept {
  switch (e) {
    case Error::Closed: return "channel closed";
    case Error::Full: return "channel full";
    case Error::Empty: return "channel empty";
    case Error::TimedOut: return "operation timed out";
    case Error::Cancelled: return "task cancelled";
    case Error::TaskFailed: return "task failed with an exception";
    case Error::ResultTaken: return "task result already taken";
    case Error::ThreadStart: return "cannot start a runtime thread";
    case Error::Stopped: return "task group stopped";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "unknown runtime error";
}

}  // namespace vyx::rt
