#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "core/bytes.h"
#include "crypto/chacha20poly1305.h"
#include "crypto/error.h"

namespace vyx::crypto {

inline constexpr std::size_t kXChaChaPolyKeySize = 32;
inline constexpr std::size_t kXChaChaPolyNonceSize = 24;

using XChaChaPolyNonce = std::array<std::uint8_t, kXChaChaPolyNonceSize>;

// XChaCha20-Poly1305 (libsodium). The 24-byte nonce is long enough to be drawn at random for
// every message under one key, which is how sealed records at rest use it. The sealed form and
// the buffer rules are those of ChaChaPolyCipher: ciphertext then the 16-byte tag.

XChaChaPolyNonce xchacha20poly1305_random_nonce() noexcept;

std::expected<std::size_t, Error> xchacha20poly1305_seal(std::span<const std::uint8_t, kXChaChaPolyKeySize> key,
                                                         const XChaChaPolyNonce& nonce, ByteView aad,
                                                         ByteView plaintext, std::span<std::uint8_t> out) noexcept;
std::expected<std::size_t, Error> xchacha20poly1305_seal_in_place(
    std::span<const std::uint8_t, kXChaChaPolyKeySize> key, const XChaChaPolyNonce& nonce, ByteView aad,
    std::span<std::uint8_t> buffer, std::size_t plaintext_size) noexcept;
Bytes xchacha20poly1305_seal(std::span<const std::uint8_t, kXChaChaPolyKeySize> key, const XChaChaPolyNonce& nonce,
                             ByteView aad, ByteView plaintext);

// The tag is checked before anything is decrypted, so a failed open writes no plaintext.
std::expected<std::size_t, Error> xchacha20poly1305_open(std::span<const std::uint8_t, kXChaChaPolyKeySize> key,
                                                         const XChaChaPolyNonce& nonce, ByteView aad,
                                                         ByteView sealed, std::span<std::uint8_t> out) noexcept;
std::expected<std::size_t, Error> xchacha20poly1305_open_in_place(
    std::span<const std::uint8_t, kXChaChaPolyKeySize> key, const XChaChaPolyNonce& nonce, ByteView aad,
    std::span<std::uint8_t> sealed) noexcept;
std::expected<Bytes, Error> xchacha20poly1305_open(std::span<const std::uint8_t, kXChaChaPolyKeySize> key,
                                                   const XChaChaPolyNonce& nonce, ByteView aad, ByteView sealed);

}  // namespace vyx::crypto
