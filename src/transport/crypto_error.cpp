/*
 * Builds the display text of a CryptoError from a fixed prefix for its kind and the stored text.
 */
#include "transport/crypto_error.h"

namespace vyx::transport {

std::string message(const CryptoError& e) {
  switch (e.kind) {
    case CryptoErrorKind::kHandshake: return "handshake error: " + e.text;
    case CryptoErrorKind::kEncryption: return "encryption error: " + e.text;
    case CryptoErrorKind::kDecryption: return "decryption error: " + e.text;
    case CryptoErrorKind::kInvalidKey: return "invalid key: " + e.text;
    case CryptoErrorKind::kInvalidNonce: return "invalid nonce";
  }
  // Reached only when `kind` holds none of the five named values.
  return "crypto error";
}

}  // namespace vyx::transport
