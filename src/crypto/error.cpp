/*
 * Maps error codes to fixed string literals, so the returned view stays valid for the whole
 * program.
 */
#include "crypto/error.h"

namespace vyx::crypto {

std::string_view message(Error error) noexcept {
  switch (error) {
    case Error::kBufferTooSmall: return "buffer too small";
    case Error::kAuthenticationFailed: return "decryption failed";
    case Error::kEncryptionFailed: return "encryption failed";
    case Error::kInputTooLarge: return "input too large";
    case Error::kInvalidKeyLength: return "invalid key length";
    case Error::kInvalidPublicKey: return "invalid public key";
    case Error::kInvalidSignature: return "invalid signature";
    case Error::kWeakSharedSecret: return "shared secret is all zeros";
  }
  // Reached only by a value outside the enumerators; without a default label, compilers can warn
  // when a new enumerator has no case.
  return "unknown crypto error";
}

}  // namespace vyx::crypto
