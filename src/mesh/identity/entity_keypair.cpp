/*
 * Builds key pairs from a random seed, a given seed or a bare id, and signs with them. The
 * factories all end in the private constructor, which derives both numbers from the id. Whether
 * the optional signing half is present decides the rest: the try_ methods report its absence as a
 * value, while sign and secret_bytes abort.
 */
#include "mesh/identity/entity_keypair.h"

#include "core/abort.h"
#include "core/random.h"

namespace vyx::mesh::identity {

std::string_view message(EntityError e) noexcept {
  switch (e) {
    case EntityError::PublicOnly: return "keypair is public-only; signing is not available";
  }
  return "keypair error";
}

EntityKeypair::EntityKeypair(std::optional<crypto::Ed25519Keypair> signing, const EntityId& id)
    : signing_(std::move(signing)), id_(id), node_id_(node_id_of(id)), origin_hash_(origin_hash_of(id)) {}

EntityKeypair EntityKeypair::generate() {
  Seed seed;
  // Does not return on failure, so from_bytes never sees an unfilled seed.
  core::fill_random_or_abort(seed.mutable_view(), "EntityKeypair::generate",
                             "aborting to avoid weak ed25519 secret");
  return from_bytes(seed.view());
}

EntityKeypair EntityKeypair::from_bytes(std::span<const std::uint8_t, 32> seed) {
  auto pair = crypto::Ed25519Keypair::from_seed(seed);
  // The id must be taken before pair is moved from on the next line.
  const EntityId id(pair.public_key());
  return EntityKeypair(std::optional<crypto::Ed25519Keypair>(std::move(pair)), id);
}

EntityKeypair EntityKeypair::public_only(const EntityId& id) { return EntityKeypair(std::nullopt, id); }

EntityKeypair::EntityKeypair(const EntityKeypair& other)
    : id_(other.id_), node_id_(node_id_of(other.id_)), origin_hash_(origin_hash_of(other.id_)) {
  // A public-only source leaves signing_ empty, so its copy is public-only too.
  if (other.signing_) signing_.emplace(other.signing_->clone());
}

EntityKeypair& EntityKeypair::operator=(const EntityKeypair& other) {
  // The inner assignment takes a temporary and so picks the move assignment; it does not recurse.
  if (this != &other) *this = EntityKeypair(other);
  return *this;
}

std::expected<Signature, EntityError> EntityKeypair::try_sign(ByteView message) const noexcept {
  if (!signing_) return std::unexpected(EntityError::PublicOnly);
  return signing_->sign(message);
}

Signature EntityKeypair::sign(ByteView message) const noexcept {
  if (!signing_) {
    core::bug("EntityKeypair::sign called on public-only keypair \xE2\x80\x94 use try_sign or check is_read_only() "
        "before signing");
  }
  return signing_->sign(message);
}

std::optional<Seed> EntityKeypair::try_secret_bytes() const noexcept {
  if (!signing_) return std::nullopt;
  return Seed(signing_->seed());
}

Seed EntityKeypair::secret_bytes() const noexcept {
  if (!signing_) core::bug("EntityKeypair::secret_bytes on a public-only keypair");
  return Seed(signing_->seed());
}

}  // namespace vyx::mesh::identity
