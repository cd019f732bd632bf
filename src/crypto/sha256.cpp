/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or incrementally over a
 * context the hasher owns. Both ways share one fetched algorithm object, and a library failure is
 * fatal, so callers have no error to handle.
 */
#include "crypto/sha256.h"

#include <openssl/evp.h>

#include <utility>

#include "core/abort.h"

namespace vyx::crypto {
namespace {

const EVP_MD* sha256_md() noexcept {
  // Fetched on first use and kept for the life of the process, which spares later calls the
  // provider lookup; initialisation of a local static is thread-safe.
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

[[noreturn]] void digest_failure() noexcept {
  // Only allocation failure or an OpenSSL build without SHA-256 ends here.
  core::fatal("OpenSSL SHA-256 failed; aborting");
}

}  // namespace

Digest256 sha256(ByteView data) noexcept {
  Digest256 out{};
  if (sha256_md() == nullptr || EVP_Digest(data.data(), data.size(), out.data(), nullptr, sha256_md(), nullptr) != 1) {
    digest_failure();
  }
  return out;
}

Sha256Hasher::Sha256Hasher() noexcept : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || sha256_md() == nullptr || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) {
    digest_failure();
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }

// The source keeps a null context: it may be destroyed or assigned to, but not finalized.
Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

Sha256Hasher& Sha256Hasher::update(ByteView data) noexcept {
  if (!data.empty() && EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) digest_failure();
  return *this;
}

Digest256 Sha256Hasher::finalize() noexcept {
  Digest256 out{};
  // A finalized context takes no more data until it is initialised again, hence the second call.
  if (EVP_DigestFinal_ex(ctx_, out.data(), nullptr) != 1 || EVP_DigestInit_ex(ctx_, sha256_md(), nullptr) != 1) {
    digest_failure();
  }
  return out;
}

}  // namespace vyx::crypto
