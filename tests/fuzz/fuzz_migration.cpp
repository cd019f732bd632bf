// Arbitrary bytes through the three decoders of daemon migration: the 0x0500 message, the
// CDS1 snapshot and the bindings ledger. Whatever decodes must re-encode to the bytes that
// were read (for messages: to bytes that decode to the same encoding), and nothing may
// allocate beyond what the input can hold.
#include <cstddef>
#include <cstdint>

#include "compute/daemon/snapshot.h"
#include "compute/migration/wire.h"

using namespace vyx;
using namespace vyx::compute;

namespace {
void require(bool ok) {
  if (!ok) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView bytes(data, size);
  if (auto m = migration::wire::decode(bytes)) {
    const auto again = migration::wire::encode(*m);
    require(again.has_value());
    auto back = migration::wire::decode(*again);
    require(back.has_value() && migration::wire::encode(*back) == again);
    require(again->size() <= size);
  }
  if (auto snap = daemon::StateSnapshot::from_bytes(bytes)) {
    const auto again = snap->try_to_bytes();
    require(again.has_value() && Bytes(data, data + size) == *again);
  }
  if (auto ledger = daemon::DaemonBindings::from_bytes(bytes); ledger && size > 0) {
    require(daemon::DaemonBindings::to_bytes(*ledger) == Bytes(data, data + size));
  }
  return 0;
}
