#include "crypto/x25519.h"

#include <sodium.h>

#include "crypto/detail.h"
#include "crypto/sodium.h"

namespace vyx::crypto {

X25519Keypair X25519Keypair::generate() noexcept {
  SecretKey secret;
  detail::os_random(secret.mutable_view(), "X25519Keypair::generate");
  return from_secret(secret.view());
}

X25519Keypair X25519Keypair::from_secret(std::span<const std::uint8_t, kX25519KeySize> secret) noexcept {
  X25519Keypair pair;
  pair.secret = SecretKey(secret);
  pair.public_key = x25519_public_from_secret(secret);
  return pair;
}

X25519PublicKey x25519_public_from_secret(std::span<const std::uint8_t, kX25519KeySize> secret) noexcept {
  ensure_sodium();
  X25519PublicKey pub{};
  // Clamping makes the scalar non-zero, so the base-point multiplication cannot fail.
  crypto_scalarmult_curve25519_base(pub.data(), secret.data());
  return pub;
}

std::expected<SecretKey, Error> x25519(std::span<const std::uint8_t, kX25519KeySize> secret,
                                       const X25519PublicKey& peer_public) noexcept {
  ensure_sodium();
  SecretKey shared;
  const int rc = crypto_scalarmult_curve25519(shared.data(), secret.data(), peer_public.data());
  // libsodium already reports the all-zero output; the explicit test keeps the guarantee if a
  // build of the library ever stops doing so.
  if (rc != 0 || sodium_is_zero(shared.data(), shared.size()) != 0) {
    return std::unexpected(Error::kWeakSharedSecret);
  }
  return shared;
}

}  // namespace vyx::crypto
