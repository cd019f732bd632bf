#include "crypto/ed25519.h"

#include <sodium.h>

#include <algorithm>

#include "crypto/detail.h"
#include "crypto/sodium.h"

namespace vyx::crypto {
namespace {

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// S must be fully reduced; otherwise S and S + L would both verify and a signature could be
// altered without the key. Signatures are public, so a variable-time comparison is fine.
bool scalar_is_canonical(std::span<const std::uint8_t, 32> s) noexcept {
  for (std::size_t i = 32; i-- > 0;) {
    if (s[i] < kGroupOrder[i]) return true;
    if (s[i] > kGroupOrder[i]) return false;
  }
  return false;  // S == L
}

// The field prime p = 2^255 - 19: a point encoding is canonical when its y (the 255 low bits)
// is below it.
bool y_is_canonical(const Ed25519PublicKey& k) noexcept {
  if ((k[31] & 0x7f) != 0x7f) return true;
  for (std::size_t i = 30; i >= 1; --i) {
    if (k[i] != 0xff) return true;
  }
  return k[0] < 0xed;
}

}  // namespace

Ed25519Keypair Ed25519Keypair::from_seed(std::span<const std::uint8_t, kEd25519SeedSize> seed) noexcept {
  ensure_sodium();
  Ed25519Keypair pair;
  crypto_sign_ed25519_seed_keypair(pair.public_key_.data(), pair.secret_.data(), seed.data());
  return pair;
}

Ed25519Keypair Ed25519Keypair::generate() noexcept {
  SecretBytes<kEd25519SeedSize> seed;
  detail::os_random(seed.mutable_view(), "Ed25519Keypair::generate");
  return from_seed(seed.view());
}

Ed25519Keypair Ed25519Keypair::clone() const noexcept {
  Ed25519Keypair pair;
  pair.secret_ = secret_.clone();
  pair.public_key_ = public_key_;
  return pair;
}

Ed25519Signature Ed25519Keypair::sign(ByteView message) const noexcept {
  Ed25519Signature signature{};
  crypto_sign_ed25519_detached(signature.data(), nullptr, message.data(), message.size(), secret_.data());
  return signature;
}

SecretKey Ed25519Keypair::to_x25519_secret() const noexcept {
  SecretKey out;
  crypto_sign_ed25519_sk_to_curve25519(out.data(), secret_.data());
  return out;
}

bool ed25519_is_valid_public_key(const Ed25519PublicKey& public_key) noexcept {
  ensure_sodium();
  return crypto_core_ed25519_is_valid_point(public_key.data()) == 1;
}

bool ed25519_decodes_to_point(const Ed25519PublicKey& public_key) noexcept {
  ensure_sodium();
  if (!y_is_canonical(public_key)) return false;
  // Adding a point to itself decodes both operands and checks that they lie on the curve,
  // without the subgroup and small-order checks of is_valid_point.
  std::array<std::uint8_t, 32> sum{};
  return crypto_core_ed25519_add(sum.data(), public_key.data(), public_key.data()) == 0;
}

namespace {

// Checking that a key is a point of the prime-order group is a full scalar multiplication,
// about as costly as the signature check itself, and a verifier meets the same few keys over
// and over (a token's issuers, a delegation's leaf). Each thread remembers the last keys it
// found valid (a pure property of the 32 bytes, so nothing ever needs to be forgotten) and
// skips that check for them; the signature check itself stays strict.
bool known_valid_key(const Ed25519PublicKey& key) noexcept {
  struct Slot {
    Ed25519PublicKey key;
    bool used = false;
  };
  thread_local std::array<Slot, 16> slots{};
  Slot& slot = slots[key[0] & 15];
  if (slot.used && slot.key == key) return true;
  if (!ed25519_is_valid_public_key(key)) return false;
  slot.key = key;
  slot.used = true;
  return true;
}

}  // namespace

std::expected<void, Error> ed25519_verify(const Ed25519PublicKey& public_key, ByteView message,
                                          const Ed25519Signature& signature) noexcept {
  if (!known_valid_key(public_key)) return std::unexpected(Error::kInvalidPublicKey);
  if (!scalar_is_canonical(std::span<const std::uint8_t, 32>(signature.data() + 32, 32))) {
    return std::unexpected(Error::kInvalidSignature);
  }
  // libsodium refuses small-order R itself, and a non-canonical R never equals the encoding it
  // recomputes, so together with the checks above verification is strict.
  if (crypto_sign_ed25519_verify_detached(signature.data(), message.data(), message.size(),
                                          public_key.data()) != 0) {
    return std::unexpected(Error::kInvalidSignature);
  }
  return {};
}

std::expected<void, Error> ed25519_verify(const Ed25519PublicKey& public_key, ByteView message,
                                          ByteView signature) noexcept {
  if (signature.size() != kEd25519SignatureSize) {
    if (!known_valid_key(public_key)) return std::unexpected(Error::kInvalidPublicKey);
    return std::unexpected(Error::kInvalidSignature);
  }
  Ed25519Signature fixed{};
  std::copy(signature.begin(), signature.end(), fixed.begin());
  return ed25519_verify(public_key, message, fixed);
}

std::expected<X25519PublicKey, Error> ed25519_public_to_x25519(const Ed25519PublicKey& public_key) noexcept {
  if (!ed25519_is_valid_public_key(public_key)) return std::unexpected(Error::kInvalidPublicKey);
  X25519PublicKey out{};
  if (crypto_sign_ed25519_pk_to_curve25519(out.data(), public_key.data()) != 0) {
    return std::unexpected(Error::kInvalidPublicKey);
  }
  return out;
}

}  // namespace vyx::crypto
