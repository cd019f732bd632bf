#include "crypto/chacha20poly1305.h"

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

EVP_CIPHER_CTX* keyed_context(std::span<const std::uint8_t, kChaChaPolyKeySize> key, int encrypt) noexcept {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || chacha_poly() == nullptr ||
      EVP_CipherInit_ex(ctx, chacha_poly(), nullptr, key.data(), nullptr, encrypt) != 1) {
    // Only an allocation failure or a crippled OpenSSL build gets here; no caller can recover.
    core::fatal("OpenSSL ChaCha20-Poly1305 context set-up failed; aborting");
  }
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

}  // namespace

void ChaChaPolyCipher::prepare() noexcept { (void)chacha_poly(); }

ChaChaPolyCipher::ChaChaPolyCipher(std::span<const std::uint8_t, kChaChaPolyKeySize> key) noexcept
    : seal_ctx_(keyed_context(key, 1)), open_ctx_(keyed_context(key, 0)) {}

ChaChaPolyCipher::~ChaChaPolyCipher() { release(); }

ChaChaPolyCipher::ChaChaPolyCipher(ChaChaPolyCipher&& other) noexcept
    : seal_ctx_(std::exchange(other.seal_ctx_, nullptr)), open_ctx_(std::exchange(other.open_ctx_, nullptr)) {}

ChaChaPolyCipher& ChaChaPolyCipher::operator=(ChaChaPolyCipher&& other) noexcept {
  if (this != &other) {
    release();
    seal_ctx_ = std::exchange(other.seal_ctx_, nullptr);
    open_ctx_ = std::exchange(other.open_ctx_, nullptr);
  }
  return *this;
}

void ChaChaPolyCipher::release() noexcept {
  // EVP_CIPHER_CTX_free cleanses the expanded key.
  EVP_CIPHER_CTX_free(seal_ctx_);
  EVP_CIPHER_CTX_free(open_ctx_);
  seal_ctx_ = open_ctx_ = nullptr;
}

std::expected<void, Error> ChaChaPolyCipher::encrypt(const ChaChaPolyNonce& nonce, ByteView aad,
                                                     const std::uint8_t* in, std::size_t size,
                                                     std::uint8_t* out, std::uint8_t* tag) noexcept {
  if (size > kMaxLength || aad.size() > kMaxLength) return std::unexpected(Error::kInputTooLarge);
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
