#pragma once

#include <blake2.h>

#include <cstddef>
#include <expected>

#include "core/bytes.h"
#include "crypto/digest.h"
#include "crypto/error.h"

namespace vyx::crypto {

inline constexpr std::size_t kBlake2sMaxKeySize = 32;

// BLAKE2s with a 32-byte digest (libb2). Keyed mode takes keys of 1 to 32 bytes; the digest
// length is always 32, so a shorter tag is a prefix of this digest, never a BLAKE2s run with
// a smaller digest-length parameter (which would give other bytes).
Digest256 blake2s(ByteView data) noexcept;
std::expected<Digest256, Error> blake2s_keyed(ByteView key, ByteView data) noexcept;

// HMAC (RFC 2104, 64-byte block) over BLAKE2s: the HMAC-HASH of the Noise framework's HKDF.
// Keys longer than a block are hashed first, as HMAC prescribes.
Digest256 hmac_blake2s(ByteView key, ByteView data) noexcept;

// Incremental BLAKE2s-256, plain or keyed, for input assembled from several pieces (a domain
// tag, header fields, a payload) without copying them together.
class Blake2sHasher {
 public:
  Blake2sHasher() noexcept;
  static std::expected<Blake2sHasher, Error> keyed(ByteView key) noexcept;
  // A keyed state holds the key until the first block is compressed, so it is wiped on
  // destruction. Copying forks the hash of a common prefix.
  ~Blake2sHasher();
  Blake2sHasher(const Blake2sHasher&) = default;
  Blake2sHasher& operator=(const Blake2sHasher&) = default;

  Blake2sHasher& update(ByteView data) noexcept;
  // The digest of everything fed so far; the hasher is spent afterwards.
  Digest256 finalize() noexcept;

 private:
  blake2s_state state_;
};

}  // namespace vyx::crypto
