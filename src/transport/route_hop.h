#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/bytes.h"

namespace vyx::transport::route_hop {

// Layout of a protected-hop ("HR") frame, integers little-endian:
//   0  2  magic "HR" (0x48 0x52)
//   2  8  session id of the session the frame travels on
//  10  8  hop sequence number of that session's sender
//  18 18  routing header (starts with "RT")
//  36  n  payload
//  36+n 16 tag
inline constexpr std::size_t kRoutingHeaderSize = 18;
inline constexpr std::size_t kProtectedHopHeaderSize = 18;
inline constexpr std::size_t kFrameOverhead = kProtectedHopHeaderSize + kRoutingHeaderSize + 16;  // 52
inline constexpr std::size_t kMaxPayload = 8140;  // the frame fits an 8192-byte buffer
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::string_view kDomain = "vyx.subnet.route-hop.v1";

using Tag = std::array<std::uint8_t, kTagSize>;

// The tag of a protected-hop frame: the first 16 bytes of keyed BLAKE2s-256 (digest length 32)
// over the domain text, session id, hop sequence, routing header and payload. The key is the
// route-hop key of the session the frame travels on (the sender's transmit key, which is the
// receiver's receive key), so a tag made for one session or position verifies nowhere else.
// The payload is streamed through the hash; nothing is copied or allocated.
Tag compute_tag(std::span<const std::uint8_t, 32> key, std::uint64_t session_id, std::uint64_t hop_sequence,
                std::span<const std::uint8_t, kRoutingHeaderSize> routing_header, ByteView payload) noexcept;

// Recomputes the tag and compares it with `tag` in constant time.
bool verify_tag(std::span<const std::uint8_t, 32> key, std::uint64_t session_id, std::uint64_t hop_sequence,
                std::span<const std::uint8_t, kRoutingHeaderSize> routing_header, ByteView payload,
                ByteView tag) noexcept;

}  // namespace vyx::transport::route_hop
