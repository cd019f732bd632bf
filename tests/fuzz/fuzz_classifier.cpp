// Arbitrary datagrams through the node's classifier: every datagram gets exactly one kind that
// agrees with its length and first bytes, and the layouts of that kind read back what the
// datagram holds.
#include <cstddef>
#include <cstdint>

#include "core/endian.h"
#include "mesh/node/internal/intake/classify.h"
#include "transport/header.h"

using namespace vyx::mesh::node::intake;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const vyx::ByteView d(data, size);
  const DatagramKind kind = classify(d);
  if (size < 2 && kind != DatagramKind::kDrop) __builtin_trap();
  const std::uint16_t magic = size >= 2 ? vyx::core::load_le<std::uint16_t>(data) : 0;
  switch (kind) {
    case DatagramKind::kPingwave:
      if (size != kPingwaveSize || magic == kMagicSession || data[kPingwaveKindOffset] >= kPingwaveKinds) __builtin_trap();
      break;
    case DatagramKind::kKeepalive: {
      const auto k = KeepaliveFrame::decode(d);
      if (!k) __builtin_trap();
      const auto again = k->encode();
      for (std::size_t i = 0; i < kKeepaliveSize; ++i) {
        if (again[i] != data[i]) __builtin_trap();
      }
      break;
    }
    case DatagramKind::kSession: {
      if (magic != kMagicSession) __builtin_trap();
      auto p = vyx::transport::ParsedPacket::parse(vyx::transport::SharedBytes::copy_of(d), {});
      if (p && p->payload.size() + kSessionHeaderSize != size) __builtin_trap();
      break;
    }
    case DatagramKind::kRouted: {
      if (magic != kMagicRouted || size < kMinRoutedFrame) __builtin_trap();
      const auto h = RoutingHeader::decode(d);
      if (!h) __builtin_trap();
      const auto again = h->encode();
      for (std::size_t i = 0; i < kRoutingHeaderSize; ++i) {
        if (again[i] != data[i]) __builtin_trap();
      }
      break;
    }
    case DatagramKind::kProtectedHop:
      if (magic != kMagicProtectedHop || size < kMinProtectedHopFrame) __builtin_trap();
      if (size == kPingwaveSize && data[kPingwaveKindOffset] < kPingwaveKinds) __builtin_trap();
      break;
    case DatagramKind::kDrop:
      if (magic == kMagicSession && size >= 2) __builtin_trap();
      break;
  }
  return 0;
}
