#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "crypto/chacha20poly1305.h"

namespace vyx::transport {

inline constexpr std::size_t AEAD_KEY_SIZE = 32;
inline constexpr std::size_t AEAD_NONCE_SIZE = 12;
using AeadNonce = std::array<std::uint8_t, AEAD_NONCE_SIZE>;
using Key32 = std::array<std::uint8_t, 32>;
// A stretch of a plaintext sealed from where it lies (see PacketAead::seal_pieces).
using AeadPiece = crypto::ChaChaPolyCipher::Piece;
// A stretch of where an opened plaintext goes (see PacketAead::open_pieces).
using AeadOutPiece = crypto::ChaChaPolyCipher::OutPiece;

// Which ChaCha20-Poly1305 implementation seals and opens packets. OpenSSL's EVP interface
// with the key expanded once is the faster of the two on the machines measured (bench/transport
// prints both) from about 700 bytes up, 1.5x on full packets; below, libsodium's is: 15% on a
// warm processor, and 3 to 4 us of 8 on the cold one that a packet after a pause finds, where
// the EVP call goes through far more code and state. kBySize takes each message to the faster
// one; the bytes are the same either way. (Since OpenSSL's side runs the stream and the
// authenticator apart up to 4 KiB, it is also the faster on a warm processor below 512 bytes,
// 250 against 350 ns for a 1-byte message; the cold case was not measured again, so the split
// stays.)
enum class AeadBackend : std::uint8_t { kOpenSsl, kSodium, kBySize };
inline constexpr AeadBackend kDefaultAeadBackend = AeadBackend::kBySize;
// kBySize seals and opens messages of at most this many bytes with libsodium.
inline constexpr std::size_t kSodiumAeadUpTo = 512;

// ChaCha20-Poly1305 (IETF, 12-byte nonce) under one fixed key, in place, with the tag directly
// after the ciphertext: the one interface the packet path seals and opens through. Safe to use
// from several threads at once: OpenSSL contexts carry per-call state, so each call borrows a
// keyed context from a small lock-free cache (steady state: the same context, two atomic
// exchanges) and makes a new one only when every cached context is in use.
class PacketAead {
 public:
  explicit PacketAead(std::span<const std::uint8_t, AEAD_KEY_SIZE> key,
                      AeadBackend backend = kDefaultAeadBackend);
  ~PacketAead();
  PacketAead(PacketAead&&) noexcept;
  PacketAead& operator=(PacketAead&&) noexcept;
  PacketAead(const PacketAead&) = delete;
  PacketAead& operator=(const PacketAead&) = delete;

  AeadBackend backend() const noexcept;

  // `buffer` holds plaintext_size bytes of plaintext followed by at least 16 bytes of room;
  // afterwards it holds ciphertext then tag. False only on an internal failure of the library.
  bool seal_in_place(const AeadNonce& nonce, ByteView aad, std::span<std::uint8_t> buffer,
                     std::size_t plaintext_size) const noexcept;
  // seal_in_place of the plaintext the pieces make in their order, written to `out` (their
  // sizes' sum, then the tag): the bytes seal_in_place writes for that plaintext, without it
  // first being copied together. A piece may lie at the very place of `out` it is sealed to; no
  // other overlap is allowed. False only on an internal failure of the library.
  bool seal_pieces(const AeadNonce& nonce, ByteView aad, std::span<const AeadPiece> pieces,
                   std::span<std::uint8_t> out) const noexcept;
  // Opens `sealed` (ciphertext then tag) into the pieces in their order, which take exactly its
  // plaintext; none may overlap `sealed` or another. False on a wrong tag, and then every piece
  // is zeroed.
  bool open_pieces(const AeadNonce& nonce, ByteView aad, ByteView sealed, std::span<const AeadOutPiece> pieces) const noexcept;
  // `sealed` is ciphertext then tag; on success its first size - 16 bytes are the plaintext and
  // that size is returned. On a wrong tag the decrypted bytes are zeroed and nothing is returned.
  std::optional<std::size_t> open_in_place(const AeadNonce& nonce, ByteView aad,
                                           std::span<std::uint8_t> sealed) const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyx::transport
