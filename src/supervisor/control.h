// The outward edges of the supervisor: dispatching actions and notices to hosted daemons.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "supervisor/event.h"

namespace vyx::supervisor {

namespace notice {
struct Shutdown { Instant deadline = 0; bool operator==(const Shutdown&) const = default; };
struct DrainStart { Instant deadline = 0; bool operator==(const DrainStart&) const = default; };
struct DrainFinish { bool operator==(const DrainFinish&) const = default; };
struct BackpressureOn { float level = 0; bool operator==(const BackpressureOn&) const = default; };
struct BackpressureOff { bool operator==(const BackpressureOff&) const = default; };
}  // namespace notice

// What the loop hands to every daemon; deadlines become grace periods on delivery.
using ControlNotice = std::variant<notice::Shutdown, notice::DrainStart, notice::DrainFinish, notice::BackpressureOn,
                                   notice::BackpressureOff>;

// Delivers a notice to every daemon without waiting and without reporting anything.
class ControlSink {
 public:
  virtual ~ControlSink() = default;
  virtual void emit(const ControlNotice& n) = 0;
};

}  // namespace vyx::supervisor
