// The event reader and the strict frame check on arbitrary payloads: they must agree, and no
// event may reach outside the payload.
#include <cstddef>
#include <cstdint>

#include "transport/header.h"

using namespace vyx::transport;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint16_t count = static_cast<std::uint16_t>(data[0] | (data[1] << 8));
  const SharedBytes payload = SharedBytes::copy_of({data + 2, size - 2});
  const auto events = EventFrame::read_events(payload, count);
  std::size_t framed = 0;
  for (const auto& e : events) {
    if (e.size() > payload.size()) __builtin_trap();
    framed += 4 + e.size();
  }
  if (framed > payload.size()) __builtin_trap();
  if (EventFrame::validate(payload, count)) {
    if (events.size() != count || framed != payload.size()) __builtin_trap();
  }
  return 0;
}
