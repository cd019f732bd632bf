// The five kinds of datagram that share the mesh UDP port, told apart by length and first two
// bytes, and the layouts of the three that are not session packets' own business: keepalives
// of hole punching, routing headers of routed frames, and the protected-hop frame's fixed part.
// Every field is little-endian; a magic is the first two bytes read as a little-endian u16.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/bytes.h"

namespace vyx::mesh::node::intake {

inline constexpr std::uint16_t kMagicSession = 0x5659;       // "VY"
inline constexpr std::uint16_t kMagicRouted = 0x5452;        // "RT"
inline constexpr std::uint16_t kMagicProtectedHop = 0x5248;  // "HR"
inline constexpr std::uint16_t kMagicKeepalive = 0x4850;     // "PH"

inline constexpr std::size_t kPingwaveSize = 72;
inline constexpr std::size_t kPingwaveKindOffset = 63;
inline constexpr std::uint8_t kPingwaveKinds = 4;
inline constexpr std::size_t kKeepaliveSize = 14;
inline constexpr std::size_t kRoutingHeaderSize = 18;
inline constexpr std::size_t kSessionHeaderSize = 68;
// A routing header and at least a whole session header.
inline constexpr std::size_t kMinRoutedFrame = kRoutingHeaderSize + kSessionHeaderSize;  // 86
// Magic, session id, hop sequence, routing header and tag.
inline constexpr std::size_t kMinProtectedHopFrame = 2 + 8 + 8 + kRoutingHeaderSize + 16;  // 52

enum class DatagramKind : std::uint8_t {
  kDrop,
  kPingwave,
  kKeepalive,
  kSession,       // handshake, heartbeat or data packet; the header parser checks the rest
  kRouted,        // an "RT" frame longer than 85 bytes
  kProtectedHop,  // an "HR" frame of at least 52 bytes
};

// The kind of a datagram, in this order: 72 bytes are a session packet under "VY", else a
// pingwave when byte 63 is below 4; 14 bytes under "PH" are a keepalive; anything else (and a
// 72- or 14-byte datagram that is neither) goes by its magic. Fewer than 2 bytes, an unknown
// magic, or a routed or protected-hop frame too short for its fixed part: dropped.
DatagramKind classify(ByteView datagram) noexcept;

// The hole-punch probe: "PH", the sender's node id, 4 reserved bytes delivered unchanged.
struct KeepaliveFrame {
  std::uint64_t node_id = 0;
  std::uint32_t reserved = 0;

  std::array<std::uint8_t, kKeepaliveSize> encode() const noexcept;
  // Exactly 14 bytes starting with "PH"; nothing otherwise.
  static std::optional<KeepaliveFrame> decode(ByteView datagram) noexcept;
  friend bool operator==(const KeepaliveFrame&, const KeepaliveFrame&) = default;
};

// The 18 bytes in front of every routed frame: "RT", ttl, hop count, flags, a reserved byte,
// the low 32 bits of the originator's node id and the destination's full node id. Originators
// write ttl 16 and zeros for the rest.
struct RoutingHeader {
  static constexpr std::uint8_t kOriginTtl = 16;

  std::uint8_t ttl = kOriginTtl;
  std::uint8_t hop_count = 0;
  std::uint8_t flags = 0;
  std::uint8_t reserved = 0;
  std::uint32_t src_id = 0;
  std::uint64_t dest = 0;

  void encode(std::uint8_t* out) const noexcept;  // 18 bytes
  std::array<std::uint8_t, kRoutingHeaderSize> encode() const noexcept;
  // The first 18 bytes when they start with "RT"; nothing otherwise.
  static std::optional<RoutingHeader> decode(ByteView bytes) noexcept;
  friend bool operator==(const RoutingHeader&, const RoutingHeader&) = default;
};

// The low 32 bits of a node id, as routing headers carry it.
constexpr std::uint32_t low32(std::uint64_t node_id) noexcept { return static_cast<std::uint32_t>(node_id); }

}  // namespace vyx::mesh::node::intake
