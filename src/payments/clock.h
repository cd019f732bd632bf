// The time source of the payment flows: nanoseconds since the Unix epoch. Flows hold a shared
// clock so that tests can stand one in that reads what they choose.
#pragma once

#include <cstdint>

namespace vyx::payments {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_ns() const = 0;
};

// The real-time (wall) clock: 0 before the epoch, 2^64 - 1 once the count no longer fits.
class SystemClock final : public Clock {
 public:
  std::uint64_t now_ns() const override;
};

}  // namespace vyx::payments
