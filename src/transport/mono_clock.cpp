/*
 * Holds the one steady clock of the process, built on the first call and handed out by reference
 * from then on.
 */
#include "transport/mono_clock.h"

namespace vyx::transport {

namespace {

class SteadyClock final : public MonoClock {
 public:
  MonoInstant now() const noexcept override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const std::shared_ptr<const MonoClock>& steady_mono_clock() noexcept {
  static const std::shared_ptr<const MonoClock> clock = std::make_shared<SteadyClock>();
  return clock;
}

}  // namespace vyx::transport
