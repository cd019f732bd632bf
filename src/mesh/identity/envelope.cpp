/*
 * Carries an Ed25519 seed to one X25519 receiver, encrypted and signed, and turns it back into a
 * key pair there. Sealing agrees a shared secret through a one-time key, derives the cipher key
 * from that secret and the nonce from the two public keys, then encrypts the seed bound to the
 * context. Opening checks the signer and attestation first, repeats the same derivations and
 * compares the recovered id with the signer. Both sides must pass the same context bytes.
 */
#include "mesh/identity/envelope.h"

#include <cstring>

#include <fmt/format.h>

#include "core/abort.h"
#include "core/random.h"
#include "crypto/blake2s.h"
#include "crypto/x25519.h"
#include "crypto/xchacha20poly1305.h"

namespace vyx::mesh::identity {

namespace L = envelope_layout;

std::string message(const EnvelopeError& e) {
  using K = EnvelopeError::Kind;
  switch (e.kind) {
    case K::AttestationInvalid: return "identity envelope: attestation signature invalid";
    case K::SealOpenFailed: return "identity envelope: seal_open failed (wrong target key or tampered ciphertext)";
    case K::OriginHashMismatch: return "identity envelope: decrypted seed's origin_hash does not match expected";
    case K::InvalidSignerKey: return "identity envelope: signer_pub is not a valid ed25519 point";
    case K::PublicOnlySource: return "identity envelope: source keypair is public-only; cannot attest";
    case K::UnknownVersion:
      return fmt::format("identity envelope: unknown wire version 0x{:02x} (expected 0x{:02x})", e.found, e.expected);
    case K::WeakTargetKey: return "identity envelope: target_pub is a small-order x25519 key";
  }
  return "identity envelope: error";
}

crypto::SecretKey derive_key(std::span<const std::uint8_t, 32> shared_secret) noexcept {
  auto digest = *crypto::blake2s_keyed(as_bytes(kEnvelopeKeyKey), shared_secret);
  crypto::SecretKey key(digest);
  // The digest holds the same bytes as the returned key, so the local copy is wiped.
  crypto::secure_wipe(digest);
  return key;
}

// The nonce is not a field of the envelope, because both sides can compute it from the public keys
// in it. The order is fixed, ephemeral key in bytes 0 to 31 and target key in 32 to 63; swapping
// it on one side would make opening fail.
crypto::Digest256 derive_nonce(const std::array<std::uint8_t, 32>& ephemeral_pub,
                               const std::array<std::uint8_t, 32>& target_pub) noexcept {
  std::array<std::uint8_t, 64> message;
  std::memcpy(message.data(), ephemeral_pub.data(), 32);
  std::memcpy(message.data() + 32, target_pub.data(), 32);
  return *crypto::blake2s_keyed(as_bytes(kEnvelopeNonceKey), message);
}

namespace {

// XChaCha20-Poly1305 nonces have 24 bytes, so the last 8 of the 32-byte digest are dropped.
crypto::XChaChaPolyNonce nonce_of(const crypto::Digest256& d) noexcept {
  crypto::XChaChaPolyNonce n;
  std::memcpy(n.data(), d.data(), n.size());
  return n;
}

// The attestation covers the receiver and the context: target_pub || context.
std::array<std::uint8_t, 64> attestation_message(const std::array<std::uint8_t, 32>& target_pub,
                                                 const std::array<std::uint8_t, 32>& context) noexcept {
  std::array<std::uint8_t, 64> m;
  std::memcpy(m.data(), target_pub.data(), 32);
  std::memcpy(m.data() + 32, context.data(), 32);
  return m;
}

}  // namespace

std::expected<IdentityEnvelope, EnvelopeError> IdentityEnvelope::create(
    const EntityKeypair& source, const std::array<std::uint8_t, 32>& target_pub,
    const std::array<std::uint8_t, 32>& context) {
  // Tested first because secret_bytes and sign below abort on a public-only pair.
  if (source.is_read_only()) return std::unexpected(EnvelopeError{EnvelopeError::Kind::PublicOnlySource});

  crypto::SecretKey ephemeral;
  core::fill_random_or_abort(ephemeral.mutable_view(), "IdentityEnvelope::seal",
                             "aborting to avoid weak X25519 ephemeral");
  IdentityEnvelope env;
  env.target_pub = target_pub;
  env.ephemeral_pub = crypto::x25519_public_from_secret(ephemeral.view());
  auto shared = crypto::x25519(ephemeral.view(), target_pub);
  // A small-order target key would give the same all-zero shared secret for any ephemeral key, so
  // the exchange is refused.
  if (!shared) return std::unexpected(EnvelopeError{EnvelopeError::Kind::WeakTargetKey});

  const crypto::SecretKey key = derive_key(shared->view());
  const auto nonce = nonce_of(derive_nonce(env.ephemeral_pub, target_pub));
  Seed seed = source.secret_bytes();
  auto sealed = crypto::xchacha20poly1305_seal(key.view(), nonce, context, seed.view(), env.ciphertext);
  // The 32 seed bytes plus a 16-byte tag fill the 48-byte ciphertext exactly.
  if (!sealed || *sealed != env.ciphertext.size()) core::bug("IdentityEnvelope::create: sealing a 32-byte seed failed");

  env.signature = source.sign(attestation_message(target_pub, context));
  env.signer_pub = source.entity_id().bytes();
  return env;
}

std::expected<EntityKeypair, EnvelopeError> IdentityEnvelope::open(std::span<const std::uint8_t, 32> static_secret,
                                                                   const std::array<std::uint8_t, 32>& context,
                                                                   const EntityId& expected_signer) const {
  using K = EnvelopeError::Kind;
  const EntityId signer(signer_pub);
  // The envelope names its own signer, so a valid signature alone shows only that it agrees with
  // itself; this ties it to the identity the caller expects.
  if (signer != expected_signer) return std::unexpected(EnvelopeError{K::InvalidSignerKey});
  // Keeps an unusable key apart from a bad signature, since the next test turns every outcome but
  // Valid into AttestationInvalid.
  if (!signer.is_valid_point()) return std::unexpected(EnvelopeError{K::InvalidSignerKey});
  if (signer.verify(attestation_message(target_pub, context), signature) != VerifyOutcome::Valid) {
    return std::unexpected(EnvelopeError{K::AttestationInvalid});
  }
  // An envelope addressed to another receiver is turned away here, before key agreement and
  // decryption.
  if (crypto::x25519_public_from_secret(static_secret) != target_pub) {
    return std::unexpected(EnvelopeError{K::SealOpenFailed});
  }
  auto shared = crypto::x25519(static_secret, ephemeral_pub);
  if (!shared) return std::unexpected(EnvelopeError{K::SealOpenFailed});
  const crypto::SecretKey key = derive_key(shared->view());
  const auto nonce = nonce_of(derive_nonce(ephemeral_pub, target_pub));
  Seed seed;
  auto opened = crypto::xchacha20poly1305_open(key.view(), nonce, context, ciphertext, seed.mutable_view());
  if (!opened || *opened != seed.size()) return std::unexpected(EnvelopeError{K::SealOpenFailed});

  EntityKeypair pair = EntityKeypair::from_bytes(seed.view());
  // Decryption alone does not show whose seed this is. Only when the id derived from it equals the
  // signer is the returned pair the one that made the attestation.
  if (pair.entity_id() != signer) return std::unexpected(EnvelopeError{K::AttestationInvalid});
  return pair;
}

// The array starts uninitialised, so the version byte and the five copies, 1 + 32 + 32 + 48 + 32 +
// 64 = 209 bytes, must cover all of it.
std::array<std::uint8_t, envelope_layout::kSize> IdentityEnvelope::to_bytes() const noexcept {
  std::array<std::uint8_t, L::kSize> out;
  out[0] = L::kVersion;
  std::memcpy(out.data() + L::kTargetPub, target_pub.data(), 32);
  std::memcpy(out.data() + L::kEphemeralPub, ephemeral_pub.data(), 32);
  std::memcpy(out.data() + L::kCiphertext, ciphertext.data(), 48);
  std::memcpy(out.data() + L::kSignerPub, signer_pub.data(), 32);
  std::memcpy(out.data() + L::kSignature, signature.data(), 64);
  return out;
}

std::expected<IdentityEnvelope, EnvelopeError> IdentityEnvelope::from_bytes(
    std::span<const std::uint8_t, envelope_layout::kSize> bytes) noexcept {
  // Checked before any field is read, as the offsets belong to this version. Parsing does no
  // cryptography; keys, signature and ciphertext stay unchecked until open.
  if (bytes[0] != L::kVersion) {
    return std::unexpected(EnvelopeError{EnvelopeError::Kind::UnknownVersion, bytes[0], L::kVersion});
  }
  IdentityEnvelope env;
  std::memcpy(env.target_pub.data(), bytes.data() + L::kTargetPub, 32);
  std::memcpy(env.ephemeral_pub.data(), bytes.data() + L::kEphemeralPub, 32);
  std::memcpy(env.ciphertext.data(), bytes.data() + L::kCiphertext, 48);
  std::memcpy(env.signer_pub.data(), bytes.data() + L::kSignerPub, 32);
  std::memcpy(env.signature.data(), bytes.data() + L::kSignature, 64);
  return env;
}

}  // namespace vyx::mesh::identity
