/*
 * Seals and opens packets with ChaCha20-Poly1305 under one key, sending each message to libsodium
 * or to a pooled cipher context according to the backend and the plaintext size. The libsodium
 * path needs just the key, while the other borrows a context, uses it and gives it back before
 * returning. The contexts in the atomic slots are the only state that changes after construction,
 * and a slot's pointer belongs to whichever thread exchanged it out.
 */
#include "transport/aead.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "crypto/chacha20poly1305.h"
#include "crypto/secret.h"
#include "crypto/sodium.h"

namespace vyx::transport {

namespace {
// Enough for the threads that realistically seal or open under one key at the same moment;
// beyond that a context is made for the call and freed after it.
constexpr std::size_t kCachedContexts = 4;
constexpr std::size_t kTag = 16;
}  // namespace

struct PacketAead::Impl {
  crypto::SecretKey key;
  AeadBackend backend;
  mutable std::array<std::atomic<crypto::ChaChaPolyCipher*>, kCachedContexts> cache{};

  // The library context is made by the first seal or open that needs it (and kept): most
  // ciphers, a session's pooled packet builders among them, seal only small packets or none.
  Impl(std::span<const std::uint8_t, AEAD_KEY_SIZE> k, AeadBackend b) : key(k), backend(b) {}

  // `size` is the plaintext's, without the tag, for sealing and opening alike. Under kBySize, 512
  // bytes go to libsodium and 513 to a cipher context.
  bool sodium_for(std::size_t size) const noexcept {
    return backend == AeadBackend::kSodium || (backend == AeadBackend::kBySize && size <= kSodiumAeadUpTo);
  }
  // Frees just the contexts lying in the cache, so no call may still hold a borrowed one when the
  // object is destroyed.
  ~Impl() {
    for (auto& slot : cache) delete slot.exchange(nullptr);
  }

