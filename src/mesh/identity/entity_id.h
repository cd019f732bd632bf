#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace vyx::mesh::identity {

using Signature = std::array<std::uint8_t, 64>;
using Digest32 = std::array<std::uint8_t, 32>;

// The three outcomes of checking a signature against an id. Failures are outcomes, not errors.
enum class VerifyOutcome : std::uint8_t {
  Valid,
  InvalidKey,        // the id does not decode to a usable Ed25519 point
  InvalidSignature,  // the signature does not verify strictly
};

// Keys of the two 64-bit numbers every peer derives from an entity id; part of the wire
// contract (a peer recomputes a remote node id and compares it with the one claimed).
inline constexpr std::string_view kNodeIdKey = "qip-lurk-ob-z8";
inline constexpr std::string_view kOriginHashKey = "wak-plumbo-z3";

// The name of an actor of the mesh: the 32-byte compressed Edwards point of its Ed25519
// public key. Any 32 bytes form an id; whether they are a point is learned only when a
// signature is checked. Plain value: copied, compared, ordered and hashed byte-wise.
class EntityId {
 public:
  static constexpr std::size_t kSize = 32;

  constexpr EntityId() noexcept = default;
  constexpr explicit EntityId(const std::array<std::uint8_t, kSize>& bytes) noexcept : bytes_(bytes) {}
  explicit EntityId(std::span<const std::uint8_t, kSize> bytes) noexcept {
    std::memcpy(bytes_.data(), bytes.data(), kSize);
  }

  const std::array<std::uint8_t, kSize>& bytes() const noexcept { return bytes_; }
  ByteView view() const noexcept { return bytes_; }

  // Keyed BLAKE2s-256 (key of 1 to 32 bytes) over the 32 id bytes.
  Digest32 blake2s_hash(ByteView key) const noexcept;

  // Strict Ed25519 verification of `signature` over `message` with this id as the key.
  VerifyOutcome verify(ByteView message, const Signature& signature) const noexcept;
  // The same with the signature as raw bytes; anything but 64 bytes does not verify.
  VerifyOutcome verify_bytes(ByteView message, ByteView signature) const noexcept;
  // True when the id is a canonical point of the prime-order group.
  bool is_valid_point() const noexcept;

  // 64 lowercase hexadecimal digits.
  std::string to_hex() const;
  // Hex digits of either case; the hex decoder's message on bad text, and
  // "entity_id must be 32 bytes" when the decoded length is not 32.
  static std::expected<EntityId, std::string> from_hex(std::string_view text);

  // The first 8 bytes as lowercase hex followed by "..." (19 characters).
  std::string hex_short() const;
  // Display text: hex_short. Debug text: "EntityId(" + hex_short + ")".
  std::string to_string() const { return hex_short(); }
  std::string debug_string() const;

  friend constexpr bool operator==(const EntityId&, const EntityId&) noexcept = default;
  friend constexpr auto operator<=>(const EntityId&, const EntityId&) noexcept = default;

 private:
  std::array<std::uint8_t, kSize> bytes_{};
};

struct EntityIdHash {
  std::size_t operator()(const EntityId& id) const noexcept {
    // Public keys are uniformly distributed; their first 8 bytes are a good hash already.
    std::uint64_t h;
    std::memcpy(&h, id.bytes().data(), sizeof h);
    return static_cast<std::size_t>(h);
  }
};

// The node id and origin hash of an id: the first 8 bytes, little-endian, of the keyed
// BLAKE2s-256 digest under kNodeIdKey and kOriginHashKey.
std::uint64_t node_id_of(const EntityId& id) noexcept;
std::uint64_t origin_hash_of(const EntityId& id) noexcept;

// The origin hash as exactly 16 lowercase hexadecimal digits (reply-channel suffixes, write
// tokens).
std::string origin_hash_hex(std::uint64_t origin_hash);

}  // namespace vyx::mesh::identity
