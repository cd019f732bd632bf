/*
 * Seals and opens messages with libsodium's detached XChaCha20-Poly1305 calls, laying the tag
 * directly behind the ciphertext. The public functions check sizes and then go through encrypt or
 * decrypt, which initialise the library first. Each operation comes in three forms: into a
 * caller's buffer, in place, and into a newly allocated Bytes. The nonce is not part of the sealed
 * output, so the caller has to keep it and pass the same nonce, key and associated data to open.
 */
#include "crypto/xchacha20poly1305.h"

#include <sodium.h>

#include "crypto/detail.h"
#include "crypto/sodium.h"

namespace vyx::crypto {
namespace {

using Key = std::span<const std::uint8_t, kXChaChaPolyKeySize>;

// Writes size bytes of ciphertext at out and the tag at out + size, so out needs room for both. in
// and out may be the same address, which the in-place form relies on.
void encrypt(Key key, const XChaChaPolyNonce& nonce, ByteView aad, const std::uint8_t* in, std::size_t size,
             std::uint8_t* out) noexcept {
  ensure_sodium();
  // Cannot fail for any length below the library's limit (checked by the callers).
  crypto_aead_xchacha20poly1305_ietf_encrypt_detached(out, out + size, nullptr, in, size, aad.data(), aad.size(),
                                                      nullptr, nonce.data(), key.data());
}

// size counts the ciphertext alone; the tag is read from in + size, so the caller must have
// subtracted kAeadTagSize already.
bool decrypt(Key key, const XChaChaPolyNonce& nonce, ByteView aad, const std::uint8_t* in, std::size_t size,
             std::uint8_t* out) noexcept {
  ensure_sodium();
  // libsodium returns 0 for a matching tag and -1 otherwise.
  return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out, nullptr, in, size, in + size, aad.data(),
                                                             aad.size(), nonce.data(), key.data()) == 0;
}

constexpr std::size_t kMaxPlaintext = crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX;

}  // namespace

XChaChaPolyNonce xchacha20poly1305_random_nonce() noexcept {
  XChaChaPolyNonce nonce{};
  detail::os_random(nonce, "xchacha20poly1305_random_nonce");
  return nonce;
}

std::expected<std::size_t, Error> xchacha20poly1305_seal(Key key, const XChaChaPolyNonce& nonce, ByteView aad,
                                                         ByteView plaintext, std::span<std::uint8_t> out) noexcept {
  if (plaintext.size() > kMaxPlaintext) return std::unexpected(Error::kInputTooLarge);
  // Testing for the tag first keeps the subtraction from wrapping, and no sum is formed that could
  // overflow. With 20 bytes of room, 4 remain after the 16-byte tag, so a 5-byte plaintext is
  // refused.
  if (out.size() < kAeadTagSize || out.size() - kAeadTagSize < plaintext.size()) {
    return std::unexpected(Error::kBufferTooSmall);
  }
  encrypt(key, nonce, aad, plaintext.data(), plaintext.size(), out.data());
  return plaintext.size() + kAeadTagSize;
}

// The plaintext sits at the front of buffer and plaintext_size leaves out the room for the tag:
// 100 bytes of text need a buffer of at least 116.
std::expected<std::size_t, Error> xchacha20poly1305_seal_in_place(Key key, const XChaChaPolyNonce& nonce,
                                                                  ByteView aad, std::span<std::uint8_t> buffer,
                                                                  std::size_t plaintext_size) noexcept {
  if (plaintext_size > kMaxPlaintext) return std::unexpected(Error::kInputTooLarge);
  if (buffer.size() < kAeadTagSize || buffer.size() - kAeadTagSize < plaintext_size) {
    return std::unexpected(Error::kBufferTooSmall);
  }
  encrypt(key, nonce, aad, buffer.data(), plaintext_size, buffer.data());
  return plaintext_size + kAeadTagSize;
}

// Allocates exactly the sealed size, and is not noexcept because that allocation can throw.
Bytes xchacha20poly1305_seal(Key key, const XChaChaPolyNonce& nonce, ByteView aad, ByteView plaintext) {
  Bytes out(plaintext.size() + kAeadTagSize);
  encrypt(key, nonce, aad, plaintext.data(), plaintext.size(), out.data());
  return out;
}

std::expected<std::size_t, Error> xchacha20poly1305_open(Key key, const XChaChaPolyNonce& nonce, ByteView aad,
                                                         ByteView sealed, std::span<std::uint8_t> out) noexcept {
  // Input too short to hold a tag cannot be authentic, so it gets the same error as a wrong tag.
  if (sealed.size() < kAeadTagSize) return std::unexpected(Error::kAuthenticationFailed);
  const std::size_t size = sealed.size() - kAeadTagSize;
  // A short output buffer is reported before the tag is looked at, so this error says nothing
  // about whether the message is genuine.
  if (out.size() < size) return std::unexpected(Error::kBufferTooSmall);
  if (!decrypt(key, nonce, aad, sealed.data(), size, out.data())) {
    return std::unexpected(Error::kAuthenticationFailed);
  }
  return size;
}

std::expected<std::size_t, Error> xchacha20poly1305_open_in_place(Key key, const XChaChaPolyNonce& nonce,
                                                                  ByteView aad,
                                                                  std::span<std::uint8_t> sealed) noexcept {
  if (sealed.size() < kAeadTagSize) return std::unexpected(Error::kBufferTooSmall);
  const std::size_t size = sealed.size() - kAeadTagSize;
  // The plaintext replaces the ciphertext at the front of the buffer; the tag bytes behind it
  // stay, so the caller must use only the returned size.
  if (!decrypt(key, nonce, aad, sealed.data(), size, sealed.data())) {
    return std::unexpected(Error::kAuthenticationFailed);
  }
  return size;
}

std::expected<Bytes, Error> xchacha20poly1305_open(Key key, const XChaChaPolyNonce& nonce, ByteView aad,
                                                   ByteView sealed) {
  if (sealed.size() < kAeadTagSize) return std::unexpected(Error::kAuthenticationFailed);
  // A sealed empty message is just the 16-byte tag: out is then empty, yet the tag is still
  // checked.
  Bytes out(sealed.size() - kAeadTagSize);
  if (!decrypt(key, nonce, aad, sealed.data(), out.size(), out.data())) {
    return std::unexpected(Error::kAuthenticationFailed);
  }
  return out;
}

}  // namespace vyx::crypto
