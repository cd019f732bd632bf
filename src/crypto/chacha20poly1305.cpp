#include "crypto/chacha20poly1305.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>
#include <utility>

#include "core/abort.h"
#include "crypto/secret.h"

namespace vyx::crypto {
namespace {

// Fetched once: an explicit fetch spares every context set-up the provider lookup.
const EVP_CIPHER* chacha_poly() noexcept {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return cipher;
}

// The same construction from its two parts, for the packet sizes where going through the
// combined cipher costs most (see seal_composed).
const EVP_CIPHER* chacha_stream() noexcept {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20", nullptr);
  return cipher;
}
EVP_MAC* poly1305_mac() noexcept {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
  return mac;
}

EVP_CIPHER_CTX* keyed_context(std::span<const std::uint8_t, kChaChaPolyKeySize> key, int encrypt) noexcept {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || chacha_poly() == nullptr ||
      EVP_CipherInit_ex(ctx, chacha_poly(), nullptr, key.data(), nullptr, encrypt) != 1) {
    // Only an allocation failure or a crippled OpenSSL build gets here; no caller can recover.
    core::fatal("OpenSSL ChaCha20-Poly1305 context set-up failed; aborting");
  }
  return ctx;
}

EVP_CIPHER_CTX* keyed_stream(std::span<const std::uint8_t, kChaChaPolyKeySize> key) noexcept {
  static constexpr std::uint8_t kZeroIv[16] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || chacha_stream() == nullptr ||
      EVP_CipherInit_ex(ctx, chacha_stream(), nullptr, key.data(), kZeroIv, 1) != 1) {
    core::fatal("OpenSSL ChaCha20 context set-up failed; aborting");
  }
  return ctx;
}

EVP_MAC_CTX* mac_context() noexcept {
  EVP_MAC_CTX* ctx = poly1305_mac() == nullptr ? nullptr : EVP_MAC_CTX_new(poly1305_mac());
  if (ctx == nullptr) core::fatal("OpenSSL Poly1305 context set-up failed; aborting");
  return ctx;
}

// OpenSSL counts in int; a length that does not fit is refused before any call.
constexpr std::size_t kMaxLength = static_cast<std::size_t>(INT_MAX) - kAeadTagSize;

// OpenSSL's Poly1305 on processors with AVX-512 IFMA takes the 16-byte blocks of a call eight
// at a time, and a call that ends with four to seven blocks past the last eight (a length of 64
// to 127 past a multiple of 128) costs some 600 ns more than one a few bytes shorter or longer:
// a full reply packet's 8,004 bytes took 2.8 us to seal against 2.1 us for 8,064. Such a
// length of 2 KiB or more goes through in two calls, the first a whole number of KiB (2.3 us
// for the 8,004 bytes; a third call, or a first of a multiple of 128, cost more; below 2 KiB
// some lengths gained and some lost). Without IFMA the library takes another path, which the
// extra call only slows. The cipher keeps its place between calls, so the bytes and the tag
// are those of one call.
constexpr std::size_t kSplitFrom = 2048;
constexpr std::size_t kSplitUnit = 1024;
std::size_t first_part(std::size_t size) noexcept {
  static const bool ifma = __builtin_cpu_supports("avx512ifma");
  return ifma && size >= kSplitFrom && size % 128 >= 64 ? size - size % kSplitUnit : size;
}

template <auto Update>
bool update_data(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t size) noexcept {
  int len = 0;
  const std::size_t first = first_part(size);
  if (Update(ctx, out, &len, in, static_cast<int>(first)) != 1) return false;
  return first == size || Update(ctx, out + first, &len, in + first, static_cast<int>(size - first)) == 1;
}

// Up to this many bytes a message is sealed and opened with the cipher's two parts apart: the
// ChaCha20 stream and the Poly1305 authenticator, each keyed as the combined cipher keys them,
// so the bytes and the tag are the same. The combined cipher costs most on exactly the packets
// the path sends: it makes the authenticator's key with a call of one block, and a length that
// is not a whole number of 64-byte blocks with another, and hands the authenticator its tails
// in calls of a block or less; a 1,388-byte payload took 865 ns to seal that way against 638 ns
// for 1,408 (AVX-512, OpenSSL 3.0). Apart, the key block and the whole message go through the
// stream in one call, and the authenticator takes the message's whole 128-byte runs in one
// call and the rest with the lengths in one more: 542 ns for either size, and less at every
// size measured up to 4 KiB; above that the copies through the scratch cost more than they save.
constexpr std::size_t kComposedUpTo = 4096;
constexpr std::size_t kBlock = 64;

