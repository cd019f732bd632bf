/*
 * Builds a RawEvent, hashing the bytes before their handle is moved.
 */
#include "bus/event.h"

#include "bus/hash.h"

namespace vyx::bus {

RawEvent RawEvent::from_bytes(SharedBytes bytes) {
  const auto hash = xxh3_64(bytes.view());
  return RawEvent{std::move(bytes), hash};
}

}  // namespace vyx::bus
