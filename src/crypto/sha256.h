#pragma once

#include "core/bytes.h"
#include "crypto/digest.h"

struct evp_md_ctx_st;

namespace vyx::crypto {

// SHA-256 through OpenSSL, which uses the SHA extensions where the CPU has them.
Digest256 sha256(ByteView data) noexcept;

// Incremental SHA-256 for input that arrives in pieces.
class Sha256Hasher {
 public:
  Sha256Hasher() noexcept;
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  Sha256Hasher& update(ByteView data) noexcept;
  // The digest of everything fed so far; the hasher starts over afterwards.
  Digest256 finalize() noexcept;

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace vyx::crypto