// The stream's work for one message: block 0 (zeros in, the authenticator's key out), then the
// message placed at kBlock, zero-padded to whole blocks.
struct Scratch {
  alignas(64) std::uint8_t bytes[kBlock + kComposedUpTo + kBlock];
  std::uint8_t* message() noexcept { return bytes + kBlock; }
};

std::size_t stream_span(std::size_t size) noexcept { return kBlock + (size + kBlock - 1) / kBlock * kBlock; }

// XORs the key stream of `nonce` from block 0 over the scratch's first stream_span(size) bytes.
bool run_stream(EVP_CIPHER_CTX* ctx, const ChaChaPolyNonce& nonce, Scratch& s, std::size_t size) noexcept {
  std::uint8_t iv[16] = {};  // the block counter (32 bits, little-endian, from 0), then the nonce
  std::memcpy(iv + 4, nonce.data(), nonce.size());
  const std::size_t span = stream_span(size);
  std::memset(s.bytes, 0, kBlock);
  std::memset(s.message() + size, 0, span - kBlock - size);
  int len = 0;
  return EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv) == 1 &&
         EVP_EncryptUpdate(ctx, s.bytes, &len, s.bytes, static_cast<int>(span)) == 1;
}

void put_le64(std::uint8_t* at, std::uint64_t v) noexcept {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The tag over the associated data and the ciphertext, each padded to 16 bytes, then their
// lengths, under the one-time key in the scratch's first 32 bytes.
bool authenticate(EVP_MAC_CTX* mac, const Scratch& s, ByteView aad, const std::uint8_t* ciphertext,
                  std::size_t size, std::uint8_t* tag) noexcept {
  if (EVP_MAC_init(mac, s.bytes, 32, nullptr) != 1) return false;
  constexpr std::size_t kRun = 128;
  std::uint8_t last[kRun + 32];
  const std::size_t aad_whole = aad.size() <= kRun ? 0 : aad.size() & ~std::size_t{15};
  if (aad_whole != 0 && EVP_MAC_update(mac, aad.data(), aad_whole) != 1) return false;
  if (const std::size_t rest = aad.size() - aad_whole; rest != 0) {
    const std::size_t padded = (rest + 15) & ~std::size_t{15};
    std::memcpy(last, aad.data() + aad_whole, rest);
    std::memset(last + rest, 0, padded - rest);
    if (EVP_MAC_update(mac, last, padded) != 1) return false;
  }
  const std::size_t whole = size & ~(kRun - 1);
  if (whole != 0 && EVP_MAC_update(mac, ciphertext, whole) != 1) return false;
  const std::size_t rest = size - whole;
  const std::size_t padded = (rest + 15) & ~std::size_t{15};
  if (rest != 0) std::memcpy(last, ciphertext + whole, rest);
  std::memset(last + rest, 0, padded - rest);
  put_le64(last + padded, aad.size());
  put_le64(last + padded + 8, size);
  std::size_t written = 0;
  return EVP_MAC_update(mac, last, padded + 16) == 1 && EVP_MAC_final(mac, tag, &written, kAeadTagSize) == 1 &&
         written == kAeadTagSize;
}

void wipe(Scratch& s, std::size_t size) noexcept { secure_wipe({s.bytes, stream_span(size)}); }

}  // namespace

void ChaChaPolyCipher::prepare() noexcept { (void)chacha_poly(); }

ChaChaPolyCipher::ChaChaPolyCipher(std::span<const std::uint8_t, kChaChaPolyKeySize> key) noexcept
    : seal_ctx_(keyed_context(key, 1)),
      open_ctx_(keyed_context(key, 0)),
      stream_ctx_(keyed_stream(key)),
      mac_ctx_(mac_context()) {}

