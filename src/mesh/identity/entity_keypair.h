#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "mesh/identity/entity_id.h"

namespace vyx::mesh::identity {

using Seed = crypto::SecretBytes<32>;

// The one failure of a key pair: signing with a public-only one.
enum class EntityError : std::uint8_t {
  PublicOnly,  // "keypair is public-only; signing is not available"
};
std::string_view message(EntityError e) noexcept;

// The Ed25519 key pair behind an EntityId, or only its public half. The node id and origin
// hash are derived once at construction (and on clone) and always equal the derivations of
// the id. The seed is wiped when the key pair is destroyed. Immutable after construction, so
// it may be shared between threads; copying clones the secret on purpose.
class EntityKeypair {
 public:
  // A new key pair from 32 bytes of the operating-system random source. A failing source
  // prints a FATAL line and aborts: there is no weaker fallback for a signing secret.
  static EntityKeypair generate();
  // The key pair of a seed; the same seed always gives the same id, node id and origin hash.
  static EntityKeypair from_bytes(std::span<const std::uint8_t, 32> seed);
  // A key pair that can verify and name but not sign.
  static EntityKeypair public_only(const EntityId& id);

  EntityKeypair(const EntityKeypair& other);
  EntityKeypair& operator=(const EntityKeypair& other);
  EntityKeypair(EntityKeypair&&) noexcept = default;
  EntityKeypair& operator=(EntityKeypair&&) noexcept = default;

  const EntityId& entity_id() const noexcept { return id_; }
  std::uint64_t node_id() const noexcept { return node_id_; }
  std::uint64_t origin_hash() const noexcept { return origin_hash_; }
  bool is_read_only() const noexcept { return !signing_.has_value(); }

  std::expected<Signature, EntityError> try_sign(ByteView message) const noexcept;
  // For holders of a full key pair; on a public-only one it is a caller error and aborts.
  Signature sign(ByteView message) const noexcept;

  // A copy of the seed, or nothing for a public-only key pair.
  std::optional<Seed> try_secret_bytes() const noexcept;
  // For callers that know the seed is present; aborts otherwise.
  Seed secret_bytes() const noexcept;

 private:
  EntityKeypair(std::optional<crypto::Ed25519Keypair> signing, const EntityId& id);

  std::optional<crypto::Ed25519Keypair> signing_;
  EntityId id_;
  std::uint64_t node_id_;
  std::uint64_t origin_hash_;
};

}  // namespace vyx::mesh::identity
