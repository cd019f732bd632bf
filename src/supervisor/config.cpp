/*
 * Checks queue capacities and the tick interval before a supervisor starts, and returns the first
 * problem found as a ConfigError.
 */
#include "supervisor/config.h"

namespace vyx::supervisor {

namespace {

std::expected<void, ConfigError> capacity(const char* name, std::uint64_t v) {
  if (v == 0) return std::unexpected(ConfigError{"invalid_config", std::string(name) + " must be at least 1"});
  // The limit itself is accepted: (1 << 61) - 1 passes and 1 << 61 is refused.
  if (v > kMaxQueueCapacity) {
    return std::unexpected(ConfigError{"invalid_config", std::string(name) + " must be at most " + std::to_string(kMaxQueueCapacity)});
  }
  return {};
}

}  // namespace

std::expected<void, ConfigError> validate_config(const ZiveVoConfig& c, Instant start) {
  if (c.tick_interval.nanos_total() == 0) return std::unexpected(ConfigError{"invalid_config", "tick_interval_ms must be at least 1"});
  // The flag is tested before the plain sum below, so that sum is evaluated only when
  // add_saturating reported no wrap. A start of INT64_MAX - 5 with a tick of 10 ns does not wrap
  // the unsigned type but is still refused.
  bool wrapped = false;
  (void)add_saturating(start, c.tick_interval, &wrapped);
  // The loop's timer counts signed nanoseconds.
  if (wrapped || start + c.tick_interval.nanos_total() > static_cast<Instant>(INT64_MAX)) {
    return std::unexpected(ConfigError{"invalid_config", "tick_interval_ms is too large: the first tick cannot be scheduled"});
  }
  if (auto r = capacity("event_queue_capacity", c.event_queue_capacity); !r) return r;
  return capacity("action_queue_capacity", c.action_queue_capacity);
}

std::expected<void, ConfigError> validate_control_capacity(std::uint64_t v) { return capacity("control_capacity", v); }

}  // namespace vyx::supervisor
