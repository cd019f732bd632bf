/*
 * Sorts a received datagram by length and leading bytes, without allocating or keeping state, and
 * converts keepalives and routing headers to and from their wire bytes. Length is checked before
 * any field is read, so short input gives a drop or an empty optional.
 */
#include "mesh/node/internal/intake/classify.h"

#include "core/endian.h"

namespace vyx::mesh::node::intake {

namespace {

// Needs at least 2 bytes, which classify has checked. A session magic passes at any length, even 2
// bytes.
DatagramKind by_magic(ByteView d) noexcept {
  switch (core::load_le<std::uint16_t>(d.data())) {
    case kMagicSession:
      return DatagramKind::kSession;
    case kMagicRouted:
      return d.size() >= kMinRoutedFrame ? DatagramKind::kRouted : DatagramKind::kDrop;
    case kMagicProtectedHop:
      return d.size() >= kMinProtectedHopFrame ? DatagramKind::kProtectedHop : DatagramKind::kDrop;
    default:
      return DatagramKind::kDrop;
  }
}

}  // namespace

DatagramKind classify(ByteView d) noexcept {
  if (d.size() < 2) return DatagramKind::kDrop;
  const std::uint16_t magic = core::load_le<std::uint16_t>(d.data());
  if (d.size() == kPingwaveSize) {
    // Tested before the kind byte, since a 72-byte session packet may hold a value below 4 at
    // offset 63.
    if (magic == kMagicSession) return DatagramKind::kSession;
    if (d[kPingwaveKindOffset] < kPingwaveKinds) return DatagramKind::kPingwave;
  } else if (d.size() == kKeepaliveSize && magic == kMagicKeepalive) {
    return DatagramKind::kKeepalive;
  }
  // A 72-byte "HR" datagram with 9 at offset 63 gets here and is a protected hop (72 >= 52); an
  // "RT" one is dropped (72 < 86).
  return by_magic(d);
}

std::array<std::uint8_t, kKeepaliveSize> KeepaliveFrame::encode() const noexcept {
  std::array<std::uint8_t, kKeepaliveSize> out{};
  core::store_le<std::uint16_t>(out.data(), kMagicKeepalive);
  core::store_le<std::uint64_t>(out.data() + 2, node_id);
  core::store_le<std::uint32_t>(out.data() + 10, reserved);
  return out;
}

std::optional<KeepaliveFrame> KeepaliveFrame::decode(ByteView d) noexcept {
  if (d.size() != kKeepaliveSize || core::load_le<std::uint16_t>(d.data()) != kMagicKeepalive) return std::nullopt;
  return KeepaliveFrame{core::load_le<std::uint64_t>(d.data() + 2), core::load_le<std::uint32_t>(d.data() + 10)};
}

// The caller provides 18 writable bytes; nothing here checks that.
void RoutingHeader::encode(std::uint8_t* out) const noexcept {
  core::store_le<std::uint16_t>(out, kMagicRouted);
  out[2] = ttl;
  out[3] = hop_count;
  out[4] = flags;
  out[5] = reserved;
  core::store_le<std::uint32_t>(out + 6, src_id);
  core::store_le<std::uint64_t>(out + 10, dest);
}

std::array<std::uint8_t, kRoutingHeaderSize> RoutingHeader::encode() const noexcept {
  std::array<std::uint8_t, kRoutingHeaderSize> out{};
  encode(out.data());
  return out;
}

// Bytes past the header are ignored, so a whole routed frame can be passed; ttl is not judged.
std::optional<RoutingHeader> RoutingHeader::decode(ByteView b) noexcept {
  if (b.size() < kRoutingHeaderSize || core::load_le<std::uint16_t>(b.data()) != kMagicRouted) return std::nullopt;
  RoutingHeader h;
  h.ttl = b[2];
  h.hop_count = b[3];
  h.flags = b[4];
  h.reserved = b[5];
  h.src_id = core::load_le<std::uint32_t>(b.data() + 6);
  h.dest = core::load_le<std::uint64_t>(b.data() + 10);
  return h;
}

}  // namespace vyx::mesh::node::intake
