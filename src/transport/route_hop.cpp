/*
 * Computes and checks the tag that binds a frame's header and payload to its session and hop
 * sequence; verification recomputes the tag from the same inputs.
 */
#include "transport/route_hop.h"

#include <algorithm>

#include "crypto/blake2s.h"
#include "crypto/secret.h"
#include "core/endian.h"

namespace vyx::transport::route_hop {

Tag compute_tag(std::span<const std::uint8_t, 32> key, std::uint64_t session_id, std::uint64_t hop_sequence,
                std::span<const std::uint8_t, kRoutingHeaderSize> routing_header, ByteView payload) noexcept {
  // Session id in bytes 0 to 7, hop sequence in 8 to 15, little-endian on every host so both ends
  // hash equal bytes.
  std::uint8_t numbers[16];
  core::store_le<std::uint64_t>(numbers, session_id);
  core::store_le<std::uint64_t>(numbers + 8, hop_sequence);
  // A 32-byte key is always accepted.
  auto hasher = *crypto::Blake2sHasher::keyed(key);
  // The order is part of the tag. Only the payload varies in length and it comes last, so field
  // boundaries stay unambiguous.
  const auto digest = hasher.update(as_bytes(kDomain))
                          .update(ByteView(numbers, sizeof numbers))
                          .update(routing_header)
                          .update(payload)
                          .finalize();
  Tag tag;
  std::copy_n(digest.begin(), kTagSize, tag.begin());
  return tag;
}

bool verify_tag(std::span<const std::uint8_t, 32> key, std::uint64_t session_id, std::uint64_t hop_sequence,
                std::span<const std::uint8_t, kRoutingHeaderSize> routing_header, ByteView payload,
                ByteView tag) noexcept {
  const Tag expected = compute_tag(key, session_id, hop_sequence, routing_header, payload);
  return crypto::ct_equal(expected, tag);
}

}  // namespace vyx::transport::route_hop