ChaChaPolyCipher::~ChaChaPolyCipher() { release(); }

ChaChaPolyCipher::ChaChaPolyCipher(ChaChaPolyCipher&& other) noexcept
    : seal_ctx_(std::exchange(other.seal_ctx_, nullptr)),
      open_ctx_(std::exchange(other.open_ctx_, nullptr)),
      stream_ctx_(std::exchange(other.stream_ctx_, nullptr)),
      mac_ctx_(std::exchange(other.mac_ctx_, nullptr)) {}

ChaChaPolyCipher& ChaChaPolyCipher::operator=(ChaChaPolyCipher&& other) noexcept {
  if (this != &other) {
    release();
    seal_ctx_ = std::exchange(other.seal_ctx_, nullptr);
    open_ctx_ = std::exchange(other.open_ctx_, nullptr);
    stream_ctx_ = std::exchange(other.stream_ctx_, nullptr);
    mac_ctx_ = std::exchange(other.mac_ctx_, nullptr);
  }
  return *this;
}

void ChaChaPolyCipher::release() noexcept {
  // EVP_CIPHER_CTX_free cleanses the expanded key; the authenticator holds only one-time keys,
  // which its final step cleanses.
  EVP_CIPHER_CTX_free(seal_ctx_);
  EVP_CIPHER_CTX_free(open_ctx_);
  EVP_CIPHER_CTX_free(stream_ctx_);
  EVP_MAC_CTX_free(mac_ctx_);
  seal_ctx_ = open_ctx_ = stream_ctx_ = nullptr;
  mac_ctx_ = nullptr;
}

std::expected<void, Error> ChaChaPolyCipher::seal_composed(const ChaChaPolyNonce& nonce, ByteView aad,
                                                           std::span<const Piece> pieces, std::size_t size,
                                                           std::uint8_t* out, std::uint8_t* tag) noexcept {
  Scratch s;
  std::uint8_t* at = s.message();
  for (const Piece& p : pieces) {
    if (p.size != 0) std::memcpy(at, p.in, p.size);
    at += p.size;
  }
  bool ok = run_stream(stream_ctx_, nonce, s, size);
  if (ok && size != 0) std::memcpy(out, s.message(), size);
  ok = ok && authenticate(mac_ctx_, s, aad, out, size, tag);
  wipe(s, size);
  if (!ok) return std::unexpected(Error::kEncryptionFailed);
  return {};
}

std::expected<void, Error> ChaChaPolyCipher::open_composed(const ChaChaPolyNonce& nonce, ByteView aad,
                                                           const std::uint8_t* in, std::size_t size,
                                                           std::span<const OutPiece> pieces,
                                                           const std::uint8_t* tag) noexcept {
  Scratch s;
  if (size != 0) std::memcpy(s.message(), in, size);
  std::uint8_t computed[kAeadTagSize];
  // The tag is checked against the ciphertext before any plaintext reaches the pieces, which
  // may be the very place of the ciphertext.
  const bool ok = run_stream(stream_ctx_, nonce, s, size) && authenticate(mac_ctx_, s, aad, in, size, computed) &&
                  CRYPTO_memcmp(computed, tag, kAeadTagSize) == 0;
  if (ok) {
    const std::uint8_t* from = s.message();
    for (const OutPiece& p : pieces) {
      if (p.size != 0) std::memcpy(p.out, from, p.size);
      from += p.size;
    }
  }
  wipe(s, size);
  if (!ok) {
    for (const OutPiece& p : pieces) secure_wipe({p.out, p.size});
    return std::unexpected(Error::kAuthenticationFailed);
  }
  return {};
}