  crypto::ChaChaPolyCipher* borrow() const {
    for (auto& slot : cache) {
      // The relaxed load merely skips empty slots without writing to them. The exchange settles
      // ownership: it gives null if another thread took the context in between, and the search
      // goes on. Its acquire pairs with the release in give_back, so the context's last changes
      // are visible to the new holder.
      if (slot.load(std::memory_order_relaxed) == nullptr) continue;
      if (auto* c = slot.exchange(nullptr, std::memory_order_acquire)) return c;
    }
    return new crypto::ChaChaPolyCipher(key.view());
  }
  void give_back(crypto::ChaChaPolyCipher* c) const {
    for (auto& slot : cache) {
      // Reset for each slot, because a failed compare-exchange overwrites `empty` with the pointer
      // it found, and the next attempt would then compare against that.
      crypto::ChaChaPolyCipher* empty = nullptr;
      if (slot.compare_exchange_strong(empty, c, std::memory_order_release, std::memory_order_relaxed)) return;
    }
    // Every slot is full, so this context was an extra one made under contention.
    delete c;
  }
};

PacketAead::PacketAead(std::span<const std::uint8_t, AEAD_KEY_SIZE> key, AeadBackend backend)
    : impl_(std::make_unique<Impl>(key, backend)) {
  if (backend != AeadBackend::kOpenSsl) crypto::ensure_sodium();
}
PacketAead::~PacketAead() = default;
// A moved-from object has no Impl, so it may only be destroyed or assigned to.
PacketAead::PacketAead(PacketAead&&) noexcept = default;
PacketAead& PacketAead::operator=(PacketAead&&) noexcept = default;

AeadBackend PacketAead::backend() const noexcept { return impl_->backend; }

bool PacketAead::seal_in_place(const AeadNonce& nonce, ByteView aad, std::span<std::uint8_t> buffer,
                               std::size_t plaintext_size) const noexcept {
  // The first test keeps the subtraction from wrapping around: a 10-byte buffer would otherwise
  // seem to have a huge amount of room. A 100-byte plaintext needs at least 116 bytes.
  if (buffer.size() < kTag || buffer.size() - kTag < plaintext_size) return false;
  if (impl_->sodium_for(plaintext_size)) {
    return crypto_aead_chacha20poly1305_ietf_encrypt_detached(
               buffer.data(), buffer.data() + plaintext_size, nullptr, buffer.data(), plaintext_size,
               aad.data(), aad.size(), nullptr, nonce.data(), impl_->key.data()) == 0;
  }
  crypto::ChaChaPolyCipher* c = impl_->borrow();
  const bool ok = c->seal_in_place(nonce, aad, buffer, plaintext_size).has_value();
  impl_->give_back(c);
  return ok;
}

bool PacketAead::seal_pieces(const AeadNonce& nonce, ByteView aad, std::span<const AeadPiece> pieces,
                             std::span<std::uint8_t> out) const noexcept {
  std::size_t size = 0;
  for (const AeadPiece& p : pieces) size += p.size;
  if (out.size() < kTag || out.size() - kTag < size) return false;
  if (impl_->sodium_for(size)) {
    // Short messages: gathered, then sealed in place as any other.
    std::uint8_t* at = out.data();
    for (const AeadPiece& p : pieces) {
      // memmove accepts a piece that overlaps its destination, and one already in place is not
      // copied at all.
      if (p.size != 0 && p.in != at) std::memmove(at, p.in, p.size);
      at += p.size;
    }
    // The same size leads to the same choice there, so the gathered text is sealed by libsodium.
    return seal_in_place(nonce, aad, out, size);
  }
  crypto::ChaChaPolyCipher* c = impl_->borrow();
  const bool ok = c->seal_pieces(nonce, aad, pieces, out).has_value();
  impl_->give_back(c);
  return ok;
}

bool PacketAead::open_pieces(const AeadNonce& nonce, ByteView aad, ByteView sealed,
                             std::span<const AeadOutPiece> pieces) const noexcept {
  if (sealed.size() < kTag) return false;
  const std::size_t size = sealed.size() - kTag;
  if (impl_->sodium_for(size)) {
    // Opened whole, then laid out: a short message on the stack, a long one (libsodium alone)
    // in a buffer of its own.
    std::size_t total = 0;
    for (const AeadOutPiece& p : pieces) total += p.size;
    // The pieces must add up to the plaintext exactly; a mismatch returns before anything is
    // decrypted or written.
    if (total != size) return false;
    std::uint8_t small[kSodiumAeadUpTo];
    std::unique_ptr<std::uint8_t[]> large;
    std::uint8_t* plain = small;
    if (size > sizeof small) {
      // The function is noexcept, so a failed allocation has to come back as null and become
      // false; a throwing new would end the process.
      large.reset(new (std::nothrow) std::uint8_t[size]);
      if (!large) return false;
      plain = large.get();
    }
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(plain, nullptr, sealed.data(), size, sealed.data() + size,
                                                           aad.data(), aad.size(), nonce.data(),
                                                           impl_->key.data()) != 0) {
      for (const AeadOutPiece& p : pieces) {
        if (p.size != 0) std::memset(p.out, 0, p.size);
      }
      return false;
    }
    const std::uint8_t* at = plain;
    for (const AeadOutPiece& p : pieces) {
      if (p.size != 0) std::memcpy(p.out, at, p.size);
      at += p.size;
    }
    // The gathered plaintext is a second copy beside the pieces, so it is wiped before its memory
    // is released.
    crypto::secure_wipe({plain, size});
    return true;
  }
  crypto::ChaChaPolyCipher* c = impl_->borrow();
  const bool ok = c->open_pieces(nonce, aad, sealed, pieces).has_value();
  impl_->give_back(c);
  return ok;
}

std::optional<std::size_t> PacketAead::open_in_place(const AeadNonce& nonce, ByteView aad,
                                                     std::span<std::uint8_t> sealed) const noexcept {
  if (sealed.size() < kTag) return std::nullopt;
  const std::size_t size = sealed.size() - kTag;
  if (impl_->sodium_for(size)) {
    // libsodium checks the tag before it decrypts, so nothing unauthenticated is written.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(sealed.data(), nullptr, sealed.data(), size,
                                                           sealed.data() + size, aad.data(), aad.size(),
                                                           nonce.data(), impl_->key.data()) != 0) {
      return std::nullopt;
    }
    // A sealed message of exactly 16 bytes opens to size 0, which is a success and differs from
    // the empty optional of a failure.
    return size;
  }
  crypto::ChaChaPolyCipher* c = impl_->borrow();
  auto opened = c->open_in_place(nonce, aad, sealed);
  // Given back before the result is looked at, so a failed open returns its context to the cache
  // too.
  impl_->give_back(c);
  if (!opened) return std::nullopt;
  return *opened;
}

}  // namespace vyx::transport
