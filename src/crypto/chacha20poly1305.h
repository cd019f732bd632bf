#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "core/bytes.h"
#include "crypto/error.h"

struct evp_cipher_ctx_st;
struct evp_mac_ctx_st;

namespace vyx::crypto {

inline constexpr std::size_t kChaChaPolyKeySize = 32;
inline constexpr std::size_t kChaChaPolyNonceSize = 12;
inline constexpr std::size_t kAeadTagSize = 16;

using ChaChaPolyNonce = std::array<std::uint8_t, kChaChaPolyNonceSize>;

// ChaCha20-Poly1305 (IETF, 12-byte nonce) under one fixed key: the packet path's cipher.
// The key is expanded into OpenSSL cipher contexts once, at construction; each seal or open
// only installs the nonce, which is what makes per-packet sealing cheap. Messages of a packet's
// size go through the ChaCha20 stream and the Poly1305 authenticator apart (fewer and longer
// library calls a message than the combined cipher makes), longer ones through the combined
// cipher; the bytes are the same either way.
//
// Sealed form: ciphertext immediately followed by the 16-byte tag. Output buffers may be
// larger than needed; the returned size is what was written. An output buffer must not
// overlap its input except through the *_in_place calls.
//
// Not safe for concurrent use: the contexts hold per-operation state. Threads that share a key
// each hold their own cipher (construction is cheap next to a handshake). The key material is
// wiped by OpenSSL when the contexts are freed.
class ChaChaPolyCipher {
 public:
  explicit ChaChaPolyCipher(std::span<const std::uint8_t, kChaChaPolyKeySize> key) noexcept;
  ~ChaChaPolyCipher();
  ChaChaPolyCipher(ChaChaPolyCipher&& other) noexcept;
  ChaChaPolyCipher& operator=(ChaChaPolyCipher&& other) noexcept;
  ChaChaPolyCipher(const ChaChaPolyCipher&) = delete;
  ChaChaPolyCipher& operator=(const ChaChaPolyCipher&) = delete;

  // Looks the cipher up among OpenSSL's providers now unless that was done already. The first
  // lookup in a process loads the provider, milliseconds of work that would otherwise fall on
  // whatever first seals or opens a large packet (the first request of a new peer, say).
  static void prepare() noexcept;

  // Writes plaintext.size() + 16 bytes to `out`.
  std::expected<std::size_t, Error> seal(const ChaChaPolyNonce& nonce, ByteView aad, ByteView plaintext,
                                         std::span<std::uint8_t> out) noexcept;
  // `buffer` holds the plaintext in its first plaintext_size bytes and has room for the tag
  // after it; on return it holds the sealed form, whose size is returned.
  std::expected<std::size_t, Error> seal_in_place(const ChaChaPolyNonce& nonce, ByteView aad,
                                                  std::span<std::uint8_t> buffer,
                                                  std::size_t plaintext_size) noexcept;

  // One stretch of a plaintext gathered from several places: `size` bytes at `in`.
  struct Piece {
    const std::uint8_t* in = nullptr;
    std::size_t size = 0;
  };
  // seal() of the plaintext the pieces make in their order, written to `out` (the sum of their
  // sizes, then the tag). A piece may be the very place in `out` it is encrypted to; no other
  // overlap is allowed. The bytes are those seal() writes for the same plaintext.
  std::expected<std::size_t, Error> seal_pieces(const ChaChaPolyNonce& nonce, ByteView aad,
                                                std::span<const Piece> pieces,
                                                std::span<std::uint8_t> out) noexcept;

  // Writes sealed.size() - 16 plaintext bytes to `out` once the tag has been checked. On a
  // wrong tag the bytes written to `out` are zeroed and kAuthenticationFailed is returned.
  std::expected<std::size_t, Error> open(const ChaChaPolyNonce& nonce, ByteView aad, ByteView sealed,
                                         std::span<std::uint8_t> out) noexcept;
  // One stretch of an opened plaintext's destination: `size` bytes at `out`.
  struct OutPiece {
    std::uint8_t* out = nullptr;
    std::size_t size = 0;
  };
  // open() of `sealed` into the pieces in their order, which must take exactly its
  // sealed.size() - 16 bytes of plaintext (kBufferTooSmall otherwise). No piece may overlap
  // `sealed` or another piece. On a wrong tag every piece is zeroed.
  std::expected<void, Error> open_pieces(const ChaChaPolyNonce& nonce, ByteView aad, ByteView sealed,
                                         std::span<const OutPiece> pieces) noexcept;
  // Decrypts within `sealed`; the plaintext is its first (returned) bytes. On a wrong tag the
  // decrypted bytes are zeroed, so no unauthenticated plaintext is left behind.
  std::expected<std::size_t, Error> open_in_place(const ChaChaPolyNonce& nonce, ByteView aad,
                                                  std::span<std::uint8_t> sealed) noexcept;

 private:
  std::expected<void, Error> encrypt(const ChaChaPolyNonce& nonce, ByteView aad, const std::uint8_t* in,
                                     std::size_t size, std::uint8_t* out, std::uint8_t* tag) noexcept;
  std::expected<void, Error> decrypt(const ChaChaPolyNonce& nonce, ByteView aad, const std::uint8_t* in,
                                     std::size_t size, std::uint8_t* out, const std::uint8_t* tag) noexcept;
  // The cipher's two parts apart, for messages of at most a few KiB: the plaintext the pieces
  // make (size bytes) sealed to `out`, its tag to `tag`; and `size` bytes of ciphertext at `in`
  // opened into the pieces once `tag` is checked (every piece zeroed otherwise).
  std::expected<void, Error> seal_composed(const ChaChaPolyNonce& nonce, ByteView aad, std::span<const Piece> pieces,
                                           std::size_t size, std::uint8_t* out, std::uint8_t* tag) noexcept;
  std::expected<void, Error> open_composed(const ChaChaPolyNonce& nonce, ByteView aad, const std::uint8_t* in,
                                           std::size_t size, std::span<const OutPiece> pieces,
                                           const std::uint8_t* tag) noexcept;
  void release() noexcept;

  evp_cipher_ctx_st* seal_ctx_ = nullptr;
  evp_cipher_ctx_st* open_ctx_ = nullptr;
  evp_cipher_ctx_st* stream_ctx_ = nullptr;  // ChaCha20 alone, keyed; the nonce set a message
  evp_mac_ctx_st* mac_ctx_ = nullptr;        // Poly1305, keyed a message with its one-time key
};

}  // namespace vyx::crypto
