/*
 * Builds identity states from a key pair or a stored record, writes them back, and moves the
 * issuer generation forward. create turns away a missing or public-only key pair and from_bytes
 * builds its pair from a seed, so to_bytes can rely on a secret being present. The two generation
 * steps copy the shared pointer rather than the key, so the states they return use the same pair.
 */
#include "mesh/identity/identity_state.h"

#include <limits>

#include <fmt/format.h>

#include "core/endian.h"
#include "crypto/secret.h"

namespace vyx::mesh::identity {

std::string message(const IdentityStateError& e) {
  using K = IdentityStateError::Kind;
  switch (e.kind) {
    case K::WrongLength:
      return fmt::format("identity state must be {} bytes, got {}", kIdentityStateSize, e.a);
    case K::UnsupportedVersion:
      return fmt::format("identity state version {} is newer than this library understands (expected {})",
                         e.a, kIdentityStateVersion);
    case K::GenerationBackwards:
      return fmt::format("issuer generation may only move forward: at {}, asked for {}", e.a, e.b);
    case K::GenerationExhausted:
      return "issuer generation is exhausted at u32::MAX; rotate the identity key instead";
  }
  return "identity state error";
}

std::expected<IdentityState, EntityError> IdentityState::create(std::shared_ptr<const EntityKeypair> keypair,
                                                                std::uint32_t generation) {
  // The null test has to come first, because is_read_only is called through the pointer; both
  // cases report PublicOnly.
  if (!keypair || keypair->is_read_only()) return std::unexpected(EntityError::PublicOnly);
  return IdentityState(std::move(keypair), generation);
}

std::expected<IdentityState, IdentityStateError> IdentityState::from_bytes(ByteView bytes) {
  // Fixing the length first keeps every later read in bounds: the generation is the last field and
  // takes bytes 33 to 36 of 37.
  if (bytes.size() != kIdentityStateSize) return std::unexpected(IdentityStateError::wrong_length(bytes.size()));
  if (bytes[0] != kIdentityStateVersion) return std::unexpected(IdentityStateError::unsupported_version(bytes[0]));
  const auto generation = core::load_le<std::uint32_t>(bytes.data() + kIdentityStateGenerationOffset);
  auto keypair = std::make_shared<const EntityKeypair>(
      EntityKeypair::from_bytes(bytes.subspan<kIdentityStateSeedOffset, 32>()));
  return IdentityState(std::move(keypair), generation);
}

crypto::SecretBytes<kIdentityStateSize> IdentityState::to_bytes() const {
  crypto::SecretBytes<kIdentityStateSize> record;
  auto out = record.mutable_view();
  out[0] = kIdentityStateVersion;
  const Seed seed = keypair_->secret_bytes();
  for (std::size_t i = 0; i < 32; ++i) out[kIdentityStateSeedOffset + i] = seed.view()[i];
  core::store_le<std::uint32_t>(out.data() + kIdentityStateGenerationOffset, generation_);
  return record;
}

std::expected<IdentityState, IdentityStateError> IdentityState::at_generation(std::uint32_t generation) const {
  // At generation 5, a request for 5 or 9 succeeds, while 4 fails with a = 5 and b = 4.
  if (generation < generation_) return std::unexpected(IdentityStateError::backwards(generation_, generation));
  return IdentityState(keypair_, generation);
}

std::expected<IdentityState, IdentityStateError> IdentityState::next_generation() const {
  // Without this test the addition below would wrap from 4294967295 to 0 and break the
  // forward-only order.
  if (generation_ == std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(IdentityStateError::exhausted());
  }
  return IdentityState(keypair_, generation_ + 1);
}

}  // namespace vyx::mesh::identity
