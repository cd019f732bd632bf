/*
 * Implements the id operations that need hashing, curve arithmetic or text conversion. Both public
 * signature checks meet in one helper that folds the crypto library's errors into the three
 * outcomes. The two derived 64-bit numbers come from one keyed hash of the id bytes under two
 * different keys. JSON reading goes through the hex parser and passes on its message for bad text.
 */
#include "mesh/identity/entity_id.h"

#include <fmt/format.h>

#include "core/abort.h"
#include "core/endian.h"
#include "core/hex.h"
#include "crypto/blake2s.h"
#include "crypto/ed25519.h"

namespace vyx::mesh::identity {

namespace {

// Fixed to little-endian so that hosts of either byte order derive the same number.
std::uint64_t first_u64_le(const Digest32& d) noexcept { return core::load_le<std::uint64_t>(d.data()); }

// The strict check of crypto::ed25519_verify, which remembers the keys each thread has found
// valid.
VerifyOutcome verify_strict(const std::array<std::uint8_t, 32>& key, ByteView message,
                            ByteView signature) noexcept {
  auto ok = crypto::ed25519_verify(key, message, signature);
  if (ok) return VerifyOutcome::Valid;
  // Only an unusable key is told apart; every other error code becomes InvalidSignature.
  return ok.error() == crypto::Error::kInvalidPublicKey ? VerifyOutcome::InvalidKey : VerifyOutcome::InvalidSignature;
}

}  // namespace

Digest32 EntityId::blake2s_hash(ByteView key) const noexcept {
  // BLAKE2s takes at most 32 key bytes, and an empty key would mean unkeyed hashing. With the
  // length settled here, the result below is dereferenced untested.
  if (key.empty() || key.size() > 32) core::bug("EntityId::blake2s_hash: key must be 1 to 32 bytes");
  return *crypto::blake2s_keyed(key, bytes_);
}

VerifyOutcome EntityId::verify(ByteView message, const Signature& signature) const noexcept {
  return verify_strict(bytes_, message, ByteView(signature.data(), signature.size()));
}

VerifyOutcome EntityId::verify_bytes(ByteView message, ByteView signature) const noexcept {
  return verify_strict(bytes_, message, signature);
}

bool EntityId::is_valid_point() const noexcept { return crypto::ed25519_is_valid_public_key(bytes_); }

std::string EntityId::to_hex() const { return core::to_hex(bytes_); }

std::expected<EntityId, std::string> EntityId::from_hex(std::string_view text) {
  auto decoded = core::from_hex(text);
  if (!decoded) return std::unexpected(std::string(core::message(decoded.error())));
  // Valid hex can still have another length, for example 62 digits giving 31 bytes, and the
  // fixed-size span below needs exactly 32.
  if (decoded->size() != kSize) return std::unexpected(std::string("entity_id must be 32 bytes"));
  return EntityId(std::span<const std::uint8_t, kSize>(decoded->data(), kSize));
}

std::string EntityId::hex_short() const {
  return core::to_hex(ByteView(bytes_.data(), 8)) + "...";
}

std::string EntityId::debug_string() const { return "EntityId(" + hex_short() + ")"; }

std::uint64_t node_id_of(const EntityId& id) noexcept {
  return first_u64_le(id.blake2s_hash(as_bytes(kNodeIdKey)));
}

std::uint64_t origin_hash_of(const EntityId& id) noexcept {
  return first_u64_le(id.blake2s_hash(as_bytes(kOriginHashKey)));
}

// Zero padding keeps the width: 255 becomes 00000000000000ff.
std::string origin_hash_hex(std::uint64_t origin_hash) { return fmt::format("{:016x}", origin_hash); }

}  // namespace vyx::mesh::identity

#include "mesh/identity/entity_id_json.h"

namespace vyx::core::json {

Result<mesh::identity::EntityId> FromJson<mesh::identity::EntityId>::read(Value v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  auto id = mesh::identity::EntityId::from_hex(v.as_string());
  if (!id) return std::unexpected(custom_error(std::move(id.error()), v));
  return *id;
}

}  // namespace vyx::core::json
