// The decoder of the four log replication messages on arbitrary events: nothing it returns
// reaches outside the event, an announced count or length never sizes an allocation beyond the
// bytes present, and what decodes encodes back to the bytes it was read from (up to the bytes a
// decoder ignores).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <variant>

#include "mesh/node/replication.h"

using namespace vyx;
using namespace vyx::mesh::node::transfer::replication;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView event(data, size);
  auto m = decode(event);
  if (!m) return 0;
  const Bytes again = std::visit([](const auto& v) { return encode(v); }, *m);
  if (auto* r = std::get_if<SyncResponse>(&*m)) {
    std::size_t carried = 0;
    for (const auto& e : r->events) carried += 12 + e.bytes.size();
    if (carried > size || r->events.capacity() > size / 12 + 1) __builtin_trap();
    // Everything up to the last announced event is read back exactly.
    if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) __builtin_trap();
  } else if (std::holds_alternative<SyncNack>(*m) || std::holds_alternative<ReplicationHeartbeat>(*m)) {
    if (again.size() > size || std::memcmp(again.data(), data, again.size()) != 0) __builtin_trap();
  } else {
    // A request without its class byte, or with an unknown one, asks in the foreground.
    if (std::memcmp(again.data(), data, 55) != 0) __builtin_trap();
  }
  return 0;
}