std::expected<void, Error> ChaChaPolyCipher::encrypt(const ChaChaPolyNonce& nonce, ByteView aad,
                                                     const std::uint8_t* in, std::size_t size,
                                                     std::uint8_t* out, std::uint8_t* tag) noexcept {
  if (size > kMaxLength || aad.size() > kMaxLength) return std::unexpected(Error::kInputTooLarge);
  if (size <= kComposedUpTo) {
    const Piece whole{in, size};
    return seal_composed(nonce, aad, {&whole, 1}, size, out, tag);
  }
  int len = 0;
  if (EVP_EncryptInit_ex(seal_ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1) {
    return std::unexpected(Error::kEncryptionFailed);
  }
  if (!aad.empty() && EVP_EncryptUpdate(seal_ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return std::unexpected(Error::kEncryptionFailed);
  }
  if (size > 0 && !update_data<EVP_EncryptUpdate>(seal_ctx_, out, in, size)) {
    return std::unexpected(Error::kEncryptionFailed);
  }
  if (EVP_EncryptFinal_ex(seal_ctx_, out + size, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(seal_ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize), tag) != 1) {
    return std::unexpected(Error::kEncryptionFailed);
  }
  return {};
}

std::expected<void, Error> ChaChaPolyCipher::decrypt(const ChaChaPolyNonce& nonce, ByteView aad,
                                                     const std::uint8_t* in, std::size_t size,
                                                     std::uint8_t* out, const std::uint8_t* tag) noexcept {
  if (size > kMaxLength || aad.size() > kMaxLength) return std::unexpected(Error::kInputTooLarge);
  if (size <= kComposedUpTo) {
    const OutPiece whole{out, size};
    return open_composed(nonce, aad, in, size, {&whole, 1}, tag);
  }
  // The tag may sit inside the buffer being decrypted in place; OpenSSL wants a writable copy.
  std::uint8_t expected_tag[kAeadTagSize];
  std::memcpy(expected_tag, tag, kAeadTagSize);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(open_ctx_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(open_ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), expected_tag) == 1;
  ok = ok && (aad.empty() ||
              EVP_DecryptUpdate(open_ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  ok = ok && (size == 0 || update_data<EVP_DecryptUpdate>(open_ctx_, out, in, size));
  // Final compares the computed tag with the expected one in constant time.
  ok = ok && EVP_DecryptFinal_ex(open_ctx_, out + size, &len) == 1;
  if (!ok) {
    secure_wipe({out, size});
    return std::unexpected(Error::kAuthenticationFailed);
  }
  return {};
}

std::expected<std::size_t, Error> ChaChaPolyCipher::seal(const ChaChaPolyNonce& nonce, ByteView aad,
                                                         ByteView plaintext, std::span<std::uint8_t> out) noexcept {
  if (out.size() < kAeadTagSize || out.size() - kAeadTagSize < plaintext.size()) {
    return std::unexpected(Error::kBufferTooSmall);
  }
  if (auto done = encrypt(nonce, aad, plaintext.data(), plaintext.size(), out.data(), out.data() + plaintext.size());
      !done) {
    return std::unexpected(done.error());
  }
  return plaintext.size() + kAeadTagSize;
}

std::expected<std::size_t, Error> ChaChaPolyCipher::seal_in_place(const ChaChaPolyNonce& nonce, ByteView aad,
                                                                  std::span<std::uint8_t> buffer,
                                                                  std::size_t plaintext_size) noexcept {
  if (buffer.size() < kAeadTagSize || buffer.size() - kAeadTagSize < plaintext_size) {
    return std::unexpected(Error::kBufferTooSmall);
  }
  if (auto done = encrypt(nonce, aad, buffer.data(), plaintext_size, buffer.data(), buffer.data() + plaintext_size);
      !done) {
    return std::unexpected(done.error());
  }
  return plaintext_size + kAeadTagSize;
}

std::expected<std::size_t, Error> ChaChaPolyCipher::seal_pieces(const ChaChaPolyNonce& nonce, ByteView aad,
                                                                std::span<const Piece> pieces,
                                                                std::span<std::uint8_t> out) noexcept {
  std::size_t size = 0;
  for (const Piece& p : pieces) {
    if (p.size > kMaxLength - size) return std::unexpected(Error::kInputTooLarge);
    size += p.size;
  }
  if (out.size() < kAeadTagSize || out.size() - kAeadTagSize < size) return std::unexpected(Error::kBufferTooSmall);
  if (aad.size() > kMaxLength) return std::unexpected(Error::kInputTooLarge);
  if (size <= kComposedUpTo) {
    if (auto done = seal_composed(nonce, aad, pieces, size, out.data(), out.data() + size); !done) {
      return std::unexpected(done.error());
    }
    return size + kAeadTagSize;
  }
  int len = 0;
  if (EVP_EncryptInit_ex(seal_ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(seal_ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return std::unexpected(Error::kEncryptionFailed);
  }
  // The cipher keeps its place in the key stream and the authenticator its partial block from
  // one update to the next, so the pieces need not be whole blocks.
  std::uint8_t* at = out.data();
  for (const Piece& p : pieces) {
    if (p.size == 0) continue;
    if (!update_data<EVP_EncryptUpdate>(seal_ctx_, at, p.in, p.size)) return std::unexpected(Error::kEncryptionFailed);
    at += p.size;
  }
  if (EVP_EncryptFinal_ex(seal_ctx_, at, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(seal_ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagSize), at) != 1) {
    return std::unexpected(Error::kEncryptionFailed);
  }
  return size + kAeadTagSize;
}

std::expected<std::size_t, Error> ChaChaPolyCipher::open(const ChaChaPolyNonce& nonce, ByteView aad,
                                                         ByteView sealed, std::span<std::uint8_t> out) noexcept {
  if (sealed.size() < kAeadTagSize) return std::unexpected(Error::kAuthenticationFailed);
  const std::size_t size = sealed.size() - kAeadTagSize;
  if (out.size() < size) return std::unexpected(Error::kBufferTooSmall);
  if (auto done = decrypt(nonce, aad, sealed.data(), size, out.data(), sealed.data() + size); !done) {
    return std::unexpected(done.error());
  }
  return size;
}

std::expected<void, Error> ChaChaPolyCipher::open_pieces(const ChaChaPolyNonce& nonce, ByteView aad, ByteView sealed,
                                                         std::span<const OutPiece> pieces) noexcept {
  if (sealed.size() < kAeadTagSize) return std::unexpected(Error::kAuthenticationFailed);
  const std::size_t size = sealed.size() - kAeadTagSize;
  std::size_t total = 0;
  for (const OutPiece& p : pieces) {
    if (p.size > size - total) return std::unexpected(Error::kBufferTooSmall);
    total += p.size;
  }
  if (total != size) return std::unexpected(Error::kBufferTooSmall);
  if (size > kMaxLength || aad.size() > kMaxLength) return std::unexpected(Error::kInputTooLarge);
  if (size <= kComposedUpTo) return open_composed(nonce, aad, sealed.data(), size, pieces, sealed.data() + size);
  std::uint8_t expected_tag[kAeadTagSize];
  std::memcpy(expected_tag, sealed.data() + size, kAeadTagSize);
  int len = 0;
  bool ok = EVP_DecryptInit_ex(open_ctx_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
            EVP_CIPHER_CTX_ctrl(open_ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagSize), expected_tag) == 1;
  ok = ok && (aad.empty() ||
              EVP_DecryptUpdate(open_ctx_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  // As for sealing in pieces: the key stream and the authenticator carry over between updates.
  const std::uint8_t* in = sealed.data();
  for (const OutPiece& p : pieces) {
    if (!ok) break;
    if (p.size == 0) continue;
    ok = update_data<EVP_DecryptUpdate>(open_ctx_, p.out, in, p.size);
    in += p.size;
  }
  // Nothing is written at the end of a stream cipher's message; the buffer is only a place.
  std::uint8_t end[kAeadTagSize];
  ok = ok && EVP_DecryptFinal_ex(open_ctx_, end, &len) == 1;
  if (!ok) {
    for (const OutPiece& p : pieces) secure_wipe({p.out, p.size});
    return std::unexpected(Error::kAuthenticationFailed);
  }
  return {};
}

std::expected<std::size_t, Error> ChaChaPolyCipher::open_in_place(const ChaChaPolyNonce& nonce, ByteView aad,
                                                                  std::span<std::uint8_t> sealed) noexcept {
  if (sealed.size() < kAeadTagSize) return std::unexpected(Error::kBufferTooSmall);
  const std::size_t size = sealed.size() - kAeadTagSize;
  if (auto done = decrypt(nonce, aad, sealed.data(), size, sealed.data(), sealed.data() + size); !done) {
    return std::unexpected(done.error());
  }
  return size;
}

}  // namespace vyx::crypto
