// Refusing configurations the supervisor cannot run: a queue of zero slots or one larger than
// a bounded queue can be, a zero tick, or a tick so long that the first one cannot be dated.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "supervisor/event.h"

namespace vyx::supervisor {

inline constexpr std::uint64_t kMaxQueueCapacity = (1ULL << 61) - 1;

struct ConfigError {
  std::string kind = "invalid_config";
  std::string message;
};

// `start` is the monotonic instant the loop would start at.
std::expected<void, ConfigError> validate_config(const ZiveVoConfig& c, Instant start);
std::expected<void, ConfigError> validate_control_capacity(std::uint64_t capacity);

}  // namespace vyx::supervisor
